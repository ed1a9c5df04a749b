/*
 * Parses stored text and returns it only when the top level is an object; an array, scalar or null
 * throws "invalid_json".
 */
#include "document_json.h"
#include "tlr_domain/json_member.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/domain_error.h"

namespace tlr::document_json {

using nlohmann::json;

json storedObject(const std::string& text) {
    json value = parseJson(text);
    if (!value.is_object()) {
        throw DomainError("invalid_json", "Les données reçues sont dans un format incorrect.");
    }
    return value;
}

} // namespace tlr::document_json
