#include "tellaro_controller/store_controller.h"

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/catalog_search_index.h"
#include "tellaro_controller/customer_search_index.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"
#include "tlr_local_database/catalog_cache.h"
#include "tlr_local_database/document_account_cache.h"
#include "tlr_local_database/document_history.h"

#include <QCoro/QCoroFuture>
#include <QLoggingCategory>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>

Q_DECLARE_LOGGING_CATEGORY(lcController)

namespace tlr {

namespace {

const char* const kServerRequired = TLR_TR("Reconnectez le serveur local pour accéder à la caisse.");
const char* const kSessionExpired = TLR_TR("La session a expiré. Connectez-vous à votre compte employé.");
const char* const kDisconnected = TLR_TR("Caisse déconnectée : {0}");
const char* const kReachable = TLR_TR("Serveur local joignable. Synchronisation à reprendre : {0}");
const char* const kJournalRead = TLR_TR("La lecture de la base de cette caisse a échoué. Vérifiez son espace disque.");

// A synchronisation failure that means the journal cannot be trusted against the server any more.
bool isLockCode(const std::string& code) {
    return code == "restored_database_detected" || code == "server_epoch_changed" || code == "sequence_gap" ||
           code == "identity_collision";
}

std::optional<std::string> domainCode(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const DomainError& error) {
        return error.code();
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> apiCode(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiFailure& error) {
        return error.code();
    } catch (...) {
        return std::nullopt;
    }
}

bool isApiCode(const std::exception& failure, const char* code) {
    const auto* api = dynamic_cast<const ApiFailure*>(&failure);
    return api != nullptr && api->code() == code;
}

bool nonEmptyText(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

QCoro::Task<> runQuietly(QCoro::Task<> task) {
    try {
        co_await task;
    } catch (...) {
    }
}

DomainError addressChanged() {
    return DomainError("server_address_changed", TLR_TR("La connexion a changé. Reprenez le contrôle du serveur."));
}

// The server's "/health" as the client's worker thread read it, and the time its reply carried.
struct FetchedIdentity {
    nlohmann::json identity;
    std::optional<StoreClient::ServerTimeMark> serverTime;
};

QCoro::Task<> fetchIdentity(StoreClient* worker, std::shared_ptr<FetchedIdentity> fetched) {
    const std::optional<StoreClient::ServerTimeMark> before = worker->serverTimeMark();
    std::exception_ptr failure;
    try {
        fetched->identity = co_await worker->get(QString::fromUtf8("/health"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (const std::optional<StoreClient::ServerTimeMark> after = worker->serverTimeMark(); after != before) {
        fetched->serverTime = after;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// A plain function, so that the job is no coroutine lambda.
StoreClient::WorkerJob identityJob(std::shared_ptr<FetchedIdentity> fetched) {
    return [fetched = std::move(fetched)](StoreClient& worker) {
        return fetchIdentity(&worker, fetched);
    };
}

// "/health" read on the client's worker thread: the reply's pieces and its parse never reach this thread. Its time
// is the server's, as that of a reply the client read itself.
QCoro::Task<nlohmann::json> identityOnWorker(QPointer<StoreClient> client) {
    auto fetched = std::make_shared<FetchedIdentity>();
    std::exception_ptr failure;
    try {
        co_await client->onWorker(identityJob(fetched));
    } catch (...) {
        failure = std::current_exception();
    }
    if (fetched->serverTime && client) {
        client->takeServerTime(*fetched->serverTime);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    nlohmann::json identity = std::move(fetched->identity);
    co_return identity;
}

DomainError addressChangedDuringOperation() {
    return DomainError("server_address_changed",
                       TLR_TR("La connexion a changé. Reprenez l’opération avec le serveur actuel."));
}

} // namespace

// ---- Identity ----

QCoro::Task<nlohmann::json> StoreController::_readServerIdentity(QPointer<StoreClient> client, bool onWorker) {
    if (!client) {
        throw addressChanged();
    }
    nlohmann::json identity;
    if (onWorker) {
        identity = co_await identityOnWorker(client);
    } else {
        const QString path = QStringLiteral("/health");
        identity = co_await client->get(path);
    }
    if (!identity.is_object() || !nonEmptyText(identity, "server_id") || !nonEmptyText(identity, "epoch") ||
        !nonEmptyText(identity, "signing_public_key")) {
        throw DomainError("server_protocol", TLR_TR("Le serveur ne renvoie pas une identité Tellaro valide."));
    }
    co_return identity;
}

bool StoreController::_sameShop(const nlohmann::json& record, const nlohmann::json& identity) {
    return textMember(identity, "server_id") == textMember(record, "server_id") &&
           textMember(identity, "signing_public_key") == textMember(record, "server_public_key");
}

QCoro::Task<> StoreController::_verifyHealth(QPointer<StoreClient> client, bool onWorker) {
    if (!_connection) {
        throw DomainError("server_required", kServerRequired);
    }
    QPointer<StoreController> self(this);
    const std::uint64_t serial = _clientSerial;
    const bool current = client && client.data() == _client.get();
    _lastHealthCheck = clock().nowUtc();
    const nlohmann::json identity = co_await _readServerIdentity(client, onWorker);
    if (!self || _serverTransition || !current || serial != _clientSerial || !_connection) {
        throw addressChanged();
    }
    const nlohmann::json& record = *_connection;
    const bool sameShop = _sameShop(record, identity);
    if (sameShop && textMember(identity, "epoch") == textMember(record, "epoch")) {
        co_return;
    }
    _locked = true;
    _identityLocked = true;
    _restoredServer = sameShop;
    if (_restoredServer) {
        _reassociationAddress = serverAddress();
    }
    throw DomainError("server_identity_changed",
                      TLR_TR("Cette adresse appartient à un autre serveur ou à une restauration différente. "
                             "L’identité de cette caisse est conservée."));
}

QCoro::Task<> StoreController::requireLocalServer() {
    if (!_client || _locked || _serverTransition) {
        throw DomainError("server_required", kServerRequired);
    }
    QPointer<StoreController> self(this);
    const std::uint64_t serial = _clientSerial;
    std::exception_ptr failure;
    try {
        co_await _verifyHealth(QPointer<StoreClient>(_client.get()));
        if (!self || _disposed || _serverTransition || serial != _clientSerial) {
            throw addressChangedDuringOperation();
        }
        _serverOk = true;
        _serverError.reset();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (self && !_disposed && !_serverTransition && serial == _clientSerial) {
            handleServerFailure(failure);
        }
        std::rethrow_exception(failure);
    }
}

// ---- Connection check ----

QCoro::Task<> StoreController::checkConnection() {
    if (!_client || _checkingConnection || _serverTransition) {
        co_return;
    }
    QPointer<StoreController> self(this);
    FlagGuard checking(this, &StoreController::_checkingConnection);
    const bool troubled = !(_serverOk && !_serverError);
    try {
        co_await requireLocalServer();
        if (self && troubled) {
            _error.reset();
        }
    } catch (...) {
        // The guard has handled and reported it.
    }
}

// ---- Refresh ----

namespace {

// Completes the follow-up of a round on every way out of it, unless the round handed it to the follow-up.
struct FollowUpRelease {
    std::shared_ptr<RefreshCompleter> done;
    ~FollowUpRelease() {
        if (done) {
            done->complete();
        }
    }
};

// Completes the waiters of a round's push once, at the latest when the round ends (however it ends).
struct PushRelease {
    std::shared_ptr<RefreshCompleter> done;
    void complete() {
        if (const auto waiting = std::exchange(done, nullptr)) {
            waiting->complete();
        }
    }
    ~PushRelease() { complete(); }
};

} // namespace

QCoro::Task<> StoreController::refresh(bool force) {
    // A forced refresh asked while a round runs may come after that round's push (a sale just recorded):
    // it waits for one more round, run as soon as the current one ends. However many ask meanwhile, they
    // share that one extra round.
    if (force && _refreshing && _refreshFollowUp) {
        _refreshAgain = true;
        const std::shared_ptr<RefreshCompleter> followUp = _refreshFollowUp;
        co_await followUp->wait();
        co_return;
    }
    co_await _refreshRound(force);
}

QCoro::Task<> StoreController::_refreshFollowUpRound(std::shared_ptr<RefreshCompleter> done) {
    co_await refresh(true);
    done->complete();
}

QCoro::Task<> StoreController::_refreshRound(bool force) {
    if (!_client || _locked || _serverTransition || _refreshing) {
        if (force && !_refreshing) {
            // No round can push now: whoever waits for one goes on without it.
            PushRelease{std::exchange(_nextRoundPushed, nullptr)}.complete();
        }
        co_return;
    }
    if (!force && (_busy || clock().monotonicMicros() < _nextRefreshAt)) {
        co_return;
    }
    QPointer<StoreController> self(this);
    PushRelease pushed{std::exchange(_nextRoundPushed, nullptr)};
    const auto completer = std::make_shared<RefreshCompleter>();
    _refreshCompleter = completer;
    FollowUpRelease followUp{std::make_shared<RefreshCompleter>()};
    _refreshFollowUp = followUp.done;
    _refreshAgain = false;
    FlagGuard refreshing(this, &StoreController::_refreshing);
    _refreshClientSerial = _clientSerial;
    notifyListeners();

    const QPointer<StoreClient> client(_client.get());
    const std::shared_ptr<StoreSynchronizer> synchronizer = _synchronizer;
    bool identityPassed = false;
    std::exception_ptr failure;
    try {
        // With a session, on the client's worker thread, which the round's synchronisation uses next (and no other
        // work of the client holds while a round runs); a register without one never starts that thread.
        co_await _verifyHealth(client, _session.has_value());
        if (!self) {
            throw addressChanged();
        }
        identityPassed = true;
        _serverOk = true;
        _serverError.reset();
        if (synchronizer) {
            co_await _pushOutbox(synchronizer);
            // A document waiting for its push has the server's answer now; the rest of the round and its
            // readings go on after it.
            pushed.complete();
            if (!self) {
                throw addressChanged();
            }
            if (_session) {
                nlohmann::json bootstrap = co_await synchronizer->refresh();
                if (!self) {
                    throw addressChanged();
                }
                _bootstrap = std::move(bootstrap);
            }
        }
        if (_updatesReady) {
            (void)runQuietly(updates().useAutomaticSite(updateSiteFromPlatform()));
        }
        _failureCount = 0;
        _nextRefreshAt = 0;
        _error.reset();
    } catch (...) {
        failure = std::current_exception();
    }
    pushed.complete();
    if (!self) {
        completer->complete();
        co_return;
    }

    if (failure) {
        if (identityPassed) {
            // Only a second identity check tells a lost server from a call that failed on its own.
            if (isConnectionFailure(failure)) {
                std::exception_ptr second;
                try {
                    co_await _verifyHealth(client);
                } catch (...) {
                    second = std::current_exception();
                }
                if (!self) {
                    completer->complete();
                    co_return;
                }
                if (second) {
                    _serverOk = false;
                    _serverError = friendlyError(second);
                } else {
                    _serverOk = true;
                    _serverError.reset();
                }
            }
        } else {
            _serverOk = false;
            _serverError = friendlyError(failure);
        }
        if (!_serverOk) {
            handleServerFailure(failure);
        }
        const auto code = domainCode(failure);
        if (code && isLockCode(*code)) {
            _locked = true;
        }
        if (apiCode(failure) == std::optional<std::string>("session_expired")) {
            _session.reset();
            if (_client) {
                _client->setEmployeeSession(std::nullopt);
            }
        }
        ++_failureCount;
        const std::int64_t waitSeconds = std::min<std::int64_t>(std::int64_t(1) << std::min(_failureCount, 6), 60) +
                                         _services.random->boundedInt(0, 2);
        _nextRefreshAt = clock().monotonicMicros() + waitSeconds * 1'000'000;
        if (identityPassed && _serverOk) {
            _error = fillPlaceholders(QString::fromUtf8(kReachable), {friendlyError(failure)});
        } else {
            _error = _serverError ? *_serverError : friendlyError(failure);
        }
    }

    bool readFailed = false;
    try {
        co_await reloadLocal();
    } catch (const std::exception& error) {
        qCWarning(lcController) << "reading the journal failed:" << error.what();
        readFailed = true;
    } catch (...) {
        readFailed = true;
    }
    if (!self) {
        completer->complete();
        co_return;
    }
    if (readFailed && !_error) {
        _error = QString::fromUtf8(kJournalRead);
    }
    refreshing.clear();
    _refreshClientSerial = 0;
    if (_refreshCompleter == completer) {
        _refreshCompleter.reset();
    }
    if (_refreshFollowUp == followUp.done) {
        _refreshFollowUp.reset();
    }
    completer->complete();
    notifyListeners();
    if (self && std::exchange(_refreshAgain, false)) {
        (void)_refreshFollowUpRound(std::exchange(followUp.done, nullptr));
    }
}

// ---- Local views ----

namespace {

// Which lists a reading takes again: those whose tables moved since the last reading of this journal (all of
// them on the first reading, after a reopening, or when a write could not be placed in a table).
struct ListsToRead {
    bool catalog = true;
    bool quotas = true;
    bool documents = true;
    bool customers = true;
    bool receivables = true;
    bool dashboard = true;
    bool outbox = true;
    bool conflicts = true;
    bool meta = true;
};

std::uint64_t counterOf(const LocalStore::ChangeCounters& counters, std::string_view table) {
    const auto it = counters.find(table);
    return it == counters.end() ? 0 : it->second;
}

bool movedAny(const LocalStore::ChangeCounters& now, const LocalStore::ChangeCounters& last,
              const std::vector<std::string_view>& tables) {
    for (const std::string_view table : tables) {
        if (counterOf(now, table) != counterOf(last, table)) {
            return true;
        }
    }
    return false;
}

ListsToRead listsToRead(const LocalStore::ChangeCounters& now, const std::optional<LocalStore::ChangeCounters>& last,
                        bool newDay) {
    ListsToRead read;
    if (!last || movedAny(now, *last, {""})) {
        return read;
    }
    read.catalog = movedAny(now, *last, {"catalog"});
    read.quotas = movedAny(now, *last, {"local_quotas"});
    read.documents = movedAny(now, *last, {"local_sales", "document_accounts"});
    // The directory's rows move only with a document that names a customer.
    read.customers = movedAny(now, *last, {"customer_directory", "directory_documents"});
    read.receivables = movedAny(now, *last, {"local_sales", "document_accounts", "pending_document_payments"});
    // Today's figures also change with the day, and with the payments the server reports.
    read.dashboard = read.receivables || newDay || movedAny(now, *last, {"document_payment_cache", "device_state"});
    read.outbox = movedAny(now, *last, {"device_event_outbox", "outbox_units"});
    read.conflicts = movedAny(now, *last, {"local_sales"});
    read.meta = movedAny(now, *last, {"device_state"});
    return read;
}

// Takes `fresh` in place of `kept` when it differs; answers whether it did. What it replaces goes to `discarded`,
// to be freed away from the interface thread.
template <typename T> bool take(T& kept, std::optional<T>& fresh, std::vector<std::shared_ptr<void>>& discarded) {
    if (!fresh || *fresh == kept) {
        if (fresh) {
            discarded.push_back(std::make_shared<T>(std::move(*fresh)));
        }
        return false;
    }
    discarded.push_back(std::make_shared<T>(std::move(kept)));
    kept = std::move(*fresh);
    return true;
}

// The catalogue held when a reading started: its rows, and the search and variant index built for them (none when
// they were not: they are folded again from `anySearch`, the search held then, whatever it was built for).
struct HeldCatalog {
    std::shared_ptr<const std::vector<CatalogProduct>> catalog;
    std::shared_ptr<const CatalogSearchIndex> search;
    std::shared_ptr<const CatalogVariantRows> variants;
    std::shared_ptr<const CatalogSearchIndex> anySearch;
};

// The journal's catalogue (or the rows of it changed since a revision) set beside the catalogue held: whether the
// journal holds the same, and when it does not, the catalogue to take in with its search (the texts of products
// that did not change kept) and its variant index. On a worker: at 100 000 products a comparison alone reads 90 MB
// and a folding holds a thread for hundreds of milliseconds.
struct CatalogFolding {
    // The journal holds the catalogue held at the start of the reading.
    bool same = false;
    // The changes could not be placed in the catalogue held (a product added, removed, or moved in the order): the
    // catalogue is to be read whole.
    bool unplaced = false;
    // The journal's catalogue revision the reading saw.
    std::int64_t revision = 0;
    std::shared_ptr<const std::vector<CatalogProduct>> catalog;
    std::shared_ptr<const CatalogSearchIndex> search;
    std::shared_ptr<const CatalogVariantRows> variants;
};

CatalogFolding wholeCatalog(const HeldCatalog& held, catalog_cache::CatalogChanges changes) {
    CatalogFolding folding;
    folding.revision = changes.revision;
    auto fresh = std::make_shared<const std::vector<CatalogProduct>>(std::move(changes.products));
    if (held.catalog && *fresh == *held.catalog) {
        folding.same = true;
        return folding;
    }
    auto index =
        held.anySearch ? std::make_shared<CatalogSearchIndex>(*held.anySearch) : std::make_shared<CatalogSearchIndex>();
    index->rebuild(*fresh);
    folding.search = std::move(index);
    folding.variants = std::make_shared<const CatalogVariantRows>(*fresh);
    folding.catalog = std::move(fresh);
    return folding;
}

// Names equal as the catalogue's order compares them (SQLite's NOCASE: ASCII letters folded, nothing else).
bool sortsEqual(std::string_view a, std::string_view b) {
    const auto folded = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return folded(x) == folded(y); });
}

// Whether `product`, read again, stays at `row` of the catalogue held. The catalogue is ordered by name alone: a
// product keeps its row when its name (a text) stays and no neighbour's name sorts equal to it, as between equal
// names the order is the journal's own.
bool keepsItsPlace(const std::vector<CatalogProduct>& held, std::size_t row, const CatalogProduct& product) {
    const std::string_view name = product.name();
    if (name.empty() || held[row].name() != name) {
        return false;
    }
    return (row == 0 || !sortsEqual(held[row - 1].name(), name)) &&
           (row + 1 == held.size() || !sortsEqual(held[row + 1].name(), name));
}

// The catalogue held with the rows changed since its revision put in their places: a sale moves one stock, and
// 100 000 products are neither parsed, compared nor folded again for it.
CatalogFolding patchedCatalog(const HeldCatalog& held, catalog_cache::CatalogChanges changes) {
    CatalogFolding folding;
    folding.revision = changes.revision;
    if (changes.products.empty() && changes.removed.empty()) {
        folding.same = true;
        return folding;
    }
    if (!changes.removed.empty() || !held.catalog) {
        folding.unplaced = true;
        return folding;
    }
    const std::vector<CatalogProduct>& catalog = *held.catalog;
    std::shared_ptr<const CatalogVariantRows> variants = held.variants;
    if (!variants) {
        variants = std::make_shared<const CatalogVariantRows>(catalog);
    }
    std::vector<std::size_t> rows;
    rows.reserve(changes.products.size());
    bool same = true;
    for (const CatalogProduct& product : changes.products) {
        const std::optional<std::size_t> row =
            product.hasVariantId() ? variants->rowOf(catalog, product.variantId()) : std::nullopt;
        if (!row || !keepsItsPlace(catalog, *row, product)) {
            folding.unplaced = true;
            return folding;
        }
        rows.push_back(*row);
        same = same && product == catalog[*row];
    }
    if (same) {
        folding.same = true;
        return folding;
    }
    auto patched = std::make_shared<std::vector<CatalogProduct>>(catalog);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        (*patched)[rows[i]] = std::move(changes.products[i]);
    }
    if (held.search && held.search->serves(*patched, rows)) {
        folding.search = held.search; // a stock or a price moved: nothing the search reads
    } else {
        auto index = held.anySearch ? std::make_shared<CatalogSearchIndex>(*held.anySearch)
                                    : std::make_shared<CatalogSearchIndex>();
        if (held.search) {
            index->refold(*patched, rows);
        } else {
            index->rebuild(*patched);
        }
        folding.search = std::move(index);
    }
    // Every row keeps its variant id.
    folding.variants = std::move(variants);
    folding.catalog = std::move(patched);
    return folding;
}

QFuture<CatalogFolding> wholeCatalogAside(HeldCatalog held, catalog_cache::CatalogChanges changes) {
    return QtConcurrent::run(QThreadPool::globalInstance(), &wholeCatalog, std::move(held), std::move(changes));
}

QFuture<CatalogFolding> catalogFoldedAside(HeldCatalog held, catalog_cache::CatalogChanges changes) {
    return QtConcurrent::run(QThreadPool::globalInstance(), changes.whole ? &wholeCatalog : &patchedCatalog,
                             std::move(held), std::move(changes));
}

// What is still due on the manual invoices among the receivables held, summed on a worker: after each sale the
// dashboard is read again, and walking 100 000 open documents would hold the interface thread while the cashier
// waits for the receipt. The entries are shared and never changed once made, so the worker reads them as they are,
// and its copy of the list lets go of them there. A document the sum refuses travels back as the failure it is.
struct UnpaidSum {
    std::int64_t xof = 0;
    std::exception_ptr failure;
};

UnpaidSum unpaidOf(const std::vector<SharedReceivable>& entries) {
    UnpaidSum sum;
    try {
        sum.xof = catalog_cache::invoiceUnpaid(entries);
    } catch (...) {
        sum.failure = std::current_exception();
    }
    return sum;
}

QFuture<UnpaidSum> unpaidAside(std::vector<SharedReceivable> entries) {
    return QtConcurrent::run(QThreadPool::globalInstance(),
                             [entries = std::move(entries)]() { return unpaidOf(entries); });
}

// What a reading that ends early (overtaken, its journal replaced, its controller gone) still holds of catalogues
// is handed to a worker: the last hold on 100 000 products would free them on the interface thread.
struct CatalogsLeftAside {
    HeldCatalog* held;
    std::optional<CatalogFolding>* folded;
    ~CatalogsLeftAside() {
        std::vector<std::shared_ptr<const void>> values{held->catalog, held->search, held->variants, held->anySearch};
        if (*folded) {
            values.insert(values.end(), {(*folded)->catalog, (*folded)->search, (*folded)->variants});
        }
        *held = {};
        folded->reset();
        values.erase(std::remove(values.begin(), values.end(), nullptr), values.end());
        if (!values.empty()) {
            QThreadPool::globalInstance()->start([kept = std::move(values)]() mutable { kept.clear(); });
        }
    }
};

template <typename T> std::shared_ptr<void> discardable(std::shared_ptr<const T> value) {
    return std::const_pointer_cast<T>(std::move(value));
}

// A job that only frees what it holds, on a thread of the global pool: neither the interface thread nor the
// journal's worker, where a sale would wait behind it (a catalogue of 100 000 products takes tens of milliseconds).
// A catalogue replaced is tens of megabytes at 100 000 products: what it freed is handed back to the system
// (glibc keeps a thread's freed memory in that thread's arena, the resident memory would stay at its peak).
struct Discard {
    std::vector<std::shared_ptr<void>> values;
    bool release = false;
    void operator()() {
        values.clear();
#if defined(__GLIBC__)
        if (release) {
            malloc_trim(0);
        }
#endif
    }
};

} // namespace

QCoro::Task<> StoreController::reloadLocal() {
    const std::shared_ptr<LocalStore> store = _localStore;
    if (!store) {
        co_return;
    }
    QPointer<StoreController> self(this);
    const std::uint64_t serial = _journalSerial;
    const std::uint64_t number = ++_readingsStarted;
    // The catalogue held now: the one read is set beside it on a worker, and taken in without a second comparison
    // only if no other catalogue was taken in meanwhile. When a reading of this journal left it, only the rows
    // changed since are read.
    HeldCatalog held;
    held.catalog = _catalog;
    held.anySearch = _catalogSearch;
    if (_catalogSearch && _catalogVariants && _catalogSearchRevision == _catalogRevision) {
        held.search = _catalogSearch;
        held.variants = _catalogVariants;
    }
    std::optional<std::int64_t> catalogSince;
    if (_catalogReadAt && _catalogReadAt->journal == serial && _catalogReadAt->catalog.lock() == _catalog) {
        catalogSince = _catalogReadAt->revision;
    }

    LocalStore::ChangeCounters counters = co_await store->changeCounters();
    if (!self || _disposed || serial != _journalSerial) {
        co_return;
    }
    const QDate today = clock().nowLocal().date();
    const std::optional<LocalStore::ChangeCounters> last =
        _readCountersSerial == serial ? _readCounters : std::optional<LocalStore::ChangeCounters>();
    const ListsToRead read = listsToRead(counters, last, today != _dashboardDay);
    // The kept lists read whole again for another journal, or after the journal was opened again.
    if (_keptPlacesSerial != serial || !last || counterOf(counters, "") != counterOf(*last, "")) {
        _receivablePlaces.invalidate();
        _customerPlaces.invalidate();
        _keptPlacesSerial = serial;
        // The catalogue too: a write this connection could not place may have bypassed its revisions.
        catalogSince.reset();
    }

    HistoryQuery standardQuery;
    standardQuery.pageSize = 8;
    standardQuery.receiptMode = "standard";
    HistoryQuery groceryQuery = standardQuery;
    groceryQuery.receiptMode = "grocery";
    HistoryQuery invoiceQuery;
    invoiceQuery.pageSize = 8;

    std::optional<CatalogFolding> folded;
    const CatalogsLeftAside leftAside{&held, &folded};
    std::optional<std::vector<nlohmann::json>> quotas;
    std::optional<std::vector<nlohmann::json>> standard;
    std::optional<std::vector<nlohmann::json>> grocery;
    std::optional<std::vector<nlohmann::json>> invoices;
    // What the kept lists no longer hold, freed away from the interface thread.
    std::vector<nlohmann::json> leftLists;
    std::vector<std::shared_ptr<void>> leftReceivables;
    std::optional<nlohmann::json> dashboard;
    std::optional<std::map<std::string, std::int64_t>> online;
    std::optional<std::set<std::string>> units;
    std::optional<std::int64_t> pending;
    std::optional<std::int64_t> conflicts;
    std::optional<std::optional<std::string>> cursor;
    std::optional<std::optional<std::string>> sequence;
    // Each list is read on its own: a document the rules refuse stops only the list that holds it, which keeps
    // what it showed; a failure of the journal itself (its file, its disk, its closing) stops the reading.
    const auto failed = [](const char* list) {
        try {
            throw;
        } catch (const DomainError& error) {
            if (error.code() == "journal_closed") {
                throw;
            }
            qCWarning(lcController) << "the list" << list << "was not read again:" << error.what();
        }
    };
    if (read.catalog) {
        try {
            catalog_cache::CatalogChanges changes = co_await store->catalogChangesSince(catalogSince);
            folded = co_await catalogFoldedAside(held, std::move(changes));
            if (folded->unplaced) {
                changes = co_await store->catalogChangesSince(std::nullopt);
                folded = co_await wholeCatalogAside(held, std::move(changes));
            }
        } catch (...) {
            // A catalogue comes only with its comparison and its search.
            folded.reset();
            failed("catalog");
        }
    }
    if (read.quotas) {
        try {
            quotas = co_await store->quotas();
        } catch (...) {
            failed("quotas");
        }
    }
    if (read.documents) {
        try {
            standard = (co_await DocumentHistory::historyPage(*store, "stock_sale", standardQuery)).items;
            grocery = (co_await DocumentHistory::historyPage(*store, "stock_sale", groceryQuery)).items;
            invoices = (co_await DocumentHistory::historyPage(*store, "manual_invoice", invoiceQuery)).items;
        } catch (...) {
            standard.reset();
            grocery.reset();
            failed("recent documents");
        }
    }
    // The receivables and the customers: whole the first time, then only the entries changed since, patched in
    // as soon as they are read (a reading that saw an earlier revision than the list is not taken). A list that
    // moved says so at once, whatever the rest of the reading does.
    if (!self || _disposed || serial != _journalSerial) {
        co_return; // the readings above were awaited: the controller may be gone
    }
    if (read.customers) {
        try {
            ListReading reading =
                co_await DocumentAccountCache::customerDirectorySince(*store, _customerPlaces.readFrom(_customers));
            if (self && !_disposed && serial == _journalSerial &&
                _customerPlaces.take(std::move(reading), _customers, leftLists)) {
                ++_localRevision;
                ++_customersRevision;
                // Folded now, with the reading: a picker opened next searches at once.
                (void)customerSearchIndex();
            }
        } catch (...) {
            failed("customers");
        }
    }
    if (!self || _disposed || serial != _journalSerial) {
        co_return;
    }
    if (read.receivables) {
        try {
            ReceivableReading reading =
                co_await DocumentAccountCache::receivableEntriesSince(*store, _receivablePlaces.readFrom(_receivables));
            if (self && !_disposed && serial == _journalSerial &&
                _receivablePlaces.take(std::move(reading), _receivables, leftReceivables)) {
                ++_receivablesState;
                ++_documentRevision;
                ++_localRevision;
            }
        } catch (...) {
            failed("receivables");
        }
    }
    if (!self || _disposed || serial != _journalSerial) {
        co_return;
    }
    if (read.dashboard) {
        try {
            // What is due on the invoices from the list held here: the list itself is not handed over.
            if (!_receivablesUnpaid || _receivablesUnpaid->state != _receivablesState) {
                const std::uint64_t summed = _receivablesState;
                const UnpaidSum unpaid = co_await unpaidAside(_receivables);
                if (unpaid.failure) {
                    std::rethrow_exception(unpaid.failure);
                }
                if (!self || _disposed || serial != _journalSerial) {
                    co_return;
                }
                _receivablesUnpaid = UnpaidHeld{summed, unpaid.xof};
            }
            const std::int64_t unpaidXof = _receivablesUnpaid->xof;
            dashboard = co_await store->dashboardFigures(unpaidXof);
        } catch (...) {
            failed("dashboard");
        }
    }
    if (read.outbox) {
        try {
            online = co_await store->pendingOnlineQuantities();
            units = co_await store->pendingTrackedUnitIdentifiers();
            pending = co_await store->pendingCount();
        } catch (...) {
            online.reset();
            units.reset();
            failed("pending events");
        }
    }
    if (read.conflicts) {
        try {
            conflicts = co_await store->conflictCount();
        } catch (...) {
            failed("conflicts");
        }
    }
    if (read.meta) {
        try {
            cursor.emplace(co_await store->meta("document_cursor"));
            sequence.emplace(co_await store->meta("sequence"));
        } catch (...) {
            cursor.reset();
            failed("journal state");
        }
    }
    if (!self || _disposed || serial != _journalSerial) {
        co_return; // read from a journal that is no longer the active one
    }
    if (number < _readingsTaken) {
        co_return; // a later reading has already given newer lists
    }

    // Each list read again is compared with the one shown: an unchanged list raises no revision.
    std::vector<std::shared_ptr<void>> discarded;
    // The documents' lists and counts are local lists too; the journal's cursor and sequence only documents.
    bool lists = take(_recentSales, standard, discarded);
    lists = take(_recentGrocerySales, grocery, discarded) || lists;
    lists = take(_recentManualInvoices, invoices, discarded) || lists;
    lists = (pending && *pending != _pendingCount) || lists;
    lists = (conflicts && *conflicts != _conflictCount) || lists;
    const bool documents =
        lists || (cursor && *cursor != _documentCursor) || (sequence && *sequence != _journalSequence);
    // Whether a catalogue is freed: its memory is handed back to the system.
    bool catalogFreed = false;
    bool catalogMoved = false;
    if (folded) {
        std::shared_ptr<const std::vector<CatalogProduct>> catalog = std::move(folded->catalog);
        std::shared_ptr<const CatalogSearchIndex> search = std::move(folded->search);
        std::shared_ptr<const CatalogVariantRows> variants = std::move(folded->variants);
        if (folded->same) {
            // The journal holds the catalogue held at the start; when another was taken in meanwhile, that one
            // is taken again (with its search when it had one built for it, else one is folded when asked for).
            catalog = held.catalog;
            search = held.search;
            variants = held.variants;
        }
        if (catalog != _catalog) {
            catalogFreed = true;
            discarded.push_back(discardable(std::exchange(_catalog, std::move(catalog))));
            discarded.push_back(discardable(std::exchange(_catalogSearch, std::move(search))));
            discarded.push_back(discardable(std::exchange(_catalogVariants, std::move(variants))));
            catalogMoved = true;
        }
        _catalogReadAt.emplace();
        _catalogReadAt->journal = serial;
        _catalogReadAt->revision = folded->revision;
        _catalogReadAt->catalog = _catalog;
    }
    if (held.catalog != _catalog || held.anySearch != _catalogSearch) {
        // This frame's own hold on what was held at its start goes too, so that it is freed on the worker.
        discarded.push_back(discardable(std::move(held.catalog)));
        discarded.push_back(discardable(std::move(held.anySearch)));
        discarded.push_back(discardable(std::move(held.search)));
        discarded.push_back(discardable(std::move(held.variants)));
    }
    held = {};
    folded.reset();
    bool local = catalogMoved || lists;
    local = take(_quotas, quotas, discarded) || local;
    local = take(_dashboard, dashboard, discarded) || local;
    local = take(_pendingOnlineQuantities, online, discarded) || local;
    local = take(_pendingUnitIdentifiers, units, discarded) || local;
    if (pending) {
        _pendingCount = *pending;
    }
    if (conflicts) {
        _conflictCount = *conflicts;
    }
    if (cursor) {
        _documentCursor = *cursor;
    }
    if (sequence) {
        _journalSequence = *sequence;
    }
    if (documents) {
        ++_documentRevision;
    }
    if (local) {
        ++_localRevision;
    }
    if (catalogMoved) {
        ++_catalogRevision;
        if (_catalogSearch && _catalogVariants) {
            _catalogSearchRevision = _catalogRevision;
        }
    }
    // A list that was refused is not read again until its tables move: it would be refused the same way.
    _readCounters = std::move(counters);
    _readCountersSerial = serial;
    _dashboardDay = today;
    _readingsTaken = std::max(_readingsTaken, number);
    if (!leftLists.empty()) {
        discarded.push_back(std::make_shared<std::vector<nlohmann::json>>(std::move(leftLists)));
    }
    std::move(leftReceivables.begin(), leftReceivables.end(), std::back_inserter(discarded));
    if (!discarded.empty()) {
        QThreadPool::globalInstance()->start(Discard{std::move(discarded), catalogFreed});
    }
}

std::shared_ptr<const CatalogSearchIndex> StoreController::catalogSearchIndex() const {
    if (!_catalogSearch || !_catalogVariants || _catalogSearchRevision != _catalogRevision) {
        // Not brought by a reading: the catalogue emptied with its journal, or one set in place by the test access.
        auto index = _catalogSearch ? std::make_shared<CatalogSearchIndex>(*_catalogSearch)
                                    : std::make_shared<CatalogSearchIndex>();
        index->rebuild(*_catalog);
        _catalogSearch = std::move(index);
        _catalogVariants = std::make_shared<const CatalogVariantRows>(*_catalog);
        _catalogSearchRevision = _catalogRevision;
    }
    return _catalogSearch;
}

std::shared_ptr<const CustomerSearchIndex> StoreController::customerSearchIndex() const {
    if (!_customerSearch || _customerSearchRevision != _customersRevision) {
        // Only the customers whose record changed are folded; the others are taken over from the index before.
        _customerSearch = std::make_shared<const CustomerSearchIndex>(_customers, _customerSearch.get());
        _customerSearchRevision = _customersRevision;
    }
    return _customerSearch;
}

const CatalogProduct* StoreController::catalogProductOf(std::string_view variant) const {
    (void)catalogSearchIndex();
    const std::optional<std::size_t> row = _catalogVariants->rowOf(*_catalog, variant);
    return row ? &(*_catalog)[*row] : nullptr;
}

std::vector<const CatalogProduct*> StoreController::catalogProductsOf(std::string_view variant) const {
    (void)catalogSearchIndex();
    std::vector<const CatalogProduct*> products;
    for (const std::size_t row : _catalogVariants->rowsOf(*_catalog, variant)) {
        products.push_back(&(*_catalog)[row]);
    }
    return products;
}

QCoro::Task<> StoreController::documentsSettled() {
    const std::shared_ptr<RefreshCompleter> settled = _documentsSettled;
    if (settled) {
        co_await settled->wait();
    }
}

// ---- Failures ----

void StoreController::handleServerFailure(const std::exception& failure) {
    if (_scanCompanion) {
        _scanCompanion->suspend(false);
    }
    if (isApiCode(failure, "session_expired")) {
        // The same employee signing in again carries on with the sale in progress.
        _endSession();
        _error = QString::fromUtf8(kSessionExpired);
        notifyListeners();
        return;
    }
    if (_session) {
        ++_sessionGeneration;
    }
    _serverOk = false;
    _session.reset();
    if (_client) {
        _client->setEmployeeSession(std::nullopt);
    }
    _serverError = friendlyError(failure);
    _error = fillPlaceholders(QString::fromUtf8(kDisconnected), {*_serverError});
    notifyListeners();
}

void StoreController::handleServerFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        handleServerFailure(error);
    } catch (...) {
        handleServerFailure(std::runtime_error("unknown failure"));
    }
}

void StoreController::_actionFailed(const std::exception_ptr& failure) {
    const auto code = apiCode(failure);
    if (isConnectionFailure(failure) ||
        (code && (*code == "database_unavailable" || *code == "session_expired" || *code == "device_unauthorized"))) {
        handleServerFailure(failure);
    }
    _error = friendlyError(failure);
}

void StoreController::_onClientFailure(std::uint64_t serial, const DomainError& failure) {
    if (_disposed || _serverTransition || serial != _clientSerial) {
        return; // about a client that is no longer the controller's, or during a change of server
    }
    // Within a refresh round, a lost call does not end the session by itself: the round checks the server
    // again and decides. An expired session there only drops the session token. The server's refusals of
    // the register or of its database keep ending the session at once. (Actions and the guard running
    // meanwhile on this client handle their own connection failures.)
    if (_refreshing && serial == _refreshClientSerial &&
        (isConnectionFailure(failure) || isApiCode(failure, "session_expired"))) {
        return;
    }
    handleServerFailure(failure);
}

// ---- Client and transitions ----

void StoreController::_closeClient() {
    _synchronizer.reset();
    _client.reset();
}

void StoreController::_openClient(std::unique_ptr<StoreClient> client) {
    _closeClient();
    if (!client) {
        client = _services.clientFactory(
            serverAddress(), toQString(textMember(_connection.value_or(nlohmann::json::object()), "certificate_pin")));
    }
    const std::uint64_t serial = ++_clientSerial;
    QPointer<StoreController> self(this);
    client->setOnFailure([self, serial](const DomainError& failure) {
        if (self) {
            self->_onClientFailure(serial, failure);
        }
    });
    if (_connection) {
        const auto token = _connection->find("device_token");
        if (token != _connection->end() && token->is_string()) {
            client->setDeviceToken(token->get<std::string>());
        }
    }
    _client.reset(client.release());
    std::string device;
    if (_connection) {
        device = textMember(*_connection, "device_id");
    }
    _synchronizer = _localStore ? _services.synchronizerFactory(_localStore, _client.get(), device) : nullptr;
}

StoreController::ServerTransition StoreController::_beginServerTransition(bool duringLogin) {
    const bool allowed = _connection && (_localStore || duringLogin) && (!_busy || duringLogin) && !_addingProfile &&
                         !_refreshing && !_serverTransition;
    if (!allowed) {
        throw DomainError("sync_busy", TLR_TR("Attendez la fin du contrôle ou de l’actualisation puis réessayez."));
    }
    return ServerTransition(this, *_connection);
}

// ---- Command ----

QCoro::Task<nlohmann::json> StoreController::command(QString path, nlohmann::json body) {
    QPointer<StoreController> self(this);
    co_await requireLocalServer();
    if (!self || !_serverOk || _locked || !_session || !_client) {
        throw DomainError("server_required", TLR_TR("Cette opération nécessite le serveur local."));
    }
    const QPointer<StoreClient> client(_client.get());
    nlohmann::json answer = co_await client->post(path, std::move(body));
    if (self) {
        co_await refresh(true);
    }
    co_return answer;
}

} // namespace tlr
