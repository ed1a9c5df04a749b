// Checks the bundled catalogues against each other and against the code: every French text that the
// desktop code shows (see the convention in app_strings.h) must have its French, English and Arabic entry.

#include "tellaro_controller/app_strings.h"

#include "test_support/printers.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace tlr;

namespace {

// A piece of source as scan and scanLibrary see it. Only plainString carries decoded content:
// otherString holds the literal's prefix, such as "u" or "R", and other holds a mere mark for a
// number or a character.
struct Token {
    enum Kind { identifier, plainString, otherString, punctuation, other } kind;
    std::string text; // decoded UTF-8 for plain strings
    int line;
};

// Writes one code point as one to four bytes, the first telling the length and the others carrying
// 6 bits each. U+00E9 becomes C3 A9, and U+2026 becomes E2 80 A6.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// The cast matters: the bytes of accented letters are negative where char is signed, and passing
// such a value to isalpha is undefined.
bool isIdentStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool isIdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// A small C++ lexer: enough to skip comments, character literals, raw strings and numbers with digit
// separators, and to decode ordinary string literals.
std::vector<Token> lex(const std::string& src) {
    std::vector<Token> tokens;
    int line = 1;
    std::size_t i = 0;
    const std::size_t n = src.size();
    // For spans that are skipped in one jump, such as block comments and raw strings; otherwise
    // the lines reported after them would be too low.
    auto countLines = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to && k < n; ++k) {
            if (src[k] == '\n') {
                ++line;
            }
        }
    };
    // Reads a quoted literal starting at the opening quote; returns the decoded text.
    auto quoted = [&](char quote) {
        // Shares i and line with the main loop: on return, i is past the closing quote and line
        // has counted the newlines inside.
        std::string text;
        ++i;
        while (i < n && src[i] != quote) {
            char c = src[i];
            if (c == '\n') {
                ++line;
                text += c;
                ++i;
                continue;
            }
            if (c != '\\') {
                text += c;
                ++i;
                continue;
            }
            ++i;
            // The source ends on a backslash, so there is no character left to decode.
            if (i >= n) {
                break;
            }
            const char e = src[i++];
            switch (e) {
            case 'n':
                text += '\n';
                break;
            case 't':
                text += '\t';
                break;
            case 'r':
                text += '\r';
                break;
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7': {
                // An octal escape has at most three digits, the first one already read: \101 gives
                // 1, then 8, then 65, the letter A.
                int value = e - '0';
                for (int k = 0; k < 2 && i < n && src[i] >= '0' && src[i] <= '7'; ++k) {
                    value = value * 8 + (src[i++] - '0');
                }
                text += char(value);
                break;
            }
            case 'x': {
                int value = 0;
                // A hexadecimal escape has no fixed length and takes every hex digit that follows:
                // \x21 gives 2 * 16 + 1 = 33, the exclamation mark.
                while (i < n && std::isxdigit(static_cast<unsigned char>(src[i]))) {
                    value = value * 16 + std::stoi(std::string(1, src[i++]), nullptr, 16);
                }
                text += char(value);
                break;
            }
            case 'u':
            case 'U': {
                const int digits = e == 'u' ? 4 : 8;
                char32_t value = char32_t(std::stoul(src.substr(i, digits), nullptr, 16));
                i += digits;
                appendUtf8(text, value);
                break;
            }
            // A backslash before a line end continues the literal: nothing is added to the text,
            // but the line still counts.
            case '\n':
                ++line;
                break;
            default:
                text += e; // \" \' \\ \? and the rest
            }
        }
        // On an unterminated literal this leaves i beyond n, which the loops accept because they
        // test i < n.
        ++i; // closing quote
        return text;
    };
    while (i < n) {
        const char c = src[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (src.compare(i, 2, "//") == 0) {
            // Stops at the newline without taking it, so the main loop counts it.
            while (i < n && src[i] != '\n') {
                ++i;
            }
        } else if (src.compare(i, 2, "/*") == 0) {
            const std::size_t end = src.find("*/", i + 2);
            // An unclosed comment runs to the end of the source.
            const std::size_t stop = end == std::string::npos ? n : end + 2;
            countLines(i, stop);
            i = stop;
        } else if (isIdentStart(c)) {
            const std::size_t start = i;
            while (i < n && isIdentChar(src[i])) {
                ++i;
            }
            std::string word = src.substr(start, i - start);
            // These words are string prefixes only when a quote follows directly; otherwise they
            // are ordinary identifiers.
            const bool prefix = word == "u8" || word == "u" || word == "U" || word == "L" || word == "R" ||
                                word == "u8R" || word == "uR" || word == "UR" || word == "LR";
            if (prefix && i < n && src[i] == '"') {
                // The literal may span lines, and its token has to carry the line where it starts.
                const int at = line;
                if (word.back() == 'R') {
                    const std::size_t open = src.find('(', i);
                    // A raw string ends only at its own delimiter: for R"x( the search is for )x",
                    // so quotes and parentheses inside do not end it. Its content is not decoded.
                    const std::string delimiter = ")" + src.substr(i + 1, open - i - 1) + "\"";
                    const std::size_t end = src.find(delimiter, open);
                    const std::size_t stop = end == std::string::npos ? n : end + delimiter.size();
                    countLines(i, stop);
                    i = stop;
                } else {
                    // Called only to move past the literal; the token keeps the prefix instead of
                    // the text.
                    quoted('"');
                }
                tokens.push_back({Token::otherString, word, at});
            } else if (prefix && i < n && src[i] == '\'') {
                quoted('\'');
            } else {
                tokens.push_back({Token::identifier, word, line});
            }
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            // Numbers, with their digit separators (1'000) and suffixes.
            while (i < n && (isIdentChar(src[i]) || src[i] == '.' || src[i] == '\'')) {
                ++i;
            }
            tokens.push_back({Token::other, "0", line});
        } else if (c == '"') {
            // Read before the call, because the braces evaluate from left to right and quoted
            // would already have moved line on.
            const int at = line;
            tokens.push_back({Token::plainString, quoted('"'), at});
        } else if (c == '\'') {
            // Reading the whole literal matters for '"', whose quote would otherwise open a
            // string.
            quoted('\'');
            tokens.push_back({Token::other, "'", line});
        } else if (src.compare(i, 2, "::") == 0 || src.compare(i, 2, "->") == 0) {
            // Kept as single tokens because scan looks for "::" and "->" right before a name.
            tokens.push_back({Token::punctuation, src.substr(i, 2), line});
            i += 2;
        } else {
            tokens.push_back({Token::punctuation, std::string(1, c), line});
            ++i;
        }
    }
    return tokens;
}

