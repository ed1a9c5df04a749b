// The controller's marketplace services: the sealed messaging cache, the product and media thumbnail caches of
// the catalogue workspace (one of each kind, bound to a page's cache binding, the employee, the client and the
// sign-in), and the publication of the register's stock to the marketplace site, whose request waits in the
// journal until the marketplace answers for good.

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/domain_error.h"
#include "tlr_pos_offline/messaging_cache.h"

#include <QFuture>
#include <QPromise>
#include <QRegularExpression>
#include <QUrlQuery>

#include <QCoro/QCoroFuture>

#include <array>
#include <string_view>

namespace tlr {

namespace {

// A single journal key holds the request, so at most one publication can wait at a time.
// publishPlatformStock writes it before posting and empties it once the outcome is final.
constexpr const char* kStockRequestKey = "qvo.stock_publish.request";
// Prefix only: stockPath appends "resume" or "publish".
constexpr const char* kStockPath = "/integrations/solbury/stock/";
constexpr const char* kInvalidJson = TLR_TR("Les données reçues sont dans un format incorrect.");
constexpr const char* kSessionExpired = TLR_TR("Session expirée.");
constexpr const char* kServerRequired = TLR_TR("Connectez-vous pour publier le stock.");
constexpr const char* kOtherPending = TLR_TR("Reprenez la publication en attente.");
constexpr const char* kStillPending = TLR_TR("Publication à vérifier. Reprenez la même demande.");
constexpr const char* kReceiptInvalid = TLR_TR("Réponse de publication incohérente. Reprenez la demande.");
constexpr const char* kRejected = TLR_TR("Publication non appliquée. Actualisez la comparaison.");
constexpr const char* kConnectionClosed =
    TLR_TR("La connexion au serveur local a été interrompue. Réessayez ou vérifiez ses services sur le PC principal.");

// Refusals after which the same request can never succeed: a new comparison and confirmation are needed.
constexpr std::array<std::string_view, 6> kClearingCodes{"qvo_stock_changed",           "qvo_stock_identity",
                                                         "qvo_stock_preview_expired",   "qvo_stock_confirmation",
                                                         "qvo_stock_direction_changed", "invalid_request"};

// Raised for a stored request that parses as JSON but is not an object, for instance an array or a
// number.
[[noreturn]] void invalidJson() {
    throw DomainError("invalid_json", kInvalidJson);
}

// Declared without a body, so using the thumbnail code with a reference type that has no
// specialization below fails to compile.
template <typename Ref> struct ThumbnailKind;
template <> struct ThumbnailKind<MediaThumbnailRef> {
    // Name of the page member that pageBinding requires to be the integer 1 for this kind.
    static constexpr const char* protocolField = "media_thumbnail_protocol";
    // Hashed into the owner, which keeps the stored entries of media and product thumbnails apart
    // for the same employee and device.
    static constexpr const char* ownerKind = "media-thumbnails";
    static constexpr const char* path = "/integrations/solbury/workspace/media-thumbnail?";
};
template <> struct ThumbnailKind<ProductThumbnailRef> {
    static constexpr const char* protocolField = "thumbnail_protocol";
    static constexpr const char* ownerKind = "product-thumbnails";
    static constexpr const char* path = "/integrations/solbury/workspace/product-thumbnail?";
};

// Each reference type carries its own code and message, so shared template code still reports the
// error of the kind being loaded.
template <typename Ref> [[noreturn]] void failKind() {
    throw DomainError(Ref::errorCode, Ref::errorMessage);
}

// An absent key, an explicit null and a value that is not an object all come back as null. Callers
// can therefore test the type of the result directly, without a lookup that could throw.
nlohmann::json memberOrNull(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() ? nlohmann::json(nullptr) : *found;
}

// The binding and vendor of a page, checked; the error of the kind otherwise.
template <typename Ref> std::pair<std::string, std::int64_t> pageBinding(const nlohmann::json& page) {
    static const QRegularExpression bindingPattern(QStringLiteral("^[a-f0-9]{64}$"));
    const nlohmann::json binding = memberOrNull(page, "cache_binding");
    const nlohmann::json vendor = memberOrNull(page, "vendor_id");
    const nlohmann::json protocol = memberOrNull(page, ThumbnailKind<Ref>::protocolField);
    // The pattern is case-sensitive and anchored: a digest with uppercase letters or of 63
    // characters is refused.
    if (!binding.is_string() || !bindingPattern.match(QString::fromStdString(binding.get<std::string>())).hasMatch()) {
        failKind<Ref>();
    }
    // Vendor ids start at 1, so 0, -3 and the string "5" all fail here.
    if (!vendor.is_number_integer() || vendor.get<std::int64_t>() < 1) {
        failKind<Ref>();
    }
    // A floating 1.0 is refused as well, since it is not stored as an integer.
    if (!protocol.is_number_integer() || protocol.get<std::int64_t>() != 1) {
        failKind<Ref>();
    }
    return {binding.get<std::string>(), vendor.get<std::int64_t>()};
}

// Encoding each pair separately keeps a value from splitting the query: an "&" inside a value is
// written as %26.
QString queryText(const ThumbnailQuery& query) {
    QUrlQuery encoded;
    for (const auto& [name, value] : query) {
        encoded.addQueryItem(QString::fromStdString(name), QString::fromStdString(value));
    }
    return encoded.toString(QUrl::FullyEncoded);
}

// One download through the client the cache was made for; the reply must name the cache's binding.
template <typename Ref>
QCoro::Task<ProductImageData> fetchThumbnail(QPointer<StoreClient> client, std::string binding, std::int64_t vendorId,
                                             Ref reference) {
    // The pointer is guarded because the cache, and a download queued in it, can outlive the
    // client. A replaced client ends here instead of the request going out through another one.
    if (!client) {
        throw StoreConnectionFailure("server_connection_closed", kConnectionClosed, true);
    }
    const QString path = QString::fromLatin1(ThumbnailKind<Ref>::path) + queryText(reference.query());
    const nlohmann::json answer = co_await client->get(path);
    const nlohmann::json answered = memberOrNull(answer, "cache_binding");
    // Checked before the image is decoded, so a reply produced for another binding is never handed
    // to this cache.
    if (!answered.is_string() || answered.get<std::string>() != binding) {
        failKind<Ref>();
    }
    co_return reference.image(answer, vendorId);
}

// Lets the owner be hashed without a connection record: each missing field simply becomes null.
nlohmann::json recordValue(const std::optional<nlohmann::json>& record, const char* key) {
    return record ? memberOrNull(*record, key) : nlohmann::json(nullptr);
}

// Identifies whose thumbnails these are: the kind, server, epoch, device and employee. A change in
// any of them gives another hash, so thumbnailCacheFor no longer reuses the cache in the slot.
std::string ownerHash(const char* kind, const std::optional<nlohmann::json>& record, const nlohmann::json& employee) {
    const nlohmann::json owner{{"kind", kind},
                               {"server", recordValue(record, "server_id")},
                               {"epoch", recordValue(record, "epoch")},
                               {"device", recordValue(record, "device_id")},
                               {"employee", employee}};
    return contentHash(owner);
}

// Narrows an owner to one page binding and vendor. When the binding changes from one page to the
// next, the owner stays the same and the scope differs, which is what lets the purge in
// thumbnailCacheFor tell old entries from current ones.
std::string scopeHash(const std::string& owner, const std::string& binding, std::int64_t vendorId) {
    const nlohmann::json scope{{"owner", owner}, {"binding", binding}, {"vendor", vendorId}};
    return contentHash(scope);
}

// Null when nobody is signed in or the session has no employee id.
nlohmann::json employeeOf(const StoreController& controller) {
    return controller.session() ? memberOrNull(*controller.session(), "employee_id") : nlohmann::json(nullptr);
}

QString stockPath(bool resume) {
    return QString::fromLatin1(kStockPath) + (resume ? QStringLiteral("resume") : QStringLiteral("publish"));
}

// Whether the cache of the kind may still serve the sign-in, client and permissions it was made for.
bool thumbnailsActive(const QPointer<StoreController>& self, std::int64_t generation, std::uint64_t clientSerial,
                      const nlohmann::json& employee) {
    if (!self) {
        return false;
    }
    const StoreController& c = *self;
    return !c.disposed() && c.serverOk() && !c.locked() && c.sessionGeneration() == generation &&
           c.clientSerial() == clientSerial && c.session().has_value() && employeeOf(c) == employee &&
           c.can(QStringLiteral("devices.pair")) && c.can(QStringLiteral("catalog.manage"));
}

template <typename Ref>
ThumbnailCacheOptions<Ref> thumbnailOptions(QPointer<StoreController> self, QPointer<StoreClient> client,
                                            std::int64_t generation, std::uint64_t clientSerial,
                                            nlohmann::json employee, std::string binding, std::int64_t vendorId) {
    ThumbnailCacheOptions<Ref> options;
    // The values are captured as they were when the cache was made; reading them from the
    // controller later would compare the current state with itself.
    options.active = [self, generation, clientSerial, employee]() {
        return thumbnailsActive(self, generation, clientSerial, employee);
    };
    options.binding = binding;
    // The client, binding and vendor are copied into the coroutine's own parameters, so a download
    // under way does not depend on this lambda staying alive.
    options.fetch = [client, binding, vendorId](Ref reference) {
        return fetchThumbnail<Ref>(client, binding, vendorId, std::move(reference));
    };
    options.vendorId = vendorId;
    if (self) {
        options.clock = self->services().clock;
    }
    return options;
}

// Only an ApiFailure with a listed code counts. Any other exception, such as a lost connection,
// returns false because the server may still have received the request, which must then stay
// stored for a resend.
bool clearsTheRequest(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiFailure& error) {
        for (const auto code : kClearingCodes) {
            if (error.code() == code) {
                return true;
            }
        }
    } catch (...) {
    }
    return false;
}

// Prefers the server's own wording and falls back when "message" is missing or is not a string.
std::string answerMessage(const nlohmann::json& answer, const char* fallback) {
    const nlohmann::json message = memberOrNull(answer, "message");
    if (message.is_string()) {
        return message.get<std::string>();
    }
    return fallback;
}

bool isResumeOnly(const nlohmann::json& request) {
    // Only the JSON boolean true matches; 1, "true" and a missing member do not.
    return memberOrNull(request, "resume_only") == true;
}

// A resume request carries only the operation id and the flag.
bool isResumeOf(const nlohmann::json& request, const nlohmann::json& stored) {
    // With a stored operation id "a1", {"operation_id":"a1","resume_only":true} is accepted. A
    // third member makes it an ordinary request, which then has to equal the stored one.
    if (!request.is_object() || request.size() != 2 || !isResumeOnly(request)) {
        return false;
    }
    const nlohmann::json id = memberOrNull(request, "operation_id");
    // The string test comes first because two missing ids would both be null and compare equal.
    return id.is_string() && id == memberOrNull(stored, "operation_id");
}

// Takes shared ownership so the caches live until their closing has finished, even though the
// caller drops the task. Exceptions stop here because nobody awaits the result.
QCoro::Task<> closeQuietly(std::shared_ptr<MediaThumbnailCache> media,
                           std::shared_ptr<ProductThumbnailCache> products) {
    try {
        if (media) {
            co_await media->close();
        }
        if (products) {
            co_await products->close();
        }
    } catch (...) {
    }
}

} // namespace

