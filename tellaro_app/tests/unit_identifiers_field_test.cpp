// The unit identifier field, its editor and its picker on the offscreen platform, over a signed-in controller
// and the fake store server.

#include "sale_fixture.h"

#include "tellaro_app/screens/scan/unit_identifiers_field.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QUrlQuery>

#include <atomic>
#include <mutex>

namespace tlr::test {
namespace {

using Answer = std::optional<std::vector<std::string>>;

// The variant id that openPicker() and the field options pass on. The fake offer route matches any
// product id, so the value itself counts only where a test compares it with a recorded call.
constexpr const char* kTracked = "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f";
// Compared word for word with what validate() returns and with the text of the error label, so a
// change of wording in the field has to be made here too.
constexpr const char* kCountMismatch =
    "Indiquez exactement un ID distinct par exemplaire : le nombre d’ID doit correspondre à la quantité.";
// Expected alike from the field, the picker, the editor and the reply to a phone scan. The reply
// is compared as raw UTF-8 inside the JSON, the widget texts through QString::fromUtf8.
constexpr const char* kDuplicate = "Un même ID figure plusieurs fois dans la liste.";

// Without TLR_BINARY_DIR the root is taken two levels above the folder of the test executable: a
// binary in /b/tellaro_app/tests writes to /b/artifacts/screens. It needs the application object,
// which applicationDirPath() relies on.
QString screenshotDir() {
    QString root = qEnvironmentVariable("TLR_BINARY_DIR");
    if (root.isEmpty()) {
        root = QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/../..")).absolutePath();
    }
    const QString dir = root + QStringLiteral("/artifacts/screens");
    QDir().mkpath(dir);
    return dir;
}

// A dialog's task, driven while the test works the dialog.
struct Opened {
    // Shared with the driving coroutine, so the outcome stays readable after this struct has been
    // returned from openPicker() or openEditor(). It must be declared before driver: members are
    // initialised in declaration order and the constructor passes state to drive().
    std::shared_ptr<test::detail::TaskState<Answer>> state = std::make_shared<test::detail::TaskState<Answer>>();
    std::unique_ptr<QCoro::Task<>> driver;

    // A QCoro task runs at once up to its first suspension, so the dialog is already open when the
    // constructor returns. openPicker() and openEditor() look for it right afterwards without
    // waiting.
    explicit Opened(QCoro::Task<Answer> task)
        : driver(std::make_unique<QCoro::Task<>>(test::detail::drive<Answer>(std::move(task), state))) {}
    bool done() const { return state->done; }
    // Runs the event loop until the task has finished. state->value holds an Answer that is itself
    // optional, so a task without a value and a cancelled dialog both come back as nullopt; the
    // expectation on done() is what tells a hang from a cancel.
    Answer result() {
        EXPECT_TRUE(waitUntil([this] { return done(); }));
        return state->value ? *state->value : Answer();
    }
};

// The dialogs as a test scripts them: each call recorded, answered from a list (none once it runs out).
class ScriptedUnitDialogs final : public UnitIdentifierDialogs {
public:
    // One record serves both dialogs. A picker call leaves scanMode empty; an editor call leaves
    // variant empty and quantity unset. In both, current holds the identifiers the dialog was
    // asked to start from.
    struct Call {
        bool picker;
        std::string variant;
        std::vector<std::string> current;
        std::optional<std::int64_t> quantity;
        QString scanMode;
    };
    // It awaits nothing, so the call is recorded and the answer taken before the caller gets its
    // task back. The host widget and the controller are ignored.
    QCoro::Task<Answer> chooseAvailable(QPointer<QWidget>, StoreController&, std::string variantId,
                                        std::vector<std::string> current,
                                        std::optional<std::int64_t> quantity) override {
        calls.push_back({true, std::move(variantId), std::move(current), quantity, {}});
        co_return next();
    }
    // Stores the identifiers in the same slot as the picker's current selection, with picker set
    // to false, so a test can tell which of the two dialogs the field chose.
    QCoro::Task<Answer> edit(QPointer<QWidget>, std::vector<std::string> identifiers, StoreController&,
                             QString scanMode) override {
        calls.push_back({false, {}, std::move(identifiers), std::nullopt, std::move(scanMode)});
        co_return next();
    }
    // Takes answers from the front, one per dialog opened, whichever dialog it is. With {two ids,
    // nullopt} the first opening gets the ids, the second is cancelled, and a third finds the list
    // empty and is cancelled as well.
    Answer next() {
        Answer answer;
        if (!answers.empty()) {
            answer = answers.front();
            answers.erase(answers.begin());
        }
        return answer;
    }
    std::vector<Call> calls;
    std::vector<Answer> answers;
};

class UnitIdentifiersTest : public test::SaleControllerTest {
protected:
    // The host goes first because fields and dialogs under it were built with a reference to the
    // controller. Deleting them before the base tear-down keeps them from outliving what they
    // refer to.
    void TearDown() override {
        host.reset();
        test::SaleControllerTest::TearDown();
    }

    // A JSON null, the default, stands for allCapabilities(); beginWithPhone() passes a set of its
    // own. The host window is made anew here and becomes the parent of the fields and dialogs.
    StoreController& begin(nlohmann::json capabilities = nullptr) {
        if (capabilities.is_null()) {
            capabilities = allCapabilities();
        }
        auto& c = start(std::move(capabilities));
        host = std::make_unique<QWidget>();
        host->resize(900, 700);
        host->show();
        return c;
    }

