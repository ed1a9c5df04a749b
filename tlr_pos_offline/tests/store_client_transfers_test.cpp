/*
 * Exercises the store client's file transfers against a fake server: chat and workspace uploads,
 * chat media and workspace downloads, with their size limits, headers, time-outs and failure
 * reports. The StoreClientTransfers fixture gives the client a device token, an employee session
 * and a failure handler that fills `reported` and `reportedMessages`. Tests set routes, run a
 * transfer through awaitTask or failureOf, then compare the recorded requests and the reported
 * codes. Upload sources are either seekable buffers or a ScriptedStream that can pause or fail.
 * The client reads them through raw pointers, so each source has to outlive its transfer.
 */
#include "store_client_fixture.h"

#include "test_support/fault_proxy.h"
#include "test_support/store_envelope.h"

#include <QBuffer>
#include <QIODevice>
#include <QTimer>

#include <functional>

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

namespace tlr::test {
namespace {

// Routes are registered without the "/api/v1" prefix that shows up in the recorded targets.
const std::string kWorkspace = "/integrations/solbury/workspace/";
const std::string kPngSignature = std::string("\x89PNG\r\n\x1A\n", 8);
// The explicit length is needed because the literal contains NUL bytes, at the first of which the
// string would otherwise end.
const std::string kWavSignature = std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16);

// The size counts the 8 signature bytes: png(10) is the signature and two filler bytes, and a size
// below 8 would cut the signature short.
std::string png(std::size_t size) {
    std::string bytes = kPngSignature;
    bytes.resize(size, 'p');
    return bytes;
}

std::string wav(std::size_t size) {
    std::string bytes = kWavSignature;
    bytes.resize(size, 'w');
    return bytes;
}

// Bytes that differ from one position to the next, so that a lost or repeated piece shows.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // The product alone repeats every 256 bytes, so the i / 251 term shifts each later block:
        // byte 0 is 0, while byte 256 is (33'536 + 1) & 0xFF = 1. A piece moved by 256 bytes
        // therefore does not compare equal.
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    }
    return bytes;
}

// A sequential stream the test feeds by hand: it yields what it was given, then waits, fails or ends.
class ScriptedStream final : public QIODevice {
public:
    ScriptedStream() { open(QIODevice::ReadOnly); }
    // A sequential device has no usable size and cannot seek, so the upload has to go by the
    // announced length and by readyRead.
    bool isSequential() const override { return true; }
    // QIODevice may have read ahead into its own buffer; without the base count those bytes would
    // seem to be missing.
    qint64 bytesAvailable() const override { return _buffer.size() + QIODevice::bytesAvailable(); }

    void feed(const QByteArray& bytes) {
        // The bytes are appended before the signal goes out, because a connected slot may read at
        // once.
        _buffer += bytes;
        Q_EMIT readyRead();
    }
    // From now on every read fails, as a file on a removed drive does.
    void breakDown() {
        // The flag is set first, so that a reader woken by the signal meets the failure. Bytes
        // still in the buffer are no longer handed out.
        _broken = true;
        Q_EMIT readyRead();
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        if (_broken) {
            return -1;
        }
        // With an empty buffer this gives 0, which on a sequential device means that nothing is
        // there yet; -1 is kept for the failure.
        const qint64 n = std::min<qint64>(maxSize, _buffer.size());
        std::memcpy(data, _buffer.constData(), static_cast<std::size_t>(n));
        _buffer.remove(0, n);
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray _buffer;
    bool _broken = false;
};

// The buffer holds its own bytes, but the client only gets a raw pointer to it: the caller must
// keep the returned object alive until the transfer has ended.
std::unique_ptr<QBuffer> bufferOf(const std::string& bytes) {
    auto buffer = std::make_unique<QBuffer>();
    buffer->setData(QByteArray::fromStdString(bytes));
    buffer->open(QIODevice::ReadOnly);
    return buffer;
}

// The chat send request, with the message padded so that the compact text has the wanted size.
ordered_json chatMetadata(std::size_t bytes, bool nonAscii = false) {
    // An ordered_json keeps the keys in the order written here, which is what the upload body is
    // compared with.
    ordered_json metadata = {{"operation_id", "5b0f3c7e-6a1d-4f2b-8e3c-9d7a1b2c3d4e"},
                             {"created_at", "2026-12-18T09:30:00.000000Z"},
                             {"area", "client"},
                             {"kind", "message"},
                             {"peer_id", 42},
                             {"message", ""},
                             {"media_kind", "image"}};
    // Measured with an empty message, so the padding is exactly the difference. `bytes` must not
    // be below this size, or the unsigned subtraction wraps round.
    const std::size_t base = metadata.dump().size();
    std::string message(bytes - base, 'a');
    if (nonAscii) {
        // "é" takes two bytes in UTF-8 and replaces one "a": for 32'768 the text keeps 32'768
        // characters but grows to 32'769 bytes.
        message.replace(0, 1, "é"); // one byte more
    }
    metadata["message"] = message;
    return metadata;
}

json workspaceRequest() {
    // Workspace uploads carry these two values in the x-qvo-operation and x-qvo-created-at
    // headers, not in the body.
    return {{"operation_id", "0c9f7d1e-2b3a-4c5d-8e6f-7a8b9c0d1e2f"}, {"created_at", "2026-12-18T10:00:00.000000Z"}};
}

class StoreClientTransfers : public StoreClientTest {
protected:
    void SetUp() override {
        StoreClientTest::SetUp();
        // The factor is about 0.222, so a limit of 45'000 ms shrinks to 10'000 ms.
        client->setTransferTimeouts(StoreClient::TransferTimeouts().scaled(10'000.0 / 45'000.0));
        client->setOnFailure([this](const DomainError& e) {
            reported.push_back(e.code());
            reportedMessages.push_back(e.message());
        });
        client->setDeviceToken("device-token-1");
        client->setEmployeeSession("session-a");
        const std::string w = kWorkspace;
        // The path is a pattern: one route answers all three upload paths, and a test that needs
        // another reply registers its own route afterwards.
        server->route("POST", w + "(chat-upload|upload|verification-upload)",
                      Reply::ok({{"state", "applied"}, {"data", {{"media_id", 7}}}}));
    }

