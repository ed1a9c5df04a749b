#include "tellaro_controller/store_controller.h"

#include "controller/pairing_answer.h"

#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/device_keys.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/text.h"

namespace tlr {

namespace {

DomainError pairingRefused() {
    return DomainError("device_locked", TLR_TR("Récupération de cette caisse requise."));
}

DomainError answerOfAnotherServer() {
    return DomainError("server_identity_changed",
                       TLR_TR("Le serveur a changé pendant l’association. Demandez un nouveau code."));
}

bool isNonEmptyText(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

bool sameText(const nlohmann::json& object, const char* key, const nlohmann::json& other, const char* otherKey) {
    const auto a = object.find(key);
    const auto b = other.find(otherKey);
    return a != object.end() && b != other.end() && a->is_string() && b->is_string() && *a == *b;
}

} // namespace

// The pairing answer must belong to the server whose identity was just read, and carry the device identity
// that the journal, the client and every receipt number are made from.
void checkPairingAnswer(const nlohmann::json& answer, const nlohmann::json& identity) {
    if (!answer.is_object() || !sameText(answer, "server_id", identity, "server_id") ||
        !sameText(answer, "server_public_key", identity, "signing_public_key") ||
        !sameText(answer, "epoch", identity, "epoch") || !isNonEmptyText(answer, "device_id") ||
        !isNonEmptyText(answer, "device_token")) {
        throw answerOfAnotherServer();
    }
    try {
        (void)uuidValue(answer.at("device_id"), "device_id"); // every receipt number is made from it
    } catch (const DomainError&) {
        throw answerOfAnotherServer();
    }
}

QCoro::Task<> StoreController::pair(QString code, QString name, QString fingerprint, QString address) {
    QPointer<StoreController> self(this);
    // 1. Nothing may go over an identity: a locked register, an existing record, or a journal that is
    //    missing or already bound to a device.
    if (_locked || _connection || !_localStore) {
        throw pairingRefused();
    }
    const std::shared_ptr<LocalStore> journal = _localStore;
    const std::uint64_t journalSerial = _journalSerial;
    const std::optional<std::string> boundDevice = co_await journal->meta("device_id");
    if (!self || _disposed) {
        co_return;
    }
    if (boundDevice && !_locked && !_connection && journalSerial == _journalSerial) {
        // The journal holds another device's sales: what to do is to recover that identity, not to pair.
        throw DomainError("vault_missing", TLR_TR("Cette base appartient à une caisse dont le coffre est absent. "
                                                  "Conservez les données et récupérez son identité."));
    }
    if (boundDevice || _locked || _connection || journalSerial != _journalSerial) {
        throw pairingRefused();
    }

    // 2. The address and the fingerprint as the record will keep them.
    const QString url = address.trimmed();
    QString pin = fingerprint;
    pin.remove(QLatin1Char(':'));
    pin.remove(QLatin1Char(' '));
    pin = pin.trimmed();

    // 3. A short-lived client of its own, closed however the pairing ends; a malformed address or
    //    fingerprint fails here, before anything is made.
    std::unique_ptr<StoreClient, ClientDeleter> client(_services.clientFactory(url, pin).release());

    // 4. The identity of the server that is about to answer.
    const nlohmann::json identity = co_await _readServerIdentity(QPointer<StoreClient>(client.get()));
    if (!self || _disposed) {
        co_return;
    }

    // 5. New keys, and the code confirmed with the server.
    const DeviceKeys keys = DeviceKeys::generate();
    nlohmann::json request = {
        {"pairing_code", toUtf8(code.trimmed())}, {"name", toUtf8(name.trimmed())}, {"public_key", keys.publicKey()}};
    const QString path = QStringLiteral("/devices/pair/confirm");
    const nlohmann::json answer = co_await client->post(path, std::move(request));
    if (!self || _disposed) {
        co_return;
    }
    checkPairingAnswer(answer, identity);
    if (_locked || _connection || journalSerial != _journalSerial) {
        throw pairingRefused();
    }

    // 6. The record: the answer without the keys that only this register may write, then its own fields.
    nlohmann::json record = answer;
    for (const char* key : {"database_file", "account_username", "high_water"}) {
        record.erase(key);
    }
    record["name"] = toUtf8(name.trimmed());
    record["url"] = toUtf8(url);
    record["certificate_pin"] = toUtf8(pin);
    record["private_key"] = keys.privateKey();
    record["public_key"] = keys.publicKey();
    record["high_water"] = 0;

    // 7. Stored first, then active. An unreadable record it replaces is kept aside first, as it was read.
    if (_unreadableRecord) {
        co_await _services.secureStorage->write(unreadableConnectionKey, *_unreadableRecord);
        if (!self || _disposed) {
            co_return;
        }
        _unreadableRecord.reset();
    }
    co_await _services.secureStorage->write(connectionKey, canonicalJson(record));
    if (!self || _disposed) {
        co_return;
    }
    _connection = record;

    // 8. The journal belongs to this device from now on.
    co_await journal->bindDevice(record.at("device_id").get<std::string>(), record.at("epoch").get<std::string>());
    if (!self || _disposed) {
        co_return;
    }

    // 9.-10. The controller's own client for the record; the server just answered.
    _openClient();
    _serverOk = true;
    _serverError.reset();
    _error.reset();
    notifyListeners();
}

} // namespace tlr
