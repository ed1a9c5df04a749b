// The open conversation of the messaging screen, offscreen, in two figures:
// - a conversation of 500 messages of which 200 are pictures (unless --pictures=<n> says otherwise), sent as
//   1600 × 1200 JPEG files, scrolled from the newest message to the oldest and back: the time of the whole
//   scroll with every picture decoded, next to the bare decoding of the same pictures, and the pictures held at
//   the most ("peak_MiB") next to what all of them take decoded ("decoded_MiB");
// - a poll that brought nothing (a delta answer without messages, and a full answer of the same 500 messages),
//   as the screen handles it now (the answer checked and merged in place, touching nothing), next to the bare
//   copy of the kept messages, and as it was handled before (a merge into a copy of the kept messages, canonical
//   form and hash of the whole thread for the sealed cache, and every row laid out again).
#include "bench_main.h"
#include "offline_controller.h"
#include "offscreen_messages.h"

#include "tellaro_app/workspace/messaging/qvo_message_media.h"
#include "tellaro_app/workspace/messaging/qvo_message_timeline.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/qvo_messaging_data.h"
#include "tlr_workspace/qvo_chat_threads.h"
#include "tlr_workspace/qvo_message_hub.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimeZone>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kMessages = 500;
int gPictures = 200;

using nlohmann::json;

// A camera picture: a gradient with some detail, so that JPEG cannot make it trivially small.
QByteArray cameraPicture() {
    QImage image(1600, 1200, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 1600, 1200);
    gradient.setColorAt(0, QColor(0x1E, 0x88, 0xE5));
    gradient.setColorAt(1, QColor(0xF4, 0x51, 0x1E));
    painter.fillRect(image.rect(), gradient);
    for (int i = 0; i < 400; ++i) {
        painter.setPen(QColor::fromHsv((i * 37) % 360, 200, 220));
        painter.drawEllipse(QPoint((i * 97) % 1600, (i * 61) % 1200), 10 + i % 40, 10 + i % 30);
    }
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes;
}

const QByteArray& picture() {
    static const QByteArray bytes = cameraPicture();
    return bytes;
}

json message(std::int64_t id, bool image) {
    return {
        {"id", id},
        {"mine", id % 4 == 0},
        {"read", true},
        {"has_media", image},
        {"type", image ? "image" : "text"},
        {"text", image ? "" : "Bonjour, le colis de la commande " + std::to_string(id) + " part demain matin."},
        {"created_at", "2026-12-" + std::string(id % 28 + 1 < 10 ? "0" : "") + std::to_string(id % 28 + 1) + " 10:00"},
        {"mime", image ? "image/jpeg" : ""},
        {"product", ""}};
}

// Every 5th message is a picture until the count asked for is reached.
std::vector<json> conversation(int pictures) {
    std::vector<json> messages;
    int left = pictures;
    for (int id = 1; id <= kMessages; ++id) {
        const bool image = left > 0 && (id % 5 < 2 || kMessages - id < left);
        left -= image ? 1 : 0;
        messages.push_back(message(id, image));
    }
    return messages;
}

// The conversation's pictures served from memory, as the hub serves what it holds.
class MemoryMedia final : public tlr::QvoMessageMediaStore {
public:
    using QvoMessageMediaStore::QvoMessageMediaStore;

protected:
    QCoro::Task<QByteArray> fetch(std::int64_t) override {
        QByteArray bytes = picture();
        co_return bytes;
    }
};

struct Offline {
    QTemporaryDir support;
    std::unique_ptr<tlr::StoreController> controller = tlr::bench::offlineController(support.path());
    std::unique_ptr<tlr::QvoMessageHub> hub = std::make_unique<tlr::QvoMessageHub>(*controller);
    ~Offline() { hub->dispose(); }
};

bool anyLoading(const tlr::QvoMessageMediaStore& store) {
    for (std::int64_t id = 1; id <= kMessages; ++id) {
        if (const auto* row = store.find(id);
            row != nullptr && row->state == tlr::QvoMessageMediaStore::State::loading) {
            return true;
        }
    }
    return false;
}

