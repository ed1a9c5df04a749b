#pragma once

// Whether the event loop goes quiet once a screen is shown: the events the loop delivers from its queue (layout
// and paint requests, queued calls, deferred deletions) counted over a while, and a short timer that must fire in
// it. A list whose scroll bar shows and hides itself posts a layout request after another forever: the count runs
// into the thousands where a quiet screen posts a few dozen (a blinking caret, a turning ring).
//
// Such a loop never hands control back: the toolkit delivers the request each one posts in the same pass, and a
// test spinning the event loop would hang with the register. The watch cuts it: once one receiver has taken more
// posted events than any screen asks for in a while, the further ones it is posted are dropped (and the receiver
// named), so that the loop returns and the test reports the fault.

#include "test_support/await_task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tlr::test {

class EventLoopWatch final : public QObject {
public:
    // `cutAfter`: the posted events one receiver may take between two restarts before its loop is cut.
    explicit EventLoopWatch(int cutAfter = 5'000) : _cutAfter(cutAfter) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~EventLoopWatch() override { QCoreApplication::instance()->removeEventFilter(this); }
    EventLoopWatch(const EventLoopWatch&) = delete;
    EventLoopWatch& operator=(const EventLoopWatch&) = delete;

    // Counts from zero again, the cut loops forgotten.
    void restart() {
        _count = 0;
        _byReceiver.clear();
        _byKind.clear();
        _cut.clear();
    }
    int posted() const { return _count; }
    // The receivers whose loop was cut since the last restart.
    const QStringList& cut() const { return _cut; }

    // The receivers that took the most, for the report: "1200 × QListView receivables-list LayoutRequest, …".
    QString busiest(int kept = 4) const {
        std::vector<std::pair<int, QString>> ranked;
        for (const auto& [who, n] : _byKind) {
            ranked.emplace_back(n, who);
        }
        std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        QStringList lines;
        for (std::size_t i = 0; i < ranked.size() && int(i) < kept; ++i) {
            lines << QStringLiteral("%1 × %2").arg(ranked[i].first).arg(ranked[i].second);
        }
        return lines.join(QStringLiteral(", "));
    }

    // The kinds of events the toolkit posts rather than sends.
    static bool posted(QEvent::Type type) {
        switch (type) {
        case QEvent::LayoutRequest:
        case QEvent::UpdateRequest:
        case QEvent::UpdateLater:
        case QEvent::MetaCall:
        case QEvent::DeferredDelete:
        case QEvent::PolishRequest:
        case QEvent::Polish:
        case QEvent::StyleAnimationUpdate:
            return true;
        default:
            return false;
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!posted(event->type())) {
            return false;
        }
        ++_count;
        const QString who =
            QString::fromLatin1(watched->metaObject()->className()) + QLatin1Char(' ') + watched->objectName();
        ++_byKind[who + QLatin1Char(' ') + kindName(event->type())];
        if (++_byReceiver[watched] > _cutAfter && event->type() != QEvent::DeferredDelete) {
            if (!_cut.contains(who)) {
                _cut << who;
            }
            return true;
        }
        return false;
    }

private:
    static QString kindName(QEvent::Type type) {
        switch (type) {
        case QEvent::LayoutRequest:
            return QStringLiteral("LayoutRequest");
        case QEvent::UpdateRequest:
            return QStringLiteral("UpdateRequest");
        case QEvent::MetaCall:
            return QStringLiteral("MetaCall");
        case QEvent::DeferredDelete:
            return QStringLiteral("DeferredDelete");
        default:
            return QString::number(int(type));
        }
    }

    int _cutAfter;
    int _count = 0;
    std::unordered_map<const QObject*, int> _byReceiver;
    std::map<QString, int> _byKind;
    QStringList _cut;
};

struct LoopQuiet {
    int posted = 0;
    // How long a 100 ms timer started at the beginning took to fire; none when it did not within the while.
    std::optional<qint64> timerMillis;
    QString busiest;
    // The receivers whose endless loop the watch had to cut (since its last restart, the time before included).
    QStringList cut;
};

// The event loop run for `span` under `watch` (counting from zero), with a 100 ms timer started at once.
inline LoopQuiet loopQuietOver(EventLoopWatch& watch, std::chrono::milliseconds span) {
    const QStringList cutBefore = watch.cut();
    watch.restart();
    LoopQuiet quiet;
    QElapsedTimer clock;
    clock.start();
    QTimer probe;
    probe.setSingleShot(true);
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, &probe, [&quiet, &clock] { quiet.timerMillis = clock.elapsed(); });
    probe.start(100);
    spinEventLoop(span);
    quiet.posted = watch.posted();
    quiet.busiest = watch.busiest();
    quiet.cut = cutBefore + watch.cut();
    quiet.cut.removeDuplicates();
    return quiet;
}

} // namespace tlr::test
