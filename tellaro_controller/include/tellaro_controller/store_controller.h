#pragma once

#include "tellaro_controller/app_language.h"
#include "tellaro_controller/backup_tool.h"
#include "tellaro_controller/desktop_updates.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/random_source.h"
#include "tellaro_controller/scan_companion.h"
#include "tellaro_controller/secure_storage.h"
#include "tlr_contracts/catalog_product.h"
#include "tlr_domain/clock.h"
#include "tlr_local_database/kept_list.h"
#include "tlr_local_database/local_store.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_pos_offline/thumbnail_cache.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace tlr {

struct ProductImageLoads;
struct MarketplaceCaches;
class CatalogSearchIndex;
class CatalogVariantRows;
class MessagingCache;

// What the refresh round asks of the synchroniser of the active connection: push the signed outbox, then
// pull the server's changes and answer the bootstrap.
class StoreSynchronizer {
public:
    virtual ~StoreSynchronizer() = default;
    virtual QCoro::Task<> pushPending() = 0;
    virtual QCoro::Task<nlohmann::json> refresh() = 0;
};

// Makes the synchroniser of a connection: over the journal, that client and the record's device id.
using SynchronizerFactory =
    std::function<std::shared_ptr<StoreSynchronizer>(std::shared_ptr<LocalStore>, StoreClient*, std::string)>;
// The product's synchroniser (Synchronizer of tlr_pos_offline).
std::shared_ptr<StoreSynchronizer> makeStoreSynchronizer(std::shared_ptr<LocalStore> store, StoreClient* client,
                                                         std::string deviceId);

// Completes once, when the refresh it was made for ends; another operation awaits it before beginning a
// server transition.
// What a sale screen holds before its checkout: the basket and everything typed around it. Held in memory
// only, so that a rebuilt screen (a language or theme change, a sign-in after a lost server) carries on with it.
struct SaleDraft {
    std::vector<std::pair<std::string, std::int64_t>> cart;
    std::map<std::string, std::vector<std::string>> unitIds;
    QString paymentMethod = QStringLiteral("cash");
    QString tendered;
    QString customerName;
    QString customerPhone;
    QString search;
    bool useQuota = false;

    // Nothing worth keeping: no line, nothing typed, the default payment.
    bool blank() const;
    bool operator==(const SaleDraft&) const = default;
};

class RefreshCompleter : public QObject {
    Q_OBJECT

public:
    bool completed() const { return _completed; }
    void complete();
    QCoro::Task<> wait();

Q_SIGNALS:
    void finished();

private:
    bool _completed = false;
};

// The platform and the services the controller builds on. The defaults are the product's; tests replace them.
struct StoreControllerServices {
    using ClientFactory = std::function<std::unique_ptr<StoreClient>(const QString& address, const QString& pin)>;

