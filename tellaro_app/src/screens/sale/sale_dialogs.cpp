#include "tellaro_app/screens/sale/sale_dialogs.h"

#include "tellaro_controller/app_strings.h"
#include "tlr_domain/lifetime.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <coroutine>

namespace tlr {
namespace {

// Resumes the prompt's caller directly when the dialog closes with its answer. (A queued resumption through
// the dialog, as QCoro's signal awaiter does, would be lost when the dialog answers from its destructor.) A
// dialog destroyed unanswered, usually inside the destruction of the screen that owns it, resumes the caller
// on the next turn of the event loop, through the application object, which outlives both: resumed at once,
// the caller would run on its half-destroyed screen while its QPointer to it is still set.
struct PromptAnswer {
    QPointer<TextPromptDialog> dialog;
    std::optional<QString> result;
    QMetaObject::Connection connection;

    bool await_ready() const noexcept { return !dialog; }
    void await_suspend(std::coroutine_handle<> waiting) {
        const QPointer<TextPromptDialog> source = dialog;
        connection = QObject::connect(dialog.data(), &TextPromptDialog::answered, dialog.data(),
                                      [this, waiting, source](std::optional<QString> text) {
                                          QObject::disconnect(connection);
                                          result = std::move(text);
                                          if (source && source->destroying() && QCoreApplication::instance()) {
                                              QMetaObject::invokeMethod(
                                                  QCoreApplication::instance(), [waiting] { waiting.resume(); },
                                                  Qt::QueuedConnection);
                                              return;
                                          }
                                          waiting.resume();
                                      });
    }
    std::optional<QString> await_resume() { return std::move(result); }
};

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
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(_field, &QLineEdit::returnPressed, this, &QDialog::accept);
    layout->addWidget(buttons);
}

TextPromptDialog::~TextPromptDialog() {
    _destroying = true;
    answer(std::nullopt);
}

void TextPromptDialog::done(int result) {
    answer(result == QDialog::Accepted ? std::optional<QString>(_field->text()) : std::nullopt);
    QDialog::done(result);
}

void TextPromptDialog::answer(std::optional<QString> text) {
    if (_answered) {
        return;
    }
    _answered = true;
    Q_EMIT answered(std::move(text));
}

QCoro::Task<std::optional<QString>> SaleDialogs::textPrompt(QPointer<QWidget> parent, QString title, QString label,
                                                            QString initial) {
    co_return co_await unowned(tlr::textPrompt(parent, std::move(title), std::move(label), std::move(initial)));
}

void SaleDialogs::showReceipt(QPointer<QWidget> window, nlohmann::json document, QString shopName,
                              std::optional<nlohmann::json> platformShop, int paperWidth) {
    (void)openReceipt(window.data(), document, shopName, platformShop, paperWidth, _receiptSeams);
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
    PromptAnswer answer{QPointer<TextPromptDialog>(dialog), std::nullopt, {}};
    co_return co_await unowned(std::move(answer));
}

} // namespace tlr
