#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace SQLite {
class Database;
}

namespace tlr {
class DeviceKeys;
}

namespace tlr::sim {

// A refusal sent back in the error envelope.
class ApiError : public std::exception {
public:
    ApiError(int status, std::string code, std::string message, bool retryable = false)
        : _status(status), _code(std::move(code)), _message(std::move(message)), _retryable(retryable) {}
    int status() const noexcept { return _status; }
    const std::string& code() const noexcept { return _code; }
    const std::string& message() const noexcept { return _message; }
    bool retryable() const noexcept { return _retryable; }
    const char* what() const noexcept override { return _code.c_str(); }

private:
    int _status;
    std::string _code;
    std::string _message;
    bool _retryable;
};

// A binary answer: the bytes and their declared media type.
struct BinaryReply {
    std::string contentType;
    std::string bytes;
};

struct DemoCredential {
    std::string username;
    std::string password;
    std::string displayName;
    std::string role;
};

struct StoreOptions {
    std::string dataDir;
    bool reset = false;
    int pairingCodes = 1;
    // Test hook: end the process right after the n-th newly stored event is committed, before answering.
    int exitAfterEvents = 0;
    // Capabilities the bootstrap announces with this value whatever its default (or adds): name → on.
    std::map<std::string, bool> capabilities;
    // Numbered products added to the demo catalogue ("Article 00001"...), to try a register with a large one.
    int extraProducts = 0;
    // How the marketplace answers a new stock publication: "applied", "pending" (left open until resumed),
    // "rejected" or "cancelled".
    std::string stockOutcome = "applied";
    // When set, every new stock publication is refused with this code (409).
    std::string stockRefusal;
    // When set, every product and media thumbnail is refused with this code (404), as the marketplace
    // answers for a picture it withdrew.
    std::string thumbnailRefusal;

    // The marketplace workspace: its pages and product forms are the server's cached copies ("stale"); reading
    // its pending operations fails; the seller's pack is full; an upload is stored at once but answered this
    // late (and listed as pending until it is resumed); a resumed upload asks for its file again; the
    // receipts of the next commands ("uncertain", "rejected", "applied"), in order; the upload limit announced.
    bool workspaceStale = false;
    bool workspaceOperationsFail = false;
    bool workspacePackFull = false;
    int workspaceUploadDelayMs = 0;
    bool workspaceResumeNeedFile = false;
    std::vector<std::string> workspaceReceipts;
    std::int64_t workspaceMaxUpload = 52'428'800;
    // The product editor version the product form announces (1: the basic editor, 2: the extended one).
    int workspaceEditorVersion = 2;
    // The coupon pages come in a shape the register refuses (a title that is not a text).
    bool workspaceCouponPageMalformed = false;
    // The shop is restored from a backup at this start: same server and shop, a new epoch.
    bool restore = false;
    // Serves the "/_control/..." routes the end-to-end tests drive the server with.
    bool testControls = false;
    // How the marketplace's message counts come (the chat context keeps the plain answer): marked stale, with
    // another cache binding, with another vendor under the same binding, with an area ("client" or "delivery")
    // withdrawn, the first n requests failing, or carrying a decimal member.
    bool messagingStale = false;
    bool messagingOtherBinding = false;
    bool messagingOtherVendor = false;
    std::string messagingWithdrawnArea;
    int messagingFailures = 0;
    bool messagingDecimal = false;

