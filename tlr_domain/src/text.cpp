/*
 * Converts between UTF-8 strings and QString, checks UTF-8 byte by byte, and trims white space.
 * The UTF-8 forms of trimming and length go through QString, so they work on UTF-16 units.
 * QString::fromUtf8 replaces malformed bytes without reporting them, so only isValidUtf8 tells a
 * caller that the input was malformed.
 */
#include "tlr_domain/text.h"

namespace tlr {

QString toQString(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

std::string toUtf8(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

bool isValidUtf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        char32_t cp = 0;
        // C0 and C1 could only begin overlong forms, so they fall to the last branch with stray
        // continuation bytes and F5 upwards.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // i + extra is the last byte the loop below reads, so a sequence cut short is refused
        // before any read past the end.
        if (i + extra >= n) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(bytes[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The lead byte alone does not settle these: E0 80 80 decodes to 0, ED A0 80 to D800 and
        // F4 90 80 80 to 110000.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

qsizetype utf16Length(std::string_view utf8) { return toQString(utf8).size(); }

bool isUnicodeSpace(char32_t c) noexcept {
    // The Unicode White_Space property, plus the byte-order mark that editors leave at the start of texts.
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

QString trimmedText(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    // Testing single UTF-16 units is enough, as the accepted spaces all lie below U+10000 and no
    // surrogate half matches one.
    while (begin < end && isUnicodeSpace(text.at(begin).unicode())) {
        ++begin;
    }
    while (end > begin && isUnicodeSpace(text.at(end - 1).unicode())) {
        --end;
    }
    return text.mid(begin, end - begin);
}

std::string trimmedText(std::string_view utf8) { return toUtf8(trimmedText(toQString(utf8))); }

} // namespace tlr
