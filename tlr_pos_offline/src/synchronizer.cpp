#include "tlr_pos_offline/synchronizer.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"
#include "tlr_contracts/product_image_data.h"
#include "tlr_contracts/sale_event.h"
#include "tlr_contracts/shop_bootstrap.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"
#include "tlr_local_database/catalog_cache.h"
#include "tlr_local_database/device_state.h"
#include "tlr_local_database/document_account_cache.h"
#include "tlr_local_database/local_store.h"
#include "tlr_pos_offline/store_client.h"

#include <QCoro/QCoroFuture>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QStringList>
#include <QThreadPool>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

Q_LOGGING_CATEGORY(lcSync, "tlr.sync")

namespace tlr {

using nlohmann::json;

namespace {

[[noreturn]] void failFormat() {
    throw DomainError("invalid_json", "Les données reçues sont dans un format incorrect.");
}

[[noreturn]] void failIncoherentAck() {
    throw DomainError("invalid_ack", "Accusé serveur incohérent. Événement conservé.");
}

[[noreturn]] void failCatalogPaging() {
    throw DomainError("catalog_paging", "Le serveur renvoie un catalogue incohérent. Actualisation à reprendre.", true);
}

// Resets a flag on every exit of the scope.
struct FlagGuard {
    explicit FlagGuard(bool& flag) : _flag(flag) { _flag = true; }
    ~FlagGuard() { _flag = false; }
    FlagGuard(const FlagGuard&) = delete;
    FlagGuard& operator=(const FlagGuard&) = delete;

private:
    bool& _flag;
};

// The cursor of a catalogue page as one query component: a text is percent-encoded, an integer written
// in decimal; anything else is not a cursor.
std::string cursorComponent(const json& cursor) {
    if (cursor.is_string()) {
        const QByteArray encoded = QUrl::toPercentEncoding(toQString(cursor.get_ref<const std::string&>()));
        return encoded.toStdString();
    }
    if (cursor.is_number_integer()) {
        return cursor.dump();
    }
    failFormat();
}

bool hasPermission(const json& bootstrap, std::string_view permission) {
    const auto it = bootstrap.find("permissions");
    if (it == bootstrap.end() || !it->is_array()) {
        return false;
    }
    for (const auto& p : *it) {
        if (p.is_string() && p.get_ref<const std::string&>() == permission) {
            return true;
        }
    }
    return false;
}

bool capability(const json& bootstrap, std::string_view name) {
    const auto it = bootstrap.find("capabilities");
    if (it == bootstrap.end() || !it->is_object()) {
        return false;
    }
    const auto c = it->find(std::string(name));
    return c != it->end() && c->is_boolean() && c->get<bool>();
}

std::vector<json> objectList(const json& value) {
    if (!value.is_array()) {
        failFormat();
    }
    std::vector<json> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        out.push_back(objectMap(item));
    }
    return out;
}

struct PendingEvent {
    std::string id;
    std::int64_t sequence = 0;
    json envelope;
};

PendingEvent pendingEvent(const json& row) {
    PendingEvent event;
    const json id = member(row, "event_id");
    event.id = id.is_string() ? id.get<std::string>() : std::string();
    event.sequence = checkedInt(member(row, "sequence"), "sequence", 1);
    const json stored = member(row, "envelope");
    event.envelope = stored.is_string() ? parseJson(stored.get_ref<const std::string&>()) : stored;
    if (!event.envelope.is_object()) {
        failFormat();
    }
    // The register vouches for what it sends: an envelope whose body no longer matches its hash was changed
    // behind the journal's back. It fails here ("payload_corrupt") and stays pending, rather than reaching the
    // server as a refused sale.
    (void)SaleEvent::fromJson(event.envelope);
    return event;
}

json pushBody(const json& envelope) {
    return json{{"events", json::array({envelope})}};
}

// The one acknowledgement of a push reply, which must be about the event just sent: an acknowledgement of
// another event would be applied to that one and leave this one pending for ever.
json acknowledgementOf(const json& reply, const PendingEvent& event) {
    const json acks = member(reply, "acknowledgements");
    if (!acks.is_array() || acks.size() != 1) {
        throw DomainError("invalid_ack", "Accusé manquant. La vente reste dans la file.");
    }
    const json& ack = acks.front();
    if (!ack.is_object()) {
        failFormat();
    }
    const json ackId = member(ack, "event_id");
    const json ackSequence = member(ack, "sequence");
    if (!ackId.is_string() || ackId.get<std::string>() != event.id || !ackSequence.is_number_integer() ||
        ackSequence.get<std::int64_t>() != event.sequence) {
        failIncoherentAck();
    }
    return ack;
}

std::int64_t firstSequence(const std::vector<json>& rows) {
    return checkedInt(member(rows.front(), "sequence"), "sequence", 1);
}

void checkEpoch(const json& bootEpoch, const std::optional<std::string>& epoch) {
    if (!epoch || !bootEpoch.is_string() || bootEpoch.get<std::string>() != *epoch) {
        throw DomainError("server_epoch_changed", "Le serveur a changé d’identité. Réconciliation requise.");
    }
}

// The journal's side of a bootstrap's checks, in one job of its worker: the journal's epoch is the bootstrap's,
// and the server knows no event beyond the journal's sequence. Returns the documents' cursor, which only the
// round's own document changes move: it is read once, here.
std::optional<std::string> checkedAgainstJournal(SQLite::Database& db, const json& bootEpoch,
                                                 const json& lastSequence) {
    checkEpoch(bootEpoch, device_state::meta(db, "epoch"));
    device_state::checkServerSequence(db, checkedInt(lastSequence, "last_sequence"));
    return device_state::meta(db, "document_cursor");
}

auto checkJob(const json& bootstrap) {
    return [epoch = member(bootstrap, "epoch"), sequence = member(bootstrap, "last_sequence")](SQLite::Database& db) {
        return checkedAgainstJournal(db, epoch, sequence);
    };
}

// The bootstrap's quotas stored, then the quotas as the journal holds them (for the acknowledgements, only with
// the right to sell): one job of the journal's worker.
auto quotasJob(std::vector<json> quotas, bool maySell) {
    return [quotas = std::move(quotas), maySell](SQLite::Database& db) {
        catalog_cache::cacheQuotas(db, quotas);
        return maySell ? catalog_cache::quotas(db) : std::vector<json>();
    };
}

// The members `names` of the bootstrap last kept, those of them it holds in a form the register reads.
json lastGoodMembers(SQLite::Database& db, const std::vector<std::string>& names) {
    json kept = json::object();
    const std::optional<std::string> stored = device_state::meta(db, "bootstrap");
    if (!stored) {
        return kept;
    }
    json last;
    try {
        last = parseJson(*stored);
    } catch (const std::exception&) {
        return kept;
    }
    if (!last.is_object()) {
        return kept;
    }
    for (const std::string& name : names) {
        const auto it = last.find(name);
        if (it != last.end() && unreadableShopBootstrapMembers(json{{name, *it}}).empty()) {
            kept[name] = *it;
        }
    }
    return kept;
}

// Each round brings the bootstrap again, most often unchanged: the same text is not written (and synced) again.
// Compared where it is stored: its hundreds of kilobytes never travel back. The job lets go of the text itself,
// whatever holds the job last: freed on the interface thread, a block that large made the allocator sort through
// the small blocks the client's worker had freed (half a millisecond a round).
//
// `unreadable`: the members the round's bootstrap came without, left out because the register cannot read them.
// Each keeps the value of the bootstrap kept before (absent when it had none): the job answers those values, for
// the bootstrap the round returns.
auto storedBootstrapJob(std::string text, std::vector<std::string> unreadable) {
    return [text = std::move(text), unreadable = std::move(unreadable)](SQLite::Database& db) mutable {
        const auto letGo = qScopeGuard([&text] { std::string().swap(text); });
        json kept = json::object();
        if (!unreadable.empty()) {
            kept = lastGoodMembers(db, unreadable);
            if (!kept.empty()) {
                json whole = parseJson(text);
                whole.update(kept);
                text = canonicalJson(whole);
            }
        }
        if (device_state::meta(db, "bootstrap") != text) {
            device_state::setMeta(db, "bootstrap", text);
        }
        return kept;
    };
}

std::vector<json> quotasOf(const json& bootstrap) {
    const json quotas = member(bootstrap, "quotas");
    return objectList(quotas.is_null() ? json::array() : quotas);
}

struct QuotaAck {
    bool proposed = false;
    json id;
    json generation;
};

QuotaAck quotaAck(const json& quota) {
    return {member(quota, "status") == json("proposed"), member(quota, "id"), member(quota, "generation")};
}

json quotaAckBody(const QuotaAck& q) {
    return json{{"quota_grant_id", q.id}, {"generation", q.generation}};
}

std::string quotaStatus(const json& reply) {
    return requiredText(member(reply, "status"), "status");
}
std::string quotaId(const QuotaAck& q) {
    return requiredText(q.id, "quota_grant_id");
}
std::int64_t quotaGeneration(const QuotaAck& q) {
    return checkedInt(q.generation, "generation");
}

std::string logoHashOf(const json& bootstrap) {
    const json hash = member(member(member(bootstrap, "platform_shop"), "logo"), "hash");
    return hash.is_string() ? hash.get<std::string>() : std::string();
}

// Each page of a catalogue as a round met it: the digest of its reply, and the cursor of the page after it (nothing
// after the last).
struct CatalogPageMark {
    std::string digest;
    std::optional<std::string> next;
};

// The digest of the bootstrap's page: the bootstrap itself changes with every sale (its sequence, its quotas), so
// its page is told by its own text rather than by the reply's bytes.
std::string firstPageDigest(const json& page) {
    return crypto::toHex(crypto::sha256(page.dump()));
}

} // namespace

