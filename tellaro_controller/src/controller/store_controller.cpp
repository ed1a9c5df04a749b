/*
 * Brings a till from its stored connection record and its local journal to a usable state, then
 * keeps its preferences, sale drafts and session until disposal. initialize() runs _startUp(),
 * which pairs record and journal, lets _checkRecord() refuse a mismatch and opens the client; the
 * journal's lists are read afterwards. Failures end up in _error, and those that put the journal
 * in doubt also set _locked. Members change on the object's own coroutines, so code that resumes
 * from an await looks at a QPointer, and mostly at _disposed, before touching them.
 * notifyListeners() tells the screens to read the values again.
 */
#include "tellaro_controller/store_controller.h"

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/host_bridges.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/shop_bootstrap.h"
#include "tlr_domain/text.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUrl>

#include <charconv>

Q_LOGGING_CATEGORY(lcController, "tlr.ui.controller")

namespace tlr {

namespace {

const char* const kInvalidJson = TLR_TR("Les données reçues sont dans un format incorrect.");

// Being noreturn, it lets callers use an iterator or a value straight after the test that guards
// it, with no further branch.
[[noreturn]] void failInvalidJson() {
    throw DomainError("invalid_json", kInvalidJson);
}

// Started and left to run: the journal finishes its queued work, then closes.
QCoro::Task<> closeJournalQuietly(std::shared_ptr<LocalStore> store) {
    // The store is a by-value parameter, so the coroutine frame holds a share of it and the
    // journal stays alive until the close ends, even when the controller is gone by then.
    try {
        co_await store->close();
    } catch (const std::exception& error) {
        qCWarning(lcController) << "closing the journal failed:" << error.what();
    }
}

// Wraps a task whose result the caller throws away. The task is moved into this frame, which keeps
// it alive while it runs, and both handlers stop any exception here because nobody awaits the
// outcome.
QCoro::Task<> runQuietly(QCoro::Task<> task) {
    try {
        co_await task;
    } catch (const std::exception& error) {
        qCWarning(lcController) << "background work failed:" << error.what();
    } catch (...) {
        qCWarning(lcController) << "background work failed";
    }
}

// A decimal integer, the whole text; anything else is malformed (not a DomainError).
std::int64_t decimalValue(const std::string& text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    // from_chars skips no spaces and accepts no plus sign. "120" gives 120 and "-5" gives -5;
    // "12a" stops before the end, and a number beyond 64 bits sets ec, so both are refused.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) {
        throw FormatError("not a decimal integer");
    }
    return value;
}

} // namespace

// ---- Small pieces ----

void RefreshCompleter::complete() {
    // The flag is raised before the signal, so a listener that calls complete() again returns here
    // and finished() is emitted once.
    if (_completed) {
        return;
    }
    _completed = true;
    Q_EMIT finished();
}

QCoro::Task<> RefreshCompleter::wait() {
    // A signal emitted before the wait begins is not repeated, so without this test a late waiter
    // would be suspended for good.
    if (_completed) {
        co_return;
    }
    co_await qCoro(this, &RefreshCompleter::finished);
}

// Raises the flag named by the member pointer for as long as the guard lives. Nothing is notified
// here: a caller that wants the screens to see the raised flag has to notify them itself.
StoreController::FlagGuard::FlagGuard(StoreController* controller, bool StoreController::*flag)
    : _controller(controller), _flag(flag) {
    controller->*_flag = true;
}

// Covers each way out of the guarded scope, exceptions included: a guard that is still armed
// lowers its flag and then notifies. After clear() it does neither.
StoreController::FlagGuard::~FlagGuard() {
    if (_armed && _controller) {
        (*_controller).*_flag = false;
        // A destructor cannot let a listener's failure out (it may run while that very failure unwinds).
        try {
            _controller->notifyListeners();
        } catch (...) {
            qCWarning(lcController) << "a listener failed while the controller cleared a flag";
        }
    }
}

// Lowers the flag early and leaves the notification to the caller. Disarming matters as much:
// otherwise the destructor would lower the flag a second time, perhaps after another guard had
// raised it.
void StoreController::FlagGuard::clear() {
    if (_armed && _controller) {
        (*_controller).*_flag = false;
    }
    _armed = false;
}

// Marks the controller as changing server and carries the record along for that time; the mark
// falls when the last holder of the transition is destroyed.
StoreController::ServerTransition::ServerTransition(StoreController* controller, nlohmann::json record)
    : _controller(controller), _record(std::move(record)) {
    controller->_serverTransition = true;
}

// The source loses its controller pointer, so destroying the moved-from object does not end a
// transition that the new object still holds.
StoreController::ServerTransition::ServerTransition(ServerTransition&& other) noexcept
    : _controller(std::exchange(other._controller, nullptr)), _record(std::move(other._record)) {}

