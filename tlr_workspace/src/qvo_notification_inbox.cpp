#include "tlr_workspace/qvo_notification_inbox.h"

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/std_regex.h"
#include "tlr_domain/text.h"
#include "tlr_pos_offline/messaging_cache.h"
#include "tlr_workspace/qvo_message_hub.h"
#include "tlr_workspace/workspace_url.h"

#include <QCoro/QCoroFuture>
#include <QLoggingCategory>

#include <exception>
#include <limits>
#include <set>

namespace tlr {
namespace {

Q_LOGGING_CATEGORY(lcInbox, "tlr.workspace")

using nlohmann::json;

const char* const kInvalid = TLR_TR("La réponse des notifications est invalide.");
const char* const kNoServer = TLR_TR("Reconnectez le serveur local pour accéder à la caisse.");

const QvoRules& rules() {
    static const QvoRules r("qvo_notifications_invalid", kInvalid);
    return r;
}

bool isTrue(const json& value) {
    return value.is_boolean() && value.get<bool>();
}

bool validId(const json& value) {
    static const std::regex shape("^[a-zA-Z0-9_-]{1,80}$");
    return value.is_string() && std::regex_match(value.get_ref<const std::string&>(), shape);
}

// Outside the coroutines: literal paths and brace-initialised JSON (GCC 12 rejects them in coroutine bodies).
QString listPath(const std::optional<std::string>& revision) {
    if (revision) {
        return _url("notifications", {{"revision", *revision}});
    }
    return _url("notifications");
}

QString seenPath() {
    return _url("notifications-seen");
}

json seenBody(const std::string& validator) {
    json body = json::object();
    body["validator"] = validator;
    return body;
}

json withBadge(json snapshot, const json& badge) {
    for (const char* member : {"revision", "unread", "seen_until"}) {
        snapshot[member] = badge.at(member);
    }
    return snapshot;
}

std::optional<std::string> textOf(const std::optional<json>& object, const char* member) {
    if (!object || !object->is_object()) {
        return std::nullopt;
    }
    const json& value = qvoMember(*object, member);
    if (!value.is_string()) {
        return std::nullopt;
    }
    return value.get<std::string>();
}

std::int64_t seenOf(const json& badge) {
    return badge.at("seen_until").get<std::int64_t>();
}

const std::vector<json>& noItems() {
    static const std::vector<json> empty;
    return empty;
}

QCoro::Task<> refreshFor(QPointer<QvoMessageHub> hub) {
    if (hub && !hub->disposed()) {
        co_await unowned(hub->notifications().refresh());
    }
}

QCoro::Task<> purgeLink(std::shared_ptr<MessagingCache> cache, std::string scope) {
    try {
        co_await unowned(cache->store()->purgeMessagingArea(std::move(scope), "notifications"));
    } catch (const std::exception& e) {
        qCWarning(lcInbox) << "purge of the notifications failed:" << e.what();
    }
}

} // namespace

namespace qvo_notifications {

void checkItem(const json& item) {
    const QvoRules& r = rules();
    r.require(validId(qvoMember(item, "id")));
    const json& message = qvoMember(item, "message");
    r.require(message.is_string() && !message.get_ref<const std::string&>().empty() && qvoTextFits(message, 2000));
    r.require(qvoIntegerIn(qvoMember(item, "time"), 0, QvoNotificationInbox::kMaxTime));
    r.require(qvoMember(item, "type").is_string());
    r.require(qvoMember(item, "target").is_string());
    r.require(qvoIsInteger(qvoMember(item, "order_id")));
}

std::vector<json> checkItems(const json& value) {
    const json& list = rules().list(value, QvoNotificationInbox::kMaxItems);
    std::vector<json> items;
    items.reserve(list.size());
    std::set<std::string> ids;
    for (const json& element : list) {
        const json& item = qvoOptionalObject(element);
        checkItem(item);
        rules().require(ids.insert(item.at("id").get<std::string>()).second);
        items.push_back(item);
    }
    return items;
}

} // namespace qvo_notifications

QvoNotificationInbox::QvoNotificationInbox(QvoMessageHub& hub) : _hub(&hub) {}

QvoNotificationInbox::~QvoNotificationInbox() = default;

// ---- Values ----

bool QvoNotificationInbox::enabled() const {
    return _hub->canShow() && _hub->_controller->supportsCapability("platform_notifications");
}

bool QvoNotificationInbox::available() const {
    return enabled() && _hub->authorized("notifications");
}

std::int64_t QvoNotificationInbox::unread() const {
    if (!available() || !_badge) {
        return 0;
    }
    return _badge->at("unread").get<std::int64_t>();
}

const std::vector<json>& QvoNotificationInbox::items() const {
    return _loaded && available() ? _items : noItems();
}

std::optional<std::string> QvoNotificationInbox::validator() const {
    if (!_loaded) {
        return std::nullopt;
    }
    return textOf(_snapshot, "validator");
}

std::int64_t QvoNotificationInbox::seenUntil() const {
    return _badge ? seenOf(*_badge) : 0;
}

bool QvoNotificationInbox::current(std::int64_t generation) const {
    return !_hub->disposed() && generation == _generation && available();
}

bool QvoNotificationInbox::matches(const json& answer) const {
    const auto& counts = _hub->counts();
    if (!counts || !answer.is_object()) {
        return false;
    }
    const json& binding = qvoMember(answer, "cache_binding");
    const json& protocol = qvoMember(answer, "protocol_version");
    return qvoIsHex64(binding) && binding == qvoMember(*counts, "cache_binding") && qvoIsInteger(protocol) &&
           protocol.get<std::int64_t>() == 1 && qvoMember(answer, "vendor_id") == qvoMember(*counts, "vendor_id") &&
           !qvoMember(answer, "vendor_id").is_null();
}

// ---- Badge ----

void QvoNotificationInbox::acceptBadge(const json& badge) {
    _badge = badge;
    _seenUntil = seenOf(badge);
    publishBadge();
}

void QvoNotificationInbox::publishBadge() {
    if (!_hub->_counts || !_badge) {
        return;
    }
    // A copy: whoever holds the previous counts object keeps it unchanged.
    json next = *_hub->_counts;
    next["notifications"] = *_badge;
    _hub->_counts = std::move(next);
}

void QvoNotificationInbox::_observe(const json& counts) {
    if (!enabled()) {
        return;
    }
    if (isTrue(qvoMember(counts, "stale"))) {
        _invalidate();
        return;
    }
    const auto badge = QvoMessageHub::_notificationBadge(qvoMember(counts, "notifications"));
    if (badge) {
        if (seenOf(*badge) >= _seenUntil) {
            acceptBadge(*badge);
        } else if (_badge) {
            // The seen mark this register set wins over counts that have not caught up with it yet.
            publishBadge();
        }
        const json held = _snapshot ? qvoMember(*_snapshot, "revision") : json();
        if (held != badge->at("revision")) {
            _loaded = false;
        }
        if (!_loaded && !_pending) {
            (void)refreshFor(QPointer<QvoMessageHub>(_hub));
        }
        return;
    }
    if (!_badge && !_snapshot && !_pending) {
        return;
    }
    _reset();
    _hub->_payloads.erase("notifications:inbox");
    if (_hub->_cache && _hub->_scope) {
        auto cache = _hub->_cache;
        auto scope = *_hub->_scope;
        (void)_hub->_writes.append([cache, scope]() { return purgeLink(cache, scope); });
    }
}

void QvoNotificationInbox::_invalidate() {
    _loaded = false;
    _badge.reset();
}

void QvoNotificationInbox::_reset() {
    ++_generation;
    _pending.reset();
    _badge.reset();
    _snapshot.reset();
    _items.clear();
    _seenUntil = 0;
    _marking = false;
    _loaded = false;
    _error.reset();
}

// ---- Loading ----

QCoro::Task<bool> QvoNotificationInbox::refresh(bool entering) {
    if (!available()) {
        co_return false;
    }
    const std::int64_t g = _generation;
    if (_pending) {
        std::shared_ptr<Load> running = _pending;
        QFuture<bool> runningFuture = running->future;
        if (!entering) {
            const bool shared = co_await _lifetime.wait(runningFuture);
            co_return shared;
        }
        co_await _lifetime.wait(runningFuture);
        if (!current(g)) {
            co_return false;
        }
        if (_pending && _pending != running) {
            QFuture<bool> other = _pending->future;
            const bool result = co_await _lifetime.wait(other);
            co_return result;
        }
    }
    std::shared_ptr<Load> load = startLoad(g);
    _hub->notify();
    QFuture<bool> future = load->future;
    const bool result = co_await _lifetime.wait(future);
    co_return result;
}

std::shared_ptr<QvoNotificationInbox::Load> QvoNotificationInbox::startLoad(std::int64_t g) {
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    auto load = std::make_shared<Load>();
    load->serial = ++_loadSerial;
    load->future = promise->future();
    _pending = load;
    (void)runLoad(g, load, promise);
    return load;
}

QCoro::Task<> QvoNotificationInbox::runLoad(std::int64_t g, std::shared_ptr<Load> load,
                                            std::shared_ptr<QPromise<bool>> promise) {
    bool result = false;
    bool gone = false;
    try {
        result = co_await _lifetime.wait(_load(g, true));
    } catch (const Stopped&) {
        // The inbox went meanwhile: only the load's own promise is touched, so its waiters still wake.
        gone = true;
    } catch (const std::exception& e) {
        // _load reports its own failures; this is only a last guard.
        qCWarning(lcInbox) << "a notifications load failed:" << e.what();
    }
    if (!gone && current(g) && _pending == load) {
        _pending.reset();
        _hub->notify();
    }
    promise->addResult(result);
    promise->finish();
}

QCoro::Task<bool> QvoNotificationInbox::_load(std::int64_t g, bool retrySeen) {
    std::optional<json> base = _snapshot;
    if (!base) {
        base = co_await _lifetime.wait(_hub->cached("notifications", "inbox"));
    }
    if (!current(g)) {
        co_return false;
    }
    std::exception_ptr failure;
    bool retry = false;
    try {
        std::optional<std::string> sent = textOf(base, "validator");
        const std::optional<std::string> revision = sent && qvoIsHex64(std::string_view(*sent)) ? sent : std::nullopt;
        StoreClient* client = _hub->_controller->client();
        if (client == nullptr) {
            throw DomainError("server_required", kNoServer);
        }
        json answer = co_await _lifetime.wait(client->get(listPath(revision)));
        if (!current(g)) {
            co_return false;
        }
        const auto badge = QvoMessageHub::_notificationBadge(answer);
        const json& validatorValue = qvoMember(answer, "validator");
        const json& unchangedValue = qvoMember(answer, "unchanged");
        rules().require(matches(answer) && badge && unchangedValue.is_boolean() && qvoIsHex64(validatorValue));
        const std::string validator = validatorValue.get<std::string>();
        const bool unchanged = unchangedValue.get<bool>();
        rules().require(!unchanged || sent == validator);
        if (seenOf(*badge) < _seenUntil) {
            rules().require(retrySeen);
            retry = true;
        } else if (!unchanged || !_snapshot) {
            const json& listValue = unchanged ? qvoMember(*base, "items") : qvoMember(answer, "items");
            std::vector<json> list = qvo_notifications::checkItems(listValue);
            json next = *badge;
            next["validator"] = validator;
            next["items"] = list;
            if (_snapshot && !unchanged && _hub->windowActive()) {
                std::set<std::string> known;
                std::int64_t newest = 0;
                for (const json& item : _items) {
                    known.insert(item.at("id").get<std::string>());
                    newest = std::max(newest, item.at("time").get<std::int64_t>());
                }
                for (const json& item : list) {
                    if (known.contains(item.at("id").get<std::string>())) {
                        break;
                    }
                    if (item.at("time").get<std::int64_t>() >= newest) {
                        QvoDesktopAlert raised;
                        raised.stamp = _hub->sessionStamp();
                        raised.message = false;
                        raised.text = toQString(item.at("message").get_ref<const std::string&>());
                        Q_EMIT _hub->alert(raised);
                        break;
                    }
                }
            }
            _items = std::move(list);
            _snapshot = std::move(next);
            acceptBadge(*badge);
            _loaded = true;
            _error.reset();
            rememberSnapshot();
        } else {
            _snapshot = withBadge(*_snapshot, *badge);
            acceptBadge(*badge);
            _loaded = true;
            _error.reset();
        }
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (retry) {
        const bool again = co_await _lifetime.wait(_load(g, false));
        co_return again;
    }
    if (failure) {
        if (current(g)) {
            _invalidate();
            _error = AppStrings::text(friendlyError(failure));
        }
        co_return false;
    }
    co_return true;
}

void QvoNotificationInbox::rememberSnapshot() {
    if (!_snapshot) {
        return;
    }
    // Not awaited: remembering never fails, and the memory copy stays authoritative.
    auto copy = *_snapshot;
    (void)_hub->remember("notifications", "inbox", std::move(copy));
}

// ---- Seen marking ----

QCoro::Task<> QvoNotificationInbox::markSeen(std::optional<std::string> viewedValidator) {
    const auto v = textOf(_snapshot, "validator");
    if (!available() || !_loaded || _marking || unread() == 0 || !v) {
        co_return;
    }
    if (viewedValidator && *viewedValidator != *v) {
        co_return;
    }
    const std::int64_t g = _generation;
    _marking = true;
    _hub->notify();
    std::exception_ptr failure;
    bool reload = false;
    try {
        StoreClient* client = _hub->_controller->client();
        if (client == nullptr) {
            throw DomainError("server_required", kNoServer);
        }
        json answer = co_await _lifetime.wait(client->post(seenPath(), seenBody(*v)));
        if (current(g)) {
            const auto badge = QvoMessageHub::_notificationBadge(answer);
            rules().require(matches(answer) && badge.has_value());
            if (seenOf(*badge) >= _seenUntil) {
                if (qvoMember(*_snapshot, "revision") != badge->at("revision")) {
                    reload = true;
                } else {
                    acceptBadge(*badge);
                    _snapshot = withBadge(*_snapshot, *badge);
                    rememberSnapshot();
                    if (_hub->_counts) {
                        auto counts = *_hub->_counts;
                        (void)_hub->remember("system", "counts", std::move(counts));
                    }
                    _error.reset();
                }
            }
        }
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (reload && current(g)) {
        co_await _lifetime.wait(refresh());
    }
    if (current(g)) {
        if (failure) {
            _error = AppStrings::text(friendlyError(failure));
        }
        _marking = false;
        _hub->notify();
    }
}

} // namespace tlr
