#pragma once

#include "tlr_domain/lifetime.h"
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QString>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tlr {

class QvoMessageHub;

// The notification list as the marketplace answers it, checked whole: the answer's identity (binding,
// protocol, vendor) against the counts in force, its badge, the validator and, when a list is read, every
// notification. The first broken rule throws "qvo_notifications_invalid".
namespace qvo_notifications {
// One notification: "id", "message", "time", "type", "target" and "order_id" by their rules.
void checkItem(const nlohmann::json& item);
// The list of at most 300 notifications with unique ids; answers the objects read.
std::vector<nlohmann::json> checkItems(const nlohmann::json& value);
} // namespace qvo_notifications

// The seller's marketplace notifications for the register: the unread badge the bell shows, the list the
// notifications screen shows and the seen mark. It belongs to the one message hub, which feeds it every
// accepted counts answer; the list is fetched only when the counts' badge names a revision not held yet, with
// the held validator so that an unchanged list costs one small answer. The accepted inbox lies sealed in the
// hub's cache ("notifications"/"inbox") so that it can be shown and revalidated after a restart.
//
// Not a notifier of its own: each change is announced through the hub's `changed()`. Every step after a wait
// compares the generation it started with, so work of a past session or of a withdrawn authorisation ends
// without effect.
class QvoNotificationInbox {
public:
    static constexpr std::size_t kMaxItems = 300;
    static constexpr std::int64_t kMaxTime = 253'402'300'799;

    explicit QvoNotificationInbox(QvoMessageHub& hub);
    ~QvoNotificationInbox();
    QvoNotificationInbox(const QvoNotificationInbox&) = delete;
    QvoNotificationInbox& operator=(const QvoNotificationInbox&) = delete;

    // The hub may show the marketplace and the server offers notifications.
    bool enabled() const;
    // Enabled, and the counts carry a valid badge block.
    bool available() const;
    std::int64_t unread() const;
    // The accepted list while it is current and available; empty otherwise.
    const std::vector<nlohmann::json>& items() const;
    std::optional<std::string> validator() const;
    std::int64_t seenUntil() const;
    bool loaded() const { return _loaded; }
    bool marking() const { return _marking; }
    // A load is under way.
    bool pending() const { return _pending != nullptr; }
    const std::optional<QString>& error() const { return _error; }
    const std::optional<nlohmann::json>& snapshot() const { return _snapshot; }
    std::int64_t generation() const { return _generation; }

    // Brings the list up to date; true when an answer was accepted. Callers share a running load; `entering`
    // asks for one more load after it (an answer at least as new as the caller's opening). Never fails.
    QCoro::Task<bool> refresh(bool entering = false);
    // Marks the current list as seen; with `viewedValidator`, only while the list is still the one shown.
    QCoro::Task<> markSeen(std::optional<std::string> viewedValidator = std::nullopt);

    // The hub hands every counts answer it has just accepted.
    void _observe(const nlohmann::json& counts);
    // A counts request failed, or the counts are stale: nothing is shown until the next accepted answer.
    void _invalidate();
    // The hub's identity or binding changed, or it is disposed.
    void _reset();

private:
    struct Load {
        std::int64_t serial = 0;
        QFuture<bool> future;
    };

    bool current(std::int64_t generation) const;
    bool matches(const nlohmann::json& answer) const;
    void acceptBadge(const nlohmann::json& badge);
    void publishBadge();
    std::shared_ptr<Load> startLoad(std::int64_t generation);
    QCoro::Task<bool> _load(std::int64_t generation, bool retrySeen);
    QCoro::Task<> runLoad(std::int64_t generation, std::shared_ptr<Load> load, std::shared_ptr<QPromise<bool>> promise);
    void rememberSnapshot();

    QvoMessageHub* _hub;
    std::optional<nlohmann::json> _snapshot;
    std::optional<nlohmann::json> _badge;
    std::shared_ptr<Load> _pending;
    std::int64_t _loadSerial = 0;
    std::vector<nlohmann::json> _items;
    std::int64_t _generation = 0;
    std::int64_t _seenUntil = 0;
    bool _loaded = false;
    bool _marking = false;
    std::optional<QString> _error;
    Lifetime _lifetime;
};

} // namespace tlr
