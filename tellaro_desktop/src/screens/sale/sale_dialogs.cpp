/*
 * Builds the sale screen's two dialogs, a one-line text prompt and a receipt view, and turns the
 * prompt into a coroutine result. The free textPrompt opens the dialog and suspends on
 * PromptAnswer, which resumes it from the dialog's answered signal. Accepting, rejecting and
 * destroying the prompt all lead to TextPromptDialog::answer, where only the first one emits. The
 * receipt is filled once in its constructor from a JSON document, where a missing or mistyped
 * field reads as empty text or zero.
 */
#include "tellaro_desktop/screens/sale/sale_dialogs.h"

#include "tellaro_desktop/app_strings.h"
#include "tellaro_desktop/widgets/shell_components.h"

#include "tlr_domain/text.h"

#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <coroutine>

namespace tlr {
namespace {

// The type is tested before get, which throws on a mismatch: {"name": 5} reads as an empty string.
std::string textOf(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return {};
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only integers count: 1500 reads as 1500, while 1500.0 and "1500" read as 0. Zero therefore also
// stands for an absent value.
std::int64_t integerOf(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return 0;
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Resumes the prompt's caller directly when the dialog answers. (A queued resumption, as QCoro's signal
// awaiter does, would be lost when the dialog answers from its destructor.)
struct PromptAnswer {
    QPointer<TextPromptDialog> dialog;
    std::optional<QString> result;
    QMetaObject::Connection connection;

    // With the dialog already gone there is no signal to wait for, so the caller goes on at once
    // and gets none.
    bool await_ready() const noexcept { return !dialog; }
    void await_suspend(std::coroutine_handle<> waiting) {
        connection = QObject::connect(dialog.data(), &TextPromptDialog::answered, dialog.data(),
                                      [this, waiting](std::optional<QString> text) {
                                          // Disconnecting and storing the result come before
                                          // resume, because the resumed coroutine may run to its
                                          // end and destroy the frame that holds this awaiter.
                                          // Nothing here may touch members after resume.
                                          QObject::disconnect(connection);
                                          result = std::move(text);
                                          waiting.resume();
                                      });
    }
    std::optional<QString> await_resume() { return std::move(result); }
};

// Plain text keeps data from being read as markup: a product named "<b>Riz</b>" shows its tags
// literally.
QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

} // namespace

TextPromptDialog::TextPromptDialog(const QString& title, const QString& label, const QString& initial, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("textPrompt"));
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(plainLabel(title, this));
    _field = new QLineEdit(initial, this);
    _field->setObjectName(QStringLiteral("textPromptField"));
    _field->setPlaceholderText(label);
    _field->selectAll();
    layout->addWidget(plainLabel(label, this));
    layout->addWidget(_field);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(AppStrings::text("Annuler"), QDialogButtonBox::RejectRole)
        ->setObjectName(QStringLiteral("textPromptCancel"));
    buttons->addButton(AppStrings::text("Valider"), QDialogButtonBox::AcceptRole)
        ->setObjectName(QStringLiteral("textPromptOk"));
    // Both buttons and the Return key end in the virtual done(), through accept or reject, so the
    // answer is produced in one place.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(_field, &QLineEdit::returnPressed, this, &QDialog::accept);
    layout->addWidget(buttons);
}

// Covers a prompt destroyed without done(), for instance together with its parent; otherwise the
// waiting coroutine would stay suspended. It must happen here, while the signal connections still
// exist. After done() it has no effect.
TextPromptDialog::~TextPromptDialog() {
    answer(std::nullopt);
}

// An accepted empty field answers with an empty string, which differs from the none of a
// cancellation. The waiting code resumes inside answer(), so it runs before QDialog::done hides
// the dialog.
void TextPromptDialog::done(int result) {
    answer(result == QDialog::Accepted ? std::optional<QString>(_field->text()) : std::nullopt);
    QDialog::done(result);
}

void TextPromptDialog::answer(std::optional<QString> text) {
    if (_answered) {
        return;
    }
    // Set before the signal, since the resumed code may close the dialog and come back here; the
    // second call then returns early.
    _answered = true;
    Q_EMIT answered(std::move(text));
}

// The parameter is moved into _document first, so the body must read the member and not the
// emptied parameter.
ReceiptDialog::ReceiptDialog(nlohmann::json document, QString shopName, int paperWidth, QWidget* parent)
    : QDialog(parent), _document(std::move(document)) {
    setObjectName(QStringLiteral("receiptDialog"));
    setWindowTitle(AppStrings::text("Reçu"));
    auto* layout = new QVBoxLayout(this);
    auto* shop = plainLabel(shopName, this);
    shop->setObjectName(QStringLiteral("receiptShop"));
    layout->addWidget(shop);
    auto* number = plainLabel(toQString(textOf(_document, "receipt_number")), this);
    number->setObjectName(QStringLiteral("receiptNumber"));
    layout->addWidget(number);
    const auto lines = _document.is_object() ? _document.value("lines", nlohmann::json::array()) : nlohmann::json();
    if (lines.is_array()) {
        for (const auto& line : lines) {
            // A zero or missing line total falls back to the other amount: line_total_xof 0 with
            // amount_xof 500 shows 500.
            const std::int64_t amount = integerOf(line, "line_total_xof") != 0 ? integerOf(line, "line_total_xof")
                                                                               : integerOf(line, "amount_xof");
            layout->addWidget(plainLabel(toQString(textOf(line, "name")) + QStringLiteral(" — ") + fcfa(amount), this));
        }
    }
    auto* total =
        plainLabel(AppStrings::text("Total") + QStringLiteral(" : ") + fcfa(integerOf(_document, "total_xof")), this);
    total->setObjectName(QStringLiteral("receiptTotal"));
    layout->addWidget(total);
    // Only 58 gives the narrow window; another value, such as 80, gives 340.
    setMinimumWidth(paperWidth == 58 ? 260 : 340);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(AppStrings::text("Fermer"), QDialogButtonBox::RejectRole)
        ->setObjectName(QStringLiteral("receiptClose"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

QCoro::Task<std::optional<QString>> SaleDialogs::textPrompt(QPointer<QWidget> parent, QString title, QString label,
                                                            QString initial) {
    // The tlr:: qualifier matters: an unqualified name would find this member again and recurse
    // without end.
    co_return co_await tlr::textPrompt(parent, std::move(title), std::move(label), std::move(initial));
}

void SaleDialogs::showReceipt(QPointer<QWidget> window, nlohmann::json document, QString shopName,
                              std::optional<nlohmann::json> platformShop, int paperWidth) {
    (void)platformShop;
    // The window may have been destroyed while the caller was suspended; the receipt is then not
    // shown.
    if (!window) {
        return;
    }
    auto* dialog = new ReceiptDialog(std::move(document), std::move(shopName), paperWidth, window);
    // No pointer to the dialog is kept, so closing it must also free it. open() returns at once,
    // and the caller does not wait for the receipt to be closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

QCoro::Task<std::optional<QString>> textPrompt(QPointer<QWidget> parent, QString title, QString label,
                                               QString initial) {
    if (!parent) {
        co_return std::nullopt;
    }
    // Owned by its parent: when the parent goes the dialog goes too, and its destructor still answers.
    auto* dialog = new TextPromptDialog(title, label, initial, parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    // The signal is connected only when this is awaited, in the same run as open() and before
    // control returns to the event loop, so a click cannot come first.
    PromptAnswer answer{QPointer<TextPromptDialog>(dialog), std::nullopt, {}};
    co_return co_await answer;
}

} // namespace tlr