    // The marketplace link: the key a connection must carry (printed at start), how long a synchronisation
    // runs, the server's failure text of the last import, and the covers the import could not fetch.
    std::string linkKey = "ck_demo_solbury_2026";
    int linkSyncMillis = 3000;
    std::string linkLastError;
    int linkImageErrors = 0;
    // The conversations screen's answers: their "sync_protocol" (1: no unread filter nor delta check), marked
    // stale, or threads answered for another vendor.
    int messagingProtocol = 2;
    bool messagingStalePages = false;
    bool messagingThreadOtherVendor = false;
    // The number of messages of the demo's long conversation (its first customer).
    int messagingLongThread = 64;
    // The delivery settings (delivery times, partners, zones and their forms) marked stale.
    bool deliveryStale = false;
    // The marketplace shop's public site the bootstrap announces in "platform_shop" (the update site).
    std::string platformSiteUrl;
    // The subscription's start receipts: settled without a payment page, or left undecided.
    bool subscriptionSettled = false;
    bool subscriptionUndecided = false;
    // Plans added to the demo's four ("Formule 5", "Formule 6", …), so that the catalogue has several pages.
    int subscriptionExtraPlans = 0;
    // The marketplace notifications: the authorisation withdrawn (no badge in the counts), counts whose
    // "seen_until" lags behind the last seen mark, and a list with a repeated notification.
    bool notificationsWithdrawn = false;
    bool notificationsLaggingSeen = false;
    bool notificationsBroken = false;
    // The chat writes: left undecided until resumed, the file of an upload asked for again at its resumption,
    // or refused by the platform.
    bool chatUndecided = false;
    bool chatNeedFile = false;
    bool chatReject = false;
    // The community screens: the reviews synchronisation refused (403), answered for another vendor, and the
    // community commands left undecided or refused by the platform.
    bool reviewsSyncForbidden = false;
    bool reviewsOtherVendor = false;
    bool communityUndecided = false;
    bool communityReject = false;
    // The finance commands ("wallet.request", "payment.save", "social.save"): left undecided until resumed, or
    // refused by the platform without a message; and the platform's withdrawal guard withdrawn.
    bool financeUndecided = false;
    bool financeReject = false;
    bool financeGuardOff = false;
    // Console lines the store prints after the start (the demo e-mails) come as JSON lines.
    bool printJson = false;
};

// The simulated shop server's state, in one SQLite file of the data folder. Every operation is one
// transaction under one lock, so concurrent requests see a consistent shop and an event is stored once.
class SimulatorStore {
public:
    explicit SimulatorStore(StoreOptions options);
    ~SimulatorStore();
    SimulatorStore(const SimulatorStore&) = delete;
    SimulatorStore& operator=(const SimulatorStore&) = delete;

    std::string certificatePath() const;
    std::string certificateKeyPath() const;
    const std::vector<std::string>& pairingCodes() const { return _pairingCodes; }
    const std::vector<DemoCredential>& credentials() const { return _credentials; }
    bool created() const { return _created; }

    // Refuses a missing or unknown device token, or one of another device than `deviceId` (when given),
    // before anything of the request body is read.
    void authorizeDevice(const std::string& deviceToken, const std::string& deviceId = {});

    // Routes. Each returns the "data" object of the success envelope or throws ApiError.
    nlohmann::json health();
    nlohmann::json pairConfirm(const nlohmann::json& body);
    nlohmann::json login(const std::string& deviceToken, const nlohmann::json& body);
    nlohmann::json bootstrap(const std::string& deviceToken, const std::string& sessionToken);
    nlohmann::json catalogChanges(const std::string& deviceToken, const std::string& sessionToken,
                                  const std::string& cursor);
    // The same page as its canonical text, made once for as long as the catalogue stays as it is: a register pages
    // the whole catalogue every round, most often unchanged.
    std::string catalogChangesText(const std::string& deviceToken, const std::string& sessionToken,
                                   const std::string& cursor);
    nlohmann::json catalogImage(const std::string& deviceToken, const std::string& hash);
    nlohmann::json acknowledgeQuota(const std::string& deviceToken, const std::string& sessionToken,
                                    const nlohmann::json& body);
    nlohmann::json pushEvents(const std::string& deviceToken, const std::string& deviceId, const nlohmann::json& body);
    nlohmann::json documentChanges(const std::string& deviceToken, const std::string& sessionToken,
                                   const std::string& cursor);
    // The register behind a scanning companion call, {device id, register name}, after the token and session
    // checks.
    std::pair<std::string, std::string> scanRegister(const std::string& deviceToken, const std::string& sessionToken);
    nlohmann::json documentPayment(const std::string& deviceToken, const std::string& sessionToken,
                                   const nlohmann::json& body);
    // The identifiers of a tracked variant still in stock in the warehouse whose key contains the key of
    // `search`: {"items", "has_more"}, one page.
    nlohmann::json availableUnits(const std::string& deviceToken, const std::string& sessionToken,
                                  const std::string& variantId, const std::string& warehouseId,
                                  const std::string& search);
    // What a scanned code designates: a product by barcode (or its GS1 alternative) or SKU, else one tracked
    // unit in stock by its identifier. {"variant_id", "available_milli", "identifier"?}.
    nlohmann::json scanLookup(const std::string& deviceToken, const std::string& sessionToken, const std::string& code,
                              const std::string& warehouseId);

