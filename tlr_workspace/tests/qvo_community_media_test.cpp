// The community screen's own media fetcher: links refused before any lookup, private addresses never dialled,
// a failed link asked again only after a minute of monotonic time, and nothing after closing.

#include "tlr_workspace/qvo_community_media.h"

#include "test_support/await_task.h"
#include "test_support/printers.h"
#include "test_support/test_clock.h"

#include <QSslSocket>
#include <gtest/gtest.h>

namespace tlr {
namespace {

// Runs the media fetcher with its name lookup and connection replaced by fakes, so no network is
// touched. Each fake records its call in this shared state, and the tests read the two lists to
// see how far a fetch got before it returned empty. The lookup answers with a private address by
// default, so a fetch that resolves a name still fails before connecting. Time moves only when a
// test advances the clock.
struct Seams {
    std::vector<QString> lookups;
    std::vector<QHostAddress> connects;
    QList<QHostAddress> answer{QHostAddress(QStringLiteral("10.0.0.1"))};
};

QCoro::Task<QList<QHostAddress>> lookup(std::shared_ptr<Seams> seams, QString host) {
    seams->lookups.push_back(host);
    co_return seams->answer;
}

// The unreachable co_return makes this function a coroutine, so the error travels through the
// returned task to whoever awaits it instead of escaping from the call itself.
QCoro::Task<QSslSocket*> refuse(std::shared_ptr<Seams> seams, QHostAddress address, quint16) {
    seams->connects.push_back(address);
    throw ReviewMediaSocketError("refused");
    co_return nullptr;
}

class QvoCommunityMediaTest : public testing::Test {
protected:
    void SetUp() override {
        media = std::make_unique<QvoCommunityMedia>(clock);
        // The lambdas capture a copy of the shared pointer rather than the fixture, so the
        // recorded state lives as long as the callbacks do.
        auto s = seams;
        media->downloader().setLookup([s](QString host) { return lookup(s, host); });
        media->downloader().setConnect([s](QHostAddress address, quint16 port) { return refuse(s, address, port); });
    }
    std::optional<QByteArray> fetch(const char* link) {
        return test::awaitTask(media->fetch(QString::fromUtf8(link), QvoCommunityMedia::Kind::picture));
    }

    // Members are destroyed in reverse order, so the fetcher goes before the fixture's clock and
    // seams.
    std::shared_ptr<test::TestClock> clock = std::make_shared<test::TestClock>();
    std::shared_ptr<Seams> seams = std::make_shared<Seams>();
    std::unique_ptr<QvoCommunityMedia> media;
};

TEST_F(QvoCommunityMediaTest, RefusedLinksAndPrivateAddressesAreNeverDialled) {
    EXPECT_EQ(QvoCommunityMedia::maxBytes(QvoCommunityMedia::Kind::picture), 2 * 1024 * 1024);
    EXPECT_EQ(QvoCommunityMedia::maxBytes(QvoCommunityMedia::Kind::verificationPicture), 8 * 1024 * 1024);
    EXPECT_EQ(QvoCommunityMedia::maxBytes(QvoCommunityMedia::Kind::file), 16 * 1024 * 1024);
    // Empty, not https, an explicit port 8443, and a user name before the host.
    for (const char* link : {"", "http://avatar.example/a.png", "https://avatar.example:8443/a.png",
                             "https://user@avatar.example/a.png"}) {
        EXPECT_FALSE(fetch(link).has_value()) << link;
    }
    EXPECT_TRUE(seams->lookups.empty());
    // A name that resolves to the shop's network, and a private address written as the host.
    EXPECT_FALSE(fetch("https://avatar.example/a.png").has_value());
    EXPECT_FALSE(fetch("https://10.0.0.1/avatar.png").has_value());
    EXPECT_TRUE(seams->connects.empty());
}

TEST_F(QvoCommunityMediaTest, AFailedLinkIsAskedAgainOnlyAfterAMinuteAndNothingAfterClosing) {
    EXPECT_FALSE(fetch("https://avatar.example/a.png").has_value());
    EXPECT_EQ(seams->lookups.size(), 1u);
    // 59 seconds, one short of the wait; the lookup count must stay at one.
    clock->advanceMonotonic(59'000'000);
    // The wall clock moving does not count.
    clock->advanceWall(3'600'000'000);
    EXPECT_FALSE(fetch("https://avatar.example/a.png").has_value());
    EXPECT_EQ(seams->lookups.size(), 1u);
    // This brings the total to exactly 60 seconds, which is already enough for a second lookup.
    clock->advanceMonotonic(1'000'000);
    EXPECT_FALSE(fetch("https://avatar.example/a.png").has_value());
    EXPECT_EQ(seams->lookups.size(), 2u);

    media->close();
    // Two more minutes exceed the retry wait, so only the closing can explain the missing third
    // lookup.
    clock->advanceMonotonic(120'000'000);
    EXPECT_FALSE(fetch("https://avatar.example/a.png").has_value());
    EXPECT_EQ(seams->lookups.size(), 2u);
}

} // namespace
} // namespace tlr
