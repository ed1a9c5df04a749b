// The receivables and the customer directory are read whole once, then only for what changed since the revision
// the previous reading saw, patched into the lists a reader keeps. After each kind of write (a sale, an
// acknowledgement, a payment, an account that moves a document to another customer, a document that leaves its
// customer, an upgrade), the patched lists are the lists a whole reading finds, entry for entry and in order,
// and the invoice count kept by the same writes is the count of the invoices.

#include "test_support/earlier_journal.h"
#include "test_support/journal_fixture.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_local_database/document_account_cache.h"
#include "tlr_local_database/journal_index.h"
#include "tlr_local_database/kept_list.h"
#include "tlr_local_database/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace tlr {
namespace {

using nlohmann::json;
using test::awaitTask;

// A list as a reader keeps it, and the readings that keep it.
struct Kept {
    KeptPlaces places;
    std::vector<json> items;
    bool lastWhole = true;

    template <typename Read> void take(SQLite::Database& db, Read read) {
        ListReading reading = read(db, places.readFrom(items));
        lastWhole = reading.whole;
        std::vector<json> discarded;
        places.take(std::move(reading), items, discarded);
    }
};

// The receivables as the controller keeps them, as entries shared with its screens: after a reading, an entry whose
// document did not change is still the very entry held before, whole readings included.
struct SharedKept {
    KeptPlaces places;
    std::vector<SharedReceivable> items;

    template <typename Read> void take(SQLite::Database& db, Read read, const std::string& what) {
        std::map<std::string, SharedReceivable> before;
        for (std::size_t i = 0; i < items.size() && i < places.places().size(); ++i) {
            before.emplace(places.places()[i].id, items[i]);
        }
        std::vector<std::shared_ptr<void>> discarded;
        places.take(read(db, places.readFrom(items)), items, discarded);
        ASSERT_EQ(places.places().size(), items.size()) << what;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto held = before.find(places.places()[i].id);
            if (held != before.end() && *held->second == *items[i]) {
                EXPECT_EQ(held->second, items[i]) << what << ": an unchanged entry stays the entry held";
            }
        }
    }
    std::vector<ReceivableEntry> values() const {
        std::vector<ReceivableEntry> out;
        for (const SharedReceivable& item : items) {
            out.push_back(*item);
        }
        return out;
    }
};

class KeptListsTest : public test::JournalTest {
public:
    using JournalTest::onJournal;
    using JournalTest::recordSaleEvent;
    using JournalTest::store;

    static json ack(const json& recorded, const std::string& status) {
        json a = {{"event_id", recorded["event_id"]},
                  {"payload_hash", recorded["payload_hash"]},
                  {"sequence", recorded["sequence"]},
                  {"status", status}};
        if (status == "accepted") {
            a["receipt"] = {{"payment_status", "partial"}};
        } else {
            a["message"] = "Refusé.";
        }
        return a;
    }

    // A manual invoice, partly paid, for a customer; its ids.
    json invoiceFor(std::string name, std::string phone, std::int64_t tendered = 2000) {
        ManualInvoiceInput input = invoiceInput();
        input.customerName = std::move(name);
        input.customerPhone = std::move(phone);
        input.tenderedXof = tendered;
        const json document = awaitTask(journal().enqueueManualInvoice(input));
        const auto row = on<sql::Row>([id = document["event_id"].get<std::string>()](SQLite::Database& db) {
            return sql::selectOne(db, "SELECT sequence,payload_hash FROM device_event_outbox WHERE event_id=?", {id});
        });
        return {{"event_id", document["event_id"]},
                {"sequence", row.integer("sequence")},
                {"payload_hash", row.text("payload_hash")},
                {"sale_id", document["sale_id"]}};
    }

    // The store the test writes through: the fixture's, or the one that opened the journal again.
    LocalStore& journal() { return _reopened ? *_reopened : store(); }
    template <typename R> R on(std::function<R(SQLite::Database&)> job) { return awaitTask(journal().run(job)); }
    void reopen() {
        _reopened = LocalStore::file(path("journal.sqlite"), std::make_shared<test::TestClock>(test::kNowMicros));
    }

    void account(const json& fields) { awaitTask(DocumentAccountCache::cacheDocumentAccounts(store(), {fields})); }

