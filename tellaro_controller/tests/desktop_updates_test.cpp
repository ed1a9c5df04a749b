/*
 * Drives DesktopUpdates against a simulated update site, a test clock and timers that run only on
 * request, so that delays of hours are checked without waiting. The fixture's make() hands these
 * services over, and a test prepares the site, the stored state or the random draw beforehand.
 * Results are read from the object's state, its changed signal, the delay of the timer it holds
 * and the calls recorded by the installer shell.
 */
#include "tellaro_controller/desktop_updates.h"

#include "test_support/await_task.h"
#include "test_support/printers.h"
#include "test_support/temp_dir.h"
#include "test_support/test_clock.h"
#include "test_support/update_site_double.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_domain/domain_error.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using nlohmann::json;

namespace tlr::test {
namespace {

// One hour in microseconds, the unit of nowUtcMicros().
constexpr std::int64_t kHour = 3'600'000'000LL;

// Timers that fire only when the test says so.
struct ManualTimers {
    struct Planned {
        std::chrono::milliseconds delay;
        std::function<void()> fire;
        // Weak, so that the list only observes the timer and does not keep it armed.
        std::weak_ptr<void> alive;
    };
    std::vector<Planned> planned;

    // The returned token is the life of the timer: when its last owner drops it, alive expires and
    // the entry no longer counts as armed, though it stays in planned. The lambda holds this, so
    // the ManualTimers object must outlive the starter.
    UpdateTimerStarter starter() {
        return [this](std::chrono::milliseconds delay, std::function<void()> fire) {
            auto token = std::make_shared<int>(0);
            planned.push_back({delay, std::move(fire), token});
            return std::shared_ptr<void>(token);
        };
    }
    // Searches from the newest entry back, so the delay is that of the latest timer still held,
    // and nullopt when none is.
    std::optional<std::chrono::milliseconds> armed() const {
        for (auto it = planned.rbegin(); it != planned.rend(); ++it) {
            if (!it->alive.expired()) {
                return it->delay;
            }
        }
        return std::nullopt;
    }
    void fireArmed() {
        for (auto it = planned.rbegin(); it != planned.rend(); ++it) {
            if (!it->alive.expired()) {
                // Copied before the call, because firing may arm a new timer, and the push_back
                // can move the entries of planned while the function runs. The iterator may be
                // invalid afterwards too, hence the return right after the call.
                auto fire = it->fire;
                fire();
                return;
            }
        }
    }
};

// Turns a stored failure into a text that EXPECT_EQ can compare: "none" for a null pointer, the
// code of a DomainError, "other" for the rest.
std::string codeOf(const std::exception_ptr& failure) {
    if (!failure) {
        return "none";
    }
    try {
        std::rethrow_exception(failure);
    } catch (const DomainError& error) {
        return error.code();
    } catch (...) {
        return "other";
    }
}

class DesktopUpdatesTest : public TempDirTest {
protected:
    UpdateSiteDouble site;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<RecordingInstallerShell> shell = std::make_shared<RecordingInstallerShell>();
    ManualTimers timers;
    int random = 0;

