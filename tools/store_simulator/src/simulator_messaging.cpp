// The demo vendor's marketplace conversations as the simulator relays them: a customer, a delivery company and
// the platform, their messages (a photo and a voice message among them), the unread counts and the chat context
// the register polls, the pictures of the contacts, and the demo side that adds a customer message. Start options
// bend the answers the way a live marketplace may: stale counts, another binding or vendor, an area withdrawn,
// failing requests, a decimal member.

#include "simulator_store.h"

#include "demo_shop.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QDateTime>

#include "tlr_domain/std_regex.h"

using nlohmann::json;

namespace tlr::sim {

namespace {

// The chat context answers with kVendorId whatever the options say; kOtherVendorId appears in the
// polled counts alone, when messagingOtherVendor is set.
constexpr std::int64_t kVendorId = 501;
constexpr std::int64_t kOtherVendorId = 502;
constexpr std::int64_t kCustomerPeer = 42;
constexpr std::int64_t kCompanyPeer = 7;

// Takes the length from the column, so zero bytes inside a picture or a sound survive. The copy
// matters: SQLite owns the column's memory and may free it once the statement steps again or ends.
std::string blobOf(const SQLite::Column& column) {
    return std::string(static_cast<const char*>(column.getBlob()), static_cast<std::size_t>(column.getBytes()));
}

std::string nowText() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
}

// Gives a picture a key made from its own bytes, so equal pictures share one key.
std::string hexOf(const std::string& bytes) {
    return crypto::toHex(crypto::sha256(bytes));
}

// Area, kind and peer together identify a contact: they are the primary key of qvo_chat_contacts
// and what messagingArea joins messages on. Peer 0 is a valid value, used by the platform.
struct DemoContact {
    const char* area;
    const char* kind;
    std::int64_t peer;
    const char* name;
    std::uint32_t colour; // of its picture; 0: none (the platform)
};

const std::vector<DemoContact>& demoContacts() {
    static const std::vector<DemoContact> contacts = {
        {"client", "client", kCustomerPeer, "Mariam Kaboré", 0x7048E8},
        {"delivery", "company", kCompanyPeer, "Faso Express Livraison", 0x0CA678},
        {"delivery", "platform", 0, "Solbury", 0},
    };
    return contacts;
}

// Accepts plain decimal text only: "0" or up to 13 digits without a leading zero, so "007", "-1"
// and "" are answered with 400. Thirteen digits stay far below the 64-bit limit, which means
// std::stoll cannot overflow here. The zero flag says whether "0" itself is allowed: a peer may be
// 0, a message id may not.
std::int64_t integerParameter(const std::string& text, const char* name, bool zero) {
    static const std::regex shape("^(0|[1-9][0-9]{0,12})$");
    if (!std::regex_match(text, shape) || (!zero && text == "0")) {
        throw ApiError(400, "invalid_request", std::string("Paramètre invalide : ") + name + ".");
    }
    return std::stoll(text);
}

} // namespace

