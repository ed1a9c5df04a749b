#pragma once

namespace tlr::win32 {

// Makes the calling thread a single-threaded COM apartment for its lifetime. The shell, the file dialogs and
// the embedded web view all need the main thread to be one.
class ComApartment {
public:
    ComApartment();
    ~ComApartment();
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

    // False when COM refused the apartment (for instance because the thread already runs another model).
    bool initialized() const { return _initialized; }

private:
    bool _initialized = false;
};

} // namespace tlr::win32
