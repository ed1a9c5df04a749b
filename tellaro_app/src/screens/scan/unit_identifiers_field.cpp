/*
 * Shows the unit identifiers of an item in a compact field and lets the user change them in one of
 * two dialogs: free text with one identifier per line, which can also receive scanned codes, or a
 * search among identifiers suggested by the controller. The field opens a dialog through a
 * UnitIdentifierDialogs object and waits for it in a coroutine, with no nested event loop. A
 * dialog's save() checks the input, stores it with setAnswer() and accepts; done() then closes the
 * dialog and emits the answer, and DialogAnswer resumes the waiting caller. A cancelled or
 * destroyed dialog answers with nullopt, which leaves the field's list as it was. Because widgets
 * may vanish during a wait, the coroutines take a QPointer by value instead of relying on `this`.
 */
#include "tellaro_app/screens/scan/unit_identifiers_field.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_contracts/unit_identifiers.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/lifetime.h"
#include "tlr_domain/text.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <coroutine>

namespace tlr {
namespace {

constexpr const char* kCountMismatch = TLR_TR("Indiquez exactement un ID distinct par exemplaire : le nombre d’ID "
                                              "doit correspondre à la quantité.");
// The width of both dialogs' content, in logical pixels.
constexpr int kContentWidth = 560;
constexpr const char* kScanAdded = TLR_TR("ID ajouté à la liste.");
constexpr const char* kScanInterrupted = TLR_TR("Scan interrompu. Vérifiez la vente en cours sur le PC.");

// Plain text is forced because these labels show scanned codes and server data: by default a
// QLabel detects rich text by itself and would interpret markup found in them.
QLabel* plainLabel(QWidget* parent, const QString& objectName, bool wrap = true) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    return label;
}

// Starts hidden; its owner shows it when there is an error. The colour is read from the theme
// once, when the label is built.
QLabel* errorLabel(QWidget* parent, const QString& objectName) {
    auto* label = plainLabel(parent, objectName);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, currentTheme().error);
    label->setPalette(palette);
    label->hide();
    return label;
}

QString joined(const std::vector<std::string>& identifiers, const QString& separator) {
    QStringList parts;
    for (const auto& identifier : identifiers) {
        parts << toQString(identifier);
    }
    return parts.join(separator);
}

// At most `lines` lines of `width` pixels, the last one cut with an ellipsis when the text goes on.
QString elidedLines(const QString& text, const QFont& font, int width, int lines) {
    // A label that has not been laid out yet may have no width. The text is then returned whole,
    // and the next refresh after a resize cuts it.
    if (width <= 0 || text.isEmpty()) {
        return text;
    }
    QTextLayout layout(text, font);
    layout.beginLayout();
    QString out;
    for (int n = 0; n < lines; ++n) {
        // The line becomes invalid once the text is used up, which ends the loop early for short
        // texts.
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        // Must come before textStart() and textLength() are read: setting the width is what
        // decides how many characters the line takes.
        line.setLineWidth(width);
        const QString piece = text.mid(line.textStart(), line.textLength());
        // On the last permitted line, what remains is cut as a whole. With two lines and 50
        // characters, if each line holds 20, the second starts at 20 and ends at 40, short of 50,
        // so everything from character 20 on is elided to the width. Pieces are joined without
        // line breaks, leaving the label's own word wrap to break them again.
        if (n == lines - 1 && line.textStart() + line.textLength() < text.size()) {
            out += QFontMetrics(font).elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
            break;
        }
        out += piece;
    }
    layout.endLayout();
    return out;
}

// A row that wraps its items like words of a paragraph.
class ChipFlow final : public QLayout {
public:
    explicit ChipFlow(QWidget* parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }
    // A layout owns its items, so they are deleted here. Deleting an item does not delete its
    // widget, which belongs to the parent widget.
    ~ChipFlow() override {
        while (QLayoutItem* item = takeAt(0)) {
            delete item;
        }
    }
    void addItem(QLayoutItem* item) override { _items.push_back(item); }
    int count() const override { return static_cast<int>(_items.size()); }
    QLayoutItem* itemAt(int index) const override {
        // Qt walks a layout by asking for rising indexes until it gets null, so an index out of
        // range must give null and not fail.
        return index >= 0 && index < count() ? _items[static_cast<std::size_t>(index)] : nullptr;
    }
    // Hands ownership of the item to the taker, who must delete it.
    QLayoutItem* takeAt(int index) override {
        if (index < 0 || index >= count()) {
            return nullptr;
        }
        QLayoutItem* item = _items[static_cast<std::size_t>(index)];
        _items.erase(_items.begin() + index);
        return item;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    // Dry run of the same placement code as setGeometry(), so the height announced for a width
    // matches the rows really laid out at that width.
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        arrange(rect, true);
    }
    QSize sizeHint() const override { return minimumSize(); }
    // The largest width and the largest height among the items, so that even the widest one fits
    // on a line of its own. The extra height of wrapped rows is reported through heightForWidth()
    // instead.
    QSize minimumSize() const override {
        QSize size;
        for (const QLayoutItem* item : _items) {
            size = size.expandedTo(item->minimumSize());
        }
        return size;
    }

private:
    // Places the items from left to right and returns the height used; items move only when
    // `apply` is set. With a width of 100 and three items of 40 by 20, the first two go at x 0 and
    // 46. The third would end at 132, so it wraps to y 26, and the result is 46.
    int arrange(const QRect& rect, bool apply) const {
        const int gap = 6;
        int x = rect.x();
        int y = rect.y();
        int lineHeight = 0;
        for (QLayoutItem* item : _items) {
            // A hidden widget's item counts as empty and takes neither room nor a gap.
            if (item->isEmpty()) {
                continue;
            }
            const QSize hint = item->sizeHint();
            // QRect::right() is the left edge plus the width minus one, hence the added 1. The
            // test on lineHeight keeps an item wider than the whole row at the start of its line
            // instead of leaving an empty line above it.
            if (x + hint.width() > rect.right() + 1 && lineHeight > 0) {
                x = rect.x();
                y += lineHeight + gap;
                lineHeight = 0;
            }
            if (apply) {
                item->setGeometry(QRect(QPoint(x, y), hint));
            }
            x += hint.width() + gap;
            lineHeight = std::max(lineHeight, hint.height());
        }
        return y + lineHeight - rect.y();
    }