void SimulatorStore::ensureMessaging() {
    // Tables, demo rows and the "qvo.messaging" mark are committed together. If a statement
    // throws, the transaction rolls back on destruction and the next start seeds from the
    // beginning.
    SQLite::Transaction tx(*_db);
    _db->exec(R"SQL(
CREATE TABLE IF NOT EXISTS qvo_chat_messages(id INTEGER PRIMARY KEY, area TEXT NOT NULL, kind TEXT NOT NULL,
  peer_id INTEGER NOT NULL, mine INTEGER NOT NULL, read INTEGER NOT NULL, type TEXT NOT NULL, text TEXT NOT NULL,
  created_at TEXT NOT NULL, mime TEXT NOT NULL, media_key TEXT REFERENCES qvo_chat_media(media_key));
CREATE TABLE IF NOT EXISTS qvo_chat_contacts(area TEXT NOT NULL, kind TEXT NOT NULL, peer_id INTEGER NOT NULL,
  name TEXT NOT NULL, avatar_key TEXT NOT NULL, PRIMARY KEY(area, kind, peer_id));
)SQL");
    // The mark keeps a later start from inserting the demo rows a second time. The commit is still
    // needed on this path, because leaving without it would roll back tables just created.
    if (optionalMeta("qvo.messaging")) {
        tx.commit();
        return;
    }
    for (const auto& contact : demoContacts()) {
        // Stays empty for a contact without a picture, and messagingArea then leaves "avatar_key"
        // out of its answer.
        std::string avatarKey;
        if (contact.colour != 0) {
            const std::string picture = solidPng(contact.colour, 32);
            avatarKey = hexOf(picture);
            // The table qvo_chat_avatars is not created by this method and has to exist already. A
            // picture stored earlier under the same key is kept, since the key follows from the
            // bytes.
            SQLite::Statement a(
                *_db, "INSERT OR IGNORE INTO qvo_chat_avatars(avatar_key,mime_type,data) VALUES(?,'image/png',?)");
            a.bind(1, avatarKey);
            // The overload with pointer and size binds a blob, not text.
            a.bind(2, picture.data(), static_cast<int>(picture.size()));
            a.exec();
        }
        SQLite::Statement c(*_db, "INSERT INTO qvo_chat_contacts(area,kind,peer_id,name,avatar_key) VALUES(?,?,?,?,?)");
        c.bind(1, contact.area);
        c.bind(2, contact.kind);
        c.bind(3, contact.peer);
        c.bind(4, contact.name);
        c.bind(5, avatarKey);
        c.exec();
    }
    struct Seed {
        const char* area;
        const char* kind;
        std::int64_t peer;
        bool mine;
        bool read;
        const char* type;
        const char* text;
        const char* mime;
        const char* mediaKey;
    };
    // On an empty table the order gives ids 1 to 6. The client area then starts with two unread
    // messages (3 and 4), the delivery area with one (5), and the platform's message is already
    // read.
    const Seed seeds[] = {
        {"client", "client", kCustomerPeer, false, true, "text", "Bonjour, le riz parfumé est-il disponible ?", "",
         nullptr},
        {"client", "client", kCustomerPeer, true, true, "text", "Oui, 25 kg en stock.", "", nullptr},
        {"client", "client", kCustomerPeer, false, false, "image", "", "image/png", "demo-photo"},
        {"client", "client", kCustomerPeer, false, false, "audio", "", "audio/wav", "demo-voice"},
        {"delivery", "company", kCompanyPeer, false, false, "text", "Colis récupéré, livraison demain matin.", "",
         nullptr},
        {"delivery", "platform", 0, false, true, "text", "Bienvenue sur la messagerie de la boutique.", "", nullptr},
    };
    for (const auto& seed : seeds) {
        SQLite::Statement m(*_db, "INSERT INTO qvo_chat_messages(area,kind,peer_id,mine,read,type,text,created_at,"
                                  "mime,media_key) VALUES(?,?,?,?,?,?,?,?,?,?)");
        m.bind(1, seed.area);
        m.bind(2, seed.kind);
        m.bind(3, seed.peer);
        m.bind(4, seed.mine ? 1 : 0);
        m.bind(5, seed.read ? 1 : 0);
        m.bind(6, seed.type);
        m.bind(7, seed.text);
        m.bind(8, nowText());
        m.bind(9, seed.mime);
        if (seed.mediaKey != nullptr) {
            m.bind(10, seed.mediaKey);
        } else {
            // Binding the index alone stores NULL, which joins to no media row, so
            // chatMessageMedia answers 404 for a text message.
            m.bind(10);
        }
        m.exec();
    }
    setMeta("qvo.messaging", "1");
    tx.commit();
}

// Builds one area's block from the stored messages. An area that is not authorized gets false
// flags and zero unread, without the "newest_unread" and "latest_unread" members.
json SimulatorStore::messagingArea(const std::string& area, bool authorized) {
    json object = {{"authorized", authorized}, {"available", authorized}, {"can_send", authorized}, {"unread", 0}};
    if (!authorized) {
        return object;
    }
    SQLite::Statement count(*_db, "SELECT count(*) FROM qvo_chat_messages WHERE area=? AND mine=0 AND read=0");
    count.bind(1, area);
    count.executeStep();
    object["unread"] = count.getColumn(0).getInt64();
    json newest = json::object();
    json latest = json::object();
    // Yields at most one row per kind: the unread incoming message with the highest id, over all
    // peers of that kind. With the seeds, "client" gives message 4, the voice message. A message
    // whose contact is missing drops out of the join, though the count above still includes it.
    SQLite::Statement q(*_db, "SELECT m.kind,m.id,m.peer_id,m.type,m.text,c.name,c.avatar_key FROM qvo_chat_messages m "
                              "JOIN qvo_chat_contacts c ON c.area=m.area AND c.kind=m.kind AND c.peer_id=m.peer_id "
                              "WHERE m.area=? AND m.mine=0 AND m.read=0 AND m.id=(SELECT max(id) FROM "
                              "qvo_chat_messages n WHERE n.area=m.area AND n.kind=m.kind AND n.mine=0 AND n.read=0)");
    q.bind(1, area);
    while (q.executeStep()) {
        const std::string kind = q.getColumn(0).getString();
        const std::int64_t id = q.getColumn(1).getInt64();
        newest[kind] = id;
        const std::string type = q.getColumn(3).getString();
        // Only a text message has a preview; for a photo the preview is empty and "preview_type"
        // says "image".
        json contact = {{"id", id},
                        {"kind", kind},
                        {"peer_id", q.getColumn(2).getInt64()},
                        {"name", q.getColumn(5).getString()},
                        {"preview", type == "text" ? q.getColumn(4).getString() : std::string()},
                        {"preview_type", type}};
        const std::string avatarKey = q.getColumn(6).getString();
        if (!avatarKey.empty()) {
            contact["avatar_key"] = avatarKey;
        }
        latest[kind] = contact;
    }
    object["newest_unread"] = newest;
    object["latest_unread"] = latest;
    return object;
}

