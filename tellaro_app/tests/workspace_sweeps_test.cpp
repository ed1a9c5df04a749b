// Two sweeps over every section of the marketplace page, against the store simulator seen through a tap that can
// hold its answers back or rewrite them:
// - closed mid-read: each section is opened with its reads held, left for the menu (its screen goes) while the
//   language changes, and only then are the answers let go; nothing may be read after its screen went (the
//   sanitizers watch), sent after the close, or shown;
// - wrong-typed answers: each member of each answer a section reads is replaced, one at a time, by a value of
//   another JSON type; nothing may escape into the event loop (the test application's net fails the test), and the
//   section still opens and reads well afterwards.
// The sections come from the list below, which a check compares with the sections the menu can open.

#include "workspace_sweep_fixture.h"

namespace tlr::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Every section the marketplace menu opens: the link and its import, the marketplace stock, and each feature.
const std::vector<std::string>& sweptSections() {
    static const std::vector<std::string> keys{
        "sync",
        "stock",
        "media",
        "products",
        "orders",
        "coupons",
        "store",
        "delivery_time",
        "delivery_partner",
        "shipping",
        "social",
        "wallet",
        "payment",
        "verification",
        "badges",
        "followers",
        "reviews",
        "subscription",
        "vendor_subscription",
    };
    return keys;
}

TEST(WorkspaceSweepList, NamesEverySectionTheMenuOpens) {
    std::set<std::string> opened{"sync", qvoStockFeature().key};
    for (const auto& feature : qvoFeatures()) {
        opened.insert(feature.key);
    }
    const std::set<std::string> swept(sweptSections().begin(), sweptSections().end());
    EXPECT_EQ(swept.size(), sweptSections().size()) << "a section is listed twice";
    EXPECT_EQ(swept, opened) << "the sweeps' list and the marketplace menu name different sections";
    for (const auto& key : sweptSections()) {
        EXPECT_TRUE(QvoWorkspace::sectionTitle(key).has_value()) << key;
    }
}

class ClosedMidRead : public WorkspaceSweepTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ClosedMidRead, NothingIsReadSentOrShownAfterTheSectionWent) {
    start();
    const std::string key = GetParam();
    const auto windowsBefore = visibleWindows();
    tap->hold(workspaceRead);
    workspace->setSection(key);
    QPointer<QWidget> screen = workspace->sectionScreen();
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(waitUntil([this] { return tap->holding() > 0; }, 15s)) << key << " read nothing";
    spinEventLoop(50ms);

    // Closed: back to the menu (the section's screen goes), in another language.
    workspace->setSection(std::nullopt);
    changeLanguage(AppLanguage::ar);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(screen, nullptr) << "the section's screen outlived its visit";
    const std::size_t sentAtClose = tap->requestCount();

    tap->release();
    EXPECT_TRUE(waitUntil([this] { return tap->inFlight() == 0; }, 15s));
    spinEventLoop(300ms);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    std::vector<std::string> after;
    const auto requests = tap->requests();
    for (std::size_t i = sentAtClose; i < requests.size(); ++i) {
        after.push_back(requests[i].method + " " + requests[i].path);
    }
    EXPECT_TRUE(after.empty()) << key << " sent after its close: " << ::testing::PrintToString(after);
    EXPECT_EQ(visibleWindows(), windowsBefore) << key << " showed a window after its close";
    EXPECT_FALSE(workspace->section().has_value());

    // The page still works: the same section opens again and reads.
    changeLanguage(AppLanguage::fr);
    workspace->setSection(key);
    quiet();
    EXPECT_NE(workspace->sectionScreen(), nullptr);
    EXPECT_FALSE(showsMalformed()) << key;
}

INSTANTIATE_TEST_SUITE_P(Sections, ClosedMidRead, ::testing::ValuesIn(sweptSections()),
                         [](const auto& row) { return row.param; });

class WrongTypedAnswers : public WorkspaceSweepTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(WrongTypedAnswers, NothingEscapesAndTheSectionStillReads) {
    start();
    const std::string key = GetParam();

    // The section's valid answers, as the simulator gives them.
    tap->clearAnswers();
    workspace->setSection(key);
    // Until the section has read everything: a calm network is not enough (the reviews open their local cache
    // between two reads, and a slow opening would leave their page out of the sweep).
    settled();
    ASSERT_FALSE(showsMalformed()) << key << " refuses the simulator's own answers";
    std::vector<std::pair<std::string, json>> valid;
    std::set<std::string> seen;
    for (const auto& answer : tap->answers()) {
        if (answer.method == "GET" && answer.path.rfind("/integrations/solbury/", 0) == 0 && !answer.data.is_null() &&
            seen.insert(answer.path).second) {
            valid.emplace_back(answer.path, answer.data);
        }
    }
    workspace->setSection(std::nullopt);
    quiet();
    ASSERT_FALSE(valid.empty()) << key << " read nothing";

    std::size_t cases = 0;
    std::size_t refused = 0;
    for (const auto& [path, data] : valid) {
        for (const auto& member : memberPaths(data, 3)) {
            const json* value = memberAt(data, member);
            ASSERT_NE(value, nullptr);
            for (const json& replacement : wrongTypedFor(*value)) {
                SCOPED_TRACE(key + " " + path + " " + pathText(member) + " = " + replacement.dump());
                const std::string target = path;
                const JsonPath at = member;
                tap->rewrite([target, at, replacement](const RecordedRequest& request, json& answer) {
                    if (request.path == target) {
                        answer = replacedAt(std::move(answer), at, replacement);
                    }
                });
                // A lapse on a loaded machine can mark the server unreachable mid-sweep, and then no section
                // reads at all: the connection is checked again and the case read once more.
                for (int attempt = 0; attempt < 2; ++attempt) {
                    workspace->setSection(key);
                    settled();
                    const bool reached = controller->serverOk();
                    const bool malformed = showsMalformed();
                    workspace->setSection(std::nullopt);
                    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                    if (reached || malformed) {
                        refused += malformed ? 1 : 0;
                        break;
                    }
                    awaitTask(controller->checkConnection(), 30s);
                }
                ++cases;
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
            }
        }
    }
    tap->rewrite(nullptr);
    EXPECT_GT(cases, 0u);
    // The rewritten answers reached the screen: some of them it refused as malformed.
    ::testing::Test::RecordProperty("refused", std::to_string(refused) + " of " + std::to_string(cases));
    EXPECT_GT(refused, 0u) << key << ": " << cases << " wrong-typed answers, none refused";

    // Afterwards the section reads its valid answers as before.
    workspace->setSection(key);
    quiet();
    EXPECT_FALSE(showsMalformed()) << key << " no longer reads its valid answers";
    // A loaded machine may have let a request fail meanwhile and mark the server unreachable; the register's
    // own timer would check the connection again, and this controller runs without its timers.
    if (!controller->serverOk()) {
        awaitTask(controller->checkConnection(), 30s);
    }
    EXPECT_TRUE(controller->serverOk());
}

INSTANTIATE_TEST_SUITE_P(Sections, WrongTypedAnswers, ::testing::ValuesIn(sweptSections()),
                         [](const auto& row) { return row.param; });

} // namespace
} // namespace tlr::test