// Gathers results over many files. A place reads "path:line", and a violation is a complete
// message for the test report.
struct Found {
    std::map<std::string, std::vector<std::string>> texts; // text → places
    std::vector<std::string> violations;
};

// Answers false beyond the last token, so callers may look ahead without checking the size
// themselves.
bool isPunct(const std::vector<Token>& tokens, std::size_t k, const char* text) {
    return k < tokens.size() && tokens[k].kind == Token::punctuation && tokens[k].text == text;
}

// Finds AppStrings::text("…"), AppStrings::format("…", …), t("…"), tn("…") and TLR_TR("…").
void scan(const std::string& source, const std::string& place, Found& found) {
    const auto tokens = lex(source);
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        const Token& token = tokens[k];
        if (token.kind != Token::identifier) {
            continue;
        }
        bool call = false;
        // These names are too common to count alone, so "AppStrings::" has to stand right before
        // them. What precedes AppStrings does not matter, so tlr::AppStrings::text counts as well.
        if (token.text == "text" || token.text == "format") {
            call = k >= 2 && isPunct(tokens, k - 1, "::") && tokens[k - 2].kind == Token::identifier &&
                   tokens[k - 2].text == "AppStrings";
        } else if (token.text == "t" || token.text == "tn" || token.text == "TLR_TR") {
            // A member called t (object.t(...)) is someone else's function; tlr::t is ours.
            const bool member = k >= 1 && (isPunct(tokens, k - 1, ".") || isPunct(tokens, k - 1, "->"));
            const bool qualified = k >= 1 && isPunct(tokens, k - 1, "::");
            // So t( and tlr::t( count, while object.t(, pointer->t( and other::t( do not.
            call = !member && (!qualified || (k >= 2 && tokens[k - 2].text == "tlr"));
        }
        if (!call || !isPunct(tokens, k + 1, "(")) {
            continue;
        }
        std::size_t j = k + 2;
        // A literal inside a string wrapper, such as QStringLiteral("x"). A wrapper around
        // anything but a literal is left to the checks below.
        const bool wrapped =
            j < tokens.size() && tokens[j].kind == Token::identifier &&
            (tokens[j].text == "QStringLiteral" || tokens[j].text == "QLatin1String" || tokens[j].text == "QString" ||
             tokens[j].text == "QStringView" || tokens[j].text == "u8") &&
            isPunct(tokens, j + 1, "(") && j + 2 < tokens.size() &&
            (tokens[j + 2].kind == Token::plainString || tokens[j + 2].kind == Token::otherString);
        // The message names the offending token: the wrapper for QStringLiteral("x"), the prefix
        // for u"y".
        if (j < tokens.size() && (tokens[j].kind == Token::otherString || wrapped)) {
            found.violations.push_back(place + ":" + std::to_string(tokens[j].line) + ": " + token.text +
                                       "( takes a plain string literal, not " + tokens[j].text);
            continue;
        }
        std::string text;
        bool literal = false;
        // Adjacent literals are joined as the compiler joins them, so "apr" "ès" is looked up as
        // "après".
        while (j < tokens.size() && tokens[j].kind == Token::plainString) {
            text += tokens[j].text;
            literal = true;
            ++j;
        }
        if (!literal) {
            continue; // a value that came from elsewhere
        }
        // In t("z" + suffix) the literal is only part of the text, and the full text could never
        // be found as a key.
        if (!(isPunct(tokens, j, ",") || isPunct(tokens, j, ")"))) {
            found.violations.push_back(place + ":" + std::to_string(tokens[k].line) + ": the text given to " +
                                       token.text + "( must be a literal alone, not an expression");
            continue;
        }
        // The line is that of the call's name, even when the literal starts further down.
        found.texts[text].push_back(place + ":" + std::to_string(tokens[k].line));
    }
}

