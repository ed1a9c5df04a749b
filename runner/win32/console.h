#pragma once

namespace tlr::win32 {

// A GUI program has no console of its own: started from a terminal it writes to that terminal, and under a
// debugger without one it opens a console of its own so that log output is not lost.
void AttachConsoleForOutput();

// Allocates a console and points the standard output and error at it. Does nothing when Windows refuses the
// console.
void OpenDebugConsole();

} // namespace tlr::win32
