// The owner's register accounts page, its account dialog and its pairing and unpairing behind the owner's
// password, against the fake store server. Screenshots land in <build>/artifacts/registers.

#include "controller_fixture.h"
#include "widget_input.h"

#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/registers/register_accounts_screen.h"
#include "tellaro_app/screens/registers/register_owner_confirmation.h"
#include "test_support/screen_test.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMutex>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>

using json = nlohmann::json;
using namespace tlr;
using namespace tlr::test;

namespace {

// Shared by the tests below; in each name passed to it, the last part tells the language on
// screen, `fr` or `ar`.
const tlr::test::ScreenShots screenshot("registers");

// The search goes through all descendants of `root` and does not look at visibility, so the text
// of a hidden label is returned too. An empty list means that no label has that name, which
// differs from a list holding an empty string.
QStringList labelsNamed(QWidget* root, const char* name) {
    QStringList texts;
    for (QLabel* label : root->findChildren<QLabel*>(QString::fromLatin1(name))) {
        texts << label->text();
    }
    return texts;
}

// A test calls owner() first, sets the list with answerList(), then opens the page with show() and
// reads it through the object names of its widgets. The order of the first two matters little, as
// the route reads `listReply` only when a request comes, but both must come before show(), which
// loads the list at once.
class RegisterAccountsTest : public ControllerTest {
protected:
    // Dialogs are only marked for deletion: topLevelWidgets() returns a copy, and deleting one
    // dialog on the spot could destroy another still to be visited. The page goes next, while the
    // controller it refers to still exists, and settleEvents() lets the pending deletions run
    // before the base fixture is taken down. French is put back because two tests switch to Arabic
    // and the others compare French texts.
    void TearDown() override {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<QDialog*>(widget) != nullptr) {
                widget->deleteLater();
            }
        }
        screen.reset();
        settleEvents();
        selectLanguage(AppLanguage::fr);
        ControllerTest::TearDown();
    }

    // Signs in, then replaces the session and the bootstrap with ones that carry the owner's three
    // permissions and the `register_accounts` capability. The returned controller belongs to the
    // fixture and must not outlive the test.
    StoreController& owner() {
        auto& c = startSignedIn();
        StoreControllerTestAccess::setSession(
            c, {{"session_token", "session-1"}, {"permissions", {"sales.record", "catalog.manage", "devices.pair"}}});
        StoreControllerTestAccess::shellBootstrap(c, {{"capabilities", {{"register_accounts", true}}}});
        // The reply is looked up at each request, so a later answerList() changes what the next
        // reload gets. The lock is the one answerList() takes, which keeps a reply from being
        // copied while it is being replaced.
        server->route("GET", "/registers", [this](const RecordedRequest&) {
            QMutexLocker lock(&mutex);
            return listReply;
        });
        return c;
    }

    // Takes the whole body of the reply, not just the registers, since fields beside them such as
    // `device_management` change what the page offers. It does not make the page reload.
    void answerList(json list) {
        QMutexLocker lock(&mutex);
        listReply = Reply::ok(std::move(list));
    }

    // Returns once the first load is over, so a test can look for cards straight away. The check
    // is an EXPECT because an ASSERT can only be used in a function returning void. The fixed size
    // keeps the screenshots comparable.
    RegisterAccountsScreen& show(StoreController& c) {
        screen = std::make_unique<RegisterAccountsScreen>(c);
        screen->resize(900, 1000);
        screen->show();
        EXPECT_TRUE(waitUntil([&] { return !screen->loading(); }));
        settleEvents();
        return *screen;
    }

    // `index` is the position in the list the server answered, counted from 0; the result is null
    // when there is no such card.
    QWidget* card(int index) const {
        return screen->findChild<QWidget*>(QStringLiteral("register-card-%1").arg(index));
    }

    // Only the path is compared, not the method: a GET and a POST on `/registers` are counted
    // together. Tests that count reloads therefore empty the server's log first, and the password
    // test opens no page, so that its POST stands alone.
    std::vector<RecordedRequest> requestsTo(const std::string& path) const {
        std::vector<RecordedRequest> found;
        for (const auto& r : server->requests()) {
            if (r.path == path) {
                found.push_back(r);
            }
        }
        return found;
    }

    // Guards `listReply`, which the route's handler reads and answerList() writes.
    QMutex mutex;
    // Until a test says otherwise the list is valid and empty. The explicit json::array() matters,
    // as plain braces would give null.
    Reply listReply = Reply::ok({{"registers", json::array()}});
    std::unique_ptr<RegisterAccountsScreen> screen;
};

