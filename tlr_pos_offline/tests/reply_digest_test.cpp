/*
 * Checks the digest made from the raw text of a reply, by which a client recognises a page it
 * already holds without parsing it. The digest covers the body except for the text value of the
 * top-level server_time, which is returned separately, so the same page sent later gives the same
 * digest. A body whose top-level members cannot be told apart gets none. The last test follows
 * this through the store client: the digest of one reply is passed with the next request, and a
 * match returns the body unparsed.
 */
#include "store_client_fixture.h"

#include "tlr_pos_offline/reply_digest.h"

#include <gtest/gtest.h>

namespace tlr::test {
namespace {

using nlohmann::json;

// Holds two decoys before the real member: the text server_time inside a product name, with
// escaped quotes, and a member of that name inside an item.
constexpr std::string_view kPage =
    R"({"data":{"generation":3,"items":[{"name":"Riz \"server_time\":1","server_time":"2030-01-01T00:00:00Z",)"
    R"("variant_id":"v1"}],"has_more":false},"server_time":"2031-01-02T03:04:05Z","status":"ok"})";

// Changes the first occurrence only. Text that is not found fails the test, so a row cannot pass
// by comparing an unchanged page.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
    std::string out(text);
    const std::size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return out.replace(at, from.size(), to);
}

// A real digest has 32 characters, so "none" cannot be mistaken for one.
std::string digestOf(std::string_view body) {
    const std::optional<ReplyDigest> made = replyDigest(body);
    return made ? made->digest : std::string("none");
}

TEST(ReplyDigest, OnlyTheTopLevelServerTimeIsLeftOut) {
    const std::optional<ReplyDigest> page = replyDigest(kPage);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->digest.size(), 32u);
    // The time is handed out as it stands in the body, quotes included.
    EXPECT_EQ(page->serverTime, R"("2031-01-02T03:04:05Z")");

    struct Row {
        const char* what;
        std::string body;
        bool same;
    };
    // Rows marked true differ at most in the text of the top-level time. The others change
    // something the digest covers. The bytes count and not their meaning, so one added space, or
    // the same member moved to the front, is enough.
    const std::vector<Row> rows = {
        {"another time", replaced(kPage, "2031-01-02T03:04:05Z", "2031-01-02T03:04:15.123456Z"), true},
        {"a time of another length and escapes", replaced(kPage, "2031-01-02T03:04:05Z", R"(2031\u002d01)"), true},
        {"spaces kept", std::string(kPage), true},
        {"the same member in an item", replaced(kPage, "2030-01-01T00:00:00Z", "2030-01-01T00:00:01Z"), false},
        {"the member's text inside a string", replaced(kPage, R"(\"server_time\":1)", R"(\"server_time\":2)"),
         false},
        {"a product", replaced(kPage, "Riz", "Mil"), false},
        {"the time elsewhere", replaced(replaced(kPage, R"(,"server_time":"2031-01-02T03:04:05Z")", ""), "{\"data\"",
                                        R"({"server_time":"2031-01-02T03:04:05Z","data")"),
         false},
        {"no time at all", replaced(kPage, R"(,"server_time":"2031-01-02T03:04:05Z")", ""), false},
        {"a space more", replaced(kPage, R"("status":"ok")", R"("status": "ok")"), false},
        {"a time that is no text", replaced(kPage, R"("2031-01-02T03:04:05Z")", "20310102"), false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(digestOf(row.body) == page->digest, row.same) << row.what;
    }
    // A time that is no text stays in the digest: another such value is another body.
    const std::string number = replaced(kPage, R"("2031-01-02T03:04:05Z")", "20310102");
    EXPECT_NE(digestOf(number), digestOf(replaced(number, "20310102", "20310103")));
    EXPECT_TRUE(replyDigest(number)->serverTime.empty());
}

