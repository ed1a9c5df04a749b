#pragma once

// The standard regular expressions, for every source that uses them: include this header in place of <regex>,
// before any other header that includes <regex> itself (cpp-httplib's does).
//
// GCC 12 to 14, optimising under AddressSanitizer, report the std::function member of libstdc++'s own regex
// automaton states as "maybe uninitialized" where the compiler builds them (GCC bug 105616): a false positive
// inside the standard library, which -Werror turns into a failed build. That one warning is silenced for the
// standard header's own code only; the code that uses it keeps every warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#else
#include <regex>
#endif