// Three registers, each for one rule: r1 has no username, so it cannot be paired yet; r2 is paired
// but has `standard_paired` false, so it offers both pairing and unpairing; r3 leaves
// `standard_paired` out, so `paired` alone hides the pairing button.
TEST_F(RegisterAccountsTest, CardsOfTheStandardLayout) {
    auto& c = owner();
    answerList({{"device_management", true},
                {"registers",
                 {{{"id", "r1"},
                   {"name", "Nouvelle"},
                   {"username", nullptr},
                   {"paired", false},
                   {"permissions", json::array()}},
                  {{"id", "r2"},
                   {"name", "Comptoir"},
                   {"username", "comptoir"},
                   {"paired", true},
                   {"standard_paired", false},
                   {"permissions", {"sales.record", "x.custom", "customers.read"}},
                   {"device", {{"id", "d-2"}, {"name", "PC du fond"}}}},
                  {{"id", "r3"},
                   {"name", "Terrasse"},
                   {"username", "terrasse"},
                   {"paired", true},
                   {"permissions", {"devices.pair"}}}}}});
    show(c);
    QWidget* unconfigured = card(0);
    ASSERT_NE(unconfigured, nullptr);
    EXPECT_EQ(labelsNamed(unconfigured, "register-username"), QStringList{QStringLiteral("Compte à configurer")});
    EXPECT_EQ(unconfigured->findChild<QPushButton*>(QStringLiteral("register-pair")), nullptr);
    EXPECT_EQ(unconfigured->findChild<QPushButton*>(QStringLiteral("register-pair-shared")), nullptr);
    EXPECT_EQ(labelsNamed(unconfigured, "register-no-permission"),
              QStringList{QStringLiteral("Aucune action autorisée")});

    QWidget* counter = card(1);
    EXPECT_NE(counter->findChild<QPushButton*>(QStringLiteral("register-pair")), nullptr)
        << "paired, but not the standard way: a standard code is still offered";
    EXPECT_NE(counter->findChild<QPushButton*>(QStringLiteral("register-unpair")), nullptr);
    EXPECT_EQ(labelsNamed(counter, "register-device-name"), QStringList{QStringLiteral("PC du fond")});
    EXPECT_NE(counter->findChild<QLabel*>(QStringLiteral("register-chip-sales.record")), nullptr);
    EXPECT_NE(counter->findChild<QLabel*>(QStringLiteral("register-chip-customers.read")), nullptr);
    // r2 has three permissions but two chips: `x.custom` is not one the page knows, and it is
    // passed over without an error.
    EXPECT_EQ(counter->findChildren<QLabel*>(QRegularExpression(QStringLiteral("^register-chip-"))).size(), 2);

    QWidget* terrace = card(2);
    EXPECT_EQ(terrace->findChild<QPushButton*>(QStringLiteral("register-pair")), nullptr)
        << "standard_paired absent: paired decides";
    // r3's single permission, `devices.pair`, gets no chip, yet the "no permission" text must stay
    // away too: that text depends on the list being empty, not on the chips being absent.
    EXPECT_TRUE(terrace->findChildren<QLabel*>(QRegularExpression(QStringLiteral("^register-chip-"))).isEmpty());
    EXPECT_TRUE(labelsNamed(terrace, "register-no-permission").isEmpty()) << "the list is not empty";
    screenshot(screen.get(), QStringLiteral("register-accounts-standard-fr"));
    selectLanguage(AppLanguage::ar);
    // A second page is built after the language switch, so its texts are made in Arabic from the
    // start. It loads the same list again, since `listReply` has not changed.
    RegisterAccountsScreen arabic(c);
    arabic.resize(900, 1000);
    arabic.show();
    ASSERT_TRUE(waitUntil([&] { return !arabic.loading(); }));
    screenshot(&arabic, QStringLiteral("register-accounts-standard-ar"));
}

