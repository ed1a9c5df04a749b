// The conversations screen's side of the demo vendor's messaging: contact pages with search, the unread filter,
// cursors and revisions; threads with older and newer pages and the delta check of known ids; read receipts.
// A further 29 customers and a long conversation across several days are added on first use (all read, so the
// unread counts the register polls stay those of the first demo data).

#include "simulator_store.h"

#include "tlr_contracts/crypto.h"

#include <QDateTime>
#include <QString>
#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include "tlr_domain/std_regex.h"
#include <set>

using nlohmann::json;

namespace tlr::sim {
namespace {

constexpr std::int64_t kVendor = 501;
// First of the 29 demo customers, whose ids run from 100 to 128, and the only one with the long
// conversation.
constexpr std::int64_t kLongThreadPeer = 100;
// Rows kept per page after the search and the filter have been applied.
constexpr std::size_t kContactsPage = 25;
constexpr int kThreadPage = 50;

// Accepts plain digits only: no sign, no blanks, no leading zero, so "007" is refused. At most 13
// digits pass, which keeps std::stoll from overflowing. The zero flag says whether "0" itself is a
// valid value for this parameter.
std::int64_t idParameter(const std::string& text, const char* name, bool zero) {
    static const std::regex shape("^(0|[1-9][0-9]{0,12})$");
    if (!std::regex_match(text, shape) || (!zero && text == "0")) {
        throw ApiError(400, "invalid_request", std::string("Paramètre invalide : ") + name + ".");
    }
    return std::stoll(text);
}

// A client or a company has an id of at least 1, while the platform conversation exists only in
// the delivery area and only as peer 0. Any other mix answers 400.
void requireTarget(const std::string& area, const std::string& kind, std::int64_t peer) {
    const bool valid = (area == "client" && kind == "client" && peer >= 1) ||
                       (area == "delivery" && ((kind == "company" && peer >= 1) || (kind == "platform" && peer == 0)));
    if (!valid) {
        throw ApiError(400, "invalid_request", "Conversation inconnue.");
    }
}

// Reads the columns by position, so each query that feeds it must select id, mine, read, type,
// text, created_at, media_key, mime in this order. A message has media when its media_key isn't
// NULL; an empty text there would count as media.
json messageOf(SQLite::Statement& q) {
    return {{"id", q.getColumn(0).getInt64()},
            {"mine", q.getColumn(1).getInt() != 0},
            {"read", q.getColumn(2).getInt() != 0},
            {"has_media", !q.getColumn(6).isNull()},
            {"type", q.getColumn(3).getString()},
            {"text", q.getColumn(4).getString()},
            {"created_at", q.getColumn(5).getString()},
            {"mime", q.getColumn(7).getString()},
            {"product", ""}};
}

} // namespace

// Takes no lock itself; chatContacts and chatThread call it with the mutex held. The marker makes
// every later call return at once.
void SimulatorStore::ensureChatScreenDemo() {
    if (optionalMeta("qvo.messaging.screen")) {
        return;
    }
    SQLite::Transaction tx(*_db);
    // The long conversation is spread from here up to now. With 96 messages, 345600 / 96 gives a
    // step of 3600 seconds, so the last one falls 95 hours after the start, an hour before the
    // present. Each further customer is shifted by one minute.
    const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-4);
    for (int i = 0; i < 29; ++i) {
        const std::int64_t peer = kLongThreadPeer + i;
        // A contact that is already there keeps its own name and avatar.
        SQLite::Statement c(*_db, "INSERT OR IGNORE INTO qvo_chat_contacts(area,kind,peer_id,name,avatar_key) "
                                  "VALUES('client','client',?,?,'')");
        c.bind(1, peer);
        c.bind(2, "Client " + std::to_string(i + 1));
        c.exec();
        // Only the first customer's count comes from the options. With 0 the loop below doesn't
        // run, so the division by count is never reached.
        const int count = peer == kLongThreadPeer ? _options.messagingLongThread : 1;
        for (int n = 0; n < count; ++n) {
            // The long conversation ends with a photo and a voice message of the demo media.
            const bool photo = peer == kLongThreadPeer && n == count - 2;
            // With a count of 1, the long conversation consists of the voice message alone.
            const bool voice = peer == kLongThreadPeer && n == count - 1;
            SQLite::Statement m(*_db, "INSERT INTO qvo_chat_messages(area,kind,peer_id,mine,read,type,text,created_at,"
                                      "mime,media_key) VALUES('client','client',?,?,1,?,?,?,?,?)");
            m.bind(1, peer);
            // Every third message, from the second one on, is the vendor's own: n = 1, 4, 7 and so
            // on.
            m.bind(2, n % 3 == 1 ? 1 : 0);
            m.bind(3, photo ? "image" : (voice ? "audio" : "text"));
            m.bind(4, photo || voice ? std::string() : "Message " + std::to_string(n + 1));
            m.bind(6, photo ? "image/png" : (voice ? "audio/wav" : ""));
            if (photo || voice) {
                m.bind(7, photo ? "demo-photo" : "demo-voice");
            } else {
                // Binds NULL, which is how messageOf recognises a message without media.
                m.bind(7);
            }
            // Spread over four days, so that the conversation has several day labels.
            m.bind(5, start.addSecs(static_cast<qint64>(n) * (345600 / count) + i * 60).toString(Qt::ISODate).toStdString());
            m.exec();
        }
    }
    // Saved together with the messages, so an interrupted run leaves neither and the next call
    // adds them from the start instead of doubling them.
    setMeta("qvo.messaging.screen", "1");
    tx.commit();
}

