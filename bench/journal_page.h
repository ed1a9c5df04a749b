#pragma once

// What the benchmarks of a page that lists the journal's documents build the page on: a controller over the journal
// (offline_controller.h) and a 1366 × 768 window for the page, and the waits on the page's list.
#include "controller_access.h"
#include "offline_controller.h"
#include "tellaro_app/screens/documents/document_history.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_local_database/local_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

namespace tlr::bench {

// The posted events delivered and the events they brought handled.
inline void pump() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

class JournalPage {
public:
    QTemporaryDir support;
    std::unique_ptr<StoreController> controller;
    std::unique_ptr<QWidget> window;

    explicit JournalPage(std::shared_ptr<LocalStore> journal) {
        controller = offlineController(support.path());
        StoreControllerTestAccess::replaceJournal(*controller, std::move(journal));
    }
    virtual ~JournalPage() {
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        StoreControllerTestAccess::replaceJournal(*controller, nullptr);
    }
    JournalPage(const JournalPage&) = delete;
    JournalPage& operator=(const JournalPage&) = delete;

    // A new window, and the layout the page goes in.
    QVBoxLayout* frame() {
        window = std::make_unique<QWidget>();
        window->resize(1366, 768);
        return new QVBoxLayout(window.get());
    }
    // The page's list of documents, once it has one.
    virtual DocumentHistoryList* list() const = 0;
    // Until the list has read what it was asked and the frame that shows it is painted (the offscreen platform
    // paints on the update requests, as a screen would on its next frame).
    void settle() {
        QElapsedTimer clock;
        clock.start();
        pump();
        while ((list() == nullptr || list()->loading()) && clock.elapsed() < 60'000) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        pump();
    }
    // The list scrolled to its end, a page at a time as the scroll nears it.
    void scrollToTheEnd() {
        while (list()->hasNext()) {
            QScrollBar* bar = list()->view()->verticalScrollBar();
            bar->setValue(bar->maximum());
            settle();
        }
    }
};

} // namespace tlr::bench
