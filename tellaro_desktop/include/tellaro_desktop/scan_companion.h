#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <functional>
#include <nlohmann/json.hpp>

namespace tlr {

class StoreController;

// The receiver side of the phone scanner, one per StoreController (made by StoreController::scanCompanion on
// first use, kept until the controller is disposed).
//
// This holds what the controller and the sale screen rely on: the receiver and context ids, the register's
// handler and ready test, suspension (with the server told to close the pairing) and disposal. Pairing, the
// one-second poll and the answering of scans plug in here.
class ScanCompanion : public QObject {
    Q_OBJECT

public:
    // Answers a scanned code, asynchronously, with the map sent back to the phone.
    using ScanHandler = std::function<QCoro::Task<nlohmann::json>(QString code)>;
    using ReadyTest = std::function<bool()>;

    explicit ScanCompanion(StoreController& controller);

    StoreController& controller() const { return _controller; }
    const QString& receiverId() const { return _receiverId; }
    // A scan carrying another context id is no longer handed to any handler.
    const QString& contextId() const { return _contextId; }
    void newContext();

    // The register's handler and ready test, set and cleared together by the sale screen.
    void registerHandler(ScanHandler handler) { _registerHandler = std::move(handler); }
    void registerReady(ReadyTest ready) { _registerReady = std::move(ready); }
    bool hasRegisterHandler() const { return static_cast<bool>(_registerHandler); }

    // Starts polling the local server when the companion is usable and not yet polling.
    void start();
    bool polling() const { return _polling; }

    // Never fails: stops polling and invalidates running work; with `notifyServer`, when the controller has a
    // record, a client and a session and the server offers the companion, posts "/scan/close" on a separate
    // short-lived client (failures ignored); then takes a new receiver id and context and forgets its state.
    void suspend(bool notifyServer = true);
    // Marks it disposed, invalidates running work, drops its handlers; no server call.
    void dispose();
    bool disposed() const { return _disposed; }
    // Raised whenever running work must be dropped.
    int workGeneration() const { return _workGeneration; }

Q_SIGNALS:
    void changed();

private:
    void notifyListeners();

    StoreController& _controller;
    QString _receiverId;
    QString _contextId;
    ScanHandler _registerHandler;
    ReadyTest _registerReady;
    bool _polling = false;
    bool _disposed = false;
    int _workGeneration = 0;
};

} // namespace tlr
