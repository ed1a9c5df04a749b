#pragma once

#include <string>

namespace tlr::win32 {

// The folder of the system's own programs ("C:\Windows\system32") as Windows reports it, whatever the
// environment of this process says; empty when it cannot be read.
std::wstring SystemDirectory();

} // namespace tlr::win32