// One register has two workstations with the same name and another register has a third one, also
// of that name, to show when a label needs more than the name.
TEST_F(RegisterAccountsTest, WorkstationsOfASharedInstallation) {
    auto& c = owner();
    // The label shows the check time in the clock's zone; with UTC, `2025-03-05T08:07:00Z` reads
    // 05/03/2025 08:07 on whatever machine runs the test.
    clock->setZone(QTimeZone::utc());
    answerList({{"device_management", false},
                {"multi_register_installation", true},
                {"registers",
                 {{{"id", "r2"},
                   {"name", "Comptoir"},
                   {"username", "comptoir"},
                   {"paired", true},
                   {"permissions", {"sales.record"}},
                   {"device", {{"id", "x"}, {"name", "Comptoir"}}},
                   {"devices",
                    {{{"id", "0000-aaaaaaaaaaaa"},
                      {"name", "Comptoir"},
                      {"shared", false},
                      {"local_profile_status", "present"},
                      {"local_profile_checked_at", "2025-03-05T08:07:00Z"}},
                     {{"id", "1111-bbbbbbbbbbbb"},
                      {"name", "Comptoir"},
                      {"shared", true},
                      {"local_profile_status", "missing"}}}}},
                  {{"id", "r3"},
                   {"name", "Terrasse"},
                   {"username", "terrasse"},
                   {"paired", true},
                   {"permissions", {"sales.record"}},
                   {"devices", {{{"id", "2222-cccccccccccc"}, {"name", "Comptoir"}}}}}}}});
    show(c);
    QWidget* counter = card(0);
    // Both workstations are called "Comptoir", so each label adds the end of its id:
    // `0000-aaaaaaaaaaaa` gives "Comptoir · aaaaaaaaaaaa".
    EXPECT_EQ(labelsNamed(counter, "register-device-label"),
              (QStringList{QStringLiteral("Comptoir · aaaaaaaaaaaa"), QStringLiteral("Comptoir · bbbbbbbbbbbb")}));
    EXPECT_EQ(labelsNamed(counter, "register-device-profile"),
              (QStringList{QStringLiteral("Profil local retrouvé le 05/03/2025 08:07"),
                           QStringLiteral("Profil local manquant le ")}));
    // The register also carries a single `device`, but in this layout the `devices` list is shown
    // instead, so neither the single name nor its unpair button may appear.
    EXPECT_EQ(counter->findChild<QPushButton*>(QStringLiteral("register-unpair")), nullptr);
    EXPECT_TRUE(labelsNamed(counter, "register-device-name").isEmpty());
    EXPECT_NE(counter->findChild<QPushButton*>(QStringLiteral("register-pair-shared")), nullptr);
    // Alone on its card, this workstation keeps its bare name although the other card has two of
    // the same name: names are compared within one register only.
    EXPECT_EQ(labelsNamed(card(1), "register-device-label"), QStringList{QStringLiteral("Comptoir")});
    screenshot(screen.get(), QStringLiteral("register-accounts-shared-fr"));

    // Without device management on the server, the unlink button only says so.
    server->clearRequests();
    counter->findChild<QToolButton*>(QStringLiteral("register-device-unpair"))->click();
    settleEvents();
    EXPECT_EQ(screen->findChild<ErrorNotice*>(QStringLiteral("register-accounts-error"))->text(),
              QStringLiteral("Mettez à jour le serveur principal pour gérer les associations de cette caisse."));
    EXPECT_EQ(screen->findChild<RegisterOwnerConfirmation*>(), nullptr);
    // The log was emptied just before the click, so this rules out a reload of the list as well as
    // an unpairing.
    EXPECT_EQ(server->requestCount(), 0u);
    EXPECT_FALSE(screen->working());
}