// What one kind of thumbnail cache was opened for, and the call making one meanwhile.
template <typename Ref> struct ThumbnailSlot {
    std::shared_ptr<ThumbnailCache<Ref>> cache;
    // The fields from here to the generation describe the cache above and are compared on each
    // request; a single difference means a new cache is made.
    std::string binding;
    std::string owner;
    std::uint64_t clientSerial = 0;
    std::int64_t generation = 0;
    // Set while one call is making the cache. Other calls for the same kind await this future
    // instead of starting a second one.
    std::optional<QFuture<void>> making;
};

// Held through a shared pointer so that a coroutine suspended while making a cache can still reach
// its slot after the controller is gone.
struct MarketplaceCaches {
    std::shared_ptr<MessagingCache> messaging;
    // The journal the messaging cache was made for.
    std::uint64_t messagingJournal = 0;
    // Shared by concurrent callers so that only one of them reads or creates the key.
    std::optional<QFuture<std::shared_ptr<MessagingCache>>> messagingPending;
    ThumbnailSlot<MediaThumbnailRef> media;
    ThumbnailSlot<ProductThumbnailRef> products;

    template <typename Ref> ThumbnailSlot<Ref>& slot() {
        if constexpr (std::is_same_v<Ref, MediaThumbnailRef>) {
            return media;
        } else {
            return products;
        }
    }
};

