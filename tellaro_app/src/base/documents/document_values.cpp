/*
 * Reads JSON values into the texts, lists, amounts and quantities that printed documents need, and
 * fits a text to one line. The text reader is lenient and gives an empty string for a value with
 * no text form, whereas the list reader throws on a wrong type. The header name builds on that
 * leniency by treating empty as absent and moving to its next source.
 */
#include "base/documents/document_values.h"
#include "tlr_domain/json_member.h"

#include "base/documents/print_texts.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <QFont>
#include <QFontMetricsF>
#include <QImage>

#include <algorithm>

namespace tlr::documents {

QString textOf(const nlohmann::json& value) {
    if (value.is_string()) {
        return toQString(value.get_ref<const std::string&>());
    }
    if (value.is_number_integer() || value.is_number_unsigned()) {
        // dump() writes signed and unsigned 64-bit values alike in full.
        return QString::fromStdString(value.dump());
    }
    if (value.is_number_float()) {
        // Fifteen significant digits hide binary rounding: 0.1 + 0.2 prints as "0.3".
        return QString::number(value.get<double>(), 'g', 15);
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    }
    return {};
}

QString documentHeaderName(const nlohmann::json& profile, const nlohmann::json& document, const QString& shopName) {
    if (const QString legal = textOf(member(profile, "legal_name")); !legal.isEmpty()) {
        return legal;
    }
    if (const QString shop = textOf(member(document, "shop_name")); !shop.isEmpty()) {
        return shop;
    }
    return shopName;
}

std::vector<nlohmann::json> objectList(const nlohmann::json& value) {
    std::vector<nlohmann::json> result;
    if (value.is_null()) {
        return result;
    }
    if (!value.is_array()) {
        throw DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
    }
    for (const auto& element : value) {
        result.push_back(objectMap(element));
    }
    return result;
}

std::int64_t amountOf(const nlohmann::json& value) {
    return value.is_null() ? 0 : checkedInt(value, "amount");
}

QString groupedDigits(std::int64_t amount) {
    const QString digits = QString::number(amount < 0 ? -amount : amount);
    QString out;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        // A space goes in where a multiple of three digits remains: 1250000 gets one with six left
        // and one with three left. The test on `i` prevents a leading space in 250000.
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += QLatin1Char(' ');
        }
        out += digits[i];
    }
    return amount < 0 ? QLatin1Char('-') + out : out;
}

std::int64_t quantityOf(const nlohmann::json& value) {
    return checkedInt(value, "quantity", 1, kMaxQuantityMilli);
}

double oneLineSize(const QString& text, const QStringList& families, bool bold, double size, double width,
                   double minimum) {
    // Measured on a 72-dpi image: one pixel is one point. A small margin keeps rounding in the writer from
    // pushing the last character onto a second line.
    QImage canvas(1, 1, QImage::Format_ARGB32);
    // 2835 dots per metre × 0.0254 is about 72 dots per inch.
    canvas.setDotsPerMeterX(2835);
    canvas.setDotsPerMeterY(2835);
    QFont font;
    font.setFamilies(families);
    font.setPointSizeF(size);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    // Hinting could snap glyph widths to whole pixels and distort the measurement.
    font.setHintingPreference(QFont::PreferNoHinting);
    const double natural = QFontMetricsF(font, &canvas).horizontalAdvance(text);
    const double room = width * 0.96;
    // The second test also keeps an empty text from causing a division by zero.
    if (natural <= room || natural <= 0) {
        return size;
    }
    // Width scales with size: at 12 points, a natural width of 240 in a width of 200 (room 192)
    // gives 9.6. A minimum of 10 would win, and the text would then exceed the room.
    return std::max(minimum, size * room / natural);
}

} // namespace tlr::documents
