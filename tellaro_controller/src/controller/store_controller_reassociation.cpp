/*
 * Moves a paired register to a new server address or a new device identity, and lets the network
 * assistant confirm which server answers. Both moves take a transition, copy its record, and
 * question the server through a temporary client, so the active connection stays as it is until
 * the answer has been checked. The new record then goes to secure storage before the members in
 * memory follow it. Each wait can outlive the controller, so members are touched again only after
 * testing `self` and `_disposed`. The assistant's checks change neither the record nor the
 * journal.
 */
#include "tellaro_controller/store_controller.h"

#include "controller/pairing_answer.h"
#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/device_keys.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUrl>

Q_DECLARE_LOGGING_CATEGORY(lcController)

namespace tlr {

// The same server reached at another address, a restored server paired again, and the checks of the network
// assistant. An address change keeps everything of the device; a re-association starts a new device with its
// own journal and keeps the old record and journal aside, untouched.

namespace {

DomainError addressOfAnotherServer() {
    return DomainError("server_address_mismatch",
                       TLR_TR("L’adresse testée ne correspond pas au serveur déjà associé."));
}

DomainError restoredServerFound() {
    return DomainError("restore_reassociation_required",
                       TLR_TR("Serveur restauré reconnu. Utilisez « Réassocier ce poste » avec un nouveau code."));
}

// The code `network_not_primary` is shared by four of these errors, and `server_address_mismatch`
// by two. A caller that must tell them apart has just the message to go by.
DomainError notAssociated() {
    return DomainError("network_not_primary", TLR_TR("Associez ce poste au serveur de la boutique."));
}

DomainError notTheAssociatedServer() {
    return DomainError("server_address_mismatch", TLR_TR("Cette adresse ne correspond pas au serveur associé."));
}

DomainError ownerRequired() {
    return DomainError("network_not_primary",
                       TLR_TR("Connectez le responsable sur le PC principal avant de configurer son réseau."));
}

DomainError httpsRequired() {
    return DomainError("network_not_primary",
                       TLR_TR("L’assistant utilise le serveur HTTPS installé sur le PC principal."));
}

DomainError notTheMainComputer() {
    return DomainError("network_not_primary", TLR_TR("Ce poste ne répond pas comme le serveur local associé. Ouvrez "
                                                     "l’assistant sur le PC principal et vérifiez ses services."));
}

DomainError journalNameTaken() {
    return DomainError("invalid_local_journal", TLR_TR("Le fichier du journal local est invalide."));
}

// nlohmann turns a braced list into an object when each element is a pair starting with a string,
// so this becomes three named members and not an array.
nlohmann::json confirmBody(const std::string& code, const std::string& name, const std::string& publicKey) {
    return {{"pairing_code", code}, {"name", name}, {"public_key", publicKey}};
}

// An id of "abc" gives "cash_register-abc.sqlite". The name is relative; the caller joins it to
// the support folder and stores the bare name in the record.
QString journalFileOfId(const std::string& id) {
    return QStringLiteral("cash_register-%1.sqlite").arg(toQString(id));
}

// "AB:CD 01" becomes "ABCD01"; letter case is left alone. The parameter is a copy, so the caller's
// text keeps its separators.
QString cleanedPin(QString fingerprint) {
    fingerprint.remove(QLatin1Char(':'));
    fingerprint.remove(QLatin1Char(' '));
    return fingerprint.trimmed();
}

// Removes a journal this operation made, with its write-ahead companions; nothing else.
void removeCreatedJournal(const QString& path) {
    for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        const QString file = path + suffix;
        // A file that cannot be removed is logged and passed over, so the failure that led here
        // still reaches the caller.
        if (QFileInfo::exists(file) && !QFile::remove(file)) {
            qCWarning(lcController) << "removing an unused journal file failed";
        }
    }
}

// "https://127.0.0.1" with the port of the address, the https default port left out.
QString loopbackOf(const QUrl& address) {
    QUrl loopback;
    loopback.setScheme(QStringLiteral("https"));
    loopback.setHost(QStringLiteral("127.0.0.1"));
    // -1 stands for an address that names no port. Port 8443 is carried over, while 443 or no port
    // gives the bare loopback address.
    const int port = address.port(-1);
    if (port != -1 && port != 443) {
        loopback.setPort(port);
    }
    return loopback.toString();
}

} // namespace

// ---- Address change ----

