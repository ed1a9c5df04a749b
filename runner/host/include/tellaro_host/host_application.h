#pragma once

#include <QApplication>
#include <QByteArray>

#include <array>
#include <memory>

namespace tlr {

// The program's fixed identity. The application-support folder (journals, settings) is named after it, so a
// renamed or copied program still opens the same journal. The version block names no company: the
// organisation stays empty, which keeps the folder where earlier versions made it.
inline constexpr char hostApplicationName[] = "tellaro_desktop";
inline constexpr char hostOrganizationName[] = "";

// The program's QApplication with its safety net: an exception that escapes an event handler (a slot, a paint,
// a timer) is caught there, written to the log with the event and the receiver's class, and announced through
// eventHandlerFailed on the next turn, so that the register shows its general failure notice and keeps running.
class RegisterApplication : public QApplication {
    Q_OBJECT

public:
    RegisterApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

Q_SIGNALS:
    void eventHandlerFailed(QString event, QString receiverClass);
};

// The program's QApplication, built from the program name alone: Qt reads its own options (-style,
// -stylesheet <file>, -platform, -plugin, …) from the arguments it is given, and none of the register's
// arguments may load a style sheet file or change the display plug-in. The environment still selects the
// platform (QT_QPA_PLATFORM), and the whole argument list still goes to the application, read apart
// (processArguments). Sets the application's name and organisation before anything asks for a folder.
class HostApplication {
public:
    // The process's own argc and argv: only the program name goes on to Qt.
    HostApplication(int argc, char** argv);
    HostApplication(const HostApplication&) = delete;
    HostApplication& operator=(const HostApplication&) = delete;

    QApplication& application() { return *_application; }

private:
    // QApplication keeps references to these: they live as long as it does.
    QByteArray _program;
    int _argc = 1;
    std::array<char*, 2> _argv{};
    std::unique_ptr<RegisterApplication> _application;
};

} // namespace tlr
