// The withdrawal request dialog and the finance confirmation. Screenshots land in <build>/artifacts/finance.

#include "widget_input.h"

#include "tellaro_app/workspace/finance/qvo_withdraw_dialog.h"
#include "tellaro_controller/app_strings.h"

#include "test_support/await_task.h"
#include "test_support/printers.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <QCoro/QCoroSignal>
#include <gtest/gtest.h>

using nlohmann::json;
using namespace tlr;
using namespace tlr::test;

namespace {

// Saves under TLR_BINARY_DIR, or under the temporary directory when the variable is unset or
// empty. Events are settled before the grab so that pending layout and text changes appear in the
// picture.
void screenshot(QWidget* widget, const QString& name) {
    const QString root = qEnvironmentVariable("TLR_BINARY_DIR");
    const QString dir = (root.isEmpty() ? QDir::tempPath() : root) + QStringLiteral("/artifacts/finance");
    QDir().mkpath(dir);
    settleEvents();
    EXPECT_TRUE(widget->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
}

// Stands in for the confirmation: it records each text it is asked and replies with answer without
// ever suspending, so no real dialog has to be clicked.
class ScriptedDialogs final : public QvoFinanceDialogs {
public:
    QCoro::Task<bool> confirm(QPointer<QWidget>, QString text) override {
        asked << text;
        co_return answer;
    }
    bool answer = true;
    QStringList asked;
};

json money(json raw, const char* formatted) {
    return {{"raw", std::move(raw)}, {"formatted", formatted}};
}

// Null items stand for the two usual methods; an empty array is not null and gives a wallet with
// no method at all. The default, "orange", is the second item, so a dialog that simply took the
// first one would be noticed.
json wallet(json items = nullptr, json defaultMethod = "orange") {
    if (items.is_null()) {
        items = {{{"key", "bank"},
                  {"label", "Banque"},
                  {"details", {{"rows", {{{"label", "IBAN"}, {"value", "BF00 1234"}}}}}}},
                 {{"key", "orange"},
                  {"label", "Orange Money"},
                  {"details", {{"rows", {{{"label", "Numéro"}, {"value", "+226 70 00 00 00"}}}}}}}};
    }
    return {{"vendor_id", 7},
            {"wallet",
             {{"available_balance", money(20000.75, "20 000,75 FCFA")}, {"withdraw_limit", money(500, "500 FCFA")}}},
            {"methods", {{"requestable_items", items}, {"default_method", defaultMethod}}}};
}

// A submit that ends at once with the given result.
QCoro::Task<bool> answered(bool applied) {
    co_return applied;
}

// Opens once the test lets the pending submit end.
class Gate final : public QObject {
    Q_OBJECT

public:
    void open() { Q_EMIT opened(); }

Q_SIGNALS:
    void opened();
};

// A submit that stays pending until the gate opens.
QCoro::Task<bool> heldUntil(Gate* gate) {
    // The signal is not remembered, so the gate must open after this wait has begun; opened
    // earlier, it would leave the task pending for good. The gate must also outlive the task,
    // which holds only a pointer to it.
    co_await qCoro(gate, &Gate::opened);
    co_return true;
}

QCoro::Task<bool> failing() {
    throw std::runtime_error("connexion perdue");
    // Never reached, but it makes the function a coroutine. Without it the exception would leave
    // the call itself instead of being kept in the task and rethrown to whoever awaits it.
    co_return false;
}

class WithdrawDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests compare French texts, so the strings are loaded and the language chosen before
        // any dialog is built.
        AppStrings::loadNow();
        AppStrings::select(AppLanguage::fr);
    }
    void TearDown() override {
        // The dialog goes first, while the language and direction it was built with still hold.
        // Both settings are global, so they are put back for the tests that follow.
        dialog.reset();
        AppStrings::select(AppLanguage::fr);
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        settleEvents();
    }

    // Builds and shows a dialog whose submit records the request, then succeeds or, with fail set,
    // throws. The submit reads the code field through the member dialog, which is already assigned
    // because nothing is submitted before send().
    QvoWithdrawDialog& open(json answer, bool fail = false) {
        dialog = std::make_unique<QvoWithdrawDialog>(
            std::move(answer),
            [this, fail](json request) {
                sent.push_back(request);
                // Read inside the submit, as only this moment shows whether the code was cleared
                // before sending and not merely afterwards.
                codeShownWhileSending = field("qvo-withdraw-code")->text();
                return fail ? failing() : answered(true);
            },
            dialogs);
        dialog->show();
        settleEvents();
        return *dialog;
    }

