// The demo vendor's marketplace notifications as the simulator relays them: one per section the register opens
// (the orders one naming the demo order 1234) and one for the stock, the badge block of the message counts, the
// list with its validator (a list held already is answered "unchanged"), the seen mark, and the demo side that
// adds a notification. Start options bend the answers: the authorisation withdrawn (no badge), counts whose
// "seen_until" lags behind the mark, and a broken list.

#include "simulator_store.h"

#include "tlr_contracts/canonical_json.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QDateTime>

#include <algorithm>

using nlohmann::json;

namespace tlr::sim {

namespace {

constexpr std::int64_t kVendor = 501;
// The validators of earlier lists are remembered, so that a seen mark naming one of them still applies.
constexpr int kKeptValidators = 32;

// Whole seconds since the epoch, the unit in which notification times and the seen marks are
// compared.
std::int64_t nowSeconds() {
    return QDateTime::currentSecsSinceEpoch();
}

} // namespace

void SimulatorStore::ensureNotifications() {
    // Rows, marks and the "qvo.notifications" flag are committed as one. A start that finds the
    // flag commits just the table creation and keeps the notifications and marks as they are.
    SQLite::Transaction tx(*_db);
    _db->exec(R"SQL(
CREATE TABLE IF NOT EXISTS qvo_notifications(seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, message TEXT NOT NULL,
  time INTEGER NOT NULL, type TEXT NOT NULL, target TEXT NOT NULL, order_id INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS qvo_notification_lists(validator TEXT PRIMARY KEY, newest INTEGER NOT NULL,
  seq INTEGER NOT NULL);
)SQL");
    if (optionalMeta("qvo.notifications")) {
        tx.commit();
        return;
    }
    struct Seed {
        const char* type;
        const char* target;
        std::int64_t orderId;
        const char* message;
    };
    const Seed seeds[] = {
        {"stock", "stock", 0, "Stock faible : riz parfumé 25 kg (3 sacs restants)."},
        {"verification", "verification", 0, "Votre dossier de vérification a été examiné."},
        {"delivery", "delivery_time", 0, "Pensez à indiquer vos délais de livraison."},
        {"followers", "followers", 0, "Trois nouveaux abonnés suivent votre boutique."},
        {"subscription", "subscription", 0, "Votre abonnement se renouvelle dans 7 jours."},
        {"coupon", "coupons", 0, "Le coupon RENTREE10 expire demain."},
        {"review", "reviews", 0, "Nouvel avis client : 5 étoiles pour l’huile d’arachide."},
        {"product", "products", 0, "Un produit attend votre validation."},
        {"payout", "wallet", 0, "Un virement de 45 000 FCFA est disponible."},
        {"order", "orders", 1234, "Nouvelle commande n° 1234 à préparer."},
    };
    const std::int64_t now = nowSeconds();
    int n = 0;
    for (const auto& seed : seeds) {
        SQLite::Statement q(*_db, "INSERT INTO qvo_notifications(id,message,time,type,target,order_id) "
                                  "VALUES(?,?,?,?,?,?)");
        // The id is built from the target and the column is UNIQUE, so two seeds with the same
        // target would make the insert fail.
        q.bind(1, "demo-" + std::string(seed.target));
        q.bind(2, seed.message);
        // Oldest first: the last seeded is the newest and heads the list.
        q.bind(3, now - (static_cast<std::int64_t>(std::size(seeds)) - n) * 3600);
        q.bind(4, seed.type);
        q.bind(5, seed.target);
        q.bind(6, seed.orderId);
        q.exec();
        ++n;
    }
    setMeta("qvo.notifications", "1");
    // With both marks at 0, all the seeds count as unread. notificationBadge parses the marks as
    // numbers, so they must be set before it runs.
    setMeta("qvo.notifications.seen_until", "0");
    setMeta("qvo.notifications.seen_before", "0");
    tx.commit();
}

// Reads the whole list, newest first by seq. The revision and the validator are hashed from this
// result, so a change in its order or members changes both.
json SimulatorStore::notificationItems() {
    json items = json::array();
    SQLite::Statement q(*_db, "SELECT id,message,time,type,target,order_id FROM qvo_notifications ORDER BY seq DESC");
    while (q.executeStep()) {
        items.push_back({{"id", q.getColumn(0).getString()},
                         {"message", q.getColumn(1).getString()},
                         {"time", q.getColumn(2).getInt64()},
                         {"type", q.getColumn(3).getString()},
                         {"target", q.getColumn(4).getString()},
                         {"order_id", q.getColumn(5).getInt64()}});
    }
    return items;
}

// Computes the badge afresh from the list and the seen mark. The flag counts is true only for the
// polled message counts, so the lagging mark shows there while the list and seen answers carry the
// current one.
json SimulatorStore::notificationBadge(bool counts) {
    const json items = notificationItems();
    const std::string listText = canonicalJson(items);
    std::int64_t seenUntil = std::stoll(meta("qvo.notifications.seen_until"));
    if (counts && _options.notificationsLaggingSeen) {
        // The marketplace's counts have not caught up with the last seen mark yet.
        seenUntil = std::stoll(meta("qvo.notifications.seen_before"));
    }
    std::int64_t unread = 0;
    for (const auto& item : items) {
        // Strictly later: with a mark of 1000, a notification of time 1000 is seen and one of 1001
        // is unread.
        if (item.at("time").get<std::int64_t>() > seenUntil) {
            ++unread;
        }
    }
    // The revision depends on the list alone, so marking it as seen changes "unread" and
    // "seen_until" but not the revision. The "kind" member keeps it distinct from the validator,
    // which is hashed from the same list. The unread number is capped at 2000.
    return {{"revision", contentHash(json{{"list", listText}, {"kind", "revision"}})},
            {"unread", std::min<std::int64_t>(unread, 2000)},
            {"seen_until", seenUntil}};
}

std::string SimulatorStore::notificationValidator(const json& items) {
    return contentHash(json{{"list", canonicalJson(items)}, {"kind", "validator"}});
}

// Adds the binding, protocol version and vendor to a badge, so the list and the seen mark answer
// with the same frame.
json SimulatorStore::notificationAnswer(const json& badge) {
    json answer = badge;
    answer["cache_binding"] = marketplaceLink().at("cache_binding");
    answer["protocol_version"] = 1;
    answer["vendor_id"] = kVendor;
    return answer;
}

json SimulatorStore::notifications(const std::string& deviceToken, const std::string& sessionToken,
                                   const std::optional<std::string>& revision) {
    std::lock_guard lock(_mutex);
    requireMessaging(deviceToken, sessionToken);
    if (_options.notificationsWithdrawn) {
        throw ApiError(403, "qvo_notifications_forbidden", "Notifications non autorisées pour cette connexion.");
    }
    json items = notificationItems();
    const std::string validator = notificationValidator(items);
    // Stays 0 for an empty list; marking such a list as seen then moves nothing.
    std::int64_t newest = 0;
    for (const auto& item : items) {
        newest = std::max(newest, item.at("time").get<std::int64_t>());
    }
    // Remembers which newest time belongs to this validator, for notificationsSeen to look up. A
    // list served again keeps its first row and its place in the order.
    SQLite::Statement keep(*_db, "INSERT INTO qvo_notification_lists(validator,newest,seq) VALUES(?,?,"
                                 "(SELECT coalesce(max(seq),0)+1 FROM qvo_notification_lists)) "
                                 "ON CONFLICT(validator) DO NOTHING");
    keep.bind(1, validator);
    keep.bind(2, newest);
    keep.exec();
    // Keeps the latest 32 lists: when the highest seq is 40, rows up to 8 go and 9 to 40 remain.
    _db->exec("DELETE FROM qvo_notification_lists WHERE seq <= (SELECT max(seq) FROM qvo_notification_lists) - " +
              std::to_string(kKeptValidators));
    json answer = notificationAnswer(notificationBadge(false));
    answer["validator"] = validator;
    // The items are left out, but the badge is still sent, because the unread number can change
    // while the list does not.
    if (revision && *revision == validator) {
        answer["unchanged"] = true;
        return answer;
    }
    // The validator was taken before the duplicate is added, so it still names the intact list. An
    // "unchanged" answer has returned by now and is never broken.
    if (_options.notificationsBroken && !items.empty()) {
        // The same notification twice: the register must refuse the whole list.
        items.push_back(items.at(0));
    }
    answer["unchanged"] = false;
    answer["items"] = items;
    return answer;
}

json SimulatorStore::notificationsSeen(const std::string& deviceToken, const std::string& sessionToken,
                                       const json& body) {
    std::lock_guard lock(_mutex);
    requireMessaging(deviceToken, sessionToken);
    if (_options.notificationsWithdrawn) {
        throw ApiError(403, "qvo_notifications_forbidden", "Notifications non autorisées pour cette connexion.");
    }
    // The object test comes first because value() throws on other JSON types; such a body is
    // answered with 400 like a missing validator.
    const json validator = body.is_object() ? body.value("validator", json()) : json();
    if (!validator.is_string()) {
        throw ApiError(400, "invalid_request", "Paramètre invalide : validator.");
    }
    SQLite::Statement q(*_db, "SELECT newest FROM qvo_notification_lists WHERE validator=?");
    q.bind(1, validator.get<std::string>());
    // Reached for a validator never handed out and for one already dropped from the remembered
    // lists; the caller has to fetch the list again.
    if (!q.executeStep()) {
        throw ApiError(409, "qvo_notifications_unknown", "Liste de notifications inconnue. Actualisez la liste.");
    }
    // What the register saw is seen; notifications that arrived since stay unread and change the revision.
    const std::int64_t newest = q.getColumn(0).getInt64();
    const std::int64_t held = std::stoll(meta("qvo.notifications.seen_until"));
    // The mark only moves forward. Held at 5000, a list whose newest time is 4000 changes nothing,
    // while one of 6000 stores 5000 as "seen_before" and 6000 as "seen_until". The old value is
    // what the lagging counts report.
    if (newest > held) {
        setMeta("qvo.notifications.seen_before", std::to_string(held));
        setMeta("qvo.notifications.seen_until", std::to_string(newest));
    }
    return notificationAnswer(notificationBadge(false));
}

json SimulatorStore::addDemoNotification(const std::string& token, const json& body) {
    std::lock_guard lock(_mutex);
    if (token.empty() || token != _messagingDemoToken) {
        throw ApiError(401, "device_unauthorized", "Jeton de démonstration inconnu.");
    }
    // Members that are missing or of the wrong type take defaults: a standard message, the target
    // "orders" and order 0. An explicit empty message is refused, as is one above 2000 bytes.
    const std::string message = body.is_object() && body.value("message", json()).is_string()
                                    ? body.at("message").get<std::string>()
                                    : std::string("Nouvelle commande à préparer.");
    const std::string target =
        body.is_object() && body.value("target", json()).is_string() ? body.at("target").get<std::string>() : "orders";
    const std::int64_t orderId = body.is_object() && body.value("order_id", json()).is_number_integer()
                                     ? body.at("order_id").get<std::int64_t>()
                                     : 0;
    if (message.empty() || message.size() > 2000) {
        throw ApiError(400, "invalid_request", "Paramètre invalide : message.");
    }
    // On an empty table both coalesce calls supply 0, giving seq 1. The lock held since the start
    // keeps the number free until the insert.
    SQLite::Statement count(*_db, "SELECT coalesce(max(seq),0)+1, coalesce(max(time),0) FROM qvo_notifications");
    count.executeStep();
    const std::int64_t seq = count.getColumn(0).getInt64();
    // Never older than the newest one, so that the register announces it.
    const std::int64_t time = std::max(nowSeconds(), count.getColumn(1).getInt64() + 1);
    const std::string id = "demo-added-" + std::to_string(seq);
    SQLite::Statement q(*_db, "INSERT INTO qvo_notifications(seq,id,message,time,type,target,order_id) "
                              "VALUES(?,?,?,?,?,?,?)");
    q.bind(1, seq);
    q.bind(2, id);
    q.bind(3, message);
    q.bind(4, time);
    // The target "orders" gets the type "order", as in the seeds; another target is stored as its
    // own type.
    q.bind(5, target == "orders" ? "order" : target);
    q.bind(6, target);
    q.bind(7, orderId);
    q.exec();
    return {{"id", id}, {"time", time}};
}

} // namespace tlr::sim