    // Brings both kept lists up to date and holds them to a whole reading of the same journal.
    void expectKeptListsAreWholeReadings(const std::string& what, bool whole = false) {
        on<int>([&](SQLite::Database& db) {
            receivables.take(db, [](SQLite::Database& d, std::optional<std::int64_t> r) {
                return DocumentAccountCache::receivablesSince(d, r);
            });
            directory.take(db, [](SQLite::Database& d, std::optional<std::int64_t> r) {
                return DocumentAccountCache::customerDirectorySince(d, r);
            });
            sharedReceivables.take(
                db,
                [](SQLite::Database& d, std::optional<std::int64_t> r) {
                    return DocumentAccountCache::receivableEntriesSince(d, r);
                },
                what);
            const ListReading wholeReceivables = DocumentAccountCache::receivablesSince(db, std::nullopt);
            const ListReading wholeDirectory = DocumentAccountCache::customerDirectorySince(db, std::nullopt);
            EXPECT_EQ(receivables.items, wholeReceivables.items) << what;
            EXPECT_EQ(receivables.places.places(), wholeReceivables.places) << what;
            // The controller keeps entries: what the list reads of each whole document, and the whole document
            // read again by its id when an action needs it.
            std::vector<ReceivableEntry> entries;
            for (std::size_t i = 0; i < wholeReceivables.items.size(); ++i) {
                entries.push_back(ReceivableEntry::of(wholeReceivables.items[i]));
                EXPECT_EQ(DocumentAccountCache::receivable(db, wholeReceivables.places[i].id),
                          wholeReceivables.items[i])
                    << what << ": " << wholeReceivables.places[i].id;
            }
            EXPECT_EQ(sharedReceivables.values(), entries) << what;
            EXPECT_EQ(sharedReceivables.places.places(), wholeReceivables.places) << what;
            EXPECT_EQ(directory.items, wholeDirectory.items) << what;
            EXPECT_EQ(directory.places.places(), wholeDirectory.places) << what;
            EXPECT_EQ(receivables.items, DocumentAccountCache::receivables(db)) << what;
            EXPECT_EQ(directory.items, DocumentAccountCache::customerDirectory(db)) << what;
            // The dashboard's invoice count, kept by the same writes, is the count of the documents themselves.
            EXPECT_EQ(journal_index::invoiceCount(db),
                      sql::selectOne(db, "SELECT count(*) AS n FROM local_sales WHERE status IN "
                                         "('recorded_local','consolidated') AND COALESCE(json_extract(receipt,"
                                         "'$.document_type'),'stock_sale')='manual_invoice'")
                          .integer("n"))
                << what;
            // So is the count of documents to examine.
            EXPECT_EQ(journal_index::conflictCount(db),
                      sql::selectOne(db, "SELECT count(*) AS n FROM local_sales WHERE status='conflict_review'")
                          .integer("n"))
                << what;
            return 0;
        });
        EXPECT_EQ(receivables.lastWhole, whole) << what;
        EXPECT_EQ(directory.lastWhole, whole) << what;
    }

    Kept receivables;
    Kept directory;
    SharedKept sharedReceivables;

private:
    std::shared_ptr<LocalStore> _reopened;
};

struct Write {
    const char* what;
    std::function<void(KeptListsTest&, std::map<std::string, json>&)> write;
    std::size_t receivables;
    std::size_t customers;
};