namespace {

// Settles the promise of a call in flight on every exit.
template <typename T> class PromiseGuard {
public:
    explicit PromiseGuard(std::shared_ptr<QPromise<T>> promise) : _promise(std::move(promise)) {}
    PromiseGuard(const PromiseGuard&) = delete;
    PromiseGuard& operator=(const PromiseGuard&) = delete;
    // Runs on a normal return and on an exception alike; without it, callers awaiting the future
    // would stay suspended forever.
    ~PromiseGuard() {
        if (!_done) {
            _promise->finish();
        }
    }
    void done() { _done = true; }

private:
    std::shared_ptr<QPromise<T>> _promise;
    bool _done = false;
};

template <typename Ref> class MakingReset {
public:
    // The slot is a raw pointer into the caches, so the guard also holds the caches to keep that
    // pointer valid when its destructor runs.
    MakingReset(ThumbnailSlot<Ref>* slot, std::shared_ptr<MarketplaceCaches> keep)
        : _slot(slot), _keep(std::move(keep)) {}
    MakingReset(const MakingReset&) = delete;
    MakingReset& operator=(const MakingReset&) = delete;
    ~MakingReset() { _slot->making.reset(); }

private:
    ThumbnailSlot<Ref>* _slot;
    std::shared_ptr<MarketplaceCaches> _keep;
};

template <typename Ref>
QCoro::Task<std::shared_ptr<ThumbnailCache<Ref>>>
thumbnailCacheFor(StoreController* controller, std::shared_ptr<MarketplaceCaches> caches, nlohmann::json page);

} // namespace