// The end of a call's argument starting at `k`: the index of the top-level "," or ")" that ends it.
std::size_t argumentEnd(const std::vector<Token>& tokens, std::size_t k) {
    // Counts brackets so that inner commas are ignored: from the start of code(x, 2), kClosed the
    // result is the comma after the closing parenthesis. Without an end it returns the number of
    // tokens, for which isPunct answers false.
    int depth = 0;
    for (; k < tokens.size(); ++k) {
        if (tokens[k].kind != Token::punctuation) {
            continue;
        }
        const std::string& p = tokens[k].text;
        if (p == "(" || p == "{" || p == "[") {
            ++depth;
        } else if (p == ")" || p == "}" || p == "]") {
            if (depth == 0) {
                return k;
            }
            --depth;
        } else if (p == "," && depth == 0) {
            return k;
        }
    }
    return k;
}

bool isFailureType(const std::string& name) {
    return name == "DomainError" || name == "StoreConnectionFailure" || name == "ApiFailure";
}

// A text written for a reader: a capital then a small letter, a space inside, a sentence's end ("Connexion
// fermée.", "L’opération…"); not a statement of SQL ("DELETE FROM … WHERE id=?").
bool readsAsSentence(const std::string& text) {
    // The minimum length also guarantees that the second character, at byte 1 or 2, exists.
    if (text.size() < 4 || text.find(' ') == std::string::npos) {
        return false;
    }
    const unsigned char first = static_cast<unsigned char>(text.front());
    // An accented capital such as É takes two bytes, so the next character starts at byte 2.
    const std::size_t second = first >= 0xC0 ? 2 : 1;
    const unsigned char next = static_cast<unsigned char>(text[second]);
    // É, À, Ô… start with 0xC3 in UTF-8; a small accented letter or an apostrophe starts at 0xC3 or above.
    const bool capital = (std::isupper(first) || first == 0xC3) && (std::islower(next) || next >= 0xC3);
    static const std::vector<std::string> ends{".", "!", "?", "\xE2\x80\xA6"};
    for (const auto& end : ends) {
        // Compares bytes, which is why the ellipsis is listed as its three UTF-8 bytes. "DELETE
        // FROM cache." would still fail, as its second letter is a capital.
        if (capital && text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0) {
            return true;
        }
    }
    return false;
}