    // The server's offer for the tracked variant, each answer made from the search it was asked.
    void offer(std::function<Reply(const QString& search)> answer) {
        // The handler keeps its own copy of answer, since it is called long after offer() has
        // returned. The search is fully decoded, so a test compares it with plain text and not
        // with percent escapes.
        server->route("GET", "/catalog/products/[^/]+/unit-identifiers", [answer](const RecordedRequest& request) {
            const QUrlQuery query(QString::fromStdString(request.query));
            return answer(query.queryItemValue(QStringLiteral("search"), QUrl::FullyDecoded));
        });
    }
    // Gives the same items whatever the search, so any narrowing seen with this offer is the
    // picker's own work.
    void offer(nlohmann::json items, bool hasMore = false) {
        offer([items, hasMore](const QString&) { return Reply::ok({{"items", items}, {"has_more", hasMore}}); });
    }

    // One entry for each request to the offer route, in the order recorded. The opening load has
    // no search text and shows up as an empty string, so it counts as an entry too.
    std::vector<QString> searchesAsked() const {
        std::vector<QString> out;
        for (const auto& request : server->requests()) {
            if (request.path.find("/unit-identifiers") != std::string::npos) {
                out.push_back(QUrlQuery(QString::fromStdString(request.query))
                                  .queryItemValue(QStringLiteral("search"), QUrl::FullyDecoded));
            }
        }
        return out;
    }

    // Returns with the dialog open but its first load possibly still running, so a test that needs
    // the list calls loaded() next. The quantity is in thousandths: 2000 means two units. The
    // helpers below work on the picker stored here.
    Opened openPicker(std::vector<std::string> current, std::optional<std::int64_t> quantity) {
        Opened opened(chooseAvailableUnitIdentifiers(QPointer<QWidget>(host.get()), *controller, kTracked,
                                                     std::move(current), quantity));
        picker = openDialog<UnitPickerDialog>(QStringLiteral("unitPicker"));
        EXPECT_NE(picker, nullptr);
        return opened;
    }

    // The default scan mode is the one the fake receiver of UnitEditorScanTest hands scans to;
    // another mode would get no events from it.
    Opened openEditor(std::vector<std::string> identifiers, QString scanMode = QStringLiteral("sale_ids")) {
        Opened opened(editUnitIdentifiers(QPointer<QWidget>(host.get()), std::move(identifiers), *controller,
                                          std::move(scanMode)));
        editor = openDialog<UnitEditorDialog>(QStringLiteral("unitEditor"));
        EXPECT_NE(editor, nullptr);
        return opened;
    }

    // The dialog still waiting for its answer (one closed before may linger until its deferred deletion).
    template <typename D> D* openDialog(const QString& name) const {
        for (auto* dialog : host->findChildren<D*>(name)) {
            if (!dialog->hasAnswered()) {
                return dialog;
            }
        }
        return nullptr;
    }

    // False for a picker that is gone, so the wait then times out instead of touching a deleted
    // dialog. A load that failed also ends loading, which is why the error tests wait with this
    // and then read errorText().
    bool loaded() const {
        return waitUntil([this] { return picker && !picker->loading(); });
    }

    // Null when the picker has closed or has no such child, so a missing widget can be asserted
    // and not only a present one.
    template <typename W> W* inPicker(const QString& name) const {
        return picker ? picker->findChild<W*>(name) : nullptr;
    }
    // Null when the identifier has no row in the list. Tests use that to prove that an item was
    // filtered out or never accepted.
    QCheckBox* choice(const std::string& identifier) const {
        return inPicker<QCheckBox>(QStringLiteral("unit-choice-") + QString::fromStdString(identifier));
    }
    QPushButton* pickerSave() const { return inPicker<QPushButton>(QStringLiteral("unit-picker-save")); }

    // Renders the widget as it is at that moment; no test reads the picture back.
    void screenshot(QWidget& widget, const QString& name) {
        widget.grab().save(screenshotDir() + QLatin1Char('/') + name + QStringLiteral(".png"));
    }

