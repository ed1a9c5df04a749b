#pragma once

// The Win32 calls behind the installer start, free of Qt so that the cross compiler checks them alone.

#include <cstdint>

namespace tlr::win32 {

struct HeldFile;

// Opens the file for reading with sharing limited to other readers: while it stays open nobody can write,
// rename or delete it. Null when it cannot be opened.
HeldFile* holdFileForReading(const wchar_t* path);
// The file's length, or -1.
std::int64_t heldFileSize(HeldFile* file);
// Reads up to `length` bytes at `offset` into `buffer`; the count read, or -1 on a failure.
std::int64_t heldFileRead(HeldFile* file, std::int64_t offset, void* buffer, std::int64_t length);
void releaseHeldFile(HeldFile* file);

// ShellExecuteW with the "open" verb inside a single-threaded apartment set up around the call; its result
// (above 32 when the shell started the file), 0 when a string copy could not be allocated.
std::intptr_t shellOpen(const wchar_t* path);

} // namespace tlr::win32