// The messages a library can show: the message argument of each DomainError, StoreConnectionFailure and
// ApiFailure made in the file — a literal, a constant of the file holding one, or a parameter of a function
// of the file, whose callers' literals are then its messages — and every sentence the file keeps in a named
// constant, wherever it is used (a failure kept for later, a default of a server's missing message).
void scanLibrary(const std::string& source, const std::string& place, Found& found) {
    const auto tokens = lex(source);
    // Constants of the file: kName[] = "…" "…"; or kName = "…";
    std::map<std::string, std::string> constants;
    // A first pass over the whole file, so that a constant is known wherever the failure that uses
    // it stands.
    for (std::size_t k = 0; k + 2 < tokens.size(); ++k) {
        if (tokens[k].kind != Token::identifier || tokens[k].text.size() < 2 || tokens[k].text[0] != 'k') {
            continue;
        }
        std::size_t j = k + 1;
        // Steps over the brackets of kName[], so that both forms continue at the equals sign.
        if (isPunct(tokens, j, "[") && isPunct(tokens, j + 1, "]")) {
            j += 2;
        }
        if (!isPunct(tokens, j, "=")) {
            continue;
        }
        std::string text;
        bool literal = false;
        for (++j; j < tokens.size() && tokens[j].kind == Token::plainString; ++j) {
            text += tokens[j].text;
            literal = true;
        }
        // The semicolon proves that the literals are the whole value; anything computed is left
        // out.
        if (literal && isPunct(tokens, j, ";")) {
            constants[tokens[k].text] = text;
            // A constant that is no sentence, such as a path or a code, stays in the map and
            // counts only if a failure takes it as its message.
            if (readsAsSentence(text)) {
                found.texts[text].push_back(place + ":" + std::to_string(tokens[k].line));
            }
        }
    }
    // Classifies the argument that fills the tokens from `from` up to, not including, `to`.
    // Literals alone are recorded, a lone constant gives its text, and another lone name goes to
    // `names` when the caller asked for them. Anything else, such as dynamicText(x), is ignored.
    const auto add = [&](std::size_t from, std::size_t to, std::vector<std::string>* names) {
        std::string text;
        bool literal = false;
        std::size_t j = from;
        for (; j < to && tokens[j].kind == Token::plainString; ++j) {
            text += tokens[j].text;
            literal = true;
        }
        // Reaching `to` means that nothing but literals was there.
        if (literal && j == to) {
            found.texts[text].push_back(place + ":" + std::to_string(tokens[from].line));
        } else if (to == from + 1 && tokens[from].kind == Token::identifier) {
            const auto constant = constants.find(tokens[from].text);
            if (constant != constants.end()) {
                found.texts[constant->second].push_back(place + ":" + std::to_string(tokens[from].line));
            } else if (names != nullptr) {
                names->push_back(tokens[from].text);
            }
        }
    };
    // Message arguments of the failures, and the names of the variables passed there.
    std::vector<std::pair<std::size_t, std::string>> forwarded; // position, parameter name
    for (std::size_t k = 0; k + 1 < tokens.size(); ++k) {
        if (tokens[k].kind != Token::identifier || !isFailureType(tokens[k].text) || !isPunct(tokens, k + 1, "(")) {
            continue;
        }
        // Starts after the opening parenthesis and finds the end of the code argument. The message
        // is what lies between that comma and the next end.
        const std::size_t first = argumentEnd(tokens, k + 2);
        // With a single argument there is no message to look at.
        if (!isPunct(tokens, first, ",")) {
            continue;
        }
        const std::size_t second = argumentEnd(tokens, first + 1);
        std::vector<std::string> names;
        add(first + 1, second, &names);
        for (const auto& name : names) {
            forwarded.emplace_back(k, name);
        }
    }
    // A function of the file whose parameter becomes a failure's message: its callers' literals in that
    // parameter's place are messages too.
    for (const auto& [at, name] : forwarded) {
        // The nearest function head before the failure: "identifier ( … name … ) … {".
        for (std::size_t k = at; k-- > 0;) {
            // Walks back to the nearest opening brace, and that one decides: each path after it
            // ends in a break.
            if (!isPunct(tokens, k, "{")) {
                continue;
            }
            // The last closing parenthesis before the brace ends the parameter list, even with a
            // word such as const in between.
            std::size_t close = k;
            while (close > 0 && !isPunct(tokens, close, ")")) {
                --close;
            }
            int depth = 0;
            std::size_t open = close;
            // Walks back to the matching opening parenthesis: the closing one raises the depth to
            // 1 and its partner brings it back to 0, nested pairs cancelling out in between.
            for (; open > 0; --open) {
                if (isPunct(tokens, open, ")")) {
                    ++depth;
                } else if (isPunct(tokens, open, "(") && --depth == 0) {
                    break;
                }
            }
            // A parameter list follows the function's name, so without an identifier there is
            // nothing to search for.
            if (open == 0 || tokens[open - 1].kind != Token::identifier) {
                break;
            }
            int index = 0;
            int position = -1;
            // Counts commas to learn which parameter carries the name. In failPairing(const char*
            // message) no comma comes before message, so the position is 0.
            for (std::size_t p = open + 1; p < close; ++p) {
                if (isPunct(tokens, p, ",")) {
                    ++index;
                } else if (tokens[p].kind == Token::identifier && tokens[p].text == name) {
                    position = index;
                }
            }
            // The name is not a parameter, so no caller supplies the message.
            if (position < 0) {
                break;
            }
            const std::string function = tokens[open - 1].text;
            for (std::size_t c = 0; c + 1 < tokens.size(); ++c) {
                // Skips the head just analysed, whose parameters are no call arguments.
                if (c == open - 1 || tokens[c].kind != Token::identifier || tokens[c].text != function ||
                    !isPunct(tokens, c + 1, "(")) {
                    continue;
                }
                std::size_t from = c + 2;
                // Moves past the arguments before the wanted one, each time to the token after the
                // comma.
                for (int skip = 0; skip < position; ++skip) {
                    from = argumentEnd(tokens, from) + 1;
                }
                // With nullptr, a name passed here is not followed further, so forwarding is
                // resolved through one function only.
                add(from, argumentEnd(tokens, from), nullptr);
            }
            break;
        }
    }
}