// ---- Messaging cache ----

QCoro::Task<std::shared_ptr<MessagingCache>> StoreController::messagingCache() {
    QPointer<StoreController> self(this);
    if (!_marketplace) {
        _marketplace = std::make_shared<MarketplaceCaches>();
    }
    const auto caches = _marketplace;
    const auto store = _localStore;
    if (!store || _disposed) {
        co_return std::shared_ptr<MessagingCache>();
    }
    // The serial matters as much as the pointer: a cache made for an earlier journal must not be
    // returned for the current one.
    if (caches->messaging && caches->messagingJournal == _journalSerial) {
        auto copy = caches->messaging;
        co_return copy;
    }
    if (caches->messagingPending) {
        // Copied before waiting, because the call making the cache resets the optional before it
        // settles the promise.
        QFuture<std::shared_ptr<MessagingCache>> pending = *caches->messagingPending;
        co_await pending;
        // A failure of the call making it reaches every caller that waited for it.
        auto made = pending.result();
        co_return made;
    }
    auto promise = std::make_shared<QPromise<std::shared_ptr<MessagingCache>>>();
    promise->start();
    caches->messagingPending = promise->future();
    // Remembered before the first suspension, to detect afterwards that the journal was replaced
    // while the key was being read.
    const std::uint64_t journal = _journalSerial;
    const auto storage = _services.secureStorage;

    std::shared_ptr<MessagingCache> made;
    std::exception_ptr failure;
    try {
        std::optional<std::string> key = co_await storage->read(messagingCacheKey);
        // First use on this device, or an empty entry: a key is created. It is written before the
        // cache is built, so if the write fails no data gets sealed under a key that could not be
        // read back.
        if (!key || key->empty()) {
            std::string fresh = co_await MessagingCache::newKey();
            co_await storage->write(messagingCacheKey, fresh);
            key = fresh;
        }
        made = std::make_shared<MessagingCache>(store, *key);
    } catch (...) {
        // The exception is kept so that it can go both to the waiting callers and to this one.
        failure = std::current_exception();
    }
    // Cleared before the promise settles, so a later call never joins a finished attempt. After a
    // failure the next call therefore starts afresh.
    caches->messagingPending.reset();
    if (failure) {
        promise->setException(failure);
        promise->finish();
        std::rethrow_exception(failure);
    }
    // A journal replaced meanwhile gets its own cache on the next call.
    if (self && !_disposed && _localStore == store && _journalSerial == journal) {
        caches->messaging = made;
        caches->messagingJournal = journal;
    }
    // The waiters receive the cache even when it was not kept above.
    promise->addResult(made);
    promise->finish();
    co_return made;
}

