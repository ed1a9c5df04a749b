/*
 * Builds workspace URLs from a fixed prefix, the path exactly as given and, when the query has
 * pairs, a '?' followed by key=value pairs joined by '&' in the query's order. Keys and values are
 * percent-encoded byte by byte.
 */
#include "tlr_workspace/workspace_url.h"

#include "tlr_domain/text.h"

namespace tlr {
namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

void encodeInto(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and index outside hex. A
        // UTF-8 é, bytes C3 A9, becomes %C3%A9.
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
}

} // namespace

std::string qvoEncodeQuery(const QvoQuery& query) {
    std::string out;
    for (const auto& [key, value] : query) {
        if (!out.empty()) {
            out.push_back('&');
        }
        encodeInto(out, key);
        out.push_back('=');
        encodeInto(out, value);
    }
    return out;
}

QString _url(std::string_view path, const QvoQuery& query) {
    std::string text = "/integrations/solbury/workspace/";
    text.append(path);
    if (!query.empty()) {
        text.push_back('?');
        text += qvoEncodeQuery(query);
    }
    return toQString(text);
}

} // namespace tlr
