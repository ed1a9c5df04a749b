// The exported entry of the application library: the host program finds it by name and hands it the
// process's arguments and the platform services.
#include "tellaro_host/app_entry.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <type_traits>

namespace {

// Shown until the register's own root takes this place.
QWidget* startingRoot(const QStringList& arguments) {
    const bool network = arguments.contains(QStringLiteral("--tlr-network"), Qt::CaseSensitive);
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("app-root"));
    auto* layout = new QVBoxLayout(root);
    auto* label = new QLabel(network ? QStringLiteral("Ouverture de la configuration réseau…")
                                     : QStringLiteral("Démarrage de la caisse…"),
                             root);
    label->setObjectName(QStringLiteral("app-starting"));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    return root;
}

} // namespace

extern "C" TLR_APP_ENTRY_EXPORT QWidget* tlr_create_app_root(const QStringList* arguments,
                                                             const tlr::PlatformServices* services) {
    static_assert(std::is_same_v<decltype(&tlr_create_app_root), tlr::AppEntryFunction>);
    if (arguments == nullptr || services == nullptr) {
        return nullptr;
    }
    // Nothing may cross back into the host as an exception: a root that cannot be built is null.
    try {
        return startingRoot(*arguments);
    } catch (...) {
        return nullptr;
    }
}