    QLineEdit* field(const char* name) const { return dialog->findChild<QLineEdit*>(QString::fromLatin1(name)); }
    // A hidden label counts as no error, whatever text it still holds. isHidden() looks at the
    // label's own state, so the answer does not depend on the dialog being on screen.
    QString error(const char* name) const {
        auto* label = dialog->findChild<QLabel*>(QString::fromLatin1(name));
        return label->isHidden() ? QString() : label->text();
    }
    void fill(const QString& amount, const QString& code) {
        field("qvo-withdraw-amount")->setText(amount);
        field("qvo-withdraw-code")->setText(code);
    }

    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::unique_ptr<QvoWithdrawDialog> dialog;
    std::vector<json> sent;
    // The starting text tells a submit that never ran apart from one that found the field empty.
    QString codeShownWhileSending = QStringLiteral("not sent");
};

TEST_F(WithdrawDialogTest, AConfirmedRequestIsSentNormalisedWithoutTheCodeLeftBehind) {
    auto& d = open(wallet());
    EXPECT_EQ(d.method(), QStringLiteral("orange"));
    EXPECT_EQ(field("qvo-withdraw-code")->echoMode(), QLineEdit::Password);
    // Only four ASCII digits can be typed.
    field("qvo-withdraw-code")->setFocus();
    // The letter and the Arabic digit are dropped, 3 and 4 fill the last two places, and 5 finds
    // the field full: "1234" remains.
    typeText(field("qvo-withdraw-code"), QString::fromUtf8("12a٣345"));
    EXPECT_EQ(field("qvo-withdraw-code")->text(), QStringLiteral("1234"));
    field("qvo-withdraw-amount")->setText(QStringLiteral(" 15000,5 "));
    dialog->findChild<QPlainTextEdit*>(QStringLiteral("qvo-withdraw-note"))->setPlainText(QStringLiteral("  Loyer  "));
    screenshot(&d, QStringLiteral("withdraw-dialog-fr"));

    awaitTask(d.send());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0],
              (json{{"amount", "15000.5"}, {"method", "orange"}, {"note", "Loyer"}, {"withdraw_pin", "1234"}}));
    EXPECT_EQ(codeShownWhileSending, QString()) << "the code field is emptied before the submit runs";
    ASSERT_EQ(dialogs->asked.size(), 1);
    // The question shows the normalised amount, the method's label and its detail rows, so the
    // user confirms what will be sent and not what was typed.
    EXPECT_EQ(dialogs->asked[0],
              QString::fromUtf8("Confirmer la demande de retrait\n15000.5 · Orange Money\nNuméro : +226 70 00 00 00"));
    EXPECT_FALSE(d.isVisible()) << "the dialog closes after the submit";
    EXPECT_TRUE(d.request().empty()) << "the dialog keeps nothing of the request";
    EXPECT_EQ(field("qvo-withdraw-amount")->text(), QString());
}

TEST_F(WithdrawDialogTest, FieldRulesAndTheMethodChoice) {
    // A default method that is not offered picks the first item; another choice shows its own rows.
    auto& d = open(wallet(nullptr, "paypal"));
    EXPECT_EQ(d.method(), QStringLiteral("bank"));
    auto details = [&] {
        QStringList rows;
        // Looked up afresh on each call, so rows replaced by a change of method are not read
        // through old pointers.
        for (auto* label : dialog->findChildren<QLabel*>(QStringLiteral("qvo-withdraw-detail"))) {
            rows << label->text();
        }
        return rows;
    };
    EXPECT_EQ(details(), QStringList{QStringLiteral("IBAN : BF00 1234")});
    auto* methods = dialog->findChild<QComboBox*>(QStringLiteral("qvo-withdraw-method"));
    methods->setCurrentIndex(1);
    // setCurrentIndex() does not emit activated, which Qt keeps for a choice made by the user, so
    // the test emits it itself.
    Q_EMIT methods->activated(1);
    settleEvents();
    EXPECT_EQ(d.method(), QStringLiteral("orange"));
    EXPECT_EQ(details(), QStringList{QString::fromUtf8("Numéro : +226 70 00 00 00")});

    // Both fields are wrong at once, the amount by 0.000001 above the balance and the code by a
    // missing digit. Both errors must show after one press, and the confirmation must not be
    // asked.
    fill(QStringLiteral("20000.750001"), QStringLiteral("123"));
    awaitTask(d.send());
    EXPECT_EQ(error("qvo-withdraw-amount-error"),
              QStringLiteral("Saisissez un montant compris entre le minimum de retrait et le solde disponible."));
    EXPECT_EQ(error("qvo-withdraw-code-error"), QStringLiteral("Saisissez un code à 4 chiffres."));
    EXPECT_TRUE(dialogs->asked.empty());
    EXPECT_TRUE(sent.empty());

    // "Annuler" in the confirmation: nothing sent, the fields as typed.
    fill(QStringLiteral("500"), QStringLiteral("4321"));
    dialogs->answer = false;
    awaitTask(d.send());
    // The error of the previous attempt is gone once the amount is valid, even though the request
    // was then declined.
    EXPECT_EQ(error("qvo-withdraw-amount-error"), QString());
    EXPECT_EQ(dialogs->asked.size(), 1);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(field("qvo-withdraw-amount")->text(), QStringLiteral("500"));
    EXPECT_EQ(field("qvo-withdraw-code")->text(), QStringLiteral("4321"));
}

