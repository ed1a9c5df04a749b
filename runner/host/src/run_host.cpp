/*
 * Runs the program from its arguments to its exit code: the role gives the window's spec, the
 * factories give the platform services, and the root is built from both arguments and services.
 * The window comes after the root, so a failed build leaves nothing on screen. Exceptions thrown
 * by the service factories or the root factory are logged here and become null results.
 */
#include "tellaro_host/run_host.h"

#include "tellaro_host/first_frame_probe.h"
#include "tellaro_host/host_arguments.h"
#include "tellaro_host/host_window.h"

#include <QApplication>
#include <QLoggingCategory>

#include <exception>
#include <memory>

Q_LOGGING_CATEGORY(lcHost, "tlr.host")

namespace tlr {

namespace {

const PlatformServiceFactory& factoryFor(const PlatformServiceFactories& factories, PlatformService service) {
    switch (service) {
    case PlatformService::audioPlayer:
        return factories.audioPlayer;
    case PlatformService::fileSelector:
        return factories.fileSelector;
    case PlatformService::webView:
        return factories.webView;
    case PlatformService::secureStorage:
        return factories.secureStorage;
    case PlatformService::printing:
        return factories.printing;
    }
    // Reached only by a value that none of the cases names; the reference return type still needs
    // an object to refer to.
    return factories.audioPlayer;
}

// An empty factory, one that throws and one that returns null all give the same null, which
// runHost turns into hostExitNoWindow.
QWidget* buildRoot(const RootFactory& rootFactory, const QStringList& arguments, const PlatformServices& services) {
    if (!rootFactory) {
        return nullptr;
    }
    try {
        return rootFactory(arguments, services);
    } catch (const std::exception& e) {
        qCCritical(lcHost) << "the application root failed to build:" << e.what();
    } catch (...) {
        qCCritical(lcHost) << "the application root failed to build";
    }
    return nullptr;
}

} // namespace

PlatformServices registerPlatformServices(const PlatformServiceFactories& factories, QObject* owner) {
    PlatformServices services;
    for (PlatformService service : platformServiceOrder) {
        QObject* provider = nullptr;
        // Binds the caller's factory by reference and tests whether it is set; an unset one skips
        // the call and leaves the provider null.
        if (const PlatformServiceFactory& factory = factoryFor(factories, service)) {
            try {
                provider = factory(owner);
            } catch (const std::exception& e) {
                // The application falls back to its own implementation of this seam.
                qCWarning(lcHost) << "platform service" << platformServiceName(service) << "unavailable:" << e.what();
            } catch (...) {
                qCWarning(lcHost) << "platform service" << platformServiceName(service) << "unavailable";
            }
        }
        // Runs after success, a missing factory or an exception alike, so one failing service
        // neither drops its own entry nor stops those after it.
        services.add(service, provider);
    }
    return services;
}

int runHost(const QStringList& arguments, const RootFactory& rootFactory, const PlatformServiceFactories& platform) {
    const HostWindowSpec spec = hostWindowSpec(hostRole(arguments));
    FirstFrameProbe::installFromEnvironment();

    // The providers outlive the root: it may still use them while it is torn down.
    auto providers = std::make_unique<QObject>();
    const PlatformServices services = registerPlatformServices(platform, providers.get());

    QWidget* root = buildRoot(rootFactory, arguments, services);
    if (root == nullptr) {
        qCCritical(lcHost) << "no application root: the window is not opened";
        return hostExitNoWindow;
    }

    auto window = std::make_unique<HostWindow>(spec);
    // From here the window owns the root, so resetting the window below also deletes the root.
    window->attachContent(root);
    QObject::connect(window.get(), &HostWindow::closed, qApp, [] { QCoreApplication::exit(hostExitNormal); });
    window->showAfterFirstFrame();

    // The loop's exit code is ignored: once the window has been opened, the result is
    // hostExitNormal, whatever ended the loop.
    QCoreApplication::exec();

    // Torn down outside the event loop, so that no handler of the root is still running when it goes.
    window.reset();
    providers.reset();
    return hostExitNormal;
}

} // namespace tlr