    std::vector<QLayoutItem*> _items;
};

// Removes a widget that may be the sender of the signal being handled: hidden and renamed at once (so that
// nothing finds it any more), deleted once the event loop runs again.
void retire(QWidget* widget) {
    widget->hide();
    widget->setObjectName(QString());
    // Leaving the parent also makes a Qt layout drop the widget's item, which is how showRows()
    // gets its old boxes out of the row layout without touching the layout itself.
    widget->setParent(nullptr);
    widget->deleteLater();
}

// Resumes the dialog's caller directly when the dialog closes with its answer. A dialog destroyed unanswered
// (usually because its context goes) resumes the caller on the next turn of the event loop instead, through
// the application object, which outlives it: resumed at once, the caller would run while its own widget is
// half destroyed, with its QPointer to it still set.
struct DialogAnswer {
    QPointer<UnitIdentifierDialog> dialog;
    UnitIdentifierDialog::Answer result;
    QMetaObject::Connection connection;

    // No suspension when the dialog is already gone or has answered, since no further signal would
    // come to resume the caller. The result then keeps its initial value.
    bool await_ready() const noexcept { return !dialog || dialog->hasAnswered(); }
    // The lambda keeps `this`, so the awaiter must stay in place until the resumption; it lives in
    // the frame of the waiting coroutine. `source` is a copy of its own, still non-null while the
    // dialog's destructor runs because a QPointer is cleared only later, in the QObject
    // destructor.
    void await_suspend(std::coroutine_handle<> waiting) {
        const QPointer<UnitIdentifierDialog> source = dialog;
        connection = QObject::connect(dialog.data(), &UnitIdentifierDialog::answered, dialog.data(),
                                      [this, waiting, source](UnitIdentifierDialog::Answer identifiers) {
                                          // Disconnected before resuming, because a coroutine
                                          // handle may be resumed only once for each suspension.
                                          QObject::disconnect(connection);
                                          // Stored before the resumption, since await_resume()
                                          // moves it out as soon as the caller runs again.
                                          result = std::move(identifiers);
                                          if (source && source->destroying() && QCoreApplication::instance()) {
                                              QMetaObject::invokeMethod(
                                                  QCoreApplication::instance(), [waiting] { waiting.resume(); },
                                                  Qt::QueuedConnection);
                                              return;
                                          }
                                          // Direct resumption: the caller's code runs inside the
                                          // dialog's signal. This path is also taken by a dialog
                                          // being destroyed when there is no application object
                                          // left to post to.
                                          waiting.resume();
                                      });
    }
    UnitIdentifierDialog::Answer await_resume() { return std::move(result); }
};

// The dialog deletes itself after closing, so callers keep it in a QPointer. open() shows it as a
// modal window and returns at once, which lets the coroutine do the waiting.
UnitIdentifierDialog* openDialog(UnitIdentifierDialog* dialog) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    return dialog;
}

UnitIdentifierDialog* openEditor(QWidget* context, StoreController& controller, std::vector<std::string> identifiers,
                                 QString scanMode) {
    return openDialog(new UnitEditorDialog(controller, std::move(identifiers), std::move(scanMode), context));
}

UnitIdentifierDialog* openPicker(QWidget* context, StoreController& controller, std::string variantId,
                                 std::vector<std::string> current, std::optional<std::int64_t> quantityMilli) {
    return openDialog(
        new UnitPickerDialog(controller, std::move(variantId), std::move(current), quantityMilli, context));
}

nlohmann::json scanAccepted() {
    return {{"accepted", true}, {"message", kScanAdded}};
}

// Refuses a code when the editor cannot take it. The exception travels through the scanOf()
// coroutine to whoever awaits it.
[[noreturn]] void scanInterrupted() {
    throw DomainError("scan_not_ready", kScanInterrupted);
}

[[noreturn]] void identifiersUnavailable() {
    throw DomainError("not_ready", TLR_TR("Reconnectez le serveur local pour rechercher les ID disponibles."));
}

// The identifiers of the server's answer, checked like any list of identifiers, and whether it has more.
std::pair<std::vector<std::string>, bool> offeredUnits(const nlohmann::json& answer) {
    // An answer that is no object, or that has no "items", is passed on as a null JSON value, so
    // that unitIdentifiers() alone decides what a missing list means. A "has_more" that is absent
    // or no boolean counts as false.
    if (!answer.is_object()) {
        return {unitIdentifiers(nlohmann::json()), false};
    }
    const auto items = answer.find("items");
    const auto more = answer.find("has_more");
    return {unitIdentifiers(items != answer.end() ? *items : nlohmann::json()),
            more != answer.end() && more->is_boolean() && more->get<bool>()};
}

} // namespace

// ---- The dialogs, opened without a nested event loop ----

QCoro::Task<std::optional<std::vector<std::string>>>
chooseAvailableUnitIdentifiers(QPointer<QWidget> context, StoreController& controller, std::string variantId,
                               std::vector<std::string> current, std::optional<std::int64_t> quantityMilli) {
    // The context may have gone before the coroutine starts; the caller then gets the same result
    // as from a cancelled dialog.
    if (!context) {
        co_return std::nullopt;
    }
    // Owned by the context: when it goes, the dialog goes too and its destructor still answers.
    DialogAnswer answer{QPointer<UnitIdentifierDialog>(openPicker(context.data(), controller, std::move(variantId),
                                                                  std::move(current), quantityMilli)),
                        std::nullopt,
                        {}};
    co_return co_await unowned(std::move(answer));
}