    // The marketplace workspace relayed to the demo vendor's store: chat media and avatars, media files and
    // their previews, and the uploads, each behind the device and session checks.
    BinaryReply chatMedia(const std::string& deviceToken, const std::string& sessionToken, const std::string& mediaKey);
    BinaryReply chatAvatar(const std::string& deviceToken, const std::string& sessionToken,
                           const std::string& avatarKey);
    BinaryReply workspaceMedia(const std::string& deviceToken, const std::string& sessionToken,
                               const std::string& mediaId, bool preview);
    // The length-prefixed chat attachment: 4-byte big-endian metadata length, the metadata JSON, the file.
    nlohmann::json chatUpload(const std::string& deviceToken, const std::string& sessionToken,
                              const std::string& fileName, const std::string& body);
    // A catalogue media file or a verification document; the same operation id again answers the first receipt.
    nlohmann::json workspaceUpload(const std::string& deviceToken, const std::string& sessionToken, bool verification,
                                   const std::string& fileName, const std::string& operationId,
                                   const std::string& createdAt, const std::string& bytes, bool* storedNow = nullptr);

    // POST "/scan/catalog/barcode" {"operation_id", "variant_id", "barcode", "expected_barcode"} ("catalog.manage"):
    // writes the barcode onto the variant, which the next catalogue pull carries. The same operation id with the
    // same request answers the first reply again; a product whose barcode is no longer "expected_barcode" is
    // refused "scan_barcode_changed".
    nlohmann::json assignBarcode(const std::string& deviceToken, const std::string& sessionToken,
                                 const nlohmann::json& body);

    // ---- Delivery settings (simulator_delivery.cpp) ----
    // GET "delivery-time", "partners", "shipping", "partner-form", "partner-companies", "shipping-form" and
    // "shipping-states" with their query.
    nlohmann::json deliveryRead(const std::string& deviceToken, const std::string& sessionToken,
                                const std::string& kind, const std::map<std::string, std::string>& query);

    // ---- Community (simulator_community.cpp) ----
    // GET "verification", "verification-document", "badges", "followers", "follower-products",
    // "followers-campaign", "reviews", "reviews-sync", "reviews-history" and "reviews-notifications".
    nlohmann::json communityRead(const std::string& deviceToken, const std::string& sessionToken,
                                 const std::string& kind, const std::map<std::string, std::string>& query);

    // ---- Marketplace messaging (simulator_messaging.cpp) ----

    // The unread counts of the "client" and "delivery" areas ("catalog.manage"), bent by the start options.
    nlohmann::json messageCounts(const std::string& deviceToken, const std::string& sessionToken, bool refresh);
    // The chat context: the counts' shape, never bent.
    nlohmann::json chatContext(const std::string& deviceToken, const std::string& sessionToken);
    // The medium of one message of a conversation.
    BinaryReply chatMessageMedia(const std::string& deviceToken, const std::string& sessionToken,
                                 const std::string& area, const std::string& kind, const std::string& peerId,
                                 const std::string& messageId);
    // The demo side: adds an unread customer message ({"text"?}) with the demo token of the start-up line.
    nlohmann::json addDemoMessage(const std::string& token, const nlohmann::json& body);
    const std::string& messagingDemoToken() const { return _messagingDemoToken; }
    // The notifications (simulator_notifications.cpp): the list ("unchanged" for the validator held), the seen
    // mark of a list ({"validator"}), and the demo side's new notification ({"message"?, "target"?, "order_id"?}).
    nlohmann::json notifications(const std::string& deviceToken, const std::string& sessionToken,
                                 const std::optional<std::string>& revision);
    nlohmann::json notificationsSeen(const std::string& deviceToken, const std::string& sessionToken,
                                     const nlohmann::json& body);
    nlohmann::json addDemoNotification(const std::string& token, const nlohmann::json& body);
    // The conversations screen (simulator_chat.cpp): a page of contacts, a page of a thread, read receipts.
    nlohmann::json chatContacts(const std::string& deviceToken, const std::string& sessionToken,
                                const std::map<std::string, std::string>& params);
    nlohmann::json chatThread(const std::string& deviceToken, const std::string& sessionToken,
                              const std::map<std::string, std::string>& params);
    nlohmann::json chatRead(const std::string& deviceToken, const std::string& sessionToken,
                            const nlohmann::json& body);
    // The demo side deletes a message, or marks it read as its reader would ({"id"}), with the demo token.
    nlohmann::json changeDemoMessage(const std::string& token, const nlohmann::json& body, bool remove);

