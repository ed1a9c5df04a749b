// Builds the program's QApplication, lets one event handler throw, and prints what followed, one "key=value"
// line each, for the event net test: the failure is announced, the next event is still delivered, and the
// program ends normally.
#include "tellaro_host/host_application.h"
#include "tlr_domain/event_net.h"

#include <QMetaMethod>
#include <QTextStream>
#include <QTimer>

#include <stdexcept>

namespace {

class Thrower : public QObject {
    Q_OBJECT
protected:
    void customEvent(QEvent*) override { throw std::runtime_error("secret-token-1234"); }
};

class Listener : public QObject {
    Q_OBJECT
public Q_SLOTS:
    void heard(QString event, QString receiverClass) {
        QTextStream(stdout) << "announced=" << event << ',' << receiverClass << '\n';
        QTimer::singleShot(0, qApp, [] {
            QTextStream(stdout) << "survived=1\n";
            QCoreApplication::quit();
        });
    }
};

} // namespace

int main(int argc, char** argv) {
    tlr::HostApplication host(argc, argv);
    Listener listener;
    QApplication& app = host.application();
    const int signal = app.metaObject()->indexOfSignal(tlr::eventHandlerFailedSignature);
    const int slot = listener.metaObject()->indexOfSlot("heard(QString,QString)");
    if (signal < 0 || slot < 0) {
        return 3;
    }
    QObject::connect(&app, app.metaObject()->method(signal), &listener, listener.metaObject()->method(slot));
    Thrower thrower;
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    QTimer::singleShot(20000, &app, [] { QCoreApplication::exit(4); });
    return app.exec();
}

#include "event_net_probe.moc"
