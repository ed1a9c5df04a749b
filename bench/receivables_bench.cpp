// The receivables page over a shop's worth of open documents, on the real ReceivablesScreen (offscreen, a
// 1000 × 760 window): opening the page to its first paint, a controller notification with the list unchanged, one
// with one entry replaced (a payment recorded), a filter change, one keystroke in the search field and a scroll to
// the last card; each next to the bare walk over the same documents (reading each one's customer name, number and
// amounts), measured in the same run, for 1 000, 10 000 and 100 000 documents. The opening is timed until its rows
// are shown (they are worked out on a worker at a shop's size); `ui_cpu_ms` is what it costs the interface thread.
// `residentWithScreen` gives the resident memory before and with the page shown (MiB), and `heldMemory` the heap
// the controller's list takes, as the entries it keeps and as the whole documents it used to keep.
#include "bench_main.h"
#include "controller_access.h"
#include "offline_controller.h"
#include "offscreen_messages.h"
#include "tellaro_app/screens/documents/receivables_screen.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_contracts/business_profile.h"
#include "tlr_local_database/document_account_cache.h"
#include "tlr_local_database/kept_list.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QScrollBar>
#include <QString>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// Documents as the list shows them whole: a receipt of two lines (about a kilobyte of canonical text, as the
// journal's invoices), its status and its pending request.
std::vector<nlohmann::json> receivables(int count) {
    const char* names[] = {"Aminata Koné", "Issa Ouédraogo", "Awa Traoré", "Moussa Diallo", "Fatou Sawadogo"};
    std::vector<nlohmann::json> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        nlohmann::json lines = nlohmann::json::array();
        for (int l = 0; l < 2; ++l) {
            lines.push_back({{"item_source", "free_text"},
                             {"name", "Réparation " + std::to_string(l)},
                             {"quantity_milli", 1000},
                             {"unit_price_xof", 5'000},
                             {"line_total_xof", 5'000},
                             {"discount_xof", 0},
                             {"tax_xof", 0}});
        }
        out.push_back({{"sale_id", "0b7c9a52-6a8e-4c55-9b0e-" + std::string(12 - n.size(), '0') + n},
                       {"event_id", "7d1c2b3a-0000-4000-8000-" + std::string(12 - n.size(), '0') + n},
                       {"receipt_number", "TL-" + std::to_string(100'000 + i)},
                       {"document_type", i % 3 == 0 ? "manual_invoice" : "stock_sale"},
                       {"customer_name", std::string(names[i % 5]) + " " + n},
                       {"customer_phone", "70 11 22 33"},
                       {"occurred_at", "2026-12-19T10:15:00.000000Z"},
                       {"device_id", "3f2c1b0a-1111-4222-8333-444455556666"},
                       {"employee_name", "Caissier 01"},
                       {"lines", std::move(lines)},
                       {"payment_method", "cash"},
                       {"payment_status", i % 2 == 0 ? "unpaid" : "partial"},
                       {"total_xof", 10'000 + i % 50 * 500},
                       {"paid_xof", i % 2 == 0 ? 0 : 2'000},
                       {"status", "consolidated"},
                       {"pending_payment", nullptr}});
    }
    return out;
}

void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
    }
}

// A controller without a server or timers, its receivables set directly.
struct Shop {
    QTemporaryDir support;
    std::unique_ptr<tlr::StoreController> controller;

    explicit Shop(int count) {
        controller = tlr::bench::offlineController(support.path());
        tlr::StoreControllerTestAccess::setSession(*controller, {{"permissions", {"sales.record"}}});
        tlr::StoreControllerTestAccess::setServerOk(*controller, true);
        tlr::StoreControllerTestAccess::setReceivables(*controller, receivables(count));
    }
    // The page opened until its rows are shown.
    std::unique_ptr<tlr::ReceivablesScreen> open() const {
        auto screen = std::make_unique<tlr::ReceivablesScreen>(*controller);
        screen->resize(1000, 760);
        screen->show();
        while (screen->folding()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        screen->repaint();
        settle();
        return screen;
    }
};

double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double heapMiB() {
    return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0);
}

void receivablesWalkFloor(benchmark::State& state) {
    const auto documents = receivables(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::int64_t due = 0;
        std::size_t letters = 0;
        for (const auto& d : documents) {
            letters += d.at("customer_name").get_ref<const std::string&>().size() +
                       d.at("receipt_number").get_ref<const std::string&>().size();
            due += tlr::documentDue(d);
        }
        benchmark::DoNotOptimize(due);
        benchmark::DoNotOptimize(letters);
    }
}
BENCHMARK(receivablesWalkFloor)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void openPage(benchmark::State& state) {
    const Shop shop(static_cast<int>(state.range(0)));
    double interfaceMs = 0;
    for (auto _ : state) {
        const double before = threadCpuMs();
        auto screen = shop.open();
        interfaceMs += threadCpuMs() - before;
        benchmark::DoNotOptimize(screen.get());
        state.PauseTiming();
        screen.reset();
        state.ResumeTiming();
    }
    state.counters["ui_cpu_ms"] =
        interfaceMs / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(openPage)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// What a controller notification costs the page when its list did not change (it notifies for everything else
// it holds).
void unchangedNotification(benchmark::State& state) {
    const Shop shop(static_cast<int>(state.range(0)));
    auto screen = shop.open();
    for (auto _ : state) {
        tlr::StoreControllerTestAccess::setServerOk(*shop.controller, true);
        screen->repaint();
    }
}
BENCHMARK(unchangedNotification)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A reading that replaced one entry (a payment recorded on it), the others being the entries held.
void onePaymentRecorded(benchmark::State& state) {
    const Shop shop(static_cast<int>(state.range(0)));
    auto screen = shop.open();
    std::int64_t paid = 2'000;
    for (auto _ : state) {
        std::vector<tlr::SharedReceivable> entries = shop.controller->receivables();
        tlr::ReceivableEntry changed = *entries[entries.size() / 2];
        changed.paidXof = ++paid % 5'000;
        entries[entries.size() / 2] = std::make_shared<const tlr::ReceivableEntry>(std::move(changed));
        tlr::StoreControllerTestAccess::setReceivableEntries(*shop.controller, std::move(entries));
        screen->repaint();
    }
}
BENCHMARK(onePaymentRecorded)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The controller's take of a reading of what changed, at a shop's size: a document that is not on the list changed
// (a sale paid in full, the common case after a sale), or one on it got a payment. The reading itself is not timed.
void patchTaken(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const bool held = state.range(1) != 0;
    tlr::KeptPlaces places;
    std::vector<tlr::SharedReceivable> entries;
    std::vector<std::shared_ptr<void>> discarded;
    {
        tlr::ReceivableReading whole;
        whole.revision = 1;
        for (nlohmann::json& document : receivables(count)) {
            whole.places.push_back({document.at("sale_id").get<std::string>(),
                                    document.at("occurred_at").get<std::string>(), {}, 0, std::int64_t(whole.places.size())});
            whole.items.push_back(tlr::ReceivableEntry::of(document));
        }
        places.take(std::move(whole), entries, discarded);
    }
    const std::size_t middle = entries.size() / 2;
    const tlr::ListPlace middlePlace = places.places()[middle];
    tlr::ReceivableEntry paid = *entries[middle];
    std::int64_t amount = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tlr::ReceivableReading reading;
        reading.whole = false;
        reading.since = places.revision();
        reading.revision = reading.since + 1;
        if (held) {
            reading.changed = {middlePlace.id};
            paid.paidXof = ++amount % 2'000;
            reading.places = {middlePlace};
            reading.items = {paid};
        } else {
            reading.changed = {"5a1b2c3d-0000-4000-8000-0000000000ff"};
        }
        discarded.clear();
        state.ResumeTiming();
        benchmark::DoNotOptimize(places.take(std::move(reading), entries, discarded));
    }
}
BENCHMARK(patchTaken)
    ->ArgsProduct({{1'000, 10'000, 100'000}, {0, 1}})
    ->ArgNames({"entries", "held"})
    ->Unit(benchmark::kMillisecond);

double residentMiB() {
    QFile status(QStringLiteral("/proc/self/statm"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QList<QByteArray> fields = status.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toDouble() * 4096.0 / (1024.0 * 1024.0) : 0;
}

void residentWithScreen(benchmark::State& state) {
    const Shop shop(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const double before = residentMiB();
        auto screen = shop.open();
        screen->searchField()->setText(QStringLiteral("a"));
        screen->searchField()->setText(QString());
        screen->repaint();
        state.counters["before_MiB"] = before;
        state.counters["shown_MiB"] = residentMiB();
    }
}
BENCHMARK(residentWithScreen)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The heap a list of open documents takes: as the entries the controller keeps, as the same entries held as JSON
// objects of those members, and as the whole documents; and the places kept beside the entries, next to the same
// places as a reading gives them.
void heldMemory(benchmark::State& state) {
    for (auto _ : state) {
        malloc_trim(0);
        const double start = heapMiB();
        std::vector<tlr::SharedListItem> whole;
        {
            std::vector<nlohmann::json> documents = receivables(static_cast<int>(state.range(0)));
            whole.reserve(documents.size());
            for (nlohmann::json& document : documents) {
                whole.push_back(std::make_shared<const nlohmann::json>(std::move(document)));
            }
        }
        const double wholeMiB = heapMiB() - start;
        std::vector<tlr::SharedListItem> objects;
        objects.reserve(whole.size());
        for (const tlr::SharedListItem& document : whole) {
            objects.push_back(std::make_shared<const nlohmann::json>(tlr::ReceivableEntry::of(*document).toJson()));
        }
        const double objectsMiB = heapMiB() - start - wholeMiB;
        std::vector<tlr::SharedReceivable> entries;
        entries.reserve(whole.size());
        for (const tlr::SharedListItem& document : whole) {
            entries.push_back(std::make_shared<const tlr::ReceivableEntry>(tlr::ReceivableEntry::of(*document)));
        }
        whole.clear();
        whole.shrink_to_fit();
        objects.clear();
        objects.shrink_to_fit();
        const double entriesMiB = heapMiB() - start;
        // The places kept beside them, as a whole reading leaves them (the reading's own places freed).
        tlr::KeptPlaces places;
        double readPlacesMiB = 0;
        {
            tlr::ReceivableReading reading;
            reading.revision = 1;
            const double beforePlaces = heapMiB();
            for (const tlr::SharedReceivable& entry : entries) {
                reading.places.push_back(
                    {std::string(entry->saleId()), "2026-12-19T10:15:00.000000Z", {}, 0,
                     std::int64_t(reading.places.size())});
            }
            reading.places.shrink_to_fit();
            readPlacesMiB = heapMiB() - beforePlaces;
            for (const tlr::SharedReceivable& entry : entries) {
                reading.items.push_back(*entry);
            }
            std::vector<tlr::SharedReceivable> taken;
            std::vector<std::shared_ptr<void>> discarded;
            places.take(std::move(reading), taken, discarded);
        }
        state.counters["whole_documents_MiB"] = wholeMiB;
        state.counters["json_entries_MiB"] = objectsMiB;
        state.counters["entries_MiB"] = entriesMiB;
        state.counters["places_MiB"] = heapMiB() - start - entriesMiB;
        state.counters["read_places_MiB"] = readPlacesMiB;
        benchmark::DoNotOptimize(entries.data());
        benchmark::DoNotOptimize(places.revision());
    }
}
BENCHMARK(heldMemory)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

void filterChange(benchmark::State& state) {
    const Shop shop(static_cast<int>(state.range(0)));
    auto screen = shop.open();
    bool partial = false;
    for (auto _ : state) {
        partial = !partial;
        screen->setFilter(partial ? tlr::ReceivablesScreen::Filter::partial : tlr::ReceivablesScreen::Filter::all);
        screen->repaint();
    }
}
BENCHMARK(filterChange)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void keystroke(benchmark::State& state) {
    const Shop shop(static_cast<int>(state.range(0)));
    auto screen = shop.open();
    bool typed = false;
    for (auto _ : state) {
        typed = !typed;
        screen->searchField()->setText(typed ? QStringLiteral("awa") : QString());
        screen->repaint();
    }
}
BENCHMARK(keystroke)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void scrollToEnd(benchmark::State& state) {
    const Shop shop(static_cast<int>(state.range(0)));
    auto screen = shop.open();
    QScrollBar* bar = screen->view()->verticalScrollBar();
    bool end = false;
    for (auto _ : state) {
        end = !end;
        bar->setValue(end ? bar->maximum() : 0);
        screen->view()->viewport()->repaint();
    }
}
BENCHMARK(scrollToEnd)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(tlr::bench::quietOffscreen);
    QApplication app(argc, argv);
    tlr::bench::BenchmarkRun run(argc, argv);
    run.withFloors({{"openPage/1000", "receivablesWalkFloor/1000"},
                    {"openPage/100000", "receivablesWalkFloor/100000"},
                    {"unchangedNotification/1000", "receivablesWalkFloor/1000"},
                    {"unchangedNotification/10000", "receivablesWalkFloor/10000"},
                    {"unchangedNotification/100000", "receivablesWalkFloor/100000"},
                    {"onePaymentRecorded/1000", "receivablesWalkFloor/1000"},
                    {"onePaymentRecorded/10000", "receivablesWalkFloor/10000"},
                    {"onePaymentRecorded/100000", "receivablesWalkFloor/100000"},
                    {"filterChange/100000", "receivablesWalkFloor/100000"},
                    {"keystroke/100000", "receivablesWalkFloor/100000"},
                    {"scrollToEnd/100000", "receivablesWalkFloor/100000"},
                    {"openPage/10000", "receivablesWalkFloor/10000"},
                    {"filterChange/1000", "receivablesWalkFloor/1000"},
                    {"filterChange/10000", "receivablesWalkFloor/10000"},
                    {"keystroke/1000", "receivablesWalkFloor/1000"},
                    {"keystroke/10000", "receivablesWalkFloor/10000"},
                    {"scrollToEnd/1000", "receivablesWalkFloor/1000"},
                    {"scrollToEnd/10000", "receivablesWalkFloor/10000"}});
    return 0;
}