// ---- Thumbnail caches ----

std::shared_ptr<ProductThumbnailCache> StoreController::productThumbnails() const {
    return _marketplace ? _marketplace->products.cache : nullptr;
}

std::shared_ptr<MediaThumbnailCache> StoreController::mediaThumbnails() const {
    return _marketplace ? _marketplace->media.cache : nullptr;
}

void StoreController::_closeThumbnailCaches() {
    if (!_marketplace) {
        return;
    }
    // A call making a cache meanwhile keeps its place in the slot; it finds the sign-in changed and stores
    // nothing.
    std::shared_ptr<MediaThumbnailCache> media = std::move(_marketplace->media.cache);
    std::shared_ptr<ProductThumbnailCache> products = std::move(_marketplace->products.cache);
    _marketplace->media.cache.reset();
    _marketplace->products.cache.reset();
    // The slot is already empty at this point, so a request arriving while the old caches drain
    // cannot pick them up.
    if (media || products) {
        // Closing marks both closed at once; the queued writes drain afterwards.
        (void)closeQuietly(std::move(media), std::move(products));
    }
}

void StoreController::_forgetMessagingCache() {
    if (_marketplace) {
        // A call making one meanwhile finds the journal replaced and keeps nothing.
        _marketplace->messaging.reset();
        _marketplace->messagingJournal = 0;
    }
}

QCoro::Task<std::shared_ptr<ProductThumbnailCache>> StoreController::thumbnailsFor(nlohmann::json page) {
    if (!_marketplace) {
        _marketplace = std::make_shared<MarketplaceCaches>();
    }
    // The task receives its own share of the caches, along with a raw controller pointer that it
    // guards itself.
    return thumbnailCacheFor<ProductThumbnailRef>(this, _marketplace, std::move(page));
}

QCoro::Task<std::shared_ptr<MediaThumbnailCache>> StoreController::mediaThumbnailsFor(nlohmann::json page) {
    if (!_marketplace) {
        _marketplace = std::make_shared<MarketplaceCaches>();
    }
    return thumbnailCacheFor<MediaThumbnailRef>(this, _marketplace, std::move(page));
}

