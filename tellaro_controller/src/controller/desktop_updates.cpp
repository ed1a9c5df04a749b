/*
 * Runs an update client through checking, downloading and launching a release, and tells listeners
 * of each change of state through one signal. A single one-shot timer starts the next automatic
 * check and is set again after each completed check. The object may be disposed or destroyed
 * during a wait, so each coroutine keeps a QPointer to it and tests that and _disposed before
 * touching members again. Failures are mostly kept in _error instead of thrown; setSite() lets a
 * refused site reach its caller.
 */
#include "tellaro_controller/desktop_updates.h"

#include "tlr_contracts/crypto.h"
#include "tlr_domain/domain_error.h"

#include <QPointer>
#include <QTimer>

#include <limits>

#ifndef TLR_UPDATE_PUBLISHER_KEY
#define TLR_UPDATE_PUBLISHER_KEY ""
#endif

namespace tlr {

namespace {

// The returned handle owns the timer, so dropping it ends the timer. deleteLater is used because
// the callback set in _schedule() drops its own handle while the timeout signal is still being
// delivered.
std::shared_ptr<void> startQtTimer(std::chrono::milliseconds delay, std::function<void()> fire) {
    auto* timer = new QTimer;
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, std::move(fire));
    timer->start(delay);
    return std::shared_ptr<void>(timer, [](void* p) { static_cast<QTimer*>(p)->deleteLater(); });
}

constexpr std::int64_t kHourMicros = 3'600'000'000LL;

} // namespace

DesktopUpdates::DesktopUpdates(DesktopUpdatesServices services, QObject* parent) : QObject(parent) {
    SoftwareUpdateServices client = std::move(services.client);
    client.publisherKey = services.publisherKey ? *services.publisherKey : std::string(TLR_UPDATE_PUBLISHER_KEY);
    if (!client.clock) {
        client.clock = SystemClock::shared();
    }
    if (!client.randomInt) {
        client.randomInt = crypto::randomBelow;
    }
    // The clock and random source are copied before the services are moved into the client, since
    // _schedule() uses them too.
    _clock = client.clock;
    _randomInt = client.randomInt;
    _startTimer = services.startTimer ? std::move(services.startTimer) : UpdateTimerStarter(startQtTimer);
    _client = std::make_unique<SoftwareUpdateClient>(QString::fromLatin1(platform), std::move(client));
}

DesktopUpdates::~DesktopUpdates() {
    dispose();
}

bool DesktopUpdates::supported() const {
    return knownSoftwarePlatform(_client->platform().toStdString());
}

// A downloaded file counts only for the release now on offer. If a later check brings a release
// with another hash, the earlier file can no longer be installed.
bool DesktopUpdates::canInstall() const {
    const auto release = available();
    return _downloadedFile && _downloadedSha256 && release && *_downloadedSha256 == release->sha256;
}

void DesktopUpdates::_notify() {
    if (!_disposed) {
        Q_EMIT changed();
    }
}

// _initialized is set only once loading and configuring have succeeded, so after a failure a later
// call tries again.
QCoro::Task<> DesktopUpdates::initialize(std::optional<QString> site) {
    if (_initialized || _disposed) {
        co_return;
    }
    co_await _initialize(std::move(site));
}