    // The connection record (key "tlr.connection.v1"), the register profiles, the messaging cache key.
    std::shared_ptr<SecureStorage> secureStorage;
    // Every client of the controller is made here (default: a StoreClient over that address and pin).
    ClientFactory clientFactory;
    // The application-support folder of the register's files (default: desktopSupportDirectory).
    std::function<QString()> supportDirectory;
    SynchronizerFactory synchronizerFactory;
    std::shared_ptr<const Clock> clock;
    // The jitter added to the refresh back-off.
    std::shared_ptr<RandomSource> random;
    std::chrono::milliseconds connectionInterval{3'000};
    std::chrono::milliseconds refreshInterval{10'000};
    // Tests that drive the checks themselves turn the periodic timers off.
    bool startTimers = true;
    // The backup and restore tool of the main PC (default: the one beside the running program).
    std::shared_ptr<BackupTool> backupTool;
    // The software updates' client seams (default: the update site over the system's HTTPS, in the
    // application-support folder, on the controller's clock, with the build's publisher key).
    DesktopUpdatesServices updates;
};

// The single state hub of the register: the journal, the client of the local store server and its
// synchroniser, the connection record and the employee session, the shop configuration, the lists the
// screens show, the preferences, the periodic connection check and refresh, and the recording operations.
//
// Everything runs on the interface thread. Screens read the values below and rebuild on `changed()`; only the
// controller replaces them. Every coroutine re-reads the state after each await: "is this still the same
// client / journal?" is answered by serial numbers (`clientSerial`, `journalSerial`), never by addresses.
// Texts in `error` and `serverError` are French; the screen that shows one translates it (AppStrings::text).
class StoreController : public QObject {
    Q_OBJECT

public:
    static constexpr const char* connectionKey = "tlr.connection.v1";
    // Where a pairing keeps the unreadable record it replaces, as it was read.
    static constexpr const char* unreadableConnectionKey = "tlr.connection.v1.unreadable";
    static constexpr const char* messagingCacheKey = "tlr.messaging.cache.v1";

    // The value of an action whose operation returns nothing.
    using Done = std::monostate;
    template <typename F>
    using ActionValue = std::conditional_t<std::is_void_v<typename std::invoke_result_t<F&>::value_type>, Done,
                                           typename std::invoke_result_t<F&>::value_type>;

    // Holds `serverTransition` set while it lives; Parts of the code that change the server, the account or
    // the address keep it for their whole operation, so that every exit clears the flag.
    class ServerTransition {
    public:
        ServerTransition(ServerTransition&& other) noexcept;
        ServerTransition(const ServerTransition&) = delete;
        ServerTransition& operator=(const ServerTransition&) = delete;
        ServerTransition& operator=(ServerTransition&&) = delete;
        ~ServerTransition();

        // The connection record at the start of the transition.
        const nlohmann::json& record() const { return _record; }

    private:
        friend class StoreController;
        ServerTransition(StoreController* controller, nlohmann::json record);

        QPointer<StoreController> _controller;
        nlohmann::json _record;
    };

    explicit StoreController(StoreControllerServices services = {}, QObject* parent = nullptr);
    ~StoreController() override;

    // ---- Start-up, preferences, sign-out, disposal ----

    // Runs once and never fails: reads the record, opens the journal, loads the preferences, runs the
    // consistency checks (which may lock the register), opens the client and checks the server; any failure
    // lands in `error`. Then starts the update state and the two periodic timers.
    QCoro::Task<> initialize();
    // Emits changed() unless disposed.
    void notifyListeners();
    QCoro::Task<> loadPreferences();
    QCoro::Task<> setLanguage(AppLanguage language);
    QCoro::Task<> setDarkMode(bool dark);
    // None leaves that value unchanged. A width other than 58 or 80 fails with "receipt_width" and stores
    // nothing.
    QCoro::Task<> setGroceryPreferences(std::optional<bool> enabled, std::optional<int> paperWidth = std::nullopt,
                                        std::optional<bool> scanIncrements = std::nullopt);

    // One entry per sale screen: whether it holds an unfinished cart. A later call for the same owner
    // replaces the entry.
    std::function<bool()> registerSaleDraft(const QObject* owner, std::function<bool()> hasDraft);
    void unregisterSaleDraft(const QObject* owner);
    bool hasSaleDraft() const;

    // The kept drafts of the sale screens, one per register page ("standard", "grocery"), and the menu page
    // shown. They belong to the employee and register of the session that kept them: only the same employee
    // signed in again on the same register gets them back; a sign-out or another employee drops them, and a
    // recorded sale drops the draft of its page.
    // `claimSaleDraft` makes `owner` the one screen whose writes count for that page and returns the draft.
    std::optional<SaleDraft> claimSaleDraft(const QObject* owner, const QString& page);
    // Ignored without a session or from a screen that is no longer the page's claimant; a blank draft drops it.
    void keepSaleDraft(const QObject* owner, const QString& page, SaleDraft draft);
    std::optional<SaleDraft> keptSaleDraft(const QString& page) const;
    void keepShellPage(int page);
    std::optional<int> keptShellPage() const;
    // A text typed on a page that holds no draft of its own (the help page's search), kept like the page shown.
    void keepShellText(const QString& key, const QString& text);
    QString keptShellText(const QString& key) const;

    // Ends the employee session; the record, journal, client, preferences and `error` stay.
    void logout();
    // Closes everything the controller owns; from then on nothing notifies and late results are dropped.
    void dispose();

    // ---- Connection check, refresh and failure handling ----

    // Never fails. Verifies the server, pushes the outbox, pulls the server's changes, reloads the local
    // views. A periodic refresh (force false) yields to a running action and to the back-off.
    QCoro::Task<> refresh(bool force = false);
    // One round of refresh (the body of `refresh`), and the extra forced round asked during a round.
    QCoro::Task<> _refreshRound(bool force);
    QCoro::Task<> _refreshFollowUpRound(std::shared_ptr<RefreshCompleter> done);
    // Re-reads the local views from the open journal; raises the revisions only when something changed.
    // Does not notify; its callers do.
    QCoro::Task<> reloadLocal();
    // Completes once the round and the readings that follow every document recorded so far have run (a
    // recording returns its document first and leaves them to the next turn of the event loop).
    QCoro::Task<> documentsSettled();
    // Never fails: verifies the server's identity through the guard.
    QCoro::Task<> checkConnection();

    // Runs one operation of a screen: refused (none, the operation does not run) while another action or a
    // server transition runs; sets `busy` meanwhile; a failure becomes `error` (none is returned) and, when it
    // means the server is lost or the session is over, goes through handleServerFailure.
    // `operation` is a callable without arguments returning a QCoro::Task; it starts only when the action does.
    // Pass a plain lambda that calls a member coroutine (never a capturing coroutine lambda).
    template <typename F> QCoro::Task<std::optional<ActionValue<F>>> action(F operation);

    // A server write that needs a verified server and a session; forces a refresh before answering.
    QCoro::Task<nlohmann::json> command(QString path, nlohmann::json body);
    // A stock receipt ("/stock/receipts") or a quota grant ("/stock/allocate-quota") sent through `command`.
    // Such a write counts stock, so its body stays in the journal (per path and variant) until a final answer:
    // a lost answer, a time-out or a retryable refusal keeps it, and a repeat of the step with the same values
    // resends that body unchanged (its operation id included), even after a restart. An answer or a final
    // refusal forgets it.
    QCoro::Task<nlohmann::json> stockCommand(QString path, nlohmann::json body);
    // The body of that path and variant still waiting for a final answer; none when there is none.
    QCoro::Task<std::optional<nlohmann::json>> pendingStockCommand(QString path, QString variantId);
    // The guard of every operation that needs the server: a current client, not locked, no transition, and a
    // passed identity check.
    QCoro::Task<> requireLocalServer();
    // The server was lost or refused the session: ends the session (unless it only expired) and reports it.
    void handleServerFailure(const std::exception& failure);
    void handleServerFailure(const std::exception_ptr& failure);

    // `onWorker`: "/health" is read on the client's worker thread (the refresh round's own check).
    QCoro::Task<> _verifyHealth(QPointer<StoreClient> client, bool onWorker = false);
    QCoro::Task<nlohmann::json> _readServerIdentity(QPointer<StoreClient> client, bool onWorker = false);
    static bool _sameShop(const nlohmann::json& record, const nlohmann::json& identity);
    // Closes the current client and installs `client` (none: one made from the record), with its failure
    // callback, the record's device token and a new synchroniser.
    void _openClient(std::unique_ptr<StoreClient> client = nullptr);
    // Fails "sync_busy" unless a transition may begin now; the returned guard holds `serverTransition`.
    ServerTransition _beginServerTransition(bool duringLogin = false);

    // ---- Register profiles ----

    // The journal file name of a record: its `database_file`, "cash_register.sqlite" when absent; anything
    // that is not such a name fails "invalid_local_journal".
    static QString _journalName(const std::optional<nlohmann::json>& record);
    static constexpr const char* registerProfileIndexKey = "tlr.register_profile_index.v1";
    static constexpr const char* registerProfilePrefix = "tlr.register_profile.";
    static constexpr const char* registerPendingPrefix = "tlr.register_pending.";
    static constexpr const char* connectionArchivePrefix = "tlr.connection.archive.";

    // One account the profiles card lists: the active record first, then the profiles it may open.
    struct LocalRegisterAccount {
        bool current = false;
        QString name;
        QString username;
        bool operator==(const LocalRegisterAccount&) const = default;
    };

    // Start-up: the usable profiles found through the index and through "read all"; never fails.
    QCoro::Task<> _loadRegisterProfiles();
    // Compares the held profiles with the server's list of this installation's accounts and reports which are
    // usable here; once per active connection, never fails.
    QCoro::Task<> _reconcileRegisterProfiles(std::optional<QString> folder);
    // The stored profile of that register id when it is usable; none otherwise (a store failure passes on).
    QCoro::Task<std::optional<nlohmann::json>> _readRegisterProfile(std::string id);
    // Stores, reads back, indexes and keeps one profile; "register_profile_storage" when the text read back
    // is not a usable profile of that id.
    QCoro::Task<> _saveRegisterProfile(std::string id, nlohmann::json profile);
    // Adds ids to the index (written only when it grows).
    QCoro::Task<> _rememberRegisterProfileIds(std::set<std::string> ids);
    std::vector<LocalRegisterAccount> localRegisterAccounts() const;
    // The profiles that may be opened instead of the active record (none on the primary register).
    std::vector<nlohmann::json> _otherRegisterProfiles() const;
    bool canAddRegisterProfile() const;
    // Associates a further register account with this workstation by a shared-workstation pairing code.
    QCoro::Task<> addRegisterProfile(QString pairingCode);
    // POSTs the statuses; every failure is ignored.
    QCoro::Task<> _reportRegisterProfiles(QPointer<StoreClient> client, nlohmann::json statuses);
    // A short-lived client at the record's address and pin with the profile's device token; it never reports
    // to the controller's failure handling.
    std::unique_ptr<StoreClient> _profileClient(const nlohmann::json& profile, const nlohmann::json& record) const;
    // Writes "<folder>/archives/<id>/journal.json" and keeps the record under "tlr.connection.archive.<id>";
    // returns the archive folder.
    QCoro::Task<QString> _archiveRegisterJournal(QString folder, nlohmann::json record, std::string id);
    // Copies the register's preferences into a new journal.
    QCoro::Task<> _copyProfilePreferences(std::shared_ptr<LocalStore> source, std::shared_ptr<LocalStore> target);
    static std::optional<std::string> _profileRegisterId(const nlohmann::json& record);
    static bool _isRegisterId(const std::string& text);
    // The profile in `text` when it is usable for that register id.
    static std::optional<nlohmann::json> _decodeRegisterProfile(const std::string& id, const std::string& text);
    static bool _sameProfileScope(const nlohmann::json& a, const nlohmann::json& b);

    const std::map<std::string, nlohmann::json>& registerProfiles() const { return _registerProfiles; }
    const std::set<std::string>& registerProfileIds() const { return _registerProfileIds; }
    const std::set<std::string>& missingProfileAccounts() const { return _missingProfileAccounts; }
    bool profilesReconciled() const { return _profilesReconciled; }
    bool profileStatusReporting() const { return _profileStatusReporting; }
    // Writes the record with this `high_water` to the secure store, then makes it the controller's record.
    QCoro::Task<> _saveHighWater(std::int64_t sequence);

    // ---- Pairing and sign-in ----

    // Pairs this workstation with the local store server: new device keys, the code confirmed with the
    // server, the answer checked against the server's identity and saved as the connection record, the
    // journal bound to it and the client opened. Refused "device_locked" before anything is made or sent when
    // the register is locked, already paired, or its journal is missing or already holds a device.
    QCoro::Task<> pair(QString code, QString name, QString fingerprint, QString address);
    // Signs an employee in on the active record (or on the register profile the identifier names).
    QCoro::Task<> login(QString identifier, QString password);
    // POST "/auth/login" and the verification of the answer's offline lease; returns the whole answer.
    QCoro::Task<nlohmann::json> _authenticateRegister(QPointer<StoreClient> client, nlohmann::json record,
                                                      QString identifier, QString password);
    // Confirms the journal's event clock at the client's trusted server time (nothing without one or without
    // a journal).
    QCoro::Task<> _confirmRegisterClock(QPointer<StoreClient> client, nlohmann::json record, nlohmann::json answer,
                                        std::shared_ptr<LocalStore> journal);
    // Opens the session of the answer on that client, then forces a refresh.
    QCoro::Task<> _completeLogin(QPointer<StoreClient> client, nlohmann::json answer);
    // The register profile that the identifier opens, if another register account is held here.
    QCoro::Task<std::optional<nlohmann::json>> _profileForLogin(QString identifier);
    // Whether this workstation holds register accounts besides the active one.
    bool hasOtherRegisterProfiles() const;
    // Switches to the profile's record and journal, then opens the session on it.
    QCoro::Task<> _loginWithProfile(nlohmann::json profile, QString identifier, QString password);
    // Makes the record and the open journal the active ones and forgets everything of the previous journal;
    // `client` (when given) becomes the controller's client.
    void _activateConnection(nlohmann::json record, std::shared_ptr<LocalStore> journal,
                             std::unique_ptr<StoreClient> client = nullptr);

    // ---- Server address change and re-association (store_controller_reassociation.cpp) ----

    // The same server now answers at another address: only the record's `url` changes; the session stays.
    QCoro::Task<> changeServerAddress(QString address);
    // Pairs again with a restored server: new device identity, keys and journal; the old record is archived.
    // Returns the archive folder.
    QCoro::Task<QString> reassociateServer(QString code, QString name, QString fingerprint, QString address);
    // Fails unless the address answers as the associated server (same server, key and epoch).
    QCoro::Task<> testNetworkServerIdentity(QString address);
    // This workstation runs the server: returns the server's loopback address.
    QCoro::Task<QString> verifyNetworkAssistantHost();

    // ---- Read-only values ----

    bool can(const QString& permission) const;
    bool canManageRegisters() const;
    // The shop's name from the bootstrap, "Ma boutique" without one; fails "invalid_json" when `shop` is not
    // an object.
    QString shopName() const;
    std::optional<nlohmann::json> platformShop() const;
    // The marketplace shop's https site: its `site_url`, else the origin of its https `url`; none otherwise.
    std::optional<QString> updateSiteFromPlatform() const;
    // The record's `url`; empty without a record.
    QString serverAddress() const;
    // The record's `device_id` (read only when a record exists).
    QString deviceId() const;
    ScanCompanion& scanCompanion();
    bool hasScanCompanion() const { return _scanCompanion != nullptr; }
    DesktopUpdates& updates();

    // ---- Sale recording (store_controller_sales.cpp) ----

    // Server capabilities: on only when the bootstrap's "capabilities" holds exactly true.
    bool supportsCapability(const char* name) const;
    bool supportsGrocery() const;
    bool supportsTicketCustomers() const;
    bool supportsUnitIdentifiers() const;
    // The bootstrap's "business_profile": its "id" (none when absent or not a text) and its normalised "data".
    std::optional<std::string> businessProfileId() const;
    nlohmann::json businessDetails() const;
    // The "id" of the first warehouse; fails "not_ready" without a bootstrap or a warehouse.
    std::string warehouseId() const;

    // What can be sold now of a catalogue product, in thousandths (never below 0).
    std::int64_t saleAvailability(const nlohmann::json& product, bool quotaMode) const;
    // The same from a catalogue row's typed members (a wrong-typed stock figure is refused the same way).
    std::int64_t saleAvailability(const CatalogProduct& product, bool quotaMode) const;
    // Left in the variant's active quotas.
    std::int64_t availableQuota(const std::string& variantId) const;
    // The price snapshot of the variant's first usable quota; none without one; "invalid_json" when the
    // snapshot is not an object.
    std::optional<nlohmann::json> quotaPrice(const std::string& variantId) const;
    // The same figures over given lists, for the screens' previews and the tests.
    static std::int64_t saleAvailabilityOf(const nlohmann::json& product, bool quotaMode,
                                           const std::vector<nlohmann::json>& quotas,
                                           const std::map<std::string, std::int64_t>& pendingOnline);
    static std::int64_t saleAvailabilityOf(const CatalogProduct& product, bool quotaMode,
                                           const std::vector<nlohmann::json>& quotas,
                                           const std::map<std::string, std::int64_t>& pendingOnline);
    static std::int64_t availableQuotaOf(const std::string& variantId, const std::vector<nlohmann::json>& quotas);

    // Records a sale of the standard register / a ticket of the roll-receipt register; returns the stored
    // document. Lines: {"variant_id", "quantity_milli", "unit_identifiers"?}.
    QCoro::Task<nlohmann::json> recordSale(nlohmann::json lines, QString paymentMethod, std::int64_t tenderedXof,
                                           QString customerName, QString customerPhone, bool quotaMode);
    QCoro::Task<nlohmann::json> recordGrocerySale(nlohmann::json lines, QString paymentMethod, std::int64_t tenderedXof,
                                                  QString customerName, QString customerPhone, bool quotaMode);
    QCoro::Task<nlohmann::json> _recordStockSale(nlohmann::json lines, QString paymentMethod, std::int64_t tenderedXof,
                                                 QString customerName, QString customerPhone, bool quotaMode,
                                                 std::int64_t documentVersion = 3,
                                                 std::string receiptMode = "standard");
    // Fails unless the register may record a document now (server, session, permission, capability, journal
    // not older than the stored high-water mark — which also locks).
    QCoro::Task<> _checkDocumentReady();
    void _requireIdentifierServer(const nlohmann::json& lines) const;
    // The signed lease of the session a new document is recorded under; "invalid_json" when it has none.
    const nlohmann::json& _sessionLease() const;
    // The server's time as the client last trusted it, in UTC microseconds; none without one.
    std::optional<std::int64_t> _trustedServerMicros() const;
    // Stores the new high-water mark (a refusal locks the register but keeps the document), pushes an online
    // sale at once when it can (the server's answer is part of its receipt), and returns the journal's stored
    // copy of the document. The refresh round and the readings of the lists run after the caller has the
    // document, on the next turn of the event loop, with one reading of the lists.
    QCoro::Task<nlohmann::json> _finishDocument(nlohmann::json document);
    // What follows a recorded document: a forced round (which ends with the readings), or the readings alone.
    // A sale given with the round (its id and page) was returned before its push: once the round has pushed it,
    // a refusal of it reaches its page before the round goes on.
    enum class AfterDocument { round, readings };
    struct UnpushedSale {
        std::string saleId;
        QString page;
    };
    void _afterDocument(AfterDocument what, std::uint64_t mark, std::optional<UnpushedSale> sale = std::nullopt);
    QCoro::Task<> _runAfterDocument(AfterDocument what, std::uint64_t mark, std::optional<UnpushedSale> sale);
    QCoro::Task<> _reportRefusalAfterReceipt(UnpushedSale sale);
    // Drops the page's kept draft unless the stored sale was refused on its immediate push, and tells the page.
    void _settleSaleDraft(const QString& page, const nlohmann::json& document);
    // Pushes the outbox through a forced round, and resumes when that round has pushed (or given up), before
    // the round goes on with the server's changes and the readings; answers true. When the running round has
    // pushed already (it may pull a large catalogue for seconds more), the outbox is pushed at once by itself
    // instead, and it answers false: the round that pulls what the push changed is still to come.
    QCoro::Task<bool> _pushThroughRound();
    // Every push of the outbox, a round's or one by itself: never two at once (the synchroniser returns at once
    // from a push asked while another runs, and that one may have read the outbox before the latest document).
    QCoro::Task<> _pushOutbox(std::shared_ptr<StoreSynchronizer> synchronizer);

    // ---- Other documents (store_controller_documents.cpp) ----

    // Records a manual invoice in the journal like a sale and returns the stored document. Lines are invoice
    // lines ({"item_source"?, "catalog_variant_id"?, "name", "quantity_milli", "unit_price_xof",
    // "unit_identifiers"?}); the payment is "cash", "mobile_money", "card" or "unpaid".
    QCoro::Task<nlohmann::json> recordManualInvoice(QString customerName, nlohmann::json lines, QString payment,
                                                    QString customerPhone, std::int64_t tenderedXof);
    bool supportsProformas() const;
    // The pro forma request still waiting for the server's final answer; null when none.
    QCoro::Task<nlohmann::json> pendingProforma();
    // Issues a pro forma on the server and returns its document. The request (with its own "operation_id")
    // stays pending in the journal until the server answers for good; only that request may be sent until then.
    QCoro::Task<nlohmann::json> issueProforma(nlohmann::json request);
    // Stages the payment request in the journal, sends it and returns the document's account after it. A final
    // refusal marks the request rejected; any other failure leaves it pending, to be resent unchanged.
    QCoro::Task<nlohmann::json> recordPayment(nlohmann::json payment);
    // Saves the shop's business details on the server; the answer becomes the bootstrap's "business_profile".
    QCoro::Task<> saveBusinessDetails(nlohmann::json details);

    // ---- Unit identifiers of tracked products (store_controller_identifiers.cpp) ----

    // The identifiers the server still holds for the variant in the shop's warehouse that no unconfirmed sale
    // uses: the server's answer with "items" checked and filtered, and its "has_more". Fails "not_ready"
    // without the capability, a reachable server, a session, or with the register locked.
    QCoro::Task<nlohmann::json> identifierSuggestions(QString variantId, QString search);

    // ---- Product images and categories (store_controller_images.cpp) ----

    // The bytes of the image with this hash from the journal's cache; with `fetch`, downloaded from the
    // server when missing (one download per image at a time, about four at once, none within two minutes of
    // a failed one). None when there is no such image to be had.
    QCoro::Task<std::optional<QByteArray>> loadProductImage(QString hash, bool fetch);
    // Warms the cache with the cover images of these products (at most 16 downloads per call).
    QCoro::Task<> cacheProductImages(std::vector<nlohmann::json> products);
    bool supportsCategories() const;
    std::vector<nlohmann::json> categories() const;

    // ---- Marketplace caches and stock publication (store_controller_marketplace.cpp) ----

    // The sealed cache of marketplace payloads over the open journal, made once (one pending result for
    // callers that ask meanwhile) with the installation's key, made when missing; none without a journal.
    QCoro::Task<std::shared_ptr<MessagingCache>> messagingCache();
    // The thumbnail cache of the kind for a workspace page just read through the active client: the open one
    // while its binding, employee, client and sign-in are unchanged, otherwise a new one (the old one closed).
    QCoro::Task<std::shared_ptr<ProductThumbnailCache>> thumbnailsFor(nlohmann::json page);
    QCoro::Task<std::shared_ptr<MediaThumbnailCache>> mediaThumbnailsFor(nlohmann::json page);
    std::shared_ptr<ProductThumbnailCache> productThumbnails() const;
    std::shared_ptr<MediaThumbnailCache> mediaThumbnails() const;
    // The stock publication request still awaiting the marketplace's final answer; none when there is none.
    QCoro::Task<std::optional<nlohmann::json>> pendingStockPublication();
    // Stores the request, sends it and returns the answer when the marketplace applied it. Only the stored
    // request (or its resume form) may be sent until a final answer clears it.
    QCoro::Task<nlohmann::json> publishPlatformStock(nlohmann::json request);

    // ---- Fields ----

    const StoreControllerServices& services() const { return _services; }
    const Clock& clock() const { return *_services.clock; }
    // The same clock for work that may outlive the caller (a job on a worker thread).
    std::shared_ptr<const Clock> sharedClock() const { return _services.clock; }
    BackupTool& backupTool() const { return *_services.backupTool; }
    QString supportDirectory() const;

    const std::optional<nlohmann::json>& connection() const { return _connection; }
    const std::shared_ptr<LocalStore>& localStore() const { return _localStore; }
    StoreClient* client() const { return _client.get(); }
    const std::shared_ptr<StoreSynchronizer>& synchronizer() const { return _synchronizer; }
    const std::optional<nlohmann::json>& session() const { return _session; }
    const std::optional<nlohmann::json>& bootstrap() const { return _bootstrap; }
    // Raised each time the client or the journal is replaced.
    std::uint64_t clientSerial() const { return _clientSerial; }
    std::uint64_t journalSerial() const { return _journalSerial; }

    // The catalogue's products as compact rows (typed members for the walks, the whole product through `json()`).
    const std::vector<CatalogProduct>& catalog() const { return *_catalog; }
    // The same list, shared: what is built from it elsewhere (on a worker, or kept across a reading that replaces
    // it) keeps the rows it was built from alive. Never null; never changed in place.
    std::shared_ptr<const std::vector<CatalogProduct>> sharedCatalog() const { return _catalog; }
    // Raised each time the catalogue held changes (a reading that brought another one, a journal replaced), and
    // only then: what is built from the catalogue alone (search indexes, lookups by variant) is built again when
    // it moves, not on every change of the local lists (a sale moves those, 100 000 products stay as they are).
    std::int64_t catalogRevision() const { return _catalogRevision; }
    // The sale screen's search over the catalogue held (its rows, moving with catalogRevision): folded on a worker
    // with each reading that brings another catalogue and taken in with it, so that the interface thread never
    // folds the texts of 100 000 products. Never null.
    std::shared_ptr<const CatalogSearchIndex> catalogSearchIndex() const;
    // The first product of the catalogue held with that variant id (found through an index built with the
    // search, never a walk); null when there is none. The address holds until the catalogue revision moves.
    const CatalogProduct* catalogProductOf(std::string_view variant) const;
    // Every product of the catalogue held with that variant id, in catalogue order (the same index); empty when
    // there is none. The addresses hold until the catalogue revision moves.
    std::vector<const CatalogProduct*> catalogProductsOf(std::string_view variant) const;
    const std::vector<nlohmann::json>& quotas() const { return _quotas; }
    const std::vector<nlohmann::json>& recentSales() const { return _recentSales; }
    const std::vector<nlohmann::json>& recentGrocerySales() const { return _recentGrocerySales; }
    const std::vector<nlohmann::json>& recentManualInvoices() const { return _recentManualInvoices; }
    // The open documents, each as the entry the list reads (ReceivableEntry: its card, search, filters and sums);
    // an action that needs the whole document reads it by id (DocumentAccountCache::receivable).
    // The list is patched between the awaits of a reading; each entry is immutable and replaced whole when its
    // document changes, so a screen may hold entries and paint them at any time.
    const std::vector<SharedReceivable>& receivables() const { return _receivables; }
    const std::vector<nlohmann::json>& customers() const { return _customers; }
    const nlohmann::json& dashboard() const { return _dashboard; }
    const std::map<std::string, std::int64_t>& pendingOnlineQuantities() const { return _pendingOnlineQuantities; }
    const std::set<std::string>& pendingUnitIdentifiers() const { return _pendingUnitIdentifiers; }
    std::int64_t pendingCount() const { return _pendingCount; }
    std::int64_t conflictCount() const { return _conflictCount; }
    std::int64_t localRevision() const { return _localRevision; }
    std::int64_t documentRevision() const { return _documentRevision; }

    bool initialized() const { return _initialized; }
    // While the start-up waits for the journal's upgrade (a journal an earlier release wrote, once).
    bool journalUpgrading() const { return _journalUpgrading; }
    bool busy() const { return _busy; }
    bool refreshing() const { return _refreshing; }
    bool checkingConnection() const { return _checkingConnection; }
    bool serverOk() const { return _serverOk; }
    bool locked() const { return _locked; }
    bool identityLocked() const { return _identityLocked; }
    bool restoredServer() const { return _restoredServer; }
    const std::optional<QString>& reassociationAddress() const { return _reassociationAddress; }
    bool serverTransition() const { return _serverTransition; }
    bool disposed() const { return _disposed; }
    const std::optional<QString>& error() const { return _error; }
    const std::optional<QString>& serverError() const { return _serverError; }
    const std::optional<QDateTime>& lastHealthCheck() const { return _lastHealthCheck; }
    int failureCount() const { return _failureCount; }
    // A monotonic reading (Clock::monotonicMicros); a periodic refresh before it is skipped. 0: none.
    std::int64_t nextRefreshAt() const { return _nextRefreshAt; }
    // Exists while a refresh runs.
    const std::shared_ptr<RefreshCompleter>& refreshCompleter() const { return _refreshCompleter; }
    // Raised when a session ends or the connection changes: compared across an await, it tells whether the
    // session that started an operation is still the one open.
    std::int64_t sessionGeneration() const { return _sessionGeneration; }
    bool updatesReady() const { return _updatesReady; }
    bool addingProfile() const { return _addingProfile; }

    AppLanguage language() const { return _language; }
    bool darkMode() const { return _darkMode; }
    bool groceryEnabled() const { return _groceryEnabled; }
    bool groceryScanIncrements() const { return _groceryScanIncrements; }
    int groceryPaperWidth() const { return _groceryPaperWidth; }

    bool timersRunning() const;

Q_SIGNALS:
    // The change notification: screens re-read what they show. The two below tell the sale pages what became of
    // one sale, which no value read again can say (the screen that sold it may have been rebuilt meanwhile).
    void changed();
    // The sale recorded from a register page ("standard" or "grocery") has its outcome, `document` as stored.
    // Refused by the server on the push that comes before its receipt (status "rejected"), the sale did not
    // happen: the page's basket stays, for the cashier to correct. Otherwise the basket is a recorded sale and
    // the page's kept draft is dropped: whichever screen shows that page now (one rebuilt while the sale was
    // being recorded included) must never offer it again.
    void saleSettled(const QString& page, const nlohmann::json& document);
    // A sale whose receipt came before its push (a quota sale is final on the register) was refused on that
    // push: the journal keeps it for a person to review, and the cashier of its page is told why. Its basket is
    // not given back: it was sold.
    void saleRefusedAfterReceipt(const QString& page, const nlohmann::json& document);

private:
    friend struct StoreControllerTestAccess;

    // Sets a flag for its lifetime; `clear` drops it early without notifying, the destructor clears it and
    // notifies. Holds the controller weakly: a controller gone meanwhile is left alone.
    class FlagGuard {
    public:
        FlagGuard(StoreController* controller, bool StoreController::*flag);
        FlagGuard(const FlagGuard&) = delete;
        FlagGuard& operator=(const FlagGuard&) = delete;
        ~FlagGuard();
        void clear();

    private:
        QPointer<StoreController> _controller;
        bool StoreController::*_flag;
        bool _armed = true;
    };

    struct ClientDeleter {
        void operator()(StoreClient* client) const;
    };

    QCoro::Task<> _startUp();
    QCoro::Task<> _checkRecord();
    void _actionFailed(const std::exception_ptr& failure);
    void _onClientFailure(std::uint64_t serial, const DomainError& failure);
    void _closeClient();
    void _startTimers();
    std::string _recordText(const char* key) const;
    // Ends the session without dropping the kept drafts (a lost server or an expired session).
    void _endSession();
    // The employee and register the kept drafts belong to; empty without a session.
    std::string _draftOwner() const;
    void _dropKeptDrafts();

    StoreControllerServices _services;

    std::unique_ptr<DesktopUpdates> _updates;
    std::unique_ptr<ScanCompanion> _scanCompanion;

    std::optional<nlohmann::json> _connection;
    // The text of a stored record that could not be read, kept until a pairing sets it aside.
    std::optional<std::string> _unreadableRecord;
    std::shared_ptr<LocalStore> _localStore;
    std::unique_ptr<StoreClient, ClientDeleter> _client;
    std::shared_ptr<StoreSynchronizer> _synchronizer;
    std::optional<nlohmann::json> _session;
    std::optional<nlohmann::json> _bootstrap;
    std::uint64_t _clientSerial = 0;
    std::uint64_t _journalSerial = 0;
    // The client serial of the running refresh round (0: none): its connection failures are judged by the
    // round's own second identity check, not by the client's failure callback.
    std::uint64_t _refreshClientSerial = 0;

    // Shared with the reading under way, which compares the catalogue it reads with this one on a worker. Never
    // null; never changed in place (a reading replaces it whole).
    std::shared_ptr<const std::vector<CatalogProduct>> _catalog = std::make_shared<const std::vector<CatalogProduct>>();
    // The search and the variant index over `_catalog`, and the catalogue revision they were built for. A
    // catalogue emptied with its journal or set in place by the test access gets them at the next question
    // (mutable for that).
    mutable std::shared_ptr<const CatalogSearchIndex> _catalogSearch;
    mutable std::shared_ptr<const CatalogVariantRows> _catalogVariants;
    mutable std::int64_t _catalogSearchRevision = -1;
    // The journal's catalogue revision a reading found `_catalog` at, with the journal and the catalogue it
    // describes (weak: it never keeps a catalogue replaced alive), so that the next reading of that journal takes
    // only the rows changed since. Any other catalogue held (set in place, emptied with its journal) is read whole.
    struct CatalogReadAt {
        std::uint64_t journal = 0;
        std::int64_t revision = 0;
        std::weak_ptr<const std::vector<CatalogProduct>> catalog;
    };
    std::optional<CatalogReadAt> _catalogReadAt;
    std::vector<nlohmann::json> _quotas;
    std::vector<nlohmann::json> _recentSales;
    std::vector<nlohmann::json> _recentGrocerySales;
    std::vector<nlohmann::json> _recentManualInvoices;
    // Shared with the screens that show them: a reading replaces an entry that changed, never changes one.
    std::vector<SharedReceivable> _receivables;
    // Moves whenever `_receivables` changes. What is due on its manual invoices is summed once for each state of
    // the list: a reading that leaves the list as it was (a sale paid in full) does not sum 100 000 entries again.
    std::uint64_t _receivablesState = 0;
    struct UnpaidHeld {
        std::uint64_t state = 0;
        std::int64_t xof = 0;
    };
    std::optional<UnpaidHeld> _receivablesUnpaid;
    std::vector<nlohmann::json> _customers;
    nlohmann::json _dashboard = nlohmann::json::object();
    std::map<std::string, std::int64_t> _pendingOnlineQuantities;
    std::set<std::string> _pendingUnitIdentifiers;
    std::int64_t _pendingCount = 0;
    std::int64_t _conflictCount = 0;
    // The journal's change counters at the last reading of the lists, and the journal they belong to: a reading
    // takes again only the lists whose tables moved since.
    std::optional<LocalStore::ChangeCounters> _readCounters;
    std::uint64_t _readCountersSerial = 0;
    // Where the receivables and the customers stand in their lists, and the journal revision each reflects, so
    // that a reading takes only what changed since (for the journal of `_keptPlacesSerial`).
    KeptPlaces _receivablePlaces;
    KeptPlaces _customerPlaces;
    std::uint64_t _keptPlacesSerial = 0;
    // The local day of the dashboard's figures.
    QDate _dashboardDay;
    std::optional<std::string> _documentCursor;
    std::optional<std::string> _journalSequence;
    std::int64_t _localRevision = 0;
    std::int64_t _catalogRevision = 0;
    std::int64_t _documentRevision = 0;

    bool _initializeStarted = false;
    bool _initialized = false;
    // The start-up checked the journal and leaves the reading of its lists to the end of initialize().
    bool _startUpReload = false;
    bool _busy = false;
    bool _refreshing = false;
    bool _checkingConnection = false;
    bool _serverOk = false;
    bool _locked = false;
    bool _identityLocked = false;
    bool _restoredServer = false;
    std::optional<QString> _reassociationAddress;
    bool _serverTransition = false;
    bool _disposed = false;
    std::optional<QString> _error;
    std::optional<QString> _serverError;
    std::optional<QDateTime> _lastHealthCheck;
    int _failureCount = 0;
    std::int64_t _nextRefreshAt = 0;
    std::shared_ptr<RefreshCompleter> _refreshCompleter;
    // Completes when the round after the running one ends; `_refreshAgain` is set when a forced refresh
    // asked for that round.
    std::shared_ptr<RefreshCompleter> _refreshFollowUp;
    bool _refreshAgain = false;
    // Completes when the next round to start has pushed the outbox (or ended without pushing).
    std::shared_ptr<RefreshCompleter> _nextRoundPushed;
    // Completes when the push under way ends; none while no push runs.
    std::shared_ptr<RefreshCompleter> _pushRunning;
    // Each reading of the lists takes the next number when it starts; the number of the latest one whose
    // values were taken. A reading numbered above a mark taken after a commit has read that commit.
    std::uint64_t _readingsStarted = 0;
    std::uint64_t _readingsTaken = 0;
    // The follow-ups of recorded documents still to run, and what completes when none is left.
    int _afterDocuments = 0;
    std::shared_ptr<RefreshCompleter> _documentsSettled;
    std::int64_t _sessionGeneration = 0;
    bool _updatesReady = false;
    bool _addingProfile = false;
    std::map<std::string, nlohmann::json> _registerProfiles;
    std::set<std::string> _registerProfileIds;
    std::set<std::string> _missingProfileAccounts;
    bool _profilesReconciled = false;
    bool _profileStatusReporting = false;

    AppLanguage _language = AppLanguage::fr;
    bool _darkMode = false;
    bool _groceryEnabled = false;
    bool _groceryScanIncrements = false;
    int _groceryPaperWidth = 80;

    std::map<const QObject*, std::function<bool()>> _saleDrafts;
    struct KeptDraft {
        const QObject* claimant = nullptr;
        std::optional<SaleDraft> draft;
    };
    std::map<QString, KeptDraft> _keptDrafts;
    std::optional<int> _keptShellPage;
    std::map<QString, QString> _keptShellTexts;
    std::string _keptOwner;
    // Downloads of product images under way and recent failures (store_controller_images.cpp).
    std::shared_ptr<ProductImageLoads> _imageLoads;
    // The messaging cache and the thumbnail caches (store_controller_marketplace.cpp).
    std::shared_ptr<MarketplaceCaches> _marketplace;
    void _closeThumbnailCaches();
    // Forgets the messaging cache made for the previous journal (store_controller_marketplace.cpp).
    void _forgetMessagingCache();

    QTimer* _refreshTimer = nullptr;
    QTimer* _connectionTimer = nullptr;
    // Asks the journal, while the start-up opens it, whether it is upgrading.
    QTimer* _upgradeWatch = nullptr;
    bool _journalUpgrading = false;
    void _watchJournalUpgrade();
    void _journalOpened();
};

template <typename F> QCoro::Task<std::optional<StoreController::ActionValue<F>>> StoreController::action(F operation) {
    using Value = ActionValue<F>;
    if (_busy || _serverTransition) {
        co_return std::nullopt;
    }
    QPointer<StoreController> self(this);
    FlagGuard busy(this, &StoreController::_busy);
    _error.reset();
    notifyListeners();
    std::optional<Value> result;
    std::exception_ptr failure;
    try {
        if constexpr (std::is_same_v<Value, Done>) {
            co_await operation();
            result.emplace();
        } else {
            result.emplace(co_await operation());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return std::nullopt;
    }
    if (failure) {
        // A failure of the handling itself leaves through the guard, which clears `busy` and notifies.
        _actionFailed(failure);
        co_return std::nullopt;
    }
    co_return result;
}

} // namespace tlr