    // ---- Marketplace link and imported lists (simulator_link.cpp) ----

    // The link's status: connection, running synchronisation, last import, counts, scopes and covers.
    nlohmann::json linkStatus(const std::string& deviceToken, const std::string& sessionToken);
    // A page of the imported products, or of the online orders under the filters given.
    nlohmann::json linkProducts(const std::string& deviceToken, const std::string& sessionToken, int page);
    nlohmann::json linkOrders(const std::string& deviceToken, const std::string& sessionToken, int page,
                              const std::map<std::string, std::string>& filters);
    // "connect" {"site_url", "key", "follow_prices"}, "sync", "disconnect" and "reset" {"confirmation"}: each
    // answers the new status. The site itself is never contacted.
    nlohmann::json linkAction(const std::string& deviceToken, const std::string& sessionToken,
                              const std::string& action, const nlohmann::json& body);

    // ---- Marketplace stock publication (simulator_stock.cpp) ----

    // One page of the comparison of the shop's stock with the demo site's, with a new preview valid 5 minutes
    // and "pending_operation_id" while a publication is open.
    nlohmann::json platformStock(const std::string& deviceToken, const std::string& sessionToken, int page,
                                 const std::string& search);
    // A publication (or the resumption of one): the same operation id answers the same receipt and changes
    // the site's quantities once.
    nlohmann::json publishPlatformStock(const std::string& deviceToken, const std::string& sessionToken,
                                        const nlohmann::json& body, bool resume);
    // The demo site's current quantities by variant (absent: the site does not count that product).
    std::map<std::string, std::int64_t> siteQuantities();

    // ---- Marketplace thumbnails (simulator_thumbnails.cpp) ----

    // The thumbnail of a product's main picture or of a media preview, with the reference, "vendor_id" and
    // "cache_binding" repeated; "product_not_found" for a product the link does not hold.
    nlohmann::json productThumbnail(const std::string& deviceToken, const std::string& sessionToken,
                                    const std::string& productId, const std::string& imageId,
                                    const std::string& version);
    nlohmann::json mediaThumbnail(const std::string& deviceToken, const std::string& sessionToken,
                                  const std::string& mediaId, const std::string& version);
    void refuseThumbnailIfScripted() const;
    // Writes the demo link (vendor, binding, product and media thumbnails, site quantities) to
    // "marketplace_link.json" in the data folder.
    void writeMarketplaceLink();

    // ---- Marketplace workspace (simulator_workspace.cpp) ----

