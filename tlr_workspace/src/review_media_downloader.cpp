/*
 * Downloads one media file over TLS into memory. call() checks the link and runs one exchange per
 * redirect hop, each with its own Client. attempt() gets an encrypted socket from connection(),
 * sends a GET, reads the head, and either stores the redirect target or collects the body within
 * maxBytes. connection() resolves the name, refuses non-public addresses and tries the remaining
 * candidates in turn within one opening deadline. Waits are promises finished by a socket event, a
 * timer or a close, whichever comes first, so close() and the destructor can end an exchange from
 * outside.
 */
#include "tlr_workspace/review_media_downloader.h"

#include "tlr_contracts/qvo_community_data.h"
#include "tlr_domain/domain_error.h"

#include <QCoro/QCoroFuture>
#include <QHostInfo>
#include <QNetworkProxy>
#include <QPointer>
#include <QPromise>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

namespace tlr {

namespace {

// Shared by all downloaders: counts the calls of the default lookup and connect functions, for
// defaultSeamUses().
std::atomic<int> gDefaultSeamUses{0};

constexpr const char* kAccept = "image/png,image/jpeg,image/webp,image/gif,image/bmp,audio/*,video/*,application/pdf,"
                                "application/octet-stream;q=0.9,*/*;q=0.5";

// Compared with a type already in lower case and without parameters, so entries must be written
// that way. The array size has to follow when a type is added.
constexpr std::array<std::string_view, 21> kContentTypes{
    "image/jpeg",
    "image/png",
    "image/webp",
    "image/gif",
    "image/bmp",
    "audio/mpeg",
    "audio/mp4",
    "audio/aac",
    "audio/wav",
    "audio/x-wav",
    "audio/ogg",
    "audio/webm",
    "audio/amr",
    "audio/3gpp",
    "video/mp4",
    "video/webm",
    "video/quicktime",
    "application/pdf",
    "application/msword",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/octet-stream",
};

// Outside the coroutines: GCC 12 mishandles literals bound to array references inside coroutine bodies.
const QByteArray kHeadEnd("\r\n\r\n");
const QByteArray kLineEnd("\r\n");

// Has to run before startClientEncryption(), which uses this configuration. Just http/1.1 is
// offered, because parseHead() reads nothing but HTTP/1.x text.
void prepareTls(QSslSocket* socket, const QList<QSslCertificate>& authorities, const QString& host) {
    QSslConfiguration configuration = socket->sslConfiguration();
    configuration.setCaCertificates(authorities);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    configuration.setAllowedNextProtocols({QByteArrayLiteral("http/1.1")});
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    socket->setSslConfiguration(configuration);
    // The name the certificate must carry and the one sent as SNI: the link's host, never the address.
    socket->setPeerVerifyName(host);
}

[[noreturn]] void failMedia() {
    throw DomainError("qvo_review_media", "Média indisponible.");
}
[[noreturn]] void failHttp(const char* text) {
    throw ReviewMediaHttpError(text);
}
[[noreturn]] void failSocket(const char* text) {
    throw ReviewMediaSocketError(text);
}

bool inV4(quint32 address, quint32 network, int bits) {
    const quint32 mask = bits == 0 ? 0 : ~quint32(0) << (32 - bits);
    return (address & mask) == (network & mask);
}

quint32 v4(int a, int b, int c, int d) {
    return (quint32(a) << 24) | (quint32(b) << 16) | (quint32(c) << 8) | quint32(d);
}

// What a wait ended with.
enum class Woke { event, timeout, broken };

// What a wait listens for.
enum class Await { data, encrypted };

} // namespace

// One HTTP exchange: its socket, the bytes read and not yet used, and the wait in progress, so that `close`
// can end the exchange from outside.
struct ReviewMediaDownloader::Client {
    QPointer<QSslSocket> socket;
    QByteArray buffer;
    std::shared_ptr<QPromise<int>> wait;
    bool closed = false;

