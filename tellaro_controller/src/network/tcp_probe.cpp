#include "tellaro_controller/network/tcp_probe.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <coroutine>
#include <memory>

namespace tlr {

namespace {

// Resumes once the socket connected, failed, or the owned timer ran out, whichever comes first.
struct ConnectOutcome {
    QTcpSocket* socket;
    QTimer* timer;
    bool connected = false;

    // A failure reported inside connectToHost itself has no signal left to wait for.
    bool await_ready() const {
        return socket->state() == QAbstractSocket::UnconnectedState ||
               socket->state() == QAbstractSocket::ConnectedState;
    }
    void await_suspend(std::coroutine_handle<> waiter) {
        auto connections = std::make_shared<std::vector<QMetaObject::Connection>>();
        auto finish = [this, waiter, connections](bool ok) {
            if (connections->empty()) {
                return; // already resumed
            }
            for (const auto& connection : *connections) {
                QObject::disconnect(connection);
            }
            connections->clear();
            timer->stop();
            connected = ok;
            waiter.resume();
        };
        connections->push_back(QObject::connect(socket, &QTcpSocket::connected, socket, [finish] { finish(true); }));
        connections->push_back(
            QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [finish] { finish(false); }));
        connections->push_back(QObject::connect(timer, &QTimer::timeout, timer, [finish] { finish(false); }));
        timer->start();
    }
    bool await_resume() const { return connected || socket->state() == QAbstractSocket::ConnectedState; }
};

struct LaterDelete {
    void operator()(QObject* object) const { object->deleteLater(); }
};

} // namespace

QCoro::Task<bool> SocketTcpProbe::reach(QString localAddress, QString host, std::uint16_t port,
                                        std::chrono::milliseconds timeout) {
    const QHostAddress local(localAddress);
    const QHostAddress target(host);
    if (local.isNull() || target.isNull()) {
        co_return false;
    }
    // Released later: a signal of theirs may be under way when this coroutine resumes.
    std::unique_ptr<QTcpSocket, LaterDelete> socket(new QTcpSocket());
    std::unique_ptr<QTimer, LaterDelete> timer(new QTimer());
    timer->setSingleShot(true);
    timer->setInterval(timeout);
    // The source address is bound so that the test goes out through the chosen adapter.
    if (!socket->bind(local, 0)) {
        co_return false;
    }
    socket->connectToHost(target, port);
    const bool connected = co_await ConnectOutcome{socket.get(), timer.get()};
    socket->abort();
    co_return connected;
}

} // namespace tlr