// The same page goes through three attempts in turn: cancelled, refused for a wrong password, then
// accepted. Each must leave the page ready for the next.
TEST_F(RegisterAccountsTest, UnpairingAsksThePasswordAndTellsTheSuccessAfterTheReload) {
    auto& c = owner();
    const json registers = {{"device_management", true},
                            {"registers",
                             {{{"id", "r2"},
                               {"name", "Comptoir"},
                               {"username", "comptoir"},
                               {"paired", true},
                               {"permissions", {"sales.record"}},
                               {"device", {{"id", "d-2"}, {"name", "PC du fond"}}}}}}};
    answerList(registers);
    // Plays the server's password check. A request without a password gets the same 403 as a wrong
    // one, and the message given here is the one the dialog has to display.
    server->route("POST", "/registers/unpair", [](const RecordedRequest& request) {
        if (request.json().value("password", "") != "owner password!") {
            return Reply::error(403, "owner_password_invalid", "Mot de passe du propriétaire incorrect.");
        }
        return Reply::ok({{"unpaired", true}});
    });
    show(c);
    // Keeps each text the page announces, so the test can tell that a refusal announces nothing
    // and a success announces exactly one message.
    QStringList messages;
    QObject::connect(screen.get(), &RegisterAccountsScreen::messageShown, screen.get(),
                     [&](const QString& m) { messages << m; });

    // Cancel sends nothing and gives the page back.
    RegisterOwnerConfirmation* confirmation =
        screen->manageDevice(registers["registers"][0], registers["registers"][0]["device"]);
    ASSERT_NE(confirmation, nullptr);
    // manageDevice() returns while the confirmation is still open, and the page counts as working
    // until it is answered.
    EXPECT_TRUE(screen->working());
    EXPECT_EQ(confirmation->findChild<QLabel*>(QStringLiteral("owner-confirmation-name"))->text(),
              QStringLiteral("Comptoir · PC du fond"));
    screenshot(confirmation, QStringLiteral("owner-confirmation-unpair-fr"));
    confirmation->findChild<QPushButton*>(QStringLiteral("owner-cancel"))->click();
    settleEvents();
    EXPECT_FALSE(screen->working());
    EXPECT_TRUE(requestsTo("/registers/unpair").empty());

    confirmation = screen->manageDevice(registers["registers"][0], registers["registers"][0]["device"]);
    ASSERT_NE(confirmation, nullptr);
    auto* password = confirmation->findChild<QLineEdit*>(QStringLiteral("owner-password"));
    password->setText(QStringLiteral("wrong"));
    pressKey(password, Qt::Key_Return);
    // Both conditions are needed: "not busy" could already hold before the attempt starts, and a
    // recorded request alone could be seen before its reply has been handled.
    ASSERT_TRUE(waitUntil([&] { return !confirmation->busy() && !requestsTo("/registers/unpair").empty(); }));
    EXPECT_TRUE(confirmation->isVisible());
    // After a refusal the dialog stays open for another try, but the refused password is cleared
    // from the field.
    EXPECT_EQ(password->text(), QString());
    EXPECT_EQ(confirmation->findChild<ErrorNotice*>()->text(),
              QStringLiteral("Mot de passe du propriétaire incorrect."));
    EXPECT_TRUE(messages.isEmpty());

    // Drops the first load of the list and the refused attempt, so the counts below cover the
    // accepted attempt only. When the message arrives the one GET must already be in the log,
    // which proves that the reload came first.
    server->clearRequests();
    password->setText(QStringLiteral("owner password!"));
    pressKey(password, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !messages.isEmpty(); }));
    EXPECT_EQ(messages, QStringList{QStringLiteral("Poste dissocié.")});
    const auto sent = requestsTo("/registers/unpair");
    ASSERT_EQ(sent.size(), 1u);
    // The whole body is compared, so an extra field fails the test as much as a missing one.
    EXPECT_EQ(sent[0].json(), (json{{"register_id", "r2"}, {"device_id", "d-2"}, {"password", "owner password!"}}));
    EXPECT_EQ(requestsTo("/registers").size(), 1u) << "reloaded before the message";
    EXPECT_FALSE(screen->working());
}