    // The first call decides. Later ones find the promise finished and change nothing, so a close
    // after a timeout is still reported as a timeout.
    void wake(Woke how) {
        if (wait && !wait->future().isFinished()) {
            wait->addResult(static_cast<int>(how));
            wait->finish();
        }
    }
    void dropSocket() {
        if (socket) {
            socket->abort();
            // Deletion is left to the event loop, so this may be called from within one of the
            // socket's own signals.
            socket->deleteLater();
            socket.clear();
        }
    }
    void forceClose() {
        // Set before anything is woken, so that whoever resumes sees a closed exchange. Dropping
        // the socket may already finish the wait through its signals; the last call covers a wait
        // without a socket.
        closed = true;
        dropSocket();
        wake(Woke::broken);
    }
    ~Client() { dropSocket(); }
};

namespace {

using Client = ReviewMediaDownloader::Client;

// Arms one wait: the promise finishes on the awaited event, a failure of the socket or the time limit. The
// connections live as long as `context`.
QFuture<int> arm(const std::shared_ptr<Client>& client, Await what, std::chrono::milliseconds limit, QObject* context) {
    auto promise = std::make_shared<QPromise<int>>();
    promise->start();
    client->wait = promise;
    // Held weakly: the signal handlers must not keep the exchange alive after its owners have let
    // go of it.
    std::weak_ptr<Client> weak = client;
    auto wake = [weak](Woke how) {
        if (auto c = weak.lock()) {
            c->wake(how);
        }
    };
    QSslSocket* socket = client->socket;
    // Without a live socket no signal would ever come, so the wait ends at once as broken instead
    // of running to its time limit.
    if (!socket || client->closed) {
        wake(Woke::broken);
        return promise->future();
    }
    if (what == Await::data) {
        QObject::connect(socket, &QIODevice::readyRead, context, [wake] { wake(Woke::event); });
    } else {
        QObject::connect(socket, &QSslSocket::encrypted, context, [wake] { wake(Woke::event); });
        QObject::connect(socket, &QSslSocket::sslErrors, context, [wake] { wake(Woke::broken); });
    }
    // These three cover the ways a socket can end, including its deletion by someone else. Several
    // may fire for one failure, and the first is enough.
    QObject::connect(socket, &QAbstractSocket::disconnected, context, [wake] { wake(Woke::broken); });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, context, [wake] { wake(Woke::broken); });
    QObject::connect(socket, &QObject::destroyed, context, [wake] { wake(Woke::broken); });
    auto* timer = new QTimer(context);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, context, [wake] { wake(Woke::timeout); });
    // A limit that has already run out is raised to zero, so the timer fires at the next turn of
    // the event loop.
    timer->start(std::max<std::chrono::milliseconds>(limit, std::chrono::milliseconds(0)));
    return promise->future();
}

QCoro::Task<Woke> waitOn(std::shared_ptr<Client> client, Await what, std::chrono::milliseconds limit) {
    // Owns the connections and the timer of this one wait. When the coroutine ends they go with
    // it, so repeated waits on a socket do not pile up handlers.
    auto context = std::make_unique<QObject>();
    QFuture<int> woke = arm(client, what, limit, context.get());
    co_await unowned(woke);
    // A future that ended without a result counts as broken.
    const int how = woke.resultCount() > 0 ? woke.result() : static_cast<int>(Woke::broken);
    co_return static_cast<Woke>(how);
}

// Reads what the socket holds into the buffer; true when something came, false at the end of the stream. A
// time limit fails; a closed exchange gives false (the caller tells why).
QCoro::Task<bool> readMore(std::shared_ptr<Client> client, std::chrono::milliseconds limit) {
    for (;;) {
        if (client->closed || !client->socket) {
            co_return false;
        }
        // Waiting bytes are taken before the state is looked at; otherwise data that arrived just
        // ahead of the peer's close would be lost.
        if (client->socket->bytesAvailable() > 0) {
            client->buffer += client->socket->readAll();
            co_return true;
        }
        if (client->socket->state() != QAbstractSocket::ConnectedState) {
            co_return false;
        }
        const Woke how = co_await unowned(waitOn(client, Await::data, limit));
        if (how == Woke::timeout) {
            failSocket("Review media transfer timed out");
        }
        if (how == Woke::broken) {
            // The peer may send its last bytes and close together, so another round picks up what
            // is left before the end is reported.
            if (client->socket && client->socket->bytesAvailable() > 0) {
                continue;
            }
            co_return false;
        }
    }
}

struct Head {
    int status = 0;
    std::multimap<std::string, std::string> headers;

