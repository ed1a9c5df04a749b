/*
 * Runs the Qt event loop on the calling thread while a test waits for a time, a condition or work
 * already queued.
 */
#include "test_support/await_task.h"

namespace tlr::test {

void spinEventLoop(std::chrono::milliseconds duration) {
    QElapsedTimer timer;
    timer.start();
    QTimer tick;
    // The wait below has no limit of its own; this tick wakes it so that the elapsed time is
    // checked again.
    tick.start(5);
    while (timer.elapsed() < duration.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < limit.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    return condition();
}

void settleEvents() {
    for (int i = 0; i < 5; ++i) {
        // processEvents() may leave deleteLater() objects waiting, so they are sent for by name;
        // further rounds take what handlers post.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

} // namespace tlr::test