// The pages of the catalogue last stored, and where the journal's catalogue stood right after that write. A round
// whose pages are the same ones, in the same order, while the catalogue has not moved since, has nothing to store.
struct Synchronizer::CatalogSeen {
    std::vector<CatalogPageMark> pages;
    json generation;
    catalog_cache::CatalogState state;
};

namespace {

// Gathers catalogue items by variant, in the order variants first appear; a lower sequence never replaces what is
// gathered, an equal or higher one does. Each item is kept as the row the journal stores (its canonical text), not
// as a tree of JSON values several times that size. Its guard is progress: a catalogue ends when the server says
// so, however many pages it takes, and fails once a cursor comes back, the generation changes, or the replies add
// up to more than the byte limit. Runs on a worker thread, one page at a time.
//
// While every page so far is the page the last stored catalogue had at that place, nothing is parsed: the pages
// are held as they came, and their cursors taken from that catalogue's marks (a page the same as one already
// checked passed every check but the byte limit, which is counted as ever). The first page that differs has the
// held ones taken before it, as if they had been taken on arrival.
struct CatalogGathering {
    json generation;
    std::int64_t maxBytes = Synchronizer::maxCatalogBytes;
    std::int64_t bytes = 0;
    std::vector<catalog_cache::CatalogRow> rows;
    std::unordered_map<std::string, std::size_t> rowOf; // variant -> index in rows
    std::set<std::string> cursorsSeen;
    bool started = false;