// The cursor is the id of a conversation's newest message, and the list runs from the newest down.
// A conversation that receives a message between two pages therefore moves to the top of the list
// and isn't met again further down.
json SimulatorStore::chatContacts(const std::string& deviceToken, const std::string& sessionToken,
                                  const std::map<std::string, std::string>& params) {
    std::lock_guard lock(_mutex);
    requireMessaging(deviceToken, sessionToken);
    ensureChatScreenDemo();
    // A missing parameter reads as an empty text. Where the difference matters, the code asks
    // params.contains instead.
    const auto param = [&](const char* name) {
        const auto found = params.find(name);
        return found == params.end() ? std::string() : found->second;
    };
    const std::string area = param("area");
    if (area != "client" && area != "delivery") {
        throw ApiError(400, "invalid_request", "Paramètre invalide : area.");
    }
    const std::string filter = param("filter").empty() ? "all" : param("filter");
    if (filter != "all" && filter != "unread") {
        throw ApiError(400, "invalid_request", "Paramètre invalide : filter.");
    }
    // Folding the case on both sides lets "CLIENT 3" find "Client 3", and also "Client 30". An
    // empty search keeps everyone.
    const QString search = QString::fromStdString(param("q")).trimmed().toCaseFolded();
    std::optional<std::int64_t> before;
    // Tested by presence, so a "before" sent without a value is refused rather than taken as the
    // first page.
    if (params.contains("before")) {
        before = idParameter(param("before"), "before", false);
    }
    // One row per contact, joined to the message with the highest id of that conversation; a
    // contact without any message has no such row and isn't listed. The unread count takes only
    // messages the vendor received.
    SQLite::Statement q(*_db, "SELECT c.kind,c.peer_id,c.name,c.avatar_key,m.id,m.type,m.text,m.created_at,"
                              "(SELECT count(*) FROM qvo_chat_messages u WHERE u.area=c.area AND u.kind=c.kind AND "
                              "u.peer_id=c.peer_id AND u.mine=0 AND u.read=0) "
                              "FROM qvo_chat_contacts c JOIN qvo_chat_messages m ON m.id=(SELECT max(id) FROM "
                              "qvo_chat_messages x WHERE x.area=c.area AND x.kind=c.kind AND x.peer_id=c.peer_id) "
                              "WHERE c.area=? ORDER BY m.id DESC");
    q.bind(1, area);
    json items = json::array();
    bool more = false;
    std::int64_t lastId = 0;
    while (q.executeStep()) {
        const std::int64_t id = q.getColumn(4).getInt64();
        const std::int64_t unread = q.getColumn(8).getInt64();
        const QString name = QString::fromStdString(q.getColumn(2).getString());
        // Rows are skipped before they are counted, so a page is filled with 25 matching contacts
        // and not with what remains of 25 rows.
        if ((before && id >= *before) || (filter == "unread" && unread == 0) ||
            (!search.isEmpty() && !name.toCaseFolded().contains(search))) {
            continue;
        }
        // A 26th match proves that another page exists; it isn't sent, and the next page starts
        // with it. With 30 matches the first page has 25 rows and a cursor, the second has 5 and
        // none. With exactly 25 there is no cursor.
        if (items.size() == kContactsPage) {
            more = true;
            break;
        }
        const std::string type = q.getColumn(5).getString();
        // The preview is filled for text messages only. For a photo or a voice message it is empty
        // and preview_type tells the screen what to show.
        json row = {{"kind", q.getColumn(0).getString()},
                    {"peer_id", q.getColumn(1).getInt64()},
                    {"name", name.toStdString()},
                    {"preview", type == "text" ? q.getColumn(6).getString() : std::string()},
                    {"preview_type", type},
                    {"last_at", q.getColumn(7).getString()},
                    {"unread", unread}};
        // The key is left out for a contact without an avatar.
        if (const std::string avatar = q.getColumn(3).getString(); !avatar.empty()) {
            row["avatar_key"] = avatar;
        }
        items.push_back(std::move(row));
        lastId = id;
    }
    // Hashes the rows of this page, so it changes with any name, preview, time or unread count on
    // it. Another cursor, search or filter usually gives another revision, so a revision belongs
    // to one request.
    const std::string revision = crypto::toHex(crypto::sha256(items.dump()));
    json answer = {{"area", area},         {"vendor_id", kVendor}, {"sync_protocol", _options.messagingProtocol},
                   {"revision", revision}, {"stale", false},       {"unchanged", false}};
    answer["next_before"] = more ? json(std::to_string(lastId)) : json();
    // The register already holds these rows, so they aren't sent again. The cursor and the other
    // fields are answered all the same.
    if (param("if_none_match") == revision) {
        answer["unchanged"] = true;
        answer["items"] = json::array();
    } else {
        answer["items"] = std::move(items);
    }
    return answer;
}

