// The withdrawal PIN dialog against the fake store server: the four bodies, the field rules, the reset's
// stages, and nothing of a code, password or token kept after an attempt.

#include "controller_fixture.h"

#include "tellaro_app/workspace/finance/qvo_pin_dialog.h"
#include "tellaro_app/workspace/qvo_notice.h"
#include "tlr_pos_offline/store_client.h"

#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMutex>
#include <QPushButton>

using json = nlohmann::json;
using namespace tlr;
using namespace tlr::test;

namespace {

// Drives a real PIN dialog against the fake server, then reads back both what it sent and what it
// still holds. The route stores each posted body and picks its reply by the body's action, with an
// empty success when the test gave none. Tests set the replies first, open the dialog, fill fields
// found by object name and submit, then check the stage, the messages and the emptied fields and
// body. One test without the fixture checks the routine that overwrites the texts of a reply.
const char* const kPinPath = "/integrations/solbury/workspace/payment-pin";

class PinDialogTest : public ControllerTest {
protected:
    // The dialog is built on a reference to the controller, so it goes first and the pending
    // events run before the base fixture takes its own objects down.
    void TearDown() override {
        dialog.reset();
        settleEvents();
        ControllerTest::TearDown();
    }

    // Signs in only when there is no controller yet, so a test may open a second dialog in the
    // same session. Each call destroys the previous dialog, and a reference returned earlier ends
    // with it.
    QvoPinDialog& open(bool configured) {
        auto& c = controller ? *controller : startSignedIn();
        // One route serves the whole test, so the indexes in bodies go on counting across dialogs.
        if (!routed) {
            routed = true;
            server->route("POST", kPinPath, [this](const RecordedRequest& request) {
                // The handler answers on the server's side while the test may be polling sent(),
                // so the lists are used under the mutex.
                QMutexLocker lock(&mutex);
                bodies.push_back(request.json());
                const std::string action = request.json().value("action", "");
                return answers.count(action) ? answers[action] : Reply::ok(json::object());
            });
        }
        dialog = std::make_unique<QvoPinDialog>(c, configured);
        dialog->show();
        settleEvents();
        return *dialog;
    }

    QLineEdit* field(const char* name) const { return dialog->findChild<QLineEdit*>(QString::fromLatin1(name)); }
    // isVisibleTo ignores whether the dialog itself is on screen, so the answer still holds after
    // an accepted dialog has hidden.
    bool shown(const char* name) const {
        auto* widget = dialog->findChild<QWidget*>(QString::fromLatin1(name));
        return widget != nullptr && widget->isVisibleTo(dialog.get());
    }
    // A hidden label reads as no error, whatever text it still carries.
    QString error(const char* name) const {
        auto* label = dialog->findChild<QLabel*>(QString::fromLatin1(name));
        return label->isVisibleTo(dialog.get()) ? label->text() : QString();
    }
    bool fieldsEmpty() const {
        for (const char* name :
             {"qvo-pin-current", "qvo-pin-new", "qvo-pin-confirmation", "qvo-pin-password", "qvo-pin-otp"}) {
            if (!field(name)->text().isEmpty()) {
                return false;
            }
        }
        return true;
    }
    void runSubmit() {
        awaitTask(dialog->submit());
        settleEvents();
    }
    std::size_t sent() {
        QMutexLocker lock(&mutex);
        return bodies.size();
    }

