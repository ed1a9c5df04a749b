#pragma once

// A journal file of receipts written straight into its table, for the benchmarks of the pages that list them, and
// the floor under those pages: every receipt of the journal read and decoded in one query.
#include "tlr_contracts/canonical_json.h"
#include "tlr_local_database/local_store.h"
#include "tlr_local_database/sql.h"

#include <QString>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tlr::bench {

// A journal of `rows` recorded sales, the receipt of the n-th (from 1) made by `receiptOf(n)`; its "sale_id" is
// the sale's id.
struct ReceiptJournal {
    QTemporaryDir folder;
    QString path;
    std::shared_ptr<LocalStore> store;

    ReceiptJournal(int rows, const std::function<nlohmann::json(int)>& receiptOf)
        : path(folder.filePath(QStringLiteral("journal.sqlite"))) {
        store = LocalStore::file(path);
        QCoro::waitFor(store->transaction([rows, &receiptOf](SQLite::Database& db) {
            for (int n = 1; n <= rows; ++n) {
                const nlohmann::json receipt = receiptOf(n);
                const std::string id = receipt.at("sale_id").get<std::string>();
                sql::exec(db, "INSERT INTO local_sales(id,event_id,status,receipt) VALUES(?,?,?,?)",
                          {id, "event-" + id, std::string("recorded_local"), canonicalJson(receipt)});
            }
            return 0;
        }));
    }
    ~ReceiptJournal() { QCoro::waitFor(store->close()); }
};

// The floor: every receipt of the journal read and decoded in one query, newest first.
inline void walkReceiptsFloor(benchmark::State& state, const ReceiptJournal& journal) {
    SQLite::Database db(journal.path.toStdString(), SQLite::OPEN_READONLY);
    for (auto _ : state) {
        SQLite::Statement query(db, "SELECT receipt FROM local_sales ORDER BY rowid DESC");
        std::size_t length = 0;
        while (query.executeStep()) {
            const nlohmann::json receipt = nlohmann::json::parse(query.getColumn(0).getString());
            length += receipt.at("receipt_number").get_ref<const std::string&>().size();
        }
        benchmark::DoNotOptimize(length);
    }
}

} // namespace tlr::bench
