// The exported entry of the application library: the host program finds it by name and hands it the
// process's arguments and the platform services.
#include "tellaro_host/app_entry.h"

#ifdef TLR_HAS_APP_ROOT
#include "tellaro_app/base/host_providers.h"
#include "tellaro_app/shell/tellaro_app.h"
#include "tellaro_controller/secure_storage.h"
#include "tlr_workspace/audio_player.h"
#include "tlr_workspace/qvo_prompts.h"
#else
#include <QLabel>
#include <QVBoxLayout>
#endif

#include <QWidget>

#include <memory>
#include <type_traits>

namespace {

#ifdef TLR_HAS_APP_ROOT

// The register's root, or the network configuration window with "--tlr-network".
QWidget* buildRoot(const QStringList& arguments, const tlr::PlatformServices& services) {
    // The host's secure store when it brings one; the register's own otherwise. The provider belongs to the
    // host and outlives the root, so the root only borrows it.
    std::shared_ptr<tlr::SecureStorage> storage;
    if (auto* provider = services.providerAs<tlr::SecureStorage>(tlr::PlatformService::secureStorage)) {
        storage = std::shared_ptr<tlr::SecureStorage>(provider, [](tlr::SecureStorage*) {});
    }
    tlr::hostProviders().audioPlayers = services.providerAs<tlr::AudioPlayers>(tlr::PlatformService::audioPlayer);
    tlr::hostProviders().fileSelector = services.providerAs<tlr::FileSelector>(tlr::PlatformService::fileSelector);
    return tlr::appMain(arguments, std::move(storage));
}

#else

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

QWidget* buildRoot(const QStringList& arguments, const tlr::PlatformServices& services) {
    (void)services;
    return startingRoot(arguments);
}

#endif

} // namespace

extern "C" TLR_APP_ENTRY_EXPORT QWidget* tlr_create_app_root(const QStringList* arguments,
                                                             const tlr::PlatformServices* services) {
    static_assert(std::is_same_v<decltype(&tlr_create_app_root), tlr::AppEntryFunction>);
    if (arguments == nullptr || services == nullptr) {
        return nullptr;
    }
    // Nothing may cross back into the host as an exception: a root that cannot be built is null.
    try {
        return buildRoot(*arguments, *services);
    } catch (...) {
        return nullptr;
    }
}
