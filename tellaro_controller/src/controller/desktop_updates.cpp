#include "tellaro_controller/desktop_updates.h"

namespace tlr {

DesktopUpdates::DesktopUpdates(QObject* parent) : QObject(parent) {}

QCoro::Task<> DesktopUpdates::initialize(std::optional<QString> site) {
    if (_initialized || _disposed) {
        co_return;
    }
    _initialized = true;
    if (site && !site->isEmpty()) {
        _automaticSite = site;
    }
    scheduleChecks();
    notifyListeners();
}

QCoro::Task<> DesktopUpdates::useAutomaticSite(std::optional<QString> site) {
    if (!site || _disposed) {
        co_return;
    }
    if (!_initialized) {
        co_await initialize(std::move(site));
        co_return;
    }
    if (_automaticSite == site) {
        co_return;
    }
    _automaticSite = std::move(site);
    // A release found or downloaded from the previous site is not this site's.
    _error.reset();
    scheduleChecks();
    notifyListeners();
}

void DesktopUpdates::dispose() {
    _disposed = true;
}

void DesktopUpdates::scheduleChecks() {
    ++_checkSchedule;
}

void DesktopUpdates::notifyListeners() {
    if (!_disposed) {
        Q_EMIT changed();
    }
}

} // namespace tlr
