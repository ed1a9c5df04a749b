// The other documents of the register: a manual invoice recorded offline like a sale; a pro forma invoice the
// server issues, whose request waits in the journal until the server's answer is final; a later payment of
// an unpaid document, staged in the journal before it is sent; and the shop's business details.

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_contracts/business_profile.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/customer_contract.h"
#include "tlr_contracts/device_keys.h"
#include "tlr_contracts/permissions.h"
#include "tlr_contracts/proforma.h"
#include "tlr_contracts/signed_lease.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"
#include "tlr_local_database/document_account_cache.h"
#include "tlr_local_database/manual_invoice_recording.h"

#include <QLoggingCategory>

#include <algorithm>
#include <array>
#include <string_view>

Q_DECLARE_LOGGING_CATEGORY(lcController)
Q_DECLARE_LOGGING_CATEGORY(lcDocumentSteps)

namespace tlr {
namespace {

constexpr const char* kPendingProformaKey = "proforma.pending";

constexpr const char* kInvalidJson = TLR_TR("Les données reçues sont dans un format incorrect.");
constexpr const char* kNotReady = TLR_TR("Connectez-vous et chargez la configuration de la boutique.");
constexpr const char* kInvoiceServer =
    TLR_TR("Installez la version 0.4.0 du serveur local puis actualisez cette caisse pour activer les factures.");
constexpr const char* kProformaNotReady = TLR_TR("Connectez-vous pour créer une facture pro forma.");
constexpr const char* kProformaServer = TLR_TR("Mettez à jour le serveur local en 0.13.0 pour activer les pro forma.");
constexpr const char* kProformaPending = TLR_TR("Reprenez la pro forma en attente avant d’en créer une autre.");
constexpr const char* kProformaReceipt = TLR_TR("Réponse incomplète. Reprenez la pro forma en attente.");
constexpr const char* kPaymentOffline = TLR_TR("Reconnectez le serveur local pour enregistrer un règlement.");
constexpr const char* kPaymentServer = TLR_TR("Mettez à jour le serveur local en 0.6.0 puis actualisez.");
constexpr const char* kPaymentAck = TLR_TR("Le règlement reste à confirmer. Reprenez la même demande.");
constexpr const char* kDetailsOffline = TLR_TR("Reconnectez le serveur local pour enregistrer les coordonnées.");

// The server's refusals that end a staged payment for good: sending the same request again cannot succeed.
constexpr std::array<std::string_view, 5> kFinalPaymentRefusals{"payment_exceeds_balance", "payment_reference_used",
                                                                "unknown_document", "invalid_amount",
                                                                "payment_reference_required"};

[[noreturn]] void invalidJson() {
    throw DomainError("invalid_json", kInvalidJson);
}

nlohmann::json memberOrNull(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it != object.end() ? *it : nlohmann::json(nullptr);
}

// Kept out of the coroutines: GCC 12 mishandles QStringLiteral and braced JSON inside a coroutine body.
QString proformasPath() {
    return QStringLiteral("/proformas");
}

QString paymentsPath() {
    return QStringLiteral("/documents/payments");
}

QString businessProfilePath() {
    return QStringLiteral("/shop/business-profile");
}

std::vector<nlohmann::json> oneAccount(const nlohmann::json& account) {
    return std::vector<nlohmann::json>{account};
}

// The pending request read back from its stored text; null when none waits.
nlohmann::json decodedPending(const std::optional<std::string>& stored) {
    if (!stored || stored->empty()) {
        return nullptr;
    }
    nlohmann::json value;
    try {
        value = parseJson(*stored);
    } catch (const DomainError&) {
        invalidJson();
    }
    if (!value.is_object()) {
        invalidJson();
    }
    return value;
}

// What the server must answer for the request to count as issued: the very document of this operation.
bool isProformaReceipt(const nlohmann::json& answer, const std::string& operationId) {
    return answer.is_object() && textMember(answer, "id") == operationId && !operationId.empty() &&
           memberOrNull(answer, "document_type") == "proforma" && memberOrNull(answer, "number").is_string();
}

// A refusal the server will give again to the same request: resending it is pointless, so it stops waiting.
bool endsTheProforma(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiFailure& error) {
        const int status = error.statusCode();
        return !error.retryable() && (status == 400 || status == 403 || status == 404 || status == 422);
    } catch (...) {
        return false;
    }
}

std::optional<std::string> finalPaymentRefusal(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiFailure& error) {
        if (std::find(kFinalPaymentRefusals.begin(), kFinalPaymentRefusals.end(), error.code()) !=
            kFinalPaymentRefusals.end()) {
            return error.code();
        }
    } catch (...) {
    }
    return std::nullopt;
}

bool holdsSalesRecord(const std::optional<nlohmann::json>& session) {
    if (!session || !session->is_object()) {
        return false;
    }
    const auto permissions = session->find("permissions");
    if (permissions == session->end() || !permissions->is_array()) {
        return false;
    }
    return std::any_of(permissions->begin(), permissions->end(), [](const nlohmann::json& entry) {
        return entry.is_string() && entry.get_ref<const std::string&>() == kPermissionSalesRecord;
    });
}

