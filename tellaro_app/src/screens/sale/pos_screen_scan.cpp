// The sale screen's scans: the phone scanner's handler, the keyboard scanner in the search field and the
// choice of a tracked product's unit identifiers.

#include "tellaro_app/screens/sale/pos_screen.h"

#include "pos_screen_parts.h"

#include "tellaro_app/screens/scan/unit_identifiers_field.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/scan_companion.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_contracts/scan_contract.h"
#include "tlr_contracts/unit_identifiers.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/quantity.h"
#include "tlr_domain/text.h"
#include "tlr_pos_offline/store_client.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QUrl>

#include <exception>
#include <utility>

namespace tlr {

using namespace pos_parts;

namespace {

// The picker offers at most this many identifiers for one line.
constexpr std::int64_t kMaxIdentifiers = 1000;

// Every refusal of a phone scan leaves as a thrown DomainError: the code is the machine-readable
// part, the message is the sentence for a person.
DomainError scanRefusal(const char* code, const char* message) {
    return DomainError(code, message);
}

// One refusal stands for every state in which the sale cannot take the scan: no client or session,
// a closed or hidden page, or a context or session that moved during the lookup.
DomainError scanNotReady() {
    return scanRefusal("scan_not_ready", TLR_TR("Scan interrompu. Vérifiez la vente en cours sur le PC."));
}

} // namespace

// What a phone scan noted before its lookup, compared when the answer comes.
struct PosScreen::PhoneScan {
    // A QPointer, so a client destroyed in the meantime reads as null instead of dangling.
    QPointer<StoreClient> client;
    QString path;
    QString context;
    // Compared together with the token: either one differing is enough to drop the answer.
    std::int64_t generation = 0;
    std::string token;
};

// ---- Phone scanner ----

void PosScreen::setActive(bool active) {
    // A closed screen must not bind itself again: the companion would then hold a register that
    // refuses everything.
    if (_closed) {
        return;
    }
    // Compared before _active is overwritten. Calling this again with the same value keeps the
    // scan context, so a lookup already under way still matches, while the binding and the start
    // are repeated.
    const bool changed = active != _active;
    _active = active;
    if (changed) {
        // Scans sent while the other register took them are refused here.
        _controller.scanCompanion().newContext();
    }
    bindScanner();
    startScanner();
}

void PosScreen::bindScanner() {
    if (_closed) {
        return;
    }
    ScanCompanion& companion = _controller.scanCompanion();
    // An inactive screen withdraws by passing itself as the key, the same key it registers under
    // below.
    if (!_active) {
        companion.clearRegister(this);
        return;
    }
    // The companion keeps both callbacks, so they hold a QPointer and not `this`. Once the screen
    // is destroyed the readiness callback answers false and the scan handler refuses.
    const QPointer<PosScreen> self(this);
    companion.setRegister(
        this, [self](QString code) { return receivePhoneScanOf(self, std::move(code)); },
        [self] { return self && self->scanReady(); });
}

void PosScreen::startScanner() {
    if (!_closed && isVisible() && _controller.hasScanCompanion()) {
        _controller.scanCompanion().start();
    }
}

// The conditions for taking a phone scan at this moment. bindScanner hands this to the companion,
// so a new state that must block scans belongs here.
bool PosScreen::scanReady() const {
    return !_closed && _active && isVisible() && !dialogCovers();
}

bool PosScreen::dialogCovers() const {
    // The counter covers the screen's own dialogs from the making of their OpenDialog, and the
    // modal check covers modal windows opened by other code.
    if (_openDialogs > 0 || QApplication::activeModalWidget() != nullptr) {
        return true;
    }
    // The receipt and the pickers open over the main window.
    for (const auto* dialog : window()->findChildren<QDialog*>()) {
        // findChildren also returns dialogs that exist but are hidden, so being found is not
        // enough to block the scanner.
        if (dialog->isVisible()) {
            return true;
        }
    }
    return false;
}

// Called through OpenDialog, which pairs each call with one dialogClosed. While the count is above
// zero, rebuildBasket leaves the lines alone and scanReady is false.
void PosScreen::dialogOpened() {
    ++_openDialogs;
}

void PosScreen::dialogClosed() {
    if (_openDialogs > 0) {
        --_openDialogs;
    }
    // The last dialog to close pays off the rebuild that rebuildBasket put aside. With two dialogs
    // open, closing the first takes the count from 2 to 1 and the basket still waits. The flag is
    // cleared first, so the debt is paid once.
    if (_openDialogs == 0 && _basketStale && !_closed) {
        _basketStale = false;
        rebuildBasket();
        updateBar();
    }
}

// Without a session the token is the empty string, so callers test the session itself as well as
// comparing tokens.
std::string PosScreen::sessionToken() const {
    const auto& session = _controller.session();
    return session ? textMember(*session, "session_token") : std::string();
}

// Runs before the lookup is sent, so the noted context, generation and token describe the sale the
// code was scanned for. finishPhoneScan compares them with the state at the answer.
PosScreen::PhoneScan PosScreen::beginPhoneScan(const QString& code) const {
    PhoneScan scan;
    StoreClient* client = _controller.client();
    if (!client || !_controller.session()) {
        throw scanNotReady();
    }
    scan.client = client;
    scan.context = _controller.scanCompanion().contextId();
    scan.generation = _controller.sessionGeneration();
    scan.token = sessionToken();
    // Every character that could end the value or start another parameter is escaped.
    const QByteArray query = "code=" + QUrl::toPercentEncoding(code) +
                             "&warehouse_id=" + QUrl::toPercentEncoding(toQString(_controller.warehouseId()));
    // For example the code "A&B 1" becomes "code=A%26B%201". Percent encoding leaves plain ASCII,
    // so reading the bytes as Latin-1 loses nothing.
    scan.path = QStringLiteral("/scan/lookup?") + QString::fromLatin1(query);
    return scan;
}

// Either adds one unit and returns the accepted reply, or throws a refusal. All checks come before
// the first change to the basket, so a refused scan leaves quantities and identifiers as they
// were.
nlohmann::json PosScreen::finishPhoneScan(const nlohmann::json& answer, const PhoneScan& scan) {
    // Anything may have changed during the lookup: the page, a dialog, the context, the session.
    if (_closed || !isVisible() || !_controller.hasScanCompanion()) {
        throw scanNotReady();
    }
    const ScanCompanion& companion = _controller.scanCompanion();
    // The same page may by now hold another sale or another cashier's session. Any one difference
    // drops the answer rather than adding the product to the wrong sale.
    if (!companion.ready() || companion.contextId() != scan.context ||
        _controller.sessionGeneration() != scan.generation || !_controller.session() || sessionToken() != scan.token) {
        throw scanNotReady();
    }
    const std::string variant = textMember(answer, "variant_id");
    const CatalogProduct* found = nullptr;
    if (!variant.empty()) {
        // The first active entry of that id.
        for (const CatalogProduct* entry : _controller.catalogProductsOf(variant)) {
            if (entry->active()) {
                found = entry;
                break;
            }
        }
    }
    if (!found) {
        throw scanRefusal("scan_unknown_code",
                          TLR_TR("Actualisez le catalogue sur le PC avant de scanner ce produit."));
    }
    // Copied out of the catalogue entry, so the steps below work on their own value while the
    // screen is rebuilt.
    const nlohmann::json product = found->json();
    const bool isTracked = tracked(product);
    const std::int64_t inCart = cartQuantity(variant);
    // A repeated scan adds a unit in a grocery with that setting on. A tracked product passes too,
    // because each of its units has its own identifier to scan.
    if (!(_grocery && _controller.groceryScanIncrements()) && !isTracked && inCart > 0) {
        throw scanRefusal("scan_product_in_cart", TLR_TR("Produit déjà présent dans la vente. Ajustez la quantité "
                                                         "manuellement sur le PC."));
    }
    // The server's figure must cover the basket plus the new unit: with 2000 in the basket and
    // 2500 available, 2500 < 3000 refuses. A missing or non-integer figure reads as 0 and refuses
    // too. In quota mode this check is left to addQuantity.
    if (!_useQuota && integerOf(answer, "available_milli") < inCart + 1000) {
        throw scanRefusal("scan_stock_empty", TLR_TR("Stock épuisé. Ajout à la vente impossible."));
    }
    std::string identifier;
    if (isTracked) {
        if (_useQuota) {
            throw scanRefusal("unit_identifiers_require_server_stock",
                              TLR_TR("Pour ce produit suivi par ID, utilisez le stock du serveur plutôt que le mode "
                                     "quota."));
        }
        identifier = textMember(answer, "identifier");
        // The trimmed text is used just for the emptiness test; the identifier is kept as the
        // server sent it.
        if (trimmedText(std::string_view(identifier)).empty()) {
            throw scanRefusal("scan_unit_required", TLR_TR("Ce produit est suivi par identifiant. Scannez son ID "
                                                           "unitaire."));
        }
        // Identifiers are compared by key and not by raw text, so two spellings that give the same
        // key count as one unit. Both the sales still pending and this product's basket line are
        // searched.
        const std::string key = unitIdentifierKey(identifier);
        bool used = _controller.pendingUnitIdentifiers().count(key) > 0;
        if (const auto ids = _unitIds.find(variant); ids != _unitIds.end()) {
            for (const auto& present : ids->second) {
                used = used || unitIdentifierKey(present) == key;
            }
        }
        if (used) {
            throw scanRefusal("scan_unit_used",
                              TLR_TR("Cet ID figure déjà dans une vente en attente ou dans le panier."));
        }
    }
    // addQuantity checks again with the register's own availability and connection state, which
    // can refuse although the server's answer was enough.
    if (!addQuantity(product, 1000)) {
        throw scanRefusal("scan_stock_empty", TLR_TR("Stock insuffisant pour ajouter ce produit au panier."));
    }
    // The identifier is stored after the quantity was accepted; the other way round, a refusal
    // would leave an identifier with no unit. addQuantity has already redrawn the line without it,
    // hence the second rebuild.
    if (isTracked) {
        _unitIds[variant].push_back(identifier);
        saveDraft();
        rebuild();
    }
    // The quantity is read again after the addition, so the phone shows the line's new total and
    // not just the unit added.
    const QString message =
        toQString(textMember(product, "name")) + QStringLiteral(" × ") + quantityText(cartQuantity(variant));
    return nlohmann::json{{"accepted", true}, {"message", toUtf8(message)}};
}

// Static, with the screen as a QPointer held in the coroutine: the screen may be destroyed during
// the lookup, and `this` would then dangle. Refusals thrown here reach the companion through the
// awaited task.
QCoro::Task<nlohmann::json> PosScreen::receivePhoneScanOf(QPointer<PosScreen> self, QString code) {
    if (!self || self->_closed) {
        throw scanNotReady();
    }
    const PhoneScan scan = self->beginPhoneScan(code);
    const QPointer<StoreClient> client = scan.client;
    nlohmann::json answer;
    try {
        answer = co_await self->_lifetime.wait(client->get(scan.path));
    } catch (const Stopped&) {
        // The phone waits for a reply: a screen gone meanwhile was not ready for the scan.
        throw scanNotReady();
    }
    co_return self->finishPhoneScan(answer, scan);
}

// ---- Keyboard scan ----

void PosScreen::scan(const QString& text) {
    if (_closed) {
        return;
    }
    const QString code = trimmedText(text);
    // Blank input is ignored without touching the field or the focus.
    if (code.isEmpty()) {
        return;
    }
    const std::string exact = toUtf8(code);
    const std::string alternative = scanBarcodeAlternative(exact);
    // The active products whose barcode or reference is the code, through the codes' index of this catalogue.
    const std::vector<CatalogProduct>& catalog = _controller.catalog();
    // The index gives row numbers of one catalogue. Used with a newer one, the same numbers would
    // point at other products, so it is built again whenever the revision moves.
    if (_codes.revision() != _controller.catalogRevision()) {
        _codes = CatalogCodeRows(catalog, _controller.catalogRevision());
    }
    std::vector<const CatalogProduct*> matches;
    for (const std::size_t row : _codes.rowsOf(catalog, exact, alternative, exact)) {
        matches.push_back(&catalog[row]);
    }
    // An ambiguous code adds nothing, since picking one match could sell the wrong product. The
    // text stays in the field.
    if (matches.size() > 1) {
        stockNotice(QString::fromUtf8(
            TLR_TR("Ce code correspond à plusieurs références. Corrigez les codes dans le catalogue.")));
        return;
    }
    if (matches.empty()) {
        return; // the text stays as the grid's filter
    }
    const nlohmann::json product = matches.front()->json();
    // The same rule as for the phone: a second scan of an untracked product is refused unless this
    // is a grocery whose scans increment.
    if (!(_grocery && _controller.groceryScanIncrements()) && !tracked(product) &&
        cartQuantity(textMember(product, "variant_id")) > 0) {
        stockNotice(QString::fromUtf8(
            TLR_TR("Produit déjà présent dans la vente. Ajustez la quantité manuellement sur le PC.")));
    } else if (tracked(product)) {
        // Opens the choice of identifiers through selectTrackedIds. The task is not awaited, so
        // the lines below run while that dialog is still open.
        add(product);
    } else {
        addQuantity(product, 1000);
    }
    // The field is emptied after a refusal as well, so the next scan does not append to this code.
    // It must happen before rebuild, which filters the grid by the field's text.
    _search->clear();
    _search->setFocus(Qt::OtherFocusReason);
    rebuild();
}

// ---- Unit identifiers ----

bool PosScreen::mayChooseTrackedIds(const nlohmann::json& product, std::int64_t targetMilli) {
    // The checks run from mode to connection to stock to count, and the first that fails shows its
    // notice. Nothing in the basket has changed at this point.
    if (_useQuota) {
        stockNotice(QString::fromUtf8(
            TLR_TR("Pour ce produit suivi par ID, utilisez le stock du serveur plutôt que le mode quota.")));
        return false;
    }
    if (!_controller.serverOk() || !_controller.session() || _controller.locked() ||
        !_controller.supportsUnitIdentifiers()) {
        stockNotice(QString::fromUtf8(TLR_TR("Reconnectez le serveur local pour rechercher les ID disponibles.")));
        return false;
    }
    if (_controller.saleAvailability(product, false) < targetMilli) {
        stockNotice(fillPlaceholders(TLR_TR("{0} : stock épuisé. Ajout à la vente impossible."),
                                     {toQString(textMember(product, "name"))}));
        return false;
    }
    // Integer division gives whole units: a target of 1000000 is 1000 identifiers and passes,
    // 1001000 is 1001 and is refused.
    if (targetMilli / 1000 > kMaxIdentifiers) {
        stockNotice(QString::fromUtf8(TLR_TR("Saisissez au maximum 1 000 identifiants, un par ligne.")));
        return false;
    }
    return true;
}

// Not a coroutine itself: it wraps `this` in a QPointer at once and hands over to the static one,
// so no suspended frame relies on a raw `this`.
QCoro::Task<> PosScreen::selectTrackedIds(nlohmann::json product, std::int64_t targetMilli) {
    return selectTrackedIdsOf(QPointer<PosScreen>(this), std::move(product), targetMilli);
}

// targetMilli is the whole quantity the line shall have, not the amount to add. A screen already
// gone or closed ends the task quietly.
QCoro::Task<> PosScreen::selectTrackedIdsOf(QPointer<PosScreen> self, nlohmann::json product,
                                            std::int64_t targetMilli) {
    std::exception_ptr failure;
    try {
        if (!self || self->_closed || !self->mayChooseTrackedIds(product, targetMilli)) {
            co_return;
        }
        const std::string variant = textMember(product, "variant_id");
        std::vector<std::string> current;
        // The picker starts from a copy of the line's identifiers, so leaving it without a choice
        // keeps the stored ones.
        if (const auto ids = self->_unitIds.find(variant); ids != self->_unitIds.end()) {
            current = ids->second;
        }
        const auto dialogs = self->_dialogs;
        StoreController* controller = &self->_controller;
        OpenDialog open(self);
        std::optional<std::vector<std::string>> chosen;
        try {
            chosen = co_await self->_lifetime.wait(dialogs->chooseAvailable(QPointer<QWidget>(self.data()), *controller,
                                                                            variant, std::move(current), targetMilli));
        } catch (...) {
            rethrowIfStopped();
            // Kept instead of shown here, so that the dialog is counted as closed before the
            // notice appears.
            failure = std::current_exception();
        }
        // Closed before the changes below: with the dialog still counted, rebuild would just mark
        // the basket stale. No result, as opposed to an empty list, changes nothing.
        open.close();
        if (!failure && chosen) {
            // The count may differ from the quantity: the checkout refuses such a line until it is corrected.
            self->setQuantity(variant, targetMilli);
            self->setUnitIds(variant, std::move(*chosen));
            self->rebuild();
        }
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (failure) {
        self->stockNotice(friendlyError(failure));
    }
}

} // namespace tlr
