#include "tlr_contracts/canonical_json.h"

#include "tlr_contracts/crypto.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

namespace tlr {

namespace {

[[noreturn]] void failFloat() {
    throw DomainError("invalid_json", "Le protocole interdit les nombres flottants.");
}

[[noreturn]] void failFormat() {
    throw DomainError("invalid_json", "Les données reçues sont dans un format incorrect.");
}

// The order of a code point among UTF-16 code units: code points below U+D800 keep their place, those above
// U+FFFF (written with a leading surrogate, U+D800..U+DBFF) come next, and U+E000..U+FFFF after them.
std::int64_t utf16Rank(std::string_view text, std::size_t at) {
    if (at >= text.size()) {
        return -1;
    }
    const auto c = static_cast<unsigned char>(text[at]);
    char32_t cp = 0;
    std::size_t extra = 0;
    if (c < 0x80) {
        return c;
    } else if (c < 0xE0) {
        cp = c & 0x1F;
        extra = 1;
    } else if (c < 0xF0) {
        cp = c & 0x0F;
        extra = 2;
    } else {
        cp = c & 0x07;
        extra = 3;
    }
    for (std::size_t k = 1; k <= extra && at + k < text.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    }
    return cp >= 0xE000 && cp <= 0xFFFF ? static_cast<std::int64_t>(cp) + 0x110000 : static_cast<std::int64_t>(cp);
}

// Two valid UTF-8 texts in the order of their UTF-16 code units, without converting them.
bool utf16Less(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < common && a[i] == b[i]) {
        ++i;
    }
    if (i == common) {
        return a.size() < b.size();
    }
    // Back to the first byte of the code point that differs; the bytes before it are the same in both texts.
    while (i > 0 && (static_cast<unsigned char>(a[i]) & 0xC0) == 0x80) {
        --i;
    }
    return utf16Rank(a, i) < utf16Rank(b, i);
}

// Only code points from U+E000 up (lead bytes 0xEE and above) order differently in UTF-8 and in UTF-16.
bool mayOrderDifferently(std::string_view key) {
    return std::any_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xEE; });
}

// The text being written: one buffer grown geometrically, written through inlined appends.
class Out {
public:
    Out() { _buf.resize(1024); }
    void push_back(char c) {
        if (_len == _buf.size()) {
            grow(1);
        }
        _buf[_len++] = c;
    }
    void append(const char* data, std::size_t n) {
        if (n > _buf.size() - _len) {
            grow(n);
        }
        std::memcpy(_buf.data() + _len, data, n);
        _len += n;
    }
    Out& operator+=(std::string_view text) {
        append(text.data(), text.size());
        return *this;
    }
    std::size_t size() const { return _len; }
    // Drops what was written after `size`.
    void truncate(std::size_t size) { _len = size; }
    std::string take() {
        _buf.resize(_len);
        return std::move(_buf);
    }

private:
    void grow(std::size_t n) { _buf.resize(std::max(_buf.size() * 2, _len + n)); }

    std::string _buf;
    std::size_t _len = 0;
};

void appendInteger(Out& out, auto value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

// Eight bytes at a time: whether any of them is below 0x20, a quote or a backslash (the bytes that are written
// escaped), and whether any is above 0x7F. A byte flagged wrongly (a borrow from a flagged byte below it) only
// sends the word to the byte-by-byte path.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

constexpr std::uint64_t zeroBytes(std::uint64_t w) {
    return (w - kOnes) & ~w & kHighs;
}

constexpr bool needsEscape(std::uint64_t w) {
    return ((((w - kOnes * 0x20) & ~w) | zeroBytes(w ^ (kOnes * '"')) | zeroBytes(w ^ (kOnes * '\\'))) & kHighs) != 0;
}

std::uint64_t loadWord(const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
}

bool isAscii(std::string_view text) {
    std::size_t i = 0;
    std::uint64_t high = 0;
    for (; i + 8 <= text.size(); i += 8) {
        high |= loadWord(text.data() + i);
    }
    for (; i < text.size(); ++i) {
        high |= static_cast<unsigned char>(text[i]);
    }
    return (high & kHighs) == 0;
}

void writeEscape(Out& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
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
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0x0F]);
    }
}

