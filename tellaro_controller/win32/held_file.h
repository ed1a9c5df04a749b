#pragma once

#include <string>

namespace tlr::win32 {

// A file opened for reading with no write or delete sharing: while this is held nobody can change, replace,
// rename or delete the file, so the program that was checked is the one that starts.
class HeldFile {
public:
    explicit HeldFile(const std::wstring& path);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // False when the file could not be opened that way (missing, or open for writing elsewhere).
    bool held() const noexcept { return _held; }

private:
    void* _file;
    bool _held = false;
};

} // namespace tlr::win32