    // {"scopes", "max_upload_bytes"}.
    nlohmann::json workspaceCapabilities(const std::string& deviceToken, const std::string& sessionToken);
    // The reviews context of the demo vendor: authorised, protocol 1, its cache binding and vendor id.
    nlohmann::json reviewsContext(const std::string& deviceToken, const std::string& sessionToken);
    // One page of 25 of the media library or the product list, newest first: "q" (required), "before",
    // "filter" (media) or "status" (products), "known_ids"; with the thumbnail protocol unless stale.
    nlohmann::json workspaceMediaPage(const std::string& deviceToken, const std::string& sessionToken,
                                      const std::map<std::string, std::string>& query);
    nlohmann::json workspaceProductPage(const std::string& deviceToken, const std::string& sessionToken,
                                        const std::map<std::string, std::string>& query);
    // {"stale", "product"?, "revision", "subscription"}; product id 0 for a new product.
    nlohmann::json workspaceProductForm(const std::string& deviceToken, const std::string& sessionToken,
                                        const std::string& productId);
    // {"items": the operations whose outcome is not final}.
    nlohmann::json workspaceOperations(const std::string& deviceToken, const std::string& sessionToken);
    // {"action", "request"}: the same operation id answers its stored receipt (another content is refused).
    nlohmann::json workspaceCommand(const std::string& deviceToken, const std::string& sessionToken,
                                    const nlohmann::json& body);
    // {"operation_id", "dismiss_after_verification"?}: a receipt, {"need_file": true} or {"state": "dismissed"}.
    // The shop's marketplace store settings and the towns or regions of a country (simulator_management.cpp).
    nlohmann::json workspaceStoreSettings(const std::string& deviceToken, const std::string& sessionToken);
    nlohmann::json workspaceStoreStates(const std::string& deviceToken, const std::string& sessionToken,
                                        const std::string& country);
    nlohmann::json workspaceCoupons(const std::string& deviceToken, const std::string& sessionToken,
                                    const std::map<std::string, std::string>& query);
    nlohmann::json workspaceCouponForm(const std::string& deviceToken, const std::string& sessionToken,
                                       const std::map<std::string, std::string>& query);
    nlohmann::json workspaceCouponProducts(const std::string& deviceToken, const std::string& sessionToken,
                                           const std::map<std::string, std::string>& query);
    nlohmann::json workspaceResume(const std::string& deviceToken, const std::string& sessionToken,
                                   const nlohmann::json& body);
    // The late answer of an upload, outside the store's lock.
    void lateUploadPause() const;

    // ---- Pro forma invoices and the shop's business profile ----

    // Issues a pro forma from the register's request: the same operation id with the same body gives the same
    // document again; with another body it is refused "idempotency_collision".
    nlohmann::json issueProforma(const std::string& deviceToken, const std::string& sessionToken,
                                 const nlohmann::json& body);
    // One page of the shop's pro forma, newest first, those whose number, customer name or phone holds the
    // folded search: {"items", "has_more"}; `page` counts from 1.
    nlohmann::json listProformas(const std::string& deviceToken, const std::string& sessionToken,
                                 const std::string& page, const std::string& search);
    // The stored pro forma document of that id; unknown ids are refused "proforma_not_found" (404).
    nlohmann::json storedProforma(const std::string& deviceToken, const std::string& sessionToken,
                                  const std::string& id);
    // Saves {"operation_id", "data"} as the shop's business profile, which later bootstraps carry.
    nlohmann::json saveBusinessProfile(const std::string& deviceToken, const std::string& sessionToken,
                                       const nlohmann::json& body);

    // ---- Catalogue and stock commands (simulator_catalog.cpp) ----

    // One of the catalogue screen's writes: "/catalog/products", "/catalog/prices", "/catalog/products/state",
    // "/catalog/products/archive", "/stock/receipts", "/stock/allocate-quota", "/catalog/categories" or
    // "/catalog/products/categories". The same operation id with the same body answers the first reply again
    // and changes nothing more; with another body it is refused "idempotency_collision".
    nlohmann::json catalogCommand(const std::string& deviceToken, const std::string& sessionToken,
                                  const std::string& path, const nlohmann::json& body);
    // What the bootstrap adds for the catalogue screens: the shop's registers ("devices"), the categories'
    // origin and active product counts, and the catalogue capabilities.
    void addCatalogueBootstrap(nlohmann::json& answer);
    // How many catalogue commands were applied (not answered again), for the tests.
    int appliedCatalogCommands();
    // ---- Register accounts (simulator_accounts.cpp) ----

    // POST "/devices/pair/add-account" on a further register's session: pairs the workstation's new device,
    // with the token and key it sent, as the register account a shared-workstation code names.
    nlohmann::json addAccount(const std::string& deviceToken, const std::string& sessionToken,
                              const nlohmann::json& body);
    // GET "/devices/register-account": the token's register and the accounts of its installation.
    nlohmann::json registerAccount(const std::string& deviceToken);
    // POST "/devices/register-profiles/status": which of the installation's accounts are usable there.
    nlohmann::json reportRegisterProfiles(const std::string& deviceToken, const nlohmann::json& body);

