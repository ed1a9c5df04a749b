/*
 * Tests the canonical JSON writer and what is built on it or stands beside it: content hashes, the
 * depth limit of the parser, identifiers, receipt numbers and base64. The canonical text must
 * depend on the value alone and not on the order in which keys arrived, because equal values have
 * to give equal hashes. Refusals are checked by both code and message.
 */
#include "test_support/printers.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/std_regex.h"

#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

using nlohmann::json;
using namespace tlr;

TEST(CanonicalJson, GoldenTexts) {
    struct Row {
        const char* name;
        json value;
        const char* expected;
    };
    const Row rows[] = {
        {"keyOrder", json{{"b", 1}, {"a", 2}, {"B", 3}, {"é", 4}}, R"({"B":3,"a":2,"b":1,"é":4})"},
        // U+1F600 is the surrogate pair D83D DE00, which sorts before U+E000 in UTF-16 (not in UTF-8).
        {"utf16Order", json{{"\xEE\x80\x80", 1}, {"\xF0\x9F\x98\x80", 2}},
         "{\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1}"},
        {"nestedInLists", json{{"z", json::array({json{{"y", 1}, {"x", 2}}, 3})}, {"a", json::object()}},
         R"({"a":{},"z":[{"x":2,"y":1},3]})"},
        {"emptyList", json::array(), "[]"},
        {"escapes", json("a\"b\\c\n\t\b\f\r\x1f/"), R"("a\"b\\c\n\t\b\f\r\u001f/")"},
        {"controlZero", json(std::string("\x01", 1)), R"("\u0001")"},
        {"rawNonAscii", json("é"), "\"é\""},
        {"integers", json::array({0, -12, 9'000'000'000'000, std::uint64_t{18'000'000'000'000'000'000u}}),
         "[0,-12,9000000000000,18000000000000000000]"},
        {"literals", json::array({true, false, nullptr}), "[true,false,null]"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(canonicalJson(row.value), row.expected) << row.name;
    }
}

// Keys given in insertion order (not already sorted by the map) come out in UTF-16 order whatever order they
// arrive in: prefixes first, code points above U+FFFF (surrogates) before U+E000..U+FFFF.
TEST(CanonicalJson, InsertionOrderedKeysSortByUtf16Units) {
    // The set mixes prefixes ("", "a", "ab"), ASCII, two- and three-byte characters, both ends of
    // the range U+E000 to U+FFFF, and two characters that need surrogates. U+10FFFF is DBFF DFFF
    // in UTF-16 and so sorts before U+E000.
    const std::vector<std::string> keys = {"b",
                                           "",
                                           "a\x7f",
                                           "\xEF\xBF\xBF",
                                           "\xF4\x8F\xBF\xBF",
                                           "B",
                                           "\xC3\xA9",
                                           "ab",
                                           "\xEE\x80\x80",
                                           "a",
                                           "\xF0\x9F\x98\x80",
                                           "\xE2\x82\xAC"};
    const std::string expected =
        "{\"\":1,\"B\":1,\"a\":1,\"ab\":1,\"a\x7f\":1,\"b\":1,\"\xC3\xA9\":1,\"\xE2\x82\xAC\":1,"
        "\"\xF0\x9F\x98\x80\":1,\"\xF4\x8F\xBF\xBF\":1,\"\xEE\x80\x80\":1,\"\xEF\xBF\xBF\":1}";
    // ordered_json keeps the insertion order, so the writer meets the same keys in two opposite
    // orders.
    for (const bool reversed : {false, true}) {
        nlohmann::ordered_json value = nlohmann::ordered_json::object();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            value[keys[reversed ? keys.size() - 1 - i : i]] = 1;
        }
        EXPECT_EQ(canonicalJson(value), expected) << (reversed ? "reversed" : "given order");
    }
    // A plain json object hands over its keys in byte order, which is a third order of arrival.
    json sorted = json::object();
    for (const auto& key : keys) {
        sorted[key] = 1;
    }
    EXPECT_EQ(canonicalJson(sorted), expected);
}

