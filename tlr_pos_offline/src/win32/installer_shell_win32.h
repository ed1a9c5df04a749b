#pragma once

// The Win32 call behind the installer start, free of Qt so that the cross compiler checks it alone. The file is
// held through tlr_pos_offline/win32/held_file.h.

#include <cstdint>

namespace tlr::win32 {

// ShellExecuteW with the "open" verb inside a single-threaded apartment set up around the call; its result
// (above 32 when the shell started the file), 0 when a string copy could not be allocated.
std::intptr_t shellOpen(const wchar_t* path);

} // namespace tlr::win32
