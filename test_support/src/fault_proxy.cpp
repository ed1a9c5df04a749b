/*
 * Sits between a test client and a loopback server, relays their TLS bytes without decrypting
 * them, and spoils chosen replies. An acceptor thread starts a relay thread for each client, and
 * the relay copies both ways until a side closes, a fault ends it, the proxy stops or closeAll()
 * is called. arm() leaves a fault for whichever relay next sees the reply to a request; requests
 * are told from handshake traffic only by chunk size and first byte. The threads share this state
 * through atomics and two mutexes.
 */
#include "test_support/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tlr::test {

namespace {

// A client write at least this large carries a request; handshake messages are smaller.
constexpr std::size_t kRequestBytes = 1000;
// TLS record type of application data: after the handshake, every request starts with one.
constexpr unsigned char kApplicationData = 0x17;
// An application-data record this small is the client's encrypted Finished message, not a request.
constexpr std::size_t kSmallestRequest = 100;
// How long the reply is gathered before the fault acts on it.
constexpr auto kGather = std::chrono::milliseconds(400);

// Port 0 lets the kernel choose a free port, which the constructor reads back. A failed socket()
// is caught together with bind and listen, after a setsockopt that merely fails on -1.
int listenLoopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("fault proxy: cannot listen on 127.0.0.1");
    }
    return fd;
}

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// send() may take only part of the buffer, so the loop advances until nothing is left.
// MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would end the
// test process.
bool sendAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Lingering for zero seconds makes close() send a reset instead of an orderly end of stream, so
// the client sees a connection error.
void resetAndClose(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

} // namespace

struct FaultProxy::Impl {
    int listenFd = -1;
    int port = 0;
    std::atomic<int> upstream{0};
    std::mutex armMutex;
    Fault armed = Fault::None;
    int armedTimes = 0;
    FaultProxy::Requests armedFor = FaultProxy::Requests::Large;
    // Requests still to be let through before the fault starts; used up before armedTimes.
    int passing = 0;
    std::atomic<int> fired{0};
    std::atomic<int> accepted{0};
    std::atomic<bool> stopping{false};
    std::atomic<int> generation{0}; // closeAll() moves it on; relays of an older generation end
    std::thread acceptor;
    std::mutex mutex;
    std::vector<std::thread> relays;

    void acceptLoop() {
        while (!stopping) {
            pollfd p{listenFd, POLLIN, 0};
            // The 50 ms limit lets the loop look at stopping again; a plain accept would keep the
            // destructor's join waiting.
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            ++accepted;
            std::lock_guard lock(mutex);
            relays.emplace_back([this, client] { relay(client); });
        }
    }

