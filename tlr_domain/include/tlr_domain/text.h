#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace tlr {

// Texts that travel in JSON are UTF-8 std::string; the app works with QString. These are the only
// conversions between the two.
QString toQString(std::string_view utf8);
std::string toUtf8(const QString& text);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view bytes) noexcept;

// Length in UTF-16 code units, the unit in which every text limit of the protocol is counted.
qsizetype utf16Length(std::string_view utf8);

// True for Unicode white space (and the byte-order mark), the characters that trimming removes.
bool isUnicodeSpace(char32_t c) noexcept;

// Removes leading and trailing Unicode white space.
QString trimmedText(const QString& text);
std::string trimmedText(std::string_view utf8);

} // namespace tlr