QCoro::Task<> StoreController::changeServerAddress(QString address) {
    QPointer<StoreController> self(this);
    // 1.
    ServerTransition transition = _beginServerTransition();
    const nlohmann::json old = transition.record();

    // 2.
    const QString url = address.trimmed();
    // The recorded certificate pin is used again: the caller supplies an address and no
    // fingerprint.
    std::unique_ptr<StoreClient, ClientDeleter> probe(
        _services.clientFactory(url, toQString(textMember(old, "certificate_pin"))).release());
    const nlohmann::json identity = co_await _readServerIdentity(QPointer<StoreClient>(probe.get()));
    if (!self || _disposed) {
        co_return;
    }
    // 3.
    if (!_sameShop(old, identity)) {
        throw addressOfAnotherServer();
    }
    // 4.
    if (textMember(identity, "epoch") != textMember(old, "epoch")) {
        // Same shop but another epoch: the address is remembered for a re-association before the
        // error leaves. The record still holds the old address, and a later successful address
        // change clears this one.
        _reassociationAddress = url;
        throw restoredServerFound();
    }

    // 6. Stored first, then active.
    nlohmann::json record = old;
    // The record is a copy of the old one with this single member replaced, so the device id,
    // keys, journal name and high water stay as they were.
    record["url"] = toUtf8(url);
    co_await _services.secureStorage->write(connectionKey, canonicalJson(record));
    // 5.
    if (!self || _disposed) {
        co_return;
    }
    _connection = std::move(record);

    // 7. The employee stays signed in on the new client.
    std::optional<std::string> sessionToken;
    if (_session) {
        const std::string token = textMember(*_session, "session_token");
        if (!token.empty()) {
            sessionToken = token;
        }
    }
    _openClient();
    if (sessionToken) {
        _client->setEmployeeSession(*sessionToken);
    }

    // 8. Only a lock the identity check set is lifted; a journal found older than its mark stays locked.
    if (_identityLocked) {
        _locked = false;
    }
    _identityLocked = false;
    _restoredServer = false;
    _reassociationAddress.reset();
    _serverOk = true;
    _serverError.reset();
    _error.reset();

    // 9.
    probe.reset();
    { ServerTransition ending = std::move(transition); }
    // The block above destroys the moved transition at once. Without it the transition would last
    // until the coroutine ends, and both the listeners and the refresh would run inside it.
    notifyListeners();
    co_await refresh(true);
}

// ---- Re-association ----

