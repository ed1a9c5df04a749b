#include "window_icon.h"

#include "resource.h"

namespace tlr::win32 {

namespace {

void setIcon(HWND window, WPARAM which, int metricX, int metricY) {
    const HINSTANCE module = ::GetModuleHandleW(nullptr);
    // LR_SHARED: the icon stays owned by the module, so nothing has to be destroyed with the window.
    HANDLE icon = ::LoadImageW(module, MAKEINTRESOURCEW(IDI_APP_ICON), IMAGE_ICON, ::GetSystemMetrics(metricX),
                               ::GetSystemMetrics(metricY), LR_SHARED);
    if (icon != nullptr) {
        ::SendMessageW(window, WM_SETICON, which, reinterpret_cast<LPARAM>(icon));
    }
}

} // namespace

void ApplyProgramIcon(HWND window) {
    setIcon(window, ICON_BIG, SM_CXICON, SM_CYICON);
    setIcon(window, ICON_SMALL, SM_CXSMICON, SM_CYSMICON);
}

} // namespace tlr::win32
