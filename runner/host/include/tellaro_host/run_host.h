#pragma once

#include "tellaro_host/platform_services.h"

#include <QStringList>

#include <functional>

class QWidget;

namespace tlr {

inline constexpr int hostExitNormal = 0;
inline constexpr int hostExitNoWindow = 1;

// Builds the application root from the arguments and the registered platform services; returns a widget the
// host takes ownership of, or null when the root cannot be built.
using RootFactory = std::function<QWidget*(const QStringList& arguments, const PlatformServices& services)>;

// Registers the platform services in their fixed order, each with the provider its factory makes (a missing
// factory registers the service without a provider). The providers are children of `owner`.
PlatformServices registerPlatformServices(const PlatformServiceFactories& factories, QObject* owner);

// Runs the program on an existing QApplication: picks the role from the arguments, registers the platform
// services, builds the root with the arguments unchanged and shows it in the role's window, then runs the
// event loop until that window is closed. Returns hostExitNormal after a normal close, hostExitNoWindow when
// the root could not be built (no window is shown then).
int runHost(const QStringList& arguments, const RootFactory& rootFactory,
            const PlatformServiceFactories& platform = {});

} // namespace tlr
