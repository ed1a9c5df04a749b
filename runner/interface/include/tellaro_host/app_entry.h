#pragma once

// The one entry point the application library exports for the host program. Both sides include this header,
// so the name and the signature cannot drift apart.

#include "tellaro_host/platform_services.h"

#include <QStringList>

class QWidget;

#if defined(_WIN32)
#define TLR_APP_ENTRY_EXPORT __declspec(dllexport)
#else
#define TLR_APP_ENTRY_EXPORT __attribute__((visibility("default")))
#endif

namespace tlr {

// Builds the application root from the program's arguments (unchanged, program path left out) and the
// platform services. Returns a top-level widget the caller takes ownership of, or null when the root cannot
// be built. Never throws.
using AppEntryFunction = QWidget* (*)(const QStringList* arguments, const PlatformServices* services);

inline constexpr char appEntryName[] = "tlr_create_app_root";

} // namespace tlr
