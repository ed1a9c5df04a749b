/*
 * Drives a Synchronizer from end to end against a journal in a temporary directory and a fake
 * store server that presents a pinned certificate. An invoice goes from the journal through
 * pushPending to PushBackend, whose acknowledgement decides whether the event leaves the queue. A
 * refresh reads the bootstrap, then the catalogue's further pages, pictures, quotas and document
 * accounts as the bootstrap calls for them, and keeps the bootstrap's text last. Tests set or
 * replace the server's routes, await a whole push or round, then check the journal, the requests
 * received and the exact failure. The clock is shared by journal, client and synchroniser, so
 * advancing it moves all three together.
 */
#include "test_support/await_task.h"
#include "test_support/cert_maker.h"
#include "test_support/fake_store_server.h"
#include "test_support/journal_fixture.h"
#include "test_support/printers.h"
#include "test_support/temp_dir.h"
#include "test_support/test_clock.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"
#include "tlr_contracts/device_keys.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_contracts/sale_event.h"
#include "tlr_contracts/shop_bootstrap.h"
#include "tlr_contracts/signed_lease.h"
#include "tlr_domain/domain_error.h"
#include "tlr_local_database/catalog_cache.h"
#include "tlr_local_database/document_account_cache.h"
#include "tlr_local_database/local_store.h"
#include "tlr_local_database/manual_invoice_recording.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_pos_offline/synchronizer.h"

#include <QLoggingCategory>
#include <QScopeGuard>
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