    // Owns the dialogs and fields parented to it. A test may reset it early to see what a
    // vanishing context does.
    std::unique_ptr<QWidget> host;
    // Turns null by itself once the dialog is deleted, which one test waits for to see that an
    // answered picker really goes away.
    QPointer<UnitPickerDialog> picker;
    QPointer<UnitEditorDialog> editor;
};

// ---- The field ----

TEST_F(UnitIdentifiersTest, TheFieldChecksTheCountAgainstTheQuantityAndTheIdentifierRules) {
    auto& c = begin();
    struct Row {
        const char* name;
        // In thousandths of a unit, so 2500 is two and a half; nullopt means there is no quantity
        // to compare the count with.
        std::optional<std::int64_t> quantity;
        std::vector<std::string> identifiers;
        const char* error; // none: valid
    };
    // At 2500 neither two ids (2000) nor three (3000) match, and an empty list is refused as well,
    // so a fractional quantity can never be valid. Without a quantity only the identifier rules
    // are left. The blank id comes with 1000, where one entry is the right count, so the error
    // shown has to be the one about length.
    const std::vector<Row> rows = {
        {"three units, two ids", 3000, {"IMEI-1", "IMEI-2"}, kCountMismatch},
        {"two units, two ids", 2000, {"IMEI-1", "IMEI-2"}, nullptr},
        {"2.5 units, two ids", 2500, {"IMEI-1", "IMEI-2"}, kCountMismatch},
        {"2.5 units, three ids", 2500, {"IMEI-1", "IMEI-2", "IMEI-3"}, kCountMismatch},
        {"2.5 units, none", 2500, {}, kCountMismatch},
        {"no quantity, none", std::nullopt, {}, nullptr},
        {"no quantity, the same unit in two cases", std::nullopt, {"imei-1", "IMEI-1"}, kDuplicate},
        {"a blank id", 1000, {"  "}, "Chaque ID doit contenir de 1 à 128 caractères, sans retour à la ligne."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        UnitIdentifiersField::Options options;
        options.label = QStringLiteral("ID du produit (obligatoire)");
        options.quantityMilli = row.quantity;
        // The callback does nothing but must be there: a null one would make the field read-only.
        // No dialogs are passed because the field is validated without being opened.
        UnitIdentifiersField field(
            c, row.identifiers, [](std::vector<std::string>) {}, options, nullptr, host.get());
        // validate() both returns the error and puts it in the label, and the two are checked
        // against each other. A valid value must leave the label empty.
        const auto error = field.validate();
        auto* shown = field.findChild<QLabel*>(QStringLiteral("unitIdentifiersError"));
        if (row.error == nullptr) {
            EXPECT_FALSE(error.has_value()) << error.value_or(QString()).toStdString();
            EXPECT_TRUE(shown->text().isEmpty());
        } else {
            EXPECT_EQ(error, QString::fromUtf8(row.error));
            EXPECT_EQ(shown->text(), QString::fromUtf8(row.error));
        }
    }
}

TEST_F(UnitIdentifiersTest, TheFieldShowsItsValueAndATapOpensTheRightDialog) {
    auto& c = begin();
    auto dialogs = std::make_shared<ScriptedUnitDialogs>();
    // The first opening is answered with two ids, the second is cancelled. The editor opened later
    // finds the list used up and is cancelled too.
    dialogs->answers = {std::vector<std::string>{"IMEI-7", "IMEI-8"}, std::nullopt};
    std::vector<std::vector<std::string>> received;
    UnitIdentifiersField::Options options;
    options.label = QStringLiteral("ID du produit (obligatoire)");
    options.quantityMilli = 2000;
    options.variantId = kTracked;
    options.chooseAvailable = true;
    options.scanMode = QStringLiteral("sale_ids");
    // Owned by the host, so the test doesn't delete it.
    auto* field = new UnitIdentifiersField(
        c, {}, [&received](std::vector<std::string> ids) { received.push_back(std::move(ids)); }, options, dialogs,
        host.get());
    field->resize(400, 120);
    field->show();
    auto* value = field->findChild<QLabel*>(QStringLiteral("unitIdentifiersValue"));
    EXPECT_EQ(value->text(), QStringLiteral("Aucun ID saisi"));
    EXPECT_EQ(field->findChild<QLabel*>(QStringLiteral("unitIdentifiersHelp"))->text(),
              QStringLiteral("Rechercher parmi les ID disponibles."));
    // No id against two units. This also leaves the error on show, which the check after the
    // answer relies on to see it cleared.
    EXPECT_EQ(field->validate(), QString::fromUtf8(kCountMismatch));

    // The signal is counted apart from the callback: one answer must give one of each.
    int told = 0;
    QObject::connect(field, &UnitIdentifiersField::identifiersChanged, field, [&told] { ++told; });
    // A tap: the release of a press on the box.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(field->findChild<QFrame*>(QStringLiteral("unitIdentifiersBox")), &release);
    // Both conditions are needed: the dialog call is recorded first, and the callback runs only
    // after the field has received the answer.
    ASSERT_TRUE(waitUntil([&] { return dialogs->calls.size() == 1 && !received.empty(); }));
    EXPECT_TRUE(dialogs->calls[0].picker);
    EXPECT_EQ(dialogs->calls[0].variant, kTracked);
    EXPECT_EQ(dialogs->calls[0].quantity, 2000);
    EXPECT_EQ(received.back(), (std::vector<std::string>{"IMEI-7", "IMEI-8"}));
    // The field holds the same list it handed to the callback, so a reader of either sees one
    // value.
    EXPECT_EQ(field->identifiers(), received.back());
    EXPECT_EQ(told, 1);
    EXPECT_EQ(value->text(), QStringLiteral("IMEI-7 · IMEI-8"));
    // The error shown before went with the old value.
    EXPECT_TRUE(field->findChild<QLabel*>(QStringLiteral("unitIdentifiersError"))->text().isEmpty());
    EXPECT_FALSE(field->validate().has_value());

    // A cancelled dialog changes nothing.
    awaitTask(field->open());
    // The second dialog started from the ids the first one returned, and received still has one
    // entry, so the cancelled answer never reached the callback.
    EXPECT_EQ(dialogs->calls.size(), 2u);
    EXPECT_EQ(dialogs->calls[1].current, (std::vector<std::string>{"IMEI-7", "IMEI-8"}));
    EXPECT_EQ(received.size(), 1u);
    screenshot(*field, QStringLiteral("unit-identifiers-field"));

    // The editor variant passes its scan mode; without a callback the field is read-only.
    options.chooseAvailable = false;
    UnitIdentifiersField editable(
        c, {"A"}, [](std::vector<std::string>) {}, options, dialogs, host.get());
    awaitTask(editable.open());
    // The same dialogs object records the editor call, so the count goes on from two. With
    // chooseAvailable off the field must go to edit() and not to the picker.
    ASSERT_EQ(dialogs->calls.size(), 3u);
    EXPECT_FALSE(dialogs->calls[2].picker);
    EXPECT_EQ(dialogs->calls[2].scanMode, QStringLiteral("sale_ids"));
    // A null callback is what makes the field read-only. Its box is disabled, and calling open()
    // directly must open nothing either: the count stays at three.
    UnitIdentifiersField readOnly(c, {"A"}, nullptr, options, dialogs, host.get());
    EXPECT_TRUE(readOnly.readOnly());
    EXPECT_FALSE(readOnly.findChild<QFrame*>(QStringLiteral("unitIdentifiersBox"))->isEnabled());
    awaitTask(readOnly.open());
    EXPECT_EQ(dialogs->calls.size(), 3u);
}

TEST_F(UnitIdentifiersTest, AFieldDestroyedWhileItsDialogIsOpenIsLeftAlone) {
    auto& c = begin();
    // The field waits on a different dialog in each mode, so both paths through open() are taken.
    for (const bool choose : {false, true}) {
        SCOPED_TRACE(choose ? "picker" : "editor");
        offer({"IMEI-1"});
        int calls = 0;
        UnitIdentifiersField::Options options;
        options.label = QStringLiteral("ID du produit (facultatif)");
        options.chooseAvailable = choose;
        options.variantId = kTracked;
        // With null dialogs the field opens the real ones; the check below finds one among its
        // children. The counter proves that no value is delivered after the field is gone.
        auto* field = new UnitIdentifiersField(
            c, {"A"}, [&calls](std::vector<std::string>) { ++calls; }, options, nullptr, host.get());
        // Held by the test as well as by the driver, so it can still be read once the field has
        // been deleted.
        auto state = std::make_shared<detail::TaskState<void>>();
        auto driver = detail::drive<void>(field->open(), state);
        // The dialog is a child of the field, so deleting the field destroys the dialog while
        // open() is still suspended on it.
        ASSERT_EQ(field->findChildren<UnitIdentifierDialog*>().size(), 1u);
        delete field;
        // The coroutine has to run to its end by itself, without calling back and without an
        // exception.
        EXPECT_TRUE(waitUntil([&] { return state->done; }));
        EXPECT_EQ(calls, 0);
        EXPECT_FALSE(state->error);
    }
}

// ---- The picker ----

TEST_F(UnitIdentifiersTest, APickerForTwoAndAHalfUnitsNeverSaves) {
    begin();
    offer({"IMEI-1", "IMEI-2", "IMEI-3"});
    auto opened = openPicker({}, 2500);
    ASSERT_TRUE(loaded());
    // The maximum is rounded down, 2500 to two, while saving needs the exact quantity. Two ids are
    // 2000 and a third can't be ticked, so no selection allows saving.
    EXPECT_EQ(picker->maximum(), 2u);
    EXPECT_EQ(inPicker<QLabel>(QStringLiteral("unitPickerCount"))->text(), QStringLiteral("0 ID sélectionné(s) / 2"));
    choice("IMEI-1")->click();
    choice("IMEI-2")->click();
    // The maximum is reached: the third box is off, the ticked ones can still be unticked.
    EXPECT_FALSE(choice("IMEI-3")->isEnabled());
    EXPECT_TRUE(choice("IMEI-1")->isEnabled());
    EXPECT_FALSE(pickerSave()->isEnabled());
    // Calls past the disabled box: the limit has to hold in setTicked() itself, not only in the
    // state of the check boxes.
    picker->setTicked("IMEI-3", true);
    EXPECT_EQ(picker->selected(), (std::vector<std::string>{"IMEI-1", "IMEI-2"}));
    choice("IMEI-1")->click();
    EXPECT_TRUE(choice("IMEI-3")->isEnabled());
    EXPECT_FALSE(pickerSave()->isEnabled());
    // Calls past the disabled button too; save() must check the count for itself and leave the
    // task waiting.
    picker->save();
    EXPECT_FALSE(opened.done());
    inPicker<QPushButton>(QStringLiteral("unit-picker-cancel"))->click();
    EXPECT_EQ(opened.result(), std::nullopt);
}

TEST_F(UnitIdentifiersTest, APickerSavesExactlyTheQuantityInTheOrderChosen) {
    begin();
    offer({"IMEI-1", "IMEI-2", "IMEI-3"});
    auto opened = openPicker({}, 2000);
    ASSERT_TRUE(loaded());
    // Ticked against the order of the list, so the answer below shows that the order of choice is
    // kept: IMEI-3, then IMEI-1.
    choice("IMEI-3")->click();
    EXPECT_FALSE(pickerSave()->isEnabled());
    choice("IMEI-1")->click();
    ASSERT_TRUE(pickerSave()->isEnabled());
    EXPECT_NE(inPicker<QToolButton>(QStringLiteral("unit-chip-IMEI-3")), nullptr);
    screenshot(*picker, QStringLiteral("unit-picker"));
    pickerSave()->click();
    EXPECT_EQ(opened.result(), (std::vector<std::string>{"IMEI-3", "IMEI-1"}));
    // The dialog is deleted some time after it has answered, so the pointer has to be waited for.
    EXPECT_TRUE(waitUntil([this] { return picker.isNull(); }));
}

// A scanner ends each code with Enter: in the picker and the editor Enter saves where saving is allowed and
// never cancels.
TEST_F(UnitIdentifiersTest, EnterSavesWhereSavingIsAllowedAndNeverCancels) {
    // Sends the press and the release as a real key would, then runs the event loop for 20 ms so
    // that whatever they queued has happened before done() is read.
    const auto enter = [](QWidget* widget) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(widget, &release);
        test::spinEventLoop(std::chrono::milliseconds(20));
    };
    begin();
    offer({"IMEI-1", "IMEI-2"});
    auto opened = openPicker({}, 1000);
    ASSERT_TRUE(loaded());
    auto* search = inPicker<QLineEdit>(QStringLiteral("unit-picker-search"));
    ASSERT_NE(search, nullptr);
    // Nothing chosen yet: Enter in the search field, on the cancel button or on the dialog keeps it open.
    enter(search);
    // Push buttons in a QDialog are auto-default, and Enter on one normally clicks it. Here that
    // would cancel the picker at the first code scanned.
    enter(inPicker<QPushButton>(QStringLiteral("unit-picker-cancel")));
    enter(picker);
    EXPECT_FALSE(opened.done());
    choice("IMEI-2")->click();
    ASSERT_TRUE(pickerSave()->isEnabled());
    // One id matches 1000, so Enter saves even while a check box, not the save button, receives
    // it.
    enter(choice("IMEI-2"));
    EXPECT_EQ(opened.result(), (std::vector<std::string>{"IMEI-2"}));

    // The editor: a list it refuses stays open with its error; even on the cancel button Enter saves.
    auto edited = openEditor({"A-1"});
    auto* input = editor->findChild<QPlainTextEdit*>(QStringLiteral("unit-editor-input"));
    // The two lines differ only in case and so count as the same id; Enter tries to save and the
    // editor stays open.
    input->setPlainText(QStringLiteral("ab-1\nAB-1"));
    enter(editor);
    EXPECT_FALSE(edited.done());
    input->setPlainText(QStringLiteral("A-1\nB-2"));
    // Sent to the cancel button, yet the answer must be the list and not nullopt.
    enter(editor->findChild<QPushButton*>(QStringLiteral("unit-editor-cancel")));
    EXPECT_EQ(edited.result(), (std::vector<std::string>{"A-1", "B-2"}));
}

TEST_F(UnitIdentifiersTest, WithoutAQuantityAnyNumberSavesNoneIncluded) {
    begin();
    offer({"IMEI-1"});
    auto opened = openPicker({}, std::nullopt);
    ASSERT_TRUE(loaded());
    // Without a quantity there is still an upper limit of 1000, but the count label leaves it out.
    EXPECT_EQ(picker->maximum(), 1000u);
    EXPECT_EQ(inPicker<QLabel>(QStringLiteral("unitPickerCount"))->text(), QStringLiteral("0 ID sélectionné(s)"));
    ASSERT_TRUE(pickerSave()->isEnabled());
    pickerSave()->click();
    // An empty list is a real answer, different from the nullopt of a cancelled dialog.
    EXPECT_EQ(opened.result(), std::vector<std::string>());
}

TEST_F(UnitIdentifiersTest, AKeptSelectionTheServerNoLongerListsStaysAChipAndCounts) {
    begin();
    offer({"IMEI-1", "IMEI-2"});
    // The kept id takes one of the two places, so only one more can be ticked.
    auto opened = openPicker({"KEPT-9"}, 2000);
    ASSERT_TRUE(loaded());
    // Check boxes come from the server's items, chips from the selection, so an id the server
    // doesn't list has a chip and no box.
    EXPECT_EQ(choice("KEPT-9"), nullptr);
    EXPECT_NE(inPicker<QToolButton>(QStringLiteral("unit-chip-KEPT-9")), nullptr);
    EXPECT_EQ(inPicker<QLabel>(QStringLiteral("unitPickerCount"))->text(), QStringLiteral("1 ID sélectionné(s) / 2"));
    choice("IMEI-2")->click();
    // KEPT-9 and IMEI-2 make two, so the remaining box is off until a place is freed.
    EXPECT_FALSE(choice("IMEI-1")->isEnabled());
    // Deleting a chip frees a place.
    inPicker<QToolButton>(QStringLiteral("unit-chip-IMEI-2"))->click();
    // Removing the chip must untick the box as well, since both show the same selection.
    EXPECT_FALSE(choice("IMEI-2")->isChecked());
    EXPECT_TRUE(choice("IMEI-1")->isEnabled());
    choice("IMEI-1")->click();
    pickerSave()->click();
    // KEPT-9 was selected before anything was clicked and therefore comes first.
    EXPECT_EQ(opened.result(), (std::vector<std::string>{"KEPT-9", "IMEI-1"}));
}

TEST_F(UnitIdentifiersTest, TypingQuicklySendsOneSearchAndALateEarlierAnswerIsIgnored) {
    begin();
    // The opening load answers late, after the search typed meanwhile has been answered.
    offer([](const QString& search) {
        // An empty search marks the opening load. Its 900 ms delay makes it arrive after the
        // answer to the typed search, and its has_more is true so that a wrongly applied answer
        // would show there too.
        if (search.isEmpty()) {
            return Reply::ok({{"items", {"OLD-1", "OLD-2"}}, {"has_more", true}})
                .delayed(std::chrono::milliseconds(900));
        }
        return Reply::ok({{"items", {"ABC-1"}}, {"has_more", false}});
    });
    auto opened = openPicker({}, 1000);
    auto* search = inPicker<QLineEdit>(QStringLiteral("unit-picker-search"));
    // Three changes without the event loop running in between: only the last may be sent, and
    // without its trailing space.
    search->setText(QStringLiteral("a"));
    search->setText(QStringLiteral("ab"));
    search->setText(QStringLiteral("abc "));
    EXPECT_TRUE(picker->loading());
    EXPECT_EQ(inPicker<QLabel>(QStringLiteral("unitPickerEmpty"))->text(), QStringLiteral("Recherche…"));
    // Two requests are the opening load and the one search. Waiting for the count as well avoids
    // stopping before the search has been sent.
    ASSERT_TRUE(waitUntil([this] { return searchesAsked().size() == 2 && !picker->loading(); }));
    // Let the late answer of the opening load arrive too.
    test::spinEventLoop(std::chrono::milliseconds(1100));
    // "a" and "ab" never went out, and "abc " was asked as "abc".
    EXPECT_EQ(searchesAsked(), (std::vector<QString>{QString(), QStringLiteral("abc")}));
    // Had the late answer been applied, OLD-1 and OLD-2 would be listed and hasMore() would be
    // true.
    EXPECT_EQ(picker->items(), std::vector<std::string>{"ABC-1"});
    EXPECT_FALSE(picker->hasMore());
    EXPECT_NE(choice("ABC-1"), nullptr);
    EXPECT_EQ(choice("OLD-1"), nullptr);
    EXPECT_FALSE(inPicker<QLabel>(QStringLiteral("unitPickerMore"))->isVisibleTo(picker));
    picker->reject();
    EXPECT_EQ(opened.result(), std::nullopt);
}

TEST_F(UnitIdentifiersTest, TheListNarrowsAtOnceAndTellsWhenTheServerHasMore) {
    begin();
    offer([](const QString&) { return Reply::ok({{"items", {"IMEI-10", "imei-11", "SN-20"}}, {"has_more", true}}); });
    auto opened = openPicker({}, 1000);
    ASSERT_TRUE(loaded());
    // The hint belongs to the answer's has_more and is visible before anything is typed.
    EXPECT_TRUE(inPicker<QLabel>(QStringLiteral("unitPickerMore"))->isVisibleTo(picker));
    inPicker<QLineEdit>(QStringLiteral("unit-picker-search"))->setText(QStringLiteral("Imei-1"));
    // Before the reload is due, the loaded items are already narrowed by key.
    EXPECT_EQ(picker->visibleItems(), (std::vector<std::string>{"IMEI-10", "imei-11"}));
    // "Imei-1" matches IMEI-10 and imei-11 whatever their case; SN-20 loses its row at once.
    EXPECT_EQ(choice("SN-20"), nullptr);
    picker->reject();
    // Waits for the task to finish, so no coroutine is left running when the host is torn down.
    opened.result();
}

TEST_F(UnitIdentifiersTest, APickerWhoseServerIsGoneShowsWhyAndItsRefreshRetries) {
    auto& c = begin();
    offer({"IMEI-1"});
    // Set before the picker opens, so its very first load finds the server gone.
    StoreControllerTestAccess::setServerOk(c, false);
    auto opened = openPicker({}, std::nullopt);
    ASSERT_TRUE(loaded());
    auto* error = inPicker<QLabel>(QStringLiteral("unitPickerError"));
    EXPECT_EQ(error->text(), QStringLiteral("Reconnectez le serveur local pour rechercher les ID disponibles."));
    // Without a quantity an empty selection could normally be saved, so it is the failed load
    // alone that turns saving off.
    EXPECT_FALSE(pickerSave()->isEnabled());
    // The picker gave up before asking: no request reached the server.
    EXPECT_TRUE(searchesAsked().empty());
    screenshot(*picker, QStringLiteral("unit-picker-offline"));

    StoreControllerTestAccess::setServerOk(c, true);
    inPicker<QToolButton>(QStringLiteral("unitPickerRefresh"))->click();
    ASSERT_TRUE(loaded());
    // A successful retry must clear the error and allow saving again in the same dialog, without
    // reopening it.
    EXPECT_FALSE(picker->errorText().has_value());
    EXPECT_TRUE(pickerSave()->isEnabled());
    EXPECT_NE(choice("IMEI-1"), nullptr);
    picker->reject();
    opened.result();
}

TEST_F(UnitIdentifiersTest, AnAnswerThatBreaksTheRulesIsAFailedAnswer) {
    begin();
    // The same id in two cases. One such pair spoils the whole answer: not even IMEI-1 is listed.
    offer({"IMEI-1", "imei-1"});
    auto opened = openPicker({}, std::nullopt);
    ASSERT_TRUE(loaded());
    EXPECT_EQ(picker->errorText(), QString::fromUtf8(kDuplicate));
    EXPECT_FALSE(pickerSave()->isEnabled());
    EXPECT_TRUE(picker->items().empty());
    picker->reject();
    opened.result();
}

TEST_F(UnitIdentifiersTest, AContextThatGoesAnswersNone) {
    begin();
    offer({"IMEI-1"});
    // Not waited for, so the picker's load may still be under way when the host goes.
    auto picking = openPicker({}, 1000);
    auto editing = openEditor({"A"});
    // Deletes both dialogs while their tasks are suspended. Each task must still finish, and with
    // no answer, as if it had been cancelled.
    host.reset();
    EXPECT_TRUE(waitUntil([&] { return picking.done() && editing.done(); }));
    EXPECT_EQ(picking.result(), std::nullopt);
    EXPECT_EQ(editing.result(), std::nullopt);
}

// ---- The editor ----

TEST_F(UnitIdentifiersTest, TheEditorSavesTrimmedIdentifiersWithoutBlankLinesAndRefusesBadLists) {
    begin();
    auto opened = openEditor({"A-1"});
    auto* input = editor->findChild<QPlainTextEdit*>(QStringLiteral("unit-editor-input"));
    EXPECT_EQ(input->toPlainText(), QStringLiteral("A-1"));
    auto* save = editor->findChild<QPushButton*>(QStringLiteral("unit-editor-save"));
    auto* error = editor->findChild<QLabel*>(QStringLiteral("unitEditorError"));

    struct Row {
        const char* name;
        QString text;
        const char* error;
    };
    // 129 characters is one over the limit of 128. The other row has two ids of valid length that
    // differ only in case.
    const std::vector<Row> rows = {
        {"the same id twice in two cases", QStringLiteral("ab-1\nAB-1"), kDuplicate},
        {"an id too long", QString(129, QLatin1Char('x')),
         "Chaque ID doit contenir de 1 à 128 caractères, sans retour à la ligne."},
    };
    // A refused save leaves the editor open, so the same dialog serves every row and the next
    // text.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        input->setPlainText(row.text);
        save->click();
        EXPECT_FALSE(opened.done());
        EXPECT_EQ(error->text(), QString::fromUtf8(row.error));
        EXPECT_TRUE(error->isVisibleTo(editor));
    }
    // Typing clears the error.
    input->setPlainText(QStringLiteral("  A-1 \r\n\n  B-2\t\r \n"));
    EXPECT_TRUE(error->text().isEmpty());
    screenshot(*editor, QStringLiteral("unit-editor"));
    save->click();
    EXPECT_TRUE(error->text().isEmpty()) << error->text().toStdString();
    // Spaces, tabs and carriage returns around the ids are trimmed and the lines left blank are
    // dropped, which leaves A-1 and B-2 in the order typed.
    EXPECT_EQ(opened.result(), (std::vector<std::string>{"A-1", "B-2"}));