StoreController::ServerTransition::~ServerTransition() {
    if (_controller) {
        _controller->_serverTransition = false;
        try {
            _controller->notifyListeners();
        } catch (...) {
            qCWarning(lcController) << "a listener failed while the controller ended a server transition";
        }
    }
}

// Closing comes first so that the client stops its work at once, while the object itself survives
// until control is back in the event loop.
void StoreController::ClientDeleter::operator()(StoreClient* client) const {
    // A reply of this client may be finishing right now: let the event loop release it.
    client->close();
    client->deleteLater();
}

// ---- Construction ----

StoreController::StoreController(StoreControllerServices services, QObject* parent)
    : QObject(parent), _services(std::move(services)) {
    if (!_services.clock) {
        _services.clock = SystemClock::shared();
    }
    if (!_services.secureStorage) {
        _services.secureStorage = systemSecureStorage();
    }
    if (!_services.clientFactory) {
        // The lambda holds its own copy of the clock, taken when it is created, so the default
        // clock has to be filled in above this block.
        _services.clientFactory = [clock = _services.clock](const QString& address, const QString& pin) {
            return std::make_unique<StoreClient>(address, pin, clock);
        };
    }
    if (!_services.supportDirectory) {
        _services.supportDirectory = [] {
            return desktopSupportDirectory();
        };
    }
    if (!_services.synchronizerFactory) {
        _services.synchronizerFactory = makeStoreSynchronizer;
    }
    if (!_services.backupTool) {
        _services.backupTool = std::make_shared<BackupTool>();
    }
    if (!_services.random) {
        _services.random = SystemRandomSource::shared();
    }
    // Polls every 100 ms, but only while the journal is being opened: _startUp() starts it and
    // _journalOpened() stops it.
    _upgradeWatch = new QTimer(this);
    _upgradeWatch->setInterval(100);
    connect(_upgradeWatch, &QTimer::timeout, this, &StoreController::_watchJournalUpgrade);
}

StoreController::~StoreController() {
    // Harmless after an explicit dispose(), which returns at once on its second call.
    dispose();
}

void StoreController::notifyListeners() {
    // Work that finishes after dispose() may still call this; the test keeps it from reaching
    // screens that are being torn down.
    if (!_disposed) {
        Q_EMIT changed();
    }
}

QString StoreController::supportDirectory() const {
    return _services.supportDirectory();
}

// ---- Start-up ----

QCoro::Task<> StoreController::initialize() {
    // One start per controller. A second caller returns immediately and does not wait for the
    // first run to finish.
    if (_initializeStarted || _disposed) {
        co_return;
    }
    _initializeStarted = true;
    // The pointer becomes null if the controller is destroyed during an await. It has to be tested
    // before _disposed, which is itself a member of the destroyed object.
    QPointer<StoreController> self(this);
    std::exception_ptr failure;
    try {
        co_await _startUp();
    } catch (...) {
        // A catch block cannot contain co_await, so the exception is carried out of it and dealt
        // with below, where awaiting is possible again.
        failure = std::current_exception();
    }
    if (!self || _disposed) {
        co_return;
    }
    if (failure) {
        // A failed start does not end initialize(): the message is kept for the screens and the
        // steps below still run. With a connection record the same message also serves as the
        // server's error.
        _error = friendlyError(failure);
        if (_connection) {
            _serverError = _error;
        }
        // Rethrown only to reach what() for the log; friendlyError() has already made the text for
        // the user.
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            qCWarning(lcController) << "start-up stopped:" << error.what();
        } catch (...) {
        }
    }
    // Set at the very end of _checkRecord(), so the lists are also read when the journal passed
    // its check but a later step, such as the connection check, failed.
    if (_startUpReload) {
        _startUpReload = false;
        // What the sign-in screen needs is known: it is shown while the journal's lists are read.
        _initialized = true;
        notifyListeners();
        std::exception_ptr reloadFailure;
        try {
            co_await reloadLocal();
        } catch (...) {
            reloadFailure = std::current_exception();
        }
        if (!self || _disposed) {
            co_return;
        }
        if (reloadFailure) {
            // As any failure of the journal's check: the register stays locked.
            _locked = true;
            _error = friendlyError(reloadFailure);
            _serverError = _error;
            try {
                std::rethrow_exception(reloadFailure);
            } catch (const std::exception& error) {
                qCWarning(lcController) << "start-up stopped:" << error.what();
            } catch (...) {
            }
        }
    }
    _updatesReady = true;
    std::optional<QString> site;
    try {
        // Needs the bootstrap that _checkRecord() may have restored, hence its place after the
        // start-up. The update check launched below is not awaited, so a slow one does not hold
        // back the screens.
        site = updateSiteFromPlatform();
    } catch (const std::exception&) {
        // A malformed stored bootstrap has already been reported; the update state starts without a site.
    }
    (void)runQuietly(updates().initialize(site));
    // Already true when the lists were read above; on the other paths, such as an unpaired
    // register or a refused journal, this is where the screens learn that the start is over.
    _initialized = true;
    notifyListeners();
    // Last, so that no timer-driven check or refresh runs in between the steps of the start-up.
    _startTimers();
}