namespace tlr::test {
namespace {

using nlohmann::json;

// Names a picture the way the catalogue does: the hex SHA-256 of its raw bytes, not of the base64
// text that carries them. A reply whose decoded bytes give another hash counts as a picture that
// cannot load.
std::string hashOf(const std::string& bytes) {
    return crypto::toHex(crypto::sha256(bytes));
}

// Pads n to twelve digits, so documentId(1) is 00000000-0000-4000-8000-000000000001. The text
// takes 36 characters and its terminator, which fits the 40 bytes, and distinct small numbers give
// distinct ids.
std::string documentId(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// A document's account as the server reports it among its changes.
json documentAccount(int n, std::int64_t sequence, std::int64_t paid = 0) {
    // The total stays at 10 000 and the list of payments stays empty whatever was paid: paid_xof
    // only tells two versions of the same account apart when both carry the same change_sequence.
    return {{"sale_id", documentId(n)},
            {"change_sequence", sequence},
            {"total_xof", 10'000},
            {"paid_xof", paid},
            {"payments", json::array()}};
}

// Has the signature SQLite asks of a commit hook: the pointer given at installation comes back as
// counter. It runs on the thread that commits while other threads read the total, hence the
// atomic. A result other than zero would make SQLite turn the commit into a rollback.
int countCommit(void* counter) {
    ++*static_cast<std::atomic<std::int64_t>*>(counter);
    return 0; // the commit goes ahead
}

// The server side of the push: it checks what a real store server checks (the device's signature, the
// payload hash, the employee lease signed by the server key, and that sequences follow each other) and
// answers one acknowledgement per event. A replayed event gets its first answer again.
class PushBackend {
public:
    // The keys are taken as text at construction, so replacing the fixture's key pairs afterwards
    // does not reach this server. The test of a lease signed by another key depends on that.
    PushBackend(std::string devicePublicKey, std::string serverPublicKey)
        : _devicePublicKey(std::move(devicePublicKey)), _serverPublicKey(std::move(serverPublicKey)) {}

    // Answers in a fixed order: a known event first, then the sequence, then the signatures. A
    // sequence gap is an HTTP error and leaves no trace but its entry in order, while a refused
    // event is an ordinary 200 reply whose acknowledgement says so.
    Reply handle(const RecordedRequest& request) {
        // Held for the whole call, so that looking up an earlier answer, checking the sequence and
        // recording the new answer form one step even if two requests arrive together.
        std::lock_guard lock(_mutex);
        const json body = request.json();
        // Only the first event of a request is read and answered. That a request holds no more
        // than one is checked by the push test, not here.
        const json& envelope = body.at("events").at(0);
        const json& eventBody = envelope.at("body");
        const std::string id = eventBody.at("event_id");
        const std::int64_t sequence = eventBody.at("sequence");
        // Noted before the replay and gap checks, so repeated and refused sends appear too. A test
        // comparing the list with 1, 2, 3 and so on therefore also proves that nothing was sent
        // twice.
        order.push_back(sequence);
        // Must come before the sequence check: once event 3 is answered, _last is 3, and the same
        // event sent again would fail the test for 4 and get a 409 instead of its first answer.
        if (const auto known = _answers.find(id); known != _answers.end()) {
            return Reply::ok({{"acknowledgements", json::array({known->second})}});
        }
        // With _last at 0, the first event must carry sequence 1. A gap changes neither _last nor
        // _answers, so the same event can be accepted later, once those before it have arrived.
        if (sequence != _last + 1) {
            return Reply::error(409, "sequence_gap", "Séquence inattendue.");
        }
        // Advanced before the signatures are looked at: a rejected event uses up its number as
        // well. If event 2 is refused, event 3 is still the one expected next.
        _last = sequence;
        json ack = {{"event_id", id}, {"payload_hash", envelope.at("payload_hash")}, {"sequence", sequence}};
        std::string refusal;
        // Anything that cannot be read in here, such as a missing authorization or a member of the
        // wrong type, becomes a rejection of this event instead of an exception leaving the
        // handler. The id and sequence are read earlier because the acknowledgement needs them in
        // either case.
        try {
            const SaleEvent event = SaleEvent::fromJson(envelope);
            const json& lease = eventBody.at("authorization");
            // Two different signers are checked in turn: the register signs the event's body, and
            // the server's key signs the lease claims inside it. The first check that fails gives
            // the reason sent back.
            if (!verifySignature(event.body(), event.signature(), _devicePublicKey)) {
                refusal = "Signature de la caisse invalide.";
            } else if (!verifySignature(lease.at("claims"), lease.at("signature").get<std::string>(),
                                        _serverPublicKey)) {
                refusal = "Autorisation invalide.";
            }
        } catch (const std::exception&) {
            refusal = "Événement illisible.";
        }
        // An empty refusal is the mark of success. Both outcomes carry the event's id, hash and
        // sequence, which is what ties an acknowledgement to the event in flight.
        if (refusal.empty()) {
            ack["status"] = "accepted";
            ack["receipt"] = {{"server_confirmed", true}};
        } else {
            ack["status"] = "rejected_with_reason";
            ack["message"] = refusal;
        }
        // Rejections are kept as well as acceptances, so an event sent again cannot get a
        // different verdict the second time.
        _answers[id] = ack;
        return Reply::ok({{"acknowledgements", json::array({ack})}});
    }

    // Sequences in the order of arrival. It is public and read without the lock, which holds only
    // once the push has been awaited and no request is under way.
    std::vector<std::int64_t> order;

private:
    std::mutex _mutex;
    std::string _devicePublicKey;
    std::string _serverPublicKey;
    // The last sequence used up, whether accepted or rejected; 0 before the first event.
    std::int64_t _last = 0;
    std::map<std::string, json> _answers;
};

// One register and its server, made afresh for each test. The synchroniser holds a plain pointer
// to the client, and the journal's commit hook may hold one to _commits, so the order in which the
// members are declared is part of the fixture: they are destroyed in reverse.
class SynchronizerTest : public TempDirTest {
protected:
    void SetUp() override {
        // Starts from the real time because the client judges the certificate's dates by this
        // clock: one set past the certificate's end would have every connection refused. Tests
        // then move it by hand.
        _clock = std::make_shared<TestClock>(SystemClock().nowUtcMicros());
        _store = std::shared_ptr<LocalStore>(LocalStore::file(path("journal.sqlite"), _clock));
        // The epoch bound here is the one bootstrap() serves. A refresh that meets another stops
        // with server_epoch_changed, so a test that wants a round to pass must keep the two equal.
        awaitTask(_store->bindDevice(kDeviceId, kEpoch));
        _server = std::make_unique<FakeStoreServer>(certificates().valid);
        // The paging tests make thousands of requests.
        _server->setNoDelay(true);
        _server->start();
        _client = std::make_unique<StoreClient>(QString::fromStdString(_server->baseUrl()),
                                                QString::fromStdString(certificates().valid.pin), _clock);
        _client->setDeviceToken("device-token");
        // The client is passed as a raw pointer and stays owned by the fixture.
        _sync = Synchronizer::create(_store, _client.get(), kDeviceId, _clock);
        _backend = std::make_shared<PushBackend>(_deviceKeys.publicKey(), _serverKeys.publicKey());
        // The route keeps its own share of the backend, so it does not depend on the fixture's
        // member. The pattern accepts any device id, since the tests are concerned with the body.
        auto backend = _backend;
        _server->route("POST", "/devices/[^/]+/events:push",
                       [backend](const RecordedRequest& r) { return backend->handle(r); });
    }

    // The client is closed first, so that calls still in flight end at once instead of waiting on
    // a server that is stopping. Both steps come before the members are destroyed.
    void TearDown() override {
        _client->close();
        _server->stop();
    }

    // Made once, on first use, and shared by the tests of the run. The client pins valid; other
    // exists to be presented in its place by the test of a changed certificate.
    static const CertificateSet& certificates() {
        static const CertificateSet set = CertificateSet::make();
        return set;
    }

    // Valid from one hour before the test clock's present to one hour after it (3 600 000 000
    // microseconds each way). It is signed with whatever _serverKeys holds at the time of the
    // call, which the tampered lease test uses.
    SignedLease lease() const {
        const std::int64_t now = _clock->nowUtcMicros();
        return employeeLease(_serverKeys, now - 3'600'000'000LL, now + 3'600'000'000LL);
    }

    // A manual invoice of 2 500 FCFA paid cash, one millisecond after the one before.
    json recordInvoice() {
        _clock->advance(1'000);
        // The lease and the public key given with it come from the same _serverKeys, so the
        // register's side agrees with itself even after a test has replaced them. Only the
        // backend, holding the earlier key, can then tell the difference.
        ManualInvoiceInput input = manualInvoiceInput(_deviceKeys, lease(), _serverKeys.publicKey());
        input.customerPhone = nullptr;
        // Quantities are in thousandths, so 1000 is one unit, and the sum tendered below is the
        // whole invoice.
        input.lines.at(0)["quantity_milli"] = 1000;
        input.tenderedXof = 2500;
        return awaitTask(_store->enqueueManualInvoice(input));
    }

    std::int64_t pending() { return awaitTask(_store->pendingCount()); }

    // Matches the start of the path only: asking rfind for position 0 keeps it from finding the
    // prefix further on. The query is held apart from the path and plays no part. "/catalog/" thus
    // counts pages and pictures together. The count runs from the last clearRequests(), so tests
    // that do not clear compare two counts.
    std::size_t requestsTo(const std::string& pathPrefix) const {
        std::size_t n = 0;
        for (const auto& r : _server->requests()) {
            if (r.path.rfind(pathPrefix, 0) == 0) {
                ++n;
            }
        }
        return n;
    }

    // A bootstrap the refresh accepts: right epoch, no catalogue, no quotas.
    static json bootstrap(json extra = json::object()) {
        json b = {{"epoch", kEpoch},
                  {"last_sequence", 0},
                  {"catalog", {{"generation", "g1"}, {"items", json::array()}, {"has_more", false}}},
                  {"quotas", json::array()},
                  {"permissions", json::array({"sales.record"})},
                  {"capabilities", json::object()}};
        // The update replaces whole top-level members and does not merge inside them: passing a
        // catalog with one product drops the default generation and has_more, so the caller must
        // give those again.
        b.update(extra);
        return b;
    }

    static json product(const std::string& variant, std::int64_t sequence, const std::string& name,
                        json images = json::array()) {
        // The variant's id serves as the product's id too. The sequence is what decides between
        // two versions of one variant when pages are merged.
        return {{"variant_id", variant}, {"product_id", variant}, {"sequence", sequence},        {"name", name},
                {"sku", "SKU-" + name},  {"unit_price_xof", 500}, {"images", std::move(images)}, {"status", "active"},
                {"quantity_scale", 0},   {"stock_milli", 10'000}};
    }

    std::string saleStatus(const json& document) {
        // Expects the event to be in the journal: the result of executeStep is not looked at, and
        // reading a column without a row throws, which fails the test that asked.
        return awaitTask(_store->run([id = document.at("event_id").get<std::string>()](SQLite::Database& db) {
            SQLite::Statement q(db, "SELECT status FROM local_sales WHERE event_id=?");
            q.bind(1, id);
            q.executeStep();
            return q.getColumn(0).getString();
        }));
    }

    // A catalogue of `pages` pages, each holding `perPage` products of `padding` extra bytes; the bootstrap carries
    // the first page and GET "/catalog/changes?cursor=<n>" answers page n.
    void serveCatalogue(int pages, std::size_t padding = 0, int perPage = 1, json generation = "g1") {
        // Made once: a large catalogue is asked for page by page, and more than once.
        auto made = std::make_shared<std::vector<Reply>>();
        // Keeps the first page as JSON for the bootstrap, while every page, the first included,
        // goes into made so that page n sits at index n - 1.
        json first;
        for (int n = 1; n <= pages; ++n) {
            json items = json::array();
            for (int i = 0; i < perPage; ++i) {
                // Numbers products through all pages: with 500 a page, the first of page 3 is (3 -
                // 1) * 500 + 0 + 1 = 1001. No variant repeats, so the size of the stored catalogue
                // tells whether a page was lost.
                const int k = (n - 1) * perPage + i + 1;
                json item = product("v" + std::to_string(k), 1, "P" + std::to_string(k));
                item["description"] = std::string(padding, 'x');
                items.push_back(std::move(item));
            }
            json p = {{"generation", generation}, {"items", std::move(items)}, {"has_more", n < pages}};
            // The last page carries no cursor and says has_more false. The others name the next
            // page as text, so a catalogue of n pages takes n - 1 requests after the bootstrap.
            if (n < pages) {
                p["cursor"] = std::to_string(n + 1);
            }
            if (n == 1) {
                first = p;
            }
            made->push_back(Reply::ok(p));
        }
        _server->route("GET", "/bootstrap", Reply::ok(bootstrap({{"catalog", first}})));
        _server->route("GET", "/catalog/changes", [made](const RecordedRequest& r) {
            // For "cursor=3" this takes the text after the equals sign, reads 3 and serves index
            // 2. A page beyond the last makes at() throw instead of inventing an empty reply.
            return made->at(static_cast<std::size_t>(std::stoi(r.query.substr(r.query.find('=') + 1)) - 1));
        });
    }

    // Rows the journal's connection has written since it opened.
    std::int64_t journalChanges() {
        // SQLite counts rows inserted, updated and deleted on one connection, so the question has
        // to be asked through the store's own. Rewriting a row with the same value counts too: two
        // equal readings mean that no row was touched in between, not merely that the content
        // ended up the same.
        return awaitTask(
            _store->run([](SQLite::Database& db) { return db.execAndGet("SELECT total_changes()").getInt64(); }));
    }

    // Gives the "code: message" text of a DomainError and an empty text when the call succeeds, so
    // a table of cases can expect success as "". Any other type of exception passes through and
    // fails the test.
    std::string failureOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const DomainError& e) {
            return e.what();
        }
        return {};
    }

    // From now on, every commit of the journal's writing connection counts in _commits, those that changed
    // nothing included (an upsert that kept the value still commits).
    void countCommits() {
        // The hook belongs to a connection, so it is installed from a job on the store's own. The
        // pointer stays in use until the hook is removed or the connection closes.
        awaitTask(_store->run([counter = &_commits](SQLite::Database& db) {
            sqlite3_commit_hook(db.getHandle(), &countCommit, counter);
        }));
    }

    // The documents cursor as another connection to the journal sees it: what the writer has committed.
    std::optional<std::string> committedDocumentCursor() const {
        // Opened anew at each call, since it is asked from the server's handler while the journal
        // is in use. A value written but not yet committed does not show here, which is how a test
        // tells that a page was committed before the next was requested.
        SQLite::Database db(stdPath("journal.sqlite"), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT value FROM device_state WHERE key='document_cursor'");
        if (!q.executeStep()) {
            return std::nullopt;
        }
        return q.getColumn(0).getString();
    }

    // Deletes, then inserts, so it works whether or not a cursor was there. With no value the row
    // is left absent, and the next round then asks from cursor 0. Both statements run in one job
    // of the store.
    void setDocumentCursor(const std::optional<std::string>& cursor) {
        awaitTask(_store->run([cursor](SQLite::Database& db) {
            SQLite::Statement q(db, "DELETE FROM device_state WHERE key='document_cursor'");
            q.exec();
            if (cursor) {
                SQLite::Statement insert(db, "INSERT INTO device_state(key,value) VALUES('document_cursor',?)");
                insert.bind(1, *cursor);
                insert.exec();
            }
        }));
    }

    // The capability works together with the sales.record permission that bootstrap() already
    // grants: a register holding only catalog.read asks for no documents, even with the
    // capability.
    static json documentsBootstrap() { return bootstrap({{"capabilities", {{"document_accounts", true}}}}); }

    // Declared first: the store's connection may count commits into it until the store is gone.
    std::atomic<std::int64_t> _commits{0};
    std::shared_ptr<TestClock> _clock;
    std::shared_ptr<LocalStore> _store;
    std::unique_ptr<FakeStoreServer> _server;
    std::unique_ptr<StoreClient> _client;
    // Declared after the client and so destroyed before it, because it works through a plain
    // pointer to that client.
    std::shared_ptr<Synchronizer> _sync;
    std::shared_ptr<PushBackend> _backend;
    DeviceKeys _deviceKeys = DeviceKeys::generate();
    // Stands for the server's signing key. Its public half went to the backend in SetUp, so
    // replacing the pair later separates the leases a register carries from the key the server
    // checks them with.
    DeviceKeys _serverKeys = DeviceKeys::generate();
};

TEST_F(SynchronizerTest, PushesEveryPendingEventOncePerRequestInSequenceOrder) {
    for (int i = 0; i < 45; ++i) {
        recordInvoice();
    }
    ASSERT_EQ(pending(), 45);
    // One call empties the whole queue: 45 events make 45 requests, and the allowed time is raised
    // to suit.
    awaitTask(_sync->pushPending(), std::chrono::seconds(60));
    EXPECT_EQ(pending(), 0);
    std::vector<std::int64_t> expected;
    for (int i = 1; i <= 45; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(_backend->order, expected);
    EXPECT_EQ(requestsTo("/devices/"), 45u);
    // The fake server notes the bodies that do not arrive as canonical JSON. An empty list means
    // that each of the 45 requests was written in that form.
    EXPECT_TRUE(_server->nonCanonicalBodies().empty());
    for (const auto& r : _server->requests()) {
        EXPECT_EQ(r.json().at("events").size(), 1u);
    }
    // Nothing left: a second push sends nothing.
    awaitTask(_sync->pushPending());
    EXPECT_EQ(requestsTo("/devices/"), 45u);
}

TEST_F(SynchronizerTest, AReplyWithoutExactlyOneAcknowledgementKeepsTheEventPending) {
    recordInvoice();
    // No acknowledgement, then two: either side of the single one a request with one event calls
    // for. The same event is used for both, as the first failure must leave it in the queue.
    for (const json& acks : {json::array(), json::array({json::object(), json::object()})}) {
        _server->route("POST", "/devices/[^/]+/events:push", Reply::ok({{"acknowledgements", acks}}));
        EXPECT_EQ(failureOf([&] { awaitTask(_sync->pushPending()); }),
                  "invalid_ack: Accusé manquant. La vente reste dans la file.");
        EXPECT_EQ(pending(), 1);
        // The push must have given up its running state on failure, or the queue could not be
        // tried again later.
        EXPECT_FALSE(_sync->pushing());
    }
}

TEST_F(SynchronizerTest, AnAcknowledgementOfAnotherEventIsRefusedAndThePushEnds) {
    recordInvoice();
    // The first event has to be consolidated before its acknowledgement is reused: what follows is
    // then a well-formed answer, with the right hash, to an event that is no longer the one in
    // flight.
    awaitTask(_sync->pushPending());
    recordInvoice();
    // The server answers the second event with the first event's (already applied) acknowledgement.
    const auto first = _server->requests().front().json().at("events").at(0);
    const json stale = {{"event_id", first.at("body").at("event_id")},
                        {"payload_hash", first.at("payload_hash")},
                        {"sequence", 1},
                        {"status", "accepted"},
                        {"receipt", json::object()}};
    _server->route("POST", "/devices/[^/]+/events:push", Reply::ok({{"acknowledgements", json::array({stale})}}));
    // The time limit matters: a push that took the stale answer as progress would find the second
    // event still pending and send it again without end. The request count below confirms one send
    // for each event.
    EXPECT_EQ(failureOf([&] { awaitTask(_sync->pushPending(), std::chrono::seconds(10)); }),
              "invalid_ack: Accusé serveur incohérent. Événement conservé.");
    EXPECT_EQ(pending(), 1);
    EXPECT_EQ(requestsTo("/devices/"), 2u);
}

TEST_F(SynchronizerTest, AStaleRejectionArrivingForTheNextEventLeavesTheConsolidatedInvoiceConsolidated) {
    const json first = recordInvoice();
    awaitTask(_sync->pushPending());
    // Asserted before going on, because the final check that the invoice is still consolidated
    // would otherwise say nothing about the late rejection.
    ASSERT_EQ(saleStatus(first), "consolidated");
    recordInvoice();
    // While the second event is pushed, the server answers with a rejection of the first one.
    const auto sent = _server->requests().front().json().at("events").at(0);
    const json stale = {{"event_id", sent.at("body").at("event_id")},
                        {"payload_hash", sent.at("payload_hash")},
                        {"sequence", 1},
                        {"status", "rejected_with_reason"},
                        {"message", "Refus tardif."}};
    _server->route("POST", "/devices/[^/]+/events:push", Reply::ok({{"acknowledgements", json::array({stale})}}));
    EXPECT_EQ(failureOf([&] { awaitTask(_sync->pushPending(), std::chrono::seconds(10)); }),
              "invalid_ack: Accusé serveur incohérent. Événement conservé.");
    EXPECT_EQ(saleStatus(first), "consolidated");
    EXPECT_EQ(pending(), 1);
}

TEST_F(SynchronizerTest, ATamperedLeaseIsRejectedByTheServerAndRecordedAsAConflict) {
    // A register whose events carry a lease signed by another key than the server's.
    _serverKeys = DeviceKeys::generate();
    const json invoice = recordInvoice();
    awaitTask(_sync->pushPending());
    // A rejection is a verdict, not a failure to deliver: the event leaves the queue and is not
    // sent again, and the invoice goes to review instead of being consolidated.
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(saleStatus(invoice), "conflict_review");
}

TEST_F(SynchronizerTest, CataloguePagesMergeBySequenceAndEncodeTheCursor) {
    _server->route("GET", "/bootstrap",
                   Reply::ok(bootstrap({{"catalog",
                                         {{"generation", "g1"},
                                          {"items", json::array({product("v1", 5, "Riz"), product("v2", 1, "Mil")})},
                                          {"has_more", true},
                                          {"cursor", "a b&c/d"}}}})));
    _server->route("GET", "/catalog/changes",
                   Reply::ok({{"generation", "g1"},
                              {"items", json::array({product("v1", 4, "Riz ancien"), product("v2", 1, "Mil nouveau")})},
                              {"has_more", false}}));
    const json returned = awaitTask(_sync->refresh());
    // The catalogue's first page stays in the journal, not in the bootstrap handed back.
    EXPECT_FALSE(returned.contains("catalog"));
    EXPECT_EQ(returned.at("epoch"), kEpoch);
    const auto catalog = awaitTask(_store->catalog());
    ASSERT_EQ(catalog.size(), 2u);
    std::map<std::string, std::string> names;
    for (const auto& p : catalog) {
        names[p.at("variant_id")] = p.at("name");
    }
    EXPECT_EQ(names["v1"], "Riz");         // the older sequence 4 does not replace 5
    EXPECT_EQ(names["v2"], "Mil nouveau"); // equal sequences: the later page wins
    bool seen = false;
    for (const auto& r : _server->requests()) {
        if (r.path == "/catalog/changes") {
            // The cursor is opaque text and has to survive the query: the space becomes %20, the
            // ampersand %26 and the slash %2F. Left as it is, the ampersand would end the value
            // after "a b".
            EXPECT_EQ(r.query, "cursor=a%20b%26c%2Fd");
            seen = true;
        }
    }
    // Without this, a round that asked for no page at all would pass the loop above.
    EXPECT_TRUE(seen);
    // The bootstrap is stored last, as canonical JSON.
    EXPECT_EQ(awaitTask(_store->meta("bootstrap")).value_or(""),
              canonicalJson(bootstrap({{"catalog",
                                        {{"generation", "g1"},
                                         {"items", json::array({product("v1", 5, "Riz"), product("v2", 1, "Mil")})},
                                         {"has_more", true},
                                         {"cursor", "a b&c/d"}}}})));
}

TEST_F(SynchronizerTest, CataloguePagingFailuresStoreNothing) {
    struct Row {
        const char* name;
        json secondPage;
        json firstCursor;
        std::string expected;
        bool retryable;
    };
    // Three ways a catalogue stops making sense. A second page of g2 no longer belongs with the
    // first page of g1; a second page that answers c1 with c1 would be asked for endlessly; a
    // cursor that is an object cannot be put in a query. The first two can pass at a later round
    // and are retryable, the last is a fault of format and is not.
    const Row rows[] = {
        {"generationChanged",
         {{"generation", "g2"}, {"items", json::array()}, {"has_more", false}},
         "c1",
         "catalog_reset_during_sync: Le catalogue vient d’être réinitialisé. Actualisation à reprendre.",
         true},
        {"repeatedCursor",
         {{"generation", "g1"}, {"items", json::array()}, {"has_more", true}, {"cursor", "c1"}},
         "c1",
         "catalog_paging: Le serveur renvoie un catalogue incohérent. Actualisation à reprendre.",
         true},
        {"cursorNotTextOrInteger",
         {{"generation", "g1"}, {"items", json::array()}, {"has_more", false}},
         json{{"x", 1}},
         "invalid_json: Les données reçues sont dans un format incorrect.",
         false},
    };
    for (const auto& row : rows) {
        _server->route("GET", "/bootstrap",
                       Reply::ok(bootstrap({{"catalog",
                                             {{"generation", "g1"},
                                              {"items", json::array({product("v1", 1, "Riz")})},
                                              {"has_more", true},
                                              {"cursor", row.firstCursor}}}})));
        // Only the first request gets the row's page; any later one ends the catalogue, so that a missing check
        // shows as a refresh that succeeds rather than as one that never ends.
        auto served = std::make_shared<std::atomic<int>>(0);
        _server->route("GET", "/catalog/changes", [served, page = row.secondPage](const RecordedRequest&) {
            if ((*served)++ == 0) {
                return Reply::ok(page);
            }
            return Reply::ok({{"generation", "g1"}, {"items", json::array()}, {"has_more", false}});
        });
        try {
            awaitTask(_sync->refresh(), std::chrono::seconds(20));
            ADD_FAILURE() << row.name << " succeeded after " << served->load() << " catalogue requests";
        } catch (const DomainError& e) {
            EXPECT_EQ(e.what(), row.expected) << row.name;
            EXPECT_EQ(e.retryable(), row.retryable) << row.name;
        }
        // The bootstrap's own page held a sound product, yet the catalogue is empty: products are
        // stored only once every page has been gathered and accepted.
        EXPECT_TRUE(awaitTask(_store->catalog()).empty()) << row.name;
        // Accepts both an absent value and an empty one, as either means that no bootstrap was
        // kept.
        EXPECT_FALSE(awaitTask(_store->meta("bootstrap")).has_value() && !awaitTask(_store->meta("bootstrap"))->empty())
            << row.name;
    }
}

TEST_F(SynchronizerTest, ImagesFailSoftlyAreNeverRequestedByAMalformedHashAndFailedOnesAreSkippedLater) {
    // The eight bytes that open a PNG file, then filler. The hash covers all forty bytes, so the
    // reply below must carry exactly these.
    const std::string goodBytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, 'x');
    const std::string good = hashOf(goodBytes);
    // Well formed as a hash, so it is requested and gets a 404. The malformed one that follows
    // must be stopped before any request: put into the path, it would lead out of the pictures
    // towards another endpoint.
    const std::string broken = hashOf("broken");
    const json images = json::array({{{"hash", "../../devices/pair/confirm"}}});
    _server->route(
        "GET", "/bootstrap",
        Reply::ok(bootstrap({{"platform_shop", {{"logo", {{"hash", broken}}}}},
                             {"catalog",
                              {{"generation", "g1"},
                               {"items", json::array({product("v1", 1, "Riz", json::array({{{"hash", broken}}})),
                                                      product("v2", 1, "Mil", images),
                                                      product("v3", 1, "Sel", json::array({{{"hash", good}}}))})},
                               {"has_more", false}}}})));
    // Answers 404 to every picture but the good one, which has its own route. The round still ends
    // well and keeps that one.
    _server->route("GET", "/catalog/images/.*", Reply::error(404, "image_not_found"));
    _server->route("GET", "/catalog/images/" + good,
                   Reply::ok({{"hash", good},
                              {"mime_type", "image/png"},
                              {"bytes_base64", crypto::base64Encode(crypto::toBytes(goodBytes))}}));
    const json returned = awaitTask(_sync->refresh());
    EXPECT_EQ(returned.at("epoch"), kEpoch);
    EXPECT_TRUE(awaitTask(_store->image(good)).has_value());
    EXPECT_FALSE(awaitTask(_store->image(broken)).has_value());
    for (const auto& r : _server->requests()) {
        EXPECT_EQ(r.path.find(".."), std::string::npos) << r.path;
    }
    EXPECT_EQ(_sync->failedImages().count(broken), 1u);
    // By now the good picture is in the journal and the broken one is known to have failed, so the
    // second round has no picture left to ask for and the count must not move.
    const std::size_t before = requestsTo("/catalog/images/");
    awaitTask(_sync->refresh());
    EXPECT_EQ(requestsTo("/catalog/images/"), before); // the failed hash is not asked again this session
}

TEST_F(SynchronizerTest, ALongCatalogueThatMovesOnIsGatheredWhole) {
    // More pages than a page limit once allowed: a catalogue that moves on is never cut short.
    serveCatalogue(2'001);
    awaitTask(_sync->refresh(), std::chrono::minutes(5));
    EXPECT_EQ(awaitTask(_store->catalog()).size(), 2'001u);
    EXPECT_EQ(requestsTo("/catalog/changes"), 2'000u);
}

TEST_F(SynchronizerTest, AHundredThousandProductsArriveWholeAndTheSameCatalogueAgainWritesNothing) {
    // A shop of 100 000 products at a shop server's page size (500), under an integer generation (a replacement).
    // The pages are written as text: building them as JSON would take longer than the refresh itself.
    constexpr int kPages = 200;
    constexpr int kPerPage = 500;
    auto pages = std::make_shared<std::vector<Reply>>();
    json first;
    for (int n = 1; n <= kPages; ++n) {
        std::string items;
        for (int i = 0; i < kPerPage; ++i) {
            // Products run from 1 to 100 000: on the last page, 199 * 500 + 499 + 1. Here the
            // number is also the product's sequence and part of its name.
            const std::string k = std::to_string((n - 1) * kPerPage + i + 1);
            items += (i ? "," : "");
            items += R"({"images":[],"name":"Article )" + k + R"(","product_id":"p)" + k +
                     R"(","quantity_scale":0,"sequence":)" + k + R"(,"sku":"ART-)" + k +
                     R"(","status":"active","active":true,"stock_milli":10000,"unit_price_xof":500,"variant_id":"v)" +
                     k + R"("})";
        }
        // Writes "has_more":true,"cursor":2 on page 1 and "has_more":false on page 200. The cursor
        // is a bare integer here where serveCatalogue gives text, and both forms are accepted.
        const std::string page = R"({"generation":3,"items":[)" + items + R"(],"has_more":)" +
                                 (n < kPages ? R"(true,"cursor":)" + std::to_string(n + 1) : std::string("false")) +
                                 "}";
        // Only the first page is parsed, since the bootstrap is built as JSON. The others stay
        // text inside an envelope written by hand.
        if (n == 1) {
            first = json::parse(page);
        }
        pages->push_back(Reply::raw(200, R"({"status":"ok","data":)" + page + "}", "application/json"));
    }
    _server->route("GET", "/bootstrap", Reply::ok(bootstrap({{"catalog", first}})));
    _server->route("GET", "/catalog/changes", [pages](const RecordedRequest& r) {
        return pages->at(static_cast<std::size_t>(std::stoi(r.query.substr(r.query.find('=') + 1)) - 1));
    });
    // Three numbers from one query: rows, distinct variants, and 1 if the last product bears its
    // own name. The first two being equal rules out duplicates, and the third shows that the last
    // page arrived with its content.
    const auto counts = [this] {
        return awaitTask(_store->run([](SQLite::Database& db) {
            SQLite::Statement q(db, "SELECT count(*),count(DISTINCT variant_id),"
                                    "sum(variant_id='v100000' AND json_extract(snapshot,'$.name')='Article 100000') "
                                    "FROM catalog");
            q.executeStep();
            return std::vector<std::int64_t>{q.getColumn(0).getInt64(), q.getColumn(1).getInt64(),
                                             q.getColumn(2).getInt64()};
        }));
    };

    awaitTask(_sync->refresh(), std::chrono::minutes(5));
    EXPECT_EQ(counts(), (std::vector<std::int64_t>{100'000, 100'000, 1}));
    EXPECT_EQ(requestsTo("/catalog/changes"), static_cast<std::size_t>(kPages - 1));

    // The next round reads every page again and writes nothing.
    const std::int64_t before = journalChanges();
    awaitTask(_sync->refresh(), std::chrono::minutes(5));
    // Counted in rows touched, so even rewriting the 100 000 products with identical values would
    // fail here.
    EXPECT_EQ(journalChanges(), before);
    EXPECT_EQ(requestsTo("/catalog/changes"), static_cast<std::size_t>(2 * (kPages - 1)));
    EXPECT_EQ(counts(), (std::vector<std::int64_t>{100'000, 100'000, 1}));
}

TEST_F(SynchronizerTest, ARoundServedUnderAnotherCertificateIsRefusedAndNothingOfItIsStored) {
    // The bootstrap and the pages travel on connections of their own (off the interface thread), not on the
    // client's: the client's connection, kept alive from a reply under the pinned certificate, would pass. The
    // server presents another certificate from then on, and the round's first connection meets it.
    serveCatalogue(3);
    // Opens the client's own connection while the pinned certificate is still presented. The same
    // request is repeated after the refusal to show that this connection is still usable, so the
    // failure came from the new one.
    const json first = awaitTask(_client->get("/bootstrap"));
    std::vector<std::string> reported;
    _client->setOnFailure([&reported](const DomainError& e) { reported.push_back(e.code()); });
    _server->setCertificate(certificates().other);
    // Forgets the request just made, so that the zero counts below speak of the refused round
    // alone.
    _server->clearRequests();
    try {
        awaitTask(_sync->refresh());
        ADD_FAILURE() << "a catalogue served under another certificate was taken";
    } catch (const StoreConnectionFailure& e) {
        EXPECT_EQ(e.code(), "server_certificate_changed");
        EXPECT_FALSE(e.retryable());
    }
    EXPECT_EQ(requestsTo("/bootstrap"), 0u) << "the bootstrap was asked of a server with another certificate";
    EXPECT_EQ(requestsTo("/catalog/changes"), 0u) << "no page was asked of a server with another certificate";
    EXPECT_EQ(reported, std::vector<std::string>{"server_certificate_changed"});
    EXPECT_TRUE(awaitTask(_store->catalog()).empty());
    EXPECT_FALSE(awaitTask(_store->meta("bootstrap")).has_value());
    // The client's own connection is still the one made under the pinned certificate.
    EXPECT_EQ(awaitTask(_client->get("/bootstrap")), first);

    // The pinned certificate again: the same round passes, its pages gathered whole.
    _server->setCertificate(certificates().valid);
    awaitTask(_sync->refresh());
    EXPECT_EQ(awaitTask(_store->catalog()).size(), 3u);
}

TEST_F(SynchronizerTest, TheBootstrapsTimeIsTheClientsTrustedTimeAPagesTimeIsNot) {
    // The bootstrap and the pages are read by the client's worker: the bootstrap's time is the one sales are
    // stamped against, as if the client had read that reply itself; the pages' times (the catalogue's and the
    // documents') stay on the worker.
    serveCatalogue(3);
    const json first = awaitTask(_client->get("/bootstrap")).at("catalog");
    const QDateTime bootstrapTime(QDate(2031, 5, 6), QTime(7, 8, 9), Qt::UTC);
    const json withDocuments = bootstrap({{"catalog", first}, {"capabilities", {{"document_accounts", true}}}});
    _server->route("GET", "/bootstrap", Reply::okAt(withDocuments, "2031-05-06T07:08:09Z"));
    // The documents' time and the pages' time both lie in 2032, later than the bootstrap's 2031.
    // If either were taken it would show at once in the client's trusted time.
    _server->route("GET", "/documents/changes",
                   Reply::okAt({{"cursor", 0}, {"has_more", false}, {"items", json::array()}}, "2032-02-01T00:00:00Z"));
    _server->route("GET", "/catalog/changes", [](const RecordedRequest& r) {
        const int n = std::stoi(r.query.substr(r.query.find('=') + 1));
        json page = {{"generation", "g1"},
                     {"items", json::array({product("v" + std::to_string(n), 1, "P" + std::to_string(n))})},
                     {"has_more", n < 3}};
        if (n < 3) {
            page["cursor"] = std::to_string(n + 1);
        }
        return Reply::okAt(page, "2032-01-01T00:00:00Z");
    });
    awaitTask(_sync->refresh());
    EXPECT_EQ(requestsTo("/catalog/changes"), 2u);
    EXPECT_EQ(requestsTo("/documents/changes"), 1u);
    EXPECT_EQ(_client->trustedServerTime(), bootstrapTime);
    // The time moves on with the client's clock from the moment the reply was read.
    _clock->advanceMonotonic(2'000'000);
    EXPECT_EQ(_client->trustedServerTime(), bootstrapTime.addSecs(2));

    // A bootstrap without a time leaves the one recorded; a later reply of the client's own is not overtaken by
    // an earlier one of the worker's.
    _server->route("GET", "/health", Reply::okAt(json::object(), "2031-05-06T08:00:00Z"));
    // The envelope is written out by hand because okAt would add a time. The reading below stays
    // two seconds past the first bootstrap's time, as the clock has not moved since.
    const json noTime = {{"status", "ok"}, {"data", bootstrap({{"catalog", first}})}};
    _server->route("GET", "/bootstrap", Reply::json(200, noTime));
    awaitTask(_sync->refresh());
    EXPECT_EQ(_client->trustedServerTime(), bootstrapTime.addSecs(2));
    awaitTask(_client->get("/health"));
    EXPECT_EQ(_client->trustedServerTime(), QDateTime(QDate(2031, 5, 6), QTime(8, 0), Qt::UTC));
    // A mark read one microsecond before the one held, with a server time an hour behind it.
    // Accepting it would turn 08:00 back to 07:00, as a slow worker's reply could after a newer
    // one of the client's own.
    StoreClient::ServerTimeMark earlier = *_client->serverTimeMark();
    earlier.utcMicros -= 3'600'000'000LL;
    earlier.monotonicMicros -= 1;
    _client->takeServerTime(earlier);
    EXPECT_EQ(_client->trustedServerTime(), QDateTime(QDate(2031, 5, 6), QTime(8, 0), Qt::UTC));
}

TEST_F(SynchronizerTest, ACatalogueLargerThanTheByteLimitIsRefusedBeforeItFillsTheMemory) {
    // Ten replies of about 2 KB against a limit of 15 KB: refused at the seventh, the rest is never asked.
    _sync->setMaxCatalogBytes(15'000);
    // The bootstrap is the first reply counted, then come the pages. Six replies stay below 15 000
    // bytes and the seventh passes it, so six page requests are made and the remaining three are
    // not.
    serveCatalogue(10, 2'000);
    try {
        awaitTask(_sync->refresh());
        ADD_FAILURE() << "a catalogue above the byte limit was stored";
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), "catalog_paging");
        EXPECT_EQ(e.message(), "Le serveur renvoie un catalogue incohérent. Actualisation à reprendre.");
        EXPECT_TRUE(e.retryable());
    }
    EXPECT_EQ(requestsTo("/catalog/changes"), 6u);
    EXPECT_TRUE(awaitTask(_store->catalog()).empty());
    // The same catalogue within a higher limit is stored.
    _sync->setMaxCatalogBytes(40'000);
    awaitTask(_sync->refresh());
    EXPECT_EQ(awaitTask(_store->catalog()).size(), 10u);
    EXPECT_GE(Synchronizer::maxCatalogBytes, 100'000'000); // twice a real catalogue of 100 000 products
}

TEST_F(SynchronizerTest, ADeeplyNestedBootstrapIsRefusedWithoutCrashing) {
    // 200 KB of 100 000 nested lists once overflowed the stack.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    // Sent as raw text, so that the test itself does not build a value 100 000 levels deep. The
    // refusal has to come from reading the reply, as the envelope around it looks like a good one.
    _server->route(
        "GET", "/bootstrap",
        Reply::raw(200, R"({"status":"ok","data":{"epoch":"epoch-7","catalog":)" + deep + "}}", "application/json"));
    EXPECT_EQ(failureOf([&] { awaitTask(_sync->refresh()); }),
              "server_protocol: Cette adresse ne renvoie pas une réponse Tellaro valide.");
    EXPECT_FALSE(awaitTask(_store->meta("bootstrap")).has_value());
}

TEST_F(SynchronizerTest, AClosedClientFailsWithTheClientsOwnTextForTheSameCode) {
    _client->close();
    // Generic so that it takes both the synchroniser's task and the client's. It returns the code
    // and the message, or a pair of empty texts when nothing was thrown.
    const auto failure = [](auto task) -> std::pair<std::string, std::string> {
        try {
            awaitTask(std::move(task));
        } catch (const StoreConnectionFailure& e) {
            return {e.code(), e.message()};
        }
        return {};
    };
    const auto fromSynchronizer = failure(_sync->refresh());
    // Checked on its own first: if neither call failed, both pairs would be empty and the
    // comparison below would pass for the wrong reason.
    EXPECT_EQ(fromSynchronizer.first, "server_connection_closed");
    EXPECT_EQ(fromSynchronizer, failure(_client->get("/bootstrap")));
}

// The three hashes fail in different ways: a path, 64 hexadecimal digits in capitals, and 63
// digits where 64 are needed. A malformed logo costs only the picture, so the round must still
// keep its bootstrap.
TEST_F(SynchronizerTest, AMalformedLogoHashIsNeverRequestedAndTheRoundGoesOn) {
    for (const char* hash :
         {"../../devices/pair/confirm", "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789",
          "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde"}) {
        _server->clearRequests();
        _server->route("GET", "/bootstrap", Reply::ok(bootstrap({{"platform_shop", {{"logo", {{"hash", hash}}}}}})));
        const json returned = awaitTask(_sync->refresh());
        // The hash is handed back as the server sent it: it is left unrequested, not removed or
        // repaired.
        EXPECT_EQ(returned.at("platform_shop").at("logo").at("hash"), hash);
        EXPECT_EQ(requestsTo("/catalog/images/"), 0u) << hash;
        for (const auto& r : _server->requests()) {
            EXPECT_EQ(r.path.find(".."), std::string::npos) << r.path;
        }
        EXPECT_TRUE(awaitTask(_store->meta("bootstrap")).has_value()) << hash;
    }
}

TEST_F(SynchronizerTest, AnImageThatFailedOnTheWayIsTriedAgainAfterTheDelayOneThatCannotLoadIsNot) {
    // The signature followed by a tag gives each picture its own bytes, and so its own hash.
    const auto imageBytes = [](const std::string& tag) {
        return std::string("\x89PNG\r\n\x1a\n", 8) + tag;
    };
    // Takes the hash and the bytes separately, so that the mismatch case can name one picture and
    // carry another.
    const auto imageReply = [](const std::string& hash, const std::string& bytes) {
        return Reply::ok({{"hash", hash},
                          {"mime_type", "image/png"},
                          {"bytes_base64", crypto::base64Encode(crypto::toBytes(bytes))}});
    };
    const std::string dropped = hashOf(imageBytes("dropped"));   // the connection drops mid-reply
    const std::string busy = hashOf(imageBytes("busy"));         // the logo: the server is busy
    const std::string slow = hashOf(imageBytes("slow"));         // the reply comes after the time-out
    const std::string missing = hashOf(imageBytes("missing"));   // the server has no such image
    const std::string mismatch = hashOf(imageBytes("mismatch")); // the bytes are not what the hash names
    _server->route(
        "GET", "/bootstrap",
        Reply::ok(bootstrap({{"platform_shop", {{"logo", {{"hash", busy}}}}},
                             {"catalog",
                              {{"generation", "g1"},
                               {"items", json::array({product("v1", 1, "Riz", json::array({{{"hash", dropped}}})),
                                                      product("v2", 1, "Mil", json::array({{{"hash", slow}}})),
                                                      product("v3", 1, "Sel", json::array({{{"hash", missing}}})),
                                                      product("v4", 1, "Thé", json::array({{{"hash", mismatch}}}))})},
                               {"has_more", false}}}})));
    auto timeouts = _client->timeouts();
    // Half a second, against a reply held back for one and a half: the slow picture is sure to run
    // out of time without making the test long.
    timeouts.standard = std::chrono::milliseconds(500);
    _client->setTimeouts(timeouts);
    _server->route("GET", "/catalog/images/" + dropped,
                   Reply::raw(200, imageReply(dropped, imageBytes("dropped")).body, "application/json")
                       .inPieces({20}, std::chrono::milliseconds(10))
                       .droppedAfter(20));
    _server->route("GET", "/catalog/images/" + busy, Reply::error(503, "database_unavailable", "Base occupée.", true));
    _server->route("GET", "/catalog/images/" + slow,
                   imageReply(slow, imageBytes("slow")).delayed(std::chrono::milliseconds(1500)));
    _server->route("GET", "/catalog/images/" + missing, Reply::error(404, "image_not_found"));
    _server->route("GET", "/catalog/images/" + mismatch, imageReply(mismatch, imageBytes("other")));

    const auto asked = [this](const std::string& hash) {
        return requestsTo("/catalog/images/" + hash);
    };
    awaitTask(_sync->refresh());
    for (const auto& hash : {dropped, busy, slow, missing, mismatch}) {
        EXPECT_EQ(asked(hash), 1u) << hash;
    }
    // Only the verdicts that cannot change count as failed: an image the server does not have, and
    // bytes that belie their hash. The dropped, busy and late ones may succeed later and are
    // merely put off.
    EXPECT_EQ(_sync->failedImages(), (std::set<std::string>{missing, mismatch}));

    // The server is well again: nothing is asked before the delay has passed.
    for (const auto& hash : {dropped, busy, slow}) {
        _server->route("GET", "/catalog/images/" + hash,
                       imageReply(hash, imageBytes(hash == dropped ? "dropped"
                                                   : hash == busy  ? "busy"
                                                                   : "slow")));
    }
    // Half the delay is not enough. The full delay added further down brings the clock to one and
    // a half delays after the failure, which is past it for each of the three.
    _clock->advance(std::chrono::duration_cast<std::chrono::microseconds>(Synchronizer::imageRetryDelay).count() / 2);
    awaitTask(_sync->refresh());
    for (const auto& hash : {dropped, busy, slow, missing, mismatch}) {
        EXPECT_EQ(asked(hash), 1u) << hash;
    }

    // After it, the pictures and the logo load; what cannot load is never asked again.
    _clock->advance(std::chrono::duration_cast<std::chrono::microseconds>(Synchronizer::imageRetryDelay).count());
    awaitTask(_sync->refresh());
    for (const auto& hash : {dropped, busy, slow}) {
        // Two requests in all: the one that failed and the one that succeeded. The round in
        // between added none.
        EXPECT_EQ(asked(hash), 2u) << hash;
        EXPECT_TRUE(awaitTask(_store->image(hash)).has_value()) << hash;
    }
    EXPECT_EQ(asked(missing), 1u);
    EXPECT_EQ(asked(mismatch), 1u);
}

TEST_F(SynchronizerTest, DocumentChangesNeedTheRightToSellAndAMovingCursor) {
    _server->route("GET", "/bootstrap",
                   Reply::ok(bootstrap({{"permissions", json::array({"catalog.read"})},
                                        {"capabilities", {{"document_accounts", true}}}})));
    _server->route("GET", "/documents/changes",
                   Reply::ok({{"cursor", 1}, {"has_more", false}, {"items", json::array()}}));
    awaitTask(_sync->refresh());
    EXPECT_EQ(requestsTo("/documents/changes"), 0u);

    // Gives the journal a cursor to compare with: the rows below are judged against 12.
    awaitTask(_store->setMeta("document_cursor", "12"));
    _server->route("GET", "/bootstrap", Reply::ok(bootstrap({{"capabilities", {{"document_accounts", true}}}})));
    struct Row {
        json reply;
        std::string expected;
    };
    // In turn: a cursor that goes back from 12 to 10; one that stays at 12 while announcing more,
    // which would repeat the same request for ever; a number sent as text; and finally 12 with
    // nothing more to come, which is a sound reply and expects no failure.
    const Row rows[] = {
        {{{"cursor", 10}, {"has_more", false}, {"items", json::array()}},
         "invalid_document_cursor: Actualisation des factures à reprendre."},
        {{{"cursor", 12}, {"has_more", true}, {"items", json::array()}},
         "invalid_document_cursor: Actualisation des factures à reprendre."},
        {{{"cursor", "12"}, {"has_more", false}, {"items", json::array()}},
         "invalid_cursor: Valeur invalide : cursor."},
        {{{"cursor", 12}, {"has_more", false}, {"items", json::array()}}, ""},
    };
    for (const auto& row : rows) {
        _server->clearRequests();
        _server->route("GET", "/documents/changes", Reply::ok(row.reply));
        EXPECT_EQ(failureOf([&] { awaitTask(_sync->refresh()); }), row.expected) << row.reply.dump();
        ASSERT_EQ(requestsTo("/documents/changes"), 1u);
        for (const auto& r : _server->requests()) {
            if (r.path == "/documents/changes") {
                // Each row is asked from 12 again, which shows that the refused replies before it
                // did not move the stored cursor.
                EXPECT_EQ(r.query, "cursor=12");
            }
        }
    }
    EXPECT_EQ(awaitTask(_store->meta("document_cursor")).value_or(""), "12");

    // A round that brings no document and the same cursor writes nothing.
    const std::int64_t before = journalChanges();
    awaitTask(_sync->refresh());
    EXPECT_EQ(journalChanges(), before);
    EXPECT_EQ(awaitTask(_store->meta("document_cursor")).value_or(""), "12");
}

TEST_F(SynchronizerTest, ADocumentsPageThatBringsNothingNewAsksNoCommitOfTheJournal) {
    // The commits are counted from the moment the round asks for its first documents page: every write of the
    // round before it has ended by then, and the only job after it compares the bootstrap's text, the same again.
    _server->route("GET", "/bootstrap", Reply::ok(documentsBootstrap()));
    _server->route("GET", "/documents/changes",
                   Reply::ok({{"cursor", 0}, {"has_more", false}, {"items", json::array()}}));
    // A first round puts the bootstrap's text in the journal, so that later rounds find it
    // unchanged. The counting starts only after that.
    awaitTask(_sync->refresh());
    countCommits();

    struct Row {
        const char* name;
        std::optional<std::string> stored;
        std::map<std::string, json> pages; // by the query that asks for it
        std::int64_t commits;
        std::optional<std::string> cursorAfter;
    };
    const json none = json::array();
    // A commit is expected only when a page brings an item or moves the cursor. A reply without an
    // items member counts as an empty one. In the last row two pages cost one commit: the first
    // stores its item and cursor 14 together, and the second adds nothing.
    const Row rows[] = {
        {"nothing at the stored cursor",
         "12",
         {{"cursor=12", {{"cursor", 12}, {"has_more", false}, {"items", none}}}},
         0,
         "12"},
        {"no cursor stored, none given",
         std::nullopt,
         {{"cursor=0", {{"cursor", 0}, {"has_more", false}}}},
         0,
         std::nullopt},
        {"a cursor moved with nothing",
         "12",
         {{"cursor=12", {{"cursor", 13}, {"has_more", false}, {"items", none}}}},
         1,
         "13"},
        {"an item at the same cursor",
         "12",
         {{"cursor=12", {{"cursor", 12}, {"has_more", false}, {"items", json::array({documentAccount(1, 1)})}}}},
         1,
         "12"},
        {"a last page at the cursor its page before stored",
         "12",
         {{"cursor=12", {{"cursor", 14}, {"has_more", true}, {"items", json::array({documentAccount(2, 1)})}}},
          {"cursor=14", {{"cursor", 14}, {"has_more", false}, {"items", none}}}},
         1,
         "14"},
    };
    for (const Row& row : rows) {
        // Puts the cursor in place before the round, so its own commits fall before the reading
        // taken in the handler.
        setDocumentCursor(row.stored);
        // Holds -1 until the first documents request, a value the counter cannot have, so the
        // assertion below can tell that the handler really ran.
        auto atFirstPage = std::make_shared<std::atomic<std::int64_t>>(-1);
        _server->route("GET", "/documents/changes",
                       [pages = row.pages, atFirstPage, counter = &_commits](const RecordedRequest& r) {
                           std::int64_t unset = -1;
                           // Swaps in the commit count only while the value is still -1, so the
                           // second page's request leaves the first reading alone. A failed
                           // exchange overwrites its expected value, which is why unset is a fresh
                           // local at each call.
                           atFirstPage->compare_exchange_strong(unset, counter->load());
                           const auto page = pages.find(r.query);
                           return page == pages.end() ? Reply::error(404, "not_found") : Reply::ok(page->second);
                       });
        _server->clearRequests();
        awaitTask(_sync->refresh());
        EXPECT_EQ(requestsTo("/documents/changes"), row.pages.size()) << row.name;
        ASSERT_GE(atFirstPage->load(), 0) << row.name;
        EXPECT_EQ(_commits.load() - atFirstPage->load(), row.commits) << row.name;
        EXPECT_EQ(awaitTask(_store->meta("document_cursor")), row.cursorAfter) << row.name;
    }
    EXPECT_TRUE(awaitTask(DocumentAccountCache::documentAccount(*_store, documentId(1))).has_value());
    EXPECT_TRUE(awaitTask(DocumentAccountCache::documentAccount(*_store, documentId(2))).has_value());
    // Passing no function removes the hook, so the journal stops counting into the fixture.
    awaitTask(_store->run([](SQLite::Database& db) { sqlite3_commit_hook(db.getHandle(), nullptr, nullptr); }));
}

TEST_F(SynchronizerTest, DocumentPagesAreStoredInTheirOrderEachBeforeTheNextIsAskedFor) {
    _server->route("GET", "/bootstrap", Reply::ok(documentsBootstrap()));
    // The same change twice, on two pages: the later page's account is the one kept.
    const std::map<std::string, json> pages = {
        {"cursor=0",
         {{"cursor", 5},
          {"has_more", true},
          {"items", json::array({documentAccount(1, 6, 1'000), documentAccount(2, 1)})}}},
        {"cursor=5", {{"cursor", 9}, {"has_more", true}, {"items", json::array({documentAccount(1, 6, 3'000)})}}},
        {"cursor=9", {{"cursor", 12}, {"has_more", false}, {"items", json::array()}}},
    };
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> asked; // query, cursor the journal had committed then
    // The handler uses the test's locals by reference, which holds because the round is awaited to
    // its end while they are still alive. The journal is read before the lock is taken, so only
    // the list is guarded.
    _server->route("GET", "/documents/changes", [&](const RecordedRequest& r) {
        const std::string committed = committedDocumentCursor().value_or("none");
        std::lock_guard lock(mutex);
        asked.emplace_back(r.query, committed);
        const auto page = pages.find(r.query);
        return page == pages.end() ? Reply::error(404, "not_found") : Reply::ok(page->second);
    });
    awaitTask(_sync->refresh());
    // The cursor asked for and the one already committed must be the same at each further page: 5
    // is in the journal before cursor=5 is requested. If the process stopped between two pages,
    // the next round could take up from there.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"cursor=0", "none"}, {"cursor=5", "5"}, {"cursor=9", "9"}};
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(awaitTask(_store->meta("document_cursor")), std::optional<std::string>("12"));
    // Both versions carry sequence 6, so the order of the pages alone decides: 3 000 paid replaces
    // 1 000. Document 2, named on the first page only, keeps the account it got there.
    EXPECT_EQ(awaitTask(DocumentAccountCache::documentAccount(*_store, documentId(1))).value(),
              documentAccount(1, 6, 3'000));
    EXPECT_EQ(awaitTask(DocumentAccountCache::documentAccount(*_store, documentId(2))).value(), documentAccount(2, 1));
}

TEST_F(SynchronizerTest, ABadDocumentsReplyIsRefusedAsItWasAndNothingOfItIsStored) {
    _server->route("GET", "/bootstrap", Reply::ok(documentsBootstrap()));
    awaitTask(_store->setMeta("document_cursor", "12"));
    std::vector<std::string> reported;
    _client->setOnFailure([&reported](const DomainError& e) { reported.push_back(e.code()); });
    struct Row {
        const char* name;
        Reply reply;
        std::string code;
        bool retryable;
        bool reported; // to the client's failure callback, as a call of its own would be
    };
    const json good = documentAccount(1, 1);
    const auto page = [](json cursor, json items, bool more = false) {
        json p = {{"cursor", std::move(cursor)}, {"has_more", more}, {"items", std::move(items)}};
        return Reply::ok(p);
    };
    // Several rows put a good account before the bad one, or a moved cursor beside unusable items:
    // a page is stored whole or not at all, so neither the good account nor the cursor 13 may
    // remain. Replies that are merely malformed are not retryable and stay out of the failure
    // callback, whereas the server's own 503 is retryable and is reported.
    const Row rows[] = {
        {"no cursor", Reply::ok({{"has_more", false}}), "invalid_cursor", false, false},
        {"a negative cursor", page(-1, json::array()), "invalid_cursor", false, false},
        {"a cursor beyond the bound", page(9'000'000'000'001, json::array()), "invalid_cursor", false, false},
        {"a cursor that went back", page(11, json::array()), "invalid_document_cursor", false, false},
        {"items that are no list", page(13, json::object()), "invalid_json", false, false},
        {"an item that is no object", page(13, json::array({good, 7})), "invalid_json", false, false},
        {"an account the journal refuses", page(13, json::array({good, {{"sale_id", "x"}}})), "invalid_sale_id", false,
         false},
        {"the server's database away", Reply::error(503, "database_unavailable", "Base indisponible.", true),
         "database_unavailable", true, true},
    };
    for (const Row& row : rows) {
        reported.clear();
        _server->route("GET", "/documents/changes", row.reply);
        try {
            awaitTask(_sync->refresh());
            ADD_FAILURE() << row.name << ": the round passed";
        } catch (const DomainError& e) {
            EXPECT_EQ(e.code(), row.code) << row.name;
            EXPECT_EQ(e.retryable(), row.retryable) << row.name;
        }
        // Exactly one report where one is due, so the worker's failure is not passed on twice, and
        // none for the refusals the synchroniser makes itself.
        EXPECT_EQ(reported, row.reported ? std::vector<std::string>{row.code} : std::vector<std::string>()) << row.name;
        EXPECT_EQ(awaitTask(_store->meta("document_cursor")), std::optional<std::string>("12")) << row.name;
        EXPECT_FALSE(awaitTask(DocumentAccountCache::documentAccount(*_store, documentId(1))).has_value()) << row.name;
    }
}

TEST_F(SynchronizerTest, AnotherEpochOrAHigherServerSequenceStopsTheRound) {
    _server->route("GET", "/bootstrap", Reply::ok(bootstrap({{"epoch", "epoch-8"}})));
    EXPECT_EQ(failureOf([&] { awaitTask(_sync->refresh()); }),
              "server_epoch_changed: Le serveur a changé d’identité. Réconciliation requise.");
    // The journal is empty here, so a server that claims sequence 3 knows events this register
    // does not have. Only the code at the start of the text is compared.
    _server->route("GET", "/bootstrap", Reply::ok(bootstrap({{"last_sequence", 3}})));
    EXPECT_EQ(failureOf([&] { awaitTask(_sync->refresh()); }).rfind("restored_database_detected:", 0), 0u);
    EXPECT_EQ(requestsTo("/catalog/"), 0u);
}

// The warnings and notes of the synchroniser's log, while the capture lives.
class SyncLog {
public:
    // Clears what an earlier capture kept, then installs the handler. The lines are shared by all
    // instances, so one capture at a time makes sense.
    SyncLog() {
        lines().clear();
        _previous = qInstallMessageHandler(&SyncLog::handle);
    }
    // Puts back the handler found at construction. Copies are ruled out because each would restore
    // it again.
    ~SyncLog() { qInstallMessageHandler(_previous); }
    SyncLog(const SyncLog&) = delete;
    SyncLog& operator=(const SyncLog&) = delete;

    // Static because Qt takes a plain function as its message handler and passes it no pointer to
    // an object.
    static std::vector<std::string>& lines() {
        static std::vector<std::string> kept;
        return kept;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        // A message may come without a category, and a string_view must not be built from a null
        // pointer. Messages of other categories and levels are dropped while the capture lives,
        // not passed to the former handler.
        if (context.category != nullptr && std::string_view(context.category) == "tlr.sync" &&
            (type == QtWarningMsg || type == QtInfoMsg)) {
            lines().push_back((type == QtWarningMsg ? "warning: " : "info: ") + text.toStdString());
        }
    }

    QtMessageHandler _previous = nullptr;
};

// A bootstrap member the register cannot read (a shop or its name of the wrong type, a category that is not an
// object, business details it refuses) stops only itself: the round stores everything else (the catalogue and a
// member that moved on, the document changes), the member keeps its last good value in the bootstrap returned and
// in the one kept, and the log says so once for as long as the same members stay unreadable, not at every round.
TEST_F(SynchronizerTest, ABootstrapMemberTheRegisterCannotReadKeepsItsLastGoodValueAndTheRoundGoesOn) {
    const json good = {{"shop", {{"name", "Boutique Awa"}}},
                       {"categories", json::array({{{"id", 1}, {"name", "Riz"}}})},
                       {"business_profile", {{"id", "p-1"}, {"data", {{"legal_name", "SARL Awa"}}}}},
                       {"capabilities", {{"document_accounts", true}}}};
    _server->route("GET", "/documents/changes",
                   Reply::ok({{"cursor", 0}, {"has_more", false}, {"items", json::array()}}));
    _server->route("GET", "/bootstrap", Reply::ok(bootstrap(good)));
    // Gives the journal a last good value for every member spoiled below. It runs before the
    // capture starts, so its messages are not among the lines compared at the end.
    awaitTask(_sync->refresh());
    QLoggingCategory::setFilterRules(QStringLiteral("tlr.sync.info=true"));
    // Takes the rule back even if an assertion leaves the test early, as filter rules hold for the
    // whole process and not for one test.
    const auto rules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    const SyncLog log;

    struct Unreadable {
        const char* name;
        const char* member;
        json value;
    };
    // Cases for the same member stand next to each other: three for shop, two for categories,
    // three for business_profile. The log speaks only when the set of unreadable members changes,
    // so these sixteen rounds must give three warnings; mixing the order would give more. One bad
    // category among good ones spoils the whole member.
    const Unreadable cases[] = {
        {"shop list", "shop", json::array()},
        {"shop text", "shop", "Boutique"},
        {"shop name number", "shop", {{"name", 3}}},
        {"category number", "categories", {{{"id", 2}}, 2}},
        {"categories object", "categories", json::object()},
        {"profile text", "business_profile", "x"},
        {"profile field too long",
         "business_profile",
         {{"id", "p-2"}, {"data", {{"legal_name", std::string(201, 'x')}}}}},
        {"profile control character", "business_profile", {{"id", "p-2"}, {"data", {{"legal_name", "SARL\x07"}}}}},
    };
    int round = 0;
    for (const Unreadable& c : cases) {
        SCOPED_TRACE(c.name);
        // Twice: the second round finds the same member unreadable.
        for (int again = 0; again < 2; ++again) {
            // A number unique to the round goes into the warehouse and the product served with the
            // bad member, so each round brings something new that must be stored in spite of it.
            ++round;
            json served = bootstrap(good);
            served[c.member] = c.value;
            served["warehouses"] = json::array({{{"id", "w-" + std::to_string(round)}}});
            served["catalog"] = {{"generation", "g1"},
                                 {"items", json::array({product("v-" + std::to_string(round), 1, "P")})},
                                 {"has_more", false}};
            _server->route("GET", "/bootstrap", Reply::ok(served));
            const std::size_t documentReads = requestsTo("/documents/changes");

            const json returned = awaitTask(_sync->refresh());
            EXPECT_EQ(returned.at(c.member), good.at(c.member));
            EXPECT_EQ(returned.at("warehouses"), served.at("warehouses"));
            const json kept = parseJson(awaitTask(_store->meta("bootstrap")).value_or("null"));
            EXPECT_EQ(kept.at(c.member), good.at(c.member));
            EXPECT_EQ(kept.at("warehouses"), served.at("warehouses"));
            checkShopBootstrap(kept);
            // The documents are still read once in this round, so the unreadable member did not
            // end it early.
            EXPECT_EQ(requestsTo("/documents/changes"), documentReads + 1);
            bool stored = false;
            // Generation g1 is text, so products of earlier rounds stay in the journal. The search
            // is for this round's own variant, not for a list of one.
            for (const json& item : awaitTask(_store->catalog())) {
                stored = stored || item.value("variant_id", "") == "v-" + std::to_string(round);
            }
            EXPECT_TRUE(stored);
        }
    }
    // Sound again: the server's values are taken.
    json fixed = bootstrap(good);
    fixed["shop"] = {{"name", "Boutique Awa et Fils"}};
    _server->route("GET", "/bootstrap", Reply::ok(fixed));
    // A readable value replaces the one that had been held back, in the bootstrap returned and in
    // the one kept. This round also causes the single info line.
    EXPECT_EQ(awaitTask(_sync->refresh()).at("shop"), fixed.at("shop"));
    EXPECT_EQ(parseJson(awaitTask(_store->meta("bootstrap")).value_or("null")).at("shop"), fixed.at("shop"));

    EXPECT_EQ(SyncLog::lines(),
              (std::vector<std::string>{"warning: the bootstrap's shop cannot be read: it keeps its last good value "
                                        "(or is left out), and the rest of the round goes on",
                                        "warning: the bootstrap's categories cannot be read: it keeps its last good "
                                        "value (or is left out), and the rest of the round goes on",
                                        "warning: the bootstrap's business_profile cannot be read: it keeps its last "
                                        "good value (or is left out), and the rest of the round goes on",
                                        "info: the bootstrap can be read whole again"}));
}

// A member unreadable from the first round on has no good value to keep: it is left out, and the readers take
// their defaults; the bootstrap itself not being an object still fails the round before anything is stored.
TEST_F(SynchronizerTest, AnUnreadableMemberWithNoValueBeforeIsLeftOutAndABootstrapNotAnObjectFails) {
    // Both members are wrong from the first round on: a shop whose name is a number, and a list of
    // categories holding a bare 1.
    _server->route("GET", "/bootstrap", Reply::ok(bootstrap({{"shop", {{"name", 3}}}, {"categories", {1}}})));
    const json returned = awaitTask(_sync->refresh());
    EXPECT_FALSE(returned.contains("shop"));
    EXPECT_FALSE(returned.contains("categories"));
    const json kept = parseJson(awaitTask(_store->meta("bootstrap")).value_or("null"));
    EXPECT_FALSE(kept.contains("shop"));
    EXPECT_FALSE(kept.contains("categories"));
    EXPECT_EQ(kept.at("epoch"), kEpoch);

    const std::size_t catalogueReads = requestsTo("/catalog/");
    // A sound bootstrap wrapped in a list. With no member to fall back on, this is refused as a
    // whole, and the text kept from the round before must stay as it was.
    _server->route("GET", "/bootstrap", Reply::ok(json::array({bootstrap()})));
    EXPECT_EQ(failureOf([&] { awaitTask(_sync->refresh()); }),
              "invalid_json: Les données reçues sont dans un format incorrect.");
    EXPECT_EQ(parseJson(awaitTask(_store->meta("bootstrap")).value_or("null")), kept);
    EXPECT_EQ(requestsTo("/catalog/"), catalogueReads);
}

TEST_F(SynchronizerTest, ProposedQuotasAreAcknowledgedOnlyWithTheRightToSell) {
    const json proposed = {{"id", "q-1"},
                           {"variant_id", "v1"},
                           {"warehouse_id", kWarehouseId},
                           {"generation", 3},
                           {"quantity_granted_milli", 5000},
                           {"quantity_consumed_milli", 0},
                           {"status", "proposed"},
                           {"name", "Riz"},
                           {"unit_price_xof", 500}};
    _server->route("POST", "/stock/acknowledge-quota", Reply::ok({{"status", "active"}}));
    // With no permission the quota is still stored, but left as proposed: receiving it and
    // acknowledging it are separate steps.
    _server->route("GET", "/bootstrap",
                   Reply::ok(bootstrap({{"quotas", json::array({proposed})}, {"permissions", json::array()}})));
    awaitTask(_sync->refresh());
    EXPECT_EQ(requestsTo("/stock/acknowledge-quota"), 0u);
    EXPECT_EQ(awaitTask(_store->quotas()).at(0).at("status"), "proposed");

    _server->route("GET", "/bootstrap", Reply::ok(bootstrap({{"quotas", json::array({proposed})}})));
    awaitTask(_sync->refresh());
    ASSERT_EQ(requestsTo("/stock/acknowledge-quota"), 1u);
    for (const auto& r : _server->requests()) {
        if (r.path == "/stock/acknowledge-quota") {
            EXPECT_EQ(r.json(), (json{{"quota_grant_id", "q-1"}, {"generation", 3}}));
        }
    }
    // The bootstrap of this round still says proposed, so the active status in the journal comes
    // from the acknowledgement.
    EXPECT_EQ(awaitTask(_store->quotas()).at(0).at("status"), "active");
}

TEST_F(SynchronizerTest, AnIntegerGenerationReplacesTheCatalogueATextOneMergesIt) {
    auto page = [](json generation, json items) {
        return json{{"generation", std::move(generation)}, {"items", std::move(items)}, {"has_more", false}};
    };
    _server->route("GET", "/bootstrap",
                   Reply::ok(bootstrap({{"catalog", page("g1", json::array({product("v1", 1, "Riz")}))}})));
    awaitTask(_sync->refresh());
    _server->route("GET", "/bootstrap",
                   Reply::ok(bootstrap({{"catalog", page("g1", json::array({product("v2", 1, "Mil")}))}})));
    awaitTask(_sync->refresh());
    // The second page leaves out v1 and the variant is still there: under a text generation,
    // absence does not mean removal.
    EXPECT_EQ(awaitTask(_store->catalog()).size(), 2u); // merged
    _server->route("GET", "/bootstrap",
                   Reply::ok(bootstrap({{"catalog", page(3, json::array({product("v3", 1, "Sel")}))}})));
    awaitTask(_sync->refresh());
    const auto catalog = awaitTask(_store->catalog());
    // Under an integer generation the list served is the whole catalogue, so v1 and v2 go although
    // nothing names them.
    ASSERT_EQ(catalog.size(), 1u); // replaced by generation 3
    EXPECT_EQ(catalog.at(0).at("variant_id"), "v3");
}

// A catalogue the test changes between rounds, served with a new "server_time" on every reply: the bootstrap
// carries page 1, GET "/catalog/changes?cursor=<n>" answers page n.
struct ChangingCatalogue {
    // Guards the members below between the server's handlers and the test's edits. page() and
    // time() do not take it themselves: the caller holds it across both, so one reply shows one
    // state.
    std::mutex mutex;
    std::vector<json> items; // one list per page
    json generation = 5;
    int replies = 0;

    // Pages count from 1, and one past the end throws. The cursor is the integer n + 1 and is left
    // out of the last page, so adding or removing a list changes the paging by itself.
    json page(std::size_t n) {
        json p = {{"generation", generation}, {"items", items.at(n - 1)}, {"has_more", n < items.size()}};
        if (n < items.size()) {
            p["cursor"] = n + 1;
        }
        return p;
    }
    // Adding 10 keeps minutes and seconds at two digits: reply 1 gives 03:10:11 and reply 61 gives
    // 03:11:31. Neighbouring replies differ in their seconds, so a page that is otherwise
    // unchanged does not arrive as the same bytes.
    std::string time() {
        const int n = ++replies;
        return "2031-01-02T03:" + std::to_string(10 + n / 60) + ":" + std::to_string(10 + n % 40) + "Z";
    }
};

TEST_F(SynchronizerTest, ARoundThatBringsTheCatalogueLastStoredReadsAndWritesNothingAnyOtherIsTakenAsEver) {
    auto served = std::make_shared<ChangingCatalogue>();
    for (int n = 0; n < 4; ++n) {
        json list = json::array();
        for (int i = 0; i < 3; ++i) {
            // Four pages of three, numbered through to v12: the last is 3 * 3 + 2 + 1. The v13
            // added by a later step is therefore new.
            const std::string k = std::to_string(n * 3 + i + 1);
            list.push_back(product("v" + k, 1, "P" + k));
        }
        served->items.push_back(std::move(list));
    }
    _server->route("GET", "/bootstrap", [served, this](const RecordedRequest&) {
        std::lock_guard lock(served->mutex);
        return Reply::okAt(bootstrap({{"catalog", served->page(1)}}), served->time());
    });
    _server->route("GET", "/catalog/changes", [served](const RecordedRequest& r) {
        std::lock_guard lock(served->mutex);
        return Reply::okAt(served->page(std::stoul(r.query.substr(r.query.find('=') + 1))), served->time());
    });
    // The journal's catalogue must be the server's, product for product.
    const auto expectServed = [&](const std::string& step) {
        std::map<std::string, std::string> wanted;
        {
            std::lock_guard lock(served->mutex);
            for (const json& list : served->items) {
                for (const json& item : list) {
                    wanted[item.at("variant_id")] = canonicalJson(item);
                }
            }
        }
        std::map<std::string, std::string> stored;
        // The lock is released before the journal is read, so the handlers are not held up
        // meanwhile. Products are compared as canonical text under their variant, which makes the
        // order of rows and members irrelevant.
        for (const json& row : awaitTask(_store->catalog())) {
            stored[row.at("variant_id")] = canonicalJson(row);
        }
        EXPECT_EQ(stored, wanted) << step;
    };
    const auto change = [&](const std::function<void(ChangingCatalogue&)>& edit) {
        std::lock_guard lock(served->mutex);
        edit(*served);
    };

    awaitTask(_sync->refresh());
    EXPECT_EQ(_sync->catalogPagesTaken(), 4);
    expectServed("first round");

    struct Step {
        const char* what;
        std::function<void()> apply;
        bool read; // the pages are read, compared and the catalogue stored again
    };
    // The steps build on one another: the page added for v13 is the one removed next. Apart from
    // the first, each must cause a full read, including a server_time inside an item, which is
    // data, unlike the one on the reply. In the two steps that touch the journal alone, the
    // server's replies stay the same, so comparing replies would not be enough.
    const std::vector<Step> steps = {
        {"nothing changed, every reply at its own time", [] {}, false},
        {"an item of the bootstrap's page", [&] { change([](auto& c) { c.items[0][1]["unit_price_xof"] = 650; }); },
         true},
        {"an item of a middle page", [&] { change([](auto& c) { c.items[2][0]["name"] = "Savon"; }); }, true},
        {"an item of the last page", [&] { change([](auto& c) { c.items[3][2]["stock_milli"] = 1; }); }, true},
        {"a member named as the time inside an item",
         [&] { change([](auto& c) { c.items[1][1]["server_time"] = "2031-01-02T03:04:05Z"; }); }, true},
        {"that member's time", [&] { change([](auto& c) { c.items[1][1]["server_time"] = "2031-01-02T03:04:06Z"; }); },
         true},
        {"the time's text inside a string",
         [&] { change([](auto& c) { c.items[1][2]["name"] = R"({"server_time":"2031-01-02T03:04:06Z"})"; }); }, true},
        {"one page more",
         [&] { change([this](auto& c) { c.items.push_back(json::array({product("v13", 1, "P13")})); }); }, true},
        {"one page less", [&] { change([](auto& c) { c.items.pop_back(); }); }, true},
        {"a product moved to another page",
         [&] {
             change([](auto& c) {
                 c.items[3].push_back(c.items[0][0]);
                 c.items[0].erase(c.items[0].begin());
             });
         },
         true},
        {"the journal's catalogue changed meanwhile",
         [&] {
             json moved = awaitTask(_store->catalog()).at(0);
             moved["sequence"] = 9;
             moved["name"] = "Changé ici";
             awaitTask(_store->cacheCatalog({moved}));
         },
         true},
        {"a product removed from the journal meanwhile",
         [&] { awaitTask(_store->run([](SQLite::Database& db) { catalog_cache::replaceCatalogRows(db, {}, 5); })); },
         true},
        {"another generation", [&] { change([](auto& c) { c.generation = 6; }); }, true},
    };
    for (const Step& step : steps) {
        step.apply();
        // Readings taken after the step has been applied, because some steps write to the journal
        // themselves.
        const std::int64_t taken = _sync->catalogPagesTaken();
        const std::int64_t written = journalChanges();
        const std::size_t asked = requestsTo("/catalog/changes");
        awaitTask(_sync->refresh());
        std::size_t pages = 0;
        {
            std::lock_guard lock(served->mutex);
            pages = served->items.size();
        }
        // An unchanged catalogue saves reading and writing, not requests: with four pages, three
        // are still asked for after the bootstrap's own.
        EXPECT_EQ(requestsTo("/catalog/changes") - asked, pages - 1) << step.what << ": every page is asked for";
        // All pages or none: one changed price on one page has the whole catalogue read again.
        EXPECT_EQ(_sync->catalogPagesTaken() - taken, step.read ? static_cast<std::int64_t>(pages) : 0) << step.what;
        if (!step.read) {
            EXPECT_EQ(journalChanges(), written) << step.what;
        }
        expectServed(step.what);

        // The catalogue just stored is the one the next round finds unchanged.
        const std::int64_t stored = journalChanges();
        awaitTask(_sync->refresh());
        // Measured from the same starting point as before, so an equal figure means that this
        // second round took no page.
        EXPECT_EQ(_sync->catalogPagesTaken() - taken, step.read ? static_cast<std::int64_t>(pages) : 0)
            << step.what << ", then nothing";
        EXPECT_EQ(journalChanges(), stored) << step.what << ", then nothing";
    }
}

TEST_F(SynchronizerTest, PagesTheSameAsTheLastStoredStillCountTowardsTheByteLimit) {
    // Six pages of a little over 4 000 bytes come to more than 24 000. They pass under the default
    // limit and are stored.
    serveCatalogue(6, 4'000);
    awaitTask(_sync->refresh());
    EXPECT_EQ(_sync->catalogPagesTaken(), 6);
    const std::int64_t written = journalChanges();
    // Lowered below the size of the catalogue already stored. Since none of its pages has changed,
    // only counting the bytes as they arrive can refuse it, and the journal must keep the six
    // products it had.
    _sync->setMaxCatalogBytes(20'000);
    EXPECT_EQ(failureOf([this] { awaitTask(_sync->refresh()); }),
              "catalog_paging: Le serveur renvoie un catalogue incohérent. Actualisation à reprendre.");
    EXPECT_EQ(_sync->catalogPagesTaken(), 6) << "refused before anything was read";
    EXPECT_EQ(journalChanges(), written);
    EXPECT_EQ(awaitTask(_store->catalog()).size(), 6u);
}

} // namespace
} // namespace tlr::test