    // Short limits for the time-out cases: each is far below the server's delays.
    void useShortTimeouts() {
        StoreClient::TransferTimeouts t;
        // Limits not named in this function keep their default values.
        t.chatMediaHead = t.workspaceFileHead = t.chatUploadHead = t.workspaceUploadHead = 300ms;
        t.replyChunk = 300ms;
        t.fileChunk = 300ms;
        client->setTransferTimeouts(t);
    }

    // Both counters are needed: a connection that completed its handshake but sent no request
    // would not show in the request count.
    bool noConnection() const { return server->requestCount() == 0 && server->handshakeCount() == 0; }

    // Runs `action` on the event loop once the server has received that many requests.
    void whenReceived(std::size_t requests, std::function<void()> action) {
        // Owned by the fixture's timerOwner, so a poll whose count is never reached goes away with
        // the fixture.
        auto* poll = new QTimer(&timerOwner);
        QObject::connect(poll, &QTimer::timeout, poll, [this, poll, requests, action] {
            // The count runs on from earlier requests of the same test, so waiting for a second
            // transfer means passing 2, not 1.
            if (server->requestCount() >= requests) {
                // Stopped before the action runs, so that an action which spins the event loop
                // cannot trigger it again. The timer is inside its own signal here, hence
                // deleteLater instead of delete.
                poll->stop();
                poll->deleteLater();
                action();
            }
        });
        poll->start(10);
    }

    QObject timerOwner;

    std::vector<std::string> reportedMessages;
};

// ---- uploads ----

TEST_F(StoreClientTransfers, ChatAttachmentLengthsAreCheckedBeforeAnyConnection) {
    // Zero and one byte above 4 MiB (4 * 1'048'576 + 1) get the same refusal: an empty attachment
    // is reported as too large as well.
    for (const std::int64_t length : {std::int64_t{0}, std::int64_t{4'194'305}}) {
        auto file = bufferOf(std::string(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)), 'x'));
        const auto failure = failureOf(client->uploadChatFile("photo.jpg", file.get(), length, chatMetadata(200)));
        EXPECT_EQ(failure.type, "DomainError") << length;
        EXPECT_EQ(failure.code, "payload_too_large") << length;
        EXPECT_EQ(failure.message, "La pièce jointe dépasse 4 Mo.") << length;
        EXPECT_FALSE(failure.retryable);
    }
    EXPECT_TRUE(noConnection());

    // Exactly 4 MiB goes out, whole and in order.
    const std::string bytes = patterned(4'194'304);
    auto file = bufferOf(bytes);
    const json data = awaitTask(
        client->uploadChatFile("photo.jpg", file.get(), static_cast<std::int64_t>(bytes.size()), chatMetadata(200)),
        60s);
    EXPECT_EQ(data.at("state"), "applied");
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The body is a 4-byte length, 200 bytes of metadata and then the file, 4'194'508 bytes in
    // all, so the file starts at offset 204.
    EXPECT_EQ(requests[0].body.size(), bytes.size() + 200 + 4);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of bytes.
    EXPECT_TRUE(requests[0].body.substr(204) == bytes);
}

