#include "com_apartment.h"

#include <windows.h>

#include <objbase.h>

namespace tlr::win32 {

ComApartment::ComApartment() {
    // S_FALSE means the thread already was an apartment of this model: it still needs its matching uninitialise.
    const HRESULT result = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    _initialized = SUCCEEDED(result);
}

ComApartment::~ComApartment() {
    if (_initialized) {
        ::CoUninitialize();
    }
}

} // namespace tlr::win32