namespace {

template <typename Ref>
QCoro::Task<std::shared_ptr<ThumbnailCache<Ref>>>
thumbnailCacheFor(StoreController* controller, std::shared_ptr<MarketplaceCaches> caches, nlohmann::json page) {
    QPointer<StoreController> self(controller);
    // A malformed page is refused before the slot is touched, so an existing cache stays usable.
    const std::pair<std::string, std::int64_t> checked = pageBinding<Ref>(page);
    const std::string binding = checked.first;
    const std::int64_t vendorId = checked.second;
    StoreClient* client = controller->client();
    if (client == nullptr || controller->disposed()) {
        throw DomainError("session_expired", kSessionExpired);
    }
    const QPointer<StoreClient> clientPointer(client);
    const std::uint64_t clientSerial = controller->clientSerial();
    const nlohmann::json employee = employeeOf(*controller);
    const std::string owner = ownerHash(ThumbnailKind<Ref>::ownerKind, controller->connection(), employee);

    // This reference stays valid across the suspensions below because the coroutine's own
    // parameter keeps the caches alive.
    auto& slot = caches->slot<Ref>();
    // One call at a time makes a cache of this kind; the others wait and then look again.
    while (slot.making) {
        // A copy, since the maker resets the slot's future on its way out.
        QFuture<void> making = *slot.making;
        co_await making;
        if (!self || controller->disposed()) {
            throw DomainError("session_expired", kSessionExpired);
        }
    }
    // Each field must match. If the same employee signs in again and opens the same page, binding
    // and owner are equal but the generation differs, so a new cache is made.
    if (slot.cache && !slot.cache->closed() && slot.binding == binding && slot.owner == owner &&
        slot.clientSerial == clientSerial && slot.generation == controller->sessionGeneration()) {
        auto copy = slot.cache;
        co_return copy;
    }

    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    slot.making = promise->future();
    // The waiters resume after this call has left the slot, whichever way it ends.
    PromiseGuard<void> settle(promise);
    MakingReset<Ref> makingReset(&slot, caches);

    const std::int64_t generation = controller->sessionGeneration();
    if (auto old = std::move(slot.cache)) {
        // This also wipes the future set above, so it is put back on the next line before anything
        // suspends. Otherwise another call could enter during the close and make a second cache.
        slot = {};
        slot.making = promise->future();
        co_await old->close();
        if (!self) {
            throw DomainError("session_expired", kSessionExpired);
        }
    }

    const std::string scope = scopeHash(owner, binding, vendorId);

    std::shared_ptr<MessagingCache> sealed;
    // Without a connection record, a textual employee id or a journal, the cache is still created,
    // only without sealed storage behind it.
    if (controller->connection() && employee.is_string() && controller->localStore()) {
        try {
            sealed = co_await controller->messagingCache();
        } catch (...) {
            // A key or journal problem must not prevent thumbnails from being shown, so the
            // failure is dropped and the cache is made without the sealed store.
            sealed = nullptr;
        }
        if (sealed) {
            try {
                co_await sealed->store()->purgeMessagingOwner(owner, scope);
            } catch (...) {
                // The older scopes go on a later call; the cache works without it.
            }
        }
    }
    // Closing the old cache, opening the sealed one and purging may all have suspended. If the
    // sign-in or client changed meanwhile, a cache made now would belong to the earlier one, so
    // the call fails and the slot stays empty.
    if (!self || controller->disposed() || controller->sessionGeneration() != generation ||
        controller->clientSerial() != clientSerial || controller->client() != clientPointer.data()) {
        throw DomainError("session_expired", kSessionExpired);
    }

    ThumbnailCacheOptions<Ref> options =
        thumbnailOptions<Ref>(self, clientPointer, generation, clientSerial, employee, binding, vendorId);
    options.cache = sealed;
    options.owner = owner;
    options.scope = scope;

    auto cache = ThumbnailCache<Ref>::create(std::move(options));
    // Nothing suspends between the check above and these assignments, so the slot never describes
    // a cache other than the one it holds.
    slot.cache = cache;
    slot.binding = binding;
    slot.owner = owner;
    slot.clientSerial = clientSerial;
    slot.generation = generation;
    co_return cache;
}

} // namespace

// ---- Stock publication ----