    // Names must be given in lower case, as parseHead() stores them. Repeated headers come back as
    // separate values in the order received, which lets callers refuse duplicates.
    std::vector<std::string> values(const std::string& name) const {
        std::vector<std::string> out;
        const auto [from, to] = headers.equal_range(name);
        for (auto it = from; it != to; ++it) {
            out.push_back(it->second);
        }
        return out;
    }
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trimmed(const std::string& text) {
    // Just spaces and tabs are removed. For "  ab " the first kept index is 2 and the last is 3,
    // so two characters remain; a text of blanks gives an empty one.
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Splits the head at CRLF, reads the status from the first line and the headers from the rest. The
// caller passes the bytes without the closing blank line.
Head parseHead(const QByteArray& bytes) {
    const std::string text = bytes.toStdString();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find("\r\n", start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 2;
    }
    Head head;
    // The status is read from fixed positions: in "HTTP/1.1 200 OK" index 8 is the space and 9 to
    // 11 hold 200. The length test first keeps these accesses within the line.
    if (lines.empty() || lines[0].size() < 12 || !lines[0].starts_with("HTTP/1.") || lines[0][8] != ' ' ||
        !std::all_of(lines[0].begin() + 9, lines[0].begin() + 12, [](char c) { return c >= '0' && c <= '9'; })) {
        failHttp("Invalid review media response");
    }
    head.status = std::stoi(lines[0].substr(9, 3));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty()) {
            continue;
        }
        const auto colon = lines[i].find(':');
        // A line without a name before its colon fails the whole response rather than being
        // skipped. The split is at the first colon, so a value may contain further ones.
        if (colon == std::string::npos || colon == 0) {
            failHttp("Invalid review media response");
        }
        head.headers.emplace(lower(trimmed(lines[i].substr(0, colon))), trimmed(lines[i].substr(colon + 1)));
    }
    return head;
}

bool acceptedType(const std::vector<std::string>& values) {
    // A missing or repeated content-type is refused, as there would be no single type to judge.
    if (values.size() != 1) {
        return false;
    }
    // Parameters are cut off and case is ignored: "Image/PNG; q=1" is compared as "image/png".
    const std::string type = lower(trimmed(values[0].substr(0, values[0].find(';'))));
    return std::find(kContentTypes.begin(), kContentTypes.end(), type) != kContentTypes.end();
}

// No value means the header is absent and the body may run until the connection closes. Repeated
// equal lengths are accepted.
std::optional<std::int64_t> declaredLength(const Head& head) {
    const auto values = head.values("content-length");
    if (values.empty()) {
        return std::nullopt;
    }
    // Several differing lengths or anything but digits make the body's end unknowable.
    for (const auto& value : values) {
        // Eighteen digits at most keep std::stoll within 64 bits, so it cannot throw for range.
        if (value != values[0] || value.empty() || value.size() > 18 ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            failHttp("Invalid review media response");
        }
    }
    return std::stoll(values[0]);
}

bool chunked(const Head& head) {
    for (const auto& value : head.values("transfer-encoding")) {
        if (lower(value).find("chunked") != std::string::npos) {
            return true;
        }
    }
    return false;
}

QByteArray requestText(const QUrl& url) {
    QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    if (path.isEmpty()) {
        path = "/";
    }
    if (url.hasQuery()) {
        path += "?" + url.query(QUrl::FullyEncoded).toUtf8();
    }
    // Asking the server to close the connection lets a body without a declared length end with the
    // stream. Each exchange uses its own socket, so nothing is reused.
    return "GET " + path + " HTTP/1.1\r\nHost: " + url.host(QUrl::FullyEncoded).toUtf8() + "\r\naccept: " + kAccept +
           "\r\nConnection: close\r\n\r\n";
}

// The candidates in the order they are tried: IPv4 first, then IPv6, four at most.
QList<QHostAddress> candidates(const QList<QHostAddress>& addresses) {
    // Order within a family is kept: from v6a, v4a, v6b, v4b, v4c the result is v4a, v4b, v4c,
    // v6a, and v6b is cut off.
    QList<QHostAddress> out;
    for (const auto& address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            out.append(address);
        }
    }
    for (const auto& address : addresses) {
        if (address.protocol() != QAbstractSocket::IPv4Protocol) {
            out.append(address);
        }
    }
    return out.mid(0, 4);
}

// The meeting point of a task and its time limit. The feeder stores value or error and then
// finishes the promise, unless the timer did so first. It is shared because the feeder may outlive
// the waiter, and abandoned tells it that nobody will take its value.
template <typename T> struct Race {
    std::shared_ptr<QPromise<int>> promise = std::make_shared<QPromise<int>>();
    std::optional<T> value;
    std::exception_ptr error;
    bool abandoned = false;
};

void settle(const std::shared_ptr<QPromise<int>>& promise, Woke how) {
    // Task and timer both end up here; the second to arrive finds the promise finished and does
    // nothing.
    if (!promise->future().isFinished()) {
        promise->addResult(static_cast<int>(how));
        promise->finish();
    }
}