// Answers one page of a conversation and, if asked, compares the ids a register holds with the
// stored messages. Whatever direction the page was read in, its items go out from the oldest to
// the newest.
json SimulatorStore::chatThread(const std::string& deviceToken, const std::string& sessionToken,
                                const std::map<std::string, std::string>& params) {
    std::lock_guard lock(_mutex);
    requireMessaging(deviceToken, sessionToken);
    ensureChatScreenDemo();
    const auto param = [&](const char* name) {
        const auto found = params.find(name);
        return found == params.end() ? std::string() : found->second;
    };
    const std::string area = param("area");
    const std::string kind = param("kind");
    // Zero is let through here because it is the platform conversation's id; requireTarget then
    // refuses it for the other kinds.
    const std::int64_t peer = idParameter(param("peer_id"), "peer_id", true);
    requireTarget(area, kind, peer);
    const bool older = params.contains("before_id");
    const bool newer = params.contains("after_id");
    const std::int64_t beforeId = older ? idParameter(param("before_id"), "before_id", false) : 0;
    // after_id may be 0, which reads the conversation from its first message. before_id may not,
    // since no page could lie before it.
    const std::int64_t afterId = newer ? idParameter(param("after_id"), "after_id", true) : 0;
    const char* columns = "SELECT id,mine,read,type,text,created_at,media_key,mime FROM qvo_chat_messages "
                          "WHERE area=? AND kind=? AND peer_id=? ";
    // An older page is read downwards to get the 50 messages nearest the cursor: with ids 1 to 120
    // and before_id 71 it holds 70 down to 21. A newer page is read upwards for the same reason.
    // If both cursors are sent, before_id decides.
    std::string sql = columns;
    if (older) {
        sql += "AND id<? ORDER BY id DESC LIMIT 50";
    } else if (newer) {
        sql += "AND id>? ORDER BY id ASC LIMIT 50";
    } else {
        sql += "ORDER BY id DESC LIMIT 50";
    }
    SQLite::Statement q(*_db, sql);
    q.bind(1, area);
    q.bind(2, kind);
    q.bind(3, peer);
    // The fourth placeholder exists only in the queries with a cursor; binding it on the plain one
    // would throw.
    if (older || newer) {
        q.bind(4, older ? beforeId : afterId);
    }
    std::vector<json> items;
    while (q.executeStep()) {
        items.push_back(messageOf(q));
    }
    // Puts the pages read downwards into ascending order. The cursors below rely on the front
    // being the oldest message and the back the newest.
    std::sort(items.begin(), items.end(), [](const json& a, const json& b) { return a["id"] < b["id"]; });
    const std::int64_t oldest = items.empty() ? (older ? beforeId : 0) : items.front()["id"].get<std::int64_t>();
    // Counts what lies before this page. In the example above the oldest message is 21, so 20
    // remain and has_more is true. It speaks of older messages even when the page was asked for
    // with after_id.
    SQLite::Statement earlier(*_db, "SELECT count(*) FROM qvo_chat_messages WHERE area=? AND kind=? AND peer_id=? "
                                    "AND id<?");
    earlier.bind(1, area);
    earlier.bind(2, kind);
    earlier.bind(3, peer);
    earlier.bind(4, oldest);
    earlier.executeStep();
    // The highest id among the vendor's own messages that have been read, or 0 if none has.
    SQLite::Statement through(*_db, "SELECT coalesce(max(id),0) FROM qvo_chat_messages WHERE area=? AND kind=? AND "
                                    "peer_id=? AND mine=1 AND read=1");
    through.bind(1, area);
    through.bind(2, kind);
    through.bind(3, peer);
    through.executeStep();
    // The option makes the thread answer with another vendor id than the contact list does, so
    // that the register can be tried against such a mismatch.
    const std::int64_t vendor = _options.messagingThreadOtherVendor ? kVendor + 1 : kVendor;
    json answer = {{"area", area},
                   {"kind", kind},
                   {"peer_id", peer},
                   {"vendor_id", vendor},
                   {"items", items},
                   {"has_more", !items.empty() && earlier.getColumn(0).getInt64() > 0},
                   {"can_send", true},
                   {"can_delete", true},
                   {"can_upload", true},
                   {"read_through_id", through.getColumn(0).getInt64()},
                   {"sync_protocol", _options.messagingProtocol},
                   {"stale", _options.messagingStalePages}};
    if (!items.empty()) {
        answer["next_before"] = std::to_string(items.front()["id"].get<std::int64_t>());
        answer["next_after"] = std::to_string(items.back()["id"].get<std::int64_t>());
    } else if (newer) {
        // An empty newer page returns the cursor it was given, so a register that polls keeps its
        // place. The other empty pages carry no cursor.
        answer["next_after"] = std::to_string(afterId);
    }
    // Runs only from protocol 2 on and only when ids were sent; otherwise the three lists are
    // missing from the answer instead of being empty.
    if (_options.messagingProtocol >= 2 && params.contains("known_ids") && !param("known_ids").empty()) {
        // The set drops duplicates and sorts the ids, so the limit of 50 applies to distinct ids.
        std::set<std::int64_t> known;
        for (const auto& part : QString::fromStdString(param("known_ids")).split(QLatin1Char(','))) {
            known.insert(idParameter(part.toStdString(), "known_ids", false));
            if (known.size() > 50) {
                throw ApiError(400, "invalid_request", "Paramètre invalide : known_ids.");
            }
        }
        json checked = json::array();
        json deleted = json::array();
        json read = json::array();
        for (const auto id : known) {
            checked.push_back(id);
            // The search is limited to this conversation, so an id that belongs to another one is
            // reported as deleted too. If 5, 6 and 7 are sent, 6 is gone and 7 is read, the answer
            // has checked 5, 6, 7, deleted 6 and read 7; 5 is still there and unread.
            SQLite::Statement m(*_db, "SELECT read FROM qvo_chat_messages WHERE id=? AND area=? AND kind=? AND "
                                      "peer_id=?");
            m.bind(1, id);
            m.bind(2, area);
            m.bind(3, kind);
            m.bind(4, peer);
            if (!m.executeStep()) {
                deleted.push_back(id);
            } else if (m.getColumn(0).getInt() != 0) {
                read.push_back(id);
            }
        }
        answer["checked_ids"] = checked;
        answer["deleted_ids"] = deleted;
        answer["read_ids"] = read;
    }
    return answer;
}