// The environment variable wins. Without it the root comes from the path the compiler recorded for
// this source, so the tree still has to be there.
QString sourceRoot() {
    const QByteArray fromEnvironment = qgetenv("TLR_SOURCE_DIR");
    if (!fromEnvironment.isEmpty()) {
        return QString::fromLocal8Bit(fromEnvironment);
    }
    // <root>/tellaro_controller/tests/this file
    return QFileInfo(QString::fromUtf8(__FILE__)).absoluteDir().filePath("../..");
}

LanguageCatalog readCatalog(const QString& code) {
    QFile file(sourceRoot() + "/assets/i18n/" + code + ".json");
    // A fatal assertion cannot be used in a function that returns a value. After a failed open the
    // content is empty, and parseLanguageCatalog throws on it.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    return parseLanguageCatalog(file.readAll(), code + ".json");
}

// A set, so a translation may reorder or repeat its placeholders, but neither drop one nor add
// one.
std::set<QString> placeholders(const QString& text) {
    std::set<QString> found;
    static const QRegularExpression pattern("\\{\\d+\\}");
    auto it = pattern.globalMatch(text);
    while (it.hasNext()) {
        found.insert(it.next().captured(0));
    }
    return found;
}

// Puts calls that count next to look-alikes that do not: comments, members, another namespace, a
// variable argument and the inside of a raw string.
TEST(CatalogScanner, FindsTheMarkedLiteralsOnly) {
    const std::string source = R"cpp(
        // t("dans un commentaire") /* AppStrings::text("non plus") */
        auto a = AppStrings::text("Première ligne "
                                  "suite");
        auto b = tlr::AppStrings::format("Version {0}", {v});
        auto c = t("Annuler"), d = tn("Fermer \u00e9\x21");
        error(TLR_TR("Caisse d\u2019essai."));
        object.t("membre"); pointer->t("membre"); other::t("autre");
        auto e = t(variable); auto f = QString("{0}").arg(1'000);
        auto g = R"x(t("brut"))x"; char q = '"'; auto h = t("apr" "ès");
        auto bad1 = t(QStringLiteral("x")); auto bad2 = t(u"y"); auto bad3 = t("z" + suffix);
    )cpp";
    Found found;
    scan(source, "sample.cpp", found);
    std::set<std::string> texts;
    for (const auto& [text, places] : found.texts) {
        texts.insert(text);
    }
    EXPECT_EQ(texts, (std::set<std::string>{"Première ligne suite", "Version {0}", "Annuler", "Fermer é!",
                                            "Caisse d’essai.", "après"}));
    EXPECT_EQ(found.texts["Première ligne suite"], std::vector<std::string>{"sample.cpp:3"});
    // The wrapped literal, the prefixed literal and the expression, in source order.
    ASSERT_EQ(found.violations.size(), 3u);
    EXPECT_NE(found.violations[0].find("QStringLiteral"), std::string::npos);
}