QCoro::Task<std::optional<std::vector<std::string>>> editUnitIdentifiers(QPointer<QWidget> context,
                                                                         std::vector<std::string> identifiers,
                                                                         StoreController& controller,
                                                                         QString scanMode) {
    if (!context) {
        co_return std::nullopt;
    }
    DialogAnswer answer{QPointer<UnitIdentifierDialog>(
                            openEditor(context.data(), controller, std::move(identifiers), std::move(scanMode))),
                        std::nullopt,
                        {}};
    co_return co_await unowned(std::move(answer));
}

QCoro::Task<std::optional<std::vector<std::string>>>
UnitIdentifierDialogs::chooseAvailable(QPointer<QWidget> context, StoreController& controller, std::string variantId,
                                       std::vector<std::string> current, std::optional<std::int64_t> quantityMilli) {
    // The field reaches the dialogs through this object, which can be handed to its constructor.
    // These two methods forward to the free functions that open the real dialogs.
    return chooseAvailableUnitIdentifiers(std::move(context), controller, std::move(variantId), std::move(current),
                                          quantityMilli);
}

QCoro::Task<std::optional<std::vector<std::string>>> UnitIdentifierDialogs::edit(QPointer<QWidget> context,
                                                                                 std::vector<std::string> identifiers,
                                                                                 StoreController& controller,
                                                                                 QString scanMode) {
    return editUnitIdentifiers(std::move(context), std::move(identifiers), controller, std::move(scanMode));
}

// ---- Shared dialog behaviour ----

UnitIdentifierDialog::UnitIdentifierDialog(QWidget* parent) : QDialog(parent) {}

// The flag must be set before answering: DialogAnswer reads it through destroying() and postpones
// the caller. After a normal close, answer() has already run and this call does nothing.
UnitIdentifierDialog::~UnitIdentifierDialog() {
    _destroying = true;
    answer(std::nullopt);
}

// Accepting, cancelling, Escape and the window's close button all end up here. The stored answer
// counts only for an accepted dialog; any other result gives nullopt, even if setAnswer() was
// called before.
void UnitIdentifierDialog::done(int result) {
    Answer identifiers = result == QDialog::Accepted ? std::move(_pending) : std::nullopt;
    _pending.reset();
    // Closed first, so that the caller resumed by the answer sees the dialog gone from the screen.
    QDialog::done(result);
    // The dialog still exists here despite its delete-on-close attribute, because Qt defers that
    // deletion to the event loop.
    answer(std::move(identifiers));
}

// Answers at most once, as both done() and the destructor call it. The flag is set before the
// signal because the waiting caller runs inside it and may come back to this dialog.
void UnitIdentifierDialog::answer(Answer identifiers) {
    if (_answered) {
        return;
    }
    _answered = true;
    Q_EMIT answered(std::move(identifiers));
}

// Leaves 250 pixels of the window's height for what surrounds the content, then clamps. With
// limits of 140 and 360, a window 450 high gives 200 and one 700 high gives 360. Without a context
// the result is `maximum`.
int UnitIdentifierDialog::contentHeight(QWidget* context, int minimum, int maximum) {
    const QWidget* window = context != nullptr ? context->window() : nullptr;
    const int height = window != nullptr ? window->height() : maximum + 250;
    return std::clamp(height - 250, minimum, maximum);
}

// ---- The editor ----

