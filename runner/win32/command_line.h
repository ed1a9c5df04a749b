#pragma once

#include <string>
#include <vector>

namespace tlr::win32 {

// The process's arguments as UTF-8 texts, program path left out. An empty list when Windows cannot split the
// command line; an argument that is not valid UTF-16 arrives as an empty text.
std::vector<std::string> CommandLineArguments();

// Strict conversion: a null pointer or any text that is not valid UTF-16 (an unpaired surrogate) gives "".
std::string ToUtf8(const wchar_t* text);

} // namespace tlr::win32
