#include "tellaro_app/shell/floating_tools.h"

#include "tellaro_controller/app_strings.h"
#include "tellaro_app/shell/theme.h"
#include "tellaro_controller/store_controller.h"
#include "tellaro_app/widgets/icons.h"

namespace tlr {

namespace {

bool capability(const StoreController& controller, const char* name) {
    const auto& bootstrap = controller.bootstrap();
    if (!bootstrap || !bootstrap->is_object()) {
        return false;
    }
    const auto caps = bootstrap->find("capabilities");
    if (caps == bootstrap->end() || !caps->is_object()) {
        return false;
    }
    const auto flag = caps->find(name);
    return flag != caps->end() && flag->is_boolean() && flag->get<bool>();
}

void makeRound(QToolButton* button, AppIcon icon) {
    button->setProperty("tlrRound", true);
    button->setFixedSize(44, 44);
    button->setIconSize(QSize(20, 20));
    button->setIcon(appIcon(icon, currentTheme().onSurface));
}

} // namespace

QvoMessagingButton::QvoMessagingButton(StoreController& controller, QvoMessageHub& hub, QWidget* parent)
    : QToolButton(parent), _controller(controller) {
    setObjectName(QStringLiteral("messaging-button"));
    makeRound(this, AppIcon::message);
    setToolTip(t("Messages"));
    setAccessibleName(toolTip());
    // The session and the capability are the controller's: the hub notifies only of its own changes.
    connect(&controller, &StoreController::changed, this, &QvoMessagingButton::rebuild);
    connect(&hub, &QvoMessageHub::changed, this, &QvoMessagingButton::rebuild);
    rebuild();
}

void QvoMessagingButton::rebuild() {
    const bool shown = _controller.session().has_value() && capability(_controller, "platform_messaging");
    if (parentWidget() == nullptr) {
        // Not placed yet: showing it now would open it as a window of its own, which takes the activation
        // (and so the keyboard) from the register's window. The layout it joins shows it.
        if (!shown) {
            hide();
        }
        return;
    }
    setVisible(shown);
}

UpdateButton::UpdateButton(StoreController& controller, QWidget* parent)
    : QToolButton(parent), _controller(controller) {
    setObjectName(QStringLiteral("update-button"));
    makeRound(this, AppIcon::update);
    setToolTip(t("Mise à jour disponible"));
    setAccessibleName(toolTip());
    connect(&_controller.updates(), &DesktopUpdates::changed, this, &UpdateButton::rebuild);
    rebuild();
}

void UpdateButton::rebuild() {
    // The update state of this build never discovers a release to install.
    setVisible(false);
}

} // namespace tlr
