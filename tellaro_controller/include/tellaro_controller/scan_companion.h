#pragma once

#include "tlr_contracts/scan_contract.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class QTimer;

namespace tlr {

class StoreClient;
class StoreController;
class ScanPulseRun;

// Answers a scanned code, asynchronously, with the fields sent back to the phone (normally "accepted" and
// "message"); a thrown failure refuses the scan with its friendly text.
using ScanHandler = std::function<QCoro::Task<nlohmann::json>(QString code)>;
// Whether a scan can be taken at this moment.
using ScanReadyTest = std::function<bool()>;

// What a scan-fed field pushes on the companion while it wants phone scans. Compared by identity: detach
// the very pointer that attachTarget returned.
struct ScanTarget {
    QString mode; // "sale", "sale_ids", "stock_ids", "product_barcode" or "idle"
    ScanHandler handler;
    ScanReadyTest ready;
};
using ScanTargetPtr = std::shared_ptr<const ScanTarget>;

// What the companion reads of its owner. The controller's own host reads the StoreController; tests drive
// the companion through a host of their own.
//
// Failures of the receiver exchange travel through the host's client: the controller's client reports
// transport failures and the server codes that end a session to the controller before the companion sees
// them, and the controller then handles the server failure (which suspends the companion).
class ScanCompanionHost {
public:
    virtual ~ScanCompanionHost() = default;
    virtual const std::optional<nlohmann::json>& bootstrap() const = 0;
    // The connection record: its "url" and "certificate_pin" address the short-lived closing client.
    virtual const std::optional<nlohmann::json>& connection() const = 0;
    virtual bool serverOk() const = 0;
    virtual bool locked() const = 0;
    virtual bool busy() const = 0;
    virtual bool can(const QString& permission) const = 0;
    // None without a session; otherwise a value that differs for every session opened since.
    virtual std::optional<std::string> sessionIdentity() const = 0;
    virtual StoreClient* client() const = 0;
    virtual std::unique_ptr<StoreClient> makeClient(const QString& address, const QString& pin) const = 0;
    virtual std::chrono::milliseconds pulseInterval() const { return std::chrono::seconds(1); }
    // The shop's name for the pairing payload; by default the bootstrap's "shop" "name", else "Ma boutique".
    virtual QString shopName() const;
    // The code of the register's current language ("fr", "en", "ar", "dyu", "mos").
    virtual QString languageCode() const { return QStringLiteral("fr"); }
};

// The receiver side of the phone scanner, one per StoreController. It polls "/scan/receiver" once a second
// through the controller's client, tells the server its scan mode and whether it can take a scan now,
// hands each new scan event to the top scan target (else the register's handler) and sends the answers back
// with the next exchange. A change notifier: `changed` follows each change of the phones, the error text,
// the last code, the pairing payload, and each suspension.
class ScanCompanion : public QObject {
    Q_OBJECT

public:
    // How many answered events are remembered, so that an event the server delivers again is answered with
    // the same answer instead of being handled twice.
    static constexpr std::size_t kAnsweredLimit = 512;

    // The old names of the handler types.
    using ScanHandler = tlr::ScanHandler;
    using ReadyTest = ScanReadyTest;

    explicit ScanCompanion(StoreController& controller);
    explicit ScanCompanion(std::unique_ptr<ScanCompanionHost> host);
    ~ScanCompanion() override;

    const QString& receiverId() const { return _receiverId; }
    // A scan carrying another context id is no longer handed to any handler.
    const QString& contextId() const { return _contextId; }
    void newContext();

    // ---- Derived values, read afresh each time ----

    bool supported() const;
    bool supportsBarcodeEntry() const;
    bool supportsUnitEntry() const;
    bool usable() const;
    QString mode() const;
    bool ready() const;

    // ---- The register's handler, set and cleared together by the sale screen ----

    const ScanHandler& registerHandler() const { return _registerHandler; }
    const ReadyTest& registerReady() const { return _registerReady; }
    void registerHandler(ScanHandler handler) { _registerHandler = std::move(handler); }
    void registerReady(ReadyTest ready) { _registerReady = std::move(ready); }
    bool hasRegisterHandler() const { return static_cast<bool>(_registerHandler); }
    // Installs both for `owner`; clearRegister drops them only while they are still that owner's.
    void setRegister(const QObject* owner, ScanHandler handler, ReadyTest ready);
    void clearRegister(const QObject* owner);

