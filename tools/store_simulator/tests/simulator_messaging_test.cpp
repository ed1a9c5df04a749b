// The simulator's marketplace messaging: the demo counts of both areas and the chat context, the contacts'
// pictures and the messages' media, the demo side that adds a customer message, and the start options that bend
// the counts.

#include "simulator_fixture.h"

#include "test_support/printers.h"
#include "tlr_contracts/qvo_messaging_bytes.h"
#include "tlr_contracts/qvo_messaging_data.h"

namespace tlr::test {
namespace {

// Paths here leave out "/api/v1", because SimulatorApi::get and post put that prefix in front of
// whatever they are given.
constexpr const char* kCounts = "/integrations/solbury/workspace/messages-counts";
constexpr const char* kContext = "/integrations/solbury/workspace/chat-context";

// Gives the messaging tests a suite name of their own. The second unnamed namespace further down
// is the same one reopened, so its test can use this fixture too.
class SimulatorMessagingTest : public SimulatorTest {};

TEST_F(SimulatorMessagingTest, DemoCountsMediaAvatarsAndTheDemoSide) {
    auto sim = start();
    auto awa = pairAndLogin(*sim, sim->pairingCode(), "awa");
    EXPECT_EQ(bootstrap(awa).at("capabilities").at("platform_messaging"), true);
    EXPECT_EQ(bootstrap(awa).at("capabilities").at("platform_messaging_cache"), true);

    const ApiReply counts = awa.api->get(kCounts);
    ASSERT_EQ(counts.status, 200) << counts.raw;
    const auto& data = counts.data();
    EXPECT_NO_THROW(qvoMessageCounts(data));
    // The later figures build on this starting state of 2 unread client messages and 1 unread
    // delivery message: 3 after the demo side adds one, and a total of 2 once the delivery area is
    // withdrawn.
    EXPECT_EQ(data.at("areas").at("client").at("unread"), 2);
    EXPECT_EQ(data.at("areas").at("delivery").at("unread"), 1);
    EXPECT_EQ(data.at("stale"), false);
    EXPECT_EQ(awa.api->get(std::string(kCounts) + "?refresh=1").status, 200);
    // A value other than the accepted 1 is answered with 400 instead of being treated as a plain
    // request.
    EXPECT_EQ(awa.api->get(std::string(kCounts) + "?refresh=yes").status, 400);
    const ApiReply context = awa.api->get(kContext);
    ASSERT_EQ(context.status, 200);
    EXPECT_NO_THROW(qvoMessageCounts(context.data()));

    // Refers into the first counts reply, so it keeps describing the message that was newest
    // before the demo side adds another.
    const auto& latest = data.at("areas").at("client").at("latest_unread").at("client");
    // The key goes into the query string without escaping, so it has to consist of characters that
    // are legal in a URL as they are.
    const std::string avatarKey = latest.at("avatar_key").get<std::string>();
    const ApiReply avatar =
        awa.api->get("/integrations/solbury/workspace/chat-avatar?area=client&kind=client&peer_id=42"
                     "&avatar_key=" +
                     avatarKey);
    ASSERT_EQ(avatar.status, 200);
    // The check needs the raw response bytes. ApiReply keeps them in raw even though a picture
    // does not parse as JSON and leaves the parsed body null.
    EXPECT_EQ(qvoMessagingMime(avatar.raw, "image/png"), "image/png");
    // The id of the newest unread client message doubles as the media id, so the demo data must
    // keep a voice message in that place for peer 42.
    const std::int64_t voice = latest.at("id").get<std::int64_t>();
    const ApiReply media = awa.api->get("/integrations/solbury/workspace/chat-media?area=client&kind=client&peer_id=42"
                                        "&message_id=" +
                                        std::to_string(voice));
    ASSERT_EQ(media.status, 200);
    EXPECT_EQ(qvoMessagingMime(media.raw, "audio/wav"), "audio/wav");

    // The demo side needs the token of the start-up line.
    SimulatorApi demo(sim->port());
    // No token is set on this client yet, so the request goes out without an authorization header
    // and must get 401.
    EXPECT_EQ(demo.post("/demo/messaging/messages", nlohmann::json::object()).status, 401);
    // The demo token travels in the same bearer header as a register's device token, which is why
    // it is stored in that field.
    demo.deviceToken = sim->info().at("messaging_demo").at("token").get<std::string>();
    const ApiReply added = demo.post("/demo/messaging/messages", {{"text", "Je passe ce soir."}});
    ASSERT_EQ(added.status, 200) << added.raw;
    // Taken by value on purpose: the ApiReply is a temporary that ends with this statement, so a
    // reference into it could not be relied on afterwards.
    const auto after = awa.api->get(kCounts).data();
    // The 2 unread messages from the start plus the one just added. No refresh parameter is needed
    // for the new message to be counted.
    EXPECT_EQ(after.at("areas").at("client").at("unread"), 3);
    EXPECT_EQ(after.at("areas").at("client").at("newest_unread").at("client"), added.data().at("id"));
    EXPECT_EQ(after.at("areas").at("client").at("latest_unread").at("client").at("preview"), "Je passe ce soir.");

    // Without both permissions nothing is answered.
    login(*sim, awa, "moussa");
    // The register is still the paired one, so the 403 comes from the rights of the employee now
    // logged in and not from the pairing.
    EXPECT_EQ(awa.api->get(kCounts).status, 403);
    EXPECT_EQ(awa.api->get(kContext).status, 403);
}

// One way of starting the simulator together with what it must change in the counts reply.
struct OptionRow {
    const char* name;
    // Handed to start() unchanged. The test branches on the first element, so a row must have at
    // least one argument.
    std::vector<std::string> args;
    // Receives the counts reply first and the chat context second. It may be null only in a row
    // for which the test returns before calling it, since calling an empty std::function throws.
    std::function<void(const nlohmann::json& counts, const nlohmann::json& context)> check;
};

// GoogleTest finds this through the namespace of OptionRow and prints the row's name in failure
// messages instead of its bytes.
void PrintTo(const OptionRow& row, std::ostream* os) {
    *os << row.name;
}

class SimulatorMessagingOptions : public SimulatorTest, public testing::WithParamInterface<OptionRow> {};

TEST_P(SimulatorMessagingOptions, BendTheCountsOnly) {
    auto sim = start(GetParam().args);
    auto awa = pairAndLogin(*sim, sim->pairingCode(), "awa");
    // The context is checked under every option, and it must answer 200 and not be stale even
    // where the counts are stale or fail. Reading it first also shows that it does not use up the
    // failures set for the counts.
    const ApiReply context = awa.api->get(kContext);
    ASSERT_EQ(context.status, 200);
    EXPECT_EQ(context.data().at("stale"), false);
    const ApiReply counts = awa.api->get(kCounts);
    // With the argument "2" the first two counts requests get 503 and the third gets 200. The
    // return is needed because this row has no check function.
    if (GetParam().args.front() == "--messaging-failures") {
        EXPECT_EQ(counts.status, 503);
        EXPECT_EQ(awa.api->get(kCounts).status, 503);
        EXPECT_EQ(awa.api->get(kCounts).status, 200);
        return;
    }
    ASSERT_EQ(counts.status, 200) << counts.raw;
    EXPECT_NO_THROW(qvoMessageCounts(counts.data()));
    GetParam().check(counts.data(), context.data());
}

// The generator at the end turns the row name into the test's suffix, so names must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Options, SimulatorMessagingOptions,
                         testing::Values(OptionRow{"stale",
                                                   {"--messaging-stale"},
                                                   [](const nlohmann::json& c, const nlohmann::json&) {
                                                       EXPECT_EQ(c.at("stale"), true);
                                                   }},
                                         OptionRow{"otherBinding",
                                                   {"--messaging-other-binding"},
                                                   [](const nlohmann::json& c, const nlohmann::json& x) {
                                                       // This row and the next each change one of the two
                                                       // identity fields and require the other to match the
                                                       // context, which proves that the two options work
                                                       // independently.
                                                       EXPECT_NE(c.at("cache_binding"), x.at("cache_binding"));
                                                       EXPECT_EQ(c.at("vendor_id"), x.at("vendor_id"));
                                                   }},
                                         OptionRow{"otherVendor",
                                                   {"--messaging-other-vendor"},
                                                   [](const nlohmann::json& c, const nlohmann::json& x) {
                                                       EXPECT_EQ(c.at("cache_binding"), x.at("cache_binding"));
                                                       EXPECT_NE(c.at("vendor_id"), x.at("vendor_id"));
                                                   }},
                                         OptionRow{"withdrawn",
                                                   {"--messaging-withdraw", "delivery"},
                                                   [](const nlohmann::json& c, const nlohmann::json& x) {
                                                       // Only the counts report the area as withdrawn,
                                                       // while the context still shows it as authorized. A
                                                       // client therefore meets two replies that disagree.
                                                       EXPECT_EQ(c.at("areas").at("delivery").at("authorized"), false);
                                                       EXPECT_EQ(x.at("areas").at("delivery").at("authorized"), true);
                                                       // The one delivery message drops out of the sum,
                                                       // leaving the 2 client messages.
                                                       EXPECT_EQ(c.at("total"), 2);
                                                   }},
                                         OptionRow{"failures", {"--messaging-failures", "2"}, nullptr},
                                         OptionRow{"decimal",
                                                   {"--messaging-decimal"},
                                                   [](const nlohmann::json& c, const nlohmann::json&) {
                                                       // The JSON parser keeps integers and floats apart by
                                                       // how they are written: 1 is an integer and 1.0 a
                                                       // float. The check therefore fails if the value is
                                                       // sent as a whole number.
                                                       EXPECT_TRUE(
                                                           c.at("relay").at("latency_seconds").is_number_float());
                                                   }}),
                         [](const testing::TestParamInfo<OptionRow>& row) { return std::string(row.param.name); });

} // namespace
} // namespace tlr::test

