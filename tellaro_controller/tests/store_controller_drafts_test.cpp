// The kept sale drafts: in memory, for the employee and register of the session that kept them; given back
// after a lost server to the same employee, dropped by a sign-out or another register; written only by the
// screen that claimed the page last.

#include "sign_in_fixture.h"

#include "tellaro_controller/store_controller.h"

#include <QObject>

#include <stdexcept>

using namespace tlr;
using namespace tlr::test;

namespace {

class SaleDraftsTest : public SignInTest {
protected:
    void SetUp() override {
        SignInTest::SetUp();
        SetUpIdentity();
        startServer();
    }

    StoreController& signedIn() {
        auto& c = startPaired(pairedRecord());
        awaitTask(c.login(QStringLiteral("awa"), QStringLiteral("secret")));
        EXPECT_TRUE(c.session().has_value()) << c.error().value_or(QString()).toStdString();
        return c;
    }

    static SaleDraft draft() {
        SaleDraft d;
        d.cart = {{"1b2c3d4e-5f60-4a1b-8c2d-3e4f5a6b7c8d", 2000}};
        d.customerName = QStringLiteral("Awa Traoré");
        d.tendered = QStringLiteral("5000");
        d.paymentMethod = QStringLiteral("mobile_money");
        return d;
    }

    // The server lost while the session was open.
    static void loseServer(StoreController& c) {
        c.handleServerFailure(std::runtime_error("connection refused"));
        ASSERT_FALSE(c.session().has_value());
    }
};

TEST_F(SaleDraftsTest, AKeptDraftComesBackToTheSameEmployeeAfterALostServer) {
    auto& c = signedIn();
    QObject screen;
    EXPECT_FALSE(c.claimSaleDraft(&screen, QStringLiteral("standard")).has_value());
    c.keepSaleDraft(&screen, QStringLiteral("standard"), draft());
    c.keepShellPage(1);
    EXPECT_EQ(c.keptSaleDraft(QStringLiteral("standard")), draft());
    EXPECT_FALSE(c.keptSaleDraft(QStringLiteral("grocery")).has_value());

    const auto generation = c.sessionGeneration();
    loseServer(c);
    EXPECT_GT(c.sessionGeneration(), generation);
    // Nobody is signed in: nothing is given out, nothing is written.
    EXPECT_FALSE(c.keptSaleDraft(QStringLiteral("standard")).has_value());
    SaleDraft late = draft();
    late.cart.clear();
    c.keepSaleDraft(&screen, QStringLiteral("standard"), late);

    awaitTask(c.login(QStringLiteral("awa"), QStringLiteral("secret")));
    ASSERT_TRUE(c.session().has_value()) << c.error().value_or(QString()).toStdString();
    QObject rebuilt;
    EXPECT_EQ(c.claimSaleDraft(&rebuilt, QStringLiteral("standard")), draft());
    EXPECT_EQ(c.keptShellPage(), std::optional<int>(1));

    // The screen being replaced no longer writes; the new one does, and a blank draft drops the page's.
    c.keepSaleDraft(&screen, QStringLiteral("standard"), late);
    EXPECT_EQ(c.keptSaleDraft(QStringLiteral("standard")), draft());
    c.keepSaleDraft(&rebuilt, QStringLiteral("standard"), SaleDraft{});
    EXPECT_FALSE(c.keptSaleDraft(QStringLiteral("standard")).has_value());
}

TEST_F(SaleDraftsTest, ASignOutOrAnotherRegisterDropsTheDrafts) {
    auto& c = signedIn();
    QObject screen;
    c.claimSaleDraft(&screen, QStringLiteral("grocery"));
    c.keepSaleDraft(&screen, QStringLiteral("grocery"), draft());
    c.keepShellPage(15);
    c.logout();
    awaitTask(c.login(QStringLiteral("awa"), QStringLiteral("secret")));
    ASSERT_TRUE(c.session().has_value());
    EXPECT_FALSE(c.claimSaleDraft(&screen, QStringLiteral("grocery")).has_value());
    EXPECT_FALSE(c.keptShellPage().has_value());

    // Kept again, then the next sign-in after the outage opens another register account.
    c.keepSaleDraft(&screen, QStringLiteral("grocery"), draft());
    loseServer(c);
    registerObject = {{"id", "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"}, {"name", "Caisse 02"}, {"is_primary", true}};
    awaitTask(c.login(QStringLiteral("awa"), QStringLiteral("secret")));
    ASSERT_TRUE(c.session().has_value()) << c.error().value_or(QString()).toStdString();
    EXPECT_FALSE(c.keptSaleDraft(QStringLiteral("grocery")).has_value());
    // Gone, not only hidden: back on the first account there is nothing either.
    loseServer(c);
    registerObject.reset();
    awaitTask(c.login(QStringLiteral("awa"), QStringLiteral("secret")));
    ASSERT_TRUE(c.session().has_value());
    EXPECT_FALSE(c.keptSaleDraft(QStringLiteral("grocery")).has_value());
}

} // namespace