// Changes a message from outside the register, as if the other side had read or removed it. It
// needs the demo token instead of a device and a session. An empty token is refused first, so it
// can't match a demo token that was not set.
json SimulatorStore::changeDemoMessage(const std::string& token, const json& body, bool remove) {
    std::lock_guard lock(_mutex);
    if (token.empty() || token != _messagingDemoToken) {
        throw ApiError(401, "device_unauthorized", "Jeton de démonstration inconnu.");
    }
    if (!body.is_object() || !body.value("id", json()).is_number_integer()) {
        throw ApiError(400, "invalid_request", "Paramètre invalide : id.");
    }
    SQLite::Statement m(*_db, remove ? "DELETE FROM qvo_chat_messages WHERE id=?"
                                     : "UPDATE qvo_chat_messages SET read=1 WHERE id=?");
    m.bind(1, body.at("id").get<std::int64_t>());
    // exec returns the number of rows matched. Marking a message read twice succeeds both times,
    // while deleting it twice answers 404 the second time.
    if (m.exec() == 0) {
        throw ApiError(404, "not_found", "Message inconnu.");
    }
    return {{"id", body.at("id")}, {remove ? "deleted" : "read", true}};
}

json SimulatorStore::chatRead(const std::string& deviceToken, const std::string& sessionToken, const json& body) {
    std::lock_guard lock(_mutex);
    requireMessaging(deviceToken, sessionToken);
    // The object test comes first because value() throws on anything else. A missing field becomes
    // null and fails its type test, so it gets the same 400 as a wrong one.
    if (!body.is_object() || !body.value("area", json()).is_string() || !body.value("kind", json()).is_string() ||
        !body.value("peer_id", json()).is_number_integer() || !body.value("message_ids", json()).is_array() ||
        body.at("message_ids").size() > 50) {
        throw ApiError(400, "invalid_request", "Corps invalide.");
    }
    const std::string area = body.at("area").get<std::string>();
    const std::string kind = body.at("kind").get<std::string>();
    const std::int64_t peer = body.at("peer_id").get<std::int64_t>();
    requireTarget(area, kind, peer);
    for (const auto& id : body.at("message_ids")) {
        if (!id.is_number_integer()) {
            throw ApiError(400, "invalid_request", "Corps invalide.");
        }
        // Only received messages of this conversation change. An id from elsewhere, or one of the
        // vendor's own messages, matches no row and is passed over without an error, and a
        // repeated receipt changes nothing more.
        SQLite::Statement m(*_db, "UPDATE qvo_chat_messages SET read=1 WHERE id=? AND area=? AND kind=? AND "
                                  "peer_id=? AND mine=0");
        m.bind(1, id.get<std::int64_t>());
        m.bind(2, area);
        m.bind(3, kind);
        m.bind(4, peer);
        m.exec();
    }
    // Counts the whole area or just this conversation. The two extra conditions stand last in the
    // text, so the area keeps placeholder 1 in both queries.
    const auto unreadOf = [&](bool thread) {
        SQLite::Statement c(*_db, thread ? "SELECT count(*) FROM qvo_chat_messages WHERE area=? AND mine=0 AND read=0 "
                                           "AND kind=? AND peer_id=?"
                                         : "SELECT count(*) FROM qvo_chat_messages WHERE area=? AND mine=0 AND read=0");
        c.bind(1, area);
        if (thread) {
            c.bind(2, kind);
            c.bind(3, peer);
        }
        c.executeStep();
        return c.getColumn(0).getInt64();
    };
    // Counted after the updates: with 7 unread in the area, 3 of them here, reading 2 answers
    // unread 5 and thread_unread 1.
    return {{"area", area}, {"unread", unreadOf(false)}, {"thread_unread", unreadOf(true)}};
}

} // namespace tlr::sim