TEST_F(RegisterAccountsTest, APairingCodeShowsInItsDialogAndTheListReloadsAfterIt) {
    auto& c = owner();
    const json registers = {{"device_management", true},
                            {"registers",
                             {{{"id", "r2"},
                               {"name", "Comptoir"},
                               {"username", "comptoir"},
                               {"paired", false},
                               {"permissions", {"sales.record"}}}}}};
    answerList(registers);
    server->route("POST", "/devices/pair/start", Reply::ok({{"pairing_code", "731-204"}}));
    show(c);
    card(0)->findChild<QPushButton*>(QStringLiteral("register-pair"))->click();
    // The confirmation may be a descendant of the page or a window of its own. The second search
    // takes visible windows only, to pass over a dialog that is closed but not yet deleted.
    auto* confirmation = screen->findChild<RegisterOwnerConfirmation*>();
    if (confirmation == nullptr) {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* found = qobject_cast<RegisterOwnerConfirmation*>(widget); found && found->isVisible()) {
                confirmation = found;
            }
        }
    }
    ASSERT_NE(confirmation, nullptr);
    confirmation->findChild<QLineEdit*>(QStringLiteral("owner-password"))->setText(QStringLiteral("owner password!"));
    confirmation->findChild<QPushButton*>(QStringLiteral("owner-confirm"))->click();
    ASSERT_TRUE(waitUntil([&] { return screen->codeDialog() != nullptr; }));
    // Unlike unpairing, starting a pairing names no device: only the register and the password are
    // sent.
    EXPECT_EQ(requestsTo("/devices/pair/start")[0].json(),
              (json{{"register_id", "r2"}, {"password", "owner password!"}}));
    EXPECT_EQ(screen->codeDialog()->findChild<QLabel*>(QStringLiteral("register-code"))->text(),
              QStringLiteral("731-204"));
    screenshot(screen->codeDialog(), QStringLiteral("register-code-fr"));
    // Emptied while the code is showing, so the single GET counted at the end is a reload sent
    // after this point and not the page's first load.
    server->clearRequests();
    screen->codeDialog()->findChild<QPushButton*>(QStringLiteral("register-code-copy"))->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("731-204"));
    ASSERT_TRUE(waitUntil([&] { return !screen->working() && !screen->loading(); }));
    EXPECT_EQ(requestsTo("/registers").size(), 1u);
}

// The inner braces make an array holding the string "r1", so `registers` has the right type and
// only its element is wrong.
TEST_F(RegisterAccountsTest, ARegisterThatIsNotAnObjectIsAFormatError) {
    auto& c = owner();
    answerList({{"registers", {"r1"}}});
    show(c);
    EXPECT_EQ(screen->findChild<ErrorNotice*>(QStringLiteral("register-accounts-error"))->text(),
              QStringLiteral("Les données reçues sont dans un format incorrect."));
    // A malformed list must not pass for an empty one: the error shows and the "no registers" hint
    // stays hidden.
    EXPECT_TRUE(screen->findChild<QLabel*>(QStringLiteral("register-accounts-empty"))->isHidden());
}

// `name` becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. `typed` is UTF-8 and goes into the field unchanged; `accepted` tells whether the
// account should be sent to the server.
struct PasswordCase {
    const char* name;
    bool editingWithUsername;
    const char* typed;
    bool accepted;
};

// Deriving from the fixture gives these cases owner() and requestsTo() without running the tests
// above once more per row.
class RegisterAccountPasswords : public RegisterAccountsTest, public testing::WithParamInterface<PasswordCase> {};

