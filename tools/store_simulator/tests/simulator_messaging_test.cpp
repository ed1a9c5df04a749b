// The simulator's marketplace messaging: the demo counts of both areas and the chat context, the contacts'
// pictures and the messages' media, the demo side that adds a customer message, and the start options that bend
// the counts.

#include "simulator_fixture.h"

#include "test_support/printers.h"
#include "tlr_contracts/qvo_messaging_bytes.h"
#include "tlr_contracts/qvo_messaging_data.h"

namespace tlr::test {
namespace {

constexpr const char* kCounts = "/integrations/solbury/workspace/messages-counts";
constexpr const char* kContext = "/integrations/solbury/workspace/chat-context";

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
    EXPECT_EQ(data.at("areas").at("client").at("unread"), 2);
    EXPECT_EQ(data.at("areas").at("delivery").at("unread"), 1);
    EXPECT_EQ(data.at("stale"), false);
    EXPECT_EQ(awa.api->get(std::string(kCounts) + "?refresh=1").status, 200);
    EXPECT_EQ(awa.api->get(std::string(kCounts) + "?refresh=yes").status, 400);
    const ApiReply context = awa.api->get(kContext);
    ASSERT_EQ(context.status, 200);
    EXPECT_NO_THROW(qvoMessageCounts(context.data()));

    const auto& latest = data.at("areas").at("client").at("latest_unread").at("client");
    const std::string avatarKey = latest.at("avatar_key").get<std::string>();
    const ApiReply avatar =
        awa.api->get("/integrations/solbury/workspace/chat-avatar?area=client&kind=client&peer_id=42"
                     "&avatar_key=" +
                     avatarKey);
    ASSERT_EQ(avatar.status, 200);
    EXPECT_EQ(qvoMessagingMime(avatar.raw, "image/png"), "image/png");
    const std::int64_t voice = latest.at("id").get<std::int64_t>();
    const ApiReply media = awa.api->get("/integrations/solbury/workspace/chat-media?area=client&kind=client&peer_id=42"
                                        "&message_id=" +
                                        std::to_string(voice));
    ASSERT_EQ(media.status, 200);
    EXPECT_EQ(qvoMessagingMime(media.raw, "audio/wav"), "audio/wav");

    // The demo side needs the token of the start-up line.
    SimulatorApi demo(sim->port());
    EXPECT_EQ(demo.post("/demo/messaging/messages", nlohmann::json::object()).status, 401);
    demo.deviceToken = sim->info().at("messaging_demo").at("token").get<std::string>();
    const ApiReply added = demo.post("/demo/messaging/messages", {{"text", "Je passe ce soir."}});
    ASSERT_EQ(added.status, 200) << added.raw;
    const auto after = awa.api->get(kCounts).data();
    EXPECT_EQ(after.at("areas").at("client").at("unread"), 3);
    EXPECT_EQ(after.at("areas").at("client").at("newest_unread").at("client"), added.data().at("id"));
    EXPECT_EQ(after.at("areas").at("client").at("latest_unread").at("client").at("preview"), "Je passe ce soir.");

    // Without both permissions nothing is answered.
    login(*sim, awa, "moussa");
    EXPECT_EQ(awa.api->get(kCounts).status, 403);
    EXPECT_EQ(awa.api->get(kContext).status, 403);
}

struct OptionRow {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const nlohmann::json& counts, const nlohmann::json& context)> check;
};

void PrintTo(const OptionRow& row, std::ostream* os) {
    *os << row.name;
}

class SimulatorMessagingOptions : public SimulatorTest, public testing::WithParamInterface<OptionRow> {};

TEST_P(SimulatorMessagingOptions, BendTheCountsOnly) {
    auto sim = start(GetParam().args);
    auto awa = pairAndLogin(*sim, sim->pairingCode(), "awa");
    const ApiReply context = awa.api->get(kContext);
    ASSERT_EQ(context.status, 200);
    EXPECT_EQ(context.data().at("stale"), false);
    const ApiReply counts = awa.api->get(kCounts);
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

INSTANTIATE_TEST_SUITE_P(Options, SimulatorMessagingOptions,
                         testing::Values(OptionRow{"stale",
                                                   {"--messaging-stale"},
                                                   [](const nlohmann::json& c, const nlohmann::json&) {
                                                       EXPECT_EQ(c.at("stale"), true);
                                                   }},
                                         OptionRow{"otherBinding",
                                                   {"--messaging-other-binding"},
                                                   [](const nlohmann::json& c, const nlohmann::json& x) {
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
                                                       EXPECT_EQ(c.at("areas").at("delivery").at("authorized"), false);
                                                       EXPECT_EQ(x.at("areas").at("delivery").at("authorized"), true);
                                                       EXPECT_EQ(c.at("total"), 2);
                                                   }},
                                         OptionRow{"failures", {"--messaging-failures", "2"}, nullptr},
                                         OptionRow{"decimal",
                                                   {"--messaging-decimal"},
                                                   [](const nlohmann::json& c, const nlohmann::json&) {
                                                       EXPECT_TRUE(
                                                           c.at("relay").at("latency_seconds").is_number_float());
                                                   }}),
                         [](const testing::TestParamInfo<OptionRow>& row) { return std::string(row.param.name); });

} // namespace
} // namespace tlr::test
