// The message hub: its identity, the values the screens read and the polling of the counts. The sealed cache
// session is in qvo_message_hub_cache.cpp, chat media and avatars in qvo_message_hub_media.cpp.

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
#include "message_hub_parts.h"

#include <QCoro/QCoroFuture>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QPointer>
#include <QtConcurrent>

#include <algorithm>
#include <array>
#include <exception>

namespace tlr {

namespace message_hub_parts {
Q_LOGGING_CATEGORY(lcHub, "tlr.workspace")
} // namespace message_hub_parts

using namespace message_hub_parts;

namespace {

// Outside any coroutine: brace-initialised JSON and literal paths (GCC 12 rejects them in coroutine bodies).
QString countsPath(bool manual) {
    return manual ? _url("messages-counts", {{"refresh", "1"}}) : _url("messages-counts");
}

// The chain's links: free coroutines over values, which never throw (a failure is reported to `failed`).
QCoro::Task<> purgeAreaLink(std::shared_ptr<MessagingCache> cache, std::string scope, std::string area) {
    try {
        co_await unowned(cache->store()->purgeMessagingArea(std::move(scope), std::move(area)));
    } catch (const std::exception& e) {
        qCWarning(lcHub) << "purge of a messaging area failed:" << e.what();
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
    // The count already shown: nothing to store, nobody to tell.
    if (unread(name) == count) {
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

} // namespace tlr