// The stored type decides, not the value: 1.0 is refused although it is whole, and so is a float
// deep inside a list. Binary values get the same message.
TEST(CanonicalJson, RefusesFloatsAndBrokenText) {
    const json rows[] = {json(1.5), json(1.0), json{{"a", json::array({1, 2.0})}}, json::binary({1, 2})};
    for (const auto& value : rows) {
        try {
            canonicalJson(value);
            // Reached only when nothing was thrown, so a value that is wrongly accepted fails the
            // test.
            ADD_FAILURE() << value.dump();
        } catch (const DomainError& e) {
            EXPECT_EQ(e.code(), "invalid_json");
            EXPECT_EQ(e.message(), "Le protocole interdit les nombres flottants.");
        }
    }
    // A lone surrogate can only arrive as invalid UTF-8; it is refused rather than written broken.
    for (const json& value : {json(std::string("\xED\xA0\x80")), json{{std::string("\xC3"), 1}}}) {
        // The first value spells the surrogate D800 in UTF-8 form. The second has a cut-off
        // two-byte character as a key, so keys are covered as well as values.
        try {
            canonicalJson(value);
            ADD_FAILURE();
        } catch (const DomainError& e) {
            EXPECT_EQ(e.code(), "invalid_json");
            EXPECT_EQ(e.message(), "Les données reçues sont dans un format incorrect.");
        }
    }
}

namespace {

// Lists (or objects under the key "a") nested `depth` deep, built without recursion.
json nested(int depth, bool objects) {
    // The innermost value is already one level, so the loop adds depth - 1 more: a depth of 3
    // gives [[[]]].
    json value = objects ? json::object() : json::array();
    for (int i = 1; i < depth; ++i) {
        json outer = objects ? json::object() : json::array();
        if (objects) {
            outer["a"] = std::move(value);
        } else {
            outer.push_back(std::move(value));
        }
        value = std::move(outer);
    }
    return value;
}

// Writes the same value as nested() in canonical form. Two levels of objects give {"a":{}}: the
// last level opens without a key because it is empty.
std::string nestedText(int depth, bool objects) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += objects ? (i + 1 < depth ? "{\"a\":" : "{") : "[";
    }
    text += std::string(static_cast<std::size_t>(depth), objects ? '}' : ']');
    return text;
}

// Passes only if the call throws a DomainError with this code and message; the name tells the
// cases of a loop apart.
void expectFormatFailure(const std::function<void()>& call, const std::string& name) {
    try {
        call();
        ADD_FAILURE() << name;
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), "invalid_json") << name;
        EXPECT_EQ(e.message(), "Les données reçues sont dans un format incorrect.") << name;
    }
}

} // namespace