// The length is measured after trimming but the password is sent untrimmed: "  abcdefghijkl  "
// counts as 12 characters and leaves with all 16, while twelve spaces count as 0 and are refused.
TEST_P(RegisterAccountPasswords, TheCheckCountsTrimmedCharacters) {
    auto& c = owner();
    // Left empty, the dialog creates an account; with a value, it edits that one.
    std::optional<json> edited;
    if (GetParam().editingWithUsername) {
        edited = json{{"id", "r2"},
                      {"name", "Comptoir"},
                      {"username", "comptoir"},
                      {"permissions", {"sales.record", "x.custom"}}};
    }
    RegisterAccountDialog dialog(c, edited);
    dialog.show();
    // The spaces around the name are deliberate: the body checked below must hold "Comptoir"
    // without them.
    dialog.findChild<QLineEdit*>(QStringLiteral("register-account-name"))->setText(QStringLiteral(" Comptoir "));
    dialog.findChild<QLineEdit*>(QStringLiteral("register-account-username"))->setText(QStringLiteral("comptoir"));
    dialog.findChild<QLineEdit*>(QStringLiteral("register-account-password"))
        ->setText(QString::fromUtf8(GetParam().typed));
    server->route("POST", "/registers", Reply::ok({{"id", "r2"}}));
    // Runs the save to its end, whether it is refused in the dialog or answered by the server, so
    // the checks below need no waiting.
    awaitTask(dialog.save());
    auto* error = dialog.findChild<QLabel*>(QStringLiteral("register-account-password-error"));
    const auto sent = requestsTo("/registers");
    if (!GetParam().accepted) {
        EXPECT_FALSE(error->isHidden());
        EXPECT_EQ(error->text(), QStringLiteral("12 caractères minimum"));
        EXPECT_TRUE(sent.empty());
        return;
    }
    EXPECT_TRUE(error->isHidden());
    ASSERT_EQ(sent.size(), 1u);
    const json body = sent[0].json();
    EXPECT_EQ(body["name"], "Comptoir");
    // Only the row editing an account with an empty field gets here; the twelve spaces were
    // refused above.
    if (QString::fromUtf8(GetParam().typed).trimmed().isEmpty()) {
        EXPECT_FALSE(body.contains("password")) << "an empty field keeps the account's password";
    } else {
        EXPECT_EQ(body["password"], GetParam().typed) << "sent as typed, spaces included";
    }
    if (GetParam().editingWithUsername) {
        EXPECT_EQ(body["register_id"], "r2");
        EXPECT_EQ(body["permissions"], (json{"sales.record", "x.custom"})) << "an unknown key is sent back";
    }
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

// Eleven and twelve characters stand on either side of the limit. The empty password is accepted
// only in the row that edits an account which already has a username.
INSTANTIATE_TEST_SUITE_P(Passwords, RegisterAccountPasswords,
                         testing::Values(PasswordCase{"twelveSpaces", false, "            ", false},
                                         PasswordCase{"eleven", false, "abcdefghijk", false},
                                         PasswordCase{"twelve", false, "abcdefghijkl", true},
                                         PasswordCase{"twelveWithSpaces", false, "  abcdefghijkl  ", true},
                                         PasswordCase{"emptyKeepsTheOld", true, "", true}),
                         [](const testing::TestParamInfo<PasswordCase>& row) { return std::string(row.param.name); });

// The permissions start as `customers.read`, `x.custom`. Ticking `sales.record` puts it last, and
// unticking `customers.read` removes the first, which leaves `x.custom`, `sales.record`. The
// comparison is between arrays, so the order counts, and the unknown key must survive.
TEST_F(RegisterAccountsTest, TickingAddsAtTheEndAndScreenshotOfTheDialog) {
    auto& c = owner();
    RegisterAccountDialog dialog(c, json{{"id", "r2"},
                                         {"name", "Comptoir"},
                                         {"username", "comptoir"},
                                         {"permissions", {"customers.read", "x.custom"}}});
    dialog.show();
    dialog.findChild<QCheckBox*>(QStringLiteral("register-account-permission-sales.record"))->click();
    dialog.findChild<QCheckBox*>(QStringLiteral("register-account-permission-customers.read"))->click();
    EXPECT_EQ(dialog.body()["permissions"], (json{"x.custom", "sales.record"}));
    screenshot(&dialog, QStringLiteral("register-account-dialog-fr"));
}

TEST_F(RegisterAccountsTest, BothDialogsInArabic) {
    auto& c = owner();
    const json registers = {{"device_management", true},
                            {"registers",
                             {{{"id", "r2"},
                               {"name", "Comptoir"},
                               {"username", "comptoir"},
                               {"paired", true},
                               {"permissions", {"sales.record"}},
                               {"device", {{"id", "d-2"}, {"name", "PC du fond"}}}}}}};
    answerList(registers);
    // Switched before any widget is built, so that both dialogs and the page take their texts and
    // their right-to-left layout from the start.
    selectLanguage(AppLanguage::ar);
    {
        RegisterAccountDialog dialog(c, registers["registers"][0]);
        dialog.show();
        EXPECT_EQ(dialog.layoutDirection(), Qt::RightToLeft);
        screenshot(&dialog, QStringLiteral("register-account-dialog-ar"));
    }
    show(c);
    RegisterOwnerConfirmation* confirmation =
        screen->manageDevice(registers["registers"][0], registers["registers"][0]["device"]);
    ASSERT_NE(confirmation, nullptr);
    screenshot(confirmation, QStringLiteral("owner-confirmation-unpair-ar"));
    // Cancelling closes the confirmation without a request, which is why this test sets no route
    // for unpairing.
    confirmation->findChild<QPushButton*>(QStringLiteral("owner-cancel"))->click();
    settleEvents();
    EXPECT_TRUE(requestsTo("/registers/unpair").empty());
}

} // namespace
