#include "tellaro_host/host_application.h"

namespace tlr {

HostApplication::HostApplication(int argc, char** argv)
    : _program(argc > 0 && argv != nullptr && argv[0] != nullptr && *argv[0] != '\0'
                   ? QByteArray(argv[0])
                   : QByteArray(hostApplicationName)) {
    _argv = {_program.data(), nullptr};
    // The application library's payment window embeds a web view, loaded after the application starts: the web
    // engine shares OpenGL contexts with the windows, which must be asked for before the application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    _application = std::make_unique<QApplication>(_argc, _argv.data());
    QCoreApplication::setApplicationName(QString::fromLatin1(hostApplicationName));
    QCoreApplication::setOrganizationName(QString::fromLatin1(hostOrganizationName));
}

} // namespace tlr
