#include "tlr_contracts/qvo_workspace_data.h"

#include "contract_support.h"

namespace tlr {

const nlohmann::json& qvoOptionalObject(const nlohmann::json& value) {
    static const nlohmann::json empty = nlohmann::json::object();
    if (value.is_null() || (value.is_array() && value.empty()) || (value.is_object() && value.empty())) {
        return empty;
    }
    if (!value.is_object()) {
        detail::failFormat();
    }
    return value;
}

} // namespace tlr
