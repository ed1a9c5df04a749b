/*
 * Makes the register a receiver for codes scanned by phones. A timer regularly posts the
 * receiver's mode, readiness and pending answers to the server; the reply brings the paired phones
 * and new scans, which go to the top target's handler or else to the register's. A receiver id
 * names this receiver and a context id names what a scan is meant for, so a scan sent before a
 * change of screen is refused instead of landing in the wrong place. The generation and session
 * are noted before each exchange and compared after its waits, so late results are dropped.
 * Pairing first checks that the typed address leads to the known server.
 */
#include "tellaro_controller/scan_companion.h"

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"
#include "tlr_pos_offline/store_client.h"

#include <QCoro/QCoroSignal>
#include <QDateTime>
#include <QTimer>

#include <algorithm>
#include <array>

namespace tlr {

// One pulse in progress: every caller of pulse() waits for the same one.
class ScanPulseRun : public QObject {
    Q_OBJECT

public:
    // Lets a caller see that the run is already over; waiting for a signal emitted earlier would
    // never end.
    bool done = false;
    std::exception_ptr failure;

    // The result is stored before the signal, because waiting coroutines resume from it and read
    // failure at once.
    void finish(std::exception_ptr error) {
        failure = std::move(error);
        done = true;
        Q_EMIT finished();
    }

Q_SIGNALS:
    void finished();
};

namespace {

constexpr const char* kReceiverPath = "/scan/receiver";
constexpr const char* kClosePath = "/scan/close";
constexpr const char* kHealthPath = "/health";
constexpr const char* kPairingsPath = "/scan/pairings";
constexpr const char* kRevokePath = "/scan/phones/revoke";

// Any of these lets an employee open the phone scanner.
constexpr std::array<const char*, 8> kScannerPermissions = {"sales.record",   "stock.manage",    "catalog.manage",
                                                            "reports.read",   "catalog.read",    "sales.read",
                                                            "customers.read", "receivables.read"};

DomainError invalidJson() {
    return DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
}

DomainError notReady() {
    return DomainError("scan_not_ready", TLR_TR("Scan interrompu. Vérifiez la vente en cours sur le PC."));
}

// The host of the product: the StoreController that owns the companion.
class ControllerHost final : public ScanCompanionHost {
public:
    explicit ControllerHost(StoreController& controller) : _controller(controller) {}

