#include "tlr_workspace/qvo_message_hub.h"

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_messaging_bytes.h"
#include "tlr_contracts/qvo_messaging_data.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"
#include "tlr_pos_offline/messaging_cache.h"
#include "tlr_workspace/workspace_url.h"

#include <QCoro/QCoroFuture>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QPointer>
#include <QtConcurrent>

#include <algorithm>
#include <array>
#include <exception>

namespace tlr {
namespace {

Q_LOGGING_CATEGORY(lcHub, "tlr.workspace")

using nlohmann::json;

constexpr std::array<const char*, 2> kChatAreas{"client", "delivery"};
constexpr std::array<const char*, 9> kTransient{"local_cache", "cached",      "cached_at", "stale",    "notice",
                                                "checked_ids", "deleted_ids", "read_ids",  "unchanged"};

const char* const kSessionChanged = TLR_TR("La session de messagerie a changé.");
const char* const kCacheUnavailable =
    TLR_TR("Le cache local est indisponible. La messagerie reste accessible en ligne.");
const char* const kAreaRefused = TLR_TR("Autorisez cette messagerie dans votre compte vendeur.");
const char* const kMediaUnreadable = TLR_TR("Le fichier reçu est illisible. Actualisez pour le recharger.");
const char* const kAvatarUnreadable = TLR_TR("La photo reçue est illisible. Actualisez pour la recharger.");
const char* const kNoServer = TLR_TR("Reconnectez le serveur local pour accéder à la caisse.");

DomainError sessionChanged() {
    return DomainError("qvo_chat_scope", kSessionChanged);
}

// A level of a marketplace answer read as an object; a malformed level reads as empty rather than throw into
// a getter the screens call while painting.
const json& level(const json& value) {
    static const json empty = json::object();
    try {
        return qvoOptionalObject(value);
    } catch (...) {
        return empty;
    }
}

bool isTrue(const json& value) {
    return value.is_boolean() && value.get<bool>();
}

QCoro::Task<> nothing() {
    co_return;
}

// Outside any coroutine: brace-initialised JSON and literal paths (GCC 12 rejects them in coroutine bodies).
QString countsPath(bool manual) {
    return manual ? _url("messages-counts", {{"refresh", "1"}}) : _url("messages-counts");
}

QString contextPath() {
    return _url("chat-context");
}

std::map<std::string, std::string> mediaQuery(const std::string& area, const std::string& kind, std::int64_t peerId,
                                              std::int64_t messageId) {
    return {
        {"area", area}, {"kind", kind}, {"peer_id", std::to_string(peerId)}, {"message_id", std::to_string(messageId)}};
}

std::map<std::string, std::string> avatarQuery(const std::string& area, const std::string& kind, std::int64_t peerId,
                                               const std::string& avatarKey) {
    return {{"area", area}, {"kind", kind}, {"peer_id", std::to_string(peerId)}, {"avatar_key", avatarKey}};
}

json startArea(bool authorized, const json& base) {
    const json& area = level(base);
    const json& unread = qvoMember(area, "unread");
    json made = json::object();
    made["authorized"] = authorized;
    made["available"] = authorized && isTrue(qvoMember(area, "available"));
    made["can_send"] = false;
    made["unread"] = authorized && qvoIsInteger(unread) ? unread.get<std::int64_t>() : 0;
    return made;
}

json staleCounts(const json& base, json client, json delivery, bool hadStored) {
    json next = base;
    const std::int64_t total = client["unread"].get<std::int64_t>() + delivery["unread"].get<std::int64_t>();
    next["areas"] = json::object({{"client", std::move(client)}, {"delivery", std::move(delivery)}});
    next["total"] = total;
    next["stale"] = true;
    next["local_cache"] = hadStored;
    return next;
}

struct Fingerprint {
    QByteArray bytes;
    std::string hash;
};

// The canonical form of a payload to remember and the hash that tells an unchanged one; nothing for a payload
// the canonical form refuses (a float, say): that one is simply not kept, the memory and the store keep what
// they had, and the caller goes on.
std::optional<Fingerprint> fingerprintOf(const json& value) {
    try {
        const std::string text = canonicalJson(value);
        Fingerprint print;
        print.hash = tokenHash(text);
        print.bytes = QByteArray(text.data(), static_cast<qsizetype>(text.size()));
        return print;
    } catch (const std::exception& e) {
        qCInfo(lcHub) << "a payload was not remembered:" << e.what();
        return std::nullopt;
    }
}

std::optional<Fingerprint> fingerprintShared(std::shared_ptr<const json> value) {
    return fingerprintOf(*value);
}

json withoutTransient(json payload) {
    json copy = std::move(payload);
    for (const char* member : kTransient) {
        copy.erase(member);
    }
    return copy;
}

json markedStale(json value) {
    value["local_cache"] = true;
    value["stale"] = true;
    return value;
}

std::string ownerOf(const json& connection, const json& employee) {
    json identity = json::object();
    identity["server"] = qvoMember(connection, "server_id");
    identity["epoch"] = qvoMember(connection, "epoch");
    identity["device"] = qvoMember(connection, "device_id");
    identity["employee"] = employee;
    return contentHash(identity);
}

std::string scopeOf(const std::string& owner, std::int64_t vendor, const std::string& binding) {
    json scope = json::object();
    scope["owner"] = owner;
    scope["vendor"] = vendor;
    scope["binding"] = binding;
    return contentHash(scope);
}

// The chain's links: free coroutines over values, which never throw (a failure is reported to `failed`).
QCoro::Task<> purgeAreaLink(std::shared_ptr<MessagingCache> cache, std::string scope, std::string area) {
    try {
        co_await unowned(cache->store()->purgeMessagingArea(std::move(scope), std::move(area)));
    } catch (const std::exception& e) {
        qCWarning(lcHub) << "purge of a messaging area failed:" << e.what();
    }
}

QCoro::Task<> purgePrefixLink(std::shared_ptr<MessagingCache> cache, std::string scope, std::string area,
                              std::string prefix) {
    try {
        co_await unowned(cache->store()->purgeMessagingPrefix(std::move(scope), std::move(area), std::move(prefix)));
    } catch (const std::exception& e) {
        qCWarning(lcHub) << "purge of chat media failed:" << e.what();
    }
}

QCoro::Task<> purgeOwnerLink(std::shared_ptr<MessagingCache> cache, std::string owner, std::string scope,
                             std::shared_ptr<bool> failed) {
    try {
        co_await unowned(cache->store()->purgeMessagingOwner(std::move(owner), std::move(scope)));
    } catch (const std::exception& e) {
        qCWarning(lcHub) << "purge of older messaging scopes failed:" << e.what();
        *failed = true;
    }
}

QCoro::Task<> preloadOne(QPointer<QvoMessageHub> hub, std::string area, std::string kind, std::int64_t peerId,
                         std::int64_t messageId, bool image) {
    if (!hub) {
        co_return;
    }
    try {
        co_await unowned(hub->media(std::move(area), std::move(kind), peerId, messageId, true, image));
    } catch (...) {
        rethrowIfStopped();
        // A preload that fails leaves the picture to the view that shows it.
    }
}

QCoro::Task<> runRefreshFor(QPointer<QvoMessageHub> hub, bool manual) {
    if (hub) {
        co_await unowned(hub->refresh(manual));
    }
}

QCoro::Task<> startSessionFor(QPointer<QvoMessageHub> hub) {
    if (!hub) {
        co_return;
    }
    try {
        co_await unowned(hub->_startCacheSession());
    } catch (const std::exception& e) {
        qCWarning(lcHub) << "cache session start failed:" << e.what();
    }
}

} // namespace

QvoMessageHub::QvoMessageHub(StoreController& controller, std::shared_ptr<TimerService> timers, QObject* parent)
    : QObject(parent), _controller(&controller),
      _timers(timers ? std::move(timers) : std::make_shared<ClockTimerService>(controller.services().clock)) {
    qRegisterMetaType<QvoDesktopAlert>();
    connect(_controller, &StoreController::changed, this, [this] { _sync(); });
    QMetaObject::invokeMethod(
        this, [this] { _sync(); }, Qt::QueuedConnection);
}

QvoMessageHub::~QvoMessageHub() {
    // Disposing closes the downloads it runs: none of their waits may come back here.
    _lifetime.end();
    dispose();
}

QvoNotificationInbox& QvoMessageHub::notifications() {
    if (!_notifications) {
        _notifications = std::make_unique<QvoNotificationInbox>(*this);
    }
    return *_notifications;
}

const QvoNotificationInbox& QvoMessageHub::notifications() const {
    if (!_notifications) {
        _notifications = std::make_unique<QvoNotificationInbox>(const_cast<QvoMessageHub&>(*this));
    }
    return *_notifications;
}

void QvoMessageHub::notify() {
    if (!_disposed) {
        Q_EMIT changed();
    }
}

void QvoMessageHub::dispose() {
    if (_disposed) {
        return;
    }
    _disposed = true;
    ++_generation;
    if (_notifications) {
        _notifications->_reset();
    }
    if (_controller != nullptr) {
        disconnect(_controller, nullptr, this, nullptr);
    }
    _timer.reset();
    _mediaMemory.clear();
    _mediaBytes = 0;
    _avatarLoads.clear();
    _downloads.close();
    _drafts.clear();
    resetAvatarGate();
}

// ---- Identity ----

std::optional<std::string> QvoMessageHub::identityNow() const {
    if (!canShow()) {
        return std::nullopt;
    }
    const StoreClient* client = _controller->client();
    const auto& token = client->employeeSession();
    // The token itself stays with the client: its hash tells two sessions apart just as well.
    return std::to_string(_controller->sessionGeneration()) + ":" + std::to_string(_controller->clientSerial()) + ":" +
           tokenHash(token ? *token : std::string());
}

void QvoMessageHub::_sync() {
    if (_disposed) {
        return;
    }
    const auto identity = identityNow();
    if (identity != _identity) {
        _identity = identity;
        ++_generation;
        resetIdentity();
        notify();
    }
    if (!usable()) {
        _timer.reset();
        return;
    }
    if (_counts || _loading || _starting || timerPending()) {
        _schedule();
    } else if (_sessionStartedFor == _generation) {
        // The identity's cache session already ran (a request was skipped meanwhile): plan the next request.
        _schedule();
    } else {
        startCacheSession();
    }
}

void QvoMessageHub::resetAvatarGate() {
    ++_avatarEpoch;
    auto waiters = std::move(_avatarWaiters);
    _avatarWaiters.clear();
    _avatarsRunning = 0;
    for (auto& waiter : waiters) {
        waiter.promise->setException(std::make_exception_ptr(sessionChanged()));
        waiter.promise->finish();
    }
}

void QvoMessageHub::clearMediaState() {
    _drafts.clear();
    _mediaMemory.clear();
    _mediaBytes = 0;
    _forgotten.clear();
    _avatarLoads.clear();
    _downloads.clear();
    resetAvatarGate();
    _avatarFailures.clear();
}

void QvoMessageHub::resetIdentity() {
    _counts.reset();
    if (_notifications) {
        _notifications->_reset();
    }
    _newestSeen.clear();
    _error.reset();
    _loading = false;
    _failures = 0;
    _starting = false;
    _cache.reset();
    _owner.reset();
    _scope.reset();
    _cacheBinding.reset();
    _bindingVendor.reset();
    _cacheFailed = false;
    _payloads.clear();
    _cacheNotice.reset();
    _mediaNotice.reset();
    clearMediaState();
    _timer.reset();
}

void QvoMessageHub::resetBinding() {
    ++_bindingGeneration;
    if (_notifications) {
        _notifications->_reset();
    }
    _newestSeen.clear();
    _cache.reset();
    _scope.reset();
    _owner.reset();
    _payloads.clear();
    clearMediaState();
}

// ---- Values ----

bool QvoMessageHub::canShow() const {
    return _controller->serverOk() && _controller->session().has_value() && _controller->client() != nullptr &&
           _controller->can(QStringLiteral("devices.pair")) && _controller->can(QStringLiteral("catalog.manage"));
}

bool QvoMessageHub::supported() const {
    return _controller->supportsCapability("platform_messaging");
}

json QvoMessageHub::area(const std::string& name) const {
    if (!_counts) {
        return json::object();
    }
    return level(qvoMember(level(qvoMember(*_counts, "areas")), name));
}

bool QvoMessageHub::authorized(const std::string& name) const {
    if (name == "notifications") {
        return _counts && _notificationBadge(qvoMember(*_counts, "notifications")).has_value();
    }
    return isTrue(qvoMember(area(name), "authorized"));
}

bool QvoMessageHub::available(const std::string& name) const {
    return isTrue(qvoMember(area(name), "available"));
}

std::int64_t QvoMessageHub::unread(const std::string& name) const {
    const json object = area(name);
    const json& value = qvoMember(object, "unread");
    return qvoIntegerIn(value, 0, kQvoMaxId) ? value.get<std::int64_t>() : 0;
}

bool QvoMessageHub::stale() const {
    return (_counts && isTrue(qvoMember(*_counts, "stale"))) || _error.has_value();
}

bool QvoMessageHub::deltaSupported() const {
    if (!_counts) {
        return false;
    }
    const json& protocol = qvoMember(*_counts, "sync_protocol");
    const std::int64_t value = qvoIsInteger(protocol) ? protocol.get<std::int64_t>() : 1;
    return value > 1;
}

bool QvoMessageHub::canSend(const std::string& name) const {
    return canShow() && supported() && !stale() && isTrue(qvoMember(area(name), "can_send"));
}

std::int64_t QvoMessageHub::payloadBytes() const {
    std::int64_t sum = 0;
    for (const auto& [key, payload] : _payloads.items()) {
        sum += payload.size;
    }
    return sum;
}

bool QvoMessageHub::holdsPayload(const std::string& areaName, const std::string& key) const {
    return _payloads.contains(areaName + ":" + key);
}

std::optional<json> QvoMessageHub::_notificationBadge(const json& value) {
    const json& badge = level(value);
    const json& revision = qvoMember(badge, "revision");
    const json& unreadCount = qvoMember(badge, "unread");
    const json& seenUntil = qvoMember(badge, "seen_until");
    if (!qvoIsHex64(revision) || !qvoIntegerIn(unreadCount, 0, 2000) ||
        !qvoIntegerIn(seenUntil, 0, std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    json made = json::object();
    made["revision"] = revision;
    made["unread"] = unreadCount;
    made["seen_until"] = seenUntil;
    return made;
}

void QvoMessageHub::confirmUnread(const std::string& name, std::int64_t count) {
    if (_disposed || !_counts || count < 0 || (name != "client" && name != "delivery") || !authorized(name)) {
        return;
    }
    json next = *_counts;
    json areas = level(qvoMember(next, "areas"));
    json changedArea = level(qvoMember(areas, name));
    changedArea["unread"] = count;
    areas[name] = std::move(changedArea);
    next["areas"] = std::move(areas);
    _counts = std::move(next);
    (*_counts)["total"] = unread("client") + unread("delivery");
    // Not awaited: remembering never fails and the counts are shown at once.
    auto copy = *_counts;
    (void)remember("system", "counts", std::move(copy));
    notify();
}

// ---- Polling ----

void QvoMessageHub::setWindowActive(bool active) {
    if (active == _windowActive) {
        return;
    }
    _windowActive = active;
    _timer.reset();
    if (active) {
        startRefresh(false);
    }
}

void QvoMessageHub::setPageVisible(bool visible) {
    _pageVisible = visible;
    _timer.reset();
    _schedule();
}

void QvoMessageHub::startRefresh(bool manual) {
    (void)runRefreshFor(QPointer<QvoMessageHub>(this), manual);
}

void QvoMessageHub::startCacheSession() {
    _sessionStartedFor = _generation;
    (void)startSessionFor(QPointer<QvoMessageHub>(this));
}

void QvoMessageHub::_schedule() {
    if (_disposed || !canShow() || !supported() || !_windowActive || _starting || _loading || timerPending()) {
        return;
    }
    std::int64_t seconds = _pageVisible ? 30 : 60;
    if (_failures > 0) {
        const std::int64_t doubled = 60LL << std::min<std::int64_t>(_failures, 4);
        seconds = std::clamp<std::int64_t>(doubled, 120, 600);
    }
    QPointer<QvoMessageHub> self(this);
    _timer = _timers->start(std::chrono::seconds(seconds), [self] {
        if (!self) {
            return;
        }
        self->_timer.reset();
        self->startRefresh(false);
    });
}

QCoro::Task<> QvoMessageHub::refresh(bool manual) {
    if (_disposed || !canShow() || !supported() || !_windowActive || _starting || _loading) {
        co_return;
    }
    if (manual) {
        _avatarFailures.clear();
        _mediaNotice.reset();
        ++_avatarRevision;
    }
    _timer.reset();
    const std::int64_t g = _generation;
    _loading = true;
    notify();
    std::exception_ptr failure;
    try {
        co_await _lifetime.wait(runRefresh(manual));
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (_disposed || _generation != g) {
        co_return;
    }
    if (failure) {
        _error = AppStrings::text(friendlyError(failure));
        if (_notifications) {
            _notifications->_invalidate();
        }
        _failures += 1;
    }
    _loading = false;
    notify();
    _schedule();
}

QCoro::Task<> QvoMessageHub::runRefresh(bool manual) {
    const std::int64_t g = _generation;
    StoreClient* client = _controller->client();
    if (client == nullptr) {
        throw DomainError("server_required", kNoServer);
    }
    json answer = co_await _lifetime.wait(client->get(countsPath(manual)));
    if (_disposed || _generation != g) {
        co_return;
    }
    qvoMessageCounts(answer);
    co_await _lifetime.wait(_bindCache(answer, g));
    if (_disposed || _generation != g) {
        co_return;
    }
    _counts = answer;
    notifications()._observe(answer);
    if (!isTrue(qvoMember(answer, "stale"))) {
        observeNewMessages(answer);
    }
    _error.reset();
    _failures = 0;
    for (const char* name : kChatAreas) {
        if (authorized(name)) {
            continue;
        }
        const std::string prefix = std::string(name) + ":";
        _mediaMemory.erasePrefix(prefix);
        _mediaBytes = 0;
        for (const auto& [key, bytes] : _mediaMemory.items()) {
            _mediaBytes += bytes.size();
        }
        std::erase_if(_drafts, [&prefix](const auto& draft) { return draft.first.starts_with(prefix); });
        _payloads.erasePrefix(prefix);
        if (_scope && _cache) {
            co_await _lifetime.wait(dropArea(name, g));
            if (_disposed || _generation != g) {
                co_return;
            }
        }
    }
    co_await _lifetime.wait(remember("system", "counts", answer));
}

QCoro::Task<> QvoMessageHub::dropArea(std::string name, std::int64_t) {
    auto cache = _cache;
    auto scope = *_scope;
    QFuture<void> done = _writes.append([cache, scope, name]() { return purgeAreaLink(cache, scope, name); });
    co_await _lifetime.wait(done);
}

void QvoMessageHub::observeNewMessages(const json& answer) {
    const json& areas = level(qvoMember(answer, "areas"));
    for (const char* name : kChatAreas) {
        const std::string prefix = std::string(name) + ":";
        if (!authorized(name) || !available(name)) {
            std::erase_if(_newestSeen, [&prefix](const auto& seen) { return seen.first.starts_with(prefix); });
            continue;
        }
        const json& areaObject = level(qvoMember(areas, name));
        const json& newest = level(qvoMember(areaObject, "newest_unread"));
        const json& latest = level(qvoMember(areaObject, "latest_unread"));
        for (const auto& [kind, value] : newest.items()) {
            if (!qvoIntegerIn(value, 0, std::numeric_limits<std::int64_t>::max())) {
                continue;
            }
            const std::int64_t id = value.get<std::int64_t>();
            const std::string key = prefix + kind;
            const auto seen = _newestSeen.find(key);
            const bool known = seen != _newestSeen.end();
            if (known && seen->second < id && _windowActive) {
                QvoDesktopAlert raised;
                raised.stamp = sessionStamp();
                raised.message = true;
                raised.area = name;
                const json& contact = qvoMember(latest, kind);
                const json& contactId = qvoMember(contact, "id");
                if (contact.is_object() && qvoIsInteger(contactId) && contactId.get<std::int64_t>() == id) {
                    raised.contact = contact;
                    const json& preview = qvoMember(contact, "preview");
                    if (preview.is_string()) {
                        raised.text = toQString(preview.get_ref<const std::string&>());
                    }
                }
                Q_EMIT alert(raised);
            }
            if (!known || seen->second < id) {
                _newestSeen[key] = id;
            }
        }
    }
}

// ---- Sealed cache session ----

std::optional<std::string> QvoMessageHub::ownerNow() const {
    const auto& connection = _controller->connection();
    const auto& session = _controller->session();
    if (!connection || !_controller->localStore() || !session) {
        return std::nullopt;
    }
    const json& employee = qvoMember(*session, "employee_id");
    if (!employee.is_string()) {
        return std::nullopt;
    }
    return ownerOf(*connection, employee);
}

QCoro::Task<> QvoMessageHub::_bindCache(json answer, std::int64_t g) {
    const json& bindingValue = qvoMember(answer, "cache_binding");
    if (!qvoIsHex64(bindingValue)) {
        co_return;
    }
    const std::string binding = bindingValue.get<std::string>();
    const json& vendorValue = qvoMember(answer, "vendor_id");
    const std::optional<std::int64_t> vendor =
        qvoIsInteger(vendorValue) ? std::optional<std::int64_t>(vendorValue.get<std::int64_t>()) : std::nullopt;
    // Another binding, or another vendor under the same binding, makes everything held for the old one stale.
    if (_cacheBinding && (*_cacheBinding != binding || _bindingVendor != vendor)) {
        resetBinding();
        notify();
    }
    _cacheBinding = binding;
    _bindingVendor = vendor;
    if (_cacheFailed || !vendor) {
        co_return;
    }
    const auto owner = ownerNow();
    if (!owner) {
        co_return;
    }
    const std::string scope = scopeOf(*owner, *vendor, binding);
    if (_scope == scope) {
        co_return;
    }
    std::shared_ptr<MessagingCache> cache;
    bool failed = false;
    try {
        cache = co_await _lifetime.wait(_controller->messagingCache());
    } catch (const std::exception& e) {
        qCWarning(lcHub) << "the messaging cache did not open:" << e.what();
        failed = true;
    }
    if (_disposed || _generation != g || _cacheBinding != binding) {
        co_return;
    }
    if (!failed) {
        if (!cache) {
            co_return;
        }
        auto purgeFailed = std::make_shared<bool>(false);
        QFuture<void> purged = _writes.append(
            [cache, o = *owner, scope, purgeFailed]() { return purgeOwnerLink(cache, o, scope, purgeFailed); });
        co_await _lifetime.wait(purged);
        if (_disposed || _generation != g || _cacheBinding != binding) {
            co_return;
        }
        failed = *purgeFailed;
    }
    if (failed) {
        _cache.reset();
        _scope.reset();
        _owner.reset();
        _cacheFailed = true;
        _cacheNotice = AppStrings::text(kCacheUnavailable);
        notify();
        co_return;
    }
    _cache = std::move(cache);
    _owner = *owner;
    _scope = scope;
}

QCoro::Task<> QvoMessageHub::_startCacheSession() {
    if (_disposed || _starting) {
        co_return;
    }
    _starting = true;
    const std::int64_t g = _generation;
    if (_controller->supportsCapability("platform_messaging_cache")) {
        try {
            StoreClient* client = _controller->client();
            if (client == nullptr) {
                throw DomainError("server_required", kNoServer);
            }
            json context = co_await _lifetime.wait(client->get(contextPath()));
            if (!_disposed && _generation == g) {
                qvoMessageCounts(context);
                co_await _lifetime.wait(_bindCache(context, g));
            }
            std::optional<json> stored;
            if (!_disposed && _generation == g) {
                stored = co_await _lifetime.wait(cached("system", "counts"));
            }
            if (!_disposed && _generation == g) {
                json base = stored ? *stored : context;
                if (stored) {
                    qvoMessageCounts(base);
                }
                const json& contextAreas = level(qvoMember(context, "areas"));
                const json& baseAreas = level(qvoMember(base, "areas"));
                json made[2];
                bool stop = false;
                for (std::size_t i = 0; i < kChatAreas.size() && !stop; ++i) {
                    const char* name = kChatAreas[i];
                    const bool allowed = isTrue(qvoMember(level(qvoMember(contextAreas, name)), "authorized"));
                    made[i] = startArea(allowed, qvoMember(baseAreas, name));
                    if (!allowed && _cache && _scope) {
                        co_await _lifetime.wait(dropArea(name, g));
                        stop = _disposed || _generation != g;
                    }
                }
                if (!stop) {
                    _counts = staleCounts(base, std::move(made[0]), std::move(made[1]), stored.has_value());
                    notify();
                }
            }
        } catch (const std::exception& e) {
            // The first counts request follows as usual.
            qCInfo(lcHub) << "cache session start gave up:" << e.what();
        }
    }
    if (_disposed || _generation != g) {
        co_return;
    }
    _starting = false;
    startRefresh(false);
}

QCoro::Task<> QvoMessageHub::remember(std::string areaName, std::string key, json payload) {
    if (_disposed || !canShow() || !supported() || (areaName != "system" && !authorized(areaName))) {
        co_return;
    }
    const json& vendor = qvoMember(payload, "vendor_id");
    if (!vendor.is_null() && (!_counts || qvoMember(*_counts, "vendor_id") != vendor)) {
        co_return;
    }
    const json& binding = qvoMember(payload, "cache_binding");
    if (!binding.is_null() && _counts) {
        const json& held = qvoMember(*_counts, "cache_binding");
        if (!held.is_null() && held != binding) {
            co_return;
        }
    }
    // A thread of five hundred messages takes milliseconds to write out and hash: a link of the write chain does
    // that on a worker (so payloads of one key are taken in the order they came), and goes on only while the hub
    // lives, in the same session.
    auto copy = std::make_shared<json>(withoutTransient(std::move(payload)));
    QPointer<QvoMessageHub> self(this);
    QFuture<void> done = _writes.append(
        [self, areaName, key, copy, g = _generation, b = _cacheBinding, owner = _owner, scope = _scope]() {
            if (!self) {
                return nothing();
            }
            return self->rememberLink(areaName, key, copy, g, b, owner, scope);
        });
    co_await _lifetime.wait(done);
}

QCoro::Task<> QvoMessageHub::rememberLink(std::string areaName, std::string key, std::shared_ptr<json> copy,
                                          std::int64_t g, std::optional<std::string> b,
                                          std::optional<std::string> owner, std::optional<std::string> scope) {
    const std::optional<Fingerprint> print =
        co_await _lifetime.wait(QtConcurrent::run(fingerprintShared, std::shared_ptr<const json>(copy)));
    if (_disposed || _generation != g || _cacheBinding != b || !print) {
        co_return;
    }
    const std::string memoryKey = areaName + ":" + key;
    if (const auto* held = _payloads.find(memoryKey); held != nullptr && held->hash == print->hash) {
        co_return;
    }
    _payloads.set(memoryKey, Payload{std::move(*copy), static_cast<std::int64_t>(print->bytes.size()), print->hash});
    std::int64_t sum = payloadBytes();
    while (!_payloads.empty() &&
           (static_cast<std::int64_t>(_payloads.size()) > kMaxPayloads || sum > kMaxMemoryBytes)) {
        auto first = _payloads.takeFirst();
        sum -= first->second.size;
    }
    if (!_cache || !scope || !owner) {
        co_return;
    }
    co_await _lifetime.wait(sealJson(*owner, *scope, areaName, key, print->bytes, g, b));
}

QCoro::Task<> QvoMessageHub::sealJson(std::string owner, std::string scope, std::string areaName, std::string key,
                                      QByteArray canonical, std::int64_t g, std::optional<std::string> binding) {
    if (_disposed || _generation != g || _scope != scope || _cacheBinding != binding || !_cache ||
        (areaName != "system" && !authorized(areaName))) {
        co_return;
    }
    auto cache = _cache;
    bool failed = false;
    try {
        co_await _lifetime.wait(cache->saveBytes(std::move(owner), std::move(scope), std::move(areaName),
                                                 std::move(key), std::move(canonical)));
    } catch (const std::exception& e) {
        qCWarning(lcHub) << "a sealed payload was not written:" << e.what();
        failed = true;
    }
    if (failed && !_disposed) {
        _cacheNotice = AppStrings::text(kCacheUnavailable);
        notify();
    }
}

QCoro::Task<std::optional<json>> QvoMessageHub::cached(std::string areaName, std::string key) {
    if (_disposed || !canShow() || !supported() || (areaName != "system" && !authorized(areaName))) {
        co_return std::nullopt;
    }
    const std::int64_t g = _generation;
    const auto b = _cacheBinding;
    const std::string memoryKey = areaName + ":" + key;
    std::optional<json> value;
    if (const auto* held = _payloads.find(memoryKey)) {
        value = held->value;
    } else if (_cache && _scope) {
        auto cache = _cache;
        bool failed = false;
        try {
            value = co_await _lifetime.wait(cache->json(*_scope, areaName, key));
        } catch (const std::exception& e) {
            qCWarning(lcHub) << "a sealed payload could not be read:" << e.what();
            failed = true;
        }
        if (failed && !_disposed) {
            _cacheNotice = AppStrings::text(kCacheUnavailable);
            notify();
        }
    }
    if (_disposed || _generation != g || _cacheBinding != b || !value) {
        co_return std::nullopt;
    }
    json result = markedStale(std::move(*value));
    co_return result;
}

QCoro::Task<> QvoMessageHub::rememberBytes(std::string areaName, std::string key, QByteArray bytes) {
    const std::string memoryKey = areaName + ":" + key;
    std::optional<std::int64_t> tombstone;
    if (const auto* serial = _forgotten.find(memoryKey)) {
        tombstone = *serial;
    }
    if (!_cache || !_scope || !_owner || _disposed || !authorized(areaName)) {
        co_return;
    }
    QPointer<QvoMessageHub> self(this);
    QFuture<void> done = _writes.append([self, owner = *_owner, scope = *_scope, areaName, key, bytes, g = _generation,
                                         b = _cacheBinding, tombstone]() {
        if (!self) {
            return nothing();
        }
        return self->sealBytes(owner, scope, areaName, key, bytes, g, b, tombstone);
    });
    co_await _lifetime.wait(done);
}

QCoro::Task<> QvoMessageHub::sealBytes(std::string owner, std::string scope, std::string areaName, std::string key,
                                       QByteArray bytes, std::int64_t g, std::optional<std::string> binding,
                                       std::optional<std::int64_t> tombstone) {
    if (_disposed || _generation != g || _scope != scope || _cacheBinding != binding || !_cache ||
        !authorized(areaName)) {
        co_return;
    }
    auto cache = _cache;
    const std::string memoryKey = areaName + ":" + key;
    try {
        co_await _lifetime.wait(
            cache->saveBytes(std::move(owner), std::move(scope), areaName, std::move(key), std::move(bytes)));
    } catch (const std::exception& e) {
        qCInfo(lcHub) << "sealed bytes were not written:" << e.what();
        co_return;
    }
    const auto* now = _forgotten.find(memoryKey);
    const std::optional<std::int64_t> current = now ? std::optional<std::int64_t>(*now) : std::nullopt;
    // A save clears a tombstone set before it was asked for, never one set while it waited.
    if (current && current == tombstone) {
        _forgotten.erase(memoryKey);
    }
}

QCoro::Task<std::optional<QByteArray>> QvoMessageHub::cachedBytes(std::string areaName, std::string key) {
    const std::string memoryKey = areaName + ":" + key;
    if (_forgotten.contains(memoryKey) || _disposed || !canShow() || !supported() || !authorized(areaName) || !_cache ||
        !_scope) {
        co_return std::nullopt;
    }
    const std::int64_t g = _generation;
    const auto b = _cacheBinding;
    auto cache = _cache;
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await _lifetime.wait(cache->bytes(*_scope, areaName, key));
    } catch (...) {
        rethrowIfStopped();
        co_return std::nullopt;
    }
    if (_disposed || _generation != g || _cacheBinding != b || _forgotten.contains(memoryKey)) {
        co_return std::nullopt;
    }
    co_return bytes;
}

QCoro::Task<> QvoMessageHub::forgetBytes(std::string areaName, std::string key) {
    const std::string memoryKey = areaName + ":" + key;
    _forgetSerial += 1;
    _forgotten.set(memoryKey, _forgetSerial);
    while (_forgotten.size() > static_cast<std::size_t>(kMaxTombstones)) {
        _forgotten.takeFirst();
    }
    if (auto removed = _mediaMemory.take(key)) {
        _mediaBytes -= removed->size();
    }
    if (!_cache || !_scope) {
        co_return;
    }
    QPointer<QvoMessageHub> self(this);
    QFuture<void> done = _writes.append([self, scope = *_scope, areaName, key, g = _generation, b = _cacheBinding]() {
        if (!self) {
            return nothing();
        }
        return self->removeSealed(scope, areaName, key, g, b);
    });
    co_await _lifetime.wait(done);
}

QCoro::Task<> QvoMessageHub::removeSealed(std::string scope, std::string areaName, std::string key, std::int64_t g,
                                          std::optional<std::string> binding) {
    if (_disposed || _generation != g || _cacheBinding != binding || _scope != scope || !_cache) {
        co_return;
    }
    auto cache = _cache;
    try {
        co_await _lifetime.wait(
            cache->store()->removeMessagingCache(std::move(scope), std::move(areaName), std::move(key)));
    } catch (const std::exception& e) {
        qCInfo(lcHub) << "a sealed entry was not removed:" << e.what();
    }
}

// ---- Chat media and avatars ----

std::string QvoMessageHub::chatKey(const std::string& areaName, const std::string& kind, std::int64_t peerId) {
    return areaName + ":" + kind + ":" + std::to_string(peerId);
}

std::vector<json> QvoMessageHub::chatRows(const json& value) {
    std::vector<json> rows;
    if (value.is_null()) {
        return rows;
    }
    if (!value.is_array()) {
        objectMap(value);
        // An object is not a list of rows either.
        throw DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
    }
    rows.reserve(value.size());
    for (const auto& row : value) {
        rows.push_back(objectMap(row));
    }
    return rows;
}

void QvoMessageHub::putMedia(const std::string& key, const QByteArray& bytes, int maxEntries) {
    if (auto old = _mediaMemory.take(key)) {
        _mediaBytes -= old->size();
    }
    while (!_mediaMemory.empty() &&
           (static_cast<int>(_mediaMemory.size()) >= maxEntries || _mediaBytes + bytes.size() > kMaxMemoryBytes)) {
        auto first = _mediaMemory.takeFirst();
        _mediaBytes -= first->second.size();
    }
    _mediaMemory.set(key, bytes);
    _mediaBytes += bytes.size();
}

bool QvoMessageHub::sessionCheck(std::int64_t g, const std::optional<std::string>& s,
                                 const std::optional<std::string>& b, const std::string& areaName) const {
    return !_disposed && _generation == g && _scope == s && _cacheBinding == b && canShow() && supported() &&
           authorized(areaName);
}

bool QvoMessageHub::avatarCheck(std::int64_t g, const std::optional<std::string>& s,
                                const std::optional<std::string>& b, const std::string& areaName) const {
    return sessionCheck(g, s, b, areaName) && available(areaName);
}

QCoro::Task<QByteArray> QvoMessageHub::media(std::string areaName, std::string kind, std::int64_t peerId,
                                             std::int64_t messageId, bool background, bool image) {
    if (!canShow() || !supported() || !authorized(areaName)) {
        throw DomainError("qvo_chat_scope", kAreaRefused);
    }
    const std::string memoryKey = chatKey(areaName, kind, peerId) + ":" + std::to_string(messageId);
    if (auto held = _mediaMemory.take(memoryKey)) {
        _mediaBytes -= held->size();
        if (qvoMessagingBytesValid(*held, image)) {
            _mediaMemory.set(memoryKey, *held);
            _mediaBytes += held->size();
            auto copy = *held;
            co_return copy;
        }
    }
    const std::int64_t g = _generation;
    const auto s = _scope;
    const auto b = _cacheBinding;
    if (!sessionCheck(g, s, b, areaName)) {
        throw sessionChanged();
    }
    QPointer<QvoMessageHub> self(this);
    const std::string queueKey = std::to_string(g) + ":" + b.value_or(std::string()) + ":" + memoryKey;
    QFuture<QByteArray> future = _downloads.run(
        queueKey,
        [self, areaName, kind, peerId, messageId, image, g, s, b]() {
            return loadMediaFor(self, areaName, kind, peerId, messageId, image, g, s, b);
        },
        background);
    std::optional<DomainError> binary;
    try {
        QByteArray bytes = co_await _lifetime.wait(future);
        co_return bytes;
    } catch (const DomainError& e) {
        if (e.code() != "qvo_chat_binary") {
            throw;
        }
        binary = e;
    }
    reportMediaProblem(toQString(binary->message()));
    throw *binary;
}

QCoro::Task<QByteArray> QvoMessageHub::loadMediaFor(QPointer<QvoMessageHub> hub, std::string areaName, std::string kind,
                                                    std::int64_t peerId, std::int64_t messageId, bool image,
                                                    std::int64_t g, std::optional<std::string> s,
                                                    std::optional<std::string> b) {
    if (!hub) {
        throw sessionChanged();
    }
    co_return co_await unowned(
        hub->loadMedia(std::move(areaName), std::move(kind), peerId, messageId, image, g, std::move(s), std::move(b)));
}

QCoro::Task<QByteArray> QvoMessageHub::loadMedia(std::string areaName, std::string kind, std::int64_t peerId,
                                                 std::int64_t messageId, bool image, std::int64_t g,
                                                 std::optional<std::string> s, std::optional<std::string> b) {
    const auto check = [&] {
        if (!sessionCheck(g, s, b, areaName)) {
            throw sessionChanged();
        }
    };
    check();
    const std::string memoryKey = chatKey(areaName, kind, peerId) + ":" + std::to_string(messageId);
    const std::string sealedKey = "media:" + memoryKey;
    std::optional<QByteArray> bytes;
    if (const auto* held = _mediaMemory.find(memoryKey)) {
        bytes = *held;
    } else {
        bytes = co_await _lifetime.wait(cachedBytes(areaName, sealedKey));
    }
    check();
    if (bytes && !qvoMessagingBytesValid(*bytes, image)) {
        co_await _lifetime.wait(discardMedia(areaName, kind, peerId, messageId, sessionStamp()));
        check();
        bytes.reset();
    }
    bool downloaded = false;
    if (!bytes) {
        StoreClient* client = _controller->client();
        if (client == nullptr) {
            throw sessionChanged();
        }
        bytes = co_await _lifetime.wait(client->chatMedia(mediaQuery(areaName, kind, peerId, messageId)));
        downloaded = true;
    }
    check();
    if (!qvoMessagingBytesValid(*bytes, image)) {
        throw DomainError("qvo_chat_binary", kMediaUnreadable, true);
    }
    putMedia(memoryKey, *bytes, kMaxMedia);
    if (downloaded) {
        co_await _lifetime.wait(rememberBytes(areaName, sealedKey, *bytes));
    }
    check();
    auto copy = *bytes;
    co_return copy;
}

void QvoMessageHub::preloadMedia(const std::string& areaName, const std::string& kind, std::int64_t peerId,
                                 const std::vector<json>& messages) {
    if (!canShow() || !supported() || !authorized(areaName)) {
        return;
    }
    int taken = 0;
    for (auto it = messages.rbegin(); it != messages.rend() && taken < 50; ++it, ++taken) {
        const json& message = *it;
        const json& type = qvoMember(message, "type");
        const json& id = qvoMember(message, "id");
        if (!isTrue(qvoMember(message, "has_media")) || !type.is_string() || !qvoIsInteger(id)) {
            continue;
        }
        const auto& typeText = type.get_ref<const std::string&>();
        if (typeText != "image" && typeText != "audio") {
            continue;
        }
        (void)preloadOne(QPointer<QvoMessageHub>(this), areaName, kind, peerId, id.get<std::int64_t>(),
                         typeText == "image");
    }
}

void QvoMessageHub::invalidateMedia(const std::string& areaName, const std::string& kind, std::int64_t peerId) {
    const std::string prefix = chatKey(areaName, kind, peerId) + ":";
    _mediaMemory.erasePrefix(prefix);
    _mediaBytes = 0;
    for (const auto& [key, bytes] : _mediaMemory.items()) {
        _mediaBytes += bytes.size();
    }
    if (_cache && _scope) {
        auto cache = _cache;
        _writes.append([cache, scope = *_scope, areaName, prefix]() {
            return purgePrefixLink(cache, scope, areaName, "media:" + prefix);
        });
    }
}

QCoro::Task<> QvoMessageHub::discardMedia(std::string areaName, std::string kind, std::int64_t peerId,
                                          std::int64_t messageId, std::int64_t stamp) {
    if (stamp != sessionStamp()) {
        co_return;
    }
    const std::string memoryKey = chatKey(areaName, kind, peerId) + ":" + std::to_string(messageId);
    if (auto removed = _mediaMemory.take(memoryKey)) {
        _mediaBytes -= removed->size();
    }
    co_await _lifetime.wait(forgetBytes(areaName, "media:" + memoryKey));
}

namespace {

struct AvatarTarget {
    std::string area;
    std::string kind;
    std::int64_t peer = 0;
    std::string key;
    std::string cacheKey;
};

std::optional<AvatarTarget> avatarTarget(const json& contact, bool needPeer) {
    const json& kind = qvoMember(contact, "kind");
    const json& peer = qvoMember(contact, "peer_id");
    const json& key = qvoMember(contact, "avatar_key");
    if (!kind.is_string() || !key.is_string()) {
        return std::nullopt;
    }
    AvatarTarget target;
    target.kind = kind.get<std::string>();
    if (target.kind != "client" && target.kind != "company") {
        return std::nullopt;
    }
    if (!qvoIsInteger(peer) || (needPeer && !qvoIntegerIn(peer, 1, std::numeric_limits<std::int64_t>::max()))) {
        return std::nullopt;
    }
    target.peer = peer.get<std::int64_t>();
    target.key = key.get<std::string>();
    target.area = target.kind == "client" ? "client" : "delivery";
    target.cacheKey =
        target.area + ":avatar:profile:v3:" + target.kind + ":" + std::to_string(target.peer) + ":" + target.key;
    return target;
}

} // namespace

QCoro::Task<> QvoMessageHub::discardAvatar(json contact, std::int64_t stamp) {
    if (stamp != sessionStamp()) {
        co_return;
    }
    const auto target = avatarTarget(contact, false);
    if (!target) {
        co_return;
    }
    co_await _lifetime.wait(forgetBytes(target->area, target->cacheKey));
}

QCoro::Task<std::optional<QByteArray>> QvoMessageHub::avatar(json contact) {
    const auto target = avatarTarget(contact, true);
    if (!target || !qvoIsHex64(std::string_view(target->key)) || !authorized(target->area) ||
        !available(target->area) || !canShow() || !supported()) {
        co_return std::nullopt;
    }
    const std::int64_t g = _generation;
    const auto s = _scope;
    const auto b = _cacheBinding;
    const std::string& areaName = target->area;
    const std::string& cacheKey = target->cacheKey;
    std::optional<QByteArray> bytes;
    if (const auto* held = _mediaMemory.find(cacheKey)) {
        bytes = *held;
    } else {
        bytes = co_await _lifetime.wait(cachedBytes(areaName, cacheKey));
    }
    if (!avatarCheck(g, s, b, areaName)) {
        co_return std::nullopt;
    }
    if (bytes && !qvoMessagingBytesValid(*bytes, true)) {
        co_await _lifetime.wait(forgetBytes(areaName, cacheKey));
        if (!avatarCheck(g, s, b, areaName)) {
            co_return std::nullopt;
        }
        bytes.reset();
    }
    if (bytes) {
        co_return bytes;
    }
    if (const auto mark = _avatarFailures.find(cacheKey);
        mark != _avatarFailures.end() && _timers->monotonicMicros() - mark->second < kAvatarPauseMicros) {
        co_return std::nullopt;
    }
    if (const auto running = _avatarLoads.find(cacheKey); running != _avatarLoads.end()) {
        QFuture<QByteArray> joined = running->second.future;
        try {
            QByteArray result = co_await _lifetime.wait(joined);
            co_return result;
        } catch (...) {
            rethrowIfStopped();
            co_return std::nullopt;
        }
    }
    auto promise = std::make_shared<QPromise<QByteArray>>();
    promise->start();
    const std::int64_t loadId = ++_avatarLoadSerial;
    QFuture<QByteArray> future = promise->future();
    _avatarLoads[cacheKey] = AvatarLoad{loadId, future};
    (void)avatarInto(areaName, target->kind, target->peer, target->key, cacheKey, g, s, b, promise);
    std::optional<QByteArray> result;
    std::optional<DomainError> failure;
    try {
        result = co_await _lifetime.wait(future);
    } catch (const DomainError& e) {
        failure = e;
    } catch (...) {
        rethrowIfStopped();
        failure = DomainError("qvo_chat_scope", kSessionChanged);
    }
    if (failure && !_disposed && _generation == g && _cacheBinding == b) {
        if (failure->code() == "qvo_chat_binary") {
            reportMediaProblem(toQString(failure->message()));
        }
        _avatarFailures[cacheKey] = _timers->monotonicMicros();
    }
    if (const auto entry = _avatarLoads.find(cacheKey); entry != _avatarLoads.end() && entry->second.id == loadId) {
        _avatarLoads.erase(entry);
    }
    if (failure) {
        co_return std::nullopt;
    }
    co_return result;
}

QCoro::Task<> QvoMessageHub::avatarInto(std::string areaName, std::string kind, std::int64_t peerId,
                                        std::string avatarKey, std::string cacheKey, std::int64_t g,
                                        std::optional<std::string> s, std::optional<std::string> b,
                                        std::shared_ptr<QPromise<QByteArray>> promise) {
    try {
        // Whatever happens, the promise is finished: the hub's own waits on it end with the hub.
        QByteArray bytes =
            co_await _lifetime.wait(downloadAvatar(std::move(areaName), std::move(kind), peerId, std::move(avatarKey),
                                                   std::move(cacheKey), g, std::move(s), std::move(b)));
        promise->addResult(std::move(bytes));
    } catch (...) {
        promise->setException(std::current_exception());
    }
    promise->finish();
}

QCoro::Task<QByteArray> QvoMessageHub::downloadAvatar(std::string areaName, std::string kind, std::int64_t peerId,
                                                      std::string avatarKey, std::string cacheKey, std::int64_t g,
                                                      std::optional<std::string> s, std::optional<std::string> b) {
    std::int64_t epoch = _avatarEpoch;
    if (_disposed) {
        throw sessionChanged();
    }
    if (_avatarsRunning >= kAvatarSlots) {
        auto waiter = std::make_shared<QPromise<std::int64_t>>();
        waiter->start();
        QFuture<std::int64_t> granted = waiter->future();
        _avatarWaiters.push_back(AvatarWaiter{waiter});
        // A gate reset fails the wait with "La session de messagerie a changé.".
        epoch = co_await _lifetime.wait(granted);
    } else {
        _avatarsRunning += 1;
    }
    QByteArray result;
    std::exception_ptr failure;
    try {
        if (!avatarCheck(g, s, b, areaName)) {
            throw sessionChanged();
        }
        StoreClient* client = _controller->client();
        if (client == nullptr) {
            throw sessionChanged();
        }
        QByteArray bytes = co_await _lifetime.wait(client->chatMedia(avatarQuery(areaName, kind, peerId, avatarKey)));
        if (bytes.size() <= kMaxAvatarBytes && avatarCheck(g, s, b, areaName) && qvoMessagingBytesValid(bytes, true)) {
            putMedia(cacheKey, bytes, kMaxAvatars);
            co_await _lifetime.wait(rememberBytes(areaName, cacheKey, bytes));
            if (!avatarCheck(g, s, b, areaName)) {
                throw sessionChanged();
            }
            result = bytes;
        } else {
            throw DomainError("qvo_chat_binary", kAvatarUnreadable, false);
        }
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    releaseAvatarSlot(epoch);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return result;
}

void QvoMessageHub::releaseAvatarSlot(std::int64_t epoch) {
    // A reset emptied the gate since the slot was taken: the slot is no longer counted.
    if (epoch != _avatarEpoch) {
        return;
    }
    if (!_avatarWaiters.empty()) {
        auto next = std::move(_avatarWaiters.front());
        _avatarWaiters.erase(_avatarWaiters.begin());
        next.promise->addResult(epoch);
        next.promise->finish();
        return;
    }
    _avatarsRunning = std::max(0, _avatarsRunning - 1);
}

void QvoMessageHub::reportMediaProblem(const QString& frenchMessage) {
    if (_disposed) {
        return;
    }
    const QString text = AppStrings::text(frenchMessage);
    if (_mediaNotice == text) {
        return;
    }
    _mediaNotice = text;
    QMetaObject::invokeMethod(
        this, [this] { notify(); }, Qt::QueuedConnection);
}

} // namespace tlr