QCoro::Task<> StoreController::_startUp() {
    // The numbered steps depend on their order: the record names the journal, the journal must
    // exist before it is opened, and it must match the record before the client is created. A step
    // that fails throws to initialize().
    QPointer<StoreController> self(this);
    // 1. The application-support folder.
    const QString folder = supportDirectory();
    if (!makePrivateFolder(folder)) {
        throw DomainError("support_directory", TLR_TR("Le dossier de l’application est introuvable sur ce poste."));
    }

    // 2. The connection record.
    const std::optional<std::string> stored = co_await _services.secureStorage->read(connectionKey);
    if (!self || _disposed) {
        co_return;
    }
    if (stored) {
        nlohmann::json record;
        try {
            record = parseJson(*stored);
        } catch (const DomainError&) {
            // Text that does not parse then takes the same path as valid JSON of another kind,
            // such as an array: both are kept in _unreadableRecord.
            record = nullptr;
        }
        if (record.is_object()) {
            _connection = std::move(record);
            co_await _loadRegisterProfiles();
            if (!self || _disposed) {
                co_return;
            }
        } else {
            // The register goes on as one without a record, so that it can be paired again (the record's text
            // is then kept aside, never lost).
            _unreadableRecord = *stored;
        }
    }

    // 3. The journal's file.
    const QString name = _journalName(_connection);
    // _journalName() has either returned the fixed default or matched a pattern without any
    // separator, so the path lies directly in the support folder.
    const QString path = QDir(folder).filePath(name);

    // 4. A record that names its journal needs that very file.
    if (_connection && _connection->contains("database_file") && !QFileInfo::exists(path)) {
        // Tested before the open, because opening creates an absent file: an empty journal would
        // otherwise quietly take the place of the lost one. A record that names no file is not
        // held to this.
        _locked = true;
        throw DomainError("journal_missing", TLR_TR("Le journal de cette caisse est introuvable. Récupérez ce "
                                                    "fichier avant de reprendre les ventes."));
    }

    // 5. Open it (created when absent) and read the preferences.
    _localStore = std::shared_ptr<LocalStore>(LocalStore::file(path, _services.clock));
    ++_journalSerial;
    // The first job opens the journal: a journal an earlier release wrote is upgraded first, once, which can
    // take a while on years of sales; the gate says so meanwhile.
    _upgradeWatch->start();
    try {
        co_await loadPreferences();
    } catch (...) {
        if (self) {
            // The watch has to stop on this path too, or its timer would go on polling after the
            // failed read.
            _journalOpened();
        }
        throw;
    }
    if (!self) {
        co_return;
    }
    // Placed before the _disposed test so that the timer is stopped even when the controller was
    // disposed of during the read.
    _journalOpened();
    if (_disposed) {
        co_return;
    }

    // 6. The host bridge's preparation; its failure alone does not stop the start-up.
    std::exception_ptr hostFailure;
    try {
        co_await MacHostClient().prepare();
    } catch (...) {
        hostFailure = std::current_exception();
    }
    if (!self || _disposed) {
        co_return;
    }
    if (hostFailure) {
        // Kept as a message only. The start goes on, and a failure in a later step replaces this
        // text in initialize().
        _error = friendlyError(hostFailure);
    }

    // 7. Without a record the register waits to be paired, unless the journal already belongs to one.
    if (!_connection) {
        const auto deviceId = co_await _localStore->meta("device_id");
        if (!self || _disposed) {
            co_return;
        }
        // Tested before the journal's owner: with an unreadable record and a journal that carries
        // a device_id, the user gets the format error and an unlocked register, not the missing
        // vault.
        if (_unreadableRecord) {
            // Not locked: the pairing screen shows why, and a pairing refuses a journal of another device.
            failInvalidJson();
        }
        if (deviceId) {
            // The journal has an owner but the record that identifies it is absent, so the
            // register is locked before anything can be written under another identity.
            _locked = true;
            throw DomainError("vault_missing", TLR_TR("Cette base appartient à une caisse dont le coffre est absent. "
                                                      "Conservez les données et récupérez son identité."));
        }
        // Neither a record nor an owner: a new register, which ends its start here without a
        // client and without an error.
        co_return;
    }

    // 8. The journal against the record; any failure here locks the register.
    std::exception_ptr checkFailure;
    try {
        co_await _checkRecord();
    } catch (...) {
        checkFailure = std::current_exception();
    }
    if (!self || _disposed) {
        co_return;
    }
    if (checkFailure) {
        // Set before the rethrow, since initialize() records the message but does not lock for a
        // failure that comes from here.
        _locked = true;
        std::rethrow_exception(checkFailure);
    }

    // 9. The client, one connection check, the register profiles against the server.
    _openClient();
    // Reached only with a journal that passed its check. The profiles come after this call because
    // they are compared with what the server says.
    co_await checkConnection();
    if (!self || _disposed) {
        co_return;
    }
    co_await _reconcileRegisterProfiles(folder);
}

