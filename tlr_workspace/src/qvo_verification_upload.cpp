/*
 * Sends one picked file to the server as a verification document and returns the document id from
 * the receipt. The request with its operation id and time is made beforehand by
 * qvoUploadRequest(); the coroutine then opens the file, uploads it through the store client and
 * lets qvoUploadedDocument() judge the receipt. Failures on the way surface as DomainError.
 */
#include "tlr_workspace/qvo_verification_upload.h"

#include "tlr_domain/lifetime.h"

#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/domain_error.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/qvo_community_rules.h"

#include <memory>

namespace tlr {

namespace {

constexpr const char* kUploadToCheck = TLR_TR("Téléversement à vérifier.");
constexpr const char* kInvalid = TLR_TR("Les données reçues sont dans un format incorrect.");
constexpr const char* kUnreadable = TLR_TR("Impossible de lire le fichier choisi. Vérifiez son emplacement.");
constexpr const char* kServerRequired = TLR_TR("Reconnectez le serveur local pour accéder à la caisse.");

// A missing stream function and one that returns null end in the same error, so callers get a
// usable pointer.
std::unique_ptr<QIODevice> openStream(const QvoPickedFile& file) {
    std::unique_ptr<QIODevice> stream = file.stream ? file.stream() : nullptr;
    if (!stream) {
        throw DomainError("qvo_media_read", kUnreadable);
    }
    return stream;
}

QString uploadName(const QvoPickedFile& file) {
    return qvoUploadFileName(file.path.isEmpty() ? file.name : file.path);
}

void requireClient(const QPointer<StoreClient>& client) {
    if (!client) {
        throw DomainError("server_required", kServerRequired);
    }
}

} // namespace

// The operation id is taken anew at each call, and the time is written in UTC with milliseconds.
nlohmann::json qvoUploadRequest(const QDateTime& nowUtc) {
    return {{"operation_id", newId()}, {"created_at", nowUtc.toUTC().toString(Qt::ISODateWithMs).toStdString()}};
}

// Any state but "applied" counts as pending and throws, with the server's message when it is a
// non-empty text and a default one otherwise. An applied receipt must still hold an integer
// data.document_id.
std::int64_t qvoUploadedDocument(const nlohmann::json& receipt) {
    if (!receipt.is_object()) {
        throw DomainError("invalid_json", kInvalid);
    }
    const auto state = receipt.find("state");
    if (state == receipt.end() || *state != "applied") {
        const auto message = receipt.find("message");
        if (message != receipt.end() && message->is_string() && !message->get_ref<const std::string&>().empty()) {
            throw DomainError("qvo_upload_pending", message->get<std::string>());
        }
        throw DomainError("qvo_upload_pending", kUploadToCheck);
    }
    const auto data = receipt.find("data");
    const nlohmann::json none;
    const nlohmann::json& object = data == receipt.end() ? none : *data;
    const auto id = object.is_object() ? object.find("document_id") : object.end();
    // The object test comes first, so the iterator is neither compared nor read when data is not
    // an object.
    if (!object.is_object() || id == object.end() || !id->is_number_integer()) {
        throw DomainError("invalid_json", kInvalid);
    }
    return id->get<std::int64_t>();
}

QCoro::Task<std::int64_t> qvoUploadVerificationFile(QPointer<StoreClient> client, QvoPickedFile file,
                                                    nlohmann::json request) {
    requireClient(client);
    // The coroutine owns the stream until the upload has ended, and the client gets just a weak
    // pointer to it. File and request are taken by value, so they too last through the wait.
    std::unique_ptr<QIODevice> stream = openStream(file);
    const QString name = uploadName(file);
    const nlohmann::json receipt =
        co_await unowned(client->uploadVerificationFile(name, QPointer<QIODevice>(stream.get()), file.length, request));
    co_return qvoUploadedDocument(receipt);
}

} // namespace tlr