TEST_F(WithdrawDialogTest, WithoutMethodsTheChoiceIsRequired) {
    auto& d = open(wallet(json::array()));
    EXPECT_EQ(d.method(), QString());
    // The amount and the code are valid here, so the missing method is the only thing that can
    // stop the request.
    fill(QStringLiteral("600"), QStringLiteral("1234"));
    awaitTask(d.send());
    EXPECT_EQ(error("qvo-withdraw-method-error"), QStringLiteral("Champ obligatoire"));
    EXPECT_TRUE(sent.empty());
}

TEST_F(WithdrawDialogTest, AFailedSubmitStillClosesAndReachesTheCaller) {
    auto& d = open(wallet(), true);
    fill(QStringLiteral("600"), QStringLiteral("1234"));
    // The exception travels through send() to the caller, yet the dialog has already closed and
    // cleared its fields, as the checks below show.
    EXPECT_THROW(awaitTask(d.send()), std::runtime_error);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(d.isVisible());
    EXPECT_TRUE(d.request().empty());
    EXPECT_EQ(field("qvo-withdraw-code")->text(), QString());
}

TEST_F(WithdrawDialogTest, WhileTheSubmitIsPendingASecondPressSendsNothing) {
    Gate gate;
    dialog = std::make_unique<QvoWithdrawDialog>(
        wallet(),
        [this, &gate](json request) {
            sent.push_back(request);
            return heldUntil(&gate);
        },
        dialogs);
    dialog->show();
    settleEvents();
    fill(QStringLiteral("600"), QStringLiteral("1234"));
    auto* send = dialog->findChild<QPushButton*>(QStringLiteral("qvo-withdraw-send"));
    // The task is kept, not awaited: it runs up to the closed gate, and awaiting it here would
    // wait for a signal that is only sent further down.
    QCoro::Task<> first = dialog->send();
    settleEvents();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(send->isEnabled());
    EXPECT_FALSE(dialog->findChild<QPushButton*>(QStringLiteral("qvo-withdraw-cancel"))->isEnabled());

    // The code typed again and the request pressed again, by the button and by the dialog's own entry.
    field("qvo-withdraw-code")->setText(QStringLiteral("1234"));
    // The first submit emptied the code field, so without the code typed again the code rule alone
    // would stop this press. With valid fields, only the pending submit can be what holds it back.
    mouseClick(send);
    awaitTask(dialog->send());
    settleEvents();
    EXPECT_EQ(sent.size(), 1u) << "one request while the first is pending";
    EXPECT_EQ(dialogs->asked.size(), 1);
    // reject() is also what Escape calls on a QDialog, so that way out must stay shut during the
    // submit as well.
    dialog->reject();
    EXPECT_TRUE(dialog->isVisible()) << "the dialog stays while its submit runs";

    gate.open();
    awaitTask(std::move(first));
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_FALSE(dialog->isVisible());
}

TEST_F(WithdrawDialogTest, ArabicScreenshot) {
    AppStrings::select(AppLanguage::ar);
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    auto& d = open(wallet());
    // The two-digit code keeps the request from being sent, so the dialog stays open and the
    // picture includes an error message.
    fill(QStringLiteral("1000"), QStringLiteral("12"));
    awaitTask(d.send());
    screenshot(&d, QStringLiteral("withdraw-dialog-ar"));
}

} // namespace

#include "qvo_withdraw_dialog_test.moc"