QCoro::Task<> StoreController::_checkRecord() {
    QPointer<StoreController> self(this);
    // A local share of the journal keeps it alive across the awaits below, whatever happens to the
    // member meanwhile.
    const auto store = _localStore;
    co_await store->bindDevice(_recordText("device_id"), _recordText("epoch"));
    if (!self || _disposed) {
        co_return;
    }

    const std::optional<std::string> storedSequence = co_await store->meta("sequence");
    if (!self || _disposed) {
        co_return;
    }
    // A journal without a sequence counts as 0. Text that is no integer throws FormatError, which
    // _startUp() treats like any other failed check and answers by locking.
    const std::int64_t sequence = decimalValue(storedSequence.value_or("0"));
    std::int64_t highWater = 0;
    const auto mark = _connection->find("high_water");
    if (mark != _connection->end() && !mark->is_null()) {
        // An absent or null mark stays 0. A string or a fraction such as 12.5 is refused, because
        // a mark read wrongly would make the comparison below meaningless.
        if (!mark->is_number_integer()) {
            failInvalidJson();
        }
        highWater = mark->get<std::int64_t>();
    }
    // The mark is the highest sequence the record has seen. A journal at 120 against a mark of 150
    // has lost entries and is refused; at 150 against 120 the mark is raised to 150; equal values
    // change nothing.
    if (sequence < highWater) {
        throw DomainError("database_restored", TLR_TR("Une ancienne base locale a été détectée. Les ventes sont "
                                                      "bloquées pour récupération."));
    }
    if (highWater < sequence) {
        co_await _saveHighWater(sequence);
        if (!self || _disposed) {
            co_return;
        }
    }

    const std::optional<std::string> storedBootstrap = co_await store->meta("bootstrap");
    if (!self || _disposed) {
        co_return;
    }
    if (storedBootstrap) {
        nlohmann::json bootstrap;
        try {
            bootstrap = parseJson(*storedBootstrap);
        } catch (const DomainError&) {
            bootstrap = nullptr;
        }
        // Two degrees of damage are told apart: text that is not a JSON object stops the start and
        // locks the register, while an object with a member of the wrong type is only dropped
        // below.
        if (!bootstrap.is_object()) {
            failInvalidJson();
        }
        // A kept bootstrap whose members the screens could not read is dropped: the register starts without one,
        // and the next refresh brings it again (kept only once it passes the same check).
        try {
            checkShopBootstrap(bootstrap);
            _bootstrap = std::move(bootstrap);
        } catch (const DomainError&) {
            qCWarning(lcController) << "the kept bootstrap has a member of the wrong type; it was dropped";
        }
    }
    // The lists read from the whole journal (catalogue, documents, receivables, dashboard) are loaded once the
    // sign-in screen can show: it needs none of them, and on a journal of years they take seconds.
    _startUpReload = true;
}

// An absent record, an absent key and a value that is not a string all end in the same
// invalid_json error, so callers get a string or an exception. An empty string passes.
std::string StoreController::_recordText(const char* key) const {
    if (!_connection) {
        failInvalidJson();
    }
    const auto it = _connection->find(key);
    if (it == _connection->end() || !it->is_string()) {
        failInvalidJson();
    }
    return it->get<std::string>();
}

void StoreController::_startTimers() {
    // The connection timer's pointer doubles as the mark of a start already made. dispose() stops
    // the timers but leaves the pointer set, so a second pair is not created.
    if (!_services.startTimers || _disposed || _connectionTimer != nullptr) {
        return;
    }
    _connectionTimer = new QTimer(this);
    _connectionTimer->setInterval(_services.connectionInterval);
    connect(_connectionTimer, &QTimer::timeout, this, [this] {
        // The condition is evaluated at each tick, so a client opened later is picked up and a
        // register locked later is left alone, without restarting the timer.
        if (_client && !_locked) {
            (void)checkConnection();
        }
    });
    _connectionTimer->start();
    _refreshTimer = new QTimer(this);
    _refreshTimer->setInterval(_services.refreshInterval);
    connect(_refreshTimer, &QTimer::timeout, this, [this] { (void)refresh(false); });
    _refreshTimer->start();
}

