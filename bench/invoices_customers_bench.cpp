// The customers page over a directory of 10 000 customers and the manual invoice page's list over a journal of
// 10 000 manual invoices (unless --rows=<n> says otherwise), on the real screens (offscreen, a 1366 × 768
// window): opening each to its first painted frame, a search typed into the customers page and cleared again,
// and scrolling each list to its end; the customer picker opened and a keystroke typed into it, and the
// directory's search index built again after a sale; each next to the bare walk over the same rows (the
// directory's records matched one by one; every invoice of the journal read and decoded in one query), measured
// in the same run.
#include "bench_main.h"
#include "controller_access.h"
#include "journal_page.h"
#include "offscreen_messages.h"
#include "receipt_journal.h"
#include "tellaro_app/screens/documents/document_history.h"
#include "tellaro_app/screens/documents/manual_invoice_screen.h"
#include "tellaro_app/screens/sale/customer_fields.h"
#include "tellaro_controller/customer_search_index.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_local_database/local_store.h"

#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>

#include <cstdio>
#include <memory>
#include <string>

namespace {

int gRows = 10'000;

// The receipt of the journal's n-th manual invoice: one in three paid in part, one in four unpaid.
nlohmann::json invoiceReceipt(int n) {
    const std::string id = "invoice-" + std::to_string(n);
    const std::int64_t total = 5000 + n % 700;
    const bool partial = n % 3 == 0;
    const bool unpaid = !partial && n % 4 == 0;
    return {{"sale_id", id},
            {"document_type", "manual_invoice"},
            {"receipt_number", "FA-BENCH-" + std::to_string(100'000'000 + n)},
            {"total_xof", total},
            {"collected_xof", partial  ? 1000
                              : unpaid ? 0
                                       : total},
            {"payment_status", partial  ? "partial"
                               : unpaid ? "unpaid"
                                        : "confirmed"},
            {"customer_name", "Client " + std::to_string(n % 997)},
            {"occurred_at", "2026-12-18T09:15:00Z"}};
}

using Journal = tlr::bench::ReceiptJournal;

std::unique_ptr<Journal> gJournal;
std::vector<nlohmann::json> gCustomers;

// A directory of `rows` customers, most recent first, two in three with a phone.
std::vector<nlohmann::json> makeCustomers(int rows) {
    std::vector<nlohmann::json> customers;
    customers.reserve(std::size_t(rows));
    for (int n = 0; n < rows; ++n) {
        const std::string phone = n % 3 == 0 ? std::string() : "70 " + std::to_string(100000 + n);
        customers.push_back(
            {{"key", phone.empty() ? "name:client " + std::to_string(n) : "phone:70" + std::to_string(100000 + n)},
             {"name", "Client Kaboré " + std::to_string(n)},
             {"phone", phone},
             {"purchases", 1 + n % 9},
             {"total_xof", 5000 * (1 + n % 9)},
             {"balance_due_xof", n % 4 == 0 ? 2500 : 0},
             {"last_purchase", "2026-12-18T09:15:00Z"}});
    }
    return customers;
}

// A controller over the journal and its directory, and one of the two pages in a window.
struct Page : tlr::bench::JournalPage {
    tlr::CustomersScreen* customers = nullptr;
    tlr::ManualInvoiceScreen* invoices = nullptr;

    Page() : JournalPage(gJournal->store) {
        tlr::StoreControllerTestAccess::setSession(*controller, {{"permissions", {"sales.record"}}});
        tlr::StoreControllerTestAccess::setCustomers(*controller, gCustomers);
    }
    void openCustomers() {
        auto* layout = frame();
        customers = new tlr::CustomersScreen(*controller, window.get());
        layout->addWidget(customers);
        window->show();
        tlr::bench::pump();
    }
    void openInvoices() {
        auto* layout = frame();
        invoices = new tlr::ManualInvoiceScreen(*controller, nullptr, window.get());
        invoices->showHistory(true);
        layout->addWidget(invoices);
        window->show();
        settle();
    }
    tlr::DocumentHistoryList* list() const override { return invoices->historyList(); }
};

// ---- Customers ----

// The floor: every record of the directory matched against the query, as a search without an index would.
void customersBareWalkFloor(benchmark::State& state) {
    const QString query = QStringLiteral("kabore 12");
    for (auto _ : state) {
        int matched = 0;
        for (const nlohmann::json& customer : gCustomers) {
            matched += tlr::customerMatches(customer, query) ? 1 : 0;
        }
        benchmark::DoNotOptimize(matched);
    }
}
BENCHMARK(customersBareWalkFloor)->Unit(benchmark::kMillisecond);

void customersOpen(benchmark::State& state) {
    for (auto _ : state) {
        Page page;
        page.openCustomers();
        benchmark::DoNotOptimize(page.customers->model()->shownCount());
    }
}
BENCHMARK(customersOpen)->Unit(benchmark::kMillisecond);

// A search typed and cleared again, each to its painted frame.
void customersFilter(benchmark::State& state) {
    Page page;
    page.openCustomers();
    QLineEdit* search = page.customers->searchField();
    bool filtered = false;
    for (auto _ : state) {
        filtered = !filtered;
        search->setText(filtered ? QStringLiteral("kabore 12") : QString());
        page.customers->list()->viewport()->repaint();
    }
}
BENCHMARK(customersFilter)->Unit(benchmark::kMillisecond);

// From the top of the opened page to its last customer painted.
void customersScrollToTheEnd(benchmark::State& state) {
    Page page;
    page.openCustomers();
    QScrollBar* bar = page.customers->list()->verticalScrollBar();
    for (auto _ : state) {
        bar->setValue(0);
        page.customers->list()->viewport()->repaint();
        bar->setValue(bar->maximum());
        page.customers->list()->viewport()->repaint();
    }
}
BENCHMARK(customersScrollToTheEnd)->Unit(benchmark::kMillisecond);

// ---- The customer picker ----

// The picker of the customer fields, opened over the controller's directory in the page's window.
struct Picker : Page {
    tlr::CustomerPicker* picker = nullptr;