    const std::optional<nlohmann::json>& bootstrap() const override { return _controller.bootstrap(); }
    const std::optional<nlohmann::json>& connection() const override { return _controller.connection(); }
    bool serverOk() const override { return _controller.serverOk(); }
    bool locked() const override { return _controller.locked(); }
    bool busy() const override { return _controller.busy(); }
    bool can(const QString& permission) const override { return _controller.can(permission); }
    // Only meant to be compared for equality: a different value means another session. It contains
    // the token's hash, not the token.
    std::optional<std::string> sessionIdentity() const override {
        const auto& session = _controller.session();
        if (!session) {
            return std::nullopt;
        }
        // A sign-out raises the generation; a sign-in over a running session brings another token.
        std::string token;
        if (session->is_object()) {
            const auto found = session->find("session_token");
            if (found != session->end() && found->is_string()) {
                token = tokenHash(found->get_ref<const std::string&>());
            }
        }
        // For generation 3 this is "3:" followed by the hash, or just "3:" when the session holds
        // no text token.
        return std::to_string(_controller.sessionGeneration()) + ":" + token;
    }
    StoreClient* client() const override { return _controller.client(); }
    std::unique_ptr<StoreClient> makeClient(const QString& address, const QString& pin) const override {
        return _controller.services().clientFactory(address, pin);
    }
    QString shopName() const override { return _controller.shopName(); }
    QString languageCode() const override { return appLanguageCode(_controller.language()); }

private:
    StoreController& _controller;
};

// Tells the server that this receiver stops, on its own short-lived client whatever happens to the
// controller's. A failure is of no consequence: the server forgets a silent receiver by itself.
QCoro::Task<> closeReceiver(std::shared_ptr<StoreClient> client, QString path, nlohmann::json body) {
    try {
        co_await client->post(std::move(path), std::move(body));
    } catch (...) {
    }
    client->close();
}

// An absent member or one that is not text reads as empty, so callers need no test of their own.
std::string recordText(const nlohmann::json& record, const char* key) {
    const auto found = record.find(key);
    return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A list of objects; absent or null reads as empty.
std::vector<nlohmann::json> objectList(const nlohmann::json& reply, const char* key) {
    std::vector<nlohmann::json> items;
    const auto found = reply.find(key);
    if (found == reply.end() || found->is_null()) {
        return items;
    }
    // A wrong type is an error, unlike an absent list; one item that is not an object rejects the
    // whole list.
    if (!found->is_array()) {
        throw invalidJson();
    }
    for (const auto& item : *found) {
        if (!item.is_object()) {
            throw invalidJson();
        }
        items.push_back(item);
    }
    return items;
}

DomainError serverRequired() {
    return DomainError("scan_server_required",
                       TLR_TR("Actualisez le serveur local en version 0.17.0 et ouvrez une session de caisse."));
}

DomainError sessionChanged() {
    return DomainError("scan_not_ready", TLR_TR("La session de caisse a changé."));
}

DomainError otherServer() {
    return DomainError("scan_server_identity", TLR_TR("Cette adresse ne correspond pas au serveur de la boutique."));
}

// The address's server must be the one this register was paired with: same id, epoch and signing key.
void checkIdentity(const nlohmann::json& health, const nlohmann::json& record) {
    if (!health.is_object() || member(health, "server_id") != member(record, "server_id") ||
        member(health, "epoch") != member(record, "epoch") ||
        member(health, "signing_public_key") != member(record, "server_public_key")) {
        throw otherServer();
    }
}

// GET "/health" on a client of its own, closed on every path, so that a wrong address typed on the scan
// screen never touches the controller's client or its connection state.
QCoro::Task<nlohmann::json> probeHealth(std::shared_ptr<StoreClient> probe) {
    nlohmann::json health;
    std::exception_ptr failure;
    try {
        health = co_await probe->get(QString::fromUtf8(kHealthPath));
    } catch (...) {
        // The failure is kept so that the client is closed before it is thrown on.
        failure = std::current_exception();
    }
    probe->close();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return health;
}

nlohmann::json receiverBody(const QString& receiverId) {
    return nlohmann::json{{"receiver_id", toUtf8(receiverId)}};
}

nlohmann::json revokeBody(const QString& receiverId, const QString& phoneId) {
    return nlohmann::json{{"receiver_id", toUtf8(receiverId)}, {"phone_id", toUtf8(phoneId)}};
}

// "expires_at" of the pairing reply: an ISO-8601 date and time, else the reply is malformed.
void checkExpiry(const nlohmann::json& reply) {
    const auto& value = member(reply, "expires_at");
    if (!value.is_string()) {
        throw invalidJson();
    }
    const QString text = toQString(value.get<std::string>());
    const QDateTime at = QDateTime::fromString(text, Qt::ISODateWithMs);
    // Qt also accepts a bare date such as 2030-05-01, so the T is required to make sure a time is
    // given.
    if (!at.isValid() || !text.contains(u'T')) {
        throw invalidJson();
    }
}

// The pairing code is passed on as the JSON value received; its form is left to
// ScanPairingPayload::fromJson().
nlohmann::json payloadMap(const QUrl& address, const std::string& pin, const nlohmann::json& code, const QString& shop,
                          const QString& registerName, const QString& language) {
    return nlohmann::json{{"type", "tellaro_scan"},
                          {"version", 1},
                          {"url", toUtf8(address.toString())},
                          {"pin", pin},
                          {"pairing_code", code},
                          {"shop", toUtf8(shop)},
                          {"register", toUtf8(registerName)},
                          {"language", toUtf8(language)}};
}

// The name the server reported for this register, else the record's, else one made from the device id.
QString pairingRegisterName(const std::optional<QString>& reported, const nlohmann::json& record) {
    if (reported && !reported->trimmed().isEmpty()) {
        return *reported;
    }
    const auto& name = member(record, "name");
    if (name.is_string() && !toQString(name.get<std::string>()).trimmed().isEmpty()) {
        return toQString(name.get<std::string>());
    }
    // A device id starting with 3f2a91c4- gives "Caisse 3f2a91c4".
    return QStringLiteral("Caisse ") + toQString(recordText(record, "device_id")).left(8);
}

} // namespace

// The default for hosts that do not override it: the name in the bootstrap data, or a general one
// while there is none.
QString ScanCompanionHost::shopName() const {
    const QString fallback = QString::fromUtf8(TLR_TR("Ma boutique"));
    const auto& data = bootstrap();
    if (!data) {
        return fallback;
    }
    const auto& name = member(member(*data, "shop"), "name");
    return name.is_string() ? toQString(name.get<std::string>()) : fallback;
}

ScanCompanion::ScanCompanion(StoreController& controller)
    : ScanCompanion(std::make_unique<ControllerHost>(controller)) {}

ScanCompanion::ScanCompanion(std::unique_ptr<ScanCompanionHost> host)
    : _host(std::move(host)), _receiverId(toQString(newId())), _contextId(toQString(newId())) {}

ScanCompanion::~ScanCompanion() {
    _disposed = true;
    ++_generation;
    stopTimer();
}

// Scans carrying the former context id are refused by exchanges() from now on.
void ScanCompanion::newContext() {
    _contextId = toQString(newId());
}

// ---- Derived values ----

bool ScanCompanion::capability(const char* name) const {
    const auto& bootstrap = _host->bootstrap();
    if (!bootstrap || !bootstrap->is_object()) {
        return false;
    }
    const auto capabilities = bootstrap->find("capabilities");
    if (capabilities == bootstrap->end() || !capabilities->is_object()) {
        return false;
    }
    const auto flag = capabilities->find(name);
    // Only a JSON true switches a capability on; an absent flag, a number or the text "true"
    // counts as off.
    return flag != capabilities->end() && flag->is_boolean() && flag->get<bool>();
}

bool ScanCompanion::supported() const {
    return capability("scan_companion");
}

bool ScanCompanion::supportsBarcodeEntry() const {
    return capability("scan_product_barcode");
}

bool ScanCompanion::supportsUnitEntry() const {
    return capability("scan_unit_entry");
}

// Says whether talking to the server makes sense at all. ready() is stricter: it also needs a free
// host, a mode and a handler willing to take a scan.
bool ScanCompanion::usable() const {
    if (_disposed || !supported() || !_host->serverOk() || !_host->sessionIdentity() || _host->client() == nullptr ||
        _host->locked()) {
        return false;
    }
    return std::any_of(kScannerPermissions.begin(), kScannerPermissions.end(),
                       [this](const char* permission) { return _host->can(QString::fromUtf8(permission)); });
}

// The target attached last receives the scans; those below wait until it is detached.
ScanTargetPtr ScanCompanion::topTarget() const {
    return _targets.empty() ? nullptr : _targets.back();
}

ScanHandler ScanCompanion::currentHandler() const {
    if (const auto target = topTarget()) {
        return target->handler;
    }
    return _registerHandler;
}

// A missing readiness test counts as not ready, for a target as for the register.
bool ScanCompanion::readinessAnswer() const {
    if (const auto target = topTarget()) {
        return target->ready && target->ready();
    }
    return _registerReady && _registerReady();
}

// A target's mode wins even when the target is not ready. Without one, the register offers "sale"
// only while it can take a scan, else the mode is "idle".
QString ScanCompanion::mode() const {
    if (const auto target = topTarget()) {
        return target->mode;
    }
    if (_host->can(QStringLiteral("sales.record")) && _registerHandler && _registerReady && _registerReady()) {
        return QStringLiteral("sale");
    }
    return QStringLiteral("idle");
}

bool ScanCompanion::ready() const {
    if (!usable() || _host->busy()) {
        return false;
    }
    const QString current = mode();
    if (current == QStringLiteral("idle")) {
        return false;
    }
    std::optional<std::string> permission;
    try {
        permission = ScanModes::permission(toUtf8(current));
    } catch (const DomainError&) {
        // A mode without a known permission is treated as not ready instead of failing the
        // exchange.
        return false;
    }
    // No permission here means that the mode asks for none beyond those usable() has tested.
    if (permission && !_host->can(toQString(*permission))) {
        return false;
    }
    return currentHandler() && readinessAnswer();
}

// ---- The register's handler ----

void ScanCompanion::setRegister(const QObject* owner, ScanHandler handler, ReadyTest ready) {
    // The owner serves only for comparison in clearRegister(); it is never called or deleted here.
    _registerOwner = owner;
    _registerHandler = std::move(handler);
    _registerReady = std::move(ready);
}

void ScanCompanion::clearRegister(const QObject* owner) {
    // A page that closes after another has registered must not remove the newcomer's handler.
    if (owner != _registerOwner) {
        return;
    }
    _registerOwner = nullptr;
    _registerHandler = nullptr;
    _registerReady = nullptr;
}

// ---- Targets ----

ScanTargetPtr ScanCompanion::attachTarget(ScanTargetPtr target) {
    if (!target) {
        throw DomainError("invalid_scan", TLR_TR("État du scanner invalide."));
    }
    // Called before the target is stored, so a mode that is rejected with an exception leaves the
    // targets and context unchanged.
    ScanModes::parse(toUtf8(target->mode));
    _targets.push_back(target);
    newContext();
    // start() does nothing if the timer already runs, so the pulse below is what announces the new
    // target without waiting for a tick. If start() has just begun a pulse, both share it.
    start();
    backgroundPulse();
    return target;
}

// Removing a target from the middle leaves the receiver of scans unchanged, so the context is
// kept; only the loss of the top one needs a new context. Detaching twice is harmless, as after
// suspend() has emptied the list.
void ScanCompanion::detachTarget(const ScanTargetPtr& target) {
    const auto found = std::find(_targets.begin(), _targets.end(), target);
    if (found == _targets.end()) {
        return;
    }
    // Worked out before the erase, which invalidates the iterator.
    const bool wasTop = std::next(found) == _targets.end();
    _targets.erase(found);
    if (wasTop) {
        newContext();
        backgroundPulse();
    }
}

// ---- Polling ----

void ScanCompanion::start() {
    // Keeps a single timer. It goes on ticking if the companion becomes unusable, but pulse() then
    // returns without an exchange.
    if (!usable() || _timer != nullptr) {
        return;
    }
    _timer = new QTimer(this);
    _timer->setInterval(_host->pulseInterval());
    connect(_timer, &QTimer::timeout, this, [this] { backgroundPulse(); });
    _timer->start();
    backgroundPulse();
}

void ScanCompanion::stopTimer() {
    if (_timer != nullptr) {
        _timer->stop();
        // A tick may be what led here: the timer goes once its signal has returned.
        _timer->deleteLater();
        _timer = nullptr;
    }
}

void ScanCompanion::backgroundPulse() {
    (void)backgroundPulseTask();
}

QCoro::Task<> ScanCompanion::backgroundPulseTask() {
    try {
        co_await pulse();
    } catch (...) {
        // Shown through `error`; the next tick tries again.
    }
}

// Joins the exchange in progress or starts one, so two never overlap and no answer is sent by
// both. Each caller gets the failure of the run it waited for.
QCoro::Task<> ScanCompanion::pulse() {
    if (_disposed || !usable()) {
        co_return;
    }
    std::shared_ptr<ScanPulseRun> run = _running;
    if (!run) {
        run = std::make_shared<ScanPulseRun>();
        // Stored before the run starts: the run may end without ever waiting, and it clears
        // _running only if it finds itself there.
        _running = run;
        (void)runPulse(QPointer<ScanCompanion>(this), run);
    }
    if (!run->done) {
        co_await qCoro(run.get(), &ScanPulseRun::finished);
    }
    if (run->failure) {
        std::rethrow_exception(run->failure);
    }
}

// Holds its own reference to the run and reaches the companion through a QPointer, so it can
// finish after the companion is gone.
QCoro::Task<> ScanCompanion::runPulse(QPointer<ScanCompanion> self, std::shared_ptr<ScanPulseRun> run) {
    std::exception_ptr failure;
    try {
        co_await self->exchanges();
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared before the waiters resume, so that one calling pulse() again starts a fresh run
    // instead of joining this finished one.
    if (self && self->_running == run) {
        self->_running.reset();
    }
    // Reached after success, failure and destruction alike; otherwise the callers of pulse() would
    // wait for ever.
    run->finish(failure);
}

// Makes one exchange and, if it brought scans, a second that carries their answers at once instead
// of at the next tick. Scans received in the second are handled as well, but their answers stay
// pending until the next pulse.
QCoro::Task<> ScanCompanion::exchanges() {
    QPointer<ScanCompanion> self(this);
    const int generation = _generation;
    const std::optional<std::string> session = _host->sessionIdentity();
    // Work begun for another receiver, session or companion is dropped after each wait.
    const auto stale = [&] {
        return !self || _disposed || _generation != generation || _host->sessionIdentity() != session;
    };
    try {
        for (int exchange = 0; exchange < 2; ++exchange) {
            if (!usable() || _generation != generation || _host->sessionIdentity() != session) {
                co_return;
            }
            const QString currentMode = mode();
            // A mode can change without a target being attached, for instance when the register
            // becomes ready, so the context is renewed here too.
            if (currentMode != _lastMode) {
                newContext();
                _lastMode = currentMode;
            }
            // The context as sent. A handler may attach or detach a target during the loop below,
            // and the remaining scans must then not reach the new one.
            const QString exchangeContext = _contextId;
            nlohmann::json results = nlohmann::json::array();
            // Remembers which answers this request carries. They are removed only after a reply;
            // if the request fails they stay and are sent again.
            std::vector<std::string> carried;
            for (const auto& [id, answer] : _pendingAnswers) {
                results.push_back(answer);
                carried.push_back(id);
            }
            nlohmann::json body{{"receiver_id", toUtf8(_receiverId)},
                                {"context_id", toUtf8(exchangeContext)},
                                {"mode", toUtf8(currentMode)},
                                {"ready", ready()},
                                {"results", std::move(results)}};
            StoreClient* client = _host->client();
            const nlohmann::json reply = co_await client->post(QString::fromUtf8(kReceiverPath), std::move(body));
            if (stale()) {
                co_return;
            }
            for (const auto& id : carried) {
                std::erase_if(_pendingAnswers, [&id](const auto& entry) { return entry.first == id; });
            }
            if (!reply.is_object()) {
                throw invalidJson();
            }

            std::vector<nlohmann::json> phones = objectList(reply, "phones");
            const auto phonesText = [](const std::vector<nlohmann::json>& list) {
                return canonicalJson(nlohmann::json(list));
            };
            // Compared as canonical text, so listeners hear only of real changes in the phones. An
            // error still shown is a reason too, since this reply ends it.
            if (phonesText(phones) != phonesText(_phones) || _error) {
                _phones = std::move(phones);
                _error.reset();
                notifyListeners();
            }
            const auto registerName = reply.find("register");
            // A reply without a register name keeps the one learnt earlier.
            if (registerName != reply.end() && !registerName->is_null()) {
                if (!registerName->is_string()) {
                    throw invalidJson();
                }
                _register = toQString(registerName->get<std::string>());
            }
            const std::vector<nlohmann::json> events = objectList(reply, "events");
            if (events.empty()) {
                co_return;
            }

            for (const auto& event : events) {
                const std::string id = uuidValue(event.contains("id") ? event["id"] : nlohmann::json(), "id");
                // The server may deliver a scan again, for instance if the answer was lost. The
                // known answer is then repeated without running the handler, so one scan does not
                // add a product twice.
                if (const auto known = _answered.find(id); known != _answered.end()) {
                    putPending(id, known->second);
                    continue;
                }
                const QString code = toQString(scanCode(event.contains("code") ? event["code"] : nlohmann::json()));
                if (code != _lastCode) {
                    _lastCode = code;
                    notifyListeners();
                }
                const auto eventContext = event.find("context_id");
                const bool sameContext = eventContext != event.end() && eventContext->is_string() &&
                                         toQString(eventContext->get<std::string>()) == _contextId;
                nlohmann::json answer;
                std::exception_ptr refusal;
                try {
                    // Readiness is tested anew for each scan, because the handler of the one
                    // before may have opened a dialog or made the host busy.
                    if (!sameContext || exchangeContext != _contextId || !ready()) {
                        throw notReady();
                    }
                    // A copy: the target may be removed while its handler runs.
                    const ScanHandler handler = currentHandler();
                    const nlohmann::json result = co_await handler(code);
                    if (!result.is_object()) {
                        throw invalidJson();
                    }
                    answer = result;
                    // The event's own id always names the answer: the server relays by it.
                    answer["id"] = id;
                } catch (...) {
                    // A refusal belongs to this scan alone: it becomes an answer with accepted
                    // false and a message for the phone, and the loop goes on.
                    refusal = std::current_exception();
                }
                // The handler may have taken long; if the receiver or session changed meanwhile,
                // its answer is dropped unrecorded.
                if (stale()) {
                    co_return;
                }
                if (refusal) {
                    answer = {{"id", id}, {"accepted", false}, {"message", toUtf8(friendlyError(refusal))}};
                }
                // Remembered first, as the next line moves the answer away.
                remember(id, answer);
                putPending(id, std::move(answer));
            }
        }
    } catch (...) {
        // The error is shown only if no suspension came in between, because it would otherwise
        // appear on a receiver that never met it.
        if (self && !_disposed && _generation == generation) {
            const QString text = friendlyError(std::current_exception());
            if (_error != text) {
                _error = text;
                notifyListeners();
            }
        }
        // Thrown on so that an explicit caller such as createPairing() stops;
        // backgroundPulseTask() ignores it.
        throw;
    }
}

// Keeps one answer per scan: a repeated id replaces its answer in place and keeps its position.
void ScanCompanion::putPending(const std::string& id, nlohmann::json answer) {
    for (auto& entry : _pendingAnswers) {
        if (entry.first == id) {
            entry.second = std::move(answer);
            return;
        }
    }
    _pendingAnswers.emplace_back(id, std::move(answer));
}

// Holds at most kAnsweredLimit answers and forgets the oldest first. exchanges() calls this only
// for ids not yet known, so the order list holds no duplicates and stays in step with the map.
void ScanCompanion::remember(const std::string& id, nlohmann::json answer) {
    while (_answeredOrder.size() >= kAnsweredLimit) {
        _answered.erase(_answeredOrder.front());
        _answeredOrder.pop_front();
    }
    _answered[id] = std::move(answer);
    _answeredOrder.push_back(id);
}

// ---- Pairing ----

QCoro::Task<> ScanCompanion::createPairing(QString address) {
    QPointer<ScanCompanion> self(this);
    if (!usable() || !_host->connection()) {
        throw serverRequired();
    }
    // Read before any request, so an address that cannot be used fails without touching the
    // network.
    const QUrl url = scanServerAddress(toUtf8(address));
    const int generation = _generation;
    const std::optional<std::string> session = _host->sessionIdentity();
    // A copy, because the controller may replace its connection during the waits below.
    const nlohmann::json record = *_host->connection();
    const std::string pin = recordText(record, "certificate_pin");

    // deleteLater replaces plain deletion, since the last reference may go while one of the
    // client's own signals is being delivered.
    std::shared_ptr<StoreClient> probe(_host->makeClient(url.toString(), toQString(pin)).release(),
                                       [](StoreClient* client) { client->deleteLater(); });
    const nlohmann::json health = co_await probeHealth(probe);
    if (!self) {
        co_return;
    }
    checkIdentity(health, record);

    start();
    // Announces the receiver id to the server before a pairing is requested under it. A failed
    // pulse ends the pairing here.
    co_await pulse();
    if (!self) {
        co_return;
    }
    // The user is still waiting for a code, so a changed session is reported; after the pairing
    // request below the same change just drops the reply.
    if (!usable() || _generation != generation || _host->sessionIdentity() != session) {
        throw sessionChanged();
    }

    StoreClient* client = _host->client();
    const nlohmann::json reply = co_await client->post(QString::fromUtf8(kPairingsPath), receiverBody(_receiverId));
    if (!self || _disposed || _generation != generation || _host->sessionIdentity() != session) {
        co_return;
    }
    // The reply is checked whole before anything of it is shown: a code whose reply is malformed never
    // reaches the screen.
    checkExpiry(reply);
    const QString registerName = pairingRegisterName(_register, record);
    ScanPairingPayload payload = ScanPairingPayload::fromJson(
        payloadMap(url, pin, member(reply, "pairing_code"), _host->shopName(), registerName, _host->languageCode()));
    _pairing = std::move(payload);
    notifyListeners();
}

QCoro::Task<> ScanCompanion::revoke(QString phoneId) {
    QPointer<ScanCompanion> self(this);
    if (!usable()) {
        co_return;
    }
    StoreClient* client = _host->client();
    // The server comes first: if it refuses, the pairing shown stays as it is and the failure
    // reaches the caller.
    co_await client->post(QString::fromUtf8(kRevokePath), revokeBody(_receiverId, phoneId));
    if (!self || _disposed) {
        co_return;
    }
    _pairing.reset();
    // Fetches the list of phones again, so the revoked one disappears without waiting for a tick.
    co_await pulse();
    if (!self) {
        co_return;
    }
    notifyListeners();
}

// ---- Suspension and disposal ----

void ScanCompanion::suspend(bool notifyServer) {
    // Raised before anything else, so an exchange still waiting drops its results instead of
    // filling the lists emptied below.
    ++_generation;
    stopTimer();
    const auto& record = _host->connection();
    StoreClient* current = _host->client();
    if (notifyServer && record && current != nullptr && _host->sessionIdentity() && supported()) {
        try {
            std::shared_ptr<StoreClient> closing(_host
                                                     ->makeClient(toQString(recordText(*record, "url")),
                                                                  toQString(recordText(*record, "certificate_pin")))
                                                     .release(),
                                                 [](StoreClient* client) { client->deleteLater(); });
            // The new client gets the current credentials now, because the controller's own client
            // may lose them, or go away, before the request is sent.
            closing->setDeviceToken(current->deviceToken());
            closing->setEmployeeSession(current->employeeSession());
            // Must be built before the receiver id is renewed below, or the server would be told
            // to close a receiver it never saw.
            nlohmann::json body{{"receiver_id", toUtf8(_receiverId)}};
            (void)closeReceiver(std::move(closing), QString::fromUtf8(kClosePath), std::move(body));
        } catch (...) {
            // No client could be made for the record's address: nothing to tell.
        }
    }
    // A new id makes the next start a new receiver, to which nothing of the old one belongs. The
    // register's handler is kept, so start() can resume without registering it again.
    _receiverId = toQString(newId());
    _lastMode.reset();
    newContext();
    _answered.clear();
    _answeredOrder.clear();
    _pendingAnswers.clear();
    _targets.clear();
    _phones.clear();
    _pairing.reset();
    notifyListeners();
}

// Final, unlike suspend(): usable() stays false afterwards. It sends nothing to the server and
// cuts off the listeners, so no change is reported any more.
void ScanCompanion::dispose() {
    _disposed = true;
    ++_generation;
    stopTimer();
    _registerHandler = nullptr;
    _registerReady = nullptr;
    _registerOwner = nullptr;
    _targets.clear();
    disconnect(this, &ScanCompanion::changed, nullptr, nullptr);
}

void ScanCompanion::notifyListeners() {
    if (!_disposed) {
        Q_EMIT changed();
    }
}

} // namespace tlr

#include "scan_companion.moc"
