/*
 * Fills in the failure types and composes the what() text once, at construction.
 */
#include "tlr_domain/domain_error.h"

namespace tlr {

// _text reads the members because the parameters have been moved from, so it must stay declared
// after _code and _message.
DomainError::DomainError(std::string code, std::string message, bool retryable)
    : _code(std::move(code)), _message(std::move(message)), _retryable(retryable), _text(_code + ": " + _message) {}

ApiFailure::ApiFailure(std::string code, std::string message, bool retryable, int statusCode)
    : DomainError(std::move(code), std::move(message), retryable), _statusCode(statusCode) {}

} // namespace tlr