    auto cancelled = openEditor({"A-1"});
    editor->findChild<QPushButton*>(QStringLiteral("unit-editor-cancel"))->click();
    EXPECT_EQ(cancelled.result(), std::nullopt);
}

TEST_F(UnitIdentifiersTest, WithoutPhoneUnitEntryTheEditorPushesNoTargetAndSaysSo) {
    auto& c = begin();
    auto opened = openEditor({});
    // The set from allCapabilities() gives the editor no target; beginWithPhone() adds the two
    // flags that do. The companion's own count confirms that nothing was registered behind the
    // editor's back.
    EXPECT_EQ(editor->scanTarget(), nullptr);
    EXPECT_EQ(c.scanCompanion().targetCount(), 0u);
    EXPECT_EQ(editor->findChild<QLabel*>(QStringLiteral("unitEditorStatus"))->text(),
              QStringLiteral("Actualisez le serveur local pour scanner les ID."));
    editor->reject();
    opened.result();
}

// Adds a scripted phone to the fixture. A test queues scans, the receiver route hands them out in
// its response, and the register's verdicts come back in the results of a later request, where
// answers() finds them.
class UnitEditorScanTest : public UnitIdentifiersTest {
protected:
    // Both flags are set on top of the usual capabilities.
    StoreController& beginWithPhone() {
        auto capabilities = allCapabilities();
        capabilities["scan_companion"] = true;
        capabilities["scan_unit_entry"] = true;
        auto& c = begin(capabilities);
        // The receiver hands over the scripted phone scans once, each stamped with the context the register
        // reported, and records the answers the register sends back.
        server->route("POST", "/scan/receiver", [this](const RecordedRequest& request) {
            const nlohmann::json body = request.json();
            std::lock_guard lock(mutex);
            // A request without results is normal, so a missing array counts as empty.
            for (const auto& result : body.value("results", nlohmann::json::array())) {
                results.push_back(result);
            }
            nlohmann::json events = nlohmann::json::array();
            // Scans are handed out only to a register that reports this mode and is ready. Any
            // other request gets no events and leaves the queue as it is for the next one.
            if (body.value("mode", "") == "sale_ids" && body.value("ready", false)) {
                for (const auto& [id, code] : scans) {
                    // Echoes the context id of this very request, so each scan belongs to the
                    // target that was active when it was asked for.
                    events.push_back({{"id", id}, {"code", code}, {"context_id", body.at("context_id")}});
                }
                // Without this the next request would deliver the same scans again.
                scans.clear();
            }
            return Reply::ok({{"phones", {{{"id", "phone-1"}, {"name", "Téléphone de Awa"}}}},
                              {"register", "Caisse 01"},
                              {"events", events}});
        });
        return c;
    }

