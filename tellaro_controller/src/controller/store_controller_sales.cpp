// Sale recording: whether the register may record, what the stock allows, and the hand-over of a checked cart
// to the journal, which signs and writes it in one transaction.

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_contracts/business_profile.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/device_keys.h"
#include "tlr_contracts/permissions.h"
#include "tlr_contracts/receipt_contract.h"
#include "tlr_contracts/signed_lease.h"
#include "tlr_contracts/unit_identifiers.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"
#include "tlr_local_database/document_history.h"
#include "tlr_local_database/sale_recording.h"

#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>
#include <charconv>

// The steps of a document's road from the click to its receipt, at debug level: a profile of the cashier's wait
// reads them with their times (nothing is said about the document itself).
Q_LOGGING_CATEGORY(lcDocumentSteps, "tlr.ui.controller.steps", QtWarningMsg)

namespace tlr {
namespace {

constexpr const char* kInvalidJson = TLR_TR("Les données reçues sont dans un format incorrect.");
constexpr const char* kNotReady = TLR_TR("Connectez-vous et chargez la configuration de la boutique.");
constexpr const char* kVaultRefused = TLR_TR("Le document est enregistré. Échec d’écriture dans le coffre : caisse "
                                             "bloquée avant le prochain enregistrement.");

[[noreturn]] void invalidJson() {
    throw DomainError("invalid_json", kInvalidJson);
}

// An integer member, 0 when absent or null; anything else than an integer is malformed data.
std::int64_t integerOr0(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return 0;
    }
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return 0;
    }
    if (!it->is_number_integer()) {
        invalidJson();
    }
    return it->get<std::int64_t>();
}

bool isTrue(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return false;
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The journal's "sequence" metadata: 0 when absent.
std::int64_t sequenceValue(const std::optional<std::string>& text) {
    if (!text || text->empty()) {
        return 0;
    }
    std::int64_t value = 0;
    const char* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc() || ptr != end) {
        throw FormatError("the journal sequence is not a decimal integer");
    }
    return value;
}

// A sale returned before its push, with the register page it was sold from; none for another document.
std::optional<StoreController::UnpushedSale> unpushedSaleOf(const nlohmann::json& document) {
    const std::string saleId = textMember(document, "sale_id");
    if (saleId.empty() || textMember(document, "document_type") != "stock_sale") {
        return std::nullopt;
    }
    const std::string mode = textMember(document, "receipt_mode");
    return StoreController::UnpushedSale{saleId, toQString(mode.empty() ? std::string(kReceiptModeStandard) : mode)};
}

} // namespace

// ---- Capabilities and bootstrap ----

bool StoreController::supportsCapability(const char* name) const {
    if (!_bootstrap || !_bootstrap->is_object()) {
        return false;
    }
    const auto it = _bootstrap->find("capabilities");
    return it != _bootstrap->end() && isTrue(*it, name);
}

bool StoreController::supportsGrocery() const {
    return supportsCapability("grocery_receipts");
}

bool StoreController::supportsTicketCustomers() const {
    return supportsCapability("ticket_customers");
}

bool StoreController::supportsUnitIdentifiers() const {
    return supportsCapability("unit_identifiers");
}

std::optional<std::string> StoreController::businessProfileId() const {
    if (!_bootstrap || !_bootstrap->is_object()) {
        return std::nullopt;
    }
    const auto it = _bootstrap->find("business_profile");
    if (it == _bootstrap->end() || !it->is_object()) {
        return std::nullopt;
    }
    const auto id = it->find("id");
    if (id == it->end() || !id->is_string()) {
        return std::nullopt;
    }
    return id->get<std::string>();
}

nlohmann::json StoreController::businessDetails() const {
    nlohmann::json data = nullptr;
    if (_bootstrap && _bootstrap->is_object()) {
        const auto it = _bootstrap->find("business_profile");
        if (it != _bootstrap->end() && it->is_object()) {
            const auto value = it->find("data");
            if (value != it->end()) {
                data = *value;
            }
        }
    }
    return businessProfile(data);
}

std::string StoreController::warehouseId() const {
    if (_bootstrap && _bootstrap->is_object()) {
        const auto it = _bootstrap->find("warehouses");
        if (it != _bootstrap->end() && it->is_array() && !it->empty()) {
            const std::string id = textMember(it->front(), "id");
            if (!id.empty()) {
                return id;
            }
        }
    }
    throw DomainError("not_ready", kNotReady);
}

// ---- Availability ----

