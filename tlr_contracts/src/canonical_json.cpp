#include "tlr_contracts/canonical_json.h"

#include "tlr_contracts/crypto.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <algorithm>
#include <vector>

namespace tlr {

namespace {

[[noreturn]] void failFloat() {
    throw DomainError("invalid_json", "Le protocole interdit les nombres flottants.");
}

[[noreturn]] void failFormat() {
    throw DomainError("invalid_json", "Les données reçues sont dans un format incorrect.");
}

// UTF-16 code units of a valid UTF-8 text, for ordering keys.
std::u16string utf16Units(std::string_view utf8) {
    const QString q = toQString(utf8);
    return std::u16string(reinterpret_cast<const char16_t*>(q.utf16()), static_cast<std::size_t>(q.size()));
}

void writeString(std::string& out, std::string_view text) {
    if (!isValidUtf8(text)) {
        // A lone surrogate cannot be carried by valid UTF-8; refusing keeps broken text off the wire.
        failFormat();
    }
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case 8:
            out += "\\b";
            break;
        case 9:
            out += "\\t";
            break;
        case 10:
            out += "\\n";
            break;
        case 12:
            out += "\\f";
            break;
        case 13:
            out += "\\r";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0x0F]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
}

// `depth` counts the lists and objects around `value`.
template <typename Json> void write(std::string& out, const Json& value, int depth) {
    if ((value.is_array() || value.is_object()) && depth >= maxJsonDepth) {
        failFormat();
    }
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        out += "null";
        return;
    case nlohmann::json::value_t::boolean:
        out += value.template get<bool>() ? "true" : "false";
        return;
    case nlohmann::json::value_t::number_integer:
        out += std::to_string(value.template get<std::int64_t>());
        return;
    case nlohmann::json::value_t::number_unsigned:
        out += std::to_string(value.template get<std::uint64_t>());
        return;
    case nlohmann::json::value_t::string:
        writeString(out, value.template get_ref<const std::string&>());
        return;
    case nlohmann::json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            write(out, element, depth + 1);
        }
        out.push_back(']');
        return;
    }
    case nlohmann::json::value_t::object: {
        struct Member {
            std::u16string order;
            const std::string* key;
            const Json* value;
        };
        std::vector<Member> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!isValidUtf8(it.key())) {
                failFormat();
            }
            members.push_back({utf16Units(it.key()), &it.key(), &it.value()});
        }
        std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.order < b.order; });
        out.push_back('{');
        bool first = true;
        for (const auto& m : members) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            writeString(out, *m.key);
            out.push_back(':');
            write(out, *m.value, depth + 1);
        }
        out.push_back('}');
        return;
    }
    case nlohmann::json::value_t::number_float:
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
        failFloat();
    }
    failFloat();
}

} // namespace

std::string canonicalJson(const nlohmann::json& value) {
    std::string out;
    write(out, value, 0);
    return out;
}

std::string canonicalJson(const nlohmann::ordered_json& value) {
    std::string out;
    write(out, value, 0);
    return out;
}

nlohmann::json objectMap(const nlohmann::json& value) {
    if (!value.is_object()) {
        failFormat();
    }
    return value;
}

std::string contentHash(const nlohmann::json& object) {
    return crypto::toHex(crypto::sha256(canonicalJson(object)));
}

std::string contentHash(const nlohmann::ordered_json& object) {
    return crypto::toHex(crypto::sha256(canonicalJson(object)));
}

std::string tokenHash(std::string_view text) {
    return crypto::toHex(crypto::sha256(text));
}

std::string newId() {
    crypto::Bytes b = crypto::randomBytes(16);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    const std::string hex = crypto::toHex(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

std::string randomToken() {
    return crypto::base64UrlEncodeUnpadded(crypto::randomBytes(32));
}

std::string receiptNumber(std::string_view deviceId, std::int64_t sequence) {
    const std::string id = uuidValue(nlohmann::json(std::string(deviceId)), "device_id");
    std::string digits;
    for (char c : id) {
        if (c == '-') {
            continue;
        }
        digits.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    std::string seq = std::to_string(sequence);
    if (sequence >= 0 && seq.size() < 8) {
        seq.insert(0, 8 - seq.size(), '0');
    }
    return "TL-" + digits + "-" + seq;
}

bool withinJsonDepth(std::string_view text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > maxJsonDepth) {
                return false;
            }
            break;
        case ']':
        case '}':
            // A closing bracket without its opening one: malformed, refused like too deep.
            if (--depth < 0) {
                return false;
            }
            break;
        default:
            break;
        }
    }
    return true;
}

nlohmann::json parseJson(std::string_view text) {
    // Counted before the library builds anything: what it would build could not be walked.
    if (!isValidUtf8(text) || !withinJsonDepth(text)) {
        failFormat();
    }
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception&) {
        failFormat();
    }
}

} // namespace tlr