TEST_F(KeptListsTest, AfterEachWriteThePatchedListsAreWhatAWholeReadingFinds) {
    std::map<std::string, json> made;
    expectKeptListsAreWholeReadings("the first reading", true);
    const std::vector<Write> writes = {
        {"a partly paid invoice", [](auto& t, auto& m) { m["first"] = t.invoiceFor("Awa Traoré", "70 11 22 33"); }, 1,
         1},
        {"invoices at the same time for another customer and the same one written otherwise",
         [](auto& t, auto& m) {
             m["second"] = t.invoiceFor("Issa", "");
             m["third"] = t.invoiceFor("A. Traoré", "(70) 11-22.33");
             m["paid"] = t.invoiceFor("Issa", "", 5000);
         },
         3, 2},
        {"a sale with no customer, nothing paid yet",
         [](auto& t, auto& m) {
             m["sale"] = t.recordSaleEvent(
                 "quota", {{{"variant_id", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}, {"quantity_milli", 1000}}});
         },
         4, 2},
        // Only a document that is not on the list changed: the reading brings nothing and the list stays.
        {"an invoice paid in full at once", [](auto& t, auto& m) { m["settled"] = t.invoiceFor("Issa", "", 5000); }, 4,
         2},
        {"the first invoice is acknowledged",
         [](auto& t, auto& m) { awaitTask(t.store().applyAcknowledgement(t.ack(m["first"], "accepted"))); }, 4, 2},
        {"the second is refused: it leaves the list and its customer",
         [](auto& t, auto& m) {
             awaitTask(t.store().applyAcknowledgement(t.ack(m["second"], "rejected_with_reason")));
         },
         3, 2},
        {"a payment request is staged on the paid invoice and one on the sale",
         [](auto& t, auto& m) {
             for (const char* name : {"paid", "sale"}) {
                 awaitTask(DocumentAccountCache::stageDocumentPayment(
                     t.store(), {{"operation_id", std::string("5f0c1b2a-0000-4000-8000-00000000000") +
                                                      (std::string(name) == "paid" ? "1" : "2")},
                                 {"document_id", m[name]["sale_id"]},
                                 {"amount_xof", 500},
                                 {"method", "cash"},
                                 {"reference", nullptr}}));
             }
         },
         4, 2},
        {"the request on the paid invoice is refused",
         [](auto& t, auto&) {
             awaitTask(DocumentAccountCache::rejectDocumentPayment(t.store(), "5f0c1b2a-0000-4000-8000-000000000001",
                                                                   "document_paid"));
         },
         3, 2},
        {"the server's account of the sale records the payment and pays it in full",
         [](auto& t, auto& m) {
             t.account({{"sale_id", m["sale"]["sale_id"]},
                        {"total_xof", 800},
                        {"paid_xof", 800},
                        {"change_sequence", 1},
                        {"occurred_at", "2026-01-01T08:00:00.000Z"},
                        {"payments",
                         {{{"id", "5f0c1b2a-0000-4000-8000-000000000002"},
                           {"document_id", m["sale"]["sale_id"]},
                           {"amount_xof", 500},
                           {"method", "cash"},
                           {"reference", nullptr},
                           {"created_at", "2026-01-01T09:00:00.000Z"},
                           {"device_id", test::kDeviceId}}}}});
         },
         2, 2},
        {"an account moves the third invoice to another customer, with an earlier date",
         [](auto& t, auto& m) {
             t.account({{"sale_id", m["third"]["sale_id"]},
                        {"total_xof", 5000},
                        {"paid_xof", 1000},
                        {"change_sequence", 2},
                        {"customer_name", "Kaboré SARL"},
                        {"customer_phone", ""},
                        {"document_type", "manual_invoice"},
                        {"occurred_at", "2025-12-01T08:00:00.000Z"}});
         },
         2, 3},
        {"an account known only to the server, open, dated like another",
         [](auto& t, auto&) {
             t.account({{"sale_id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
                        {"total_xof", 800},
                        {"paid_xof", 0},
                        {"change_sequence", 1},
                        {"customer_name", "Moussa"},
                        {"customer_phone", "76000001"},
                        {"occurred_at", "2025-12-01T08:00:00.000Z"}});
         },
         3, 4},
        {"the moved invoice leaves its customer: the server's account names none",
         [](auto& t, auto& m) {
             t.account({{"sale_id", m["third"]["sale_id"]},
                        {"total_xof", 5000},
                        {"paid_xof", 1000},
                        {"change_sequence", 3},
                        {"customer_name", nullptr},
                        {"occurred_at", "2025-12-01T08:00:00.000Z"}});
         },
         3, 3},
        {"a document the directory cannot count (a phone from another channel) beside a good one of its customer",
         [](auto& t, auto&) {
             t.template onJournal<int>([](SQLite::Database& db) {
                 const json receipt = {{"customer_name", "Moussa"},
                                       {"customer_phone", "76000001 x"},
                                       {"occurred_at", "2026-06-01T08:00:00.000Z"},
                                       {"total_xof", 300}};
                 sql::exec(db, "INSERT INTO local_sales(id,event_id,status,receipt) VALUES(?,?,?,?)",
                           {"6a0c1b2a-0000-4000-8000-000000000009", "e-raw", "recorded_local", canonicalJson(receipt)});
                 journal_index::documentChanged(db, "6a0c1b2a-0000-4000-8000-000000000009");
                 return 0;
             });
         },
         4, 3},
        // More changes than a patch looks for one by one: the list is merged with them.
        {"twenty invoices for twenty new customers at once",
         [](auto& t, auto&) {
             for (int i = 0; i < 20; ++i) {
                 t.invoiceFor("Client " + std::to_string(i), "");
             }
         },
         24, 23},
    };
    for (const Write& write : writes) {
        write.write(*this, made);
        expectKeptListsAreWholeReadings(write.what);
        EXPECT_EQ(receivables.items.size(), write.receivables) << write.what;
        EXPECT_EQ(directory.items.size(), write.customers) << write.what;
    }

    // An upgrade starts the revisions again. A reader forgets its revisions when the journal is opened again (as
    // the controller does): the next reading is whole, the one after it patched again.
    awaitTask(store().close());
    {
        SQLite::Database db(path("journal.sqlite").toStdString(), SQLite::OPEN_READWRITE);
        test::asEarlierRelease(db, 6);
    }
    reopen();
    receivables.places.invalidate();
    directory.places.invalidate();
    sharedReceivables.places.invalidate();
    expectKeptListsAreWholeReadings("the first reading after the upgrade", true);
    invoiceFor("Awa", "70112233");
    expectKeptListsAreWholeReadings("an invoice after the upgrade");
    EXPECT_EQ(receivables.items.size(), 25u);
}

TEST_F(KeptListsTest, AReadingOfChangesSinceAnotherRevisionIsNotTaken) {
    invoiceFor("Awa", "");
    expectKeptListsAreWholeReadings("the first reading", true);
    const ListReading stale = on<ListReading>(
        [](SQLite::Database& db) { return DocumentAccountCache::receivablesSince(db, std::int64_t{0}); });
    invoiceFor("Issa", "");
    expectKeptListsAreWholeReadings("an invoice");
    const std::vector<json> before = receivables.items;
    std::vector<json> discarded;
    EXPECT_FALSE(receivables.places.take(stale, receivables.items, discarded));
    EXPECT_EQ(receivables.items, before);
    // Items changed behind the places make the next reading whole.
    receivables.items.pop_back();
    EXPECT_FALSE(receivables.places.readFrom(receivables.items).has_value());
}

// A payment's answer shows at once: the one document taken into the kept receivables is as a whole reading finds
// it (still due, or gone once paid in full), and the list keeps the revision it had, so that the next reading
// still brings every change since, another document's included.
TEST_F(KeptListsTest, OneDocumentTakenAtOnceIsAsAWholeReadingFindsItAndTheNextReadingBringsTheRest) {
    const json first = invoiceFor("Awa", "");
    const json second = invoiceFor("Issa", "");
    expectKeptListsAreWholeReadings("the first reading", true);
    // The document as a whole reading finds it (none when it is not on the list), then as the kept list holds it.
    const auto wholeAndKept = [this](const json& invoice) {
        const std::string id = invoice.at("sale_id").get<std::string>();
        return on<std::pair<std::optional<ReceivableEntry>, std::optional<ReceivableEntry>>>([&](SQLite::Database& db) {
            std::pair<std::optional<ReceivableEntry>, std::optional<ReceivableEntry>> found;
            const ListReading whole = DocumentAccountCache::receivablesSince(db, std::nullopt);
            for (std::size_t i = 0; i < whole.places.size(); ++i) {
                if (whole.places[i].id == id) {
                    found.first = ReceivableEntry::of(whole.items[i]);
                }
            }
            const std::vector<ListPlace> kept = sharedReceivables.places.places();
            for (std::size_t i = 0; i < kept.size(); ++i) {
                if (kept[i].id == id) {
                    found.second = *sharedReceivables.items[i];
                }
            }
            return found;
        });
    };
    const auto takeAtOnce = [this](const json& invoice, const std::string& what) {
        on<int>([&](SQLite::Database& db) {
            const std::int64_t revision = sharedReceivables.places.revision();
            sharedReceivables.take(
                db,
                [&invoice](SQLite::Database& d, std::optional<std::int64_t> since) {
                    return DocumentAccountCache::receivableChange(d, invoice.at("sale_id").get<std::string>(),
                                                                  since.value_or(-1));
                },
                what);
            EXPECT_EQ(sharedReceivables.places.revision(), revision) << what;
            return 0;
        });
    };
    const auto paid = [](const json& invoice, std::int64_t xof, std::int64_t change) {
        return json{{"sale_id", invoice.at("sale_id")},
                    {"total_xof", 5000},
                    {"paid_xof", xof},
                    {"change_sequence", change},
                    {"customer_name", "Client"},
                    {"document_type", "manual_invoice"},
                    {"occurred_at", "2026-01-01T08:00:00.000Z"}};
    };
    account(paid(first, 3000, 1));
    takeAtOnce(first, "a payment leaves something due");
    auto [whole, kept] = wholeAndKept(first);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept, whole);
    EXPECT_EQ(kept->paid(), 3000);
    ASSERT_EQ(sharedReceivables.items.size(), 2u);
    // Another document changes meanwhile: the list does not show it yet, the next reading does.
    account(paid(second, 2500, 2));
    account(paid(first, 5000, 3));
    takeAtOnce(first, "a payment of the rest");
    std::tie(whole, kept) = wholeAndKept(first);
    EXPECT_FALSE(whole.has_value());
    EXPECT_FALSE(kept.has_value());
    ASSERT_EQ(sharedReceivables.items.size(), 1u);
    EXPECT_EQ(sharedReceivables.items[0]->paid(), 2000);
    expectKeptListsAreWholeReadings("the next reading");
    ASSERT_EQ(sharedReceivables.items.size(), 1u);
    EXPECT_EQ(sharedReceivables.items[0]->paid(), 2500);
}

