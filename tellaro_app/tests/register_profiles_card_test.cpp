// The card that adds a further register account to a shared workstation.

#include "profiles_fixture.h"
#include "widget_input.h"

#include "tellaro_app/screens/registers/register_profiles_card.h"
#include "tellaro_app/screens/settings/settings_screen.h"

#include <QDialog>
#include <QGuiApplication>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace tlr;
using namespace tlr::test;

namespace {

// Checks the card through which a signed-in workstation takes on another register account, from
// the code field to the stored profile. The tests sign in on register A, build the card on that
// controller, drive its field and button, and read the outcome from labels, recorded requests and
// the controller. The tests that add an account install the server's reply before they await
// add(). The last test looks for the same card inside the settings page, in French and in Arabic.
class RegisterProfilesCardTest : public ProfilesTest {
protected:
    // The card was built on a reference to the fixture's controller, so it is destroyed before the
    // base class tears down.
    void TearDown() override {
        card.reset();
        ProfilesTest::TearDown();
    }

    // The server must run and the workstation data must exist before the controller starts; the
    // login comes last. A failed login is reported with EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    StoreController& signedInOnA() {
        startServer();
        prepareWorkstation();
        auto& controllerRef = startWorkstation();
        awaitTask(controllerRef.login(QString::fromStdString(a.username), QStringLiteral("secret")));
        EXPECT_TRUE(controllerRef.session().has_value());
        return controllerRef;
    }

    // Installs the reply under the fixture's mutex. The device token is copied from the request,
    // so the caller gets back the one it sent; the other values are fixed, with d as the new
    // register.
    void answerAssociation() {
        std::lock_guard lock(mutex);
        addAccount = [this](const RecordedRequest& request) {
            const nlohmann::json body = request.json();
            return Reply::ok(
                {{"register",
                  {{"id", d.registerId}, {"username", "caisse-d"}, {"is_primary", false}, {"name", "Caisse D"}}},
                 {"device_id", d.deviceId},
                 {"device_token", body.at("device_token")},
                 {"server_id", "server-1"},
                 {"server_public_key", serverKeys.publicKey()},
                 {"shop_id", kProfileShop},
                 {"epoch", kProfileEpoch}});
        };
    }

    RegisterProfilesCard& show(StoreController& controllerRef) {
        card = std::make_unique<RegisterProfilesCard>(controllerRef);
        card->resize(600, 500);
        card->show();
        settleEvents();
        return *card;
    }

    template <typename T> T* find(const char* name) const { return card->findChild<T*>(QString::fromLatin1(name)); }

    RegisterAccount d{"d4d4d4d4-0000-4000-8000-00000000000d", "d0d0d0d0-3333-4333-8333-33333333333d", "", "caisse-d",
                      "Caisse D"};
    std::unique_ptr<RegisterProfilesCard> card;
};

TEST_F(RegisterProfilesCardTest, ABlankCodeLeavesTheButtonDisabled) {
    auto& c1 = signedInOnA();
    show(c1);
    auto* code = find<QLineEdit>("register-profiles-code");
    auto* add = find<QPushButton>("register-profiles-add");
    EXPECT_EQ(code->echoMode(), QLineEdit::Normal) << "the code shows in clear";
    EXPECT_FALSE(add->isEnabled());
    typeText(code, QStringLiteral("   "));
    EXPECT_FALSE(add->isEnabled());
    // Return must do as little as the disabled button: three spaces give no busy state and no
    // pairing request.
    pressKey(code, Qt::Key_Return);
    EXPECT_FALSE(card->busy());
    EXPECT_TRUE(requestsTo("/devices/pair/add-account").empty());
    typeText(code, QStringLiteral("K"));
    EXPECT_TRUE(add->isEnabled());
}

TEST_F(RegisterProfilesCardTest, AStorageFailureShowsUnderTheFieldUntilTheNextEdit) {
    auto& c1 = signedInOnA();
    answerAssociation();
    // The key is the fixed prefix followed by d's register id, so the altered read-back concerns
    // the very profile this association stores.
    storage->mismatchReadBack(std::string("tlr.register_profile.") + d.registerId,
                              std::string("{\"device_id\":\"x\"}"));
    show(c1);
    auto* code = find<QLineEdit>("register-profiles-code");
    code->setText(QStringLiteral("CODE-1"));
    awaitTask(card->add());
    auto* error = find<QLabel>("register-profiles-error");
    EXPECT_FALSE(error->isHidden());
    EXPECT_EQ(error->text(), QStringLiteral("Impossible de relire le compte enregistré dans le coffre de ce poste."));
    EXPECT_EQ(code->text(), QStringLiteral("CODE-1")) << "the code stays for a retry";
    EXPECT_FALSE(c1.busy()) << "the controller's busy flag is not touched";
    typeText(code, QStringLiteral("2"));
    EXPECT_TRUE(error->isHidden());
}

TEST_F(RegisterProfilesCardTest, AnAddedAccountEmptiesTheFieldAndJoinsTheList) {
    auto& c1 = signedInOnA();
    answerAssociation();
    show(c1);
    QStringList messages;
    QObject::connect(card.get(), &RegisterProfilesCard::messageShown, card.get(),
                     [&](const QString& m) { messages << m; });
    auto* code = find<QLineEdit>("register-profiles-code");
    code->setText(QStringLiteral("CODE-1"));
    awaitTask(card->add());
    EXPECT_EQ(messages, QStringList{QStringLiteral("Compte associé à ce poste.")});
    EXPECT_EQ(code->text(), QString());
    settleEvents();
    EXPECT_NE(find<QLabel>("register-profile-open"), nullptr);
    // Row names are numbered from 0, so the loop stops at the first missing index. The lower bound
    // of 3 below keeps two equally short lists from passing.
    int rows = 0;
    while (find<QWidget>(QStringLiteral("register-profile-row-%1").arg(rows).toLatin1().constData()) != nullptr) {
        ++rows;
    }
    EXPECT_EQ(std::size_t(rows), c1.localRegisterAccounts().size());
    EXPECT_GE(rows, 3);
}

TEST_F(RegisterProfilesCardTest, TheSettingsPageOfASecondaryRegisterOpensOnTheCard) {
    auto& c1 = signedInOnA();
    ASSERT_TRUE(c1.canAddRegisterProfile());
    const QString root = qEnvironmentVariable("TLR_BINARY_DIR");
    const QString folder = (root.isEmpty() ? QDir::tempPath() : root) + QStringLiteral("/artifacts/settings");
    QDir().mkpath(folder);
    for (AppLanguage language : {AppLanguage::fr, AppLanguage::ar}) {
        AppStrings::select(language);
        QGuiApplication::setLayoutDirection(tlr::isRightToLeft(language) ? Qt::RightToLeft : Qt::LeftToRight);
        // Built after the language and direction are set, and anew on each pass, so the picture
        // shows the page as it opens in that language.
        SettingsScreen settings(c1);
        settings.resize(900, 1400);
        settings.show();
        settleEvents();
        auto* profiles = settings.findChild<QWidget*>(QStringLiteral("register-profiles-card"));
        ASSERT_NE(profiles, nullptr);
        EXPECT_FALSE(profiles->isHidden());
        EXPECT_TRUE(settings.grab().save(folder + QStringLiteral("/settings-secondary-") + appLanguageCode(language) +
                                         QStringLiteral(".png")));
    }
    // Language and layout direction are process-wide, so they are put back for the tests that
    // follow.
    AppStrings::select(AppLanguage::fr);
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

} // namespace