bool StoreController::timersRunning() const {
    return _connectionTimer != nullptr && _connectionTimer->isActive() && _refreshTimer != nullptr &&
           _refreshTimer->isActive();
}

// ---- Preferences ----

void StoreController::_watchJournalUpgrade() {
    // Notifies on the first tick that sees the upgrade and not on the following ones;
    // _journalOpened() takes the flag down again.
    if (!_journalUpgrading && _localStore && _localStore->upgrading()) {
        _journalUpgrading = true;
        notifyListeners();
    }
}

void StoreController::_journalOpened() {
    _upgradeWatch->stop();
    // A journal that opened without a noticed upgrade causes no extra notification.
    if (_journalUpgrading) {
        _journalUpgrading = false;
        notifyListeners();
    }
}

QCoro::Task<> StoreController::loadPreferences() {
    QPointer<StoreController> self(this);
    co_await AppStrings::load();
    if (!self) {
        co_return;
    }
    // The five reads go through this local share and fill local values; members are assigned only
    // after the last one. A read that throws therefore leaves the earlier preferences whole.
    const auto store = _localStore;
    std::optional<std::string> language, theme, grocery, increments, width;
    if (store) {
        language = co_await store->meta("ui_language");
        theme = co_await store->meta("theme_mode");
        grocery = co_await store->meta("grocery_enabled");
        increments = co_await store->meta("grocery_scan_increments");
        width = co_await store->meta("grocery_paper_width");
        if (!self) {
            co_return;
        }
    }
    std::optional<QString> code;
    if (language) {
        code = toQString(*language);
    }
    _language = parseAppLanguage(code);
    AppStrings::select(_language);
    _darkMode = theme == std::optional<std::string>("dark");
    // Comparing optionals makes an absent value simply unequal, so without a journal or a stored
    // choice the register starts in light mode with the grocery options off.
    _groceryEnabled = grocery == std::optional<std::string>("true");
    _groceryScanIncrements = increments == std::optional<std::string>("true");
    // Only the text "58" selects 58; an absent value, "80" or anything else gives 80.
    _groceryPaperWidth = width == std::optional<std::string>("58") ? 58 : 80;
    notifyListeners();
}

QCoro::Task<> StoreController::setLanguage(AppLanguage language) {
    QPointer<StoreController> self(this);
    co_await AppStrings::load();
    if (!self) {
        co_return;
    }
    const auto store = _localStore;
    if (store) {
        // Stored before the member changes: if the write throws, the language in use remains the
        // one that was stored. Without a journal the choice lasts for this run only.
        co_await store->setMeta("ui_language", toUtf8(appLanguageCode(language)));
        if (!self) {
            co_return;
        }
    }
    _language = language;
    AppStrings::select(language);
    notifyListeners();
}

QCoro::Task<> StoreController::setDarkMode(bool dark) {
    QPointer<StoreController> self(this);
    const auto store = _localStore;
    if (store) {
        // Same order as in setLanguage(): a write that fails leaves the current mode in place.
        co_await store->setMeta("theme_mode", dark ? "dark" : "light");
        if (!self) {
            co_return;
        }
    }
    _darkMode = dark;
    notifyListeners();
}

QCoro::Task<> StoreController::setGroceryPreferences(std::optional<bool> enabled, std::optional<int> paperWidth,
                                                     std::optional<bool> scanIncrements) {
    // Refused before the first write, so a bad width such as 72 changes none of the three
    // preferences. An argument left empty keeps its preference as it is.
    if (paperWidth && *paperWidth != 58 && *paperWidth != 80) {
        throw DomainError("receipt_width", TLR_TR("Choisissez un ticket de 58 ou 80 mm."));
    }
    QPointer<StoreController> self(this);
    const auto store = _localStore;
    if (store) {
        if (enabled) {
            co_await store->setMeta("grocery_enabled", *enabled ? "true" : "false");
        }
        if (scanIncrements) {
            co_await store->setMeta("grocery_scan_increments", *scanIncrements ? "true" : "false");
        }
        if (paperWidth) {
            co_await store->setMeta("grocery_paper_width", std::to_string(*paperWidth));
        }
        if (!self) {
            co_return;
        }
    }
    if (enabled) {
        _groceryEnabled = *enabled;
    }
    if (paperWidth) {
        _groceryPaperWidth = *paperWidth;
    }
    if (scanIncrements) {
        _groceryScanIncrements = *scanIncrements;
    }
    notifyListeners();
}