std::int64_t StoreController::availableQuotaOf(const std::string& variantId,
                                               const std::vector<nlohmann::json>& quotas) {
    std::int64_t total = 0;
    for (const auto& row : quotas) {
        if (textMember(row, "variant_id") == variantId && textMember(row, "status") == "active") {
            total += integerOr0(row, "granted_milli") - integerOr0(row, "consumed_milli");
        }
    }
    return total;
}

std::int64_t StoreController::saleAvailabilityOf(const nlohmann::json& product, bool quotaMode,
                                                 const std::vector<nlohmann::json>& quotas,
                                                 const std::map<std::string, std::int64_t>& pendingOnline) {
    const std::string variant = textMember(product, "variant_id");
    if (!isTrue(product, "active") || isTrue(product, "desktop_hidden")) {
        return 0;
    }
    if (quotaMode) {
        return std::max<std::int64_t>(0, availableQuotaOf(variant, quotas));
    }
    const auto pending = pendingOnline.find(variant);
    const std::int64_t left = integerOr0(product, "physical_milli") - integerOr0(product, "reserved_milli") -
                              (pending != pendingOnline.end() ? pending->second : 0);
    return std::max<std::int64_t>(0, left);
}

std::int64_t StoreController::saleAvailability(const nlohmann::json& product, bool quotaMode) const {
    return saleAvailabilityOf(product, quotaMode, _quotas, _pendingOnlineQuantities);
}

std::int64_t StoreController::saleAvailability(const CatalogProduct& product, bool quotaMode) const {
    return saleAvailabilityOf(product, quotaMode, _quotas, _pendingOnlineQuantities);
}

std::int64_t StoreController::saleAvailabilityOf(const CatalogProduct& product, bool quotaMode,
                                                 const std::vector<nlohmann::json>& quotas,
                                                 const std::map<std::string, std::int64_t>& pendingOnline) {
    if (!product.active() || product.desktopHidden()) {
        return 0;
    }
    const std::string variant(product.variantId());
    if (quotaMode) {
        return std::max<std::int64_t>(0, availableQuotaOf(variant, quotas));
    }
    const auto milli = [](CatalogProduct::IntegerMember value) {
        if (value.state == CatalogProduct::Integer::other) {
            invalidJson();
        }
        return value.orZero();
    };
    const auto pending = pendingOnline.find(variant);
    const std::int64_t left = milli(product.physicalMilli()) - milli(product.reservedMilli()) -
                              (pending != pendingOnline.end() ? pending->second : 0);
    return std::max<std::int64_t>(0, left);
}

std::int64_t StoreController::availableQuota(const std::string& variantId) const {
    return availableQuotaOf(variantId, _quotas);
}

std::optional<nlohmann::json> StoreController::quotaPrice(const std::string& variantId) const {
    for (const auto& row : _quotas) {
        if (textMember(row, "variant_id") != variantId || textMember(row, "status") != "active" ||
            integerOr0(row, "consumed_milli") >= integerOr0(row, "granted_milli")) {
            continue;
        }
        const auto snapshot = row.find("snapshot");
        if (snapshot == row.end() || !snapshot->is_string()) {
            invalidJson();
        }
        nlohmann::json price;
        try {
            price = parseJson(snapshot->get<std::string>());
        } catch (const DomainError&) {
            invalidJson();
        } catch (const std::exception&) {
            invalidJson();
        }
        if (!price.is_object()) {
            invalidJson();
        }
        return price;
    }
    return std::nullopt;
}

// ---- Recording ----

QCoro::Task<nlohmann::json> StoreController::recordSale(nlohmann::json lines, QString paymentMethod,
                                                        std::int64_t tenderedXof, QString customerName,
                                                        QString customerPhone, bool quotaMode) {
    co_return co_await _recordStockSale(std::move(lines), std::move(paymentMethod), tenderedXof,
                                        std::move(customerName), std::move(customerPhone), quotaMode);
}

QCoro::Task<nlohmann::json> StoreController::recordGrocerySale(nlohmann::json lines, QString paymentMethod,
                                                               std::int64_t tenderedXof, QString customerName,
                                                               QString customerPhone, bool quotaMode) {
    if (!supportsGrocery()) {
        throw DomainError("grocery_server", TLR_TR("Actualisez le serveur local pour utiliser la caisse à tickets."));
    }
    const bool withCustomer = !trimmedText(customerName).isEmpty() || !trimmedText(customerPhone).isEmpty();
    if (withCustomer && !supportsTicketCustomers()) {
        throw DomainError("ticket_customer_server",
                          TLR_TR("Mettez à jour le serveur local pour associer un client au ticket."));
    }
    co_return co_await _recordStockSale(std::move(lines), std::move(paymentMethod), tenderedXof,
                                        std::move(customerName), std::move(customerPhone), quotaMode,
                                        withCustomer ? 5 : 4, std::string(kReceiptModeGrocery));
}

