#include "command_line.h"

#include <windows.h>

#include <shellapi.h>

#include <climits>
#include <cwchar>

namespace tlr::win32 {

std::string ToUtf8(const wchar_t* text) {
    if (text == nullptr) {
        return {};
    }
    const std::size_t wideLength = ::wcslen(text);
    if (wideLength == 0 || wideLength > static_cast<std::size_t>(INT_MAX)) {
        return {};
    }
    // The explicit input length keeps the terminator out of both calls, so the buffer holds exactly the text.
    // WC_ERR_INVALID_CHARS makes a lone surrogate a failure instead of a silent U+FFFD: a damaged argument
    // can never pass for another value.
    const int inputLength = static_cast<int>(wideLength);
    const int length =
        ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, inputLength, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return {};
    }
    std::string result(static_cast<std::size_t>(length), '\0');
    const int written = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, inputLength, result.data(), length,
                                              nullptr, nullptr);
    if (written != length) {
        return {};
    }
    return result;
}

std::vector<std::string> CommandLineArguments() {
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (argv == nullptr) {
        return {};
    }
    std::vector<std::string> arguments;
    if (count > 1) {
        arguments.reserve(static_cast<std::size_t>(count - 1));
    }
    for (int i = 1; i < count; ++i) {
        arguments.push_back(ToUtf8(argv[i]));
    }
    ::LocalFree(argv);
    return arguments;
}

} // namespace tlr::win32