namespace tlr::sim {

namespace {

// Builds a refusal as a reply instead of an exception, so the action's caller gets a "rejected"
// state in the same shape as an "applied" one.
json chatRejected(const char* message) {
    return {{"state", "rejected"}, {"code", "invalid_request"}, {"message", message}};
}

} // namespace

// The message just stored, as a thread lists it, with the upload's own fields beside it.
json SimulatorStore::applyChatUpload(const json& metadata, const std::string& fileName, const std::string& mediaKey,
                                     const std::string& mime) {
    // The conversation isn't checked here, so area, kind and peer must already have passed the
    // rules of requireTarget.
    const std::string area = metadata.value("area", std::string());
    const std::string kind = metadata.value("kind", std::string());
    const std::int64_t peer = metadata.value("peer_id", std::int64_t{0});
    // Anything but "image" is stored as audio; the media_kind in the reply keeps the word that was
    // sent.
    const std::string type = metadata.value("media_kind", std::string()) == "image" ? "image" : "audio";
    // Stored as the vendor's own and not yet read, so it doesn't raise the unread counts, which
    // take received messages only.
    SQLite::Statement m(*_db, "INSERT INTO qvo_chat_messages(area,kind,peer_id,mine,read,type,text,created_at,mime,"
                              "media_key) VALUES(?,?,?,1,0,?,?,?,?,?)");
    m.bind(1, area);
    m.bind(2, kind);
    m.bind(3, peer);
    m.bind(4, type);
    m.bind(5, metadata.value("message", std::string()));
    m.bind(6, QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString());
    m.bind(7, mime);
    m.bind(8, mediaKey);
    m.exec();
    // The row is read back so that the reply has the form a thread gives it. The rowid is that of
    // the connection's last insert, so no other insert may come between the two statements.
    SQLite::Statement q(*_db, "SELECT id,mine,read,type,text,created_at,media_key,mime FROM qvo_chat_messages "
                              "WHERE id=?");
    q.bind(1, _db->getLastInsertRowid());
    q.executeStep();
    json message = messageOf(q);
    message["area"] = area;
    message["kind"] = kind;
    message["peer_id"] = peer;
    message["message"] = metadata.value("message", std::string());
    message["media_kind"] = metadata.value("media_kind", std::string());
    message["media_key"] = mediaKey;
    message["mime_type"] = mime;
    message["file_name"] = fileName;
    return {{"state", "applied"}, {"data", {{"area", area}, {"kind", kind}, {"peer_id", peer}, {"message", message}}}};
}

json SimulatorStore::applyChatAction(const std::string& action, const json& request) {
    const std::string area = request.value("area", std::string());
    const std::string kind = request.value("kind", std::string());
    // When the field is missing this refers to a temporary null, which the const reference keeps
    // alive until the method ends. The type test then refuses it.
    const json& peerValue = request.contains("peer_id") ? request.at("peer_id") : json();
    if (!peerValue.is_number_integer()) {
        return chatRejected("Conversation inconnue.");
    }
    const std::int64_t peer = peerValue.get<std::int64_t>();
    // requireTarget reports by throwing; here a wrong conversation has to become a rejected reply
    // like the other refusals.
    try {
        requireTarget(area, kind, peer);
    } catch (const ApiError&) {
        return chatRejected("Conversation inconnue.");
    }
    if (action == "chat.send") {
        const json& text = request.contains("message") ? request.at("message") : json();
        // size() counts bytes of UTF-8, so the limit is 16000 bytes: an accented letter such as
        // "é" uses two of them.
        if (!text.is_string() || text.get<std::string>().empty() || text.get<std::string>().size() > 16000) {
            return chatRejected("Message vide ou trop long.");
        }
        SQLite::Statement m(*_db, "INSERT INTO qvo_chat_messages(area,kind,peer_id,mine,read,type,text,created_at,"
                                  "mime) VALUES(?,?,?,1,0,'text',?,?,'')");
        m.bind(1, area);
        m.bind(2, kind);
        m.bind(3, peer);
        m.bind(4, text.get<std::string>());
        m.bind(5, QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString());
        m.exec();
        // Reading the row back gives the register the id and the time under which the message was
        // stored.
        SQLite::Statement q(*_db, "SELECT id,mine,read,type,text,created_at,media_key,mime FROM qvo_chat_messages "
                                  "WHERE id=?");
        q.bind(1, _db->getLastInsertRowid());
        q.executeStep();
        return {{"state", "applied"},
                {"data", {{"area", area}, {"kind", kind}, {"peer_id", peer}, {"message", messageOf(q)}}}};
    }
    if (action == "chat.delete") {
        const json& ids = request.contains("message_ids") ? request.at("message_ids") : json();
        // Between 1 and 50 ids are taken, and confirm must be true; a request without it deletes
        // nothing.
        if (!ids.is_array() || ids.empty() || ids.size() > 50 || request.value("confirm", false) != true) {
            return chatRejected("Demande de suppression invalide.");
        }
        std::int64_t deleted = 0;
        for (const json& id : ids) {
            if (!id.is_number_integer()) {
                return chatRejected("Demande de suppression invalide.");
            }
            // Messages of both sides can be deleted, but only inside the named conversation. An id
            // that is already gone removes no row and isn't an error: of three ids with one
            // missing, deleted answers 2.
            SQLite::Statement d(*_db, "DELETE FROM qvo_chat_messages WHERE id=? AND area=? AND kind=? AND peer_id=?");
            d.bind(1, id.get<std::int64_t>());
            d.bind(2, area);
            d.bind(3, kind);
            d.bind(4, peer);
            deleted += d.exec();
        }
        return {{"state", "applied"},
                {"data", {{"area", area}, {"kind", kind}, {"peer_id", peer}, {"deleted", deleted}}}};
    }
    // Reached only with a valid conversation, since that is checked before the action. The code
    // differs from chatRejected's, so an unknown action can be told from a bad request.
    return {{"state", "rejected"}, {"code", "qvo_unknown_action"}, {"message", "Action inconnue de la plateforme."}};
}

} // namespace tlr::sim