namespace tlr::test {
namespace {

// Ends with a slash so that an endpoint name can follow directly. Being a plain pointer, it has to
// be wrapped in std::string before anything can be added to it.
constexpr const char* kChat = "/integrations/solbury/workspace/";

TEST_F(SimulatorMessagingTest, ConversationsPageThreadsAndReadReceipts) {
    auto sim = start();
    auto awa = pairAndLogin(*sim, sim->pairingCode(), "awa");

    // Thirty customers: two pages, each valid, the second after the first's cursor.
    const ApiReply first = awa.api->get(std::string(kChat) + "chat-contacts?area=client&filter=all");
    ASSERT_EQ(first.status, 200) << first.raw;
    EXPECT_NO_THROW(qvoChatContacts(first.data(), "client"));
    // Thirty contacts split into a full page of 25 and a rest of 5. The last page shows that it is
    // the last by a null next_before.
    EXPECT_EQ(first.data().at("items").size(), 25u);
    const std::string cursor = first.data().at("next_before").get<std::string>();
    const ApiReply second = awa.api->get(std::string(kChat) + "chat-contacts?area=client&filter=all&before=" + cursor);
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(second.data().at("items").size(), 5u);
    EXPECT_TRUE(second.data().at("next_before").is_null());
    // The same page again with its revision is "unchanged".
    const std::string revision = first.data().at("revision").get<std::string>();
    // The revision belongs to one particular query, so area and filter are repeated exactly and
    // only if_none_match is added.
    const ApiReply same =
        awa.api->get(std::string(kChat) + "chat-contacts?area=client&filter=all&if_none_match=" + revision);
    EXPECT_EQ(same.data().at("unchanged"), true);
    EXPECT_EQ(awa.api->get(std::string(kChat) + "chat-contacts?area=client&filter=all&q=Client%2012")
                  .data()
                  .at("items")
                  .size(),
              1u);
    EXPECT_EQ(awa.api->get(std::string(kChat) + "chat-contacts?area=delivery&filter=all").data().at("items").size(),
              2u);

    // The long conversation: its newest 50, then the older page.
    const std::string thread = std::string(kChat) + "chat-thread?area=client&kind=client&peer_id=100";
    const ApiReply newest = awa.api->get(thread);
    ASSERT_EQ(newest.status, 200) << newest.raw;
    EXPECT_NO_THROW(qvoChatThread(newest.data(), "client", "client", 100));
    // The conversation holds 64 messages: 50 on this page and the remaining 14 on the older one.
    EXPECT_EQ(newest.data().at("items").size(), 50u);
    EXPECT_EQ(newest.data().at("has_more"), true);
    // Items run from oldest to newest, so front() gives the id to page back from, and back()
    // further down gives the id after which new messages arrive.
    const auto oldestId = newest.data().at("items").front().at("id").get<std::int64_t>();
    const ApiReply older = awa.api->get(thread + "&before_id=" + std::to_string(oldestId));
    EXPECT_EQ(older.data().at("items").size(), 14u);
    EXPECT_EQ(older.data().at("has_more"), false);

    // A customer message added on the demo side arrives after the newest id; reading it lowers the count.
    const std::string customer = std::string(kChat) + "chat-thread?area=client&kind=client&peer_id=42";
    const auto before = awa.api->get(customer).data();
    const auto newestId = before.at("items").back().at("id").get<std::int64_t>();
    SimulatorApi demo(sim->port());
    demo.deviceToken = sim->info().at("messaging_demo").at("token").get<std::string>();
    ASSERT_EQ(demo.post("/demo/messaging/messages", {{"text", "Encore là ?"}}).status, 200);
    // Both parameters name the newest message already held. Getting exactly one item back shows
    // that the held message is not sent again.
    const auto arrived =
        awa.api->get(customer + "&after_id=" + std::to_string(newestId) + "&known_ids=" + std::to_string(newestId))
            .data();
    ASSERT_EQ(arrived.at("items").size(), 1u);
    EXPECT_NO_THROW(qvoChatThread(arrived, "client", "client", 42));
    const auto addedId = arrived.at("items").front().at("id").get<std::int64_t>();
    // The inner braces around addedId make a JSON array with one element, which is the form
    // message_ids is sent in.
    const ApiReply read =
        awa.api->post(std::string(kChat) + "chat-read",
                      {{"area", "client"}, {"kind", "client"}, {"peer_id", 42}, {"message_ids", {addedId}}});
    ASSERT_EQ(read.status, 200) << read.raw;
    // 2 unread at the start, plus 1 added, minus the 1 just read. The counts endpoint must then
    // agree with this answer.
    EXPECT_EQ(read.data().at("unread"), 2);
    EXPECT_EQ(
        awa.api->get("/integrations/solbury/workspace/messages-counts").data().at("areas").at("client").at("unread"),
        2);

    // The demo side deletes a message: a delta check reports it gone.
    EXPECT_EQ(demo.post("/demo/messaging/delete", {{"id", addedId}}).status, 200);
    // Two ids are reported as known, but only the deleted one may come back. The deleted id also
    // serves as after_id, so a position that no longer exists must still be accepted.
    const auto checked = awa.api
                             ->get(customer + "&after_id=" + std::to_string(addedId) +
                                   "&known_ids=" + std::to_string(addedId) + "," + std::to_string(newestId))
                             .data();
    EXPECT_EQ(checked.at("deleted_ids"), nlohmann::json::array({addedId}));
    // A deleted message can no longer be marked as read, so its id is answered as not found.
    EXPECT_EQ(demo.post("/demo/messaging/read", {{"id", addedId}}).status, 404);
}

} // namespace
} // namespace tlr::test
