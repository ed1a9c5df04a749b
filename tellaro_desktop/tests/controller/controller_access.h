/*
 * Writes a StoreController's private members directly, so that a test can reach a state without
 * running the flow that normally leads to it. Some setters only assign, while others also call
 * notifyListeners; choose by whether listeners should react at once. Values are stored unchecked.
 */
#pragma once

#include "tellaro_desktop/store_controller.h"

#include <QString>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace tlr {

// Reaches the controller's private state where a test must stand in for a sign-in, a journal switch or one
// value alone. One definition for every test executable.
struct StoreControllerTestAccess {
    // Assigns silently: listeners hear nothing of the new session until something else notifies
    // them.
    static void setSession(StoreController& controller, nlohmann::json session) {
        controller._session = std::move(session);
    }
    static void setBootstrap(StoreController& controller, nlohmann::json bootstrap) {
        controller._bootstrap = std::move(bootstrap);
    }
    static void setError(StoreController& controller, QString text) { controller._error = std::move(text); }
    // The serial grows with each swap, so a serial remembered earlier no longer matches. The
    // previous store is not closed here; only this reference to it is dropped.
    static void replaceJournal(StoreController& controller, std::shared_ptr<LocalStore> store) {
        controller._localStore = std::move(store);
        ++controller._journalSerial;
    }

    static void setServerOk(StoreController& c, bool ok) {
        c._serverOk = ok;
        c.notifyListeners();
    }
    static void setBusy(StoreController& c, bool busy) {
        c._busy = busy;
        c.notifyListeners();
    }

    // Unlike setSession it accepts nullopt, which clears the session.
    static void shellSession(StoreController& c, std::optional<nlohmann::json> session) {
        c._session = std::move(session);
        c.notifyListeners();
    }
    static void shellBootstrap(StoreController& c, nlohmann::json bootstrap) {
        c._bootstrap = std::move(bootstrap);
        c.notifyListeners();
    }
    static void shellGrocery(StoreController& c, bool on) {
        c._groceryEnabled = on;
        c.notifyListeners();
    }
    // All six values are assigned before the single notification, so a listener never sees a mix
    // of old and new status.
    static void shellStatus(StoreController& c, bool serverOk, bool locked, std::optional<QString> error,
                            std::int64_t pending, std::int64_t conflicts, bool refreshing) {
        c._serverOk = serverOk;
        c._locked = locked;
        c._error = std::move(error);
        c._pendingCount = pending;
        c._conflictCount = conflicts;
        c._refreshing = refreshing;
        c.notifyListeners();
    }
    static void shellBusy(StoreController& c, bool busy) {
        c._busy = busy;
        c.notifyListeners();
    }
};

} // namespace tlr