    // The catalogue last stored, when there is one to match.
    std::shared_ptr<const Synchronizer::CatalogSeen> seen;
    // Every page so far is that catalogue's at its place, and none was taken.
    bool matching = false;
    // While matching: the bootstrap's page, not taken yet, and the later pages' bodies.
    std::shared_ptr<const json> firstPage;
    std::vector<QByteArray> held;
    // This walk's pages, as the next round will match them.
    std::vector<CatalogPageMark> marks;
    // Pages whose products were read (a test's evidence that an unchanged round reads none).
    std::int64_t pagesTaken = 0;

    // The bootstrap's page, which came in a reply of `replyBytes` bytes. Returns the cursor component of the next
    // page, or nothing when this page was the last.
    std::optional<std::string> takeFirst(std::shared_ptr<const json> page, std::int64_t replyBytes) {
        countBytes(replyBytes);
        std::string digest = firstPageDigest(*page);
        if (seen && !seen->pages.empty() && seen->pages.front().digest == digest) {
            matching = true;
            firstPage = std::move(page);
            return matched(std::move(digest));
        }
        return taken(*page, std::move(digest));
    }

    // The digest the next reply may have to be left unparsed: that of the page at its place in the last catalogue
    // stored, while every page so far matched.
    std::string knownNext() const {
        return matching && marks.size() < seen->pages.size() ? seen->pages[marks.size()].digest : std::string();
    }