    // ---- Scan targets ----

    // Fails "invalid_scan" "État du scanner invalide." for an unknown mode, before anything changes.
    // Otherwise pushes it on top, begins a new context, starts polling and runs a pulse.
    ScanTargetPtr attachTarget(ScanTargetPtr target);
    // Removes the first occurrence; only when it was the top target: a new context and a pulse.
    void detachTarget(const ScanTargetPtr& target);
    std::size_t targetCount() const { return _targets.size(); }

    // ---- Polling ----

    // Starts the periodic pulse when usable and not yet polling, and runs one pulse at once.
    void start();
    bool polling() const { return _timer != nullptr; }
    // One pulse (at most two exchanges), shared by every caller while it runs; completes at once when the
    // companion is disposed or not usable. Fails with the failure of its exchange.
    QCoro::Task<> pulse();

    // Never fails: stops polling and invalidates running work; with `notifyServer`, when the host has a
    // record, a client and a session and the server offers the companion, posts "/scan/close" on a separate
    // short-lived client (not awaited, failures ignored); then takes a new receiver id and context and
    // forgets its answers, targets, phones and pairing payload.
    void suspend(bool notifyServer = true);
    // ---- Pairing a phone ----

    // Proves that `address` (typed on the scan screen) reaches the shop's own server through a short-lived
    // client, makes sure the receiver polls, asks the server for a one-time pairing code and sets `pairing`
    // to the payload of the QR code. Fails "scan_server_required" when not usable, "scan_server_address" for
    // an address a phone cannot use, "scan_server_identity" for another server, "scan_not_ready" when the
    // session changed meanwhile, or with the failure of a server call. Completes without a payload when the
    // companion was suspended while the code was being asked for.
    QCoro::Task<> createPairing(QString address);
    // Removes a paired phone (the "id" of an element of `phones`) and drops the payload on show; does nothing
    // when the companion is not usable.
    QCoro::Task<> revoke(QString phoneId);

    // Marks it disposed, invalidates running work, drops its handlers and targets; no server call.
    void dispose();
    bool disposed() const { return _disposed; }
    // Raised by suspend and dispose: work begun before is dropped.
    int generation() const { return _generation; }

    // ---- Read by the scan screen ----

    const std::vector<nlohmann::json>& phones() const { return _phones; }
    const std::optional<QString>& error() const { return _error; }
    const std::optional<QString>& registerName() const { return _register; }
    const std::optional<QString>& lastCode() const { return _lastCode; }
    const std::optional<ScanPairingPayload>& pairing() const { return _pairing; }
    // Answers waiting to travel with the next exchange, and the answers remembered.
    std::size_t pendingAnswerCount() const { return _pendingAnswers.size(); }
    std::size_t answeredCount() const { return _answeredOrder.size(); }

Q_SIGNALS:
    void changed();

private:
    void notifyListeners();
    ScanTargetPtr topTarget() const;
    ScanHandler currentHandler() const;
    bool readinessAnswer() const;
    bool capability(const char* name) const;
    void backgroundPulse();
    QCoro::Task<> backgroundPulseTask();
    static QCoro::Task<> runPulse(QPointer<ScanCompanion> self, std::shared_ptr<ScanPulseRun> run);
    QCoro::Task<> exchanges();
    void putPending(const std::string& id, nlohmann::json answer);
    void remember(const std::string& id, nlohmann::json answer);
    void stopTimer();

    std::unique_ptr<ScanCompanionHost> _host;
    QString _receiverId;
    QString _contextId;
    ScanHandler _registerHandler;
    ReadyTest _registerReady;
    const QObject* _registerOwner = nullptr;
    std::vector<ScanTargetPtr> _targets;
    std::vector<nlohmann::json> _phones;
    std::optional<QString> _error;
    std::optional<QString> _register;
    std::optional<QString> _lastCode;
    std::optional<ScanPairingPayload> _pairing;
    QTimer* _timer = nullptr;
    std::shared_ptr<ScanPulseRun> _running;
    bool _disposed = false;
    int _generation = 0;
    std::optional<QString> _lastMode;
    std::vector<std::pair<std::string, nlohmann::json>> _pendingAnswers;
    std::unordered_map<std::string, nlohmann::json> _answered;
    std::deque<std::string> _answeredOrder;
};

} // namespace tlr