TEST_F(StoreClientTransfers, ChatMetadataIsCappedInBytes) {
    const std::string bytes = png(64);
    {
        auto file = bufferOf(bytes);
        // 32'768 bytes is the largest metadata accepted; the second half of the test goes one byte
        // over it.
        const ordered_json metadata = chatMetadata(32'768);
        ASSERT_EQ(metadata.dump().size(), 32'768u);
        awaitTask(client->uploadChatFile("a.png", file.get(), 64, metadata));
        ASSERT_EQ(server->requestCount(), 1u);
        EXPECT_EQ(server->requests()[0].body.size(), 64u + 32'768u + 4u);
    }
    server->clearRequests();
    // The first upload already made a handshake, so the refusal is measured against this count and
    // not against zero.
    const std::size_t handshakes = server->handshakeCount();
    auto file = bufferOf(bytes);
    // As many characters as the accepted text but one byte more, so a cap counted in characters
    // would let it through.
    const ordered_json metadata = chatMetadata(32'768, true);
    ASSERT_EQ(metadata.dump().size(), 32'769u);
    const auto failure = failureOf(client->uploadChatFile("a.png", file.get(), 64, metadata));
    EXPECT_EQ(failure.code, "qvo_chat_file");
    EXPECT_EQ(failure.message, "Métadonnées de pièce jointe invalides.");
    EXPECT_FALSE(failure.retryable);
    // Checked along with the handshakes, because a request sent over the kept-alive connection
    // would not add a handshake.
    EXPECT_EQ(server->requestCount(), 0u);
    EXPECT_EQ(server->handshakeCount(), handshakes);
}

TEST_F(StoreClientTransfers, ChatUploadBodyIsLengthMetadataThenFile) {
    const std::string bytes = png(1'000);
    auto file = bufferOf(bytes);
    const ordered_json metadata = chatMetadata(300);
    // The name holds a literal "%25". Were the percent sign sent as it is, decoding would turn it
    // into "%" and the name would come back as "100%.png".
    const QString name = QString::fromUtf8("photo du marché 100%25.png");
    const json data = awaitTask(client->uploadChatFile(name, file.get(), 1'000, metadata));
    EXPECT_EQ(data, json({{"state", "applied"}, {"data", {{"media_id", 7}}}}));

    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api/v1/integrations/solbury/workspace/chat-upload");
    // The length is big-endian: 0x0000012C is 1 * 256 + 44 = 300. The explicit size 4 keeps the
    // leading NUL bytes in the expected string.
    EXPECT_EQ(sent.body.substr(0, 4), std::string("\x00\x00\x01\x2C", 4));
    // The caller's key order, compact: not the canonical text.
    EXPECT_EQ(sent.body.substr(4, 300), metadata.dump());
    EXPECT_EQ(sent.body.substr(304), bytes);
    EXPECT_EQ(sent.header("content-length"), std::to_string(1'000 + 300 + 4));
    EXPECT_EQ(sent.header("content-type"), "application/vnd.solbury.chat");
    EXPECT_EQ(sent.header("accept"), "application/json");
    EXPECT_EQ(sent.header("authorization"), "Bearer device-token-1");
    EXPECT_EQ(sent.header("x-employee-session"), "session-a");
    // The server side decodes percent-encoded header values: the name comes back whole only when every
    // blank, letter beyond ASCII and "%" went out encoded (a blank as %20: a "+" would stay a "+").
    EXPECT_EQ(sent.header("x-qvo-file-name"), "photo du marché 100%25.png");
}

struct WorkspaceUploadRow {
    const char* name;
    bool verification;
    const char* path;
    // One byte more than the largest length accepted for this kind of upload.
    std::int64_t tooLong;
    const char* tooLargeMessage;
};

class StoreClientWorkspaceUpload : public StoreClientTransfers,
                                   public ::testing::WithParamInterface<WorkspaceUploadRow> {
protected:
    // Sends the same arguments to whichever upload the row names, so that both kinds go through
    // the same checks. The stream is passed on as a raw pointer and stays with the caller.
    QCoro::Task<json> upload(const QString& name, QIODevice* stream, std::int64_t length, json request) {
        return GetParam().verification ? client->uploadVerificationFile(name, stream, length, std::move(request))
                                       : client->uploadWorkspaceFile(name, stream, length, std::move(request));
    }
};

TEST_P(StoreClientWorkspaceUpload, SendsTheFileWithItsRequestInHeaders) {
    const auto& row = GetParam();
    // The buffer holds a single byte whatever length is announced, so the refusal rests on the
    // announced length and not on reading the file.
    for (const std::int64_t length : {std::int64_t{0}, row.tooLong}) {
        auto file = bufferOf("x");
        const auto failure = failureOf(upload("pièce.pdf", file.get(), length, workspaceRequest()));
        EXPECT_EQ(failure.code, "payload_too_large");
        EXPECT_EQ(failure.message, row.tooLargeMessage);
    }
    EXPECT_TRUE(noConnection());

    const std::string bytes = patterned(300'000);
    auto file = bufferOf(bytes);
    const json data = awaitTask(upload("pièce d'identité.pdf", file.get(), 300'000, workspaceRequest()));
    EXPECT_EQ(data.at("data").at("media_id"), 7);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& sent = requests[0];
    EXPECT_EQ(sent.target, std::string("/api/v1/integrations/solbury/workspace/") + row.path);
    // Unlike a chat upload, the body is the bare file, with no length or metadata in front.
    EXPECT_TRUE(sent.body == bytes);
    EXPECT_EQ(sent.header("content-length"), "300000");
    EXPECT_EQ(sent.header("content-type"), "application/octet-stream");
    EXPECT_EQ(sent.header("x-qvo-operation"), "0c9f7d1e-2b3a-4c5d-8e6f-7a8b9c0d1e2f");
    EXPECT_EQ(sent.header("x-qvo-created-at"), "2026-12-18T10:00:00.000000Z");
    EXPECT_EQ(sent.header("x-qvo-file-name"), "pièce d'identité.pdf");
}

TEST_P(StoreClientWorkspaceUpload, ARequestThatCannotTravelInHeadersIsRefused) {
    // In turn: both values missing, a line break that would end the header line and begin another,
    // and a value that is not text.
    for (const json& request : {json::object(), json{{"operation_id", "a\r\nx-injected: 1"}, {"created_at", "t"}},
                                json{{"operation_id", "op"}, {"created_at", nullptr}}}) {
        auto file = bufferOf("x");
        EXPECT_EQ(failureOf(upload("f.bin", file.get(), 1, request)).code, "invalid_json") << request.dump();
    }
    EXPECT_TRUE(noConnection());
}

// The lengths are 50 * 1'048'576 + 1 and 8 * 1'048'576 + 1, each one byte past its limit.
INSTANTIATE_TEST_SUITE_P(Uploads, StoreClientWorkspaceUpload,
                         ::testing::Values(WorkspaceUploadRow{"workspace", false, "upload", 52'428'801,
                                                              "Fichier limité à 50 Mo."},
                                           WorkspaceUploadRow{"verification", true, "verification-upload", 8'388'609,
                                                              "Justificatif limité à 8 Mo."}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(StoreClientTransfers, AStreamThatArrivesInPiecesIsSentWhole) {
    ScriptedStream stream;
    const std::string bytes = patterned(90'000);
    int fed = 0;
    // Declared after the stream, the bytes and the counter its slot refers to, so it is destroyed
    // before them.
    QTimer feeder;
    QObject::connect(&feeder, &QTimer::timeout, &feeder, [&] {
        // The first piece comes only after 50 ms, so the upload begins on an empty stream and must
        // wait instead of taking an empty read for the end. After three pieces of 30'000 bytes the
        // timer keeps firing without effect.
        if (fed < 3) {
            stream.feed(QByteArray::fromStdString(bytes.substr(static_cast<std::size_t>(fed) * 30'000, 30'000)));
            ++fed;
        }
    });
    feeder.start(50);
    awaitTask(client->uploadWorkspaceFile("voice.ogg", &stream, 90'000, workspaceRequest()));
    ASSERT_EQ(server->requestCount(), 1u);
    EXPECT_TRUE(server->requests()[0].body == bytes);
}

// ---- unreadable files ----

TEST_F(StoreClientTransfers, AFileThatCannotBeReadIsALocalFailureForBothUploads) {
    struct Case {
        const char* name;
        bool chat;
        bool endsEarly; // a file shorter than announced, else a stream whose reads fail
    };
    for (const Case c : {Case{"chat short", true, true}, Case{"chat failing", true, false},
                         Case{"workspace short", false, true}, Case{"workspace failing", false, false}}) {
        // The list is shared by the four cases; without this, a report from one would be blamed on
        // the next.
        reported.clear();
        std::unique_ptr<QIODevice> device;
        if (c.endsEarly) {
            // Holds 10'000 of the 50'000 bytes announced, so the device reaches its end while the
            // upload still expects 40'000.
            device = bufferOf(patterned(10'000));
        } else {
            auto scripted = std::make_unique<ScriptedStream>();
            scripted->feed(QByteArray::fromStdString(patterned(5'000)));
            // The failure comes 100 ms later, after the first 5'000 bytes were available. The raw
            // pointer stays good after the move below, since moving a unique_ptr does not move the
            // object, and using the stream as context cancels the shot if it is destroyed first.
            QTimer::singleShot(100ms, scripted.get(), [s = scripted.get()] { s->breakDown(); });
            device = std::move(scripted);
        }
        const auto failure =
            c.chat ? failureOf(client->uploadChatFile("a.png", device.get(), 50'000, chatMetadata(200)))
                   : failureOf(client->uploadWorkspaceFile("a.png", device.get(), 50'000, workspaceRequest()));
        EXPECT_EQ(failure.code, "qvo_media_read") << c.name;
        EXPECT_EQ(failure.message, "Impossible de lire le fichier choisi. Vérifiez son emplacement.") << c.name;
        EXPECT_FALSE(failure.retryable) << c.name;
        // Nothing about the connection: the session and the server state stay as they are.
        EXPECT_EQ(reported, std::vector<std::string>{}) << c.name;
    }

    // A stream that is not open for reading never reaches the network.
    server->clearRequests();
    QBuffer closed;
    EXPECT_EQ(failureOf(client->uploadChatFile("a.png", &closed, 10, chatMetadata(200))).code, "qvo_media_read");
    EXPECT_EQ(server->requestCount(), 0u);
}

// ---- downloads ----

TEST_F(StoreClientTransfers, AvatarAndChatMediaHaveTheirOwnCaps) {
    const std::string w = kWorkspace;
    // Both routes serve the same 262'145 bytes, one more than 256 KiB, so the different outcomes
    // come from the kind of media asked for.
    server->route("GET", w + "chat-avatar", Reply::raw(200, png(262'145), "image/png"));
    server->route("GET", w + "chat-media", Reply::raw(200, png(262'145), "image/png"));

    auto failure = failureOf(client->chatMedia({{"avatar_key", "peer-42"}}));
    EXPECT_EQ(failure.code, "payload_too_large");
    EXPECT_EQ(failure.message, "Fichier ou réponse trop volumineux.");
    EXPECT_FALSE(failure.retryable);

    const QByteArray media = awaitTask(client->chatMedia({{"media_key", "m-1"}}));
    EXPECT_EQ(media.size(), 262'145);

    server->route("GET", w + "chat-avatar", Reply::raw(200, png(262'144), "image/png"));
    EXPECT_EQ(awaitTask(client->chatMedia({{"avatar_key", "peer-42"}})).size(), 262'144);
    EXPECT_EQ(reported, std::vector<std::string>{});
}

TEST_F(StoreClientTransfers, AnAvatarMustBeAPicture) {
    const std::string w = kWorkspace;
    // The declared type says nothing about the content, so the refusal of the avatar has to come
    // from looking at the bytes.
    server->route("GET", w + "chat-avatar", Reply::raw(200, wav(2'000), "application/octet-stream"));
    server->route("GET", w + "chat-media", Reply::raw(200, wav(2'000), "application/octet-stream"));

    const auto failure = failureOf(client->chatMedia({{"avatar_key", "peer-42"}}));
    EXPECT_EQ(failure.code, "qvo_chat_binary");
    EXPECT_EQ(failure.message, "La photo reçue est illisible. Actualisez pour la recharger.");
    EXPECT_TRUE(failure.retryable);
    // The same bytes as a voice message are fine.
    EXPECT_EQ(awaitTask(client->chatMedia({{"media_key", "voice-1"}})).size(), 2'000);

    // Bytes that contradict their declared type fail with the detection's own failure.
    server->route("GET", w + "chat-media", Reply::raw(200, wav(2'000), "image/png"));
    EXPECT_EQ(failureOf(client->chatMedia({{"media_key", "voice-1"}})).code, "qvo_chat_binary");
}

TEST_F(StoreClientTransfers, ChatMediaQueriesAreEncodedAndPickTheirPath) {
    const std::string w = kWorkspace;
    server->route("GET", w + "chat-(media|avatar)", Reply::raw(200, png(100), "image/png"));
    // Sent raw, "&" and "=" would split this value into further parameters and "+" could be read
    // as a blank.
    awaitTask(client->chatMedia({{"conversation", "a b+c&d=é"}, {"media_key", "m/1"}}));
    awaitTask(client->chatMedia({{"avatar_key", "k"}}));
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target,
              "/api/v1/integrations/solbury/workspace/chat-media?conversation=a%20b%2Bc%26d%3D%C3%A9&media_key=m%2F1");
    EXPECT_EQ(requests[1].target, "/api/v1/integrations/solbury/workspace/chat-avatar?avatar_key=k");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer device-token-1");
    EXPECT_EQ(requests[0].header("x-employee-session"), "session-a");

    // Nobody signed in: the session header carries nothing.
    client->setEmployeeSession(std::nullopt);
    awaitTask(client->chatMedia({{"avatar_key", "k"}}));
    EXPECT_EQ(server->requests().back().header("x-employee-session"), "");
}

TEST_F(StoreClientTransfers, WorkspaceFilesMustBeExactlyOctetStreams) {
    const std::string w = kWorkspace;
    const std::string bytes = patterned(100'000);
    server->route("GET", w + "media/([0-9]+)/download", Reply::raw(200, bytes, "application/octet-stream"));
    // The optional second argument asks for the preview, which adds "?preview=1" to the same path.
    EXPECT_TRUE(awaitTask(client->workspaceFile(12)).toStdString() == bytes);
    EXPECT_TRUE(awaitTask(client->workspaceFile(12, true)).toStdString() == bytes);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/v1/integrations/solbury/workspace/media/12/download");
    EXPECT_EQ(requests[1].target, "/api/v1/integrations/solbury/workspace/media/12/download?preview=1");

    // The type is compared as exact text: an added parameter or other capitals are refused just
    // like a different type.
    for (const std::string type : {"application/octet-stream; x", "image/png", "Application/Octet-Stream"}) {
        server->route("GET", w + "media/([0-9]+)/download", Reply::raw(200, bytes, type));
        const auto failure = failureOf(client->workspaceFile(12));
        EXPECT_EQ(failure.code, "qvo_media_type") << type;
        EXPECT_EQ(failure.message, "Fichier média invalide.") << type;
        EXPECT_FALSE(failure.retryable);
    }

    // A preview is capped at 2 MiB, the file itself is not.
    server->route("GET", w + "media/([0-9]+)/download",
                  Reply::raw(200, patterned(2'097'153), "application/octet-stream"));
    // The route serves 2 * 1'048'576 + 1 bytes to both calls, so the preview fails on size where
    // the full download passes.
    EXPECT_EQ(failureOf(client->workspaceFile(12, true)).code, "payload_too_large");
    EXPECT_EQ(awaitTask(client->workspaceFile(12)).size(), 2'097'153);
}

// ---- failures ----

enum class Call { download, chatUpload, workspaceUpload };

// Gives uploads the same task type as downloads so that one test can drive either. The JSON result
// is dropped, while a failure passes through the co_await to the caller. Taking the task by value
// keeps it alive in this coroutine's frame.
QCoro::Task<QByteArray> asBytes(QCoro::Task<json> task) {
    co_await std::move(task);
    co_return QByteArray();
}

// Members are destroyed in reverse order, so the task goes before the stream it may still be
// reading from; swapping the two would break that.
struct Started {
    std::unique_ptr<QIODevice> stream;
    QCoro::Task<QByteArray> task;
};

// One transfer of each kind, its upload reading from `stream` when given, else from a whole buffer.
Started start(StoreClient& client, Call call, std::unique_ptr<QIODevice> stream = nullptr) {
    if (!stream) {
        // The size matches the 20'000 bytes that both uploads announce below.
        stream = bufferOf(patterned(20'000));
    }
    // Taken before the return statements, which initialise their members from left to right: once
    // the stream has been moved, its get() would give null to the upload.
    QIODevice* device = stream.get();
    switch (call) {
    case Call::download:
        return {std::move(stream), client.workspaceFile(3)};
    case Call::chatUpload:
        return {std::move(stream), asBytes(client.uploadChatFile("a.png", device, 20'000, chatMetadata(200)))};
    case Call::workspaceUpload:
        return {std::move(stream), asBytes(client.uploadWorkspaceFile("a.png", device, 20'000, workspaceRequest()))};
    }
    return {std::move(stream), client.workspaceFile(3)};
}

struct TimeOutRow {
    const char* name;
    Call call;
    const char* what; // "head", "chunk" (a reply body pausing) or "file" (the upload's stream pausing)
    const char* code;
    const char* message;
};

class StoreClientTransferTimeOut : public StoreClientTransfers, public ::testing::WithParamInterface<TimeOutRow> {};

TEST_P(StoreClientTransferTimeOut, IsAnInterruptionNeverAConnectionFailure) {
    const auto& row = GetParam();
    useShortTimeouts();
    const std::string w = kWorkspace;
    const std::string what = row.what;
    Reply reply = row.call == Call::download ? Reply::raw(200, patterned(30'000), "application/octet-stream")
                                             : Reply::ok({{"state", "applied"}});
    if (what == "head") {
        // Five times the 300 ms allowed for a reply's head by useShortTimeouts().
        reply.delayed(1500ms);
    } else if (what == "chunk") {
        // The body goes out in two parts with 1500 ms between them, so the head arrives in time
        // and the gap limit is the one exceeded.
        reply.inPieces({reply.body.size() / 2, reply.body.size()}, 1500ms);
    }
    server->route("GET", w + "media/([0-9]+)/download", reply);
    server->route("POST", w + "(chat-upload|upload|verification-upload)", reply);

    std::unique_ptr<QIODevice> stream;
    if (what == "file") {
        // Delivers 5'000 of the 20'000 bytes announced and then stays silent without failing or
        // ending, which is what sets a stall apart from an unreadable file.
        auto scripted = std::make_unique<ScriptedStream>();
        scripted->feed(QByteArray::fromStdString(patterned(5'000))); // then nothing more
        stream = std::move(scripted);
    }
    Started started = start(*client, row.call, std::move(stream));
    const auto failure = failureOf(std::move(started.task));
    EXPECT_EQ(failure.type, "DomainError");
    EXPECT_EQ(failure.code, row.code);
    EXPECT_EQ(failure.message, row.message);
    // Unlike a lost connection, a transfer time-out can be retried without the failure handler
    // hearing of it.
    EXPECT_TRUE(failure.retryable);
    EXPECT_EQ(reported, std::vector<std::string>{});
}

// The code follows the kind of transfer, not the stage that stalled: downloads give
// "qvo_unavailable", while uploads give "qvo_request_pending" and ask to check the same request
// before trying again.
INSTANTIATE_TEST_SUITE_P(
    Transfers, StoreClientTransferTimeOut,
    ::testing::Values(TimeOutRow{"downloadLateHead", Call::download, "head", "qvo_unavailable",
                                 "Téléchargement interrompu. Réessayez."},
                      TimeOutRow{"downloadChunkGap", Call::download, "chunk", "qvo_unavailable",
                                 "Téléchargement interrompu. Réessayez."},
                      TimeOutRow{"chatUploadLateHead", Call::chatUpload, "head", "qvo_request_pending",
                                 "Envoi non confirmé. Vérifiez la même demande avant de réessayer."},
                      TimeOutRow{"chatUploadStalledFile", Call::chatUpload, "file", "qvo_request_pending",
                                 "Envoi non confirmé. Vérifiez la même demande avant de réessayer."},
                      TimeOutRow{"workspaceUploadLateHead", Call::workspaceUpload, "head", "qvo_request_pending",
                                 "Téléversement non confirmé. Vérifiez le résultat de la même demande."},
                      TimeOutRow{"workspaceUploadReplyGap", Call::workspaceUpload, "chunk", "qvo_request_pending",
                                 "Téléversement non confirmé. Vérifiez le résultat de la même demande."},
                      TimeOutRow{"workspaceUploadStalledFile", Call::workspaceUpload, "file", "qvo_request_pending",
                                 "Téléversement non confirmé. Vérifiez le résultat de la même demande."}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(StoreClientTransfers, ServerRefusalsGoToOnFailureWithTheTransferDefaults) {
    const std::string w = kWorkspace;
    // The reply has neither a message nor a retry flag, so the text and the `false` expected below
    // are the client's own defaults.
    server->route("GET", w + "media/([0-9]+)/download", Reply::json(403, {{"error_code", "session_expired"}}));
    auto failure = failureOf(client->workspaceFile(5));
    EXPECT_EQ(failure.type, "ApiFailure");
    EXPECT_EQ(failure.code, "session_expired");
    EXPECT_EQ(failure.message, "Opération refusée.");
    EXPECT_EQ(failure.status, 403);
    EXPECT_FALSE(failure.retryable);
    EXPECT_EQ(reported, std::vector<std::string>{"session_expired"});
    EXPECT_EQ(reportedMessages, std::vector<std::string>{"Opération refusée."});

    // Other refusals reach only the caller, with the server's own message and retry flag.
    reported.clear();
    server->route("POST", w + "upload",
                  Reply::json(409, {{"error_code", "qvo_conflict"}, {"message", "Déjà traité."}, {"retryable", true}}));
    auto file = bufferOf("abc");
    failure = failureOf(client->uploadWorkspaceFile("a.bin", file.get(), 3, workspaceRequest()));
    EXPECT_EQ(failure.code, "qvo_conflict");
    EXPECT_EQ(failure.message, "Déjà traité.");
    EXPECT_TRUE(failure.retryable);
    EXPECT_EQ(reported, std::vector<std::string>{});

    // An envelope that is not the expected shape.
    server->route("POST", w + "upload", Reply::json(200, {{"status", "ok"}, {"data", json::array()}}));
    // A fresh buffer for each upload, because the previous one has been read to its end.
    file = bufferOf("abc");
    EXPECT_EQ(failureOf(client->uploadWorkspaceFile("a.bin", file.get(), 3, workspaceRequest())).code, "invalid_json");
    server->route("POST", w + "upload", Reply::json(200, json::array({1, 2})));
    file = bufferOf("abc");
    EXPECT_EQ(failureOf(client->uploadWorkspaceFile("a.bin", file.get(), 3, workspaceRequest())).code, "invalid_json");
    // Well-formed JSON, but 200 arrays deep and with no object at the top; it must end as an
    // ordinary failure too.
    server->route("POST", w + "upload",
                  Reply::raw(200, std::string(200, '[') + std::string(200, ']'), "application/json"));
    file = bufferOf("abc");
    EXPECT_EQ(failureOf(client->uploadWorkspaceFile("a.bin", file.get(), 3, workspaceRequest())).code, "invalid_json");
}

TEST_F(StoreClientTransfers, AnHtmlErrorPageIsAFormatFailure) {
    const std::string w = kWorkspace;
    const std::string page = "<html><body><h1>502 Bad Gateway</h1></body></html>";
    server->route("GET", w + "media/([0-9]+)/download", Reply::html(502, page));
    server->route("POST", w + "chat-upload", Reply::html(502, page));
    // The byte 0xFF never occurs in UTF-8, so this body cannot even be decoded as text. For all
    // three replies the type is FormatError and not ApiFailure, in spite of the error status.
    server->route("GET", w + "chat-media", Reply::raw(500, "\xFF\xFE not text", "text/plain"));

    EXPECT_EQ(failureOf(client->workspaceFile(5)).type, "FormatError");
    auto file = bufferOf(png(10));
    EXPECT_EQ(failureOf(client->uploadChatFile("a.png", file.get(), 10, chatMetadata(200))).type, "FormatError");
    EXPECT_EQ(failureOf(client->chatMedia({{"media_key", "m"}})).type, "FormatError");
    EXPECT_EQ(reported, std::vector<std::string>{});
}

TEST_F(StoreClientTransfers, ALostConnectionIsReported) {
    server->stop();
    const auto failure = failureOf(client->workspaceFile(5));
    EXPECT_EQ(failure.type, "StoreConnectionFailure");
    EXPECT_EQ(failure.code, "server_unreachable");
    EXPECT_EQ(failure.message, "Connexion au serveur local impossible.");
    EXPECT_TRUE(failure.retryable);
    EXPECT_EQ(reported, std::vector<std::string>{"server_unreachable"});
}

TEST_F(StoreClientTransfers, AnotherCertificateIsReportedAsSuch) {
    // Here the client's pin is the odd one out while the server keeps its certificate; the code is
    // the same as when the server's certificate changes.
    auto other = makeClient(certificates->other.pin);
    other->setOnFailure([this](const DomainError& e) { reported.push_back(e.code()); });
    const auto failure = failureOf(other->chatMedia({{"media_key", "m"}}));
    EXPECT_EQ(failure.code, "server_certificate_changed");
    EXPECT_EQ(reported, std::vector<std::string>{"server_certificate_changed"});
}

TEST_F(StoreClientTransfers, TransfersNeverMoveTheTrustedServerTime) {
    const std::string w = kWorkspace;
    // An ordinary call sets the trusted time first, so there is a known value that the transfers
    // could move.
    server->route("GET", "/health", Reply::okAt(json::object(), "2026-01-01T00:00:00.000000Z"));
    awaitTask(client->get("/health"));
    const auto before = client->trustedServerTime();
    ASSERT_TRUE(before.has_value());

    // Years ahead of the first reply, and carried both by a refused download and by a successful
    // upload, so that a change through either path would show.
    const std::string later = "2030-06-01T12:00:00.000000Z";
    server->route("GET", w + "media/([0-9]+)/download",
                  Reply::json(404, {{"status", "error"}, {"server_time", later}, {"error_code", "not_found"}}));
    server->route("POST", w + "upload", Reply::okAt({{"state", "applied"}}, later));
    EXPECT_EQ(failureOf(client->workspaceFile(5)).code, "not_found");
    auto file = bufferOf("abc");
    awaitTask(client->uploadWorkspaceFile("a.bin", file.get(), 3, workspaceRequest()));
    EXPECT_EQ(client->trustedServerTime(), before);
}

TEST_F(StoreClientTransfers, ALateSessionExpiryAboutAnEndedSessionIsNotReported) {
    const std::string w = kWorkspace;
    // The 1200 ms delay leaves the 10 ms poll ample time to switch the session before the refusal
    // arrives.
    server->route("GET", w + "media/([0-9]+)/download",
                  Reply::json(401, {{"error_code", "session_expired"}}).delayed(1200ms));
    server->route("POST", w + "upload", Reply::json(401, {{"error_code", "session_expired"}}).delayed(1200ms));

    // Another employee signs in while the transfer waits for its answer.
    const auto switchSessionOnceReceived = [this](std::size_t requests) {
        whenReceived(requests, [this] { client->setEmployeeSession("session-b"); });
    };
    switchSessionOnceReceived(1);
    EXPECT_EQ(failureOf(client->workspaceFile(5)).code, "session_expired");
    // Back to the first session, so that the upload also starts under one session and is answered
    // under another.
    client->setEmployeeSession("session-a");
    // Two, because the download above is already in the server's count.
    switchSessionOnceReceived(2);
    auto file = bufferOf("abc");
    EXPECT_EQ(failureOf(client->uploadWorkspaceFile("a.bin", file.get(), 3, workspaceRequest())).code,
              "session_expired");
    EXPECT_EQ(reported, std::vector<std::string>{});

    // The session the transfer started with is still the current one: the expiry is reported.
    client->setEmployeeSession("session-a");
    // The route is unchanged and no switch is scheduled, so the session is the one difference from
    // the first call. This shows that the silence above came from the switch and not from the kind
    // of call.
    EXPECT_EQ(failureOf(client->workspaceFile(5)).code, "session_expired");
    EXPECT_EQ(reported, std::vector<std::string>{"session_expired"});
}

TEST_F(StoreClientTransfers, CloseEndsATransferWithoutReportingIt) {
    const std::string w = kWorkspace;
    server->route("POST", w + "upload", Reply::ok().delayed(5s));
    auto file = bufferOf("abc");
    // Closing waits until the server has the request, so the upload is caught while awaiting a
    // reply that is 5 seconds away.
    whenReceived(1, [this] { client->close(); });
    const auto failure = failureOf(client->uploadWorkspaceFile("a.bin", file.get(), 3, workspaceRequest()));
    EXPECT_EQ(failure.code, "server_connection_closed");
    EXPECT_EQ(reported, std::vector<std::string>{});
    // A closed client stays closed: the next call fails with the same code and the server still
    // counts a single request.
    EXPECT_EQ(failureOf(client->workspaceFile(1)).code, "server_connection_closed");
    EXPECT_EQ(server->requestCount(), 1u);
}

TEST_F(StoreClientTransfers, DestroyingTheClientEndsItsUpload) {
    const std::string w = kWorkspace;
    server->route("POST", w + "chat-upload", Reply::ok().delayed(5s));
    ScriptedStream stream;
    stream.feed(QByteArray::fromStdString(patterned(1'000)));
    // The upload is suspended on a stream that holds 1'000 of 50'000 bytes when the client goes
    // away. It has to finish with a failure of its own, or failureOf would have nothing to return.
    QTimer::singleShot(200ms, &stream, [this] { client.reset(); });
    const auto failure =
        failureOf(client->uploadChatFile("a.png", &stream, 50'000, chatMetadata(200))); // the stream never completes
    EXPECT_EQ(failure.code, "server_connection_closed");
    EXPECT_EQ(reported, std::vector<std::string>{});
}

TEST_F(StoreClientTransfers, UploadRepliesAreCappedAtOneMebibyte) {
    const std::string w = kWorkspace;
    const auto envelopeOfSize = [](std::size_t size) {
        json envelope = okEnvelope({{"state", "applied"}, {"note", ""}});
        // The size is taken with an empty note and the rest is filled with one-byte characters, so
        // the text has exactly the wanted size. That size must be at least this base, or the
        // subtraction wraps round.
        const std::size_t base = envelope.dump().size();
        envelope["data"]["note"] = std::string(size - base, 'n');
        return envelope.dump();
    };
    server->route("POST", w + "upload", Reply::raw(200, envelopeOfSize(1'048'576), "application/json"));
    auto file = bufferOf("abc");
    EXPECT_EQ(awaitTask(client->uploadWorkspaceFile("a.bin", file.get(), 3, workspaceRequest())).at("state"),
              "applied");
    // One byte past the accepted 1'048'576, with the envelope otherwise well-formed, so size is
    // the sole reason to refuse it.
    server->route("POST", w + "upload", Reply::raw(200, envelopeOfSize(1'048'577), "application/json"));
    file = bufferOf("abc");
    const auto failure = failureOf(client->uploadWorkspaceFile("a.bin", file.get(), 3, workspaceRequest()));
    EXPECT_EQ(failure.code, "payload_too_large");
    EXPECT_EQ(failure.message, "Fichier ou réponse trop volumineux.");
}

TEST_F(StoreClientTransfers, AnUploadAfterTheServerClosedAnIdleConnectionStillGoesOut) {
    server->route("GET", kWorkspace + "media/1/download", Reply::raw(200, "bytes", "application/octet-stream"));
    // Leaves behind an idle connection that the upload could try to reuse after the server has
    // closed it.
    awaitTask(client->workspaceFile(1));
    // The fake server closes a kept-alive connection after a second of silence.
    spinEventLoop(1500ms);
    const std::string bytes = patterned(200'000);
    auto file = bufferOf(bytes);
    awaitTask(client->uploadWorkspaceFile("a.bin", file.get(), 200'000, workspaceRequest()));
    EXPECT_TRUE(server->requests().back().body == bytes);
    EXPECT_EQ(reported, std::vector<std::string>{});
}

TEST_F(StoreClientTransfers, AnUploadWhoseReplyIsLostIsSentAgainWhole) {
    // Qt sends a request again from the start of its body when its connection closes before any reply byte.
    FaultProxy proxy(server->port());
    auto viaProxy = makeClient(certificates->valid.pin, proxy.url());
    // SetUp shortened the limits of `client` alone, so they are copied to this separate client.
    viaProxy->setTransferTimeouts(client->transferTimeouts());
    struct Case {
        const char* name;
        bool sequential;
        std::size_t size;
        bool resendable; // a sequential stream keeps only its first MiB for that
    };
    // The first MiB is 1'048'576 bytes: the 200'000-byte stream fits and can be replayed, the
    // 1'200'000-byte one cannot. The seekable file can be rewound, so its 3'000'000 bytes do not
    // matter.
    for (const Case c : {Case{"seekable file", false, 3'000'000, true}, Case{"stream", true, 200'000, true},
                         Case{"long stream", true, 1'200'000, false}}) {
        server->clearRequests();
        reported.clear();
        const std::string bytes = patterned(c.size);
        std::unique_ptr<QIODevice> device;
        if (c.sequential) {
            auto scripted = std::make_unique<ScriptedStream>();
            // The whole content is there from the start, so a failure in this test cannot come
            // from waiting for the stream.
            scripted->feed(QByteArray::fromStdString(bytes));
            device = std::move(scripted);
        } else {
            device = bufferOf(bytes);
        }
        // The proxy's counter runs on across the cases, so each one is measured from its own
        // starting value.
        const int fired = proxy.faultsFired();
        proxy.arm(FaultProxy::Fault::DropReply);
        const auto failure = failureOf(viaProxy->uploadWorkspaceFile(
            "a.bin", device.get(), static_cast<std::int64_t>(bytes.size()), workspaceRequest()));
        const auto requests = server->requests();
        // The number of requests is left open on purpose: the server may have received the first
        // attempt in full before the reply was lost, and then records the body twice.
        if (c.resendable) {
            EXPECT_EQ(failure.type, "none") << c.name << ": " << failure.code;
            EXPECT_FALSE(requests.empty()) << c.name;
        } else {
            EXPECT_EQ(failure.type, "StoreConnectionFailure") << c.name;
        }
        // The connection was cut once (mid-body or before the reply, as the TLS messages fall); whatever
        // happens, the server never receives a body other than the file.
        EXPECT_EQ(proxy.faultsFired(), fired + 1) << c.name;
        // The list may be empty for the long stream, whose upload may have been cut before its
        // body was complete; the loop then has nothing to check.
        for (const auto& request : requests) {
            EXPECT_TRUE(request.body == bytes) << c.name;
        }
    }
}

} // namespace
} // namespace tlr::test