// Nobody awaits this coroutine, so an exception has to be stored in the race to reach the waiter.
// The value or error is in place before the promise is finished.
QCoro::Task<> feedLookup(QCoro::Task<QList<QHostAddress>> task, std::shared_ptr<Race<QList<QHostAddress>>> race) {
    try {
        race->value = co_await unowned(std::move(task));
    } catch (...) {
        race->error = std::current_exception();
    }
    settle(race->promise, Woke::event);
}

QCoro::Task<> feedSocket(QCoro::Task<QSslSocket*> task, std::shared_ptr<Race<QSslSocket*>> race) {
    try {
        race->value = co_await unowned(std::move(task));
    } catch (...) {
        race->error = std::current_exception();
    }
    // A socket that comes after its time limit or its cancellation belongs to nobody.
    if (race->abandoned && race->value && *race->value) {
        (*race->value)->abort();
        (*race->value)->deleteLater();
    }
    settle(race->promise, Woke::event);
}

void armTimer(QObject* context, const std::shared_ptr<QPromise<int>>& promise, std::chrono::milliseconds limit) {
    // The timer belongs to context, so resetting the context cancels the time limit.
    auto* timer = new QTimer(context);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, context, [promise] { settle(promise, Woke::timeout); });
    timer->start(std::max<std::chrono::milliseconds>(limit, std::chrono::milliseconds(0)));
}

// Counts the socket while it lives.
void adopt(QSslSocket* socket, const std::shared_ptr<int>& live) {
    // The counter is shared with the handler, so the count still goes down correctly when a socket
    // is deleted after the downloader has gone.
    ++*live;
    QObject::connect(socket, &QObject::destroyed, [live] { --*live; });
}

// A failed lookup gives an empty list, not an exception; connection() refuses an empty list.
QCoro::Task<QList<QHostAddress>> systemLookup(QString host) {
    gDefaultSeamUses++;
    auto promise = std::make_shared<QPromise<QList<QHostAddress>>>();
    promise->start();
    // Lives through the wait because the lookup delivers its answer through it; if the coroutine
    // is destroyed, the callback no longer runs.
    auto context = std::make_unique<QObject>();
    QHostInfo::lookupHost(host, context.get(), [promise](const QHostInfo& info) {
        promise->addResult(info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>());
        promise->finish();
    });
    QFuture<QList<QHostAddress>> found = promise->future();
    co_await unowned(found);
    co_return found.resultCount() > 0 ? found.result() : QList<QHostAddress>();
}