// Covers each way a message is found: directly, through a constant, through failPairing's caller,
// and as a sentence kept in a constant. The code, the path, the unit, the SQL and the argument of
// log have to stay out.
TEST(CatalogScanner, FindsTheMessagesOfTheLibrariesFailures) {
    const std::string source = R"cpp(
        constexpr char kClosed[] = "Connexion "
                                   "fermée.";
        constexpr const char* kCode = "not_a_message";
        constexpr char kExpired[] = "Le certificat est expiré.";
        constexpr char kRefused[] = "Le serveur a refusé.";
        constexpr char kPath[] = "/api/v1/health";
        constexpr char kUnit[] = "Mo";
        constexpr char kForget[] = "DELETE FROM cache WHERE key=?";
        [[noreturn]] void failPairing(const char* message) { throw DomainError("invalid_pairing", message); }
        void check(int x) {
            if (x) throw DomainError("a_code", "Premier message.");
            if (x > 1) throw StoreConnectionFailure(code(x, 2), kClosed, true);
            if (x > 2) throw ApiFailure("api", "Refusé " "ici.", false, 400);
            failPairing("Empreinte invalide.");
            log("a_code", "Pas un message.");
            throw DomainError(kCode, dynamicText(x));
        }
        void keep() { _failure.emplace("server_certificate_date", kExpired, false); }
        void answer() { throw ApiFailure("e", field("message").value_or(kRefused), false, 409); }
    )cpp";
    Found found;
    scanLibrary(source, "library.cpp", found);
    std::set<std::string> texts;
    for (const auto& [text, places] : found.texts) {
        texts.insert(text);
    }
    EXPECT_EQ(texts,
              (std::set<std::string>{"Connexion fermée.", "Premier message.", "Refusé ici.", "Empreinte invalide.",
                                     "Le certificat est expiré.", "Le serveur a refusé."}));
}