    // Controls: a register account with its password and pairing code; a shared-workstation code; a device
    // revoked or its pushes refused ({"device_id", "on"}); the reported statuses and stored events per device.
    // The owner's register accounts: their list, an account saved, a pairing code (standard or for a shared
    // workstation) and a workstation unpaired; the last two check the owner's password again.
    nlohmann::json listRegisters(const std::string& deviceToken, const std::string& sessionToken);
    nlohmann::json saveRegister(const std::string& deviceToken, const std::string& sessionToken,
                                const nlohmann::json& body);
    nlohmann::json startRegisterPairing(const std::string& deviceToken, const std::string& sessionToken,
                                        const nlohmann::json& body, bool shared);
    nlohmann::json unpairRegister(const std::string& deviceToken, const std::string& sessionToken,
                                  const nlohmann::json& body);
    nlohmann::json controlCreateRegisterAccount(const nlohmann::json& body);
    nlohmann::json controlSharedWorkstationCode(const nlohmann::json& body);
    nlohmann::json controlRevokeDevice(const nlohmann::json& body);
    nlohmann::json controlRefusePushes(const nlohmann::json& body);
    nlohmann::json controlRegisterProfiles();
    bool testControls() const { return _options.testControls; }

    // ---- Reports (simulator_reports.cpp) ----

    // GET "/reports/statistics" ("reports.read"): the period's sales, payments, customers, stock and products,
    // computed from the shop's documents and stock movements; the range read as the register writes it.
    nlohmann::json statisticsReport(const std::string& deviceToken, const std::string& sessionToken,
                                    const std::map<std::string, std::string>& query);
    // GET "/reports/stock-history" ("reports.read"): totals, buckets and one page of the period's movements.
    nlohmann::json stockHistory(const std::string& deviceToken, const std::string& sessionToken,
                                const std::map<std::string, std::string>& query);
    // GET "/reports/register-sales" ("devices.pair"): the consolidated documents of every register, filtered and
    // paged, with the register choices; with "document_id", that one document with its lines.
    nlohmann::json registerSales(const std::string& deviceToken, const std::string& sessionToken,
                                 const std::map<std::string, std::string>& query);

    // ---- Marketplace subscription (simulator_subscription.cpp) ----

    // GET "subscription-<kind>" of the workspace ("summary", "history", "packs", "pack", "order",
    // "payment-status") with their queries.
    nlohmann::json subscriptionRead(const std::string& deviceToken, const std::string& sessionToken,
                                    const std::string& kind, const std::map<std::string, std::string>& query);
    // POST "subscription-checkout": billing details, payment methods and a one-time checkout token.
    nlohmann::json subscriptionCheckout(const std::string& deviceToken, const std::string& sessionToken,
                                        const nlohmann::json& body);
    // The demo payment page's "Payer": marks the order paid; false for an unknown or already settled order.
    bool payDemoOrder(std::int64_t orderId);

    // ---- Marketplace finance (simulator_finance.cpp) ----

    // GET "wallet", "wallet-requests" ("page", "status"), "wallet-deposits" ("page"), "payment-settings" and
    // "social-profiles".
    nlohmann::json financeRead(const std::string& deviceToken, const std::string& sessionToken, const std::string& kind,
                               const std::map<std::string, std::string>& query);
    // POST "payment-pin": the withdrawal code saved, or reset with the vendor password and a code sent by e-mail
    // (printed on the console in its place).
    nlohmann::json paymentPin(const std::string& deviceToken, const std::string& sessionToken,
                              const nlohmann::json& body);
    // The demo withdrawal code and vendor account password, printed at each start like the demo sign-ins.
    std::pair<std::string, std::string> financeDemoSecrets();

private:
    void ensureFinance();
    nlohmann::json financeState();
    void saveFinanceState(const nlohmann::json& state);
    nlohmann::json applyFinanceAction(const std::string& action, const nlohmann::json& request);
    void announceEmail(const std::string& otp, std::int64_t expiresAt);
    struct SubscriptionDemo;
    nlohmann::json applySubscriptionAction(const std::string& action, const nlohmann::json& request);
    SubscriptionDemo& subscriptionDemo();

    struct Device {
        std::string id;
        std::string name;
        std::string publicKey;
        nlohmann::json registerObject;
        std::int64_t lastSequence = 0;
    };
    struct Session {
        std::string employeeId;
        std::string username;
        std::string displayName;
        nlohmann::json permissions;
    };