// ---- Sale drafts ----

std::function<bool()> StoreController::registerSaleDraft(const QObject* owner, std::function<bool()> hasDraft) {
    // The owner's address serves only as a key, and registering again replaces the callback. The
    // owner must unregister before it dies, because hasSaleDraft() goes on calling what is
    // registered.
    _saleDrafts[owner] = hasDraft;
    return hasDraft;
}

void StoreController::unregisterSaleDraft(const QObject* owner) {
    _saleDrafts.erase(owner);
}

bool StoreController::hasSaleDraft() const {
    for (const auto& [owner, hasDraft] : _saleDrafts) {
        if (hasDraft && hasDraft()) {
            return true;
        }
    }
    return false;
}

bool SaleDraft::blank() const {
    // Cash is the starting choice and counts as nothing entered. An empty cart with another
    // payment method, or with just a search text, is already a draft worth keeping.
    return cart.empty() && unitIds.empty() && paymentMethod == QStringLiteral("cash") && tendered.isEmpty() &&
           customerName.isEmpty() && customerPhone.isEmpty() && search.isEmpty() && !useQuota;
}

std::string StoreController::_draftOwner() const {
    // The result is the key under which drafts are kept; an empty one means that nobody is signed
    // in or the register is unpaired, and callers then neither keep nor return anything.
    if (!_session || !_session->is_object() || !_connection || !_connection->is_object()) {
        return {};
    }
    const auto text = [](const nlohmann::json& object, const char* key) {
        const auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string registerId;
    if (const auto reg = _session->find("register"); reg != _session->end() && reg->is_object()) {
        registerId = text(*reg, "id");
    }
    const std::string employee = text(*_session, "employee_id");
    const std::string device = text(*_connection, "device_id");
    // One of the two is enough. An employee e1 without a register, on device d1 in shop s1, gives
    // e1, an empty line, d1 and s1: the missing part holds its place, so keys cannot shift into
    // each other.
    if (employee.empty() && registerId.empty()) {
        return {};
    }
    // Parts separated by a character none of them may hold.
    return employee + '\n' + registerId + '\n' + device + '\n' + text(*_connection, "shop_id");
}

void StoreController::_dropKeptDrafts() {
    // The claims stay: the screens shown now are still the ones that write their pages' drafts.
    for (auto& [page, kept] : _keptDrafts) {
        // Only the content goes. Erasing the entries would lose the claimant, and keepSaleDraft()
        // would then ignore the screen that is still open.
        kept.draft.reset();
    }
    _keptShellPage.reset();
    _keptShellTexts.clear();
    _keptOwner.clear();
}

std::optional<SaleDraft> StoreController::claimSaleDraft(const QObject* owner, const QString& page) {
    KeptDraft& kept = _keptDrafts[page];
    // The claim is recorded even when no draft is returned below, and it replaces an earlier one:
    // what the previous screen of this page still tries to keep is ignored from now on.
    kept.claimant = owner;
    const std::string current = _draftOwner();
    if (current.empty() || current != _keptOwner) {
        return std::nullopt;
    }
    // A copy is returned and the kept one stays, so it is still there if the screen closes before
    // keeping a newer version.
    return kept.draft;
}

void StoreController::keepSaleDraft(const QObject* owner, const QString& page, SaleDraft draft) {
    const std::string current = _draftOwner();
    const auto kept = _keptDrafts.find(page);
    // A screen has to claim its page before it can keep a draft. This stops an old screen,
    // destroyed after its successor was built, from overwriting the successor's draft.
    if (_disposed || current.empty() || kept == _keptDrafts.end() || kept->second.claimant != owner) {
        return;
    }
    // The first thing kept for a new owner removes all that was kept for the former one, shell
    // page and texts included, so the store holds one owner's work at a time.
    if (current != _keptOwner) {
        _dropKeptDrafts();
        _keptOwner = current;
    }
    if (draft.blank()) {
        // A blank draft clears the slot, so a finished or emptied sale is not offered again.
        _keptDrafts[page].draft.reset();
    } else {
        _keptDrafts[page].draft = std::move(draft);
    }
}

std::optional<SaleDraft> StoreController::keptSaleDraft(const QString& page) const {
    const auto kept = _keptDrafts.find(page);
    // Reads without claiming: the page's claimant stays who it was.
    if (kept == _keptDrafts.end() || _draftOwner().empty() || _draftOwner() != _keptOwner) {
        return std::nullopt;
    }
    return kept->second.draft;
}

void StoreController::keepShellPage(int page) {
    const std::string current = _draftOwner();
    if (_disposed || current.empty()) {
        return;
    }
    // Follows the same change of owner as keepSaleDraft(), but needs no claim.
    if (current != _keptOwner) {
        _dropKeptDrafts();
        _keptOwner = current;
    }
    _keptShellPage = page;
}

std::optional<int> StoreController::keptShellPage() const {
    if (_draftOwner().empty() || _draftOwner() != _keptOwner) {
        return std::nullopt;
    }
    return _keptShellPage;
}

void StoreController::keepShellText(const QString& key, const QString& text) {
    const std::string current = _draftOwner();
    if (_disposed || current.empty()) {
        return;
    }
    if (current != _keptOwner) {
        _dropKeptDrafts();
        _keptOwner = current;
    }
    // An emptied field is removed rather than stored; keptShellText() answers with an empty string
    // in either case.
    if (text.isEmpty()) {
        _keptShellTexts.erase(key);
    } else {
        _keptShellTexts[key] = text;
    }
}

QString StoreController::keptShellText(const QString& key) const {
    if (_draftOwner().empty() || _draftOwner() != _keptOwner) {
        return {};
    }
    const auto it = _keptShellTexts.find(key);
    return it == _keptShellTexts.end() ? QString() : it->second;
}

// ---- Sign-out and disposal ----

void StoreController::logout() {
    // Signing out (the lock button) gives the register to whoever comes next: nothing of the sale stays.
    _dropKeptDrafts();
    // _endSession() by itself leaves the drafts under their owner's key, so the same employee on
    // the same register finds them again after a session that merely ended. Only logout() drops
    // them first.
    _endSession();
}

void StoreController::_endSession() {
    _closeThumbnailCaches();
    if (_scanCompanion) {
        _scanCompanion->suspend(true);
    }
    // Raised before the session is cleared, so a number noted during the ended session no longer
    // matches.
    ++_sessionGeneration;
    _session.reset();
    if (_client) {
        _client->setEmployeeSession(std::nullopt);
    }
    // Comes last, so that listeners find the session and the client's employee already cleared
    // when they read the controller.
    notifyListeners();
}

void StoreController::dispose() {
    if (_disposed) {
        return;
    }
    _closeThumbnailCaches();
    // Set before the parts are taken down, so whatever they trigger meanwhile finds
    // notifyListeners() silent and the draft methods closed.
    _disposed = true;
    _saleDrafts.clear();
    // Unlike a sign-out, this removes the claims too; the call that follows clears the shell page,
    // the texts and the owner.
    _keptDrafts.clear();
    _dropKeptDrafts();
    if (_updates) {
        _updates->dispose();
    }
    if (_scanCompanion) {
        _scanCompanion->dispose();
    }
    if (_refreshTimer != nullptr) {
        _refreshTimer->stop();
    }
    if (_connectionTimer != nullptr) {
        _connectionTimer->stop();
    }
    if (_client) {
        _client->close();
    }
    if (_localStore) {
        (void)closeJournalQuietly(_localStore);
    }
}

// ---- Register profiles ----

QString StoreController::_journalName(const std::optional<nlohmann::json>& record) {
    // Accepts cash_register.sqlite, or the same name with a hyphen and 36 characters from a-f,
    // digits and hyphens. The anchors and the missing separator keep a record from pointing to
    // another folder.
    static const QRegularExpression pattern(QStringLiteral("^cash_register(?:-[a-f0-9-]{36})?\\.sqlite$"));
    if (!record || !record->contains("database_file")) {
        return QStringLiteral("cash_register.sqlite");
    }
    const auto& value = (*record)["database_file"];
    if (value.is_string()) {
        const QString name = toQString(value.get<std::string>());
        if (pattern.match(name).hasMatch()) {
            return name;
        }
    }
    throw DomainError("invalid_local_journal", TLR_TR("Le fichier du journal local est invalide."));
}

QCoro::Task<> StoreController::_saveHighWater(std::int64_t sequence) {
    QPointer<StoreController> self(this);
    if (!_connection) {
        co_return;
    }
    // The mark is set in a copy, so a write that throws leaves the record in memory with its
    // former mark.
    nlohmann::json record = *_connection;
    record["high_water"] = sequence;
    // Stored first: the mark in memory never runs ahead of the one a later start will read.
    co_await _services.secureStorage->write(connectionKey, canonicalJson(record));
    if (self) {
        _connection = std::move(record);
    }
}

// ---- Read-only values ----

bool StoreController::can(const QString& permission) const {
    if (!_session || !_session->is_object()) {
        return false;
    }
    const auto it = _session->find("permissions");
    if (it == _session->end() || !it->is_array()) {
        return false;
    }
    const std::string wanted = toUtf8(permission);
    // Compares whole strings, case included; entries of another type are passed over. Without a
    // session or a permissions list the answer is false.
    for (const auto& entry : *it) {
        if (entry.is_string() && entry.get_ref<const std::string&>() == wanted) {
            return true;
        }
    }
    return false;
}

bool StoreController::canManageRegisters() const {
    // Two conditions meet here: the employee's permission from the session and the server's
    // capability from the bootstrap. The capability must be the boolean true; a 1 or the text
    // "true" does not count.
    if (!can(QStringLiteral("devices.pair")) || !_bootstrap) {
        return false;
    }
    const auto capabilities = _bootstrap->find("capabilities");
    if (capabilities == _bootstrap->end() || !capabilities->is_object()) {
        return false;
    }
    const auto flag = capabilities->find("register_accounts");
    return flag != capabilities->end() && flag->is_boolean() && flag->get<bool>();
}

QString StoreController::shopName() const {
    const QString fallback = QString::fromUtf8(TLR_TR("Ma boutique"));
    if (!_bootstrap) {
        return fallback;
    }
    const auto shop = _bootstrap->find("shop");
    if (shop == _bootstrap->end() || shop->is_null()) {
        return fallback;
    }
    // An absent or null shop gives the fallback name, but a shop of another type, such as a list,
    // throws, so callers must expect an exception from this getter.
    if (!shop->is_object()) {
        failInvalidJson();
    }
    const auto name = shop->find("name");
    if (name == shop->end() || !name->is_string()) {
        return fallback;
    }
    return toQString(name->get<std::string>());
}

std::optional<nlohmann::json> StoreController::platformShop() const {
    if (!_bootstrap) {
        return std::nullopt;
    }
    const auto shop = _bootstrap->find("platform_shop");
    if (shop == _bootstrap->end() || !shop->is_object()) {
        return std::nullopt;
    }
    return *shop;
}

std::optional<QString> StoreController::updateSiteFromPlatform() const {
    const auto shop = platformShop();
    if (!shop) {
        return std::nullopt;
    }
    const auto site = shop->find("site_url");
    if (site != shop->end() && site->is_string()) {
        const QString text = toQString(site->get<std::string>());
        // This value is returned whole, path included. One with another beginning is not an error:
        // the url member is tried next.
        if (text.startsWith(QStringLiteral("https://"))) {
            return text;
        }
    }
    const auto url = shop->find("url");
    if (url == shop->end() || url->is_null()) {
        return std::nullopt;
    }
    // A value that is not text is turned into its JSON form, so a number 12 becomes "12", which
    // has no https scheme and yields no site.
    const QString text = url->is_string() ? toQString(url->get<std::string>()) : toQString(url->dump());
    const QUrl address(text, QUrl::StrictMode);
    if (!address.isValid() || address.scheme() != QStringLiteral("https") || address.host().isEmpty()) {
        return std::nullopt;
    }
    // Keeps scheme, host and port: an address with port 8443, a path and a query comes back with
    // its port but without the other two.
    return address.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toString();
}

QString StoreController::serverAddress() const {
    if (!_connection) {
        return {};
    }
    const auto url = _connection->find("url");
    return url != _connection->end() && url->is_string() ? toQString(url->get<std::string>()) : QString();
}

QString StoreController::deviceId() const {
    // Throws invalid_json without a connection record, whereas serverAddress() answers with an
    // empty string, so call it only on a paired register.
    return toQString(_recordText("device_id"));
}

ScanCompanion& StoreController::scanCompanion() {
    // Built on first use. One asked for after dispose() is created and disposed of at once, so the
    // caller still gets a valid reference to an object that is already shut down.
    if (!_scanCompanion) {
        _scanCompanion = std::make_unique<ScanCompanion>(*this);
        if (_disposed) {
            _scanCompanion->dispose();
        }
    }
    return *_scanCompanion;
}

DesktopUpdates& StoreController::updates() {
    if (!_updates) {
        // A copy is completed here, leaving the controller's own services as they were given. Only
        // what is absent is filled in, so a folder or clock supplied for the updates wins over the
        // controller's.
        DesktopUpdatesServices services = _services.updates;
        if (!services.client.supportDirectory) {
            // Captures this, which holds because the controller owns the update object that will
            // call it.
            services.client.supportDirectory = [this] {
                return supportDirectory();
            };
        }
        if (!services.client.clock) {
            services.client.clock = _services.clock;
        }
        _updates = std::make_unique<DesktopUpdates>(std::move(services));
        if (_disposed) {
            _updates->dispose();
        }
    }
    return *_updates;
}

} // namespace tlr