    QMutex mutex;
    bool routed = false;
    std::vector<json> bodies;
    std::map<std::string, Reply> answers;
    std::unique_ptr<QvoPinDialog> dialog;
};

TEST_F(PinDialogTest, AFirstCodeIsCheckedThenSavedWithAnEmptyCurrentCode) {
    auto& d = open(false);
    EXPECT_EQ(d.stage(), QStringLiteral("save"));
    EXPECT_FALSE(shown("qvo-pin-current"));
    EXPECT_FALSE(shown("qvo-pin-forgot"));
    EXPECT_EQ(field("qvo-pin-new")->echoMode(), QLineEdit::Password);

    // Three digits against four break both rules at once; only the length error under the field
    // appears, with no general message.
    field("qvo-pin-new")->setText(QStringLiteral("123"));
    field("qvo-pin-confirmation")->setText(QStringLiteral("1234"));
    runSubmit();
    EXPECT_EQ(error("qvo-pin-new-error"), QStringLiteral("Saisissez un code à 4 chiffres."))
        << "the length is checked before the codes are compared";
    EXPECT_FALSE(d.message().has_value());
    // 1235 against 1234 passes the length rule, so the comparison is what stops it. Both refusals
    // are local: sent() is still 0.
    field("qvo-pin-new")->setText(QStringLiteral("1235"));
    runSubmit();
    EXPECT_EQ(d.message(), std::optional<QString>(QStringLiteral("Les deux codes doivent être identiques.")));
    EXPECT_EQ(sent(), 0u);

    field("qvo-pin-new")->setText(QStringLiteral("1234"));
    runSubmit();
    ASSERT_EQ(sent(), 1u);
    // With no code configured, current_pin goes out as an empty text rather than being left out of
    // the body.
    EXPECT_EQ(bodies[0],
              (json{{"action", "save"}, {"current_pin", ""}, {"new_pin", "1234"}, {"confirmation", "1234"}}));
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_TRUE(d.body().empty());
    EXPECT_TRUE(fieldsEmpty());
}

// While its request is out, the dialog keeps no copy of the codes: it handed its body to the client, which
// overwrites it once the call ends.
TEST_F(PinDialogTest, WhileTheCodesAreSentTheDialogHoldsNoCopyOfThemAndTheClientsIsOverwritten) {
    // The 300 ms delay leaves a window between the body's arrival at the server and the reply, in
    // which the dialog can be inspected.
    answers["save"] = Reply::ok(json::object()).delayed(std::chrono::milliseconds(300));
    std::vector<json> wiped;
    // The hook is static and holds the local list by reference, so it is taken out again below
    // before that list goes out of scope.
    StoreClient::setSentBodyWipedHookForTests(
        [&wiped](const QByteArray&, const std::optional<json>& body) { wiped.push_back(body.value_or(json())); });
    auto& d = open(true);
    field("qvo-pin-current")->setText(QStringLiteral("4831"));
    field("qvo-pin-new")->setText(QStringLiteral("9051"));
    field("qvo-pin-confirmation")->setText(QStringLiteral("9051"));
    auto submitting = d.submit();
    // Once the server has recorded the body the request is certainly out, and the delayed reply
    // has yet to end the call.
    ASSERT_TRUE(waitUntil([this] { return sent() == 1; }));
    EXPECT_TRUE(d.body().empty()) << d.body().dump();
    awaitTask(std::move(submitting));
    settleEvents();
    StoreClient::setSentBodyWipedHookForTests({});
    EXPECT_EQ(d.result(), QDialog::Accepted);
    ASSERT_EQ(wiped.size(), 1u);
    ASSERT_TRUE(wiped[0].is_object());
    // The keys stay and only their values become empty texts. Checking contains first matters
    // because operator[] on a mutable json would add a missing key.
    for (const char* key : {"current_pin", "new_pin", "confirmation"}) {
        ASSERT_TRUE(wiped[0].contains(key)) << key;
        EXPECT_EQ(wiped[0][key], "") << key;
    }
}

TEST_F(PinDialogTest, AForgottenCodeIsResetInThreeStepsAndEveryAttemptLeavesNothing) {
    // 08:00 UTC on 5 March 2025 is a quarter of an hour before the expiry 1741162500 used below,
    // which is 08:15 UTC the same day.
    clock->setUtc(QDateTime(QDate(2025, 3, 5), QTime(8, 0), QTimeZone::utc()));
    answers["reset_request"] = Reply::ok({{"security", {{"email_masked", "a***@example.com"}}}});
    auto& d = open(true);
    EXPECT_TRUE(shown("qvo-pin-current"));
    // Going from "save" to "request" sends nothing: the count is still 1 after the submit that
    // follows.
    d.forgot();
    EXPECT_EQ(d.stage(), QStringLiteral("request"));
    // Three spaces are accepted as a password and must arrive untrimmed, since spaces may be part
    // of it.
    field("qvo-pin-password")->setText(QStringLiteral("   "));
    runSubmit();
    ASSERT_EQ(sent(), 1u);
    EXPECT_EQ(bodies[0], (json{{"action", "reset_request"}, {"password", "   "}})) << "sent as typed";
    EXPECT_EQ(d.stage(), QStringLiteral("verify"));
    EXPECT_FALSE(shown("qvo-pin-expiry")) << "no expiry, no validity line";
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("qvo-pin-text"))->text(),
              QStringLiteral("Saisissez le code reçu par e-mail. a***@example.com"));
    EXPECT_TRUE(fieldsEmpty());

    // A verification without a token: its message, the same stage, the code to type again.
    answers["reset_verify"] = Reply::ok({{"security", {{"reset_token", ""}, {"expires_at", 1741162500}}}});
    // Five digits stop at the field error. That no request left is proved by the total of four at
    // the end.
    field("qvo-pin-otp")->setText(QStringLiteral("12345"));
    runSubmit();
    EXPECT_EQ(error("qvo-pin-otp-error"), QStringLiteral("Saisissez le code à 6 chiffres."));
    field("qvo-pin-otp")->setText(QStringLiteral("123456"));
    runSubmit();
    EXPECT_EQ(d.stage(), QStringLiteral("verify"));
    EXPECT_EQ(d.message(), std::optional<QString>(QStringLiteral(
                               "Autorisation de réinitialisation non reçue. Recommencez la vérification.")));
    EXPECT_TRUE(fieldsEmpty());

    // The earlier code was wiped by the failed attempt, so a new one is typed; with a token in the
    // reply the dialog moves on.
    answers["reset_verify"] = Reply::ok({{"security", {{"reset_token", "token-9"}, {"expires_at", 1741162500}}}});
    field("qvo-pin-otp")->setText(QStringLiteral("654321"));
    runSubmit();
    EXPECT_EQ(d.stage(), QStringLiteral("complete"));
    ASSERT_TRUE(shown("qvo-pin-expiry"));
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("qvo-pin-expiry"))->text(),
              QString::fromUtf8("Valable jusqu’à 08:15"));
    EXPECT_FALSE(shown("qvo-pin-current"));

    field("qvo-pin-new")->setText(QStringLiteral("9876"));
    field("qvo-pin-confirmation")->setText(QStringLiteral("9876"));
    runSubmit();
    // The four bodies are reset_request, reset_verify twice and reset_complete, so the last one is
    // at index 3. It carries the token from the second verification in place of the current code.
    ASSERT_EQ(sent(), 4u);
    EXPECT_EQ(
        bodies[3],
        (json{
            {"action", "reset_complete"}, {"new_pin", "9876"}, {"confirmation", "9876"}, {"reset_token", "token-9"}}));
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_TRUE(d.body().empty());
    EXPECT_TRUE(fieldsEmpty());

    // A reopened dialog starts again at "save".
    EXPECT_EQ(open(true).stage(), QStringLiteral("save"));
}