// Serves both the polled counts (context false) and the chat context (context true). The options
// bend the counts alone, except notificationsWithdrawn, which removes the badge from both. It
// takes no lock itself; both callers hold _mutex.
json SimulatorStore::messagingCounts(bool context) {
    const std::string binding = marketplaceLink().at("cache_binding").get<std::string>();
    const auto& o = _options;
    const bool bent = !context;
    // An empty name matches neither area, so both stay authorized.
    std::string areaWithdrawn = bent ? o.messagingWithdrawnArea : std::string();
    json client = messagingArea("client", areaWithdrawn != "client");
    json delivery = messagingArea("delivery", areaWithdrawn != "delivery");
    // The total adds the two areas after any withdrawal: 2 + 1 = 3 with the seeds, 2 when delivery
    // is withdrawn. The other binding is hashed from the real one, so it stays the same from poll
    // to poll while the real one does.
    json answer = {
        {"vendor_id", bent && o.messagingOtherVendor ? kOtherVendorId : kVendorId},
        {"total", client["unread"].get<std::int64_t>() + delivery["unread"].get<std::int64_t>()},
        {"sync_protocol", 2},
        {"cache_binding", bent && o.messagingOtherBinding ? contentHash(json{{"binding", binding}}) : binding},
        {"stale", bent && o.messagingStale},
        {"areas", {{"client", client}, {"delivery", delivery}}}};
    if (!o.notificationsWithdrawn) {
        answer["notifications"] = notificationBadge(bent);
    }
    if (bent && o.messagingDecimal) {
        // A relay's own measure, passed through untouched.
        answer["relay"] = {{"latency_seconds", 1.5}};
    }
    return answer;
}

json SimulatorStore::messageCounts(const std::string& deviceToken, const std::string& sessionToken, bool refresh) {
    std::lock_guard lock(_mutex);
    requireMessaging(deviceToken, sessionToken);
    (void)refresh;
    // Counts down the failures still to be given: with 2 left, two calls get 503 and the third is
    // answered. The access check comes first, so a call it rejects uses none of them.
    if (_messagingFailuresLeft > 0) {
        --_messagingFailuresLeft;
        throw ApiError(503, "qvo_unavailable", "Le service Solbury est momentanément indisponible.", true);
    }
    return messagingCounts(false);
}

// Leaves the failure countdown alone, so the context is answered even while the counts are
// failing.
json SimulatorStore::chatContext(const std::string& deviceToken, const std::string& sessionToken) {
    std::lock_guard lock(_mutex);
    requireMessaging(deviceToken, sessionToken);
    return messagingCounts(true);
}

BinaryReply SimulatorStore::chatMessageMedia(const std::string& deviceToken, const std::string& sessionToken,
                                             const std::string& area, const std::string& kind,
                                             const std::string& peerId, const std::string& messageId) {
    std::lock_guard lock(_mutex);
    requireMessaging(deviceToken, sessionToken);
    // Area, kind and peer must match along with the id, so a message cannot be fetched through
    // another conversation. An unknown id, a mismatch and a message without media all end in the
    // same 404.
    SQLite::Statement q(*_db, "SELECT c.mime_type,c.data FROM qvo_chat_messages m JOIN qvo_chat_media c "
                              "ON c.media_key=m.media_key WHERE m.id=? AND m.area=? AND m.kind=? AND m.peer_id=?");
    q.bind(1, integerParameter(messageId, "message_id", false));
    q.bind(2, area);
    q.bind(3, kind);
    q.bind(4, integerParameter(peerId, "peer_id", true));
    if (!q.executeStep()) {
        throw ApiError(404, "qvo_media_not_found", "Média de discussion introuvable.");
    }
    return {q.getColumn(0).getString(), blobOf(q.getColumn(1))};
}

json SimulatorStore::addDemoMessage(const std::string& token, const json& body) {
    std::lock_guard lock(_mutex);
    // Testing for an empty token first means that a simulator with no demo token set accepts
    // nobody, not everybody.
    if (token.empty() || token != _messagingDemoToken) {
        throw ApiError(401, "device_unauthorized", "Jeton de démonstration inconnu.");
    }
    // A body that is no object, or a "text" that is missing or not a string, falls back to the
    // default sentence. An explicit empty string does not: it is refused below. The limit of 4000
    // counts UTF-8 bytes, so "é" takes two.
    const std::string text = body.is_object() && body.value("text", json()).is_string()
                                 ? body.at("text").get<std::string>()
                                 : std::string("Bonjour, avez-vous encore de l’huile d’arachide ?");
    if (text.empty() || text.size() > 4000) {
        throw ApiError(400, "invalid_request", "Paramètre invalide : text.");
    }
    // Stored as incoming and unread, so the next count of the client area rises by one. The column
    // media_key is left out and stays NULL.
    SQLite::Statement m(*_db, "INSERT INTO qvo_chat_messages(area,kind,peer_id,mine,read,type,text,created_at,mime) "
                              "VALUES('client','client',?,0,0,'text',?,?,'')");
    m.bind(1, kCustomerPeer);
    m.bind(2, text);
    m.bind(3, nowText());
    m.exec();
    // The row id is read while _mutex is still held, before another call of this store can insert.
    return {{"id", _db->getLastInsertRowid()}, {"area", "client"}, {"kind", "client"}, {"peer_id", kCustomerPeer}};
}

} // namespace tlr::sim
