// The marketplace workspace's byte transfers, through the register's own client, against the simulator process.

#include "simulator_fixture.h"

#include "test_support/await_task.h"
#include "tlr_contracts/qvo_messaging_bytes.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"
#include "tlr_pos_offline/store_client.h"

#include <QBuffer>

#include <functional>

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

namespace tlr::test {
namespace {

// Uploads and downloads files through StoreClient, then checks the simulator's database to see
// that the stored bytes are the ones sent. The fixture pairs a workstation and signs an employee
// in before each test, and keeps both tokens. Well-formed transfers go through the client, with
// blob() reading the matching row straight from SQLite. Requests that must be refused go through
// rawApi(), which reuses the tokens and appends the route to this prefix. Repeated sends reuse one
// operation id, and the receipts and row counts show that nothing was stored twice.
const std::string kWorkspace = "/integrations/solbury/workspace/";

// Fills up to size with bytes computed from their position, so lost, swapped or shifted pieces
// show up in a comparison. The first term alone would repeat every 256 bytes; adding i / 251 moves
// it on: position 0 gives 0, position 256 gives 1. The head counts towards size, and a head longer
// than size comes back whole.
std::string patterned(std::size_t size, std::string head = {}) {
    std::string bytes = std::move(head);
    for (std::size_t i = bytes.size(); i < size; ++i) {
        bytes.push_back(static_cast<char>((i * 131 + i / 251) & 0xFF));
    }
    return bytes;
}

// Just the eight-byte PNG signature followed by the pattern, not an image that could be drawn.
// That is enough for the chat upload, which tells media from other content by the bytes; size
// includes the signature.
std::string pngBytes(std::size_t size) {
    return patterned(size, std::string("\x89PNG\r\n\x1A\n", 8));
}

// The data is set before opening, since QBuffer ignores setData once it is open. The buffer holds
// its own copy of the bytes, but the uploads receive a bare pointer, so the caller must keep the
// returned object until the awaited task has finished.
std::unique_ptr<QBuffer> bufferOf(const std::string& bytes) {
    auto buffer = std::make_unique<QBuffer>();
    buffer->setData(QByteArray::fromStdString(bytes));
    buffer->open(QIODevice::ReadOnly);
    return buffer;
}

// Turns an expected failure into a comparable string. A call that succeeds gives "none", which
// then fails the comparison with the expected code; an exception other than DomainError passes
// through and fails the test by itself.
std::string code(const std::function<void()>& call) {
    try {
        call();
    } catch (const DomainError& e) {
        return e.code();
    }
    return "none";
}

class SimulatorRelayTest : public SimulatorTest {
protected:
    // The order matters: the pairing yields the device token, the client must carry it when the
    // employee logs in, and the login yields the session. The keys end with this method, as the
    // tests below send nothing that needs them again.
    void SetUp() override {
        sim = start();
        client = std::make_unique<StoreClient>(toQString(sim->url()), toQString(sim->pin()));
        const DeviceKeys keys = DeviceKeys::generate();
        const json pairing = awaitTask(client->post(
            "/devices/pair/confirm",
            {{"pairing_code", sim->pairingCode()}, {"name", "Caisse 01"}, {"public_key", keys.publicKey()}}));
        deviceToken = pairing.at("device_token").get<std::string>();
        client->setDeviceToken(deviceToken);
        const json session =
            awaitTask(client->post("/auth/login", {{"username", "moussa"}, {"password", sim->password("moussa")}}));
        sessionToken = session.at("session_token").get<std::string>();
        client->setEmployeeSession(sessionToken);
    }

    // One blob of the simulator's database, read while it runs.
    std::string blob(const std::string& sql, const std::string& key) {
        // A new read-only connection for each call, beside the one the running simulator holds, so
        // the check cannot alter what it inspects.
        SQLite::Database db(dataDir() + "/store.sqlite", SQLite::OPEN_READONLY);
        SQLite::Statement q(db, sql);
        // The key is bound as text even for numeric ids; SQLite converts numeric text when it
        // compares it with an integer column.
        q.bind(1, key);
        if (!q.executeStep()) {
            // A marker instead of an empty string, so that a missing row is not taken for an empty
            // value.
            return "<missing>";
        }
        const SQLite::Column column = q.getColumn(0);
        // The length comes from the column because the data may contain zero bytes. The copy is
        // made here since the pointer belongs to the statement, which ends with this call. Text
        // columns are read the same way, byte for byte.
        return std::string(static_cast<const char*>(column.getBlob()), static_cast<std::size_t>(column.getBytes()));
    }