QCoro::Task<QSslSocket*> systemConnect(QHostAddress address, quint16 port) {
    gDefaultSeamUses++;
    // This limit applies on its own, beside the one connection() sets for the same step; the
    // shorter of the two ends the attempt.
    co_return co_await unowned(ReviewMediaDownloader::openTcp(address, port, std::chrono::milliseconds(5'000)));
}

} // namespace

// For IPv4 it refuses a list of ranges and accepts the rest; for IPv6 it accepts one range and
// refuses the rest. An address of neither protocol is refused.
bool reviewPublicAddress(const QHostAddress& address) {
    bool isV4 = false;
    const quint32 a = address.toIPv4Address(&isV4);
    // Both tests are needed: toIPv4Address() also succeeds for an IPv4 address mapped into IPv6,
    // which must take the IPv6 path.
    if (isV4 && address.protocol() == QAbstractSocket::IPv4Protocol) {
        if (inV4(a, v4(0, 0, 0, 0), 8) || inV4(a, v4(10, 0, 0, 0), 8) || inV4(a, v4(127, 0, 0, 0), 8) ||
            (a >> 24) >= 224 || inV4(a, v4(169, 254, 0, 0), 16) || inV4(a, v4(172, 16, 0, 0), 12) ||
            inV4(a, v4(192, 168, 0, 0), 16) || inV4(a, v4(100, 64, 0, 0), 10) || inV4(a, v4(192, 0, 0, 0), 16) ||
            inV4(a, v4(198, 18, 0, 0), 15) || inV4(a, v4(198, 51, 100, 0), 24) || inV4(a, v4(203, 0, 113, 0), 24)) {
            return false;
        }
        return true;
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol) {
        return false;
    }
    // A mapped IPv4 address reaches the IPv4 network: it is not in 2000::/3 and is refused with the rest.
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    // The mask keeps the top three bits, so first bytes 0x20 to 0x3F pass, while ::1, fc00:: and
    // fe80:: fail. The test below then takes out the documentation network 2001:db8::/32.
    if ((bytes[0] & 0xE0) != 0x20) {
        return false;
    }
    return !(bytes[0] == 0x20 && bytes[1] == 0x01 && bytes[2] == 0x0d && bytes[3] == 0xb8);
}

ReviewMediaDownloader::ReviewMediaDownloader(QObject* parent)
    : QObject(parent), _lookup(systemLookup), _connect(systemConnect),
      _caCertificates(QSslConfiguration::systemCaCertificates()) {}

ReviewMediaDownloader::~ReviewMediaDownloader() {
    // Closing wakes every pending exchange: none of them may come back here.
    _lifetime.end();
    close();
}

int ReviewMediaDownloader::defaultSeamUses() noexcept {
    return gDefaultSeamUses.load();
}

void ReviewMediaDownloader::close() {
    _closed = true;
    // The loop runs over a copy and the set is emptied first, because a call() that ends also
    // erases its client from _clients.
    const auto clients = _clients;
    _clients.clear();
    for (const auto& client : clients) {
        client->forceClose();
    }
}

// Gives the link to request, or throws. It is applied to the first link, to each redirect target,
// and again by connection() just before the name is resolved. After close() it refuses everything.
QUrl ReviewMediaDownloader::target(const QString& text) const {
    if (_closed || text.isEmpty()) {
        failMedia();
    }
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || !qvoCommunityUrl(text)) {
        failMedia();
    }
    // This normalised copy serves the name comparisons: without the final dot "LOCALHOST." is
    // recognised as localhost. The returned link keeps its own spelling.
    QString host = url.host().toLower();
    if (host.endsWith(QLatin1Char('.'))) {
        host.chop(1);
    }
    if (host == QLatin1String("localhost") || host == QLatin1String("localhost.localdomain")) {
        failMedia();
    }
    // Names under "invalid" are reserved never to exist: asking a name server about them only leaks them out.
    if (host == QLatin1String("invalid") || host.endsWith(QLatin1String(".invalid"))) {
        failMedia();
    }
    // Just a host written as an address can be judged here; a name is judged in connection() by
    // the addresses it resolves to.
    QHostAddress literal;
    if (literal.setAddress(url.host()) && !reviewPublicAddress(literal)) {
        failMedia();
    }
    // A fragment has no place in an HTTP request.
    url.setFragment(QString());
    return url;
}

// Returns a connected socket without encryption, which the caller then owns. Until the handover
// the local Client owns it, so its destructor drops the socket on a failure.
QCoro::Task<QSslSocket*> ReviewMediaDownloader::openTcp(QHostAddress address, quint16 port,
                                                        std::chrono::milliseconds limit) {
    auto* socket = new QSslSocket();
    // Review media never go through a proxy: the checked address is the one connected to.
    socket->setProxy(QNetworkProxy::NoProxy);
    auto client = std::make_shared<Client>();
    client->socket = socket;
    auto context = std::make_unique<QObject>();
    auto promise = std::make_shared<QPromise<int>>();
    promise->start();
    client->wait = promise;
    std::weak_ptr<Client> weak = client;
    QObject::connect(socket, &QAbstractSocket::connected, context.get(), [weak] {
        if (auto c = weak.lock()) {
            c->wake(Woke::event);
        }
    });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, context.get(), [weak] {
        if (auto c = weak.lock()) {
            c->wake(Woke::broken);
        }
    });
    // Handlers and timer are in place before connectToHost(), so that an early result is not
    // missed.
    armTimer(context.get(), promise, limit);
    socket->connectToHost(address, port);
    QFuture<int> woke = promise->future();
    co_await unowned(woke);
    // Removes the handlers and the timer before the socket is handed over.
    context.reset();
    if (woke.result() != static_cast<int>(Woke::event) || !client->socket) {
        failSocket("Review media connection failed");
    }
    // Handed over: the client must not delete it.
    client->socket.clear();
    co_return socket;
}