    // A later page, asked for with knownNext().
    std::optional<std::string> takeNext(StoreClient::SizedData reply) {
        countBytes(reply.bytes);
        if (matching && reply.data.is_null() && !reply.held.isNull()) {
            held.push_back(std::move(reply.held));
            return matched(std::move(reply.digest));
        }
        takeHeld();
        return taken(reply.data, std::move(reply.digest));
    }

    // The pages held unparsed are read after all: a later page differs, or the journal's catalogue moved.
    void takeHeld() {
        if (!std::exchange(matching, false)) {
            return;
        }
        if (firstPage) {
            takeItems(*firstPage);
            firstPage.reset();
        }
        for (QByteArray& body : held) {
            takeItems(StoreClient::heldData(body));
            body = QByteArray();
        }
        held.clear();
    }

private:
    void countBytes(std::int64_t replyBytes) {
        bytes += replyBytes;
        if (bytes > maxBytes) {
            failCatalogPaging();
        }
    }

    std::optional<std::string> matched(std::string digest) {
        std::optional<std::string> next = seen->pages[marks.size()].next;
        if (next && !cursorsSeen.insert(*next).second) {
            failCatalogPaging();
        }
        marks.push_back({std::move(digest), next});
        return next;
    }

    std::optional<std::string> taken(const json& page, std::string digest) {
        takeItems(page);
        std::optional<std::string> next;
        if (member(page, "has_more") != json(true)) {
            rowOf = {};
        } else {
            next = cursorComponent(member(page, "cursor"));
            if (!cursorsSeen.insert(*next).second) {
                failCatalogPaging();
            }
        }
        marks.push_back({std::move(digest), next});
        return next;
    }

    void takeItems(const json& page) {
        if (!page.is_object()) {
            failFormat();
        }
        if (!std::exchange(started, true)) {
            generation = member(page, "generation");
        }
        if (member(page, "generation") != generation) {
            throw DomainError("catalog_reset_during_sync",
                              "Le catalogue vient d’être réinitialisé. Actualisation à reprendre.", true);
        }
        ++pagesTaken;
        const json& list = member(page, "items");
        if (!list.is_null()) {
            if (!list.is_array()) {
                failFormat();
            }
            for (const json& item : list) {
                add(item);
            }
        }
    }

