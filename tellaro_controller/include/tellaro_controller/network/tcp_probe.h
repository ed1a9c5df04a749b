#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <chrono>
#include <cstdint>

namespace tlr {

// Whether a TCP port answers from one local address: bind the address, connect within the time limit,
// close at once. No byte is sent.
class TcpProbe {
public:
    virtual ~TcpProbe() = default;
    // True once connected; false for a socket failure (refused, unreachable, the local address unusable, the
    // time limit). Anything else is thrown.
    virtual QCoro::Task<bool> reach(QString localAddress, QString host, std::uint16_t port,
                                    std::chrono::milliseconds timeout) = 0;
};

// Over QTcpSocket.
class SocketTcpProbe final : public TcpProbe {
public:
    QCoro::Task<bool> reach(QString localAddress, QString host, std::uint16_t port,
                            std::chrono::milliseconds timeout) override;
};

} // namespace tlr