// The body of a business profile save: a fresh operation id and the normalised details.
nlohmann::json businessProfileBody(const nlohmann::json& details) {
    nlohmann::json body = nlohmann::json::object();
    body["operation_id"] = newId();
    body["data"] = businessProfile(details);
    return body;
}

nlohmann::json withBusinessProfile(nlohmann::json bootstrap, nlohmann::json profile) {
    if (!bootstrap.is_object()) {
        bootstrap = nlohmann::json::object();
    }
    bootstrap["business_profile"] = std::move(profile);
    return bootstrap;
}

} // namespace

// ---- Manual invoice ----

QCoro::Task<nlohmann::json> StoreController::recordManualInvoice(QString customerName, nlohmann::json lines,
                                                                 QString payment, QString customerPhone,
                                                                 std::int64_t tenderedXof) {
    QPointer<StoreController> self(this);
    const nlohmann::json name = toUtf8(customerName);
    const nlohmann::json phone = toUtf8(customerPhone);
    requiredCustomerName(name);
    tlr::customerPhone(phone);

    co_await _checkDocumentReady();
    qCDebug(lcDocumentSteps, "checked");
    // The check's last read of the journal is an await: a sign-out meanwhile leaves no session to sign with.
    if (!self || _disposed || !_session || !_session->is_object() || !_connection || !_localStore) {
        throw DomainError("not_ready", kNotReady);
    }
    _requireIdentifierServer(lines);
    if (!supportsCapability("manual_invoices")) {
        throw DomainError("server_update_required", kInvoiceServer);
    }

    const nlohmann::json& record = *_connection;
    const nlohmann::json& lease = _sessionLease();
    const std::optional<std::int64_t> trusted = _trustedServerMicros();
    const std::optional<nlohmann::json> marketplace = platformShop();
    ManualInvoiceInput input{
        .customerName = name,
        .customerPhone = phone,
        .deviceId = textMember(record, "device_id"),
        .epoch = textMember(record, "epoch"),
        .keys = DeviceKeys::fromJson(record),
        .lease = SignedLease::fromJson(lease),
        .lines = lines,
        .paymentMethod = toUtf8(payment),
        .eventUtcMicros = trusted,
        .platformShop = marketplace ? *marketplace : nlohmann::json(nullptr),
        .businessDetails = businessDetails(),
        .businessProfileId = businessProfileId(),
        .serverPublicKey = textMember(record, "server_public_key"),
        .shopId = textMember(record, "shop_id"),
        .shopName = toUtf8(shopName()),
        .tenderedXof = tenderedXof,
        .warehouseId = warehouseId(),
    };
    const auto store = _localStore;
    nlohmann::json document = co_await store->enqueueManualInvoice(std::move(input));
    qCDebug(lcDocumentSteps, "committed");
    if (!self || _disposed) {
        co_return document;
    }
    co_return co_await _finishDocument(std::move(document));
}

// ---- Pro forma ----

bool StoreController::supportsProformas() const {
    return supportsCapability("proforma_invoices");
}

QCoro::Task<nlohmann::json> StoreController::pendingProforma() {
    const auto store = _localStore;
    if (!store) {
        co_return nlohmann::json(nullptr);
    }
    const std::optional<std::string> stored = co_await store->meta(kPendingProformaKey);
    co_return decodedPending(stored);
}

QCoro::Task<nlohmann::json> StoreController::issueProforma(nlohmann::json request) {
    QPointer<StoreController> self(this);
    co_await requireLocalServer();
    if (!self || _disposed) {
        throw DomainError("not_ready", kProformaNotReady);
    }
    if (!_session || !_localStore || !holdsSalesRecord(_session)) {
        throw DomainError("not_ready", kProformaNotReady);
    }
    if (!supportsProformas()) {
        throw DomainError("server_update_required", kProformaServer);
    }
    proformaData(request);
    // The server's answer is matched to the request by this id, and a resent request is known by it.
    const std::string operationId = uuidValue(memberOrNull(request, "operation_id"), "operation_id");
    const std::string canonical = canonicalJson(request);

    const auto store = _localStore;
    const std::optional<std::string> stored = co_await store->meta(kPendingProformaKey);
    if (!self || _disposed || store != _localStore) {
        throw DomainError("not_ready", kProformaNotReady);
    }
    const nlohmann::json pending = decodedPending(stored);
    if (!pending.is_null() && canonicalJson(pending) != canonical) {
        throw DomainError("proforma_pending", kProformaPending);
    }
    co_await store->setMeta(kPendingProformaKey, canonical);
    if (!self || _disposed || !_client) {
        throw DomainError("not_ready", kProformaNotReady);
    }

    const QPointer<StoreClient> client(_client.get());
    nlohmann::json answer;
    std::exception_ptr failure;
    try {
        answer = co_await client->post(proformasPath(), request);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (endsTheProforma(failure)) {
            co_await store->setMeta(kPendingProformaKey, std::string());
        }
        std::rethrow_exception(failure);
    }
    if (!isProformaReceipt(answer, operationId)) {
        throw DomainError("invalid_proforma_receipt", kProformaReceipt, true);
    }
    co_await store->setMeta(kPendingProformaKey, std::string());
    co_return answer;
}