UnitEditorDialog::UnitEditorDialog(StoreController& controller, std::vector<std::string> identifiers, QString scanMode,
                                   QWidget* parent)
    : UnitIdentifierDialog(parent), _controller(&controller), _scanMode(std::move(scanMode)) {
    // The input is filled before its change signal is connected, so loading the initial list does
    // not count as an edit.
    setObjectName(QStringLiteral("unitEditor"));
    setWindowTitle(AppStrings::text("Identifiants des exemplaires"));
    auto* layout = new QVBoxLayout(this);
    auto* title = plainLabel(this, QStringLiteral("unitEditorTitle"));
    title->setText(AppStrings::text("Identifiants des exemplaires"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);

    auto* content = new QWidget(this);
    content->setFixedWidth(kContentWidth);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    auto* hint = plainLabel(content, QStringLiteral("unitEditorHint"));
    hint->setText(AppStrings::text("Saisissez un ID par ligne. Appuyez sur Entrée pour passer au suivant."));
    column->addWidget(hint);

    auto* statusRow = new QHBoxLayout();
    _statusIcon = new QLabel(content);
    _statusIcon->setObjectName(QStringLiteral("unitEditorStatusIcon"));
    _statusIcon->setFixedSize(20, 20);
    statusRow->addWidget(_statusIcon, 0, Qt::AlignTop);
    _status = plainLabel(content, QStringLiteral("unitEditorStatus"));
    statusRow->addWidget(_status, 1);
    column->addLayout(statusRow);

    _input = new QPlainTextEdit(content);
    _input->setObjectName(QStringLiteral("unit-editor-input"));
    // Identifiers read from left to right even when the interface runs from right to left.
    _input->setLayoutDirection(Qt::LeftToRight);
    _input->setPlaceholderText(QStringLiteral("IMEI-001\nIMEI-002\nIMEI-003"));
    _input->setPlainText(joined(identifiers, QStringLiteral("\n")));
    _input->setMinimumHeight(60);
    column->addWidget(_input, 1);
    // An edit by the user makes the shown error obsolete. receiveScan() raises _writing while it
    // replaces the text, and settles the error itself.
    connect(_input, &QPlainTextEdit::textChanged, this, [this] {
        if (!_writing) {
            showError(std::nullopt);
        }
    });

    _lastLabel = plainLabel(content, QStringLiteral("unitEditorLastScan"), false);
    _lastLabel->setLayoutDirection(Qt::LeftToRight);
    _lastLabel->hide();
    column->addWidget(_lastLabel);
    _errorLabel = errorLabel(content, QStringLiteral("unitEditorError"));
    column->addWidget(_errorLabel);
    content->setFixedHeight(contentHeight(parent, 140, 360));
    layout->addWidget(content, 1);

    auto* buttons = new QDialogButtonBox(this);
    auto* cancel = buttons->addButton(AppStrings::text("Annuler"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("unit-editor-cancel"));
    // A scanner ends its code with Enter: Enter outside the list saves, never cancels.
    cancel->setAutoDefault(false);
    // With ActionRole the button box does not emit accepted(), so the dialog closes with an answer
    // only through save(), after the text has been checked.
    auto* saveButton = buttons->addButton(AppStrings::text("Enregistrer"), QDialogButtonBox::ActionRole);
    saveButton->setObjectName(QStringLiteral("unit-editor-save"));
    saveButton->setAutoDefault(false);
    saveButton->setDefault(true);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(saveButton, &QPushButton::clicked, this, [this] { save(); });
    layout->addWidget(buttons);

    if (_controller) {
        // Pairing or connection changes can happen while the editor is open, so the status line
        // follows them.
        connect(&_controller->scanCompanion(), &ScanCompanion::changed, this, [this] { showStatus(); });
    }
    showStatus();
    _input->setFocus();
}

// Covers a dialog destroyed without passing through done(); otherwise its target would remain
// attached to the scan companion. After a normal close, detachTarget() finds nothing left to do.
UnitEditorDialog::~UnitEditorDialog() {
    _closed = true;
    detachTarget();
}

// Scanning ends before the base class closes the dialog and resumes the caller, so no code can
// land in a list whose answer is already given.
void UnitEditorDialog::done(int result) {
    _closed = true;
    detachTarget();
    UnitIdentifierDialog::done(result);
}

// Runs at each show, but attachTarget() carries its own guard and acts only the first time.
void UnitEditorDialog::showEvent(QShowEvent* event) {
    UnitIdentifierDialog::showEvent(event);
    _input->setFocus();
    attachTarget();
}

// Being visible is not enough: with another modal dialog on top, a scanned code would change a
// list the user is not looking at.
bool UnitEditorDialog::readyForScans() const {
    return !_closed && isVisible() && QApplication::activeModalWidget() == this;
}

void UnitEditorDialog::attachTarget() {
    // Decided once, when the editor first shows.
    if (_attachDone || _closed || !_controller) {
        return;
    }
    // Set before the attempt, so neither an unsupported companion nor a refused attachment is
    // tried again when the editor is shown another time.
    _attachDone = true;
    ScanCompanion& companion = _controller->scanCompanion();
    if (!companion.supportsUnitEntry()) {
        return;
    }
    // The target is shared with the companion and may outlive the editor, so its callbacks hold a
    // QPointer instead of `this`.
    const QPointer<UnitEditorDialog> self(this);
    auto target = std::make_shared<ScanTarget>();
    target->mode = _scanMode;
    // The handler itself is no coroutine: it hands its inputs, by value, to one.
    target->handler = [self](QString code) {
        return scanOf(self, std::move(code));
    };
    target->ready = [self] {
        return self && self->readyForScans();
    };
    try {
        // The returned pointer is kept because detachTarget() must present it to the companion. A
        // refusal is only displayed: typing identifiers by hand keeps working.
        _target = companion.attachTarget(std::move(target));
    } catch (const DomainError& error) {
        showError(toQString(error.message()));
    }
    showStatus();
}

void UnitEditorDialog::detachTarget() {
    if (!_target) {
        return;
    }
    // The member is emptied before the companion is called, so a second call, for instance from
    // the destructor after done(), returns at once.
    const ScanTargetPtr target = std::move(_target);
    _target.reset();
    if (_controller && _controller->hasScanCompanion()) {
        _controller->scanCompanion().detachTarget(target);
    }
}

QCoro::Task<nlohmann::json> UnitEditorDialog::scanOf(QPointer<UnitEditorDialog> self, QString code) {
    // Checked here as well as in the target's `ready` callback, because the editor may close or be
    // covered between the two calls.
    if (!self || !self->readyForScans()) {
        scanInterrupted();
    }
    co_return self->receiveScan(code);
}

nlohmann::json UnitEditorDialog::receiveScan(const QString& code) {
    std::vector<std::string> identifiers;
    try {
        // Works from the text as it stands, including lines typed but not saved, and comes before
        // any change to the input: a refused code leaves the list untouched.
        identifiers = appendScannedUnitIdentifier(toUtf8(_input->toPlainText()), toUtf8(code));
    } catch (const DomainError& error) {
        showError(toQString(error.message()));
        // The same refusal is shown in the editor and passed on to the sender of the scan.
        throw;
    }
    _writing = true;
    // The final line break leaves an empty line for the next entry: when the checked list is A1
    // and A2, the text becomes "A1\nA2\n". setPlainText() also resets the undo history and puts
    // the cursor at the start, hence the move to the end below.
    _input->setPlainText(joined(identifiers, QStringLiteral("\n")) + QLatin1Char('\n'));
    _writing = false;
    _input->moveCursor(QTextCursor::End);
    showError(std::nullopt);
    _lastScanned = code;
    // One line, cut with an ellipsis: a long code never pushes the dialog wider.
    const QString last = AppStrings::text("Dernier ID scanné") + labelColon() + code;
    _lastLabel->setText(_lastLabel->fontMetrics().elidedText(last, Qt::ElideRight, kContentWidth));
    _lastLabel->setToolTip(plainToolTip(code));
    _lastLabel->show();
    return scanAccepted();
}

// setAnswer() must precede accept(), because accept() leads to done(), which takes the stored
// answer. If the text breaks a rule, the exception skips both and the dialog stays open with the
// message.
void UnitEditorDialog::save() {
    if (_closed) {
        return;
    }
    try {
        setAnswer(unitIdentifiersFromText(toUtf8(_input->toPlainText())));
    } catch (const DomainError& error) {
        showError(toQString(error.message()));
        return;
    }
    accept();
}

void UnitEditorDialog::showStatus() {
    const bool supported =
        _controller && _controller->hasScanCompanion() && _controller->scanCompanion().supportsUnitEntry();
    // Readiness only colours the icon; the text depends on support and on known phones. The icon
    // can therefore be grey while the text describes automatic scanning.
    const bool live = supported && _controller->scanCompanion().ready();
    _statusIcon->setPixmap(
        appIcon(AppIcon::link, live ? currentTheme().primary : currentTheme().onSurfaceVariant, 20).pixmap(20, 20));
    if (!supported) {
        _status->setText(AppStrings::text("Actualisez le serveur local pour scanner les ID."));
    } else if (!_controller->scanCompanion().phones().empty()) {
        _status->setText(
            AppStrings::text("Scan automatique : chaque code lu sur le téléphone ajoute un ID à cette liste."));
    } else {
        _status->setText(
            AppStrings::text("Associez le téléphone une fois dans Tellaro Scan, puis rouvrez cette fenêtre."));
    }
}

// Keeps the message untranslated and translates it on display; nullopt clears and hides the label.
void UnitEditorDialog::showError(std::optional<QString> error) {
    _error = std::move(error);
    _errorLabel->setText(_error ? AppStrings::text(*_error) : QString());
    _errorLabel->setVisible(_error.has_value());
}

// ---- The picker ----

UnitPickerDialog::UnitPickerDialog(StoreController& controller, std::string variantId, std::vector<std::string> current,
                                   std::optional<std::int64_t> quantityMilli, QWidget* parent)
    : UnitIdentifierDialog(parent), _controller(&controller), _variantId(std::move(variantId)),
      _quantityMilli(quantityMilli) {
    // Each entry pairs the comparison key with the identifier as written. Identifiers with equal
    // keys count as one: the first spelling and the original order are kept.
    for (auto& identifier : current) {
        std::string key = unitIdentifierKey(identifier);
        const bool known =
            std::any_of(_selected.begin(), _selected.end(), [&key](const auto& entry) { return entry.first == key; });
        if (!known) {
            _selected.emplace_back(std::move(key), std::move(identifier));
        }
    }
    setObjectName(QStringLiteral("unitPicker"));
    setWindowTitle(AppStrings::text("Choisir les ID disponibles"));
    auto* layout = new QVBoxLayout(this);
    auto* title = plainLabel(this, QStringLiteral("unitPickerTitle"));
    title->setText(AppStrings::text("Choisir les ID disponibles"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);

    auto* content = new QWidget(this);
    content->setFixedWidth(kContentWidth);
    content->setFixedHeight(contentHeight(parent, 180, 440));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);

    _search = new QLineEdit(content);
    _search->setObjectName(QStringLiteral("unit-picker-search"));
    _search->setPlaceholderText(AppStrings::text("Rechercher un ID"));
    _search->setAccessibleName(AppStrings::text("Rechercher un ID"));
    _search->setLayoutDirection(Qt::LeftToRight);
    _search->setMaxLength(128);
    _search->setClearButtonEnabled(true);
    column->addWidget(_search);
    connect(_search, &QLineEdit::textChanged, this, [this] { searchEdited(); });

    _progress = new QProgressBar(content);
    _progress->setObjectName(QStringLiteral("unitPickerProgress"));
    // An empty range turns the bar into a busy indicator, since the duration of a request is
    // unknown.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(4);
    column->addWidget(_progress);

    _count = plainLabel(content, QStringLiteral("unitPickerCount"));
    column->addWidget(_count);

    _chipArea = new QScrollArea(content);
    _chipArea->setObjectName(QStringLiteral("unitPickerChips"));
    _chipArea->setWidgetResizable(true);
    _chipArea->setFrameShape(QFrame::NoFrame);
    _chipArea->setMaximumHeight(88);
    _chips = new QWidget(_chipArea);
    _chips->setLayoutDirection(Qt::LeftToRight);
    // Passing the widget to the constructor installs the layout on it and gives it ownership.
    new ChipFlow(_chips);
    _chipArea->setWidget(_chips);
    column->addWidget(_chipArea);

    _errorLabel = errorLabel(content, QStringLiteral("unitPickerError"));
    column->addWidget(_errorLabel);
    _more = plainLabel(content, QStringLiteral("unitPickerMore"));
    _more->setText(AppStrings::text("Affinez la recherche pour voir les autres ID."));
    column->addWidget(_more);

    _list = new QScrollArea(content);
    _list->setObjectName(QStringLiteral("unitPickerList"));
    _list->setWidgetResizable(true);
    _rows = new QWidget(_list);
    _rowLayout = new QVBoxLayout(_rows);
    // The stretch stays last and pushes the rows to the top; showRows() inserts its boxes just
    // before it.
    _rowLayout->addStretch(1);
    _list->setWidget(_rows);
    column->addWidget(_list, 1);
    _empty = plainLabel(content, QStringLiteral("unitPickerEmpty"));
    _empty->setAlignment(Qt::AlignCenter);
    // Shares the stretch factor of the list because showState() shows exactly one of the two, so
    // the dialog keeps its shape when the list becomes empty.
    column->addWidget(_empty, 1);
    layout->addWidget(content, 1);

    auto* buttons = new QDialogButtonBox(this);
    auto* refresh = new QToolButton(this);
    refresh->setObjectName(QStringLiteral("unitPickerRefresh"));
    refresh->setToolTip(AppStrings::text("Actualiser"));
    refresh->setIcon(appIcon(AppIcon::restore, currentTheme().onSurfaceVariant, 20));
    buttons->addButton(refresh, QDialogButtonBox::ResetRole);
    connect(refresh, &QToolButton::clicked, this, [this] { reload(); });
    auto* cancel = buttons->addButton(AppStrings::text("Annuler"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("unit-picker-cancel"));
    // A scanner ends its code with Enter: Enter saves when saving is allowed, never cancels.
    cancel->setAutoDefault(false);
    // ActionRole keeps the button box from accepting the dialog by itself; save() does so after
    // checking canSave().
    _save = buttons->addButton(AppStrings::text("Enregistrer"), QDialogButtonBox::ActionRole);
    _save->setObjectName(QStringLiteral("unit-picker-save"));
    _save->setAutoDefault(false);
    _save->setDefault(true);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(_save, &QPushButton::clicked, this, [this] { save(); });
    layout->addWidget(buttons);

    _debounce = new QTimer(this);
    _debounce->setSingleShot(true);
    _debounce->setInterval(kSearchDelay);
    // loadOf() is a coroutine that starts at once and runs on although its task is dropped here,
    // reporting its outcome through the dialog's own state.
    connect(_debounce, &QTimer::timeout, this, [this] { loadOf(QPointer<UnitPickerDialog>(this)); });

    // Must follow the creation of the widgets above, since showState(), called at its end, updates
    // the counter, chips, list, messages and Save button.
    showRows();
    _search->setFocus();
}

UnitPickerDialog::~UnitPickerDialog() {
    _closed = true;
}

void UnitPickerDialog::done(int result) {
    _closed = true;
    // Keeps a search still waiting for its delay from starting after the dialog has closed.
    _debounce->stop();
    UnitIdentifierDialog::done(result);
}

void UnitPickerDialog::showEvent(QShowEvent* event) {
    UnitIdentifierDialog::showEvent(event);
    _search->setFocus();
    // The first load waits for the first show; showing the dialog again does not repeat it.
    if (!_loadStarted) {
        _loadStarted = true;
        loadOf(QPointer<UnitPickerDialog>(this));
    }
}

// Quantities are in thousandths: 3000 allows 3 identifiers, 2500 allows 2, and a negative quantity
// allows none. Without a quantity the general limit applies.
std::size_t UnitPickerDialog::maximum() const {
    if (!_quantityMilli) {
        return kMaxUnitIdentifiers;
    }
    return static_cast<std::size_t>(std::max<std::int64_t>(0, *_quantityMilli / 1000));
}

std::vector<std::string> UnitPickerDialog::selected() const {
    std::vector<std::string> out;
    out.reserve(_selected.size());
    for (const auto& entry : _selected) {
        out.push_back(entry.second);
    }
    return out;
}

// Filters the last received items at once, without waiting for the server. Both sides are compared
// by key, and an empty search key matches every item.
std::vector<std::string> UnitPickerDialog::visibleItems() const {
    const std::string wanted = unitIdentifierKey(toUtf8(_search->text()));
    std::vector<std::string> out;
    for (const auto& item : _items) {
        if (unitIdentifierKey(item).find(wanted) != std::string::npos) {
            out.push_back(item);
        }
    }
    return out;
}

bool UnitPickerDialog::canSave() const {
    // Multiplies the count instead of dividing the quantity, so nothing is rounded: 2 identifiers
    // match 2000 but not 2500. Without a quantity any number is accepted, including none.
    const bool countFits = !_quantityMilli || static_cast<std::int64_t>(_selected.size()) * 1000 == *_quantityMilli;
    // A running or failed load also blocks saving, so after an error a later load has to succeed
    // first.
    return countFits && !_error && !_loading && !_closed;
}

// Serves both the row boxes and the chips. Ticking a known identifier or going past the maximum
// changes nothing, but the redraw still runs and sets the boxes back to the real selection.
void UnitPickerDialog::setTicked(const std::string& identifier, bool ticked) {
    const std::string key = unitIdentifierKey(identifier);
    const auto found =
        std::find_if(_selected.begin(), _selected.end(), [&key](const auto& entry) { return entry.first == key; });
    if (ticked && found == _selected.end() && _selected.size() < maximum()) {
        _selected.emplace_back(key, identifier);
    } else if (!ticked && found != _selected.end()) {
        _selected.erase(found);
    }
    showState();
}

void UnitPickerDialog::reload() {
    // Cancels a pending delayed search, which would otherwise send the same request again shortly
    // after.
    _debounce->stop();
    loadOf(QPointer<UnitPickerDialog>(this));
}

void UnitPickerDialog::save() {
    if (!canSave()) {
        return;
    }
    setAnswer(selected());
    accept();
}

// Each keystroke restarts the delay, so a request leaves only after a pause in typing. Meanwhile
// the known items are filtered for the new text, and Save stays disabled because _loading is
// already set.
void UnitPickerDialog::searchEdited() {
    _debounce->stop();
    // The answer under way is for another text now.
    _requests.advance();
    _loading = true;
    _debounce->start();
    showRows();
}

QCoro::Task<> UnitPickerDialog::loadOf(QPointer<UnitPickerDialog> self) {
    if (!self || self->_closed) {
        co_return;
    }
    // Makes this the current request and any earlier one outdated, so a slow old answer cannot
    // replace a newer one.
    self->_requests.advance();
    self->_loading = true;
    self->_error.reset();
    // The rows are still those of the previous answer, so only the state around them is redrawn
    // here.
    self->showState();
    const QPointer<StoreController> controller = self->_controller;
    const QString variant = toQString(self->_variantId);
    const QString search = self->_search->text().trimmed();
    std::optional<nlohmann::json> answer;
    std::exception_ptr failure;
    try {
        if (!controller) {
            // Thrown inside the try block on purpose: a missing controller is then shown like any
            // other failed request.
            identifiersUnavailable();
        }
        // Another request begun meanwhile stops this one: its answer no longer counts.
        answer = co_await self->_lifetime.wait(controller->identifierSuggestions(variant, search), self->_requests);
    } catch (...) {
        // Must come first. A stopped wait leaves the coroutine here, whereas the code below uses
        // `self` without a null check and would clear the _loading flag that now belongs to a
        // newer request.
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (self->_closed) {
        co_return; // closed meanwhile: this answer no longer counts
    }
    std::pair<std::vector<std::string>, bool> offer;
    if (!failure) {
        try {
            // A list that breaks the identifier rules counts as a failed answer.
            offer = offeredUnits(*answer);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    self->_loading = false;
    // A failure keeps the previous items and their "more" flag and only sets the error; a success
    // replaces both together.
    if (failure) {
        self->_error = friendlyError(failure);
    } else {
        self->_items = std::move(offer.first);
        self->_hasMore = offer.second;
    }
    self->showRows();
}

void UnitPickerDialog::showRows() {
    // Boxes are retired instead of deleted because one of them may be in the middle of handling an
    // event.
    for (auto& [identifier, box] : _rowBoxes) {
        retire(box);
    }
    _rowBoxes.clear();
    for (const auto& identifier : visibleItems()) {
        auto* box = new QCheckBox(toQString(identifier), _rows);
        box->setObjectName(QStringLiteral("unit-choice-") + toQString(identifier));
        box->setLayoutDirection(Qt::LeftToRight);
        // The position before the last layout item, which is the stretch, keeps the rows in the
        // order of the answer.
        _rowLayout->insertWidget(_rowLayout->count() - 1, box);
        box->show();
        // The identifier is captured by copy, since the list being looped over is a temporary that
        // ends with this method.
        connect(box, &QCheckBox::toggled, this, [this, identifier](bool on) { setTicked(identifier, on); });
        _rowBoxes.emplace_back(identifier, box);
    }
    showState();
}

// Derives the widgets' state from the selection, the items and the loading and error flags. Code
// that changes one of these calls this method afterwards, directly or through showRows(), instead
// of adjusting widgets itself.
void UnitPickerDialog::showState() {
    const std::size_t count = _selected.size();
    QString counter = AppStrings::format("{0} ID sélectionné(s)", {static_cast<qulonglong>(count)});
    if (_quantityMilli) {
        counter += QStringLiteral(" / ") + QString::number(static_cast<qulonglong>(maximum()));
    }
    _count->setText(counter);
    _progress->setVisible(_loading);

    auto* flow = _chips->layout();
    // The item is taken out before its widget is retired; in the other order the layout would drop
    // and delete the item itself. takeAt() hands it over, hence the delete.
    while (QLayoutItem* item = flow->takeAt(0)) {
        if (item->widget() != nullptr) {
            retire(item->widget());
        }
        delete item;
    }
    for (const auto& [key, identifier] : _selected) {
        auto* chip = new QToolButton(_chips);
        chip->setObjectName(QStringLiteral("unit-chip-") + toQString(identifier));
        chip->setText(toQString(identifier));
        chip->setIcon(appIcon(AppIcon::close, currentTheme().onSurfaceVariant, 14));
        chip->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        chip->setLayoutDirection(Qt::LeftToRight);
        // A copy is needed because the click makes setTicked() erase the entry this name refers
        // to. The chip is retired in the same click, but its deletion is deferred, so the copy
        // inside the lambda stays valid throughout.
        const std::string chosen = identifier;
        connect(chip, &QToolButton::clicked, this, [this, chosen] { setTicked(chosen, false); });
        flow->addWidget(chip);
        chip->show();
    }
    _chipArea->setVisible(!_selected.empty());

    _errorLabel->setText(_error ? AppStrings::text(*_error) : QString());
    _errorLabel->setVisible(_error.has_value());
    _more->setVisible(_hasMore);

    // Uses >= because the initial list may already exceed the limit. With three identifiers for a
    // quantity of 2000, unticked rows are disabled and Save stays off until one is removed; ticked
    // rows remain enabled so that this is possible.
    const bool full = count >= maximum();
    for (auto& [identifier, box] : _rowBoxes) {
        const std::string key = unitIdentifierKey(identifier);
        const bool ticked =
            std::any_of(_selected.begin(), _selected.end(), [&key](const auto& entry) { return entry.first == key; });
        // Without the blocker, setChecked() would emit toggled(), which calls setTicked() and
        // through it this method again.
        const QSignalBlocker quiet(box);
        box->setChecked(ticked);
        box->setEnabled(ticked || !full);
    }
    _list->setVisible(!_rowBoxes.empty());
    _empty->setVisible(_rowBoxes.empty());
    _empty->setText(_loading ? AppStrings::text("Recherche…") : AppStrings::text("Aucun ID disponible correspondant."));
    _save->setEnabled(canSave());
}

// ---- The field ----

UnitIdentifiersField::UnitIdentifiersField(StoreController& controller, std::vector<std::string> identifiers,
                                           ChangeCallback onChanged, Options options,
                                           std::shared_ptr<UnitIdentifierDialogs> dialogs, QWidget* parent)
    : QWidget(parent), _controller(controller), _identifiers(std::move(identifiers)), _onChanged(std::move(onChanged)),
      _options(std::move(options)), _dialogs(dialogs ? std::move(dialogs) : std::make_shared<UnitIdentifierDialogs>()) {
    // A caller that passes no dialogs object gets the standard UnitIdentifierDialogs.
    setObjectName(QStringLiteral("unitIdentifiersField"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    _caption = plainLabel(this, QStringLiteral("unitIdentifiersLabel"));
    _caption->setText(AppStrings::text(_options.label));
    layout->addWidget(_caption);

    _box = new QFrame(this);
    _box->setObjectName(QStringLiteral("unitIdentifiersBox"));
    _box->setFrameShape(QFrame::StyledPanel);
    _box->setCursor(Qt::PointingHandCursor);
    _box->setFocusPolicy(Qt::StrongFocus);
    auto* row = new QHBoxLayout(_box);
    auto* lead = new QLabel(_box);
    lead->setPixmap(appIcon(AppIcon::qrCode, currentTheme().onSurfaceVariant, 18).pixmap(18, 18));
    row->addWidget(lead, 0, Qt::AlignTop);
    _value = plainLabel(_box, QStringLiteral("unitIdentifiersValue"));
    _value->setLayoutDirection(Qt::LeftToRight);
    _value->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The width comes from the row alone, not from the text. Otherwise a long list would widen the
    // field, while refresh() cuts the text to the width it is given.
    _value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(_value, 1);
    auto* trail = new QLabel(_box);
    trail->setPixmap(appIcon(AppIcon::edit, currentTheme().onSurfaceVariant, 18).pixmap(18, 18));
    row->addWidget(trail, 0, Qt::AlignTop);
    _box->installEventFilter(this);
    // Clicks land on the label as well as on the frame around it, so both are watched.
    _value->installEventFilter(this);
    layout->addWidget(_box);

    _help = plainLabel(this, QStringLiteral("unitIdentifiersHelp"));
    _help->setText(_options.chooseAvailable ? AppStrings::text("Rechercher parmi les ID disponibles.")
                                            : AppStrings::text("Cliquez pour saisir un ID par ligne."));
    // Caps the help at two lines of text plus a small margin, and the error below at three, so a
    // long message cannot stretch the form.
    _help->setMaximumHeight(_help->fontMetrics().lineSpacing() * 2 + 2);
    _help->setVisible(_options.showHelp);
    layout->addWidget(_help);
    _errorLabel = errorLabel(this, QStringLiteral("unitIdentifiersError"));
    _errorLabel->setMaximumHeight(_errorLabel->fontMetrics().lineSpacing() * 3 + 2);
    layout->addWidget(_errorLabel);

    _box->setEnabled(!readOnly());
    refresh();
}

UnitIdentifiersField::~UnitIdentifiersField() = default;

// Checks the identifiers themselves first and compares their number with the quantity only if they
// pass, so one error is reported at a time. The message is shown under the field and also
// returned, already translated.
std::optional<QString> UnitIdentifiersField::validate() {
    std::optional<QString> error;
    try {
        unitIdentifiers(nlohmann::json(_identifiers));
    } catch (const DomainError& failure) {
        error = AppStrings::text(toQString(failure.message()));
    }
    if (!error && _options.quantityMilli) {
        const std::int64_t quantity = *_options.quantityMilli;
        // The quantity is in thousandths: 3 identifiers need exactly 3000. A quantity of 2500 is
        // no whole number of units and fails with any list.
        if (quantity % 1000 != 0 || quantity != static_cast<std::int64_t>(_identifiers.size()) * 1000) {
            error = AppStrings::text(QString::fromUtf8(kCountMismatch));
        }
    }
    _error = error;
    refresh();
    return error;
}

namespace {

// Whoever awaits the field's dialog is not the field: the field going away while its dialog is open ends the
// wait quietly instead of as a failure of the caller.
QCoro::Task<> endQuietlyWhenStopped(QCoro::Task<> task) {
    try {
        co_await unowned(std::move(task));
    } catch (const Stopped&) {
    }
}

} // namespace

// For callers that want to await the end of the dialog; a click or key press goes to openOf()
// directly and drops the task.
QCoro::Task<> UnitIdentifiersField::open() {
    return endQuietlyWhenStopped(openOf(QPointer<UnitIdentifiersField>(this)));
}

QCoro::Task<> UnitIdentifiersField::openOf(QPointer<UnitIdentifiersField> self) {
    // Without a change callback there is no one to receive a new list, so no dialog opens.
    // _opening stops a second click from opening another dialog over the first.
    if (!self || !self->_onChanged || self->_opening) {
        co_return;
    }
    self->_opening = true;
    // Held locally so that the object survives the wait even if the field, which owns the other
    // reference, is destroyed meanwhile.
    const std::shared_ptr<UnitIdentifierDialogs> dialogs = self->_dialogs;
    StoreController& controller = self->_controller;
    std::optional<std::vector<std::string>> result;
    try {
        if (self->_options.chooseAvailable) {
            result = co_await self->_lifetime.wait(dialogs->chooseAvailable(
                QPointer<QWidget>(self.data()), controller, self->_options.variantId.value_or(std::string()),
                self->_identifiers, self->_options.quantityMilli));
        } else {
            result = co_await self->_lifetime.wait(
                dialogs->edit(QPointer<QWidget>(self.data()), self->_identifiers, controller, self->_options.scanMode));
        }
    } catch (...) {
        // When the wait was stopped, the coroutine must end here because the lines below use
        // `self` unchecked. Any other failure is treated like a cancelled dialog.
        rethrowIfStopped();
        result.reset();
    }
    self->_opening = false;
    if (!result || !self->_onChanged) {
        co_return;
    }
    // Copied rather than moved, since the callback below still needs the list. The field is fully
    // updated before anyone is notified.
    self->_identifiers = *result;
    self->_error.reset();
    self->refresh();
    Q_EMIT self->identifiersChanged();
    // A slot connected to the signal may have destroyed the field or removed its callback, so both
    // are checked again.
    if (!self || !self->_onChanged) {
        co_return;
    }
    // A copy: the callback may well replace this very field.
    const ChangeCallback callback = self->_onChanged;
    try {
        callback(std::move(*result));
    } catch (...) {
    }
}

bool UnitIdentifiersField::eventFilter(QObject* watched, QEvent* event) {
    // A disabled box, as in a read-only field, ignores clicks and keys.
    if ((watched == _box || watched == _value) && _box->isEnabled()) {
        bool tap = event->type() == QEvent::MouseButtonRelease;
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            tap = key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
        }
        if (tap) {
            openOf(QPointer<UnitIdentifiersField>(this));
            // Consuming the event stops a click on the label from travelling up to the box and
            // being handled twice, and stops Enter from reaching the default button of a
            // surrounding dialog.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void UnitIdentifiersField::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The shortened text depends on the current width, so it has to be computed again from the
    // full list.
    refresh();
}

void UnitIdentifiersField::refresh() {
    const QString full =
        _identifiers.empty() ? AppStrings::text("Aucun ID saisi") : joined(_identifiers, QStringLiteral(" · "));
    // At most two lines are shown; the complete list stays available in the tooltip.
    _value->setText(elidedLines(full, _value->font(), _value->width(), 2));
    _value->setToolTip(_identifiers.empty() ? QString() : plainToolTip(full));
    _errorLabel->setText(_error.value_or(QString()));
    _errorLabel->setVisible(_error.has_value());
}

} // namespace tlr