    void ensureRegisterAccounts();
    void requireOwnerPassword(const Session& owner, const nlohmann::json& body);
    void restoreShop();
    // The pairing of a register account's own code (under the lock): its device is a further register.
    std::optional<nlohmann::json> pairAccountCode(const std::string& codeHash, const std::string& deviceName,
                                                  const std::string& publicKey);
    bool deviceRevoked(const std::string& deviceId);
    bool pushesRefused(const std::string& deviceId);
    // The register a sign-in answers: a register account's own (non-primary), else the device's.
    nlohmann::json loginRegister(const std::string& deviceId, const nlohmann::json& deviceRegister,
                                 const std::string& employeeId, const std::string& username);
    nlohmann::json controlDevice(const nlohmann::json& body, const char* column);
    struct Device;
    struct Session;
    struct SoldLine {
        std::string variantId;
        std::int64_t quantityMilli = 0;
        std::int64_t amountXof = 0;
    };
    void ensureReportTables();
    // One "sale" movement per line, in the transaction of the sale's event.
    void recordSaleMovements(const std::string& deviceId, const std::string& actor, const std::string& receiptNumber,
                             const std::string& customerName, const std::vector<SoldLine>& lines);
    // What the register sales journal shows of a document beyond its account: who recorded it and its lines.
    void recordReportDocument(const std::string& documentId, const std::string& employeeName,
                              const nlohmann::json& lines);

    void ensureMarketplaceRelay();
    void ensureWorkspace();
    void requireCatalogManager(const std::string& deviceToken, const std::string& sessionToken);
    nlohmann::json workspaceSubscription();
    nlohmann::json workspaceProductRows();
    nlohmann::json applyWorkspaceAction(const std::string& action, const nlohmann::json& request);
    nlohmann::json applyDeliveryAction(const std::string& action, const nlohmann::json& request);
    nlohmann::json deliveryState();
    nlohmann::json applyCommunityAction(const std::string& action, const nlohmann::json& request);
    nlohmann::json communityState();
    void saveCommunityState(const nlohmann::json& state);
    void saveDeliveryState(const nlohmann::json& state);
    // "chat.send" and "chat.delete" on the demo conversations; a chat upload's message with its stored file.
    nlohmann::json applyChatAction(const std::string& action, const nlohmann::json& request);
    nlohmann::json applyChatUpload(const nlohmann::json& metadata, const std::string& fileName,
                                   const std::string& mediaKey, const std::string& mime);
    void recordUploadOperation(const std::string& operationId, const std::string& createdAt,
                               const std::string& fileName, const nlohmann::json& receipt);
    // The product editor's side (simulator_product_form.cpp): the demo products' full forms, the choice lists,
    // and product.save applied to them.
    void ensureProductDetails();
    nlohmann::json productFormOptions();
    std::optional<nlohmann::json> productDetails(std::int64_t id);
    nlohmann::json applyProductSave(const nlohmann::json& request);
    void ensureManagement();
    nlohmann::json storeSettingsAnswer();
    nlohmann::json applyStoreSave(const nlohmann::json& request);
    nlohmann::json applyCouponDelete(const nlohmann::json& request);
    nlohmann::json applyCouponSave(const nlohmann::json& request);
    void ensureMessaging();
    void ensureNotifications();
    nlohmann::json notificationItems();
    // The badge block {"revision", "unread", "seen_until"}; `counts`: as the message counts carry it.
    nlohmann::json notificationBadge(bool counts);
    std::string notificationValidator(const nlohmann::json& items);
    nlohmann::json notificationAnswer(const nlohmann::json& badge);
    void ensureChatScreenDemo();
    nlohmann::json messagingArea(const std::string& area, bool authorized);
    nlohmann::json messagingCounts(bool context);
    nlohmann::json marketplaceLink();
    // The device and session checks of a call that needs an employee signed in (under the lock).
    void requireSignedIn(const std::string& deviceToken, const std::string& sessionToken);
    // The same for an employee who may use the marketplace messaging ("catalog.manage" and "devices.pair").
    void requireMessaging(const std::string& deviceToken, const std::string& sessionToken);
    // The same for an employee who manages the stock.
    void requireStockManager(const std::string& deviceToken, const std::string& sessionToken);
    void ensureDocumentTables();
    nlohmann::json businessProfileObject();
    // The bootstrap with the shop's default capabilities.
    nlohmann::json shopBootstrap(const std::string& deviceToken, const std::string& sessionToken);

