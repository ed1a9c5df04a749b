/*
 * Checks lists of unit identifiers that come as JSON, as typed text or from a scanner. All these
 * routes end in checkedList, which trims each entry, refuses bad ones and detects duplicates
 * through unitIdentifierKey. validateDocumentUnitIdentifiers then applies the duplicate rule and
 * the limit across all lines of a document.
 */
#include "tlr_contracts/unit_identifiers.h"

#include "contract_support.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <QString>
#include <unordered_set>

namespace tlr {

namespace {

[[noreturn]] void failTooMany() {
    throw DomainError("invalid_unit_identifiers", "Saisissez au maximum 1 000 identifiants, un par ligne.");
}

[[noreturn]] void failIdentifier() {
    throw DomainError("invalid_unit_identifier",
                      "Chaque ID doit contenir de 1 à 128 caractères, sans retour à la ligne.");
}

[[noreturn]] void failDuplicate() {
    throw DomainError("duplicate_unit_identifier", "Un même ID figure plusieurs fois dans la liste.");
}

// Null means no identifiers and gives an empty list. The result keeps the order of the input and
// the case of the letters; only the keys are folded.
std::vector<std::string> checkedList(const nlohmann::json& value, std::unordered_set<std::string>& keys) {
    std::vector<std::string> out;
    if (value.is_null()) {
        return out;
    }
    if (!value.is_array() || value.size() > kMaxUnitIdentifiers) {
        failTooMany();
    }
    out.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_string()) {
            failIdentifier();
        }
        const auto& raw = element.get_ref<const std::string&>();
        const auto length = utf16Length(raw);
        // The length is taken before trimming and in UTF-16 units, so blanks around an identifier
        // count toward the 128.
        if (length < 1 || length > 128 || detail::hasControlCharacter(raw)) {
            failIdentifier();
        }
        std::string trimmed = trimmedText(std::string_view(raw));
        // A text made of blanks alone passes the length test and is caught here.
        if (trimmed.empty()) {
            failIdentifier();
        }
        // insert reports false when the key is already there, so "ab1" and " AB1" count as the
        // same identifier.
        if (!keys.insert(unitIdentifierKey(trimmed)).second) {
            failDuplicate();
        }
        out.push_back(std::move(trimmed));
    }
    return out;
}

} // namespace

std::vector<std::string> unitIdentifiers(const nlohmann::json& value) {
    std::unordered_set<std::string> keys;
    return checkedList(value, keys);
}

// Trimming and upper-casing happen on a QString, so letters outside ASCII are folded too.
std::string unitIdentifierKey(std::string_view identifier) {
    return toUtf8(trimmedText(toQString(identifier)).toUpper());
}

// Blank lines are dropped before the check, so "A", an empty line and "B" give two identifiers and
// no error.
std::vector<std::string> unitIdentifiersFromText(std::string_view text) {
    nlohmann::json lines = nlohmann::json::array();
    std::size_t start = 0;
    const auto addLine = [&](std::size_t end) {
        std::string line = trimmedText(text.substr(start, end - start));
        if (!line.empty()) {
            lines.push_back(std::move(line));
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            addLine(i);
            // A carriage return followed by a line feed is a single line break.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            start = i + 1;
        }
    }
    // The last line usually has no break after it, so it is added here.
    addLine(text.size());
    return unitIdentifiers(lines);
}

std::vector<std::string> appendScannedUnitIdentifier(std::string_view text, std::string_view scanned) {
    nlohmann::json list = unitIdentifiersFromText(text);
    // The scan is added as it came, not as another line of text, so a blank scan is refused
    // instead of silently dropped.
    list.push_back(std::string(scanned));
    return unitIdentifiers(list);
}

void validateDocumentUnitIdentifiers(const nlohmann::json& lines) {
    if (!lines.is_array()) {
        detail::failFormat();
    }
    std::unordered_set<std::string> documentKeys;
    for (const auto& line : lines) {
        if (!line.is_object()) {
            detail::failFormat();
        }
        for (const auto& identifier : unitIdentifiers(detail::member(line, "unit_identifiers"))) {
            if (!documentKeys.insert(unitIdentifierKey(identifier)).second) {
                failDuplicate();
            }
            // Two lines that each respect the limit can exceed it together, so the total is tested
            // as it grows.
            if (documentKeys.size() > kMaxUnitIdentifiers) {
                failTooMany();
            }
        }
    }
}

} // namespace tlr