QCoro::Task<QSslSocket*> ReviewMediaDownloader::connection(std::shared_ptr<Client> client, QUrl url) {
    // Checked once more at the point of use, which also catches a downloader closed in the
    // meantime.
    url = target(url.toString(QUrl::FullyEncoded));
    const auto limits = _limits;
    auto lookup = _lookup;
    // Resolution, connection and handshake together stay within the limit of opening the request.
    const auto openDeadline = std::chrono::steady_clock::now() + limits.open;
    // Gives a step its own limit or the time left until the opening deadline, whichever is
    // shorter, and never less than zero. With 3 seconds left, a step of 5 seconds gets 3.
    const auto within = [openDeadline](std::chrono::milliseconds step) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(openDeadline - std::chrono::steady_clock::now());
        return std::max(std::chrono::milliseconds(0), std::min(step, left));
    };
    auto race = std::make_shared<Race<QList<QHostAddress>>>();
    race->promise->start();
    auto context = std::make_unique<QObject>();
    armTimer(context.get(), race->promise, within(limits.lookup));
    // Started without being awaited: the wait below is on the race, so a lookup that hangs cannot
    // hold the exchange past its limit.
    feedLookup(lookup(url.host()), race);
    QFuture<int> resolved = race->promise->future();
    co_await _lifetime.wait(resolved);
    context.reset();
    if (resolved.result() == static_cast<int>(Woke::timeout)) {
        failSocket("Review media name resolution timed out");
    }
    if (race->error) {
        std::rethrow_exception(race->error);
    }
    const QList<QHostAddress> addresses = race->value.value_or(QList<QHostAddress>());
    // One non-public address refuses the whole answer, even beside public ones. The checked
    // addresses themselves are passed to the connect function, so no second lookup can give a
    // different result.
    if (_closed || client->closed || addresses.isEmpty() ||
        !std::all_of(addresses.begin(), addresses.end(),
                     [](const QHostAddress& a) { return reviewPublicAddress(a); })) {
        failSocket("Private review media target");
    }
    const quint16 port = static_cast<quint16>(url.port(443));
    std::exception_ptr last;
    // Each failed candidate leaves its error in last, so when none works the caller sees the error
    // of the last one tried.
    for (const auto& candidate : candidates(addresses)) {
        if (_closed || client->closed) {
            failSocket("Review media transfer cancelled");
        }
        auto connect = _connect;
        auto tcp = std::make_shared<Race<QSslSocket*>>();
        tcp->promise->start();
        auto tcpContext = std::make_unique<QObject>();
        armTimer(tcpContext.get(), tcp->promise, within(limits.connect));
        feedSocket(connect(candidate, port), tcp);
        QFuture<int> opened = tcp->promise->future();
        bool gone = false;
        try {
            co_await _lifetime.wait(opened);
        } catch (const Stopped&) {
            gone = true;
        }
        tcpContext.reset();
        if (gone) {
            // The downloader went meanwhile: a socket that came is dropped here, a later one by its feeder.
            tcp->abandoned = true;
            if (tcp->value && *tcp->value) {
                (*tcp->value)->abort();
                (*tcp->value)->deleteLater();
            }
            throw Stopped{};
        }
        QSslSocket* socket = nullptr;
        if (opened.result() == static_cast<int>(Woke::event) && tcp->value) {
            socket = *tcp->value;
        } else {
            tcp->abandoned = true;
            // A socket that came between the time limit and this turn is dropped here; a later one by its feeder.
            if (tcp->value && *tcp->value) {
                (*tcp->value)->abort();
                (*tcp->value)->deleteLater();
                tcp->value.reset();
            }
        }
        // A socket may have lost its connection between its arrival and this turn; it then counts
        // as a failed candidate.
        if (socket && socket->state() != QAbstractSocket::ConnectedState) {
            socket->abort();
            socket->deleteLater();
            socket = nullptr;
        }
        if (!socket) {
            last = tcp->error ? tcp->error
                              : std::make_exception_ptr(ReviewMediaSocketError("Review media connection timed out"));
            continue;
        }
        // From here on the client owns the socket, so closing the exchange or leaving by an
        // exception drops it.
        client->socket = socket;
        adopt(socket, _liveSockets);
        if (_closed || client->closed) {
            failSocket("Review media transfer cancelled");
        }
        // The socket came from the stored _connect function, so its proxy setting is verified here
        // too.
        if (socket->proxy().type() != QNetworkProxy::NoProxy) {
            failSocket("Invalid review media proxy");
        }
        // The certificate is matched against the host name of the link, although the connection
        // went to a numeric address.
        prepareTls(socket, _caCertificates, url.host());
        socket->startClientEncryption();
        const Woke how = co_await _lifetime.wait(waitOn(client, Await::encrypted, within(limits.handshake)));
        if (_closed || client->closed) {
            failSocket("Review media transfer cancelled");
        }
        // The event alone is not enough: the client must still hold the socket, and it must report
        // itself as encrypted.
        if (how == Woke::event && client->socket && client->socket->isEncrypted()) {
            co_return socket;
        }
        last = std::make_exception_ptr(ReviewMediaSocketError(how == Woke::timeout ? "Review media handshake timed out"
                                                                                   : "Review media handshake failed"));
        // Just the socket is dropped, not the exchange: forceClose() would set closed and stop the
        // next candidate.
        client->dropSocket();
    }
    if (last) {
        std::rethrow_exception(last);
    }
    failSocket("Review media connection unavailable");
}