    std::unique_ptr<DesktopUpdates> make() {
        DesktopUpdatesServices services;
        services.client.supportDirectory = [this] {
            return path();
        };
        services.client.clientFactory = site.clients();
        services.client.clock = clock;
        services.client.randomInt = [this](int n) {
            // Cut to n - 1, so the draw stays below n whatever value a test puts in random.
            return std::min(random, n - 1);
        };
        services.client.shell = shell;
        services.publisherKey = updates::kPublisherKey;
        services.startTimer = timers.starter();
        return std::make_unique<DesktopUpdates>(std::move(services));
    }
    // Writes the state that initialize() reads back, so it has to run before that call.
    // nextCheckIn is counted in microseconds from the test clock, and a negative value puts the
    // check in the past.
    void storeState(std::int64_t nextCheckIn) {
        const std::int64_t now = clock->nowUtcMicros();
        const json state = {{"site", site.site()},
                            {"manual_site", false},
                            {"attempted_at", isoUtcText(now - kHour)},
                            {"next_check", isoUtcText(now + nextCheckIn)}};
        writeBytes(path(QStringLiteral("desktop-updates.json")), QByteArray::fromStdString(state.dump()));
    }
};

// A stored time five hours ahead is kept and arms exactly 5 h. Two days past and three days ahead
// are both replaced by 60 s plus the draw: 60 s for a draw of 0, 180 s for a draw of 120.
TEST_F(DesktopUpdatesTest, TheFirstAutomaticCheckFollowsTheStoredTimeOrComesSoon) {
    struct Row {
        const char* name;
        std::int64_t nextCheckIn;
        bool soon;
    };
    for (const Row& row : {Row{"fiveHoursAhead", 5 * kHour, false}, Row{"twoDaysPast", -48 * kHour, true},
                           Row{"threeDaysAhead", 72 * kHour, true}}) {
        for (int r : {0, 120}) {
            storeState(row.nextCheckIn);
            random = r;
            auto updates = make();
            // No site is announced here; the one in the stored state is enough to initialize.
            awaitTask(updates->initialize(std::nullopt));
            ASSERT_TRUE(updates->initialized()) << row.name;
            ASSERT_TRUE(timers.armed()) << row.name;
            if (row.soon) {
                EXPECT_EQ(*timers.armed(), std::chrono::milliseconds((60 + r) * 1000)) << row.name;
            } else {
                EXPECT_EQ(*timers.armed(), 5h) << row.name;
            }
        }
    }
    EXPECT_EQ(site.server->requestCount(), 0u) << "the timer only arms the check";
}

TEST_F(DesktopUpdatesTest, TheTimerChecksAndIsArmedAgainFromTheClientsTime) {
    site.serve(site.signedManifest());
    auto updates = make();
    awaitTask(updates->initialize(QString::fromStdString(site.site())));
    int notified = 0;
    QObject::connect(updates.get(), &DesktopUpdates::changed, updates.get(), [&] { ++notified; });
    timers.fireArmed();
    // The check goes on in the event loop after fireArmed() returns, so the test waits for its end
    // as well as for a release.
    ASSERT_TRUE(waitUntil([&] { return !updates->checking() && updates->available().has_value(); }));
    EXPECT_GE(notified, 2);
    EXPECT_EQ(*timers.armed(), 6h);
}

TEST_F(DesktopUpdatesTest, ProgressMovesByHundredthsAndAlwaysReportsTheEnd) {
    site.serve(site.signedManifest());
    // The pieces add up to 100 x 40 + 96 = 4096 bytes. One of 40 bytes is about 0.98 % of that,
    // just short of the hundredth that a report needs.
    std::vector<std::size_t> pieces(100, 40);
    pieces.push_back(96);
    // 101 pieces: the first hundred move by less than 1 % each.
    site.server->route(
        "GET", "/shop/files/Tellaro-0\\.37\\.0\\.exe",
        Reply::raw(200, updates::fixtureInstaller().toStdString(), "application/octet-stream").inPieces(pieces, 1ms));
    auto updates = make();
    awaitTask(updates->setSite(QString::fromStdString(site.site())));
    ASSERT_TRUE(updates->available());
    std::vector<double> seen;
    // The signal carries no value and also fires for other changes, so a progress is noted only
    // while a download runs.
    QObject::connect(updates.get(), &DesktopUpdates::changed, updates.get(), [&] {
        if (updates->downloading()) {
            seen.push_back(updates->progress());
        }
    });
    awaitTask(updates->download());
    EXPECT_EQ(codeOf(updates->error()), "none");
    ASSERT_GE(seen.size(), 3u);
    // The step between the first two values is left out. From there on each step is at least 0.01,
    // except that the last may be shorter when it lands on exactly 1.0.
    for (std::size_t i = 2; i < seen.size(); ++i) {
        const double step = seen[i] - seen[i - 1];
        EXPECT_TRUE(step >= 0.01 || (i + 1 == seen.size() && seen[i] == 1.0)) << i << ": " << step;
    }
    EXPECT_EQ(seen.back(), 1.0);
    EXPECT_TRUE(updates->canInstall());

    // A newer release than the downloaded one: the file no longer counts.
    json entry = updates::signedEntry(site.url("/shop/files/Tellaro-0.37.0.exe"));
    // The entry is signed again after these edits, so canInstall() turns false because of the
    // other release and not because of a bad signature.
    entry["sha256"] = std::string(64, 'c');
    entry["version"] = "0.38.0";
    site.serve(updates::manifestWith(updates::resignedEntry(entry)));
    awaitTask(updates->check());
    ASSERT_TRUE(updates->available());
    EXPECT_FALSE(updates->canInstall());
    // Installing is then refused at once, and nothing starts.
    awaitTask(updates->install());
    EXPECT_TRUE(shell->calls.empty());
}

TEST_F(DesktopUpdatesTest, DisposeDuringADownloadNotifiesNothingAndStoresNothing) {
    site.serve(site.signedManifest());
    site.server->route("GET", "/shop/files/Tellaro-0\\.37\\.0\\.exe",
                       Reply::raw(200, updates::fixtureInstaller().toStdString(), "application/octet-stream")
                           .inPieces({1024, 3072}, 800ms));
    auto updates = make();
    awaitTask(updates->setSite(QString::fromStdString(site.site())));
    auto running = updates->download();
    ASSERT_TRUE(updates->downloading());
    // Waits until the site has received the request, so that dispose() cuts off a transfer under
    // way and not one still to be sent.
    ASSERT_TRUE(waitUntil([&] { return site.requestsTo("/shop/files/Tellaro-0.37.0.exe") > 0; }));
    int notified = 0;
    // Connected only now, so the signals of the start are not counted.
    QObject::connect(updates.get(), &DesktopUpdates::changed, updates.get(), [&] { ++notified; });
    updates->dispose();
    awaitTask(std::move(running));
    // Leaves a late signal or timer time to appear before the checks that expect none.
    spinEventLoop(100ms);
    EXPECT_EQ(notified, 0);
    EXPECT_FALSE(updates->downloadedFile());
    EXPECT_FALSE(timers.armed());
}

TEST_F(DesktopUpdatesTest, AnInvalidAnnouncedSiteIsReportedAndTriedAgainAtTheNextRefresh) {
    auto updates = make();
    awaitTask(updates->initialize(QStringLiteral("https://192.168.1.10/")));
    EXPECT_FALSE(updates->initialized());
    EXPECT_EQ(codeOf(updates->error()), "update_site");
    // Having no address does not initialize the object either; the valid one that follows does, on
    // the same object.
    awaitTask(updates->useAutomaticSite(std::nullopt));
    EXPECT_FALSE(updates->initialized());
    awaitTask(updates->useAutomaticSite(QString::fromStdString(site.site())));
    EXPECT_TRUE(updates->initialized());
    ASSERT_TRUE(updates->client().site());
    EXPECT_TRUE(timers.armed());

    // A manager's site wins; an address breaking the rule goes to the caller and changes nothing.
    EXPECT_THROW(awaitTask(updates->setSite(QStringLiteral("http://shop.example/"))), DomainError);
    EXPECT_EQ(updates->client().site()->toString().toStdString(), site.site());
}

} // namespace
} // namespace tlr::test