    // Replaces the queue and doesn't add to it.
    void phoneScans(std::vector<std::pair<std::string, std::string>> codes) {
        std::lock_guard lock(mutex);
        scans = std::move(codes);
    }
    // Returns a copy made under the lock, so the test can go through it while more results arrive.
    std::vector<nlohmann::json> answers() {
        std::lock_guard lock(mutex);
        return results;
    }

    // Guards scans and results, which the route handler and the test body both use.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> scans;
    std::vector<nlohmann::json> results;
};

TEST_F(UnitEditorScanTest, PhoneScansAppendLinesAndADuplicateInAnotherCaseIsRefused) {
    auto& c = beginWithPhone();
    auto opened = openEditor({"IMEI-A"});
    // Checked as fatal because the lines below dereference the target.
    ASSERT_NE(editor->scanTarget(), nullptr);
    EXPECT_EQ(editor->scanTarget()->mode, QStringLiteral("sale_ids"));
    EXPECT_EQ(c.scanCompanion().targetCount(), 1u);
    EXPECT_TRUE(editor->scanTarget()->ready());

    phoneScans(
        {{"6f1c0b4e-2a9d-4c3e-8f7a-000000000001", "IMEI-B"}, {"6f1c0b4e-2a9d-4c3e-8f7a-000000000002", "imei-a"}});
    // Fetches the two scans. Their verdicts travel in the body of a following request, so the test
    // then waits until both have arrived.
    awaitTask(c.scanCompanion().pulse());
    ASSERT_TRUE(waitUntil([&] { return answers().size() >= 2; })) << answers().size();
    const auto sent = answers();
    // Compared as a whole object, so an extra or missing field fails too.
    EXPECT_EQ(sent[0], nlohmann::json({{"id", "6f1c0b4e-2a9d-4c3e-8f7a-000000000001"},
                                       {"accepted", true},
                                       {"message", "ID ajouté à la liste."}}));
    EXPECT_EQ(sent[1].at("accepted"), false);
    EXPECT_EQ(sent[1].at("message"), kDuplicate);

    auto* input = editor->findChild<QPlainTextEdit*>(QStringLiteral("unit-editor-input"));
    // The refused scan left the text as the accepted one made it.
    EXPECT_EQ(input->toPlainText(), QStringLiteral("IMEI-A\nIMEI-B\n"));
    // The cursor sits after the final newline, ready for the next id on a line of its own.
    EXPECT_EQ(input->textCursor().position(), input->toPlainText().size());
    // The error comes from the second scan, while the last scanned code remains the first: a
    // refused scan doesn't replace it.
    EXPECT_EQ(editor->errorText(), QString::fromUtf8(kDuplicate));
    EXPECT_EQ(editor->lastScanned(), QStringLiteral("IMEI-B"));
    EXPECT_EQ(editor->findChild<QLabel*>(QStringLiteral("unitEditorLastScan"))->text(),
              QStringLiteral("Dernier ID scanné : IMEI-B"));
    EXPECT_EQ(editor->findChild<QLabel*>(QStringLiteral("unitEditorStatus"))->text(),
              QStringLiteral("Scan automatique : chaque code lu sur le téléphone ajoute un ID à cette liste."));
    screenshot(*editor, QStringLiteral("unit-editor-phone"));

    // A long code still shows on one line, cut.
    const QString longCode(128, QLatin1Char('Z'));
    // 128 characters is the longest id allowed, so it is accepted. The label ends in an ellipsis,
    // but lastScanned() keeps the code whole.
    EXPECT_EQ(editor->receiveScan(longCode).at("accepted"), true);
    EXPECT_TRUE(editor->findChild<QLabel*>(QStringLiteral("unitEditorLastScan"))->text().endsWith(QChar(0x2026)));
    EXPECT_EQ(editor->lastScanned(), longCode);
    // Drops the long code again, so that the saved list below is just the two ids.
    input->setPlainText(QStringLiteral("IMEI-A\nIMEI-B"));

    // A dialog over the editor stops its scans; closing the editor removes its target.
    auto* over = new QDialog(editor);
    // The editor keeps its target while covered; only ready() changes, and it turns back once the
    // dialog above is deleted.
    over->open();
    EXPECT_FALSE(editor->scanTarget()->ready());
    delete over;
    EXPECT_TRUE(editor->scanTarget()->ready());
    // Holds the target beyond the editor's life, so it can be asked at the end whether it is still
    // ready.
    const ScanTargetPtr target = editor->scanTarget();
    editor->findChild<QPushButton*>(QStringLiteral("unit-editor-save"))->click();
    EXPECT_EQ(opened.result(), (std::vector<std::string>{"IMEI-A", "IMEI-B"}));
    EXPECT_EQ(c.scanCompanion().targetCount(), 0u);
    EXPECT_FALSE(target->ready());
}

} // namespace
} // namespace tlr::test