QCoro::Task<> DesktopUpdates::_initialize(std::optional<QString> site) {
    QPointer<DesktopUpdates> self(this);
    std::exception_ptr failure;
    try {
        co_await _client->load();
        if (!self || _disposed) {
            co_return;
        }
        if (site) {
            co_await _client->configure(*site, true);
            if (!self || _disposed) {
                co_return;
            }
        }
        _initialized = true;
        _schedule(true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || _disposed) {
        co_return;
    }
    if (failure) {
        _error = failure;
    }
    _notify();
}

// Without a site this changes nothing. Before initialization it does the whole initialization with
// that site; afterwards it only reconfigures.
QCoro::Task<> DesktopUpdates::useAutomaticSite(std::optional<QString> site) {
    QPointer<DesktopUpdates> self(this);
    if (_disposed || !site) {
        co_return;
    }
    if (!_initialized) {
        co_await _initialize(std::move(site));
        co_return;
    }
    std::exception_ptr failure;
    try {
        const auto before = _client->site();
        co_await _client->configure(*site, true);
        if (!self || _disposed) {
            co_return;
        }
        const auto after = _client->site();
        // Sites are compared by presence, then by text. If the site is the same, the downloaded
        // file and the running timer are kept.
        if (before.has_value() != after.has_value() || (before && before->toString() != after->toString())) {
            _downloadedFile.reset();
            _downloadedSha256.reset();
            _schedule(true);
            _notify();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && self && !_disposed) {
        _error = failure;
        _notify();
    }
}

QCoro::Task<> DesktopUpdates::setSite(QString site) {
    QPointer<DesktopUpdates> self(this);
    if (_disposed) {
        co_return;
    }
    // Awaited outside any try block: a failure goes to the caller, and the downloaded file and the
    // error shown so far stay as they were.
    co_await _client->configure(std::move(site), false);
    if (!self || _disposed) {
        co_return;
    }
    _downloadedFile.reset();
    _downloadedSha256.reset();
    _error = nullptr;
    _initialized = true;
    _notify();
    co_await check(true);
}

// A call made while another check runs returns at once and does not wait for that one's result.
QCoro::Task<> DesktopUpdates::check(bool manual) {
    QPointer<DesktopUpdates> self(this);
    if (_disposed || _checking || !supported()) {
        co_return;
    }
    _checking = true;
    _error = nullptr;
    _notify();
    std::exception_ptr failure;
    try {
        co_await _client->check(manual);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || _disposed) {
        co_return;
    }
    if (failure) {
        _error = failure;
    }
    _checking = false;
    // When the client names no next check, the short delay is asked for instead of the six-hour
    // one.
    _schedule(!_client->nextCheck().has_value());
    _notify();
}

// Reports a change only for a step of at least one percent or at the end, to spare listeners. With
// 1,000,000 bytes and progress at 0.25, a report of 255,000 is silent and one of 265,000 notifies.
// A total of zero or less is ignored, which also avoids the division.
void DesktopUpdates::_progressed(std::int64_t received, std::int64_t total) {
    if (_disposed || total <= 0) {
        return;
    }
    const double ratio = static_cast<double>(received) / static_cast<double>(total);
    if (ratio - _progress >= 0.01 || received == total) {
        _progress = ratio;
        _notify();
    }
}

namespace {

std::function<void(std::int64_t, std::int64_t)>
progressCallback(QPointer<DesktopUpdates> self, void (*report)(DesktopUpdates&, std::int64_t, std::int64_t)) {
    // The QPointer makes a report that arrives after the object's destruction do nothing.
    return [self, report](std::int64_t received, std::int64_t total) {
        if (self) {
            report(*self, received, total);
        }
    };
}

} // namespace

QCoro::Task<> DesktopUpdates::download() {
    QPointer<DesktopUpdates> self(this);
    const auto release = available();
    if (_disposed || _downloading || !release) {
        co_return;
    }
    _downloading = true;
    _error = nullptr;
    _progress = 0;
    _notify();
    std::exception_ptr failure;
    try {
        auto onProgress = progressCallback(self, [](DesktopUpdates& updates, std::int64_t received,
                                                    std::int64_t total) { updates._progressed(received, total); });
        const QString file = co_await _client->download(*release, std::move(onProgress));
        if (!self || _disposed) {
            co_return;
        }
        _downloadedFile = file;
        // The hash is that of the release requested at the start, even if another one became
        // available during the download.
        _downloadedSha256 = release->sha256;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || _disposed) {
        co_return;
    }
    if (failure) {
        _error = failure;
    }
    _downloading = false;
    _notify();
}

// Only passes the request on; _downloading is cleared by download() itself when its wait ends.
void DesktopUpdates::cancelDownload() {
    if (!_disposed && _downloading) {
        _client->cancelDownload();
    }
}

namespace {

// The launch refused the file itself (the client has deleted it), not the moment.
bool fileRefused(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const DomainError& error) {
        return error.code() == "update_hash" || error.code() == "update_package";
    } catch (...) {
    }
    return false;
}

} // namespace

QCoro::Task<> DesktopUpdates::install() {
    QPointer<DesktopUpdates> self(this);
    // Release and file are copied before the wait, because a check or a change of site may replace
    // them while the launch runs.
    const auto release = available();
    const auto file = _downloadedFile;
    if (_disposed || _installing || !canInstall() || !release || !file) {
        co_return;
    }
    _installing = true;
    _error = nullptr;
    _notify();
    std::exception_ptr failure;
    try {
        co_await _client->launch(*release, *file);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || _disposed) {
        co_return;
    }
    if (failure) {
        _error = failure;
        // A refused file is forgotten, so it must be downloaded again. After other failures it is
        // kept and the installation can be retried.
        if (fileRefused(failure)) {
            _downloadedFile.reset();
            _downloadedSha256.reset();
        }
    }
    _installing = false;
    _notify();
}

// Replaces any earlier timer, so at most one check is pending. No timer is set without a supported
// platform and a site.
void DesktopUpdates::_schedule(bool soon) {
    _timer.reset();
    _timerDelay.reset();
    if (_disposed || !supported() || !_client->site()) {
        return;
    }
    std::int64_t delayMicros = -1;
    if (const auto next = _client->nextCheck()) {
        delayMicros = toUtcMicros(*next) - _clock->nowUtcMicros();
    }
    std::chrono::milliseconds delay;
    // A planned time is used only if it lies ahead by 48 hours or less: one due in 90 minutes
    // gives 5,400,000 ms. One overdue, absent (-1) or 60 hours away falls back to six hours, or
    // when soon is set to a minute plus a random number of seconds.
    if (delayMicros <= 0 || delayMicros > 48 * kHourMicros) {
        delay = soon ? std::chrono::milliseconds((60 + _randomInt(121)) * 1000LL) : std::chrono::hours(6);
    } else {
        delay = std::chrono::milliseconds(delayMicros / 1000);
    }
    QPointer<DesktopUpdates> self(this);
    _timerDelay = delay;
    _timer = _startTimer(delay, [self] {
        if (self && !self->_disposed) {
            self->_timer.reset();
            (void)self->check(false);
        }
    });
}

void DesktopUpdates::dispose() {
    if (_disposed) {
        return;
    }
    // Set before the client is disposed, so that nothing set off by that call can notify
    // listeners. It also makes a second call, such as the destructor's, do nothing.
    _disposed = true;
    _timer.reset();
    _client->dispose();
}

} // namespace tlr