    void prepareFolder();
    void createShop();
    void loadSecrets();
    void issuePairingCodes();
    void ensureTrackedProduct();
    void ensureExtraProducts();
    // The catalogue commands' table and the demo's marketplace products and categories.
    void ensureCatalogueCommands();
    // What the registers read of a product besides its stored snapshot: its categories by name (as they are
    // named now), its origin ("local" unless stored) and whether its cost is known.
    static void decorateProduct(nlohmann::json& product, const nlohmann::json& categories);
    nlohmann::json applyCatalogCommand(const std::string& deviceId, const nlohmann::json& permissions,
                                       const std::string& path, const nlohmann::json& body);
    // The device and the employee's permissions of a signed-in call (under the lock).
    std::pair<std::string, nlohmann::json> signedInEmployee(const std::string& deviceToken,
                                                            const std::string& sessionToken);

    Device requireDevice(const std::string& token);
    Session requireSession(const Device& device, const std::string& token, const char* permission = nullptr);
    std::string meta(const std::string& key);
    std::optional<std::string> optionalMeta(const std::string& key);
    void requireWarehouse(const std::string& warehouseId);
    void setMeta(const std::string& key, const std::string& value);
    std::int64_t nextCounter(const std::string& key);
    nlohmann::json product(const std::string& variantId);
    void saveProduct(nlohmann::json snapshot);
    nlohmann::json catalogPage(std::int64_t after);
    nlohmann::json quotaObject(const std::string& quotaId);
    nlohmann::json deviceQuotas(const std::string& deviceId);
    void grantQuota(const std::string& deviceId, std::size_t productIndex, std::int64_t grantedMilli,
                    const std::string& status);
    nlohmann::json processEvent(const Device& device, const nlohmann::json& envelope);
    nlohmann::json acceptEvent(const Device& device, const nlohmann::json& body, std::string& rejection);
    std::string takeUnits(const std::string& variantId, const nlohmann::json& product, const nlohmann::json& line,
                          std::int64_t quantity, const std::string& stockMode,
                          std::vector<std::pair<std::string, std::string>>& taken);
    nlohmann::json document(const std::string& saleId);
    void saveDocument(nlohmann::json account);

    StoreOptions _options;
    std::mutex _mutex;
    std::unique_ptr<SQLite::Database> _db;
    std::unique_ptr<DeviceKeys> _signingKey; // signs the offline leases
    std::string _signingPublicKey;
    std::vector<std::string> _pairingCodes;
    std::vector<DemoCredential> _credentials;
    bool _created = false;
    int _failedPairings = 0;
    int _storedEvents = 0;
    std::vector<std::string> _scriptedReceipts;
    int _messagingFailuresLeft = 0;
    std::string _messagingDemoToken;
    std::shared_ptr<SubscriptionDemo> _subscription;
    // The bootstrap's count of active products per category, counted again only after a product changed (a
    // large catalogue is not walked for every bootstrap).
    std::optional<std::map<std::string, std::int64_t>> _categoryCounts;
    // The canonical texts of the catalogue pages served since the catalogue last changed, by the cursor each
    // follows. `state` is what they were made from: the generation, the categories (whose names the items carry)
    // and the highest catalogue sequence, which every change of a product raises.
    struct CatalogPageTexts {
        std::string state;
        std::map<std::int64_t, std::string> pages;
    };
    CatalogPageTexts _catalogPageTexts;
    // The canonical text of each product as the pages carry it (with its categories' names), by its catalogue
    // sequence, which every change of a product raises; `state` is the generation and the categories they were
    // made with. A page made again after a sale then reads one product anew, not five hundred.
    struct CatalogItemTexts {
        std::string state;
        std::unordered_map<std::int64_t, std::string> items;
    };
    CatalogItemTexts _catalogItemTexts;
    // The canonical text of catalogPage(after), joined from the products' texts.
    std::string catalogPageText(std::int64_t after);
};

} // namespace tlr::sim