    void add(const json& item) {
        if (!item.is_object()) {
            failFormat();
        }
        std::string variant = requiredText(member(item, "variant_id"), "variant_id");
        const auto found = rowOf.find(variant);
        if (found == rowOf.end()) {
            rowOf.emplace(std::move(variant), rows.size());
            rows.push_back(catalog_cache::catalogRow(item));
            return;
        }
        catalog_cache::CatalogRow& row = rows[found->second];
        const json& newSeq = member(item, "sequence");
        if (row.sequence.is_number_integer() && newSeq.is_number_integer() &&
            newSeq.get<std::int64_t>() < row.sequence.get<std::int64_t>()) {
            return;
        }
        row = catalog_cache::catalogRow(item);
    }
};

// The pages held while they matched, read after all, on a pool thread; the failure travels back as a value (an
// exception thrown in a QtConcurrent job would reach the awaiting side wrapped, no longer a DomainError).
std::exception_ptr takeHeldPages(std::shared_ptr<CatalogGathering> gathering) {
    try {
        gathering->takeHeld();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

QFuture<std::exception_ptr> takeHeldPagesAside(std::shared_ptr<CatalogGathering> gathering) {
    return QtConcurrent::run(QThreadPool::globalInstance(), &takeHeldPages, std::move(gathering));
}

QString catalogPath(const std::string& cursor);

// The bootstrap as the client's worker thread read it. Its text for the journal is made there too, and its
// catalogue page is set apart: the page's products go to the journal, and the hundreds of them would otherwise be
// copied and freed with the bootstrap on the interface thread each round.
struct FetchedBootstrap {
    json bootstrap;
    std::int64_t bytes = 0;
    std::shared_ptr<const json> page;
    // The members of the bootstrap the register could not read, taken out of it (and of its text).
    std::vector<std::string> unreadable;
    // The bootstrap's canonical text, or why it has none (kept for the end of the round, where it is stored).
    std::string text;
    std::exception_ptr textFailure;
    // The reply's "server_time", as the worker's client recorded it.
    std::optional<StoreClient::ServerTimeMark> serverTime;
};

void takeBootstrap(FetchedBootstrap& fetched, StoreClient::SizedData answer) {
    fetched.bytes = answer.bytes;
    json& bootstrap = fetched.bootstrap;
    bootstrap = std::move(answer.data);
    if (!bootstrap.is_object()) {
        failFormat();
    }
    // A member the register cannot read is left out, and its last good value kept at the end of the round: the
    // round itself reads none of them, and a refusal would hold back the catalogue, the quotas and the documents
    // at every round.
    fetched.unreadable = unreadableShopBootstrapMembers(bootstrap);
    for (const std::string& name : fetched.unreadable) {
        bootstrap.erase(name);
    }
    try {
        fetched.text = canonicalJson(bootstrap);
    } catch (...) {
        fetched.textFailure = std::current_exception();
    }
    auto page = std::make_shared<json>();
    if (const auto it = bootstrap.find("catalog"); it != bootstrap.end()) {
        *page = std::move(*it);
        bootstrap.erase(it);
    }
    fetched.page = std::move(page);
}

// On the client's worker thread: the interface thread sees only the end of the job, not the reply's pieces, its
// parse or its checks.
QCoro::Task<> fetchBootstrap(StoreClient* worker, std::shared_ptr<FetchedBootstrap> fetched) {
    const std::optional<StoreClient::ServerTimeMark> before = worker->serverTimeMark();
    StoreClient::SizedData answer = co_await worker->getSized(QString::fromUtf8("/bootstrap"));
    if (const std::optional<StoreClient::ServerTimeMark> after = worker->serverTimeMark(); after != before) {
        fetched->serverTime = after;
    }
    takeBootstrap(*fetched, std::move(answer));
}

// A plain function, so that the job is no coroutine lambda: it hands its captures to the coroutine by value.
StoreClient::WorkerJob bootstrapJob(std::shared_ptr<FetchedBootstrap> fetched) {
    return [fetched = std::move(fetched)](StoreClient& worker) {
        return fetchBootstrap(&worker, fetched);
    };
}

// The catalogue's pages, the bootstrap's first, then every later one asked for, parsed and taken on the client's
// worker thread, one after the other: the interface thread sees only the end of the whole walk.
QCoro::Task<> gatherPages(StoreClient* worker, std::shared_ptr<CatalogGathering> gathering,
                          std::shared_ptr<const json> firstPage, std::int64_t firstBytes) {
    std::optional<std::string> next = gathering->takeFirst(std::move(firstPage), firstBytes);
    while (next) {
        StoreClient::SizedData reply = co_await worker->getUnlessKnown(catalogPath(*next), gathering->knownNext());
        next = gathering->takeNext(std::move(reply));
    }
}

StoreClient::WorkerJob pagesJob(std::shared_ptr<CatalogGathering> gathering, std::shared_ptr<const json> firstPage,
                                std::int64_t firstBytes) {
    return [gathering = std::move(gathering), firstPage = std::move(firstPage), firstBytes](StoreClient& worker) {
        return gatherPages(&worker, gathering, firstPage, firstBytes);
    };
}

std::int64_t storedDocumentCursor(const std::optional<std::string>& stored) {
    if (!stored || stored->empty()) {
        return 0;
    }
    json cursor;
    try {
        cursor = parseJson(*stored);
    } catch (const DomainError&) {
        throw DomainError("invalid_cursor", "Valeur invalide : cursor.");
    }
    try {
        return checkedInt(cursor, "cursor");
    } catch (const json::exception&) {
        throw DomainError("invalid_cursor", "Valeur invalide : cursor.");
    }
}

// One page of document changes, checked, as the client's worker read it.
struct DocumentPage {
    std::int64_t cursor = 0;
    bool more = false;
    std::vector<json> items;
};

// The page a reply to the cursor `sent` holds. Its items are moved out of the reply, not copied.
DocumentPage documentPage(json& reply, std::int64_t sent) {
    if (!reply.is_object()) {
        failFormat();
    }
    DocumentPage page;
    try {
        page.cursor = checkedInt(member(reply, "cursor"), "cursor", 0, kMaxAmountXof);
    } catch (const DomainError&) {
        throw DomainError("invalid_cursor", "Valeur invalide : cursor.");
    }
    page.more = member(reply, "has_more") == json(true);
    if (page.cursor < sent || (page.more && page.cursor == sent)) {
        throw DomainError("invalid_document_cursor", "Actualisation des factures à reprendre.");
    }
    const auto items = reply.find("items");
    if (items == reply.end() || items->is_null()) {
        return page;
    }
    if (!items->is_array()) {
        failFormat();
    }
    page.items.reserve(items->size());
    for (json& item : *items) {
        if (!item.is_object()) {
            failFormat();
        }
        page.items.push_back(std::move(item));
    }
    return page;
}

QString documentsPath(std::int64_t cursor);

// On the client's worker thread: the reply, its parse and its checks never reach the interface thread, and what
// is left of the reply once its items are taken is freed there too.
QCoro::Task<> fetchDocuments(StoreClient* worker, std::shared_ptr<DocumentPage> page, std::int64_t cursor) {
    json reply = co_await worker->get(documentsPath(cursor));
    *page = documentPage(reply, cursor);
}

StoreClient::WorkerJob documentsJob(std::shared_ptr<DocumentPage> page, std::int64_t cursor) {
    return [page = std::move(page), cursor](StoreClient& worker) {
        return fetchDocuments(&worker, page, cursor);
    };
}

// Only what cannot succeed: the server has no such image, or it sent bytes that are not what the hash names.
// A time-out, a dropped connection or a server in trouble may well pass at the next try. Logs the failure.
bool imageCannotLoad(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiFailure& e) {
        qCInfo(lcSync) << "image not fetched:" << e.code().c_str();
        return e.statusCode() == 404;
    } catch (const StoreConnectionFailure& e) {
        qCInfo(lcSync) << "image not fetched:" << e.code().c_str();
        return false;
    } catch (const DomainError& e) {
        qCInfo(lcSync) << "image not fetched:" << e.code().c_str();
        return e.code() == "invalid_product_image";
    } catch (const std::exception& e) {
        qCInfo(lcSync) << "image not fetched:" << e.what();
    } catch (...) {
        qCInfo(lcSync) << "image not fetched";
    }
    return false;
}

QString pushPath(const std::string& deviceId) {
    return QString::fromUtf8("/devices/%1/events:push").arg(toQString(deviceId));
}
QString catalogPath(const std::string& cursor) {
    return QString::fromUtf8("/catalog/changes?cursor=%1").arg(toQString(cursor));
}
QString documentsPath(std::int64_t cursor) {
    return QString::fromUtf8("/documents/changes?cursor=%1").arg(cursor);
}

} // namespace

bool isImageHash(const std::string& text) {
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

Synchronizer::Synchronizer(std::shared_ptr<LocalStore> store, StoreClient* client, std::string deviceId,
                           std::shared_ptr<const Clock> clock)
    : _store(std::move(store)), _client(client), _deviceId(std::move(deviceId)),
      _clock(clock ? std::move(clock) : SystemClock::shared()) {}

std::shared_ptr<Synchronizer> Synchronizer::create(std::shared_ptr<LocalStore> store, StoreClient* client,
                                                   std::string deviceId, std::shared_ptr<const Clock> clock) {
    // The device id goes into a request path: it must be a plain identifier.
    std::string id = uuidValue(json(deviceId), "device_id");
    return std::shared_ptr<Synchronizer>(new Synchronizer(std::move(store), client, std::move(id), std::move(clock)));
}

bool Synchronizer::imagePutOff(const std::string& hash) const {
    const auto it = _imageRetryAt.find(hash);
    return it != _imageRetryAt.end() && _clock->monotonicMicros() < it->second;
}

StoreClient& Synchronizer::client() const {
    if (_client.isNull() || _client->isClosed()) {
        // The same code and text as the client's own calls that end with the connection.
        throw StoreConnectionFailure(
            "server_connection_closed",
            "La connexion au serveur local a été interrompue. Réessayez ou vérifiez ses services sur le PC principal.",
            true);
    }
    return *_client;
}

QCoro::Task<> Synchronizer::pushPending() {
    if (_pushing) {
        co_return;
    }
    auto self = shared_from_this();
    FlagGuard guard(self->_pushing);
    co_await self->pushStep();
}

QCoro::Task<> Synchronizer::pushStep() {
    auto self = shared_from_this();
    std::int64_t lastPushed = 0;
    for (;;) {
        const std::vector<json> rows = co_await self->_store->pendingEvents();
        if (rows.empty()) {
            co_return;
        }
        // Every event of the previous batch was acknowledged: a batch that starts at or before the last one
        // pushed means the outbox did not move, and sending it again would never end.
        if (lastPushed > 0 && firstSequence(rows) <= lastPushed) {
            failIncoherentAck();
        }
        for (const json& row : rows) {
            const PendingEvent event = pendingEvent(row);
            const json reply = co_await self->client().post(pushPath(self->_deviceId), pushBody(event.envelope));
            co_await self->_store->applyAcknowledgement(acknowledgementOf(reply, event));
            lastPushed = event.sequence;
        }
    }
}

QCoro::Task<json> Synchronizer::refresh() {
    auto self = shared_from_this();
    // The bootstrap is asked for, parsed and checked on the client's worker thread.
    auto fetched = std::make_shared<FetchedBootstrap>();
    std::exception_ptr fetchFailure;
    try {
        co_await self->client().onWorker(bootstrapJob(fetched));
    } catch (...) {
        fetchFailure = std::current_exception();
    }
    // Its time is the server's, as that of a reply this client read itself.
    if (fetched->serverTime && !self->_client.isNull()) {
        self->_client->takeServerTime(*fetched->serverTime);
    }
    if (fetchFailure) {
        std::rethrow_exception(fetchFailure);
    }
    const json& bootstrap = fetched->bootstrap;
    self->noteUnreadableMembers(fetched->unreadable);

    const std::optional<std::string> documentCursor = co_await self->_store->run(checkJob(bootstrap));
    // The bootstrap's reply counts towards the catalogue's bytes: it carries the first page.
    co_await self->syncCatalog(std::move(fetched->page), fetched->bytes);

    const bool maySell = hasPermission(bootstrap, "sales.record");
    const std::vector<json> quotas = co_await self->_store->run(quotasJob(quotasOf(bootstrap), maySell));
    for (const json& row : quotas) {
        const QuotaAck quota = quotaAck(row);
        if (!quota.proposed) {
            continue;
        }
        const json reply =
            co_await self->client().post(QString::fromUtf8("/stock/acknowledge-quota"), quotaAckBody(quota));
        co_await self->_store->activateQuota(quotaId(quota), quotaGeneration(quota), quotaStatus(reply));
    }

    // The shop logo and product pictures are a comfort: their failures never stop the round.
    const std::string logoHash = logoHashOf(bootstrap);
    if (!logoHash.empty()) {
        co_await self->fetchImage(logoHash);
    }
    std::vector<std::string> missing;
    std::vector<std::string> skipped(self->_failedImages.begin(), self->_failedImages.end());
    for (const auto& [hash, retryAt] : self->_imageRetryAt) {
        if (self->imagePutOff(hash)) {
            skipped.push_back(hash);
        }
    }
    try {
        missing = co_await self->_store->missingImages(std::move(skipped));
    } catch (const DomainError& e) {
        qCWarning(lcSync) << "missing images unreadable:" << e.what();
    }
    for (const std::string& hash : missing) {
        co_await self->fetchImage(hash);
    }

    if (maySell && capability(bootstrap, "document_accounts")) {
        co_await self->syncDocuments(documentCursor);
    }

    if (fetched->textFailure) {
        std::rethrow_exception(fetched->textFailure);
    }
    const json kept = co_await self->_store->run(storedBootstrapJob(std::move(fetched->text), fetched->unreadable));
    fetched->bootstrap.update(kept);
    co_return std::move(fetched->bootstrap);
}

void Synchronizer::noteUnreadableMembers(const std::vector<std::string>& members) {
    if (members == _unreadableMembers) {
        return;
    }
    if (!members.empty()) {
        QStringList names;
        for (const std::string& name : members) {
            names.append(toQString(name));
        }
        qCWarning(lcSync).noquote()
            << "the bootstrap's" << names.join(QStringLiteral(", "))
            << "cannot be read: it keeps its last good value (or is left out), and the rest of the round "
               "goes on";
    } else {
        qCInfo(lcSync) << "the bootstrap can be read whole again";
    }
    _unreadableMembers = members;
}

QCoro::Task<> Synchronizer::syncCatalog(std::shared_ptr<const json> firstPage, std::int64_t firstBytes) {
    auto self = shared_from_this();
    // Every page, the bootstrap's included, is taken on the client's worker thread, the later ones asked for there
    // too: this thread waits for the whole catalogue and never handles a page.
    auto gathering = std::make_shared<CatalogGathering>();
    gathering->maxBytes = self->_maxCatalogBytes;
    gathering->seen = self->_catalogSeen;
    co_await self->client().onWorker(pagesJob(gathering, std::move(firstPage), firstBytes));
    if (gathering->matching) {
        // The server answered the catalogue last stored, page for page: unless the journal's catalogue moved
        // since, there is nothing to read, compare or write.
        const catalog_cache::CatalogState now = co_await self->_store->catalogState();
        if (now == gathering->seen->state) {
            // The replies held meanwhile (the whole catalogue's bytes) are let go on a pool thread.
            QThreadPool::globalInstance()->start([held = std::move(gathering)]() mutable { held.reset(); });
            co_return;
        }
        if (const std::exception_ptr failure = co_await takeHeldPagesAside(gathering)) {
            std::rethrow_exception(failure);
        }
    }
    self->_catalogPagesTaken += gathering->pagesTaken;
    const json generation = gathering->generation;
    std::vector<catalog_cache::CatalogRow> rows = std::move(gathering->rows);
    // Until this write is done, what was stored before no longer tells what the journal holds.
    self->_catalogSeen.reset();
    auto seen = std::make_shared<CatalogSeen>();
    seen->pages = std::move(gathering->marks);
    seen->generation = generation;
    if (generation.is_number_integer()) {
        seen->state = co_await self->_store->replaceCatalogRows(std::move(rows), generation.get<std::int64_t>());
    } else {
        seen->state = co_await self->_store->cacheCatalogRows(std::move(rows));
    }
    self->_catalogSeen = std::move(seen);
}

QCoro::Task<> Synchronizer::fetchImage(std::string hash) {
    auto self = shared_from_this();
    // A hash goes into the request path: anything but a plain digest is never requested.
    if (!isImageHash(hash) || self->_failedImages.count(hash) > 0 || self->imagePutOff(hash)) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        const std::optional<QByteArray> cached = co_await self->_store->image(hash);
        if (!cached) {
            ProductImageData image = co_await self->client().productImage(hash);
            co_await self->_store->cacheImage(std::move(image));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        self->_imageRetryAt.erase(hash);
        co_return;
    }
    if (imageCannotLoad(failure)) {
        self->_failedImages.insert(hash);
        self->_imageRetryAt.erase(hash);
    } else {
        self->_imageRetryAt[hash] = self->_clock->monotonicMicros() +
                                    std::chrono::duration_cast<std::chrono::microseconds>(imageRetryDelay).count();
    }
}

QCoro::Task<> Synchronizer::syncDocuments(std::optional<std::string> storedCursor) {
    auto self = shared_from_this();
    std::int64_t cursor = storedDocumentCursor(storedCursor);
    for (;;) {
        auto page = std::make_shared<DocumentPage>();
        co_await self->client().onWorker(documentsJob(page, cursor));
        // Most rounds bring nothing new: the journal already holds that cursor (as read by this round, or stored
        // by its previous page), and the writer is not asked for a transaction that would change nothing.
        if (!page->items.empty() || page->cursor != cursor) {
            // A payment the server holds otherwise than it was asked sets its request aside instead of stopping
            // every later change behind this page. The items go with the job, and are freed on the journal's
            // thread once stored.
            co_await DocumentAccountCache::cacheDocumentAccounts(*self->_store, std::move(page->items), page->cursor,
                                                                 DocumentAccountCache::AckMismatch::setAside);
        }
        cursor = page->cursor;
        if (!page->more) {
            co_return;
        }
    }
}

} // namespace tlr