TEST_F(PinDialogTest, AFailedSaveEmptiesTheFieldsAndShowsTheServersText) {
    // A refusal by the server leaves the stage alone: the user types the codes again, since none
    // of the three fields keeps its text.
    answers["save"] = Reply::error(422, "pin_invalid", "Code actuel incorrect.");
    auto& d = open(true);
    field("qvo-pin-current")->setText(QStringLiteral("1111"));
    field("qvo-pin-new")->setText(QStringLiteral("2222"));
    field("qvo-pin-confirmation")->setText(QStringLiteral("2222"));
    runSubmit();
    EXPECT_EQ(d.stage(), QStringLiteral("save"));
    EXPECT_EQ(d.message(), std::optional<QString>(QStringLiteral("Code actuel incorrect.")));
    auto* notice = dialog->findChild<QvoNotice*>();
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(fieldsEmpty());
    EXPECT_TRUE(d.body().empty());
    EXPECT_NE(d.result(), QDialog::Accepted);
}

TEST(PinReplyWipe, EveryTextOfTheReplyIsOverwrittenAtAnyDepth) {
    json reply = {{"security", {{"reset_token", "tok-3f9a"}, {"expires_at", 120}, {"email_masked", "a***@b.bf"}}},
                  {"steps", json::array({"x", json::array({"deep"})})},
                  {"ok", true}};
    // get_ref points at the string inside the json node, so the checks below read the very objects
    // that held the secrets, and not values put in their place.
    const std::string* token = &reply["security"]["reset_token"].get_ref<const std::string&>();
    const std::string* deep = &reply["steps"][1][0].get_ref<const std::string&>();
    qvoOverwriteTexts(reply);
    // The length is kept and each character becomes a zero byte: "tok-3f9a" gives eight of them,
    // "deep" four.
    EXPECT_EQ(*token, std::string(8, '\0'));
    EXPECT_EQ(*deep, std::string(4, '\0'));
    EXPECT_EQ(reply["security"]["email_masked"], std::string(9, '\0'));
    EXPECT_EQ(reply["security"]["expires_at"], 120) << "only texts change";
    EXPECT_EQ(reply["ok"], true);
}

TEST_F(PinDialogTest, ScreenshotsOfTheStages) {
    // Pictures go under the build directory when the variable names one, otherwise under the
    // system's temporary directory.
    const QString root = qEnvironmentVariable("TLR_BINARY_DIR");
    const QString dir = (root.isEmpty() ? QDir::tempPath() : root) + QStringLiteral("/artifacts/finance");
    QDir().mkpath(dir);
    answers["reset_request"] =
        Reply::ok({{"security", {{"email_masked", "a***@example.com"}, {"expires_at", 1741162500}}}});
    for (AppLanguage language : {AppLanguage::fr, AppLanguage::ar}) {
        // Language and direction are set before the dialog is built, so its texts and layout are
        // made for them from the start.
        AppStrings::select(language);
        QGuiApplication::setLayoutDirection(tlr::isRightToLeft(language) ? Qt::RightToLeft : Qt::LeftToRight);
        const QString code = appLanguageCode(language);
        auto& d = open(true);
        settleEvents();
        EXPECT_TRUE(d.grab().save(dir + QStringLiteral("/pin-save-") + code + QStringLiteral(".png")));
        d.forgot();
        settleEvents();
        EXPECT_TRUE(d.grab().save(dir + QStringLiteral("/pin-request-") + code + QStringLiteral(".png")));
        field("qvo-pin-password")->setText(QStringLiteral("secret"));
        runSubmit();
        EXPECT_EQ(d.stage(), QStringLiteral("verify"));
        EXPECT_TRUE(d.grab().save(dir + QStringLiteral("/pin-verify-") + code + QStringLiteral(".png")));
    }
    // Both settings belong to the whole process; left in Arabic, later tests comparing French
    // texts would fail.
    AppStrings::select(AppLanguage::fr);
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

} // namespace
