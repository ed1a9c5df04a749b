#include "tellaro_host/host_application.h"

namespace tlr {

HostApplication::HostApplication(const char* programPath)
    : _program(programPath != nullptr && *programPath != '\0' ? QByteArray(programPath)
                                                              : QByteArray(hostApplicationName)) {
    _argv = {_program.data(), nullptr};
    _application = std::make_unique<QApplication>(_argc, _argv.data());
    QCoreApplication::setApplicationName(QString::fromLatin1(hostApplicationName));
    QCoreApplication::setOrganizationName(QString::fromLatin1(hostOrganizationName));
}

} // namespace tlr
