/*
 * Parses bytes into JSON and reads typed members from it. parse() reduces its different failures
 * to FormatError, so callers need not know the JSON library's exceptions. The readers look members
 * up through member() and throw FormatError on a wrong type, except isTrue(), which answers false.
 */
#include "network_json.h"

#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

#include <string_view>

namespace tlr::network_json {

namespace {

// Thrown from the parser callback to stop at once; a type of its own keeps it apart from the
// library's exceptions and gives it its own message.
struct TooDeep {};

} // namespace

nlohmann::json parse(const QByteArray& bytes) {
    const std::string_view text(bytes.constData(), std::size_t(bytes.size()));
    if (!isValidUtf8(text)) {
        throw FormatError("the text is not UTF-8");
    }
    try {
        return nlohmann::json::parse(text.begin(), text.end(),
                                     [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
                                         // The callback runs while the parser descends, so deep
                                         // text is abandoned on the way down. Returning true keeps
                                         // every value.
                                         if (depth > kMaxDepth) {
                                             throw TooDeep{};
                                         }
                                         return true;
                                     });
    } catch (const TooDeep&) {
        throw FormatError("the JSON text is nested too deeply");
    } catch (const nlohmann::json::exception&) {
        throw FormatError("the text is not JSON");
    }
}

std::string requiredText(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = member(object, key);
    if (!value.is_string()) {
        throw FormatError(std::string("\"") + key + "\" is not a text");
    }
    return value.get<std::string>();
}

std::string optionalText(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = member(object, key);
    if (value.is_null()) {
        return {};
    }
    if (!value.is_string()) {
        throw FormatError(std::string("\"") + key + "\" is not a text");
    }
    return value.get<std::string>();
}

// Returns a reference, not a copy, so the JSON object must outlive its use.
const nlohmann::json& requiredList(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = member(object, key);
    if (!value.is_array()) {
        throw FormatError(std::string("\"") + key + "\" is not a list");
    }
    return value;
}

// The text "true" and the number 1 both give false.
bool isTrue(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = member(object, key);
    return value.is_boolean() && value.get<bool>();
}

} // namespace tlr::network_json