// `text` is valid UTF-8. Runs without a byte to escape are copied whole.
void writeCheckedString(Out& out, std::string_view text) {
    out.push_back('"');
    const char* data = text.data();
    const std::size_t n = text.size();
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < n) {
        if (i + 8 <= n && !needsEscape(loadWord(data + i))) {
            i += 8;
            continue;
        }
        const std::size_t stop = std::min(n, i + 8);
        for (; i < stop; ++i) {
            const auto c = static_cast<unsigned char>(data[i]);
            if (c >= 0x20 && c != '"' && c != '\\') {
                continue;
            }
            out.append(data + run, i - run);
            run = i + 1;
            writeEscape(out, c);
        }
    }
    out.append(data + run, n - run);
    out.push_back('"');
}

void writeString(Out& out, std::string_view text) {
    if (!isAscii(text) && !isValidUtf8(text)) {
        // A lone surrogate cannot be carried by valid UTF-8; refusing keeps broken text off the wire.
        failFormat();
    }
    writeCheckedString(out, text);
}

// The members of the objects being written, as one stack shared by every level of the walk, so that sorting
// the keys of an object costs no allocation once the stack has grown.
template <typename Json> using MemberStack = std::vector<std::pair<const std::string*, const Json*>>;

template <typename Json> MemberStack<Json>& memberStack() {
    thread_local MemberStack<Json> stack;
    return stack;
}

template <typename Json> void write(Out& out, const Json& value, int depth);

template <typename Json> void writeMember(Out& out, bool first, const std::string& key, const Json& value, int depth) {
    if (!first) {
        out.push_back(',');
    }
    writeString(out, key);
    out.push_back(':');
    write(out, value, depth + 1);
}

template <typename Json> void writeObject(Out& out, const Json& value, int depth) {
    out.push_back('{');
    bool sorted = false;
    if constexpr (std::is_same_v<Json, nlohmann::json>) {
        // Its keys are kept in byte order, which is already the UTF-16 order unless a key holds U+E000 or above.
        sorted = true;
    }
    if (sorted) {
        // Written in the map's order until a key shows that order may be wrong: then again, sorted.
        const std::size_t mark = out.size();
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (mayOrderDifferently(it.key())) {
                sorted = false;
                out.truncate(mark);
                break;
            }
            writeMember(out, first, it.key(), it.value(), depth);
            first = false;
        }
    }
    if (!sorted) {
        MemberStack<Json>& stack = memberStack<Json>();
        const std::size_t base = stack.size();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!isValidUtf8(it.key())) {
                failFormat();
            }
            stack.emplace_back(&it.key(), &it.value());
        }
        std::sort(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end(),
                  [](const auto& a, const auto& b) { return utf16Less(*a.first, *b.first); });
        const std::size_t end = stack.size();
        for (std::size_t i = base; i < end; ++i) {
            // The stack may grow (and move) while a member is written: read the entry before.
            const auto [key, member] = stack[i];
            writeMember(out, i == base, *key, *member, depth);
        }
        stack.resize(base);
    }
    out.push_back('}');
}

// `depth` counts the lists and objects around `value`.
template <typename Json> void write(Out& out, const Json& value, int depth) {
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
        appendInteger(out, value.template get<std::int64_t>());
        return;
    case nlohmann::json::value_t::number_unsigned:
        appendInteger(out, value.template get<std::uint64_t>());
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
    case nlohmann::json::value_t::object:
        writeObject(out, value, depth);
        return;
    case nlohmann::json::value_t::number_float:
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
        failFloat();
    }
    failFloat();
}

template <typename Json> std::string canonicalText(const Json& value) {
    // Left over by a walk that failed part way: nothing of it is in use.
    memberStack<Json>().clear();
    Out out;
    write(out, value, 0);
    return out.take();
}

} // namespace

std::string canonicalJson(const nlohmann::json& value) {
    return canonicalText(value);
}

std::string canonicalJson(const nlohmann::ordered_json& value) {
    return canonicalText(value);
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