QCoro::Task<nlohmann::json> StoreController::_recordStockSale(nlohmann::json lines, QString paymentMethod,
                                                              std::int64_t tenderedXof, QString customerName,
                                                              QString customerPhone, bool quotaMode,
                                                              std::int64_t documentVersion, std::string receiptMode) {
    QPointer<StoreController> self(this);
    const nlohmann::json name = toUtf8(customerName);
    const nlohmann::json phone = toUtf8(customerPhone);
    stockSaleCustomer(documentVersion, name, phone, receiptMode);

    co_await _checkDocumentReady();
    qCDebug(lcDocumentSteps, "checked");
    // The check's last read of the journal is an await: a sign-out meanwhile leaves no session to sign with.
    if (!self || _disposed || !_session || !_session->is_object() || !_connection || !_localStore) {
        throw DomainError("not_ready", kNotReady);
    }
    _requireIdentifierServer(lines);

    if (!lines.is_array()) {
        invalidJson();
    }
    // Summed per variant: two lines of one product must fit the stock together.
    std::vector<std::string> order;
    std::map<std::string, std::int64_t> wanted;
    for (const auto& line : lines) {
        if (!line.is_object()) {
            invalidJson();
        }
        const std::string variant =
            uuidValue(line.contains("variant_id") ? line["variant_id"] : nlohmann::json(), "variant_id");
        const auto quantity = line.find("quantity_milli");
        if (quantity == line.end() || !quantity->is_number_integer() || quantity->get<std::int64_t>() < 1 ||
            quantity->get<std::int64_t>() > kMaxQuantityMilli) {
            throw DomainError("invalid_quantity_milli", TLR_TR("Valeur invalide : quantity_milli."));
        }
        if (!wanted.contains(variant)) {
            order.push_back(variant);
        }
        // At most 100 lines of at most 9e9 each: the sum stays far inside 64 bits.
        wanted[variant] += quantity->get<std::int64_t>();
    }
    for (const auto& variant : order) {
        const CatalogProduct* product = catalogProductOf(variant);
        if (!product || wanted[variant] > saleAvailability(*product, quotaMode)) {
            throw DomainError("stock_insufficient",
                              TLR_TR("Stock épuisé ou quantité disponible insuffisante. Corrigez le panier."));
        }
    }

    const nlohmann::json& record = *_connection;
    const nlohmann::json& lease = _sessionLease();
    const std::optional<std::int64_t> trusted = _trustedServerMicros();
    const std::optional<nlohmann::json> marketplace = platformShop();
    SaleInput input{
        .customerName = name,
        .customerPhone = phone,
        .deviceId = textMember(record, "device_id"),
        .documentVersion = documentVersion,
        .epoch = textMember(record, "epoch"),
        .keys = DeviceKeys::fromJson(record),
        .lease = SignedLease::fromJson(lease),
        .paymentMethod = toUtf8(paymentMethod),
        .eventUtcMicros = trusted,
        .platformShop = marketplace ? *marketplace : nlohmann::json(nullptr),
        .businessDetails = businessDetails(),
        .businessProfileId = businessProfileId(),
        .receiptMode = receiptMode,
        .lines = lines,
        .serverPublicKey = textMember(record, "server_public_key"),
        .shopId = textMember(record, "shop_id"),
        .shopName = toUtf8(shopName()),
        .tenderedXof = tenderedXof,
        .useQuota = quotaMode,
        .warehouseId = warehouseId(),
    };
    const auto store = _localStore;
    nlohmann::json document = co_await store->enqueueSale(std::move(input));
    qCDebug(lcDocumentSteps, "committed");
    if (!self || _disposed) {
        // Recorded: the caller still gets the document it must show.
        co_return document;
    }
    // The basket is a sale in the journal now. Until its outcome is known (an online sale is the server's to
    // accept on the push that follows) the page's kept draft still holds it, so that a screen rebuilt meanwhile
    // shows what is being recorded; the outcome then settles that draft, whatever ends the finishing step.
    std::exception_ptr failure;
    nlohmann::json finished;
    try {
        finished = co_await _finishDocument(document);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && !_disposed) {
        _settleSaleDraft(toQString(receiptMode), failure ? document : finished);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return finished;
}

void StoreController::_settleSaleDraft(const QString& page, const nlohmann::json& document) {
    const bool refused = document.is_object() && textMember(document, "status") == "rejected";
    if (!refused) {
        // It must never come back to be sold twice. The screen that sold it keeps its claim on the page, so the
        // next basket it builds is kept in turn.
        if (const auto kept = _keptDrafts.find(page); kept != _keptDrafts.end()) {
            kept->second.draft.reset();
        }
    }
    // A refused sale keeps its draft: the basket the cashier is told to correct survives a rebuilt screen and a
    // brief outage like any other.
    Q_EMIT saleSettled(page, document);
}

QCoro::Task<> StoreController::_checkDocumentReady() {
    QPointer<StoreController> self(this);
    co_await requireLocalServer();
    if (!self || _disposed) {
        throw DomainError("not_ready", kNotReady);
    }
    if (_locked || !_session || !_session->is_object() || !_bootstrap || !_bootstrap->is_object() || !_localStore ||
        !_connection) {
        throw DomainError("not_ready", kNotReady);
    }
    const auto permissions = _session->find("permissions");
    Permissions::require(permissions != _session->end() ? *permissions : nlohmann::json::array(),
                         kPermissionSalesRecord);
    if (!supportsCapability("customer_directory")) {
        throw DomainError("server_update_required",
                          TLR_TR("Installez le serveur local 0.6.0 puis cliquez sur Actualiser."));
    }
    const auto store = _localStore;
    const std::optional<std::string> stored = co_await store->meta("sequence");
    if (!self || _disposed || store != _localStore || !_connection) {
        throw DomainError("not_ready", kNotReady);
    }
    if (sequenceValue(stored) < integerOr0(*_connection, "high_water")) {
        _locked = true;
        notifyListeners();
        throw DomainError("database_restored", TLR_TR("Sauvegarde ancienne détectée. Vente bloquée."));
    }
}

const nlohmann::json& StoreController::_sessionLease() const {
    const auto lease = _session->find("offline_lease");
    if (lease == _session->end() || !lease->is_object()) {
        invalidJson();
    }
    return *lease;
}

std::optional<std::int64_t> StoreController::_trustedServerMicros() const {
    if (_client) {
        if (const auto time = _client->trustedServerTime()) {
            return toUtcMicros(*time);
        }
    }
    return std::nullopt;
}

void StoreController::_requireIdentifierServer(const nlohmann::json& lines) const {
    if (supportsUnitIdentifiers() || !lines.is_array()) {
        return;
    }
    for (const auto& line : lines) {
        if (!line.is_object()) {
            continue;
        }
        const auto it = line.find("unit_identifiers");
        if (it != line.end() && !unitIdentifiers(*it).empty()) {
            throw DomainError("server_update_required",
                              TLR_TR("Mettez à jour le serveur local pour enregistrer les ID des produits."));
        }
    }
}

QCoro::Task<nlohmann::json> StoreController::_finishDocument(nlohmann::json document) {
    QPointer<StoreController> self(this);
    const auto store = _localStore;
    // The document is committed: a reading of the lists numbered above this mark has read it.
    const std::uint64_t mark = _readingsStarted;
    bool saved = false;
    try {
        const std::optional<std::string> stored = co_await store->meta("sequence");
        if (self && !_disposed) {
            co_await _saveHighWater(sequenceValue(stored));
            saved = true;
        }
    } catch (...) {
        saved = false;
    }
    if (!self || _disposed) {
        co_return document;
    }
    qCDebug(lcDocumentSteps, "high water");
    if (!saved) {
        // The document is in the journal and must be shown; the next recording would not be protected
        // against a restored journal, so the register stops recording until its recovery.
        _locked = true;
        _error = QString::fromUtf8(kVaultRefused);
    }
    // An online sale is the server's to accept: its receipt shows that answer when the server is there. A
    // document final on the register is shown at once and pushed by the round that follows.
    const bool pushFirst = textMember(document, "local_status") == "awaiting_server" && _serverOk && !_locked;
    bool pushedByRound = false;
    if (pushFirst) {
        pushedByRound = co_await _pushThroughRound();
        if (!self || _disposed) {
            co_return document;
        }
        qCDebug(lcDocumentSteps, pushedByRound ? "pushed by a round" : "pushed alone");
    }
    const std::string saleId = textMember(document, "sale_id");
    std::optional<nlohmann::json> copy;
    if (!saleId.empty()) {
        try {
            copy = co_await DocumentHistory::localDocument(*store, saleId);
        } catch (...) {
            copy.reset();
        }
    }
    qCDebug(lcDocumentSteps, "copy read");
    if (self && !_disposed) {
        // The round that pushed ends with its own reading of the lists. A sale shown before its push learns the
        // server's answer from the round that follows.
        _afterDocument(pushedByRound ? AfterDocument::readings : AfterDocument::round, mark,
                       pushFirst ? std::nullopt : unpushedSaleOf(document));
    }
    co_return copy ? *copy : document;
}

QCoro::Task<bool> StoreController::_pushThroughRound() {
    // During a round, pushed at once by itself, whatever the round is doing: one about to check the server or to
    // push would otherwise hold the receipt for its whole pull and the push of the round after it. Pushes never
    // overlap (`_pushOutbox` runs them one after the other), and the round after the document pulls what it
    // changed. Without a round, the one started now pushes first.
    if (_refreshing && _synchronizer) {
        QPointer<StoreController> self(this);
        try {
            co_await _pushOutbox(_synchronizer);
            co_return false;
        } catch (...) {
            // The round after this one pushes again, and takes the failure like any of its own.
        }
        if (!self || _disposed) {
            co_return true;
        }
    }
    std::shared_ptr<RefreshCompleter> pushed = _nextRoundPushed;
    if (!pushed) {
        pushed = std::make_shared<RefreshCompleter>();
        _nextRoundPushed = pushed;
    }
    // Through a round, so that two pushes never run at once: the running round's push may have ended before
    // this document was written, so the one after it is the one awaited.
    (void)refresh(true);
    co_await pushed->wait();
    co_return true;
}

QCoro::Task<> StoreController::_pushOutbox(std::shared_ptr<StoreSynchronizer> synchronizer) {
    QPointer<StoreController> self(this);
    while (const std::shared_ptr<RefreshCompleter> running = _pushRunning) {
        co_await running->wait();
        if (!self) {
            co_return;
        }
    }
    const auto done = std::make_shared<RefreshCompleter>();
    _pushRunning = done;
    std::exception_ptr failure;
    try {
        co_await synchronizer->pushPending();
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && _pushRunning == done) {
        _pushRunning.reset();
    }
    done->complete();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void StoreController::_afterDocument(AfterDocument what, std::uint64_t mark, std::optional<UnpushedSale> sale) {
    if (_afterDocuments++ == 0) {
        _documentsSettled = std::make_shared<RefreshCompleter>();
    }
    // On the next turn: whoever recorded the document shows it before any reading is queued.
    QTimer::singleShot(0, this,
                       [this, what, mark, sale = std::move(sale)] { (void)_runAfterDocument(what, mark, sale); });
}

QCoro::Task<> StoreController::_runAfterDocument(AfterDocument what, std::uint64_t mark,
                                                 std::optional<UnpushedSale> sale) {
    QPointer<StoreController> self(this);
    try {
        if (what == AfterDocument::round && _serverOk && !_locked && sale) {
            // The server's answer to the sale comes first: a refusal reaches the cashier as soon as the push has
            // it, not after the round's pull.
            const bool pushedByRound = co_await _pushThroughRound();
            if (self && !_disposed) {
                co_await _reportRefusalAfterReceipt(*sale);
            }
            if (self && !_disposed) {
                if (!pushedByRound) {
                    co_await refresh(true); // the round that pulls what the push changed
                } else if (const std::shared_ptr<RefreshCompleter> running = _refreshCompleter) {
                    co_await running->wait(); // it ends with a reading of the lists
                }
            }
        } else if (what == AfterDocument::round && _serverOk && !_locked) {
            co_await refresh(true); // never fails; it ends with a reading of the lists
        } else if (const std::shared_ptr<RefreshCompleter> running = _refreshCompleter) {
            // A round under way ends with a reading of its own.
            co_await running->wait();
        }
        if (self && !_disposed && _readingsTaken <= mark) {
            co_await reloadLocal();
        }
    } catch (...) {
        // The document is recorded whatever happens here: a failed reading only leaves the lists as they were
        // until the next round.
    }
    if (!self) {
        co_return;
    }
    if (!_disposed) {
        notifyListeners();
    }
    if (--_afterDocuments == 0) {
        if (const auto settled = _documentsSettled) {
            settled->complete();
        }
    }
}

QCoro::Task<> StoreController::_reportRefusalAfterReceipt(UnpushedSale sale) {
    QPointer<StoreController> self(this);
    const auto store = _localStore;
    if (!store) {
        co_return;
    }
    std::optional<nlohmann::json> stored;
    try {
        stored = co_await DocumentHistory::localDocument(*store, sale.saleId);
    } catch (...) {
        // Unread, the refusal is still in the journal and on the sales page; the round goes on.
        stored.reset();
    }
    if (!self || _disposed || store != _localStore || !stored) {
        co_return;
    }
    const std::string status = textMember(*stored, "status");
    if (status == "conflict_review" || status == "rejected") {
        Q_EMIT saleRefusedAfterReceipt(sale.page, *stored);
    }
}

} // namespace tlr