// The log of what each write changed lets go of its oldest entries as it grows: a kept list that saw a revision
// older than what the log still holds is read whole (the changes it missed are no longer listed), and the next
// one patched again.
TEST_F(KeptListsTest, AListThatSawARevisionTheLogLetGoOfIsReadWholeAndPatchedAfterIt) {
    invoiceFor("Awa", "");
    expectKeptListsAreWholeReadings("the first reading", true);
    invoiceFor("Issa", "");
    // Another document's payment requests, staged and rejected tens of thousands of times since.
    on<int>([](SQLite::Database& db) {
        return sql::withTransaction(db, [](SQLite::Database& d) {
            for (int i = 0; i < 70'000; ++i) {
                journal_index::documentTouched(d, "elsewhere");
            }
            return 0;
        });
    });
    EXPECT_GT(on<std::int64_t>([](SQLite::Database& db) { return journal_index::changesKeptAfter(db); }),
              receivables.places.readFrom(receivables.items).value_or(0));
    expectKeptListsAreWholeReadings("after the log let go of the invoice's change", true);
    EXPECT_EQ(receivables.items.size(), 2u);
    EXPECT_EQ(directory.items.size(), 2u);
    invoiceFor("Moussa", "");
    expectKeptListsAreWholeReadings("an invoice after it");
    EXPECT_EQ(receivables.items.size(), 3u);
}

