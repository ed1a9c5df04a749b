// The pro forma save, which never creates a pro forma twice (a pending request is only ever resumed), the
// reset of the form, the preview and the date pickers.

#include "tellaro_app/screens/documents/proforma_screen.h"

#include "proforma_parts.h"

#include "tellaro_app/screens/sale/customer_fields.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/proforma.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/quantity.h"
#include "tlr_domain/text.h"

#include <QCoro/QCoroSignal>
#include <QLineEdit>

#include <algorithm>

namespace tlr {

using namespace proforma_parts;

namespace {

// A source's text member; empty when absent or not a text.
QString sourceText(const nlohmann::json& source, const char* key) {
    // The result is display text only: a missing member and an empty one give the same empty
    // field, so reset() tests payment_terms separately where the difference counts.
    return toQString(textMember(source, key));
}

// A member that reads as null counts as 0. Any other value has to pass checkedInt() within 0 to
// max; otherwise it throws and reset() gives up the whole fill.
std::int64_t sourceInt(const nlohmann::json& source, const char* key, std::string_view field, std::int64_t max) {
    const nlohmann::json& value = member(source, key);
    if (value.is_null()) {
        return 0;
    }
    return checkedInt(value, field, 0, max);
}

// Writes basis points as a percentage with two decimals: 1805 gives 1805 / 100 = 18 and 1805 % 100
// = 5, padded to "18.05". Without the padding it would read "18.5", which _tax() turns back into
// 1850.
QString taxText(std::int64_t basisPoints) {
    return QString::number(basisPoints / 100) + QLatin1Char('.') +
           QStringLiteral("%1").arg(basisPoints % 100, 2, 10, QLatin1Char('0'));
}

// The task keeps a bare pointer, so the caller has to keep the ServerCall alive until the task
// ends.
QCoro::Task<nlohmann::json> issueOnServer(const ServerCall* call) {
    return call->controller->issueProforma(call->body);
}

} // namespace

// ---- Saving ----

QCoro::Task<> ProformaScreen::checkPending() {
    // Takes the stored request over into _pending; null means there is none. A request found here
    // locks the form, because editable() and saveMayStart() both need _pending to be empty.
    StoreController* controller = &_controller;
    nlohmann::json stored = co_await _lifetime.wait(controller->pendingProforma());
    _pending = stored.is_null() ? std::nullopt : std::optional<nlohmann::json>(std::move(stored));
    refresh();
}

// Saves the form or, with resume, sends the stored request again. A running save, nothing to
// resume or a form that fails validate() ends the call before anything is sent. Afterwards the
// journal is read back on success and failure alike, so _pending reflects what is stored, not what
// the call returned.
QCoro::Task<> ProformaScreen::issue(bool resume) {
    if (_saving) {
        co_return;
    }
    if (resume && !_pending) {
        co_return;
    }
    if (!resume && !validate()) {
        co_return;
    }
    StoreController* controller = &_controller;
    // On the heap, so that the raw pointer taken below does not depend on where this coroutine
    // keeps its locals.
    auto call = std::make_unique<ServerCall>(ServerCall{controller, QString(), nlohmann::json()});
    try {
        // A resumed request goes out as stored, not rebuilt from the form, whose operation id may
        // be another one. proformaData() is run for its checks: a body it refuses shows an error
        // while _saving is still false.
        call->body = resume ? *_pending : request();
        (void)proformaData(call->body);
    } catch (const std::exception& failure) {
        _error = friendlyError(failure);
        refresh();
        co_return;
    }
    // Set before the first suspension, so a second click meets the guard at the top.
    _saving = true;
    _error.reset();
    refresh();

    const ServerCall* c = call.get();
    // The lambda is no coroutine itself. It passes the pointer as an argument, which the task
    // copies into its own frame, so the task does not rely on the lambda's captures.
    auto operation = [c]() -> QCoro::Task<nlohmann::json> {
        return issueOnServer(c);
    };
    auto saving = controller->action(operation);
    std::optional<nlohmann::json> document = co_await _lifetime.wait(std::move(saving));
    nlohmann::json stored;
    std::exception_ptr unread;
    try {
        stored = co_await _lifetime.wait(controller->pendingProforma());
    } catch (...) {
        // A stopped wait has to leave the coroutine here; other failures are kept and handled
        // below, once _saving is cleared.
        rethrowIfStopped();
        unread = std::current_exception();
    }
    // Cleared ahead of the branches, so none of them leaves the form locked by _saving. A request
    // still in the journal keeps it locked through _pending.
    _saving = false;
    if (unread) {
        // What the journal holds is unknown: the form stays as it is and the reason shows.
        _error = friendlyError(unread);
        refresh();
        co_return;
    }
    _pending = stored.is_null() ? std::nullopt : std::optional<nlohmann::json>(std::move(stored));
    _error = document ? std::nullopt : controller->error();
    if (!document) {
        // A final refusal keeps the operation id: the server stored nothing under it, so the corrected form goes
        // out under the same id with its new body.
        refresh();
        co_return;
    }
    reset();
    refresh();
    QString shop;
    try {
        // The document is already saved here, so an unreadable shop name falls back to a default
        // instead of hiding the result.
        shop = controller->shopName();
    } catch (const std::exception&) {
        shop = AppStrings::text("Ma boutique");
    }
    // Started as a task of its own: issue() ends without waiting for the dialog to close.
    start(_dialogs->showProforma(QPointer<QWidget>(this), withShopDetails(*controller, std::move(*document)), shop));
}

// Works in two stages: the source is read and checked into Filled, then the fields are written. A
// source that fails halfway therefore leaves the fields, the lines and the operation id untouched
// and just sets the error.
void ProformaScreen::reset(std::optional<nlohmann::json> source) {
    struct Filled {
        QString name, phone, address, email, subject, reference, payment, delivery, notes, discount, fees, tax;
        struct Line {
            bool freeText;
            std::optional<std::string> variantId;
            QString name, quantity, price;
        };
        std::vector<Line> lines;
    };
    Filled filled;
    try {
        const nlohmann::json from = source ? *source : nlohmann::json::object();
        if (!from.is_object()) {
            throw DomainError("invalid_json", kInvalidJson);
        }
        filled.name = sourceText(from, "customer_name");
        filled.phone = sourceText(from, "customer_phone");
        filled.address = sourceText(from, "customer_address");
        filled.email = sourceText(from, "customer_email");
        filled.subject = sourceText(from, "subject");
        filled.reference = sourceText(from, "reference");
        filled.delivery = sourceText(from, "delivery_terms");
        filled.notes = sourceText(from, "notes");
        // An empty text in the source stays empty. The shop's own terms step in when the member is
        // no text, as in a reset without a source.
        filled.payment = member(from, "payment_terms").is_string() ? sourceText(from, "payment_terms")
                                                                   : shopPaymentTerms(_controller);
        filled.discount = QString::number(sourceInt(from, "discount_xof", "remise", kMaxAmountXof));
        filled.fees = QString::number(sourceInt(from, "fees_xof", "frais", kMaxAmountXof));
        filled.tax = taxText(sourceInt(from, "tax_basis_points", "taux de taxe", 10000));
        if (source) {
            const nlohmann::json& lines = member(from, "lines");
            if (!lines.is_array() || lines.empty() || lines.size() > std::size_t(maxLines)) {
                throw DomainError("invalid_json", kInvalidJson);
            }
            for (const auto& entry : lines) {
                const nlohmann::json line = objectMap(entry);
                Filled::Line made;
                // Anything but "catalog" counts as free text. A catalogue line without a text id
                // stays one, with nothing picked.
                made.freeText = textMember(line, "item_source") != "catalog";
                if (!made.freeText && member(line, "catalog_variant_id").is_string()) {
                    made.variantId = textMember(line, "catalog_variant_id");
                }
                made.name = sourceText(line, "name");
                made.quantity = toQString(
                    Quantity::text(checkedInt(member(line, "quantity_milli"), "quantité", 1, kMaxQuantityMilli)));
                made.price = QString::number(checkedInt(member(line, "unit_price_xof"), "prix unitaire", 1));
                filled.lines.push_back(std::move(made));
            }
        }
    } catch (const std::exception& failure) {
        _error = friendlyError(failure);
        refresh();
        return;
    }

    // Lowered before the fields change: setText() runs refreshTotals(), which would otherwise put
    // error messages on a half-filled form.
    _validated = false;
    _operationId = newId();
    _error.reset();
    _customerName->setText(filled.name);
    _customerPhone->setText(filled.phone);
    setFieldText(_address, filled.address);
    setFieldText(_email, filled.email);
    setFieldText(_subject, filled.subject);
    setFieldText(_reference, filled.reference);
    setFieldText(_paymentTerms, filled.payment);
    setFieldText(_deliveryTerms, filled.delivery);
    setFieldText(_notes, filled.notes);
    setFieldText(_discount, filled.discount);
    setFieldText(_fees, filled.fees);
    setFieldText(_taxRate, filled.tax);
    // The dates come from the clock even with a source, so a copy starts today.
    _issueDate = _civil(_controller.clock().nowLocal().date());
    _validUntil = _validityDefault(_controller.clock());
    // The old lines leave _lines first, so appendLine() places the new cards from position 0.
    std::vector<std::unique_ptr<ProformaLine>> previous = std::move(_lines);
    _lines.clear();
    if (filled.lines.empty()) {
        appendLine(_nextLineKey++);
    }
    for (const auto& made : filled.lines) {
        // Keys keep counting up, so a late signal from an old card matches no new line. The
        // checkbox follows freeText in refreshLines(), without setFreeText(), which would clear
        // the name and price.
        ProformaLine& line = appendLine(_nextLineKey++);
        line.freeText = made.freeText;
        line.variantId = made.variantId;
        line.name->setText(made.name);
        line.quantity->setText(made.quantity);
        line.price->setText(made.price);
    }
    releaseLater(std::move(previous));
    _historyMode = false;
    _customer->clearMessages();
    retranslate();
    refresh();
    refreshMessages();
}

QCoro::Task<> ProformaScreen::preview() {
    if (!validate()) {
        co_return;
    }
    nlohmann::json document;
    QString shop;
    try {
        // Dumping and parsing turns the ordered JSON into the plain type the dialog takes.
        document = nlohmann::json::parse(proformaData(request()).dump());
        document["shop_name"] = toUtf8(_controller.shopName());
        document["business_profile"] = _controller.businessDetails();
        const auto platform = _controller.platformShop();
        document["platform_shop"] = platform ? *platform : nlohmann::json(nullptr);
        shop = _controller.shopName();
    } catch (const std::exception& failure) {
        _error = friendlyError(failure);
        refresh();
        co_return;
    }
    const auto dialogs = _dialogs;
    co_await _lifetime.wait(dialogs->showProforma(QPointer<QWidget>(this), std::move(document), shop));
}

QCoro::Task<> ProformaScreen::pickDate(bool validity) {
    if (!editable()) {
        co_return;
    }
    QDate current;
    try {
        // The stored text is parsed back so the picker opens on it; an unreadable one opens it on
        // today.
        current = proformaDate(nlohmann::json(toUtf8(validity ? _validUntil : _issueDate))).date();
    } catch (const std::exception&) {
        current = _controller.clock().nowLocal().date();
    }
    const QString title = validity ? translated(TLR_TR("Valable jusqu’au")) : translated(TLR_TR("Date d’émission"));
    const auto dialogs = _dialogs;
    const std::optional<QDate> picked = co_await _lifetime.wait(
        dialogs->pickDate(QPointer<QWidget>(this), current, QDate(2000, 1, 1), QDate(2100, 12, 31), title));
    if (!picked) {
        co_return;
    }
    (validity ? _validUntil : _issueDate) = _civil(*picked);
    refresh();
}

} // namespace tlr