    // A second client under the same identity, for bodies and headers that StoreClient would not
    // build. It copies the tokens, so it is only useful once SetUp has filled them, and a session
    // later removed from the client stays in it.
    std::unique_ptr<SimulatorApi> rawApi() {
        auto api = std::make_unique<SimulatorApi>(sim->port());
        api->deviceToken = deviceToken;
        api->sessionToken = sessionToken;
        return api;
    }

    // Declared before the client, so it is destroyed after it: the client never outlives the
    // process it talks to.
    std::unique_ptr<SimulatorProcess> sim;
    std::unique_ptr<StoreClient> client;
    std::string deviceToken;
    std::string sessionToken;
};

// Each download is compared with its own column, which would reveal a preview served for a file or
// an avatar for a photo. The MIME type is worked out from the received bytes, not read from a
// header. The last call asks for file 1 again, already served above, so the missing session is the
// only difference.
TEST_F(SimulatorRelayTest, ServesTheDemoVendorsMediaAvatarAndChatMedia) {
    const QByteArray photo = awaitTask(client->chatMedia({{"media_key", "demo-photo"}}));
    EXPECT_EQ(photo.toStdString(), blob("SELECT data FROM qvo_chat_media WHERE media_key=?", "demo-photo"));
    EXPECT_EQ(qvoMessagingMime(photo), "image/png");
    const QByteArray voice = awaitTask(client->chatMedia({{"media_key", "demo-voice"}}));
    EXPECT_EQ(qvoMessagingMime(voice), "audio/wav");
    const QByteArray avatar = awaitTask(client->chatMedia({{"avatar_key", "vendor-501"}}));
    EXPECT_EQ(avatar.toStdString(), blob("SELECT data FROM qvo_chat_avatars WHERE avatar_key=?", "vendor-501"));

    const QByteArray file = awaitTask(client->workspaceFile(1));
    // The second argument asks for the reduced image, which comes from another column of the same
    // row.
    const QByteArray preview = awaitTask(client->workspaceFile(1, true));
    EXPECT_EQ(file.toStdString(), blob("SELECT data FROM qvo_media WHERE id=?", "1"));
    EXPECT_EQ(preview.toStdString(), blob("SELECT preview FROM qvo_media WHERE id=?", "1"));
    EXPECT_LT(preview.size(), file.size());

    EXPECT_EQ(code([&] { awaitTask(client->chatMedia({{"media_key", "nothing"}})); }), "qvo_media_not_found");
    EXPECT_EQ(code([&] { awaitTask(client->workspaceFile(999)); }), "qvo_media_not_found");
    // An employee must be signed in.
    client->setEmployeeSession(std::nullopt);
    EXPECT_EQ(code([&] { awaitTask(client->workspaceFile(1)); }), "session_expired");
}

TEST_F(SimulatorRelayTest, AChatAttachmentIsRecordedExactlyAndServedBack) {
    // Above the 2 MiB of a JSON body: the attachment's own cap applies.
    const std::string bytes = pngBytes(3'000'000);
    // The ordered type keeps the keys as written here, whereas plain json would sort them. The
    // stored metadata is compared with metadata.dump() as text, so a change of order on either
    // side would fail the test.
    const ordered_json metadata = {
        {"operation_id", newId()}, {"created_at", "2026-12-18T09:30:00.000000Z"},
        {"area", "client"},        {"kind", "message"},
        {"peer_id", 42},           {"message", "Voici la photo du sac de riz, « prix réduit »."},
        {"media_kind", "image"}};
    auto file = bufferOf(bytes);
    const json receipt = awaitTask(client->uploadChatFile(QString::fromUtf8("photo du marché.png"), file.get(),
                                                          static_cast<std::int64_t>(bytes.size()), metadata),
                                   60s);
    ASSERT_EQ(receipt.at("state"), "applied") << receipt.dump();
    const json message = receipt.at("data").at("message");
    EXPECT_EQ(message.at("peer_id"), 42);
    EXPECT_EQ(message.at("file_name"), "photo du marché.png");
    const std::string mediaKey = message.at("media_key").get<std::string>();

    const std::string operation = metadata.at("operation_id").get<std::string>();
    EXPECT_EQ(blob("SELECT metadata FROM qvo_chat_uploads WHERE operation_id=?", operation), metadata.dump());
    EXPECT_EQ(blob("SELECT file_name FROM qvo_chat_uploads WHERE operation_id=?", operation), "photo du marché.png");
    // Compared inside EXPECT_TRUE, so that a mismatch does not print three million bytes from each
    // side.
    EXPECT_TRUE(blob("SELECT data FROM qvo_chat_media WHERE media_key=?", mediaKey) == bytes);
    EXPECT_TRUE(awaitTask(client->chatMedia({{"media_key", mediaKey}}), 60s).toStdString() == bytes);

    // The same send again is the same message.
    auto again = bufferOf(bytes);
    // A fresh buffer, to read from the start again, but the very same metadata and so the same
    // operation id. The whole receipt must match, media key included, and the table must still
    // hold one row.
    const json repeated = awaitTask(client->uploadChatFile(QString::fromUtf8("photo du marché.png"), again.get(),
                                                           static_cast<std::int64_t>(bytes.size()), metadata),
                                    60s);
    EXPECT_EQ(repeated, receipt);
    EXPECT_EQ(countRows("SELECT COUNT(*) FROM qvo_chat_uploads"), 1);
}

// A chat body is a four-byte length, that many bytes of JSON metadata, then the file. The rows
// depart from a body that would be accepted, and the count after the loop shows that none of them
// left an upload behind.
TEST_F(SimulatorRelayTest, AMalformedChatBodyIsRefused) {
    auto api = rawApi();
    const std::string path = kWorkspace + "chat-upload";
    const std::string meta = R"({"operation_id":"op-1","created_at":"2026-12-18T09:30:00Z","area":"client",)"
                             R"("kind":"message","peer_id":42,"message":"","media_kind":"image"})";
    // Both words have six letters, and the first "client" in the text is the value of area, so
    // only that value changes.
    std::string wrongArea = meta;
    wrongArea.replace(wrongArea.find("client"), 6, "vendor");
    // The length with its highest byte first: 32'769 is 0x8001 and becomes 00 00 80 01.
    const auto prefix = [](std::uint32_t length) {
        return std::string{static_cast<char>(length >> 24), static_cast<char>((length >> 16) & 0xFF),
                           static_cast<char>((length >> 8) & 0xFF), static_cast<char>(length & 0xFF)};
    };
    const std::string png = pngBytes(100);
    struct Row {
        const char* name;
        std::string body;
        const char* code;
    };
    // lengthPastTheEnd announces 200 bytes beyond the metadata where only two follow, and noFile
    // stops right after the metadata. In notMedia the framing and the metadata are sound and only
    // the file bytes are wrong, which is why its code differs from the others.
    const std::vector<Row> rows = {
        {"tooShort", "\x00\x00", "invalid_chat_upload"},
        {"lengthPastTheEnd", prefix(static_cast<std::uint32_t>(meta.size() + 200)) + meta + "xy",
         "invalid_chat_upload"},
        {"lengthAboveTheCap", prefix(32'769) + std::string(32'769, ' ') + png, "invalid_chat_upload"},
        {"noFile", prefix(static_cast<std::uint32_t>(meta.size())) + meta, "invalid_chat_upload"},
        {"metadataNotJson", prefix(5) + "{nope" + png, "invalid_chat_upload"},
        {"wrongArea", prefix(static_cast<std::uint32_t>(wrongArea.size())) + wrongArea + png, "invalid_chat_upload"},
        {"notMedia", prefix(static_cast<std::uint32_t>(meta.size())) + meta + "plain text", "qvo_chat_binary"},
    };
    for (const Row& row : rows) {
        const ApiReply reply = api->postBytes(path, row.body, "application/vnd.solbury.chat");
        EXPECT_EQ(reply.errorCode(), row.code) << row.name << ": " << reply.raw;
    }
    EXPECT_EQ(countRows("SELECT COUNT(*) FROM qvo_chat_uploads"), 0);

    // The metadata and file are the good ones this time; the content type alone brings the
    // refusal.
    EXPECT_EQ(api->postBytes(path, prefix(static_cast<std::uint32_t>(meta.size())) + meta + png, "application/json")
                  .errorCode(),
              "unsupported_media_type");
}

TEST_F(SimulatorRelayTest, WorkspaceUploadsAreRecordedOncePerOperation) {
    // No image signature here, whatever the .jpg in the name says: unlike the chat upload, this
    // route is expected to take the bytes as they are.
    const std::string bytes = patterned(3'000'000);
    const json request = {{"operation_id", newId()}, {"created_at", "2026-12-18T10:00:00.000000Z"}};
    auto file = bufferOf(bytes);
    const json receipt = awaitTask(
        client->uploadWorkspaceFile("riz 25 kg.jpg", file.get(), static_cast<std::int64_t>(bytes.size()), request),
        60s);
    ASSERT_EQ(receipt.at("state"), "applied") << receipt.dump();
    const std::int64_t id = receipt.at("data").at("media").at("id").get<std::int64_t>();
    const std::string operation = request.at("operation_id").get<std::string>();
    // The recorded time is the one in the request, not the moment of arrival, so a late or resumed
    // upload keeps its date.
    EXPECT_EQ(blob("SELECT created_at FROM qvo_media WHERE operation_id=?", operation), "2026-12-18T10:00:00.000000Z");
    EXPECT_EQ(blob("SELECT file_name FROM qvo_media WHERE operation_id=?", operation), "riz 25 kg.jpg");
    EXPECT_TRUE(blob("SELECT data FROM qvo_media WHERE operation_id=?", operation) == bytes);
    EXPECT_TRUE(awaitTask(client->workspaceFile(id), 60s).toStdString() == bytes);

    // A resumed upload under the same request stores nothing more and answers the same receipt.
    const std::int64_t media = countRows("SELECT COUNT(*) FROM qvo_media");
    auto again = bufferOf(bytes);
    EXPECT_EQ(awaitTask(client->uploadWorkspaceFile("riz 25 kg.jpg", again.get(),
                                                    static_cast<std::int64_t>(bytes.size()), request),
                        60s),
              receipt);
    // Compared with the count taken before the repeat and not with 1, because the table already
    // holds the demo media.
    EXPECT_EQ(countRows("SELECT COUNT(*) FROM qvo_media"), media);

    // A verification document has its own place; the catalogue upload's operation id cannot be reused for it.
    const std::string document = pngBytes(200'000);
    const json verification = {{"operation_id", newId()}, {"created_at", "2026-12-18T10:05:00.000000Z"}};
    auto doc = bufferOf(document);
    // A separate operation id and a separate table, but the same bargain: bytes, name and time are
    // stored as sent.
    const json docReceipt =
        awaitTask(client->uploadVerificationFile("carte d'identité.png", doc.get(), 200'000, verification));
    EXPECT_EQ(docReceipt.at("data").at("document").at("size"), 200'000);
    const std::string docOperation = verification.at("operation_id").get<std::string>();
    EXPECT_TRUE(blob("SELECT data FROM qvo_verification_documents WHERE operation_id=?", docOperation) == document);
    EXPECT_EQ(blob("SELECT created_at FROM qvo_verification_documents WHERE operation_id=?", docOperation),
              "2026-12-18T10:05:00.000000Z");
    EXPECT_EQ(blob("SELECT file_name FROM qvo_verification_documents WHERE operation_id=?", docOperation),
              "carte d'identité.png");
    // This id already belongs to the catalogue upload. Sent again with the same file to the same
    // route it returned the old receipt; with another file for another purpose it is a conflict,
    // so the two kinds of upload share one set of ids.
    auto reused = bufferOf(document);
    EXPECT_EQ(code([&] { awaitTask(client->uploadVerificationFile("x.png", reused.get(), 200'000, request)); }),
              "operation_conflict");
}

TEST_F(SimulatorRelayTest, UploadsNeedTheirHeadersAndJsonBodiesKeepTheirCap) {
    auto api = rawApi();
    // This upload describes itself in x-qvo headers, not in the body. A file name and a time are
    // given but no operation id, without which a repeat could not be recognised.
    const ApiReply missing = api->postBytes(kWorkspace + "upload", "abc", "application/octet-stream",
                                            {{"x-qvo-file-name", "a.bin"}, {"x-qvo-created-at", "t"}});
    EXPECT_EQ(missing.errorCode(), "invalid_request") << missing.raw;

    // The uploads' larger cap is theirs alone: a JSON body above 2 MiB is still refused.
    const std::string big = canonicalJson(json{{"name", std::string(2 * 1024 * 1024, 'a')}});
    // The name alone fills 2 MiB, so the key and punctuation push the body over the cap. It has no
    // pairing code either, yet the answer is about size: the cap is applied before the fields are
    // looked at.
    const ApiReply tooBig = api->postRaw("/devices/pair/confirm", big);
    EXPECT_EQ(tooBig.status, 413) << tooBig.raw;
    EXPECT_EQ(tooBig.errorCode(), "payload_too_large");
}

} // namespace
} // namespace tlr::test