QCoro::Task<std::optional<nlohmann::json>> StoreController::pendingStockPublication() {
    const auto store = _localStore;
    if (!store) {
        co_return std::nullopt;
    }
    const std::optional<std::string> stored = co_await store->meta(kStockRequestKey);
    // An emptied entry means no request: publishPlatformStock clears it by writing an empty
    // string.
    if (!stored || stored->empty()) {
        co_return std::nullopt;
    }
    // Not JSON at all is the parser's own failure; JSON of another shape is ours.
    const nlohmann::json value = nlohmann::json::parse(*stored);
    if (!value.is_object()) {
        invalidJson();
    }
    co_return value;
}

// Stores the request, posts it, and removes it only after a final answer or a refusal that rules
// out a resend. Any other ending leaves it stored, so the same operation can be repeated or
// resumed.
QCoro::Task<nlohmann::json> StoreController::publishPlatformStock(nlohmann::json request) {
    QPointer<StoreController> self(this);
    co_await requireLocalServer();
    if (!self || _disposed || !_session || !_localStore) {
        throw DomainError("server_required", kServerRequired);
    }
    // Kept locally so that the later clearing goes to the journal that received the request, even
    // if the controller changes journal during the post.
    const auto store = _localStore;
    const std::string canonical = canonicalJson(request);
    const std::optional<nlohmann::json> pending = co_await pendingStockPublication();
    // Reading the pending request suspended, so the session and journal are checked again before
    // anything is written.
    if (!self || _disposed || !_session || store != _localStore) {
        throw DomainError("server_required", kServerRequired);
    }
    // The resume form of the stored request goes through and leaves the stored request as it is: it is the
    // request that a later resend must repeat.
    const bool resumesStored = pending && isResumeOf(request, *pending);
    // Canonical text is compared, so the same request with its members in another order still
    // counts as the same one.
    if (pending && !resumesStored && canonicalJson(*pending) != canonical) {
        throw DomainError("qvo_stock_pending", kOtherPending);
    }
    if (!resumesStored) {
        // Written before the post: if the program stops or the reply is lost, the journal still
        // holds exactly what was sent.
        co_await store->setMeta(kStockRequestKey, canonical);
    }
    // The request is already stored when this throws, so it can be sent again after reconnecting.
    if (!self || _disposed || !_client) {
        throw StoreConnectionFailure("server_connection_closed", kConnectionClosed, true);
    }

    const QPointer<StoreClient> client(_client.get());
    // The request itself selects the endpoint: with resume_only true it goes to
    // /integrations/solbury/stock/resume, otherwise to /integrations/solbury/stock/publish.
    const QString path = stockPath(isResumeOnly(request));
    nlohmann::json answer;
    std::exception_ptr failure;
    try {
        answer = co_await client->post(path, request);
    } catch (...) {
        // Kept for later because C++ does not allow co_await inside a catch handler, and clearing
        // the journal needs one.
        failure = std::current_exception();
    }
    if (failure) {
        if (clearsTheRequest(failure)) {
            co_await store->setMeta(kStockRequestKey, std::string());
        }
        std::rethrow_exception(failure);
    }

    const nlohmann::json status = memberOrNull(answer, "status");
    // The outcome is still open, so the stored request is left for a later resume.
    if (status == "pending") {
        throw DomainError("qvo_stock_pending", answerMessage(answer, kStillPending), true);
    }
    // A missing or unknown status proves nothing about the stock, so the request stays stored here
    // as well.
    if (status != "applied" && status != "rejected" && status != "cancelled") {
        throw DomainError("qvo_stock_receipt_invalid", kReceiptInvalid, true);
    }
    // Applied, rejected and cancelled are all final, so the entry is emptied and a new publication
    // becomes possible.
    co_await store->setMeta(kStockRequestKey, std::string());
    // Refreshes after a rejection or cancellation too, before the result is reported to the
    // caller.
    if (self && !_disposed) {
        co_await refresh(true);
    }
    if (status == "applied") {
        co_return answer;
    }
    // Reached for "rejected" and "cancelled": both surface as an error although the server
    // answered normally. The caller sees the server's message, or the request to refresh the
    // comparison when there is none.
    throw DomainError("qvo_stock_rejected", answerMessage(answer, kRejected));
}

} // namespace tlr