TEST(CanonicalJson, NestingDeeperThanTheLimitIsRefusedByTheReaderAndTheWriter) {
    // ASSERT ends the test here if the limit changes, before the loops run with other depths.
    ASSERT_EQ(maxJsonDepth, 64);
    for (const bool objects : {false, true}) {
        const std::string kind = objects ? "objects " : "lists ";
        // At the limit: read and written.
        const json deepest = parseJson(nestedText(maxJsonDepth, objects));
        // Comparing with the source text also shows that reading and writing at the limit loses
        // nothing.
        EXPECT_EQ(canonicalJson(deepest), nestedText(maxJsonDepth, objects)) << kind;
        EXPECT_EQ(canonicalJson(nested(maxJsonDepth, objects)), nestedText(maxJsonDepth, objects)) << kind;
        // One level more, and far more (a 200 KB reply of 100 000 levels once overflowed the stack).
        for (const int depth : {maxJsonDepth + 1, 100'000}) {
            const std::string name = kind + std::to_string(depth);
            expectFormatFailure([&] { (void)parseJson(nestedText(depth, objects)); }, name);
            // withinJsonDepth judges the raw text, so it is asked about the same text that
            // parseJson refuses.
            EXPECT_FALSE(withinJsonDepth(nestedText(depth, objects))) << name;
            expectFormatFailure([&] { (void)canonicalJson(nested(depth, objects)); }, name);
            expectFormatFailure([&] { (void)contentHash(nested(depth, objects)); }, name);
        }
    }
    // Brackets inside texts are not nesting, escaped quotes included.
    const std::string brackets(200, '[');
    // 200 brackets would be far over the limit if they were counted inside a text.
    EXPECT_EQ(parseJson("[\"" + brackets + "\"]").at(0), brackets);
    // The key holds an escaped quote before its brackets, so a scan that ended the text there
    // would count them. The value is one escaped backslash, whose closing quote must not be taken
    // for an escaped one.
    EXPECT_EQ(parseJson("{\"k\\\"" + brackets + "\":\"\\\\\"}").size(), 1u);
    // A closing bracket before its opening one is malformed either way.
    EXPECT_FALSE(withinJsonDepth("]["));
}

TEST(CanonicalJson, OrderedJsonGivesTheSameText) {
    nlohmann::ordered_json ordered;
    ordered["b"] = 1;
    ordered["a"] = nlohmann::ordered_json{{"d", 1}, {"c", 2}};
    EXPECT_EQ(canonicalJson(ordered), R"({"a":{"c":2,"d":1},"b":1})");
    // The keys differ in order at both levels, yet the hash is the same because it rests on the
    // canonical text.
    EXPECT_EQ(contentHash(ordered), contentHash(json::parse(R"({"b":1,"a":{"d":1,"c":2}})")));
}

TEST(Hashes, KnownAnswers) {
    // FIPS 180-2 example "abc" and the digest of "{}".
    EXPECT_EQ(tokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(contentHash(json::object()), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
    EXPECT_EQ(tokenHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const json a = json::parse(R"({"x":1,"y":[1,2]})");
    const json b = json::parse(R"({"y":[1,2],"x":1})");
    EXPECT_EQ(contentHash(a), contentHash(b));
    // The order of list elements is part of the value, so unlike the order of keys it changes the
    // hash.
    EXPECT_NE(contentHash(a), contentHash(json::parse(R"({"x":1,"y":[2,1]})")));
}

TEST(ObjectMap, OnlyObjects) {
    EXPECT_EQ(objectMap(json{{"a", 1}}), (json{{"a", 1}}));
    for (const json& value : {json::array(), json(nullptr), json("x"), json(1)}) {
        try {
            objectMap(value);
            ADD_FAILURE();
        } catch (const DomainError& e) {
            EXPECT_EQ(e.code(), "invalid_json");
            EXPECT_EQ(e.message(), "Les données reçues sont dans un format incorrect.");
        }
    }
}

TEST(Identifiers, NewIdAndRandomToken) {
    // The fixed 4 marks a random UUID, and 8, 9, a or b is what its variant bits allow.
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = newId();
        EXPECT_TRUE(std::regex_match(id, uuid)) << id;
        seen.insert(id);
        const std::string token = randomToken();
        // 32 bytes are 256 bits, which take 43 base64 characters of six bits once the padding is
        // left off.
        EXPECT_EQ(token.size(), 43u);
        EXPECT_EQ(token.find_first_of("=+/"), std::string::npos) << token;
    }
    EXPECT_EQ(seen.size(), 200u);
}

// The device id loses its hyphens and is upper-cased, so both spellings give the same number. The
// counter is padded to eight digits but not cut: 42 becomes 00000042, while 123456789 keeps its
// nine.
TEST(ReceiptNumber, Table) {
    const std::string device = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    EXPECT_EQ(receiptNumber(device, 42), "TL-3F2504E04F8941D39A0C0305E82C3301-00000042");
    EXPECT_EQ(receiptNumber(device, 123456789), "TL-3F2504E04F8941D39A0C0305E82C3301-123456789");
    EXPECT_EQ(receiptNumber("3F2504E0-4F89-41D3-9A0C-0305E82C3301", 1), "TL-3F2504E04F8941D39A0C0305E82C3301-00000001");
    try {
        receiptNumber("not-a-uuid", 1);
        ADD_FAILURE();
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), "invalid_device_id");
        EXPECT_EQ(e.message(), "Identifiant invalide : device_id.");
    }
}

TEST(Base64, StrictDecoding) {
    using crypto::Bytes;
    Bytes out;
    // RFC 4648 section 10 vectors.
    const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                           {"f", "Zg=="},
                                                           {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},
                                                           {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(crypto::base64Encode(crypto::toBytes(plain)), encoded);
        ASSERT_TRUE(crypto::base64Decode(encoded, out)) << encoded;
        EXPECT_EQ(std::string(out.begin(), out.end()), plain);
    }
    // Besides wrong padding, blanks and the URL alphabet, this covers unused bits that are not
    // zero: "Zh==" would decode to the same byte as "Zg==", and "Zm9=" to the same bytes as
    // "Zm8=". Refusing them leaves one spelling for each value.
    for (const char* bad :
         {"Zg=", "Zg", "Zm9v\n", " Zm9v", "Zm 9v", "Zh==", "Zm9=", "Z===", "Zm-_", "Zg==Zg==", "=Zg="}) {
        EXPECT_FALSE(crypto::base64Decode(bad, out)) << bad;
    }
    // The 16 bits split into 62, 63 and 60, the last filled up with two zero bits. The first two
    // are the digits where the URL alphabet has - and _ in place of + and /.
    EXPECT_EQ(crypto::base64UrlEncodeUnpadded(Bytes{0xfb, 0xff}), "-_8");
}
