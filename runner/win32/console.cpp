#include "console.h"

#include <windows.h>

#include <cstdio>
#include <io.h>
#include <iostream>

namespace tlr::win32 {

namespace {

void redirect(FILE* stream, int descriptor) {
    FILE* reopened = nullptr;
    if (::freopen_s(&reopened, "CONOUT$", "w", stream) != 0) {
        // The stream could not be reopened: at least let the descriptor write where the standard output goes.
        ::_dup2(::_fileno(stdout), descriptor);
    }
}

} // namespace

void OpenDebugConsole() {
    if (::AllocConsole() == 0) {
        return;
    }
    redirect(stdout, 1);
    redirect(stderr, 2);
    // The C++ streams keep their own buffers over the C runtime's: resynchronise them with the new handles.
    std::ios::sync_with_stdio();
}

void AttachConsoleForOutput() {
    if (::AttachConsole(ATTACH_PARENT_PROCESS) == 0 && ::IsDebuggerPresent() != 0) {
        OpenDebugConsole();
    }
}

} // namespace tlr::win32