// Runs one request. When next is filled, the answer was a redirect and the returned bytes are
// empty; otherwise they are the body. index is the number of redirects already followed.
QCoro::Task<QByteArray> ReviewMediaDownloader::attempt(std::shared_ptr<Client> client, QUrl url, std::int64_t maxBytes,
                                                       int index, std::shared_ptr<QUrl> next) {
    const auto limits = _limits;
    QSslSocket* socket = co_await _lifetime.wait(connection(client, url));
    // The exchange may have been closed or its socket dropped during the wait, so the pointer is
    // compared before it is used.
    if (_closed || client->closed || client->socket != socket) {
        failSocket("Review media transfer cancelled");
    }
    socket->write(requestText(url));

    // The status line and headers, 64 KiB at most.
    const auto headDeadline = std::chrono::steady_clock::now() + limits.head;
    qsizetype headEnd = -1;
    while ((headEnd = client->buffer.indexOf(kHeadEnd)) < 0) {
        if (static_cast<std::size_t>(client->buffer.size()) > kMaxHeadBytes) {
            failHttp("Invalid review media response");
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(headDeadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            failSocket("Review media transfer timed out");
        }
        const bool more = co_await _lifetime.wait(readMore(client, left));
        if (!more) {
            if (client->closed) {
                failSocket("Review media transfer cancelled");
            }
            failHttp("Invalid review media response");
        }
    }
    // The loop tests the size only while the end is missing, so a large head that arrives in one
    // read is caught here. The 4 is the closing blank line.
    if (static_cast<std::size_t>(headEnd) + 4 > kMaxHeadBytes) {
        failHttp("Invalid review media response");
    }
    const Head head = parseHead(client->buffer.left(headEnd));
    // What remains in the buffer is the start of the body, and the code below begins with it.
    client->buffer.remove(0, headEnd + 4);

    if (head.status == 301 || head.status == 302 || head.status == 303 || head.status == 307 || head.status == 308) {
        const auto locations = head.values("location");
        // Exactly one Location is accepted. At index kMaxRedirects the allowance is used up and a
        // further redirect fails.
        if (locations.size() != 1 || index >= kMaxRedirects) {
            failHttp("Review media redirect limit exceeded");
        }
        // A relative location is resolved against the current link, and the result passes the same
        // checks in target() as the first one.
        const QUrl resolved = url.resolved(QUrl(QString::fromStdString(locations[0])));
        *next = target(resolved.toString(QUrl::FullyEncoded));
        co_return QByteArray();
    }
    if (head.status != 200) {
        failHttp("Invalid review media response");
    }
    const auto length = declaredLength(head);
    const bool isChunked = chunked(head);
    // An announced length that is too large is refused before any more is read. With chunked
    // encoding a declared length plays no part, and the limit is applied chunk by chunk.
    if (!isChunked && length && *length > maxBytes) {
        failHttp("Invalid review media response");
    }
    if (!acceptedType(head.values("content-type"))) {
        failHttp("Unsupported review media content");
    }

    std::vector<QByteArray> chunks;
    std::int64_t total = 0;
    // Body bytes are collected through here, so total never passes maxBytes. It also stops an
    // exchange that was closed between two reads.
    const auto add = [&](QByteArray chunk) {
        if (client->closed || _closed || total + chunk.size() > maxBytes) {
            failHttp("Review media limit exceeded");
        }
        total += chunk.size();
        chunks.push_back(std::move(chunk));
    };
    if (isChunked) {
        for (;;) {
            // Each chunk starts with a size line, which may still be incomplete in the buffer.
            // Reading goes on until its CRLF is there, with the head limit as the bound for the
            // line.
            qsizetype lineEnd = -1;
            while ((lineEnd = client->buffer.indexOf(kLineEnd)) < 0) {
                if (static_cast<std::size_t>(client->buffer.size()) > kMaxHeadBytes) {
                    failHttp("Invalid review media response");
                }
                if (!co_await _lifetime.wait(readMore(client, limits.chunk))) {
                    failHttp(client->closed ? "Review media limit exceeded" : "Invalid review media response");
                }
            }
            if (static_cast<std::size_t>(lineEnd) > kMaxHeadBytes) {
                failHttp("Invalid review media response");
            }
            const std::string sizeText = trimmed(client->buffer.left(lineEnd).toStdString());
            client->buffer.remove(0, lineEnd + 2);
            // Anything after a semicolon is ignored: "1a;x=1" gives "1a", a size of 26. Fifteen
            // hex digits at most keep the number within 64 bits.
            const std::string digits = trimmed(sizeText.substr(0, sizeText.find(';')));
            if (digits.empty() || digits.size() > 15 ||
                !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(c); })) {
                failHttp("Invalid review media response");
            }
            const std::int64_t size = std::stoll(digits, nullptr, 16);
            // A size of zero ends the body. What may follow it is not read, as the connection is
            // not used again.
            if (size == 0) {
                break;
            }
            // Decided from the announced size, before the chunk's data is gathered in the buffer.
            if (client->closed || _closed || total + size > maxBytes) {
                failHttp("Review media limit exceeded");
            }
            // The 2 extra bytes are the CRLF that closes the chunk's data. If something else
            // stands there, the sizes and the data are out of step and the response fails.
            while (client->buffer.size() < size + 2) {
                if (!co_await _lifetime.wait(readMore(client, limits.chunk))) {
                    failHttp(client->closed ? "Review media limit exceeded" : "Invalid review media response");
                }
            }
            if (client->buffer.mid(size, 2) != kLineEnd) {
                failHttp("Invalid review media response");
            }
            add(client->buffer.left(size));
            client->buffer.remove(0, size + 2);
        }
    } else {
        if (!client->buffer.isEmpty()) {
            // Bytes past the declared length are cut off and dropped.
            QByteArray first = length ? client->buffer.left(*length) : client->buffer;
            client->buffer.clear();
            add(std::move(first));
        }
        // With a declared length the loop stops once it is reached, and for a length of 0 it is
        // not entered. Without one it runs until the stream ends.
        while (!length || total < *length) {
            if (!co_await _lifetime.wait(readMore(client, limits.chunk))) {
                if (client->closed || _closed) {
                    failHttp("Review media limit exceeded");
                }
                // With a declared length an early end means a truncated file and fails; without
                // one the end of the stream is the normal end of the body.
                if (length) {
                    failSocket("Review media connection closed early");
                }
                break;
            }
            QByteArray chunk = length ? client->buffer.left(*length - total) : client->buffer;
            client->buffer.clear();
            add(std::move(chunk));
        }
    }
    QByteArray body;
    // The size is known by now, so the chunks are joined with one allocation.
    body.reserve(static_cast<qsizetype>(total));
    for (const auto& chunk : chunks) {
        body += chunk;
    }
    co_return body;
}

