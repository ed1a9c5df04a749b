#pragma once

// The DomainError an action throws, caught and read back as plain values so that a table of cases can
// compare its code and its French message.

#include "tlr_domain/domain_error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tlr::test {

struct DomainFailure {
    std::string code;    // empty when the action succeeded
    std::string message; // the French message
    bool retryable = false;
};

// What `action` threw as a DomainError, or an empty failure when it succeeded. Any other exception goes on.
inline DomainFailure domainFailureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const DomainError& e) {
        return {e.code(), e.message(), e.retryable()};
    }
    return {};
}

// The same, for readers of data whose refusal is final: a retry would read the same bytes again.
inline DomainFailure finalFailureOf(const std::function<void()>& action) {
    DomainFailure failure = domainFailureOf(action);
    EXPECT_FALSE(failure.retryable) << failure.code << " is marked retryable";
    return failure;
}

// The code of the DomainError `action` threw, "FormatError" for a format failure, "" when nothing failed.
inline std::string failureCodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const DomainError& e) {
        return e.code();
    } catch (const FormatError&) {
        return "FormatError";
    }
    return "";
}

} // namespace tlr::test
