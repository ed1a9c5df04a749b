// The sale screen's kept draft and its checkout.

#include "tellaro_app/screens/sale/pos_screen.h"

#include "pos_screen_parts.h"

#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/sale/customer_fields.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/scan_companion.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_contracts/receipt_contract.h"
#include "tlr_contracts/scan_contract.h"
#include "tlr_contracts/unit_identifiers.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/quantity.h"
#include "tlr_domain/text.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>

#include <exception>
#include <set>
#include <utility>

namespace tlr {

using namespace pos_parts;

// ---- Draft ----

QString PosScreen::draftPage() const {
    return toQString(_grocery ? kReceiptModeGrocery : kReceiptModeStandard);
}

void PosScreen::saveDraft() {
    if (_closed || _restoring) {
        return;
    }
    SaleDraft draft;
    draft.cart = _cart;
    draft.unitIds = _unitIds;
    draft.paymentMethod = _paymentMethod;
    draft.useQuota = _useQuota;
    draft.tendered = _amount->text();
    draft.customerName = _name->text();
    draft.customerPhone = _phone->text();
    draft.search = _search->text();
    _controller.keepSaleDraft(this, draftPage(), std::move(draft));
}

void PosScreen::restoreDraft(const SaleDraft& draft) {
    _restoring = true;
    _cart = draft.cart;
    _unitIds = draft.unitIds;
    _useQuota = draft.useQuota;
    _quota->setChecked(_useQuota);
    const int method = _payment->findData(draft.paymentMethod);
    if (method >= 0) {
        _payment->setCurrentIndex(method);
    }
    _paymentMethod = _payment->itemData(_payment->currentIndex()).toString();
    _amount->setText(draft.tendered);
    _name->setText(draft.customerName);
    _phone->setText(draft.customerPhone);
    _search->setText(draft.search);
    _restoring = false;
}

void PosScreen::settleSale(const QString& page, const nlohmann::json& document) {
    if (_closed || page != draftPage()) {
        return;
    }
    if (textMember(document, "status") == "rejected") {
        // The sale did not happen: its basket stays, and the kept draft with it, for the cashier to correct.
        const std::string reason = textMember(document, "reconciliation_error");
        stockNotice(reason.empty() ? QString::fromUtf8(TLR_TR("La vente a été refusée. Corrigez le panier."))
                                   : toQString(reason));
        saveDraft();
        return;
    }
    // Recorded: the basket is gone from every screen of the page, the one rebuilt while it was being recorded
    // included, so that it is never sold twice. The payment method and the quota mode carry over.
    _cart.clear();
    _unitIds.clear();
    _amount->clear();
    _name->clear();
    _phone->clear();
    // The next customer's first scan or search starts from an empty field.
    _search->clear();
    rebuild();
    saveDraft();
}

void PosScreen::saleRefusedAfterReceipt(const QString& page, const nlohmann::json& document) {
    if (_closed || page != draftPage()) {
        return;
    }
    // Its receipt is out and the register keeps it: the cashier learns at once that a person must review it.
    // Shown in the bar, where it stays until the cashier goes on, as the receipt may still cover the screen.
    const std::string reason = textMember(document, "reconciliation_error");
    _checkoutError = reason.empty()
                         ? QString::fromUtf8(TLR_TR("Vente locale conservée · à examiner"))
                         : fillPlaceholders(TLR_TR("Vente refusée par le serveur : {0} Elle reste enregistrée sur "
                                                   "cette caisse, à examiner."),
                                            {reason});
    updateBar();
}

// ---- Checkout ----

QCoro::Task<> PosScreen::checkout() {
    return checkoutOf(QPointer<PosScreen>(this));
}

QCoro::Task<> PosScreen::checkoutOf(QPointer<PosScreen> self) {
    if (!self || self->_closed || !self->canCheckout()) {
        co_return;
    }
    StoreController* controller = &self->_controller;
    // The main window, which outlives this screen: the receipt opens there even if the screen goes away
    // while the sale is recorded (a lost server or session replaces the shell behind the action).
    const QPointer<QWidget> host(self->window());
    const std::shared_ptr<SaleDialogs> dialogs = self->_dialogs;
    nlohmann::json lines = nlohmann::json::array();
    QString name;
    QString phone;
    QString method;
    std::int64_t tendered = 0;
    bool quota = false;
    bool grocery = false;
    try {
        PosScreen& screen = *self;
        for (const auto& [variant, quantity] : screen._cart) {
            const auto product = screen.productOf(variant);
            if (!product || quantity > controller->saleAvailability(*product, screen._useQuota)) {
                screen.stockNotice(QString::fromUtf8(
                    TLR_TR("Le stock disponible a changé. Corrigez la quantité du panier avant de valider.")));
                co_return;
            }
            if (tracked(*product)) {
                if (screen._useQuota) {
                    screen.stockNotice(QString::fromUtf8(TLR_TR(
                        "Pour ce produit suivi par ID, utilisez le stock du serveur plutôt que le mode quota.")));
                    co_return;
                }
                const auto ids = screen._unitIds.find(variant);
                std::vector<std::string> checked;
                try {
                    checked = unitIdentifiers(ids != screen._unitIds.end() ? nlohmann::json(ids->second)
                                                                           : nlohmann::json::array());
                } catch (const DomainError& e) {
                    screen.stockNotice(QString::fromUtf8(e.message()));
                    co_return;
                }
                if (quantity % 1000 != 0 || quantity != 1000 * static_cast<std::int64_t>(checked.size())) {
                    screen.stockNotice(QString::fromUtf8(TLR_TR("Indiquez exactement un ID distinct par exemplaire : "
                                                                "le nombre d’ID doit correspondre à la quantité.")));
                    co_return;
                }
            }
        }
        name = trimmedText(screen._name->text());
        phone = trimmedText(screen._phone->text());
        try {
            stockSaleCustomer(screen._grocery ? 5 : 3, toUtf8(name), toUtf8(phone),
                              screen._grocery ? kReceiptModeGrocery : kReceiptModeStandard);
        } catch (const DomainError& e) {
            screen._checkoutError = QString::fromUtf8(e.message());
            // The field at fault says it under itself too.
            screen._customer->validate();
            screen.updateBar();
            co_return;
        }
        method = screen._paymentMethod;
        std::optional<std::int64_t> typed;
        if (method == QStringLiteral("cash") && !screen._amount->text().trimmed().isEmpty()) {
            typed = parseAmount(screen._amount->text());
            if (!typed) {
                screen._checkoutError = QString::fromUtf8(TLR_TR("Montant entier en FCFA invalide."));
                screen.updateBar();
                co_return;
            }
        }
        screen._checkoutError.reset();
        tendered = method == QStringLiteral("cash") ? typed.value_or(screen.total()) : 0;
        if (controller->hasScanCompanion()) {
            controller->scanCompanion().newContext();
        }
        for (const auto& [variant, quantity] : screen._cart) {
            nlohmann::json line = {{"variant_id", variant}, {"quantity_milli", quantity}};
            const auto ids = screen._unitIds.find(variant);
            if (ids != screen._unitIds.end() && !ids->second.empty()) {
                line["unit_identifiers"] = ids->second;
            }
            lines.push_back(std::move(line));
        }
        quota = screen._useQuota;
        grocery = screen._grocery;
    } catch (const std::exception& e) {
        if (self) {
            self->stockNotice(friendlyError(e));
        }
        co_return;
    }

    // The operation holds only plain pointers: the request lives in this frame, which outlives the action.
    // (GCC 12 mishandles coroutine parameters whose copies own memory, such as a lambda holding a JSON value.)
    struct Request {
        StoreController* controller;
        nlohmann::json lines;
        QString method, name, phone;
        std::int64_t tendered;
        bool quota, grocery;
    };
    const auto request =
        std::make_unique<Request>(Request{controller, std::move(lines), method, name, phone, tendered, quota, grocery});
    const Request* r = request.get();
    auto operation = [r]() -> QCoro::Task<nlohmann::json> {
        if (r->grocery) {
            return r->controller->recordGrocerySale(r->lines, r->method, r->tendered, r->name, r->phone, r->quota);
        }
        return r->controller->recordSale(r->lines, r->method, r->tendered, r->name, r->phone, r->quota);
    };
    auto recording = controller->action(operation);
    // The rest of the checkout belongs to no screen: the receipt is shown even when the screen went meanwhile,
    // and the screen is updated only when it is still there.
    std::optional<nlohmann::json> document = co_await unowned(std::move(recording));
    if (!document) {
        co_return; // refused or failed: the controller's error text says why; the basket stays
    }
    // The basket itself (emptied, or kept with the server's reason) was settled by the controller's word on the
    // sale, on whichever screen shows this page now.
    if (textMember(*document, "status") == "rejected") {
        co_return;
    }
    // The document is recorded: its receipt is shown whatever happened to the screen meanwhile.
    QString shop;
    std::optional<nlohmann::json> platform;
    try {
        shop = controller->shopName();
        platform = controller->platformShop();
    } catch (const std::exception&) {
        shop = AppStrings::text("Ma boutique");
    }
    std::set<QDialog*> before;
    if (host) {
        for (QDialog* dialog : host->findChildren<QDialog*>()) {
            before.insert(dialog);
        }
    }
    dialogs->showReceipt(host, std::move(*document), shop, platform, controller->groceryPaperWidth());
    if (!host) {
        co_return;
    }
    // The next customer's first scan must land in the search field once the receipt is closed.
    for (QDialog* dialog : host->findChildren<QDialog*>()) {
        if (before.count(dialog) == 0) {
            QObject::connect(dialog, &QDialog::finished, host, [self] {
                if (self) {
                    self->focusSearch();
                }
            });
        }
    }
}

} // namespace tlr
