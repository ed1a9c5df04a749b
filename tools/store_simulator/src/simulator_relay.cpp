// The marketplace workspace as the simulator relays it: one demo vendor with its media (each with a preview),
// chat media and an avatar, and the uploads the register sends, kept byte for byte in the store's database.

#include "simulator_store.h"

#include "demo_shop.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/qvo_messaging_bytes.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <QDateTime>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include "tlr_domain/std_regex.h"
#include <tuple>
#include <utility>
#include <vector>

using nlohmann::json;

namespace tlr::sim {

namespace {

// The caps are inclusive. A chat file of exactly 4,194,304 bytes passes and one more byte is
// refused, so the largest chat body accepted is 4 + 32,768 + 4,194,304 = 4,227,076 bytes.
constexpr std::size_t kMaxChatMetadataBytes = 32'768;
constexpr std::size_t kMaxChatFileBytes = 4'194'304;
constexpr std::size_t kMaxWorkspaceFileBytes = 52'428'800;
constexpr std::size_t kMaxVerificationBytes = 8'388'608;

// The number also appears inside the literal "vendor-501", written twice in
// ensureMarketplaceRelay; change them together.
constexpr std::int64_t kDemoVendorId = 501;

// Built from pointer and length, so zero bytes inside a file survive. The result is a copy because
// SQLite's pointer stops being valid once the statement steps again or is destroyed.
std::string blobText(const SQLite::Column& column) {
    return std::string(static_cast<const char*>(column.getBlob()), static_cast<std::size_t>(column.getBytes()));
}

// SQLiteCpp's bind copies the bytes, which is why the seeding code can pass a temporary. The
// length is narrowed to int; the upload caps stay far below that type's limit.
void bindBlob(SQLite::Statement& statement, int index, const std::string& bytes) {
    statement.bind(index, bytes.data(), static_cast<int>(bytes.size()));
}

// A short valid WAV file: a silent voice message.
std::string silentWav(std::uint32_t samples) {
    // The brace list of characters keeps zero bytes, which a C string would cut off. 8,000 is
    // 0x1F40 and comes out as 40 1F 00 00.
    const auto le32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                           static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
    };
    const auto le16 = [](std::uint16_t v) {
        return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
    };
    const std::uint32_t dataBytes = samples * 2;
    // The RIFF size leaves out its own first 8 bytes. The 36 is "WAVE" (4), the whole fmt chunk
    // (24) and the data chunk's header (8).
    std::string out = "RIFF" + le32(36 + dataBytes) + "WAVE";
    // A 16-byte format block: PCM, one channel, 8,000 samples per second, 16,000 bytes per second,
    // 2 bytes per sample frame, 16 bits. The byte rate must stay equal to sample rate times frame
    // size if either changes.
    out += "fmt " + le32(16) + le16(1) + le16(1) + le32(8000) + le32(16000) + le16(2) + le16(16);
    out += "data" + le32(dataBytes) + std::string(dataBytes, '\0');
    return out;
}

// Returned rather than thrown, so that each place of use shows its own throw. It covers faults in
// the framing and the metadata; size and file type have their own codes.
ApiError badChatUpload() {
    return ApiError(400, "invalid_chat_upload", "Pièce jointe de discussion mal formée.");
}

// The type test must come first, because get_ref throws when the value is not a string.
bool isText(const json& value) {
    return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// The string must hold at least 4 bytes; chatUpload checks that first. Going through unsigned char
// stops a byte such as 0x80 from being sign-extended over the higher bits. The bytes 00 00 01 2C
// give 300.
std::uint32_t bigEndian32(const std::string& bytes) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3]));
}

} // namespace

