#pragma once

#include <QObject>
#include <QString>

#include <array>
#include <functional>
#include <vector>

namespace tlr {

// The platform services the host registers for the application, in registration order.
enum class PlatformService {
    audioPlayer,   // voice messages and notification sounds
    fileSelector,  // file open dialogs and the folder chooser
    webView,       // the embedded payment window
    secureStorage, // the per-user secure key-value store
    printing,      // printer list, direct printing, print dialog
};

inline constexpr std::array<PlatformService, 5> platformServiceOrder{
    PlatformService::audioPlayer, PlatformService::fileSelector, PlatformService::webView,
    PlatformService::secureStorage, PlatformService::printing};

inline QString platformServiceName(PlatformService service) {
    switch (service) {
    case PlatformService::audioPlayer:
        return QStringLiteral("audio_player");
    case PlatformService::fileSelector:
        return QStringLiteral("file_selector");
    case PlatformService::webView:
        return QStringLiteral("web_view");
    case PlatformService::secureStorage:
        return QStringLiteral("secure_storage");
    case PlatformService::printing:
        return QStringLiteral("printing");
    }
    return {};
}

// What the host hands to the application entry with the arguments. Each registered service may carry a
// provider object made by the host (it belongs to the host and outlives the application root): a QObject that
// also implements the application's interface of that seam (for instance `SecureStorage`), which the
// application reaches with providerAs<Seam>(). A service registered without a provider tells the application
// to use its own implementation of that seam.
class PlatformServices {
public:
    struct Registration {
        PlatformService service;
        QObject* provider = nullptr;
    };

    void add(PlatformService service, QObject* provider) { _registrations.push_back({service, provider}); }

    const std::vector<Registration>& registrations() const { return _registrations; }

    bool isRegistered(PlatformService service) const {
        for (const Registration& r : _registrations) {
            if (r.service == service) {
                return true;
            }
        }
        return false;
    }

    QObject* provider(PlatformService service) const {
        for (const Registration& r : _registrations) {
            if (r.service == service) {
                return r.provider;
            }
        }
        return nullptr;
    }

    // The provider as the seam type the application expects, or null when it is absent or of another type.
    template <typename T> T* providerAs(PlatformService service) const { return dynamic_cast<T*>(provider(service)); }

private:
    std::vector<Registration> _registrations;
};

// Makes the host's provider of one service, owned by `owner`. May return null (see PlatformServices).
using PlatformServiceFactory = std::function<QObject*(QObject* owner)>;

struct PlatformServiceFactories {
    PlatformServiceFactory audioPlayer;
    PlatformServiceFactory fileSelector;
    PlatformServiceFactory webView;
    PlatformServiceFactory secureStorage;
    PlatformServiceFactory printing;
};

} // namespace tlr
