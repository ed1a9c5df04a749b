#pragma once

#include "tlr_workspace/qvo_prompts.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QPointer>

#include <cstdint>
#include <nlohmann/json.hpp>

namespace tlr {

class StoreClient;

// The upload request of one verification document: a new "operation_id" and its "created_at" (UTC, ISO-8601).
nlohmann::json qvoUploadRequest(const QDateTime& nowUtc);

// The document id of a verification upload's receipt. A receipt that is not "applied" fails
// "qvo_upload_pending" with its own message, else "Téléversement à vérifier." (its outcome is not known: the
// screen blocks writes until a full load); a "data"."document_id" that is not an integer fails "invalid_json".
std::int64_t qvoUploadedDocument(const nlohmann::json& receipt);

// Uploads one picked file through the client's verification upload, named as `qvoUploadFileName` of its path,
// and gives the document id of its applied receipt. The client's own failures (size, unreadable file,
// time-out) pass through unchanged.
QCoro::Task<std::int64_t> qvoUploadVerificationFile(QPointer<StoreClient> client, QvoPickedFile file,
                                                    nlohmann::json request);

} // namespace tlr
