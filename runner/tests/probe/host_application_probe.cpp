// Builds the program's QApplication from its real argc/argv and prints what Qt made of them, one
// "key=value" line each, for the host application test.
#include "tellaro_host/host_application.h"

#include <QStandardPaths>
#include <QTextStream>

int main(int argc, char** argv) {
    tlr::HostApplication host(argc, argv);
    QTextStream out(stdout);
    out << "name=" << QCoreApplication::applicationName() << '\n';
    out << "organisation=" << QCoreApplication::organizationName() << '\n';
    out << "platform=" << QGuiApplication::platformName() << '\n';
    out << "stylesheet=" << host.application().styleSheet() << '\n';
    out << "arguments=" << QCoreApplication::arguments().size() << '\n';
    out << "data=" << QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) << '\n';
    return 0;
}