    Picker() {
        frame();
        window->show();
        picker = new tlr::CustomerPicker(controller->customerSearchIndex(), window.get());
        picker->show();
        tlr::bench::pump();
    }
    // One keystroke: the text changed, then the list painted.
    void type(const QString& text) {
        picker->searchField()->setText(text);
        picker->list()->viewport()->repaint();
    }
};

// Opened to its painted list, over the directory the controller holds.
void pickerOpen(benchmark::State& state) {
    Picker shown;
    for (auto _ : state) {
        auto* picker = new tlr::CustomerPicker(shown.controller->customerSearchIndex(), shown.window.get());
        picker->show();
        picker->list()->viewport()->repaint();
        benchmark::DoNotOptimize(picker->model()->shownCount());
        delete picker;
    }
}
BENCHMARK(pickerOpen)->Unit(benchmark::kMillisecond);

// A digit typed and taken back in a search that narrows the directory, each to its painted list.
void pickerKeystroke(benchmark::State& state) {
    Picker shown;
    shown.type(QStringLiteral("kabore 1"));
    bool longer = false;
    for (auto _ : state) {
        longer = !longer;
        shown.type(longer ? QStringLiteral("kabore 12") : QStringLiteral("kabore 1"));
    }
}
BENCHMARK(pickerKeystroke)->Unit(benchmark::kMillisecond);

// The first letter typed and taken back: every customer is listed again, the heaviest keystroke.
void pickerFirstKeystroke(benchmark::State& state) {
    Picker shown;
    bool typed = false;
    for (auto _ : state) {
        typed = !typed;
        shown.type(typed ? QStringLiteral("k") : QString());
    }
}
BENCHMARK(pickerFirstKeystroke)->Unit(benchmark::kMillisecond);

// The index built again after a reading in which one customer bought (and went to the top of the directory).
void customersIndexAfterASale(benchmark::State& state) {
    const tlr::CustomerSearchIndex before(gCustomers);
    std::vector<nlohmann::json> after = gCustomers;
    nlohmann::json bought = after[after.size() / 2];
    bought["purchases"] = 99;
    after.erase(after.begin() + std::ptrdiff_t(after.size() / 2));
    after.insert(after.begin(), bought);
    for (auto _ : state) {
        const tlr::CustomerSearchIndex index(after, &before);
        benchmark::DoNotOptimize(index.folded());
    }
}
BENCHMARK(customersIndexAfterASale)->Unit(benchmark::kMillisecond);

// ---- Manual invoices ----

// The floor: every invoice of the journal read and decoded in one query, newest first.
void invoicesBareWalkFloor(benchmark::State& state) {
    tlr::bench::walkReceiptsFloor(state, *gJournal);
}
BENCHMARK(invoicesBareWalkFloor)->Unit(benchmark::kMillisecond);

// The invoice page opened on its list: the first page read and painted.
void invoicesOpen(benchmark::State& state) {
    for (auto _ : state) {
        Page page;
        page.openInvoices();
        benchmark::DoNotOptimize(page.list()->shownDocuments().size());
    }
}
BENCHMARK(invoicesOpen)->Unit(benchmark::kMillisecond);

// From the opened list to the journal's last invoice, a page at a time as the scroll nears the end.
void invoicesScrollToTheEnd(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Page page;
        page.openInvoices();
        state.ResumeTiming();
        page.scrollToTheEnd();
        benchmark::DoNotOptimize(page.list()->shownDocuments().size());
    }
}
BENCHMARK(invoicesScrollToTheEnd)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(tlr::bench::quietOffscreen);
    gRows = tlr::bench::takeCount(argc, argv, "rows", gRows);
    if (gRows < 1) {
        std::fprintf(stderr, "--rows needs a count of at least 1\n");
        return 2;
    }
    QApplication app(argc, argv);
    tlr::bench::BenchmarkRun run(argc, argv);
    std::printf("directory: %d customers; journal: %d manual invoices\n", gRows, gRows);
    gCustomers = makeCustomers(gRows);
    gJournal = std::make_unique<Journal>(gRows, invoiceReceipt);
    run.withFloors({{"customersOpen", "customersBareWalkFloor"},
                    {"pickerOpen", "customersBareWalkFloor"},
                    {"pickerKeystroke", "customersBareWalkFloor"},
                    {"pickerFirstKeystroke", "customersBareWalkFloor"},
                    {"customersIndexAfterASale", "customersBareWalkFloor"},
                    {"customersFilter", "customersBareWalkFloor"},
                    {"customersScrollToTheEnd", "customersBareWalkFloor"},
                    {"invoicesOpen", "invoicesBareWalkFloor"},
                    {"invoicesScrollToTheEnd", "invoicesBareWalkFloor"}});
    gJournal.reset();
    return 0;
}