// The keys of fr are the reference. English and Arabic have to hold all of them, while dyu and mos
// may lack some, which the application then shows in French.
TEST(BundledCatalogues, AgreeWithTheFrenchCatalogue) {
    const auto fr = readCatalog("fr");
    // An empty reference would let the loops over fr pass without checking anything.
    ASSERT_FALSE(fr.isEmpty());
    for (const QString code : {"en", "ar", "dyu", "mos"}) {
        const auto catalog = readCatalog(code);
        for (auto it = catalog.cbegin(); it != catalog.cend(); ++it) {
            EXPECT_TRUE(fr.contains(it.key()))
                << code.toStdString() << " has a key that fr lacks: " << it.key().toStdString();
            EXPECT_FALSE(it.value().trimmed().isEmpty()) << code.toStdString() << ": " << it.key().toStdString();
            // Compared with the key, because the code fills its values by the numbers written
            // there.
            EXPECT_EQ(placeholders(it.value()), placeholders(it.key()))
                << code.toStdString() << " changes the placeholders of " << it.key().toStdString();
        }
        if (code == "en" || code == "ar") {
            for (auto it = fr.cbegin(); it != fr.cend(); ++it) {
                EXPECT_TRUE(catalog.contains(it.key())) << code.toStdString() << " lacks " << it.key().toStdString();
            }
        }
    }
    // The French values are checked too, since format fills the French entry and not the key.
    for (auto it = fr.cbegin(); it != fr.cend(); ++it) {
        EXPECT_EQ(placeholders(it.value()), placeholders(it.key())) << it.key().toStdString();
    }
}

// Collects the texts from the sources first, then asks each required catalogue for them, so a new
// text without its entries fails here with the place where it is used.
TEST(BundledCatalogues, CoverEveryTextTheDesktopCodeShows) {
    const QString root = sourceRoot();
    Found found;
    int files = 0;
    for (const QString folder : {"/tellaro_controller/src", "/tellaro_controller/include", "/tlr_workspace/src",
                                 "/tlr_workspace/include", "/tellaro_app/src", "/tellaro_app/include"}) {
        QDirIterator it(root + folder, {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
            scan(file.readAll().toStdString(), QDir(root).relativeFilePath(path).toStdString(), found);
            ++files;
        }
    }
    // With a wrong root the folders yield no files, and the test would otherwise pass without
    // having read anything.
    ASSERT_GT(files, 0) << "no source found under " << root.toStdString();
    ASSERT_FALSE(found.texts.empty());
    for (const auto& violation : found.violations) {
        ADD_FAILURE() << violation;
    }
    // The messages of the libraries below reach the screens through friendlyError.
    int libraryFiles = 0;
    for (const QString folder : {"/tlr_domain", "/tlr_contracts", "/tlr_local_database", "/tlr_pos_offline"}) {
        for (const QString part : {"/src", "/include"}) {
            QDirIterator it(root + folder + part, {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                QFile file(path);
                ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
                const std::string source = file.readAll().toStdString();
                const std::string place = QDir(root).relativeFilePath(path).toStdString();
                // Both scanners run on the libraries: one for the marked texts, the other for the
                // messages of their failures.
                scan(source, place, found);
                scanLibrary(source, place, found);
                ++libraryFiles;
            }
        }
    }
    ASSERT_GT(libraryFiles, 0);
    // Checks that scanLibrary still finds real messages; one of the two known texts is enough. If
    // it found none, the comparison below would pass with the library messages unchecked.
    ASSERT_TRUE(found.texts.count("Connexion au serveur local impossible.") ||
                found.texts.count("Image produit invalide."))
        << "the library messages were not found";
    // Read once here rather than for each text. Only these three languages have to be complete.
    const std::map<QString, LanguageCatalog> catalogs{
        {"fr", readCatalog("fr")}, {"en", readCatalog("en")}, {"ar", readCatalog("ar")}};
    for (const auto& [text, places] : found.texts) {
        for (const auto& [code, catalog] : catalogs) {
            // Looks for the exact decoded text as a key, without patterns. The first place found
            // is enough to locate the call.
            EXPECT_TRUE(catalog.contains(QString::fromStdString(text)))
                << "assets/i18n/" << code.toStdString() << ".json lacks \"" << text << "\" (" << places.front() << ")";
        }
    }
}

} // namespace
