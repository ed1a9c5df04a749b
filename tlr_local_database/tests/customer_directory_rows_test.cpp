// The customer directory is kept as one row per customer by each write that changes a document. These tests
// hold it to the directory read the long way (every document of the journal walked, as the directory was
// defined before it was kept), after each of a run of writes, and to a rebuild from scratch; and they check
// that one folding of the customer's name and phone serves the directory and the customer's history alike.

#include "document_fixture.h"

#include "tlr_contracts/business_profile.h"
#include "tlr_contracts/customer_contract.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/text.h"
#include "tlr_local_database/document_account_cache.h"
#include "tlr_local_database/document_history.h"

#include <algorithm>
#include <map>

namespace tlr {
namespace {

using nlohmann::json;
using test::uuid;

// The directory over every document: server accounts in their order, then the local documents "recorded_local"
// or "consolidated" that have no account, each folded and summed as it comes; latest purchase first.
std::vector<json> walkedDirectory(SQLite::Database& db) {
    // Accounts come before local sales, each in rowid order. The order matters where two documents
    // share a date, because the last one visited then gives the customer its name and phone.
    std::vector<json> documents;
    for (const auto& row : sql::selectAll(db, "SELECT snapshot FROM document_accounts ORDER BY rowid")) {
        documents.push_back(json::parse(row.text("snapshot")));
    }
    // A sale that has an account is counted through the account alone, whatever its local status.
    // Without the NOT EXISTS, the first sale below would count twice once its account arrives.
    for (const auto& row : sql::selectAll(db, "SELECT receipt FROM local_sales s WHERE status IN "
                                              "('recorded_local','consolidated') AND NOT EXISTS (SELECT 1 FROM "
                                              "document_accounts a WHERE a.id=s.id) ORDER BY rowid")) {
        documents.push_back(json::parse(row.text("receipt")));
    }
    // An ordered map, so that entries leave it by key; the stable sort at the end keeps that order
    // between customers with the same last purchase.
    std::map<std::string, json> entries;
    for (const json& document : documents) {
        // A missing name reads as null and is passed over like a blank one. A name that is neither
        // null nor text is not passed over: it goes on to customerName.
        const json rawName = document.value("customer_name", json());
        if (rawName.is_null() || (rawName.is_string() && trimmedText(rawName.get<std::string>()).empty())) {
            continue;
        }
        const std::string name = customerName(rawName);
        const std::string phone = customerPhone(document.value("customer_phone", json()));
        // The phone identifies the customer when there is one, and the folded name only otherwise.
        // "70 12 34 56" and "(70) 12-34.56" both give "phone:70123456", so two spellings of the
        // name under that phone share an entry. The prefixes keep a name made of digits apart from
        // a phone.
        const std::string key = phone.empty() ? "name:" + customerSearch(name) : "phone:" + phoneDigits(phone);
        // Nothing here catches a failure to read a document, so the walk serves as a reference
        // only while each document it counts can be read.
        const std::int64_t total = checkedInt(document.value("total_xof", json()), "total");
        const std::int64_t paid = documentPaid(document);
        auto [it, created] = entries.try_emplace(key);
        json& entry = it->second;
        // The new entry starts with an empty last purchase, which any date equals or exceeds, so
        // the first document gives the name and phone even when it has no date.
        if (created) {
            entry = {{"key", key},     {"name", name},         {"phone", phone},     {"purchases", 0},
                     {"total_xof", 0}, {"balance_due_xof", 0}, {"last_purchase", ""}};
        }
        entry["purchases"] = entry["purchases"].get<std::int64_t>() + 1;
        entry["total_xof"] = entry["total_xof"].get<std::int64_t>() + total;
        // What is due adds up document by document. For the phone 70123456 at the end of the
        // steps: 3 000 with nothing paid, then 500 with 500 paid, leaves 3 000.
        entry["balance_due_xof"] = entry["balance_due_xof"].get<std::int64_t>() + total - paid;
        const std::string date = document.value("occurred_at", std::string());
        // The dates are compared as text, which follows time because they share one ISO layout.
        // With >=, an equal date visited later wins: "Awa T." replaces "Awa Traoré" on 5 January,
        // while "A. Traoré" of 1 January does not.
        if (date >= entry["last_purchase"].get<std::string>()) {
            entry["name"] = name;
            entry["phone"] = phone;
            entry["last_purchase"] = date;
        }
    }
    std::vector<json> result;
    for (auto& [key, entry] : entries) {
        result.push_back(std::move(entry));
    }
    // The sort must be stable: customers with equal dates, or with none, stay in key order, and
    // the comparison with the kept directory includes the order.
    std::stable_sort(result.begin(), result.end(), [](const json& a, const json& b) {
        return a["last_purchase"].get<std::string>() > b["last_purchase"].get<std::string>();
    });
    return result;
}

// Both kept tables as one text, so that two states compare with a single equality. Rows are
// ordered by key, which hides the order they were written in, and the day is printed to nine
// decimals so that a difference in the last bits of a floating value does not count.
std::string directoryTables(SQLite::Database& db) {
    std::string text;
    for (const char* query : {"SELECT id,customer_key,name,phone,occurred_at,place,total_xof,due_xof,failure_code,"
                              "failure_message,printf('%.9f',day) AS day FROM directory_documents ORDER BY id",
                              "SELECT * FROM customer_directory ORDER BY customer_key"}) {
        for (const auto& row : sql::selectAll(db, query)) {
            text += row.toJson().dump() + "\n";
        }
    }
    return text;
}

// The steps call the fixture through a reference, from outside its own members, so the helpers
// they use have to be public here.
class CustomerDirectoryRowsTest : public test::DocumentJournalTest {
public:
    using DocumentJournalTest::addDocument;
    // A status change as the acknowledgement writes it.
    void setStatus(int n, const std::string& status) {
        sql::exec(db(), "UPDATE local_sales SET status=? WHERE id=?", {status, uuid(n)});
        // Has to follow the UPDATE: plain SQL changes only the sale, and this call brings the kept
        // directory rows in line with the new status.
        journal_index::documentChanged(db(), uuid(n));
    }
    // Takes the fields by value in order to add the sale's id and the sequence that decides
    // between two accounts of one sale. There is no documentChanged call: the steps expect
    // cacheDocumentAccounts to update the directory itself.
    void account(int n, json fields, std::int64_t sequence) {
        fields["sale_id"] = uuid(n);
        fields["change_sequence"] = sequence;
        DocumentAccountCache::cacheDocumentAccounts(db(), {fields});
    }
};

// A write applied to the journal the earlier steps left, and the label shown when a comparison
// after it fails.
struct Step {
    const char* what;
    std::function<void(CustomerDirectoryRowsTest&)> write;
};

// The steps build on one another in a single journal, so moving or removing one changes what the
// later ones meet: the account of sale 1 needs the sale from the first step, and the older account
// needs the newer one already stored.
TEST_F(CustomerDirectoryRowsTest, EachWriteLeavesTheDirectoryTheWalkOfEveryDocumentFindsAndARebuildFinds) {
    const std::vector<Step> steps = {
        {"a named local sale",
         [](auto& t) {
             t.addDocument(uuid(1), "recorded_local",
                           {{"customer_name", "Awa Traoré"},
                            {"customer_phone", "70 12 34 56"},
                            {"occurred_at", "2026-01-05T10:00:00.000Z"},
                            {"total_xof", 10'000},
                            {"collected_xof", 4'000}});
         }},
        {"the same phone written otherwise, an earlier date: keeps the later name",
         [](auto& t) {
             // The digits match those of sale 1, so this adds a purchase to the same entry instead
             // of opening another.
             t.addDocument(uuid(2), "recorded_local",
                           {{"customer_name", "A. Traoré"},
                            {"customer_phone", "(70) 12-34.56"},
                            {"occurred_at", "2026-01-01T10:00:00.000Z"},
                            {"total_xof", 3'000}});
         }},
        {"an equal date later in the walk takes the name",
         [](auto& t) {
             t.addDocument(uuid(3), "consolidated",
                           {{"customer_name", "Awa T."},
                            {"customer_phone", "70123456"},
                            {"occurred_at", "2026-01-05T10:00:00.000Z"},
                            {"total_xof", 500},
                            {"paid_xof", 500}});
         }},
        {"a customer known by name, no date",
         [](auto& t) {
             // Folding drops case, accents and surplus blanks, giving "name:elodie ouedraogo", the
             // key that the account of sale 1 joins later.
             t.addDocument(uuid(4), "recorded_local", {{"customer_name", " ÉLODIE  Ouédraogo "}, {"total_xof", 700}});
         }},
        {"documents that do not count",
         [](auto& t) {
             // Left out for three different reasons: a status that is not counted, a name holding
             // only a no-break space, and no name at all. Sale 5 starts to count when a later step
             // changes its status.
             t.addDocument(uuid(5), "awaiting_server", {{"customer_name", "Awa"}, {"total_xof", 1}});
             t.addDocument(uuid(6), "recorded_local", {{"customer_name", " \u00a0 "}, {"total_xof", 1}});
             t.addDocument(uuid(7), "recorded_local", {{"total_xof", 1}});
         }},
        {"the online sale is accepted", [](auto& t) { t.setStatus(5, "consolidated"); }},
        {"the server's account of the first sale names another customer: it moves to a new key",
         [](auto& t) {
             // Sale 1 leaves "phone:70123456", which falls to two purchases and 3 500, and joins
             // sale 4 under the folded name, making two purchases and 10 700. The empty phone is
             // what makes the key fall back to the name.
             t.account(1,
                       {{"customer_name", "Élodie Ouedraogo"},
                        {"customer_phone", ""},
                        {"occurred_at", "2026-02-01T08:00:00.000Z"},
                        {"total_xof", 10'000},
                        {"paid_xof", 9'000}},
                       2);
         }},
        {"an older account does not replace it",
         [](auto& t) {
             // Sequence 1 arrives after sequence 2 and must change nothing; if it were taken, a
             // customer "Nobody" would appear owing the full 10 000.
             t.account(1, {{"customer_name", "Nobody"}, {"total_xof", 10'000}, {"paid_xof", 0}}, 1);
         }},
        {"a payment reported on an account known only to the server",
         [](auto& t) {
             // No local sale has this id. The second account replaces the first, so Moussa keeps
             // one purchase while the amount due goes from 2 000 to 0.
             t.account(9,
                       {{"customer_name", "Moussa"},
                        {"customer_phone", "+226 76 00 00 01"},
                        {"occurred_at", "2026-03-01T08:00:00.000Z"},
                        {"total_xof", 2'000},
                        {"paid_xof", 0}},
                       1);
             t.account(9,
                       {{"customer_name", "Moussa"},
                        {"customer_phone", "+226 76 00 00 01"},
                        {"occurred_at", "2026-03-01T08:00:00.000Z"},
                        {"total_xof", 2'000},
                        {"paid_xof", 2'000}},
                       2);
         }},
        {"the last document of a customer leaves: its entry goes",
         [](auto& t) {
             // Sale 4 shares its key with the account of sale 1, so that entry stays with one
             // purchase and 10 000. Sale 5 is alone under its name, so its entry disappears.
             t.setStatus(4, "conflict_review");
             t.setStatus(5, "rejected");
         }},
    };
    for (const Step& step : steps) {
        step.write(*this);
        // Read before the rebuild, which would otherwise repair a row the write had missed and
        // hide the difference.
        const std::vector<json> kept = DocumentAccountCache::customerDirectory(db());
        EXPECT_EQ(kept, walkedDirectory(db())) << step.what;
        const std::string rows = directoryTables(db());
        journal_index::rebuild(db());
        EXPECT_EQ(directoryTables(db()), rows) << step.what;
    }
    // What the steps leave, spelled out once.
    const std::vector<json> expected = {
        {{"key", "phone:22676000001"},
         {"name", "Moussa"},
         {"phone", "+226 76 00 00 01"},
         {"purchases", 1},
         {"total_xof", 2'000},
         {"balance_due_xof", 0},
         {"last_purchase", "2026-03-01T08:00:00.000Z"}},
        {{"key", "name:elodie ouedraogo"},
         {"name", "Élodie Ouedraogo"},
         {"phone", ""},
         {"purchases", 1},
         {"total_xof", 10'000},
         {"balance_due_xof", 1'000},
         {"last_purchase", "2026-02-01T08:00:00.000Z"}},
        {{"key", "phone:70123456"},
         {"name", "Awa T."},
         {"phone", "70123456"},
         {"purchases", 2},
         {"total_xof", 3'500},
         {"balance_due_xof", 3'000},
         {"last_purchase", "2026-01-05T10:00:00.000Z"}},
    };
    // Also fixes the order, latest purchase first. The two purchases under 70123456 are sales 2
    // and 3, since sale 1 now counts under its account's customer.
    EXPECT_EQ(DocumentAccountCache::customerDirectory(db()), expected);
}

// A document the directory cannot count is left out on its own: its customer keeps the documents that count
// (their purchases, name, phone and date), a customer of refused documents only has no entry, and the rows are
// the same after a rebuild.
TEST_F(CustomerDirectoryRowsTest, ADocumentTheDirectoryCannotCountIsLeftOutOnItsOwn) {
    // The one document that counts; it reports no payment, so its whole total is due.
    addDocument(uuid(1), "recorded_local",
                {{"customer_name", "Awa"}, {"occurred_at", "2026-01-01T10:00:00.000Z"}, {"total_xof", 1'000}});
    // Written by the register, accepted, and refused by the directory's reading; the later one would otherwise
    // lend Awa its (empty) name and its date.
    addDocument(uuid(2), "recorded_local",
                {{"customer_name", "Awa"},
                 {"occurred_at", "2026-01-09T10:00:00.000Z"},
                 {"total_xof", 1'000},
                 {"paid_xof", 2'000}});
    // The total is a text, not a number. Issa has no other document, so no entry may appear, not
    // even one with zero purchases.
    addDocument(uuid(3), "recorded_local", {{"customer_name", "Issa"}, {"total_xof", "1"}});
    // The same rule for a server account, here with a phone of four digits: the document is left
    // out rather than filed under the customer's name.
    addAccount({{"sale_id", uuid(4)}, {"customer_name", "Moussa"}, {"customer_phone", "12 34"}, {"total_xof", 5}});
    const std::vector<json> awaOnly = {{{"key", "name:awa"},
                                        {"name", "Awa"},
                                        {"phone", ""},
                                        {"purchases", 1},
                                        {"total_xof", 1'000},
                                        {"balance_due_xof", 1'000},
                                        {"last_purchase", "2026-01-01T10:00:00.000Z"}}};
    // Compared with a list written by hand, because the walk would have to read the refused
    // documents too.
    EXPECT_EQ(DocumentAccountCache::customerDirectory(db()), awaOnly);
    const std::string rows = directoryTables(db());
    journal_index::rebuild(db());
    EXPECT_EQ(directoryTables(db()), rows);
    EXPECT_EQ(DocumentAccountCache::customerDirectory(db()), awaOnly);
    // A refused document added nothing, so its departure must take nothing away: Awa keeps one
    // purchase and 1 000 after each change.
    for (int n : {2, 3}) {
        sql::exec(db(), "UPDATE local_sales SET status='rejected' WHERE id=?", {uuid(n)});
        journal_index::documentChanged(db(), uuid(n));
        EXPECT_EQ(DocumentAccountCache::customerDirectory(db()), awaOnly) << n;
    }
    // With the last refused document gone, the walk can read all that remains and serves as the
    // reference again.
    sql::exec(db(), "DELETE FROM document_accounts WHERE id=?", {uuid(4)});
    journal_index::documentChanged(db(), uuid(4));
    EXPECT_EQ(DocumentAccountCache::customerDirectory(db()), walkedDirectory(db()));
}

struct FoldingCase {
    const char* name;
    std::string phone;
    std::string key;
};

// Phones as the server may report them, with white space of other kinds than the ASCII blank around them.
TEST_F(CustomerDirectoryRowsTest, OneFoldingOfThePhoneServesTheDirectoryAndTheCustomersHistory) {
    // The number in each expected name key is the row's position, because the loop names its
    // customers "Client 1", "Client 2" and so on. Inserting or moving a row means renumbering the
    // keys. A phone made only of white space must count as no phone.
    const std::vector<FoldingCase> cases = {
        {"no-break space only", "\u00a0", "name:client 1"},
        {"thin and narrow no-break spaces", "\u2009\u202f", "name:client 2"},
        {"ideographic space", "\u3000", "name:client 3"},
        {"ASCII blanks and a tab", " \t ", "name:client 4"},
        {"empty", "", "name:client 5"},
        {"digits between no-break spaces", "\u00a070 11 22 33\u2009", "phone:70112233"},
        {"leading em space and a plus", "\u2003+226 76 00 00 02", "phone:22676000002"},
    };
    int n = 0;
    for (const FoldingCase& row : cases) {
        ++n;
        // Each account is dated one day after the one before, which puts its customer at the front
        // of the directory, where the checks below look. The date is built with a single digit for
        // the day, so it holds for nine rows at most.
        addAccount({{"sale_id", uuid(n)},
                    {"customer_name", "Client " + std::to_string(n)},
                    {"customer_phone", row.phone},
                    {"occurred_at", "2026-01-0" + std::to_string(n) + "T10:00:00.000Z"},
                    {"total_xof", 1'000}});
        EXPECT_EQ(sql::selectOne(db(), "SELECT customer_key FROM directory_documents WHERE id=?", {uuid(n)})
                      .text("customer_key"),
                  row.key)
            << row.name;
        // The key is computed here from the raw phone, and must equal the one stored with the
        // document.
        EXPECT_EQ(journal_index::customerKey("Client " + std::to_string(n), row.phone), row.key) << row.name;
        const std::vector<json> directory = DocumentAccountCache::customerDirectory(db());
        ASSERT_FALSE(directory.empty()) << row.name;
        EXPECT_EQ(directory.front()["key"], row.key) << row.name;
        // The directory's key finds the customer's documents.
        EXPECT_EQ(DocumentHistory::customerDocumentsPage(db(), directory.front()["key"]).items.size(), 1u) << row.name;
    }
    EXPECT_EQ(DocumentAccountCache::customerDirectory(db()), walkedDirectory(db()));
}

TEST_F(CustomerDirectoryRowsTest, ANameOfWhiteSpaceOfAnyKindNamesNoCustomer) {
    // The blank names include Unicode spaces, which a trim limited to ASCII would leave in place
    // and take for a name.
    for (const std::string name : {"\u00a0", "\u2009\u3000", " ", ""}) {
        EXPECT_FALSE(journal_index::namedCustomer(name)) << name;
    }
    EXPECT_FALSE(journal_index::namedCustomer(json()));
    // White space beside real letters does not make a name blank.
    EXPECT_TRUE(journal_index::namedCustomer("\u00a0Awa"));
    EXPECT_TRUE(journal_index::namedCustomer(12)); // not a text: counted, and refused by the directory
    addDocument(uuid(1), "recorded_local", {{"customer_name", "\u202f"}, {"total_xof", 1'000}});
    // The document gets no row of its own either, so it is passed over before any entry is
    // computed from it.
    EXPECT_EQ(count("directory_documents"), 0);
    EXPECT_TRUE(DocumentAccountCache::customerDirectory(db()).empty());
}

} // namespace
} // namespace tlr