    // Reads what the server sends for the gathering time (or until it closes).
    static std::string gather(int server, std::string first) {
        // One deadline for the whole gathering, not per read: after data at 350 ms the wait has 50
        // ms left.
        const auto until = std::chrono::steady_clock::now() + kGather;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{server, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return first;
            }
            char buf[16384];
            const ssize_t n = ::recv(server, buf, sizeof buf, 0);
            if (n <= 0) {
                return first;
            }
            first.append(buf, static_cast<std::size_t>(n));
        }
    }

    void relay(int client) {
        const int myGeneration = generation;
        const int server = connectLoopback(upstream);
        if (server < 0) {
            resetAndClose(client);
            return;
        }
        bool requestSeen = false;
        bool stalled = false;
        char buf[16384];
        for (;;) {
            if (stopping || generation != myGeneration) {
                break;
            }
            pollfd p[2] = {{client, POLLIN, 0}, {server, static_cast<short>(stalled ? 0 : POLLIN), 0}};
            if (::poll(p, 2, 50) < 0) {
                break;
            }
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0) {
                    break;
                }
                const auto size = static_cast<std::size_t>(n);
                // A chunk of 1000 bytes or more marks a request in both modes. One of 600 bytes
                // starting with 0x17 counts only when Requests::Any is armed, and one of 60 bytes
                // leaves the mark as it was.
                if (size >= kRequestBytes) {
                    requestSeen = true;
                } else if (size >= kSmallestRequest && static_cast<unsigned char>(buf[0]) == kApplicationData) {
                    std::lock_guard lock(armMutex);
                    requestSeen = armedFor == Requests::Any;
                }
                if (!stalled && !sendAll(server, buf, static_cast<std::size_t>(n))) {
                    break;
                }
            }
            if (!stalled && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t n = ::recv(server, buf, sizeof buf, 0);
                if (n <= 0) {
                    break;
                }
                std::string data(buf, static_cast<std::size_t>(n));
                Fault fault = Fault::None;
                // With times 2 and passFirst 1, the first reply passes, the next two take the
                // fault and the fourth passes again.
                if (requestSeen) {
                    std::lock_guard lock(armMutex);
                    if (armedTimes > 0 && passing > 0) {
                        --passing;
                    } else if (armedTimes > 0) {
                        fault = armed;
                        --armedTimes;
                    }
                }
                // Cleared after the first chunk of a reply, so a reply read in several chunks uses
                // up one arming.
                requestSeen = false;
                if (fault == Fault::None) {
                    if (!sendAll(client, data.data(), data.size())) {
                        break;
                    }
                    continue;
                }
                data = gather(server, std::move(data));
                // Counted before the connection is cut, so a client that has noticed the cut finds
                // it in faultsFired().
                ++fired;
                if (fault == Fault::DropReply) {
                    ::close(client);
                    // -1 keeps the close at the end from hitting this number again, which another
                    // thread may have been given meanwhile.
                    client = -1;
                    break;
                }
                if (fault == Fault::ResetMidBody) {
                    sendAll(client, data.data(), data.size() / 2);
                    resetAndClose(client);
                    client = -1;
                    break;
                }
                // Stall: nothing more reaches the client; wait for it to give up.
                stalled = true;
            }
        }
        if (client >= 0) {
            ::close(client);
        }
        ::close(server);
    }
};

FaultProxy::FaultProxy(int upstreamPort) : _impl(std::make_unique<Impl>()) {
    _impl->upstream = upstreamPort;
    _impl->listenFd = listenLoopback();
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(_impl->listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    _impl->port = ntohs(a.sin_port);
    _impl->acceptor = std::thread([impl = _impl.get()] { impl->acceptLoop(); });
}

FaultProxy::~FaultProxy() {
    // The acceptor is joined first so that no relay can be added after the swap, and the listening
    // socket closes last because the acceptor polls it. Relays notice stopping at their next poll,
    // or after the gathering time if a fault is under way.
    _impl->stopping = true;
    _impl->acceptor.join();
    std::vector<std::thread> relays;
    {
        std::lock_guard lock(_impl->mutex);
        relays.swap(_impl->relays);
    }
    for (auto& t : relays) {
        t.join();
    }
    ::close(_impl->listenFd);
}

int FaultProxy::port() const {
    return _impl->port;
}

std::string FaultProxy::url() const {
    return "https://127.0.0.1:" + std::to_string(_impl->port);
}

void FaultProxy::setUpstream(int upstreamPort) {
    // Stored before the old relays are ended, so a client that reconnects at once reaches the new
    // server.
    _impl->upstream = upstreamPort;
    closeAll();
}

void FaultProxy::arm(Fault fault, int times, Requests requests, int passFirst) {
    std::lock_guard lock(_impl->armMutex);
    _impl->armed = fault;
    _impl->armedFor = requests;
    _impl->passing = passFirst;
    _impl->armedTimes = fault == Fault::None ? 0 : times;
}

int FaultProxy::faultsFired() const {
    return _impl->fired;
}

int FaultProxy::connections() const {
    return _impl->accepted;
}

void FaultProxy::closeAll() {
    ++_impl->generation;
}

} // namespace tlr::test
