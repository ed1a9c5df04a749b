#pragma once

// The one held file of the Win32 pieces, free of Qt so that the cross compiler checks it alone: the installer
// start reads and starts an update through it, the controller holds the sibling tools it starts with it.

#include <cstdint>
#include <string>

namespace tlr::win32 {

// A file opened for reading with sharing limited to other readers: while this is held nobody can write, replace,
// rename or delete the file, so the file that was checked is the one that starts.
class HeldFile {
public:
    explicit HeldFile(const std::wstring& path);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // False when the file could not be opened that way (missing, refused, or open for writing elsewhere).
    bool held() const noexcept { return _held; }
    // The file's length, or -1 (not held, or a failure).
    std::int64_t size() const;
    // Reads up to `length` bytes at `offset` into `buffer`: the count read (0 at the end), or -1 on a failure.
    std::int64_t read(std::int64_t offset, void* buffer, std::int64_t length);

private:
    void* _file;
    bool _held = false;
};

} // namespace tlr::win32