// The places are kept in a compact form: a patch still puts each entry where a whole reading would, whatever its
// texts hold (empty ones, a NUL inside a date, bytes above 0x7f, a tie).
TEST(KeptPlacesTest, APatchPutsEachEntryWhereAWholeReadingWouldWhateverItsTexts) {
    const auto sorted = [](std::vector<ListPlace> places) {
        std::sort(places.begin(), places.end(), comesBefore);
        return places;
    };
    const auto readingOf = [](const std::vector<ListPlace>& places) {
        ListReading reading;
        reading.places = places;
        for (const ListPlace& place : places) {
            reading.items.push_back({{"id", place.id}});
        }
        return reading;
    };
    const std::vector<ListPlace> held = sorted({{"b", "2026-02-01", "", 0, 1},
                                                {"a", std::string("2026-01-01\0x", 12), "", 0, 2},
                                                {"c", "2026-01-01", "t", 1, 3},
                                                {"d", "2026-01-01", "t", 0, 9},
                                                {"e", "2026-01-01", "", 0, 4},
                                                {"f", "", "", 0, 5}});
    KeptPlaces places;
    std::vector<json> items;
    std::vector<json> discarded;
    ListReading whole = readingOf(held);
    whole.revision = 1;
    places.take(std::move(whole), items, discarded);
    ASSERT_EQ(places.places(), held);

    // "a" leaves, "e" moves to another place, two new entries come (one first, one last), "g" changed off the list.
    const std::vector<ListPlace> back = {{"e", "2026-01-01", "u", 0, 4},
                                         {"new-first", "\xc3\xa9t\xc3\xa9", "", 0, 6},
                                         {"new-last", "", "", 0, 7}};
    ListReading patch = readingOf(back);
    patch.whole = false;
    patch.since = 1;
    patch.revision = 2;
    patch.changed = {"a", "e", "g", "new-first", "new-last"};
    EXPECT_TRUE(places.take(std::move(patch), items, discarded));

    std::vector<ListPlace> expected = {held[0], held[1], held[2], held[3], held[4], held[5]};
    expected.erase(std::remove_if(expected.begin(), expected.end(),
                                  [](const ListPlace& p) { return p.id == "a" || p.id == "e"; }),
                   expected.end());
    expected.insert(expected.end(), back.begin(), back.end());
    expected = sorted(expected);
    EXPECT_EQ(places.places(), expected);
    ASSERT_EQ(items.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(items[i].at("id"), expected[i].id) << i;
    }
    EXPECT_EQ(places.readFrom(items), std::optional<std::int64_t>(2));
}

} // namespace
} // namespace tlr
