#pragma once

#include "tlr_domain/lifetime.h"
#include "tlr_pos_offline/messaging_download_queue.h"
#include "tlr_workspace/qvo_notification_inbox.h"
#include "tlr_workspace/serial_chain.h"
#include "tlr_workspace/timer_service.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QString>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tlr {

class StoreController;
class MessagingCache;

// One announced chat message or notification.
struct QvoDesktopAlert {
    // The hub's session stamp when it was raised; a receiver ignores an alert of another stamp.
    std::int64_t stamp = 0;
    // A chat message (false: a notification).
    bool message = true;
    QString text;
    // "client" or "delivery"; none for a notification.
    std::optional<std::string> area;
    // The area's latest unread contact of the message's kind when it names that very message.
    std::optional<nlohmann::json> contact;
};

// Keys in the order of their first insertion, with their values.
template <typename V> class QvoOrderedMap {
public:
    bool contains(const std::string& key) const { return _index.contains(key); }
    const V* find(const std::string& key) const {
        const auto found = _index.find(key);
        return found == _index.end() ? nullptr : &found->second->second;
    }
    // A present key keeps its place.
    void set(const std::string& key, V value) {
        if (const auto found = _index.find(key); found != _index.end()) {
            found->second->second = std::move(value);
            return;
        }
        _items.emplace_back(key, std::move(value));
        _index.emplace(key, std::prev(_items.end()));
    }
    // Moves the key to the end (the most recent).
    void moveLast(const std::string& key) {
        if (const auto found = _index.find(key); found != _index.end()) {
            _items.splice(_items.end(), _items, found->second);
        }
    }
    std::optional<V> take(const std::string& key) {
        const auto found = _index.find(key);
        if (found == _index.end()) {
            return std::nullopt;
        }
        V value = std::move(found->second->second);
        _items.erase(found->second);
        _index.erase(found);
        return value;
    }
    bool erase(const std::string& key) { return take(key).has_value(); }
    std::optional<std::pair<std::string, V>> takeFirst() {
        if (_items.empty()) {
            return std::nullopt;
        }
        auto first = std::move(_items.front());
        _index.erase(first.first);
        _items.pop_front();
        return first;
    }
    // Removes every key that begins with the prefix; answers how many went.
    int erasePrefix(const std::string& prefix) {
        int removed = 0;
        for (auto it = _items.begin(); it != _items.end();) {
            if (it->first.starts_with(prefix)) {
                _index.erase(it->first);
                it = _items.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
        return removed;
    }
    void clear() {
        _items.clear();
        _index.clear();
    }
    std::size_t size() const { return _items.size(); }
    bool empty() const { return _items.empty(); }
    const std::list<std::pair<std::string, V>>& items() const { return _items; }

private:
    std::list<std::pair<std::string, V>> _items;
    std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator> _index;
};

// The one holder of the shop's marketplace messaging state outside the messaging screen: the unread counts of
// the "client" and "delivery" areas, polled while the window is active, the alerts that announce a new
// message, the composer drafts (memory only), and the cache session in which payloads, media and avatars lie
// sealed in the journal, with a small memory in front and one chain of sealed writes.
//
// It follows the controller by itself and resets whenever the server, the client, the employee session or
// the session generation changes. Everything runs on the interface thread; every asynchronous step compares
// the generation (and, for cache and media work, the scope and binding) it started with before it applies
// anything, so late results of a past session change nothing. The employee session token is read from the
// client and never kept in clear nor logged.
class QvoMessageHub : public QObject {
    Q_OBJECT

public:
    static constexpr std::int64_t kMaxPayloads = 128;
    static constexpr std::int64_t kMaxMemoryBytes = 33'554'432;
    static constexpr int kMaxMedia = 32;
    static constexpr int kMaxAvatars = 64;
    static constexpr int kMaxTombstones = 256;
    static constexpr int kAvatarSlots = 2;
    static constexpr std::int64_t kMaxAvatarBytes = 262'144;
    static constexpr std::int64_t kAvatarPauseMicros = 300'000'000;

    // `timers`: where the polls are planned (default: Qt timers on the controller's clock).
    explicit QvoMessageHub(StoreController& controller, std::shared_ptr<TimerService> timers = nullptr,
                           QObject* parent = nullptr);
    ~QvoMessageHub() override;

    // Stops for good: drops the session's state, fails whatever waits, and nothing notifies afterwards.
    void dispose();
    bool disposed() const { return _disposed; }

    StoreController& controller() const { return *_controller; }
    // Where the hub and the views over it plan their waits.
    const std::shared_ptr<TimerService>& timers() const { return _timers; }
    // The notification inbox, made on first use and kept for the hub's lifetime.
    QvoNotificationInbox& notifications();
    const QvoNotificationInbox& notifications() const;

    // ---- Lifecycle ----

    bool windowActive() const { return _windowActive; }
    // A change cancels the planned request; a return to the foreground asks at once.
    void setWindowActive(bool active);
    bool pageVisible() const { return _pageVisible; }
    // Plans the next request again (30 s while shown, 60 s otherwise), even when the value is unchanged.
    void setPageVisible(bool visible);
    // Asks the server for the counts now; never fails. Manual: also asks the server to refresh, and retries
    // the avatars that failed.
    QCoro::Task<> refresh(bool manual = false);

    // ---- Values ----

    bool canShow() const;
    bool supported() const;
    bool usable() const { return canShow() && supported(); }
    // The area object of the counts (empty without one).
    nlohmann::json area(const std::string& name) const;
    bool authorized(const std::string& name) const;
    bool available(const std::string& name) const;
    std::int64_t unread(const std::string& name) const;
    std::int64_t total() const { return unread("client") + unread("delivery"); }
    bool stale() const;
    bool deltaSupported() const;
    bool canSend(const std::string& name) const;
    std::int64_t sessionStamp() const { return _generation + _bindingGeneration; }

    std::int64_t generation() const { return _generation; }
    std::int64_t failures() const { return _failures; }
    std::int64_t bindingGeneration() const { return _bindingGeneration; }
    std::int64_t avatarRevision() const { return _avatarRevision; }
    bool loading() const { return _loading; }
    bool starting() const { return _starting; }
    const std::optional<nlohmann::json>& counts() const { return _counts; }
    const std::optional<QString>& error() const { return _error; }
    const std::optional<QString>& cacheNotice() const { return _cacheNotice; }
    const std::optional<QString>& mediaNotice() const { return _mediaNotice; }
    const std::optional<std::string>& cacheBinding() const { return _cacheBinding; }
    const std::optional<std::string>& scope() const { return _scope; }
    const std::optional<std::string>& owner() const { return _owner; }
    bool cacheBound() const { return _cache != nullptr; }
    bool timerPending() const { return _timer && _timer->pending(); }
    // Unsent composer texts by chat key; the messaging screen reads and writes them.
    std::map<std::string, QString>& drafts() { return _drafts; }
    const std::map<std::string, QString>& drafts() const { return _drafts; }
    std::size_t payloadCount() const { return _payloads.size(); }
    std::int64_t payloadBytes() const;
    bool holdsPayload(const std::string& area, const std::string& key) const;
    std::size_t mediaCount() const { return _mediaMemory.size(); }
    bool holdsMedia(const std::string& memoryKey) const { return _mediaMemory.contains(memoryKey); }
    int avatarsRunning() const { return _avatarsRunning; }
    std::size_t avatarsWaiting() const { return _avatarWaiters.size(); }
    // Completes once every sealed write asked for so far has ended.
    QFuture<void> writes() const { return _writes.tail(); }

    // The messaging screen reports an unread count it knows to be current.
    void confirmUnread(const std::string& area, std::int64_t unread);
    // {"revision", "unread", "seen_until"} of a valid notification badge; none otherwise.
    static std::optional<nlohmann::json> _notificationBadge(const nlohmann::json& value);

    // ---- Sealed cache session ----

    QCoro::Task<> remember(std::string area, std::string key, nlohmann::json payload);
    QCoro::Task<std::optional<nlohmann::json>> cached(std::string area, std::string key);
    QCoro::Task<> rememberBytes(std::string area, std::string key, QByteArray bytes);
    QCoro::Task<std::optional<QByteArray>> cachedBytes(std::string area, std::string key);
    QCoro::Task<> forgetBytes(std::string area, std::string key);
    QCoro::Task<> _bindCache(nlohmann::json answer, std::int64_t generation);
    QCoro::Task<> _startCacheSession();

    // ---- Chat media and avatars ----

    static std::string chatKey(const std::string& area, const std::string& kind, std::int64_t peerId);
    // Null gives no rows; a list gives its objects; anything else, or a non-object element, fails
    // "invalid_json".
    static std::vector<nlohmann::json> chatRows(const nlohmann::json& value);
    QCoro::Task<QByteArray> media(std::string area, std::string kind, std::int64_t peerId, std::int64_t messageId,
                                  bool background = false, bool image = false);
    void preloadMedia(const std::string& area, const std::string& kind, std::int64_t peerId,
                      const std::vector<nlohmann::json>& messages);
    void invalidateMedia(const std::string& area, const std::string& kind, std::int64_t peerId);
    QCoro::Task<> discardMedia(std::string area, std::string kind, std::int64_t peerId, std::int64_t messageId,
                               std::int64_t stamp);
    QCoro::Task<std::optional<QByteArray>> avatar(nlohmann::json contact);
    QCoro::Task<> discardAvatar(nlohmann::json contact, std::int64_t stamp);
    void reportMediaProblem(const QString& frenchMessage);

Q_SIGNALS:
    void changed();
    void alert(tlr::QvoDesktopAlert alert);

private:
    friend class QvoNotificationInbox;

    struct Payload {
        nlohmann::json value;
        std::int64_t size = 0;
        std::string hash;
    };
    // The gate's state of one avatar download slot.
    struct AvatarWaiter {
        std::shared_ptr<QPromise<std::int64_t>> promise;
    };

    void notify();
    void _sync();
    std::optional<std::string> identityNow() const;
    void resetIdentity();
    void resetBinding();
    void clearMediaState();
    void resetAvatarGate();
    void _schedule();
    void startRefresh(bool manual);
    void startCacheSession();
    void observeNewMessages(const nlohmann::json& counts);
    QCoro::Task<> runRefresh(bool manual);
    QCoro::Task<> dropArea(std::string area, std::int64_t generation);
    std::optional<std::string> ownerNow() const;
    bool sessionCheck(std::int64_t generation, const std::optional<std::string>& scope,
                      const std::optional<std::string>& binding, const std::string& area) const;
    bool avatarCheck(std::int64_t generation, const std::optional<std::string>& scope,
                     const std::optional<std::string>& binding, const std::string& area) const;
    void putMedia(const std::string& key, const QByteArray& bytes, int maxEntries);
    QCoro::Task<QByteArray> loadMedia(std::string area, std::string kind, std::int64_t peerId, std::int64_t messageId,
                                      bool image, std::int64_t generation, std::optional<std::string> scope,
                                      std::optional<std::string> binding);
    static QCoro::Task<QByteArray> loadMediaFor(QPointer<QvoMessageHub> hub, std::string area, std::string kind,
                                                std::int64_t peerId, std::int64_t messageId, bool image,
                                                std::int64_t generation, std::optional<std::string> scope,
                                                std::optional<std::string> binding);
    QCoro::Task<QByteArray> downloadAvatar(std::string area, std::string kind, std::int64_t peerId,
                                           std::string avatarKey, std::string cacheKey, std::int64_t generation,
                                           std::optional<std::string> scope, std::optional<std::string> binding);
    QCoro::Task<> avatarInto(std::string area, std::string kind, std::int64_t peerId, std::string avatarKey,
                             std::string cacheKey, std::int64_t generation, std::optional<std::string> scope,
                             std::optional<std::string> binding, std::shared_ptr<QPromise<QByteArray>> promise);
    void releaseAvatarSlot(std::int64_t epoch);
    QCoro::Task<> rememberLink(std::string area, std::string key, std::shared_ptr<nlohmann::json> copy,
                               std::int64_t generation, std::optional<std::string> binding,
                               std::optional<std::string> owner, std::optional<std::string> scope);
    QCoro::Task<> sealJson(std::string owner, std::string scope, std::string area, std::string key,
                           QByteArray canonical, std::int64_t generation, std::optional<std::string> binding);
    QCoro::Task<> sealBytes(std::string owner, std::string scope, std::string area, std::string key, QByteArray bytes,
                            std::int64_t generation, std::optional<std::string> binding,
                            std::optional<std::int64_t> tombstone);
    QCoro::Task<> removeSealed(std::string scope, std::string area, std::string key, std::int64_t generation,
                               std::optional<std::string> binding);

    StoreController* _controller;
    std::shared_ptr<TimerService> _timers;
    mutable std::unique_ptr<QvoNotificationInbox> _notifications;
    std::unique_ptr<OneShotTimer> _timer;
    std::map<std::string, std::int64_t> _newestSeen;
    bool _disposed = false;
    bool _windowActive = true;
    bool _pageVisible = false;
    bool _loading = false;
    std::int64_t _generation = 0;
    std::int64_t _failures = 0;
    std::int64_t _bindingGeneration = 0;
    int _avatarsRunning = 0;
    // Raised by every reset of the avatar gate: a download hands its slot on only under the epoch it took it.
    std::int64_t _avatarEpoch = 0;
    std::int64_t _avatarRevision = 0;
    std::vector<AvatarWaiter> _avatarWaiters;
    // Monotonic microseconds of the last failed download, by avatar cache key.
    std::map<std::string, std::int64_t> _avatarFailures;
    QvoOrderedMap<std::int64_t> _forgotten;
    std::int64_t _forgetSerial = 0;
    bool _starting = false;
    // The generation whose cache session start ran: it runs once per identity.
    std::int64_t _sessionStartedFor = -1;
    std::shared_ptr<MessagingCache> _cache;
    std::optional<std::string> _owner;
    std::optional<std::string> _scope;
    std::optional<std::string> _cacheBinding;
    // The vendor the held binding was taken with: another vendor under the same binding is a new scope too.
    std::optional<std::int64_t> _bindingVendor;
    bool _cacheFailed = false;
    QvoOrderedMap<Payload> _payloads;
    SerialChain _writes;
    std::optional<QString> _cacheNotice;
    std::optional<QString> _mediaNotice;
    std::optional<std::string> _identity;
    std::optional<QString> _error;
    std::optional<nlohmann::json> _counts;
    std::map<std::string, QString> _drafts;
    QvoOrderedMap<QByteArray> _mediaMemory;
    std::int64_t _mediaBytes = 0;
    struct AvatarLoad {
        std::int64_t id = 0;
        QFuture<QByteArray> future;
    };
    std::map<std::string, AvatarLoad> _avatarLoads;
    std::int64_t _avatarLoadSerial = 0;
    MessagingDownloadQueue _downloads{2, 128};
    Lifetime _lifetime;
};

} // namespace tlr

Q_DECLARE_METATYPE(tlr::QvoDesktopAlert)