// Follows redirects until a body arrives, with kMaxRedirects + 1 exchanges at most. maxBytes has
// to lie between 1 and kMaxBytes.
QCoro::Task<QByteArray> ReviewMediaDownloader::call(std::string url, std::int64_t maxBytes) {
    QUrl current = target(QString::fromStdString(url));
    if (maxBytes < 1 || maxBytes > kMaxBytes) {
        failMedia();
    }
    for (int index = 0; index <= kMaxRedirects; ++index) {
        // Each hop starts with a fresh client, so no socket and no leftover bytes pass from one
        // server to the next.
        auto client = std::make_shared<Client>();
        auto next = std::make_shared<QUrl>();
        _clients.insert(client);
        std::optional<QByteArray> body;
        std::exception_ptr failure;
        bool gone = false;
        try {
            QByteArray got = co_await _lifetime.wait(attempt(client, current, maxBytes, index, next));
            // An empty next marks a finished download, even when the body has no bytes; that is
            // why body is an optional and not tested for being empty.
            if (next->isEmpty()) {
                body = std::move(got);
            }
        } catch (const Stopped&) {
            gone = true;
        } catch (...) {
            failure = std::current_exception();
        }
        // After Stopped the downloader may no longer exist, so members such as _clients must not
        // be touched on this path.
        if (gone) {
            // The exchange is this call's own: it is closed even though its downloader went.
            client->forceClose();
            throw Stopped{};
        }
        // Done on success and failure alike, before any rethrow, so that neither the set nor an
        // open socket outlives the hop.
        _clients.erase(client);
        client->forceClose();
        if (failure) {
            std::rethrow_exception(failure);
        }
        if (body) {
            co_return *body;
        }
        current = *next;
    }
    failHttp("Review media redirect limit exceeded");
}

} // namespace tlr
