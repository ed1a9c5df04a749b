#include "tellaro_app/screens/documents/receipt_display.h"

#include "base/dialog_wait.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/documents/grocery_receipt.h"
#include "tellaro_app/screens/documents/professional_invoice.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/label_colon.h"
#include "tlr_contracts/business_profile.h"
#include "tlr_domain/lifetime.h"
#include "tlr_domain/text.h"

#include <QCoro/QCoroSignal>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <memory>

namespace tlr {

using nlohmann::json;

namespace {

// The member's text, or the empty text when the document has no such text member.
std::string textOf(const json& document, const char* key) {
    if (!document.is_object()) {
        return {};
    }
    const auto it = document.find(key);
    return it != document.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isGrocery(const json& document) {
    return textOf(document, "receipt_mode") == "grocery";
}

QLabel* plainLabel(const QString& text, QWidget* parent, const char* name) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromUtf8(name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// What stands in for a view that refused the document: why, and the number to find the document by later.
QWidget* refusalPanel(const QString& reason, const json& document, QWidget* parent) {
    auto* panel = new QWidget(parent);
    panel->setObjectName(QStringLiteral("receipt-refusal"));
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(8);
    auto* title = plainLabel(t("Aperçu du document impossible. Le document reste enregistré sur cette caisse."), panel,
                             "receipt-refusal-title");
    QFont bold = title->font();
    bold.setWeight(QFont::Bold);
    title->setFont(bold);
    column->addWidget(title);
    column->addWidget(plainLabel(reason, panel, "receipt-refusal-reason"));
    std::string number = textOf(document, "receipt_number");
    if (number.empty()) {
        number = textOf(document, "number");
    }
    if (!number.empty()) {
        column->addWidget(plainLabel(t("Reçu n°") + QLatin1Char(' ') + AppStrings::ltr(toQString(number)), panel,
                                     "receipt-refusal-number"));
    }
    column->addStretch(1);
    return panel;
}

QCoro::Task<> waitUntilClosed(QPointer<ReceiptDialog> dialog) {
    if (!dialog) {
        co_return;
    }
    // The waiter belongs to this frame, so its signal comes even when the dialog is destroyed with its window.
    auto wait = std::make_unique<DialogWait>(dialog.data());
    auto ended = qCoro(wait.get(), &DialogWait::ended);
    co_await unowned(std::move(ended));
}

} // namespace

// ---- ReceiptDialog ----

ReceiptDialog::ReceiptDialog(json document, QString shopName, int ticketWidthMm, DocumentActionsSeams seams,
                             QWidget* parent)
    : QDialog(parent), _document(std::move(document)) {
    setObjectName(QStringLiteral("receiptDialog"));
    const bool grocery = isGrocery(_document);
    setWindowTitle(grocery ? t("Ticket de caisse") : t("Facture"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("receipt-scroll"));
    scroll->setFixedWidth(contentWidth);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget(scroll);
    page->setObjectName(QStringLiteral("receipt-page"));
    page->setAutoFillBackground(true);
    QPalette paper = page->palette();
    // The roll strip is white: a grey page lets its edges show.
    paper.setColor(QPalette::Window, grocery ? QColor(0xEE, 0xEE, 0xEE) : QColor(Qt::white));
    page->setPalette(paper);
    auto* pageColumn = new QVBoxLayout(page);
    pageColumn->setContentsMargins(24, 24, 24, 24);
    // The views read the whole document before building anything and throw on a malformed one; the sale is
    // recorded all the same, so the dialog opens with the reason instead of the view.
    try {
        if (grocery) {
            // The strip's own layout sets its size from its contents, narrower than the strip: a holder of
            // the strip's width keeps it at the width of the printed ticket.
            auto* strip = new QWidget(page);
            strip->setObjectName(QStringLiteral("receipt-strip"));
            strip->setFixedWidth(GroceryReceiptPreview::stripWidth);
            auto* stripColumn = new QVBoxLayout(strip);
            stripColumn->setContentsMargins(0, 0, 0, 0);
            _view = new GroceryReceiptPreview(_document, shopName, strip);
            stripColumn->addWidget(_view);
            pageColumn->addWidget(strip, 0, Qt::AlignHCenter | Qt::AlignTop);
        } else {
            _view = new ProfessionalInvoice(_document, shopName, page);
            pageColumn->addWidget(_view, 0, Qt::AlignTop);
        }
    } catch (const std::exception& failure) {
        _view = nullptr;
        _refusal = t(friendlyError(failure));
        pageColumn->addWidget(refusalPanel(_refusal, _document, page));
    }
    pageColumn->addStretch(1);
    scroll->setWidget(page);
    column->addWidget(scroll, 1);

    // The change to hand back, where the cashier sees it at once: the document shows it at its end only.
    if (const auto found = _document.find("change_xof");
        found != _document.end() && found->is_number_integer() && found->get<std::int64_t>() > 0) {
        auto* change = plainTextLabel(t("Monnaie rendue") + labelColon() + fcfa(found->get<std::int64_t>()), this, 18,
                                      QFont::Bold);
        change->setObjectName(QStringLiteral("receipt-change"));
        column->addWidget(change);
    }

    auto* actions = new QHBoxLayout;
    actions->setSpacing(10);
    _actions = new DocumentActions(_document, shopName, ticketWidthMm, this, std::move(seams));
    actions->addWidget(_actions, 1);
    auto* close = new QPushButton(t("Fermer"), this);
    close->setObjectName(QStringLiteral("receiptClose"));
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    actions->addWidget(close, 0, Qt::AlignBottom);
    column->addLayout(actions);

    int height = 760;
    if (const QScreen* screen = parent != nullptr ? parent->screen() : nullptr) {
        height = std::clamp(screen->availableGeometry().height() - 40, 320, height);
    }
    resize(contentWidth + 32, height);
}

bool ReceiptDialog::isRollReceipt() const {
    return isGrocery(_document);
}

// ---- Opening ----

json receiptDocument(const json& document, const std::optional<json>& platformShop) {
    json copy = document;
    if (!copy.is_object()) {
        return copy; // the views refuse it; nothing to attach to
    }
    const auto own = copy.find("platform_shop");
    if (own == copy.end() || own->is_null()) {
        copy["platform_shop"] = platformShop.value_or(json());
    }
    return copy;
}

ReceiptDialog* openReceipt(QWidget* context, const json& document, const QString& shopName,
                           const std::optional<json>& platformShop, int ticketWidthMm, DocumentActionsSeams seams) {
    if (context == nullptr) {
        return nullptr;
    }
    auto* dialog = new ReceiptDialog(receiptDocument(document, platformShop), shopName, ticketWidthMm, std::move(seams),
                                     context->window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    return dialog;
}

// A plain function: the dialog is opened (and the seams, which may own a callable, consumed) before the
// coroutine starts, so the coroutine itself only holds a pointer.
QCoro::Task<> showReceipt(QPointer<QWidget> context, json document, QString shopName, std::optional<json> platformShop,
                          int ticketWidthMm, DocumentActionsSeams seams) {
    ReceiptDialog* dialog =
        openReceipt(context.data(), document, shopName, platformShop, ticketWidthMm, std::move(seams));
    return waitUntilClosed(QPointer<ReceiptDialog>(dialog));
}

// ---- Wording ----

QString paymentLabel(const json& document) {
    const std::string payment = textOf(document, "payment_status");
    // The payment state comes first: an unpaid sale the server refused still owes its total.
    if (payment == "unpaid") {
        return fillPlaceholders(QString::fromUtf8(TLR_TR("Non réglée · reste dû : {0}")),
                                {fcfa(documentDue(document))});
    }
    if (payment == "partial") {
        return fillPlaceholders(QString::fromUtf8(TLR_TR("Acompte reçu : {0} · reste dû : {1}")),
                                {fcfa(documentPaid(document)), fcfa(documentDue(document))});
    }
    std::string status;
    if (document.is_object()) {
        const auto own = document.find("status");
        status = own != document.end() && own->is_string() ? own->get<std::string>() : textOf(document, "local_status");
    }
    if (status == "awaiting_server") {
        return QString::fromUtf8(TLR_TR("Confirmation d’encaissement attendue"));
    }
    if (status == "rejected") {
        return QString::fromUtf8(TLR_TR("Demande refusée : aucun encaissement consolidé"));
    }
    if (payment == "confirmed") {
        return QString::fromUtf8(TLR_TR("Espèces encaissées"));
    }
    return QString::fromUtf8(TLR_TR("Paiement à vérifier"));
}

QString saleStatus(const QString& code) {
    struct Row {
        const char* code;
        const char* text;
    };
    static constexpr Row rows[] = {
        {"consolidated", TLR_TR("Consolidée par le serveur")},
        {"recorded_local", TLR_TR("Enregistrée sur cette caisse · synchronisation en attente")},
        {"awaiting_server", TLR_TR("En attente de confirmation du serveur")},
        {"rejected", TLR_TR("Refusée par le serveur · non confirmée")},
        {"conflict_review", TLR_TR("Vente locale conservée · à examiner")},
    };
    for (const Row& row : rows) {
        if (code == QLatin1String(row.code)) {
            return QString::fromUtf8(row.text);
        }
    }
    return code;
}

} // namespace tlr
