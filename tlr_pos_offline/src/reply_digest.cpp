#include "tlr_pos_offline/reply_digest.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace tlr {

namespace {

constexpr std::size_t kNone = std::string_view::npos;
constexpr std::string_view kServerTimeKey = "\"server_time\"";

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t pastSpaces(std::string_view text, std::size_t at) {
    while (at < text.size() && isSpace(text[at])) {
        ++at;
    }
    return at;
}

// Past the string whose opening quote is at `at`, or kNone when it never closes (or holds a raw control character,
// which no JSON string does).
std::size_t pastString(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            ++i;
        } else if (c == '"') {
            return i + 1;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            return kNone;
        }
    }
    return kNone;
}

// Past the value that begins at `at`: a string; an object or a list, its strings skipped and its brackets counted;
// or a bare word (number, true, false, null) up to the next separator. Only the places of the top-level members
// matter here: a body whose value is malformed inside is parsed, and refused, all the same.
std::size_t pastValue(std::string_view text, std::size_t at) {
    if (at >= text.size()) {
        return kNone;
    }
    const char first = text[at];
    if (first == '"') {
        return pastString(text, at);
    }
    if (first == '{' || first == '[') {
        std::size_t depth = 0;
        for (std::size_t i = at; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"') {
                const std::size_t end = pastString(text, i);
                if (end == kNone) {
                    return kNone;
                }
                i = end - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) {
                    return i + 1;
                }
            }
        }
        return kNone;
    }
    std::size_t i = at;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != '"' &&
           !isSpace(text[i])) {
        ++i;
    }
    return i == at ? kNone : i;
}

struct DigestContext {
    DigestContext() : _context(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        if (!_context || EVP_DigestInit_ex(_context.get(), EVP_sha256(), nullptr) != 1) {
            throw std::runtime_error("SHA-256 unavailable");
        }
    }
    void add(std::string_view bytes) {
        if (!bytes.empty() && EVP_DigestUpdate(_context.get(), bytes.data(), bytes.size()) != 1) {
            throw std::runtime_error("SHA-256 failed");
        }
    }
    std::string finish() {
        std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(_context.get(), out.data(), &size) != 1) {
            throw std::runtime_error("SHA-256 failed");
        }
        return std::string(reinterpret_cast<const char*>(out.data()), size);
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> _context;
};

} // namespace

std::optional<ReplyDigest> replyDigest(std::string_view body) {
    std::size_t at = pastSpaces(body, 0);
    if (at >= body.size() || body[at] != '{') {
        return std::nullopt;
    }
    at = pastSpaces(body, at + 1);
    // The member left out: from its key's opening quote to the end of its value.
    std::size_t cutFrom = kNone;
    std::size_t cutTo = kNone;
    std::string_view serverTime;
    if (at < body.size() && body[at] == '}') {
        ++at;
    } else {
        for (;;) {
            if (at >= body.size() || body[at] != '"') {
                return std::nullopt;
            }
            const std::size_t keyFrom = at;
            const std::size_t keyTo = pastString(body, at);
            if (keyTo == kNone) {
                return std::nullopt;
            }
            at = pastSpaces(body, keyTo);
            if (at >= body.size() || body[at] != ':') {
                return std::nullopt;
            }
            const std::size_t valueFrom = pastSpaces(body, at + 1);
            const std::size_t valueTo = pastValue(body, valueFrom);
            if (valueTo == kNone) {
                return std::nullopt;
            }
            if (body.substr(keyFrom, keyTo - keyFrom) == kServerTimeKey) {
                if (cutFrom != kNone) {
                    return std::nullopt; // twice: which one a parser keeps is its own affair
                }
                cutFrom = keyFrom;
                cutTo = valueTo;
                serverTime = body.substr(valueFrom, valueTo - valueFrom);
            }
            at = pastSpaces(body, valueTo);
            if (at < body.size() && body[at] == ',') {
                at = pastSpaces(body, at + 1);
                continue;
            }
            if (at < body.size() && body[at] == '}') {
                ++at;
                break;
            }
            return std::nullopt;
        }
    }
    if (pastSpaces(body, at) != body.size()) {
        return std::nullopt;
    }
    if (serverTime.empty() || serverTime.front() != '"') {
        // Nothing left out: a value that is no text is no time either, and is kept in the digest.
        cutFrom = kNone;
        serverTime = {};
    }

    // What comes before the member, where it was (or that there was none), what comes after it: the place is part
    // of the digest, so that two bodies cut at different places never agree by their joined halves.
    DigestContext digest;
    const bool cut = cutFrom != kNone;
    const std::string_view before = cut ? body.substr(0, cutFrom) : body;
    const std::string_view after = cut ? body.substr(cutTo) : std::string_view();
    digest.add(before);
    std::array<char, 9> place{};
    const std::uint64_t where = cut ? cutFrom : body.size();
    place[0] = cut ? 'c' : 'w';
    for (std::size_t i = 0; i < 8; ++i) {
        place[i + 1] = static_cast<char>((where >> (8 * i)) & 0xFF);
    }
    digest.add(std::string_view(place.data(), place.size()));
    digest.add(after);
    return ReplyDigest{digest.finish(), serverTime};
}

} // namespace tlr