// Paints the view and lets every picture it asked for arrive (decoded on the worker threads).
void paintAndSettle(QListView* view, const tlr::QvoMessageMediaStore& store, std::int64_t& peak) {
    QCoreApplication::processEvents();
    view->viewport()->repaint();
    QElapsedTimer waited;
    waited.start();
    while (anyLoading(store) && waited.elapsed() < 30'000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    QCoreApplication::sendPostedEvents();
    view->viewport()->repaint();
    peak = std::max(peak, store.pictureBytes());
}

void scrollPictures(benchmark::State& state) {
    Offline offline;
    const auto messages = conversation(gPictures);
    std::int64_t peak = 0;
    std::int64_t decoded = 0;
    for (auto _ : state) {
        QWidget window;
        window.resize(900, 700);
        auto* line = new tlr::QvoMessageTimeline(
            QStringLiteral("client:client:1"), QTimeZone::utc(), [] { return QDateTime::currentDateTimeUtc(); },
            tlr::DateFormatter(), &window);
        line->resize(900, 700);
        auto* store = new MemoryMedia(*offline.hub, "client", "client", 1, line);
        line->setMedia(store, nullptr, QStringLiteral("client:client:1"));
        window.show();
        line->setMessages(messages, false);
        QScrollBar* bar = line->view()->verticalScrollBar();
        for (int value = bar->maximum(); value > -500; value -= 500) {
            bar->setValue(std::max(value, 0));
            paintAndSettle(line->view(), *store, peak);
        }
        for (int value = 0; value < bar->maximum() + 500; value += 500) {
            bar->setValue(std::min(value, bar->maximum()));
            paintAndSettle(line->view(), *store, peak);
        }
        decoded = 0;
        for (const auto& m : messages) {
            if (m.at("type") == "image") {
                decoded += tlr::QvoMessageMediaStore::decodeFitted(picture(), tlr::QvoMessageMediaStore::kDecodeWidth)
                               .sizeInBytes();
                break;
            }
        }
    }
    decoded *= gPictures;
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
    state.counters["decoded_MiB"] = static_cast<double>(decoded) / (1024.0 * 1024.0);
}
BENCHMARK(scrollPictures)->Unit(benchmark::kMillisecond)->Iterations(1);

void decodeFloor(benchmark::State& state) {
    for (auto _ : state) {
        std::int64_t bytes = 0;
        for (int i = 0; i < gPictures; ++i) {
            bytes += tlr::QvoMessageMediaStore::decodeFitted(picture(), tlr::QvoMessageMediaStore::kDecodeWidth)
                         .sizeInBytes();
        }
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(decodeFloor)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- A poll that brought nothing ----

struct Kept {
    std::vector<json> messages = conversation(0);
    json held;
    json delta;
    json full;
    Kept() {
        json answer = {{"area", "client"},    {"kind", "client"},     {"peer_id", 1},       {"vendor_id", 7},
                       {"items", messages},   {"has_more", false},    {"can_send", true},   {"can_delete", false},
                       {"can_upload", false}, {"read_through_id", 0}, {"sync_protocol", 2}, {"stale", false},
                       {"next_after", "500"}};
        const auto first = tlr::qvoMergeThread({}, std::nullopt, answer, true, false);
        messages = first.messages;
        held = first.thread;
        // A full poll answers with the newest page (50 messages at most).
        full = answer;
        full["items"] = std::vector<json>(messages.end() - 50, messages.end());
        delta = answer;
        delta["items"] = json::array();
    }
};

// The answer checked, then merged in place into the kept messages (an unchanged poll leaves them as they were,
// so every round starts from the same conversation).
void pollUnchanged(benchmark::State& state, const json& answer, bool full) {
    Kept kept;
    std::optional<json> held = kept.held;
    for (auto _ : state) {
        tlr::qvoChatThread(answer, "client", "client", 1);
        const auto applied = tlr::qvoApplyThread(kept.messages, held, answer, full, false);
        if (applied.changed) {
            state.SkipWithError("an unchanged poll changed the conversation");
            break;
        }
    }
}

void pollDeltaUnchanged(benchmark::State& state) {
    const Kept kept;
    pollUnchanged(state, kept.delta, false);
}
BENCHMARK(pollDeltaUnchanged)->Unit(benchmark::kMicrosecond);

void pollFullUnchanged(benchmark::State& state) {
    const Kept kept;
    pollUnchanged(state, kept.full, true);
}
BENCHMARK(pollFullUnchanged)->Unit(benchmark::kMicrosecond);

void copyKeptFloor(benchmark::State& state) {
    Kept kept;
    for (auto _ : state) {
        std::vector<json> copy = kept.messages;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(copyKeptFloor)->Unit(benchmark::kMicrosecond);

// What every unchanged poll cost before: the merge, the thread written in canonical form and hashed for the
// sealed cache, and every row of the timeline laid out again.
void pollDeltaUnchangedBefore(benchmark::State& state) {
    Kept kept;
    QWidget window;
    window.resize(900, 700);
    auto* line = new tlr::QvoMessageTimeline(
        QStringLiteral("client:client:1"), QTimeZone::utc(), [] { return QDateTime::currentDateTimeUtc(); },
        tlr::DateFormatter(), &window);
    line->resize(900, 700);
    window.show();
    line->setMessages(kept.messages, false);
    for (auto _ : state) {
        const auto merged = tlr::qvoMergeThread(kept.messages, kept.held, kept.delta, false, false);
        json stored = merged.thread;
        stored["items"] = merged.messages;
        benchmark::DoNotOptimize(tlr::contentHash(stored));
        line->setMessages(merged.messages, false);
    }
}
BENCHMARK(pollDeltaUnchangedBefore)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    gPictures = tlr::bench::takeCount(argc, argv, "pictures", gPictures);
    if (gPictures < 1 || gPictures > kMessages) {
        std::fprintf(stderr, "--pictures needs a count from 1 to %d\n", kMessages);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(tlr::bench::quietOffscreen);
    QApplication app(argc, argv);
    tlr::bench::BenchmarkRun run(argc, argv);
    run.withFloors({{"scrollPictures", "decodeFloor"},
                    {"pollDeltaUnchanged", "copyKeptFloor"},
                    {"pollFullUnchanged", "copyKeptFloor"},
                    {"pollDeltaUnchangedBefore", "copyKeptFloor"}});
    return 0;
}
