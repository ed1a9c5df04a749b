#pragma once

#include "tlr_domain/json_member.h"
#include <QString>
#include <QStringList>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

// Readers shared by the printed documents: keys, texts, lists of maps, amounts and quantities.
namespace tlr::documents {

using tlr::member;
// The text form of a value: a text as itself, a number in decimal, a boolean as true/false, empty otherwise.
QString textOf(const nlohmann::json& value);

// The name at the head of a document: the business profile's legal name, else the shop name recorded with the
// document, else the shop's name now.
QString documentHeaderName(const nlohmann::json& profile, const nlohmann::json& document, const QString& shopName);

// "invalid_json" unless the value is a list (null counts as empty); each element through objectMap.
std::vector<nlohmann::json> objectList(const nlohmann::json& value);

// An amount: null counts as 0, else checkedInt "amount" 0..9e12.
std::int64_t amountOf(const nlohmann::json& value);
// 1250000 → "1 250 000".
QString groupedDigits(std::int64_t amount);
// A quantity in thousandths, 1..9e9, else "invalid_quantity".
std::int64_t quantityOf(const nlohmann::json& value);

// The largest size in points, `size` at most and `minimum` at least, at which the text stands on one line
// `width` points wide in the first of `families` that is installed. Long codes (receipt numbers) get this
// size rather than break inside.
double oneLineSize(const QString& text, const QStringList& families, bool bold, double size, double width,
                   double minimum);

} // namespace tlr::documents
