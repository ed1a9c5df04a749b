#include "tellaro_host/host_application.h"

#include "tlr_domain/event_net.h"

#include <QLoggingCategory>

namespace tlr {

namespace {

Q_LOGGING_CATEGORY(netLog, "tlr.host")

} // namespace

RegisterApplication::RegisterApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool RegisterApplication::notify(QObject* receiver, QEvent* event) {
    return deliverCatching(
        receiver, event, [&] { return QApplication::notify(receiver, event); },
        [this](const EventFailure& failure) {
            qCCritical(netLog).noquote() << "An event handler failed:" << failure.event << "sent to"
                                         << failure.receiverClass << "threw" << failure.failure;
            // Announced from the next turn: the handler that failed may be in the middle of a change.
            QMetaObject::invokeMethod(
                this, [this, failure] { Q_EMIT eventHandlerFailed(failure.event, failure.receiverClass); },
                Qt::QueuedConnection);
        });
}

HostApplication::HostApplication(int argc, char** argv)
    : _program(argc > 0 && argv != nullptr && argv[0] != nullptr && *argv[0] != '\0'
                   ? QByteArray(argv[0])
                   : QByteArray(hostApplicationName)) {
    _argv = {_program.data(), nullptr};
    // The application library's payment window embeds a web view, loaded after the application starts: the web
    // engine shares OpenGL contexts with the windows, which must be asked for before the application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    _application = std::make_unique<RegisterApplication>(_argc, _argv.data());
    QCoreApplication::setApplicationName(QString::fromLatin1(hostApplicationName));
    QCoreApplication::setOrganizationName(QString::fromLatin1(hostOrganizationName));
}

} // namespace tlr