QCoro::Task<QString> StoreController::reassociateServer(QString code, QString name, QString fingerprint,
                                                        QString address) {
    QPointer<StoreController> self(this);
    // 1.
    ServerTransition transition = _beginServerTransition();
    const nlohmann::json old = transition.record();
    // This shared pointer keeps the old journal alive through the waits below, since its
    // preferences are copied first and it is closed only after the switch.
    const std::shared_ptr<LocalStore> oldJournal = _localStore;
    const QString folder = supportDirectory();

    // 2.
    const QString url = address.trimmed();
    const QString pin = cleanedPin(fingerprint);
    const QString workstation = name.trimmed();
    std::unique_ptr<StoreClient, ClientDeleter> probe(_services.clientFactory(url, pin).release());
    const nlohmann::json identity = co_await _readServerIdentity(QPointer<StoreClient>(probe.get()));
    if (!self || _disposed) {
        // Closing before the new record is stored ends in an exception, because a returned text
        // would tell the caller that an archive exists.
        throw std::runtime_error(TLR_TR("La caisse a été fermée pendant l’association."));
    }

    // 3.-4.
    const DeviceKeys keys = DeviceKeys::generate();
    const QString path = QStringLiteral("/devices/pair/confirm");
    const nlohmann::json answer =
        co_await probe->post(path, confirmBody(toUtf8(code.trimmed()), toUtf8(workstation), keys.publicKey()));
    if (!self || _disposed) {
        throw std::runtime_error(TLR_TR("La caisse a été fermée pendant l’association."));
    }
    // 5. The same checks as a first pairing: the device id makes file names and receipt numbers.
    checkPairingAnswer(answer, identity);

    // 6. A journal of its own, never over a file that exists.
    const std::string id = newId();
    const QString databaseFile = journalFileOfId(id);
    const QString journalPath = QDir(folder).filePath(databaseFile);
    // The check comes before the journal is opened and outside the `try`, so the clean-up after a
    // failure cannot delete files that were already there. The companions count too: SQLite could
    // take a leftover "-wal" for part of the new database.
    if (QFileInfo::exists(journalPath) || QFileInfo::exists(journalPath + QStringLiteral("-wal")) ||
        QFileInfo::exists(journalPath + QStringLiteral("-shm"))) {
        throw journalNameTaken();
    }
    std::shared_ptr<LocalStore> journal(LocalStore::file(journalPath, _services.clock));
    QString archive;
    nlohmann::json record;
    std::exception_ptr failure;
    try {
        co_await journal->bindDevice(textMember(answer, "device_id"), textMember(answer, "epoch"));
        co_await _copyProfilePreferences(oldJournal, journal);
        // The old journal is archived while the stored record still describes the old device; if
        // archiving fails, that record has not been replaced.
        archive = co_await _archiveRegisterJournal(folder, old, id);

        // 7. The answer without what only this register writes, then its own fields.
        record = answer;
        for (const char* key : {"account_username", "database_file", "high_water"}) {
            record.erase(key);
        }
        record["url"] = toUtf8(url);
        record["certificate_pin"] = toUtf8(pin);
        record["name"] = toUtf8(workstation);
        record["private_key"] = keys.privateKey();
        record["public_key"] = keys.publicKey();
        // A document is refused and the register locked when the journal's sequence is below this
        // mark. A journal without a sequence counts as 0, so a mark of 0 passes, while one of 42
        // carried over from elsewhere would lock the register at its first sale.
        record["high_water"] = 0;
        record["database_file"] = toUtf8(databaseFile);

        // 8.
        if (!self || _disposed) {
            throw std::runtime_error(TLR_TR("La caisse a été fermée pendant l’association."));
        }
        // 9.
        co_await _services.secureStorage->write(connectionKey, canonicalJson(record));
    } catch (...) {
        // C++ forbids `co_await` inside a handler, so the exception is kept and the journal is
        // closed after the block.
        failure = std::current_exception();
    }
    if (failure) {
        try {
            co_await journal->close();
        } catch (const std::exception&) {
        }
        // The last reference held here goes before the files do, as Windows does not normally
        // delete a file that is still open. An error while closing is dropped in favour of the
        // first failure.
        journal.reset();
        removeCreatedJournal(journalPath);
        std::rethrow_exception(failure);
    }
    if (!self || _disposed) {
        // The stored record already names the new journal, so nothing is undone here; just the
        // switch in memory is skipped.
        co_return archive;
    }

    // 10. Profiles of the old epoch drop out of listings on their own; the server's list is read again.
    if (const std::optional<std::string> registerId = _profileRegisterId(record)) {
        _registerProfiles.erase(*registerId);
    }
    _profilesReconciled = false;
    _profileStatusReporting = false;
    _missingProfileAccounts.clear();

    // 11.
    _activateConnection(record, journal);
    if (oldJournal && oldJournal != journal) {
        // The association is already stored and active, so an old journal that fails to close must
        // not make it look failed.
        try {
            co_await oldJournal->close();
        } catch (const std::exception&) {
        }
    }

    // 12.
    probe.reset();
    co_return archive;
}

// ---- Checks of the network assistant ----

QCoro::Task<> StoreController::testNetworkServerIdentity(QString address) {
    // 1.
    if (!_connection) {
        throw notAssociated();
    }
    // A copy, because `_connection` may change during the request. Nothing after the wait touches
    // the controller, so no guard pointer is needed.
    const nlohmann::json record = *_connection;
    // 2.
    std::unique_ptr<StoreClient, ClientDeleter> probe(
        _services.clientFactory(address.trimmed(), toQString(textMember(record, "certificate_pin"))).release());
    const QString path = QStringLiteral("/health");
    const nlohmann::json identity = co_await probe->get(path);
    // 3.
    const auto same = [&identity, &record](const char* key, const char* recordKey) {
        const std::string value = textMember(identity, key);
        // An empty value is refused first; otherwise a member missing on both sides would compare
        // equal and pass.
        return !value.empty() && value == textMember(record, recordKey);
    };
    if (!same("server_id", "server_id") || !same("epoch", "epoch") ||
        !same("signing_public_key", "server_public_key")) {
        throw notTheAssociatedServer();
    }
}

QCoro::Task<QString> StoreController::verifyNetworkAssistantHost() {
    // 1.
    if (!can(QStringLiteral("devices.pair")) || !_serverOk || !_connection) {
        throw ownerRequired();
    }
    // 2.
    const QUrl address(serverAddress());
    if (address.scheme() != QStringLiteral("https")) {
        throw httpsRequired();
    }
    // 3.
    const QString loopback = loopbackOf(address);
    // 4.
    QPointer<StoreController> self(this);
    bool answered = true;
    // No answer, a refused connection and another server's identity all end in the same message,
    // since each means that this computer is not shown to host the associated server.
    try {
        co_await testNetworkServerIdentity(loopback);
    } catch (const std::exception&) {
        answered = false;
    }
    if (!answered) {
        throw notTheMainComputer();
    }
    co_return loopback;
}

} // namespace tlr
