// The register program: opens the register window, or the network configuration window with
// "--tlr-network", around the root that the application library builds.
#include "tellaro_host/app_library.h"
#include "tellaro_host/host_application.h"
#include "tellaro_host/host_arguments.h"
#include "tellaro_host/run_host.h"

#include <QLoggingCategory>

#ifdef Q_OS_WIN
#include "com_apartment.h"
#include "console.h"
#endif

int main(int argc, char** argv) {
#ifdef Q_OS_WIN
    tlr::win32::AttachConsoleForOutput();
    // Before Qt starts: the main thread must be a single-threaded apartment for the shell and the web view.
    const tlr::win32::ComApartment apartment;
#endif
    // Every argument goes to the application; Qt itself sees the program name alone.
    const QStringList arguments = tlr::processArguments(argc, argv);

    tlr::HostApplication host(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    tlr::AppLibrary library(tlr::defaultAppLibraryPath());
    if (!library.load()) {
        qCritical().noquote() << "The application library could not be loaded:" << library.errorString();
        return tlr::hostExitNoWindow;
    }
    return tlr::runHost(arguments, library.rootFactory());
}
