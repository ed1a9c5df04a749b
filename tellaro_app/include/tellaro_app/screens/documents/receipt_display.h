#pragma once

#include "tellaro_app/screens/documents/document_print.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <nlohmann/json.hpp>
#include <optional>

class QLabel;

namespace tlr {

// The receipt of a recorded sale or invoice: the on-screen document (the roll preview for a till receipt,
// the invoice view otherwise), its save and print buttons, and "Fermer". A document the view refuses still
// opens: the dialog then shows why in place of the view, with the receipt number when it has one, and the
// buttons stay, since the sale itself is recorded and the cashier must not lose sight of it.
class ReceiptDialog : public QDialog {
    Q_OBJECT

public:
    // The content area is this wide; narrower screens scroll it.
    static constexpr int contentWidth = 820;

    // `document` is shown as given: receiptDocument() has already chosen its "platform_shop".
    ReceiptDialog(nlohmann::json document, QString shopName, int ticketWidthMm, DocumentActionsSeams seams = {},
                  QWidget* parent = nullptr);

    const nlohmann::json& document() const { return _document; }
    bool isRollReceipt() const;
    DocumentActions* actions() const { return _actions; }
    // The document's view, or none when it refused the document.
    QWidget* view() const { return _view; }
    // What the dialog shows in place of a refused document; empty when the view is shown.
    QString refusal() const { return _refusal; }

private:
    nlohmann::json _document;
    QWidget* _view = nullptr;
    DocumentActions* _actions = nullptr;
    QString _refusal;
};

// The copy of the document that the receipt shows: its own "platform_shop" when it holds one (not null),
// else `platformShop` (null when none). The caller's map is left as it is.
nlohmann::json receiptDocument(const nlohmann::json& document, const std::optional<nlohmann::json>& platformShop);

// Opens the receipt over the context's window, which owns it: the dialog outlives the screen that asked for
// it. Gives the dialog, or none when the context is gone.
ReceiptDialog* openReceipt(QWidget* context, const nlohmann::json& document, const QString& shopName,
                           const std::optional<nlohmann::json>& platformShop = std::nullopt, int ticketWidthMm = 80,
                           DocumentActionsSeams seams = {});

// The receipt opened as openReceipt does; completes when the dialog closes (or is destroyed with its window),
// and at once when the context is already gone. Reports nothing: saving and printing report themselves.
QCoro::Task<> showReceipt(QPointer<QWidget> context, nlohmann::json document, QString shopName,
                          std::optional<nlohmann::json> platformShop = std::nullopt, int ticketWidthMm = 80,
                          DocumentActionsSeams seams = {});

// The French wording of a document's payment state (not translated here: callers pass it through
// AppStrings::text). An unpaid or partly paid document whose amounts do not add up throws the DomainError of
// documentDue/documentPaid.
QString paymentLabel(const nlohmann::json& document);

// The French wording of a sale status code; an unknown code (the empty one included) comes back unchanged.
QString saleStatus(const QString& code);

} // namespace tlr
