/*
 * Checks a helper that reads an optional JSON object and two that judge a messaging file by its
 * first bytes. The MIME table feeds sample bytes and a declared type to the helper that throws on
 * a refusal, and the last test covers the one that answers true or false. The sample bytes are
 * shared constants, so a case that needs a variation builds its own string from them.
 */
#include "test_support/printers.h"
#include "tlr_contracts/qvo_messaging_bytes.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"

#include <gtest/gtest.h>

using nlohmann::json;
using namespace tlr;

TEST(QvoOptionalObject, Values) {
    for (const json& empty : {json(nullptr), json::array(), json::object()}) {
        const json& got = qvoOptionalObject(empty);
        EXPECT_TRUE(got.is_object() && got.empty()) << empty.dump();
    }
    // The shared empty object is the same one every time.
    EXPECT_EQ(&qvoOptionalObject(nullptr), &qvoOptionalObject(json::array()));
    const json object{{"a", 1}};
    // Equal addresses show that the caller's own object comes back and no copy is made, so that
    // object must stay alive while the result is used.
    EXPECT_EQ(&qvoOptionalObject(object), &object);
    // An array stands for "absent" only while it is empty; a single element is enough for a
    // refusal.
    for (const json& bad : {json::array({1}), json(3), json("text"), json(true)}) {
        try {
            qvoOptionalObject(bad);
            ADD_FAILURE() << bad.dump();
        } catch (const DomainError& e) {
            EXPECT_EQ(e.code(), "invalid_json");
            EXPECT_EQ(e.message(), "Les données reçues sont dans un format incorrect.");
            EXPECT_FALSE(e.retryable());
        }
    }
}

namespace {

// Pads head with zero bytes up to size. The max keeps a longer head whole, where resize alone
// would cut it.
std::string bytes(std::string_view head, std::size_t size) {
    std::string out(head);
    out.resize(std::max(size, head.size()), '\0');
    return out;
}

// 24 bytes is the least that is accepted as PNG: the table cuts one byte off and expects a
// refusal.
const std::string kPng = bytes(std::string_view("\x89PNG\r\n\x1a\n", 8), 24);
const std::string kOgg = bytes("OggS", 16);
// The length 12 must be given, because the text starts with a zero byte and would otherwise count
// as empty. The literal is split because the f of ftyp would be read as one more digit of \x18.
const std::string kMp4 = bytes(std::string_view("\0\0\0\x18"
                                                "ftypM4A ",
                                                12),
                               16);

} // namespace

// The bytes decide and the declared type is checked against them. A PNG declared as JPEG is still
// reported as PNG, but declared as audio it is refused. Where a signature fits several types the
// declared one chooses: ID3 gives audio/mpeg by itself and audio/aac when declared so.
TEST(QvoMessagingMime, DetectionAndDeclaredTypes) {
    struct Row {
        const char* name;
        std::string data;
        std::optional<std::string_view> declared;
        const char* expected; // empty: refused
    };
    const Row rows[] = {
        {"pngUndeclared", kPng, std::nullopt, "image/png"},
        {"pngDeclaredJpeg", kPng, "image/jpeg", "image/png"},
        {"pngDeclaredAudio", kPng, "audio/mpeg", ""},
        {"pngTooShortIsNotPng", kPng.substr(0, 23), std::nullopt, ""},
        {"pngOctetStream", kPng, "application/octet-stream", "image/png"},
        {"pngBinaryOctetStream", kPng, "binary/octet-stream", "image/png"},
        {"pngAlias", kPng, "image/x-png", "image/png"},
        {"oggMixedCaseWithCodecs", kOgg, " Audio/OGG; codecs=opus", "audio/ogg"},
        {"oggApplicationAlias", kOgg, "application/ogg", "audio/ogg"},
        {"oggDeclaredMpeg", kOgg, "audio/mpeg", ""},
        {"ftypM4a", kMp4, "audio/x-m4a", "audio/mp4"},
        {"ftyp3gpp", kMp4, "audio/3gpp", "audio/3gpp"},
        {"ftypVideo", kMp4, "video/mp4", ""},
        {"jpeg", bytes("\xFF\xD8\xFF\xE0", 4), "image/jpg", "image/jpeg"},
        // Three JPEG bytes are too few for JPEG; FF D8 is no MPEG frame either.
        {"jpegTooShort", "\xFF\xD8\xFF", std::nullopt, ""},
        {"gif87", bytes("GIF87a", 10), std::nullopt, "image/gif"},
        {"gif89DeclaredWebp", bytes("GIF89a", 10), "image/webp", "image/gif"},
        {"webp", std::string("RIFF\0\0\0\0WEBP", 12), std::nullopt, "image/webp"},
        {"wave", std::string("RIFF\0\0\0\0WAVE", 12), "audio/x-wav", "audio/wav"},
        {"riffOther", std::string("RIFF\0\0\0\0AVI ", 12), std::nullopt, ""},
        {"amr", "#!AMR\n", std::nullopt, "audio/amr"},
        {"webm", "\x1A\x45\xDF\xA3", "audio/webm", "audio/webm"},
        {"adif", "ADIF", std::nullopt, "audio/aac"},
        {"id3", "ID3\x04", std::nullopt, "audio/mpeg"},
        {"id3DeclaredAac", "ID3\x04", "audio/aac", "audio/aac"},
        {"mpegFrame", "\xFF\xFB\x90", std::nullopt, "audio/mpeg"},
        {"notMpegFrame", "\xFF\xC0", std::nullopt, ""},
        {"text", "hello world", std::nullopt, ""},
        {"empty", "", std::nullopt, ""},
    };
    for (const auto& row : rows) {
        // Stays empty when the call throws, which matches the empty expected value of a refused
        // row.
        std::string got;
        try {
            got = qvoMessagingMime(row.data, row.declared);
        } catch (const DomainError& e) {
            EXPECT_EQ(e.code(), "qvo_chat_binary") << row.name;
            EXPECT_EQ(e.message(),
                      "Le fichier reçu est illisible. Actualisez après la mise à jour du connecteur du site.");
            EXPECT_TRUE(e.retryable());
        }
        EXPECT_EQ(got, row.expected) << row.name;
    }
    const QByteArray tooLarge(static_cast<qsizetype>(kMaxMessagingBytes) + 1, '\0');
    QByteArray largest(static_cast<qsizetype>(kMaxMessagingBytes), '\0');
    // Four bytes replace four, so the size stays exactly at the limit.
    largest.replace(0, 4, "OggS");
    EXPECT_EQ(qvoMessagingMime(largest), "audio/ogg");
    // These bytes also start with OggS, so the one byte over the limit is what causes the refusal.
    EXPECT_THROW(qvoMessagingMime(QByteArray(tooLarge).replace(0, 4, "OggS")), DomainError);
}

TEST(QvoMessagingMime, BytesValid) {
    EXPECT_TRUE(qvoMessagingBytesValid(kPng, true));
    EXPECT_TRUE(qvoMessagingBytesValid(kOgg, false));
    EXPECT_FALSE(qvoMessagingBytesValid(kOgg, true));
    // Unknown or empty bytes give false here, where qvoMessagingMime throws.
    EXPECT_FALSE(qvoMessagingBytesValid(std::string("nothing"), false));
    EXPECT_FALSE(qvoMessagingBytesValid(QByteArray(), false));
}