// ---- Payment of a document ----

QCoro::Task<nlohmann::json> StoreController::recordPayment(nlohmann::json payment) {
    QPointer<StoreController> self(this);
    co_await requireLocalServer();
    if (!self || _disposed || !_serverOk || !_session || _locked || !_localStore || !_client) {
        throw DomainError("offline", kPaymentOffline);
    }
    if (!supportsCapability("document_accounts")) {
        throw DomainError("server_update_required", kPaymentServer);
    }
    const auto store = _localStore;
    co_await DocumentAccountCache::stageDocumentPayment(*store, payment);
    if (!self || _disposed || !_client) {
        throw DomainError("offline", kPaymentOffline);
    }
    // Staging has checked both ids.
    const std::string documentId = textMember(payment, "document_id");
    const std::string operationId = textMember(payment, "operation_id");

    const QPointer<StoreClient> client(_client.get());
    nlohmann::json answer;
    std::optional<nlohmann::json> account;
    std::exception_ptr failure;
    try {
        answer = co_await client->post(paymentsPath(), payment);
        co_await DocumentAccountCache::cacheDocumentAccounts(*store, oneAccount(answer));
        const std::optional<nlohmann::json> still =
            co_await DocumentAccountCache::pendingDocumentPayment(*store, documentId);
        if (still) {
            throw DomainError("invalid_payment_ack", kPaymentAck);
        }
        account = co_await DocumentAccountCache::documentAccount(*store, documentId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            if (const auto code = finalPaymentRefusal(failure)) {
                co_await DocumentAccountCache::rejectDocumentPayment(*store, operationId, *code);
            }
        } catch (...) {
            // The server's refusal is what the cashier must see; the request simply stays pending.
        }
        if (self && !_disposed) {
            // The lists are read after the refusal is shown.
            _afterDocument(AfterDocument::readings, _readingsStarted);
        }
        std::rethrow_exception(failure);
    }
    // The server holds the payment whatever happens from here on; the lists are read after the caller has it
    // (a failed reading must not report it as failed). Its own document is shown at once with the balance the
    // answer left (the journal holds it already), so that no card offers a payment on the old amount due.
    if (self && !_disposed) {
        co_await _showReceivable(store, documentId);
    }
    if (self && !_disposed) {
        _afterDocument(AfterDocument::readings, _readingsStarted);
    }
    if (account) {
        auto copy = *account;
        co_return copy;
    }
    co_return answer;
}

QCoro::Task<> StoreController::_showReceivable(std::shared_ptr<LocalStore> store, std::string documentId) {
    QPointer<StoreController> self(this);
    const std::uint64_t serial = _journalSerial;
    // Only into a list whose places are those of this journal; otherwise the next reading takes it whole.
    const std::optional<std::int64_t> since = _receivablePlaces.readFrom(_receivables);
    if (!since || !store || store != _localStore || _keptPlacesSerial != serial) {
        co_return;
    }
    try {
        ReceivableReading reading = co_await DocumentAccountCache::receivableChange(*store, documentId, *since);
        if (!self || _disposed || serial != _journalSerial || store != _localStore) {
            co_return;
        }
        std::vector<std::shared_ptr<void>> left;
        if (_receivablePlaces.take(std::move(reading), _receivables, left)) {
            ++_receivablesState;
            ++_documentRevision;
            ++_localRevision;
        }
    } catch (const std::exception& error) {
        // The reading that follows brings it anyway.
        qCWarning(lcController) << "the paid document was not read at once:" << error.what();
    } catch (...) {
        qCWarning(lcController) << "the paid document was not read at once";
    }
}

// ---- Business details ----

QCoro::Task<> StoreController::saveBusinessDetails(nlohmann::json details) {
    QPointer<StoreController> self(this);
    co_await requireLocalServer();
    if (!self || _disposed || !_serverOk || !_session || !_client) {
        throw DomainError("offline", kDetailsOffline);
    }
    nlohmann::json body = businessProfileBody(details);
    const QPointer<StoreClient> client(_client.get());
    const auto store = _localStore;
    nlohmann::json answer = co_await client->post(businessProfilePath(), std::move(body));
    // Documents print these details: an answer they cannot be read from must not replace the good ones.
    if (!answer.is_object()) {
        invalidJson();
    }
    businessProfile(memberOrNull(answer, "data"));
    if (!self || _disposed) {
        co_return;
    }
    nlohmann::json bootstrap = withBusinessProfile(_bootstrap ? *_bootstrap : nlohmann::json::object(), answer);
    const std::string text = canonicalJson(bootstrap);
    _bootstrap = std::move(bootstrap);
    if (store && store == _localStore) {
        co_await store->setMeta(std::string("bootstrap"), text);
        if (!self || _disposed) {
            co_return;
        }
    }
    notifyListeners();
}

} // namespace tlr