// Creates the tables on each call but seeds the demo data once, using the "qvo_vendor" entry as
// the marker. Marker and rows share one transaction, so a failure halfway leaves neither and the
// next call starts again. No lock is taken here.
void SimulatorStore::ensureMarketplaceRelay() {
    SQLite::Transaction tx(*_db);
    // operation_id may be NULL in qvo_media because the seeded media come from no operation, and
    // SQLite's UNIQUE accepts several NULLs. In qvo_chat_uploads an empty receipt, not NULL, means
    // that no answer has been kept yet.
    _db->exec(R"SQL(
CREATE TABLE IF NOT EXISTS qvo_media(id INTEGER PRIMARY KEY, file_name TEXT NOT NULL, data BLOB NOT NULL,
  preview BLOB, operation_id TEXT UNIQUE, created_at TEXT, received_at TEXT);
CREATE TABLE IF NOT EXISTS qvo_verification_documents(id INTEGER PRIMARY KEY, operation_id TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL, file_name TEXT NOT NULL, data BLOB NOT NULL, received_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS qvo_chat_media(media_key TEXT PRIMARY KEY, mime_type TEXT NOT NULL, data BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS qvo_chat_avatars(avatar_key TEXT PRIMARY KEY, mime_type TEXT NOT NULL,
  data BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS qvo_chat_uploads(id INTEGER PRIMARY KEY, operation_id TEXT NOT NULL UNIQUE,
  metadata TEXT NOT NULL, file_name TEXT NOT NULL, media_key TEXT NOT NULL REFERENCES qvo_chat_media(media_key),
  receipt TEXT NOT NULL);
)SQL");
    // The commit is needed even though nothing is seeded: without it the transaction would roll
    // back on return, along with any table just created.
    if (optionalMeta("qvo_vendor")) {
        tx.commit();
        return;
    }
    setMeta("qvo_vendor", canonicalJson(json{{"id", kDemoVendorId},
                                             {"name", "Boutique Awa"},
                                             {"store_slug", "boutique-awa"},
                                             {"avatar_key", "vendor-501"}}));
    // Catalogue media, each with its preview.
    const std::vector<std::pair<std::string, std::uint32_t>> media = {
        {"riz-parfume.png", 0xE8DCC0}, {"huile-arachide.png", 0xE6B422}, {"telephone-4g.png", 0x1C7ED6}};
    // The columns left out stay NULL: a seeded medium has no operation, no creation date and no
    // reception date.
    for (const auto& [name, colour] : media) {
        SQLite::Statement q(*_db, "INSERT INTO qvo_media(file_name,data,preview) VALUES(?,?,?)");
        q.bind(1, name);
        bindBlob(q, 2, solidPng(colour, 96));
        bindBlob(q, 3, solidPng(colour, 24));
        q.exec();
    }
    // Chat media of a customer conversation: a photo and a voice message.
    const std::vector<std::tuple<std::string, std::string, std::string>> chat = {
        {"demo-photo", "image/png", solidPng(0x2F9E44, 48)}, {"demo-voice", "audio/wav", silentWav(4'000)}};
    for (const auto& [key, type, bytes] : chat) {
        SQLite::Statement q(*_db, "INSERT INTO qvo_chat_media(media_key,mime_type,data) VALUES(?,?,?)");
        q.bind(1, key);
        q.bind(2, type);
        bindBlob(q, 3, bytes);
        q.exec();
    }
    // "vendor-501" has to match the avatar_key of the vendor entry above, or the vendor's picture
    // would not be found by chatAvatar.
    for (const auto& [key, colour] :
         std::vector<std::pair<std::string, std::uint32_t>>{{"vendor-501", 0xF08C00}, {"customer-42", 0x7048E8}}) {
        SQLite::Statement q(*_db, "INSERT INTO qvo_chat_avatars(avatar_key,mime_type,data) VALUES(?,'image/png',?)");
        q.bind(1, key);
        bindBlob(q, 2, solidPng(colour, 32));
        q.exec();
    }
    tx.commit();
}

BinaryReply SimulatorStore::chatMedia(const std::string& deviceToken, const std::string& sessionToken,
                                      const std::string& mediaKey) {
    std::lock_guard lock(_mutex);
    requireSignedIn(deviceToken, sessionToken);
    SQLite::Statement q(*_db, "SELECT mime_type,data FROM qvo_chat_media WHERE media_key=?");
    q.bind(1, mediaKey);
    // An empty key skips the query and gets the same 404 as an unknown one.
    if (mediaKey.empty() || !q.executeStep()) {
        throw ApiError(404, "qvo_media_not_found", "Média de discussion introuvable.");
    }
    return {q.getColumn(0).getString(), blobText(q.getColumn(1))};
}

BinaryReply SimulatorStore::chatAvatar(const std::string& deviceToken, const std::string& sessionToken,
                                       const std::string& avatarKey) {
    std::lock_guard lock(_mutex);
    requireSignedIn(deviceToken, sessionToken);
    SQLite::Statement q(*_db, "SELECT mime_type,data FROM qvo_chat_avatars WHERE avatar_key=?");
    q.bind(1, avatarKey);
    if (avatarKey.empty() || !q.executeStep()) {
        throw ApiError(404, "qvo_avatar_not_found", "Photo de profil introuvable.");
    }
    return {q.getColumn(0).getString(), blobText(q.getColumn(1))};
}

BinaryReply SimulatorStore::workspaceMedia(const std::string& deviceToken, const std::string& sessionToken,
                                           const std::string& mediaId, bool preview) {
    std::lock_guard lock(_mutex);
    requireSignedIn(deviceToken, sessionToken);
    // One to 18 digits without a leading zero. The largest id is therefore
    // 999,999,999,999,999,999, which fits in 64 bits, so the stoll below cannot overflow. Widening
    // the pattern would lose that guarantee.
    static const std::regex shape("^[1-9][0-9]{0,17}$");
    if (!std::regex_match(mediaId, shape)) {
        throw ApiError(400, "invalid_media_id", "Identifiant invalide : media_id.");
    }
    SQLite::Statement q(*_db, "SELECT data,preview FROM qvo_media WHERE id=?");
    q.bind(1, static_cast<std::int64_t>(std::stoll(mediaId)));
    if (!q.executeStep()) {
        throw ApiError(404, "qvo_media_not_found", "Média introuvable.");
    }
    // Files stored by workspaceUpload get no preview, so asking for one ends here, with a code
    // that tells this case apart from an unknown medium.
    if (preview && q.getColumn(1).isNull()) {
        throw ApiError(404, "qvo_preview_not_found", "Aperçu indisponible pour ce média.");
    }
    // qvo_media keeps no MIME type, hence the generic one. The column index follows the SELECT:
    // data is 0, preview is 1.
    return {"application/octet-stream", blobText(q.getColumn(preview ? 1 : 0))};
}

// Takes the body apart and validates it, answers from a kept receipt if the operation already has
// one, and otherwise stores the file and ends as rejected, uncertain or applied. The operation id
// is what makes a repeated send harmless: it decides between replaying, resuming and creating.
json SimulatorStore::chatUpload(const std::string& deviceToken, const std::string& sessionToken,
                                const std::string& fileName, const std::string& body) {
    std::lock_guard lock(_mutex);
    requireSignedIn(deviceToken, sessionToken);

    // 4-byte big-endian length, that many bytes of metadata JSON, then at least one byte of file.
    if (body.size() < 4) {
        throw badChatUpload();
    }
    const std::size_t metadataLength = bigEndian32(body);
    // The limit is tested before the sum, so 4 + length + 1 stays small. With a length of 300 the
    // body needs at least 305 bytes, the last of them being the file's first byte.
    if (metadataLength == 0 || metadataLength > kMaxChatMetadataBytes || body.size() < 4 + metadataLength + 1) {
        throw badChatUpload();
    }
    // This exact text, not a rewritten form of the parsed JSON, is what goes into the metadata
    // column.
    const std::string metadataText = body.substr(4, metadataLength);
    const std::string file = body.substr(4 + metadataLength);
    if (file.size() > kMaxChatFileBytes) {
        throw ApiError(413, "payload_too_large", "La pièce jointe dépasse 4 Mo.");
    }
    json metadata;
    try {
        metadata = parseJson(metadataText);
    } catch (const DomainError&) {
        throw badChatUpload();
    }
    // value() throws on anything but an object, so the type is asked first; a non-object gets an
    // empty area and is refused just below.
    const auto area = metadata.is_object() ? metadata.value("area", std::string()) : std::string();
    // On a non-const object, operator[] adds a null for a missing key, and null fails each of
    // these tests. The object test must stay first for that to work. The message may be an empty
    // string, but it has to be present.
    if (!metadata.is_object() || !isText(metadata["operation_id"]) || !isText(metadata["created_at"]) ||
        (area != "client" && area != "delivery") || !isText(metadata["kind"]) ||
        !metadata["peer_id"].is_number_integer() || !metadata["message"].is_string() ||
        !isText(metadata["media_kind"])) {
        throw badChatUpload();
    }
    // The type comes from the file's own bytes; neither the file name nor the metadata has a say
    // in it.
    std::string mime;
    try {
        mime = qvoMessagingMime(file);
    } catch (const DomainError&) {
        throw ApiError(415, "qvo_chat_binary", "Le fichier joint n’est ni une image ni un son pris en charge.");
    }

    const std::string operationId = metadata["operation_id"].get<std::string>();
    SQLite::Statement known(*_db, "SELECT receipt FROM qvo_chat_uploads WHERE operation_id=?");
    known.bind(1, operationId);
    // A row with an empty receipt means that the file came before but the send was left undecided.
    // The flag then picks UPDATE over INSERT below, since operation_id is unique.
    const bool uploadedBefore = known.executeStep();
    if (uploadedBefore && !known.getColumn(0).getString().empty()) {
        return json::parse(known.getColumn(0).getString()); // the same send again: the same message
    }
    // The send this file belongs to, when an earlier upload of it was left undecided.
    SQLite::Statement operation(*_db, "SELECT state,receipt FROM qvo_operations WHERE operation_id=?");
    operation.bind(1, operationId);
    const bool recorded = operation.executeStep();
    // The operation may have been settled since the first upload. Its receipt is then the answer
    // and the file just received is not stored.
    if (recorded && !operation.getColumn(1).isNull()) {
        return json::parse(operation.getColumn(1).getString());
    }
    if (recorded && operation.getColumn(0).getString() == "dismissed") {
        return {{"state", "dismissed"}};
    }

    // The file, the upload row, the receipt and the operation's state change together. Each of the
    // three exits below commits; an exception, for instance from applyChatUpload, rolls everything
    // back.
    SQLite::Transaction tx(*_db);
    const std::string mediaKey = "chat-" + newId();
    // Inserted before the upload row because that row's media_key refers to this table.
    SQLite::Statement media(*_db, "INSERT INTO qvo_chat_media(media_key,mime_type,data) VALUES(?,?,?)");
    media.bind(1, mediaKey);
    media.bind(2, mime);
    bindBlob(media, 3, file);
    media.exec();
    // Both statements take their parameters in the same order, with operation_id fourth, so the
    // binds below serve either one.
    SQLite::Statement message(*_db, uploadedBefore ? "UPDATE qvo_chat_uploads SET metadata=?,file_name=?,media_key=? "
                                                     "WHERE operation_id=?"
                                                   : "INSERT INTO qvo_chat_uploads(metadata,file_name,media_key,"
                                                     "operation_id,receipt) VALUES(?,?,?,?,'')");
    message.bind(1, metadataText);
    message.bind(2, fileName);
    message.bind(3, mediaKey);
    message.bind(4, operationId);
    message.exec();
    // Needs the upload row to exist, so it is used after message.exec(). What it keeps is what a
    // later send with the same operation id gets back.
    const auto keepReceipt = [&](const json& receipt) {
        SQLite::Statement keep(*_db, "UPDATE qvo_chat_uploads SET receipt=? WHERE operation_id=?");
        keep.bind(1, canonicalJson(receipt));
        keep.bind(2, operationId);
        keep.exec();
    };
    // Applies to first sends only: with an operation already recorded, the file is the
    // continuation of an undecided send. The refusal is kept as a receipt, so sending again gives
    // the same refusal. It wins over chatUndecided when both options are set.
    if (!recorded && _options.chatReject) {
        const json receipt = {{"state", "rejected"},
                              {"code", "qvo_chat_rejected"},
                              {"message", "La plateforme a refusé cette demande de messagerie."}};
        keepReceipt(receipt);
        tx.commit();
        return receipt;
    }
    // No receipt is kept on this path: the upload row stays at '' and the operation at NULL. When
    // the file comes again, the early answers above do not fire unless the operation was settled
    // or dismissed, "recorded" skips both simulated outcomes, and the send is applied.
    if (!recorded && _options.chatUndecided) {
        // Undecided: listed among the pending operations with its request (and the file's name); with
        // --chat-need-file its resumption asks for the file again.
        json request = metadata;
        request["name"] = fileName;
        SQLite::Statement insert(*_db, "INSERT INTO qvo_operations(operation_id,action,state,created_at,request,"
                                       "receipt) VALUES(?,'chat.send','uncertain',?,?,NULL)");
        insert.bind(1, operationId);
        insert.bind(2, metadata["created_at"].get<std::string>());
        insert.bind(3, canonicalJson(request));
        insert.exec();
        tx.commit();
        return {{"state", "uncertain"}};
    }
    const json receipt = applyChatUpload(metadata, fileName, mediaKey, mime);
    keepReceipt(receipt);
    // A resumed send also closes its operation, with the same receipt text as the upload row.
    if (recorded) {
        SQLite::Statement settle(*_db, "UPDATE qvo_operations SET state='applied',receipt=? WHERE operation_id=?");
        settle.bind(1, canonicalJson(receipt));
        settle.bind(2, operationId);
        settle.exec();
    }
    tx.commit();
    return receipt;
}

// Stores a file once per operation id and answers with a receipt. storedNow may be null and is
// only ever set to true, on a fresh insert, so the caller has to initialise it to false.
json SimulatorStore::workspaceUpload(const std::string& deviceToken, const std::string& sessionToken, bool verification,
                                     const std::string& fileName, const std::string& operationId,
                                     const std::string& createdAt, const std::string& bytes, bool* storedNow) {
    std::lock_guard lock(_mutex);
    requireSignedIn(deviceToken, sessionToken);
    if (operationId.empty() || createdAt.empty()) {
        throw ApiError(400, "invalid_request", "Demande sans identifiant d’opération ni date de création.");
    }
    if (bytes.empty() || bytes.size() > (verification ? kMaxVerificationBytes : kMaxWorkspaceFileBytes)) {
        throw ApiError(413, "payload_too_large",
                       verification ? "Justificatif limité à 8 Mo." : "Fichier limité à 50 Mo.");
    }
    // A table name cannot be bound as a parameter, so it is concatenated; it comes from these
    // literals and never from the request.
    const char* table = verification ? "qvo_verification_documents" : "qvo_media";
    const char* other = verification ? "qvo_media" : "qvo_verification_documents";
    // Describes the request in hand, so it fits a fresh insert only. A repeated request builds its
    // receipt from the stored row instead, and the two shapes must stay the same.
    const auto receiptFor = [&](std::int64_t id) {
        const json item = {{"id", id}, {"file_name", fileName}, {"size", static_cast<std::int64_t>(bytes.size())}};
        json receipt{{"state", "applied"}, {"data", {{verification ? "document" : "media", item}}}};
        if (verification) {
            receipt["data"]["document_id"] = id;
        }
        return receipt;
    };
    {
        // UNIQUE holds within one table, so reuse of an id across the two kinds of upload has to
        // be looked for here.
        SQLite::Statement clash(*_db, std::string("SELECT 1 FROM ") + other + " WHERE operation_id=?");
        clash.bind(1, operationId);
        if (clash.executeStep()) {
            throw ApiError(409, "operation_conflict", "Cette opération a déjà servi à une autre demande.");
        }
    }
    // The same request again (a resumed upload) answers what the first one stored, without storing it twice.
    SQLite::Statement known(*_db,
                            std::string("SELECT id,file_name,length(data) FROM ") + table + " WHERE operation_id=?");
    known.bind(1, operationId);
    // The name and size come from the row, not from this request: a different file under the same
    // id still gets the first one's receipt. length() counts bytes here because the data was bound
    // as a blob.
    if (known.executeStep()) {
        const json item = {{"id", known.getColumn(0).getInt64()},
                           {"file_name", known.getColumn(1).getString()},
                           {"size", known.getColumn(2).getInt64()}};
        json receipt{{"state", "applied"}, {"data", {{verification ? "document" : "media", item}}}};
        if (verification) {
            receipt["data"]["document_id"] = item.at("id");
        }
        // The "receipt IS NULL" condition leaves an operation that already has its answer
        // untouched.
        if (!verification) {
            // The file came again for an operation left undecided: it is settled now, still stored once.
            SQLite::Statement settle(*_db, "UPDATE qvo_operations SET state='applied',receipt=? "
                                           "WHERE operation_id=? AND receipt IS NULL");
            settle.bind(1, canonicalJson(receipt));
            settle.bind(2, operationId);
            settle.exec();
        }
        return receipt;
    }
    const std::string receivedAt = toUtf8(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    // Both column lists follow the same order, so one set of binds serves either table.
    SQLite::Statement insert(*_db, verification ? "INSERT INTO qvo_verification_documents(operation_id,created_at,"
                                                  "file_name,data,received_at) VALUES(?,?,?,?,?)"
                                                : "INSERT INTO qvo_media(operation_id,created_at,file_name,data,"
                                                  "received_at) VALUES(?,?,?,?,?)");
    insert.bind(1, operationId);
    insert.bind(2, createdAt);
    insert.bind(3, fileName);
    bindBlob(insert, 4, bytes);
    insert.bind(5, receivedAt);
    insert.exec();
    // The row id is read before anything else is inserted on this connection, which would replace
    // it.
    const json receipt = receiptFor(_db->getLastInsertRowid());
    if (storedNow != nullptr) {
        *storedNow = true;
    }
    if (!verification) {
        recordUploadOperation(operationId, createdAt, fileName, receipt);
    }
    return receipt;
}

} // namespace tlr::sim
