/*
 * Supplies the network screens with their collaborators. One process-wide seams object holds the
 * overrides; resolving it copies that object and fills the empty entries with the real backend,
 * probe, clock, timers, theme test, prompts and tool launcher. The default prompts build a dialog,
 * open it without blocking and hand back the pointer.
 */
#include "tellaro_app/base/network/network_seams.h"

#include "tellaro_app/base/network/network_assistant.h"
#include "tellaro_app/base/network/network_tools.h"
#include "tellaro_app/base/network/server_connection_dialog.h"
#include "tellaro_app/base/network/server_reassociation_dialog.h"
#include "tellaro_controller/sibling_tool.h"

#include <QGuiApplication>
#include <QPalette>
#include <QSettings>

namespace tlr {

namespace {

bool platformPrefersDark() {
#ifdef Q_OS_WIN
    const QSettings personalize(
        QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"),
        QSettings::NativeFormat);
    // Windows stores 0 here when apps use the dark theme. A missing value counts as light, hence
    // the validity test: toInt alone would give 0 for it too.
    const QVariant light = personalize.value(QStringLiteral("AppsUseLightTheme"));
    return light.isValid() && light.toInt() == 0;
#else
    // Qt 6.4 has no colour-scheme hint: a dark window colour of the platform's palette tells it.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
#endif
}

} // namespace

QDialog* NetworkPrompts::networkAssistant(QWidget* context, StoreController& controller) {
    auto* dialog = new NetworkAssistant(controller, context);
    dialog->open();
    return dialog;
}

QDialog* NetworkPrompts::serverConnection(QWidget* context, StoreController& controller) {
    auto* dialog = new ServerConnectionDialog(controller, context);
    dialog->open();
    return dialog;
}

QDialog* NetworkPrompts::serverReassociation(QWidget* context, StoreController& controller,
                                             std::optional<QString> address) {
    auto* dialog = new ServerReassociationDialog(controller, std::move(address), context);
    dialog->open();
    return dialog;
}

QDialog* NetworkPrompts::networkTools(QWidget* context, const QString& serverAddress) {
    QDialog* dialog = networkToolsDialog(context, serverAddress);
    dialog->open();
    return dialog;
}

NetworkScreenSeams& networkScreenSeams() {
    static NetworkScreenSeams seams;
    return seams;
}

NetworkScreenSeams resolvedNetworkSeams() {
    // Works on a copy, so the defaults filled in below do not become overrides: a later call finds
    // the same entries empty and builds new defaults.
    NetworkScreenSeams seams = networkScreenSeams();
    if (!seams.backend) {
        seams.backend = [] {
            return std::make_shared<WindowsNetworkBackend>();
        };
    }
    if (!seams.probe) {
        seams.probe = std::make_shared<SocketTcpProbe>();
    }
    if (!seams.clock) {
        seams.clock = SystemClock::shared();
    }
    // The clock is resolved before this, since the default timers run on it; an overridden clock
    // therefore drives them too.
    if (!seams.timers) {
        seams.timers = std::make_shared<ClockTimerService>(seams.clock);
    }
    if (!seams.systemDark) {
        seams.systemDark = platformPrefersDark;
    }
    if (!seams.prompts) {
        seams.prompts = std::make_shared<NetworkPrompts>();
    }
    if (!seams.tools.launcher) {
        seams.tools.launcher = std::make_shared<ShellToolLauncher>();
    }
    return seams;
}

} // namespace tlr