TEST(ReplyDigest, ABodyWhoseMembersCannotBeToldApartHasNone) {
    // In order: an empty body, an array, a repeated server_time, a string left open, text after
    // the object, a missing colon, a comma before the closing brace, and a raw line break inside a
    // string, which JSON forbids.
    for (const std::string& body : std::vector<std::string>{
             "",
             "[1,2]",
             R"({"data":{},"server_time":"a","server_time":"b"})",
             R"({"data":{"items":["unclosed]},"server_time":"a"})",
             R"({"data":{}} trailing)",
             R"({"data" {}})",
             R"({"data":{},})",
             "{\"data\":\"line\nbreak\"}",
         }) {
        EXPECT_FALSE(replyDigest(body)) << body;
    }
    // Space around the object is allowed, and a body without any time still has a digest.
    EXPECT_TRUE(replyDigest(" {} "));
    // The escaped backslash must not hide the quote that ends its string, and the brace inside the
    // last string must not close an object. Misreading either would lose the member boundaries.
    EXPECT_TRUE(replyDigest(R"({"a":"\\","server_time":"t","b":[{"c":"}"}]})"));
    EXPECT_EQ(replyDigest(R"({"a":"\\","server_time":"t","b":[{"c":"}"}]})")->serverTime, R"("t")");
}

TEST_F(StoreClientTest, AReplyWhoseDigestIsKnownIsNotParsedButItsTimeIsRecorded) {
    const json page = {{"items", json::array({{{"variant_id", "v1"}, {"name", "Riz"}}})}, {"has_more", false}};
    server->route("GET", "/catalog/changes", Reply::okAt(page, "2031-01-02T03:04:05Z"));
    // An empty digest says that nothing is known yet, so the reply is parsed and held stays null.
    const StoreClient::SizedData first = awaitTask(client->getUnlessKnown("/catalog/changes?cursor=1", ""));
    EXPECT_EQ(first.data, page);
    ASSERT_EQ(first.digest.size(), 32u);
    EXPECT_TRUE(first.held.isNull());

    // The same page, later: left as it came, its time taken.
    server->route("GET", "/catalog/changes", Reply::okAt(page, "2031-01-02T03:05:00Z"));
    const StoreClient::SizedData again = awaitTask(client->getUnlessKnown("/catalog/changes?cursor=1", first.digest));
    EXPECT_TRUE(again.data.is_null());
    EXPECT_EQ(again.digest, first.digest);
    EXPECT_EQ(again.bytes, first.bytes);
    ASSERT_FALSE(again.held.isNull());
    // The unparsed body is kept in held, and heldData() still yields the full page for a caller
    // who needs it.
    EXPECT_EQ(StoreClient::heldData(again.held), page);
    EXPECT_EQ(client->trustedServerTime(), QDateTime(QDate(2031, 1, 2), QTime(3, 5), Qt::UTC));

    // A time that is no UTC time is left out of the digest but not recorded, as for any reply.
    server->route("GET", "/catalog/changes", Reply::okAt(page, "2031-01-02T09:00:00"));
    // Without the closing Z this is not a UTC time. The digest still matches, so the data stays
    // null, while the trusted time remains at 03:05.
    EXPECT_TRUE(awaitTask(client->getUnlessKnown("/catalog/changes?cursor=1", first.digest)).data.is_null());
    EXPECT_EQ(client->trustedServerTime(), QDateTime(QDate(2031, 1, 2), QTime(3, 5), Qt::UTC));

    // Anything else is parsed as ever: another page, a digest that is not this one's, the same body as a failure.
    json other = page;
    other["items"][0]["name"] = "Mil";
    server->route("GET", "/catalog/changes", Reply::okAt(other, "2031-01-02T03:05:00Z"));
    EXPECT_EQ(awaitTask(client->getUnlessKnown("/catalog/changes?cursor=1", first.digest)).data, other);
    server->route("GET", "/catalog/changes", Reply::okAt(page, "2031-01-02T03:05:00Z"));
    // A digest of the right length that does not match, so the page is parsed although the client
    // has seen it before.
    EXPECT_EQ(awaitTask(client->getUnlessKnown("/catalog/changes?cursor=1", std::string(32, 'x'))).data, page);
    Reply failing = Reply::okAt(page, "2031-01-02T03:06:00Z");
    // The body would match the known digest, but the status decides first: the caller gets the
    // failure, and the time 03:06 is not recorded.
    failing.status = 503;
    server->route("GET", "/catalog/changes", failing);
    const Failure failure = failureOf(client->getUnlessKnown("/catalog/changes?cursor=1", first.digest));
    EXPECT_EQ(failure.type, "ApiFailure");
    EXPECT_EQ(failure.status, 503);
    EXPECT_EQ(client->trustedServerTime(), QDateTime(QDate(2031, 1, 2), QTime(3, 5), Qt::UTC));
}

} // namespace
} // namespace tlr::test
