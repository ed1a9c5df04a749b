#pragma once

#include <exception>
#include <string>

namespace tlr {

// The one failure type of the system: a stable machine code, a French message for the user, and whether
// repeating the same request later may succeed.
class DomainError : public std::exception {
public:
    DomainError(std::string code, std::string message, bool retryable = false);

    const std::string& code() const noexcept { return _code; }
    const std::string& message() const noexcept { return _message; }
    bool retryable() const noexcept { return _retryable; }

    // "code: message"
    const char* what() const noexcept override { return _text.c_str(); }

private:
    std::string _code;
    std::string _message;
    bool _retryable;
    std::string _text;
};

// A failure the local store server reported in its error envelope.
class ApiFailure : public DomainError {
public:
    ApiFailure(std::string code, std::string message, bool retryable, int statusCode);
    int statusCode() const noexcept { return _statusCode; }

private:
    int _statusCode;
};

// A transport failure of the local store server (unreachable, time-out, closed, certificate...).
class StoreConnectionFailure : public DomainError {
public:
    using DomainError::DomainError;
};

// A malformed value (a date, a number, a type) that is deliberately not a DomainError: the user sees the
// general failure text for it, not a message of its own.
class FormatError : public std::exception {
public:
    explicit FormatError(std::string what) : _what(std::move(what)) {}
    const char* what() const noexcept override { return _what.c_str(); }

private:
    std::string _what;
};

} // namespace tlr
