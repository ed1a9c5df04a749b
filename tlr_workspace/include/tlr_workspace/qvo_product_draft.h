#pragma once

#include <QString>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tlr {

// The marketplace product editor's model: the draft of editable values read from a product form answer, the
// attribute rows and the variations prepared from them, the field checks and the product part of the
// product.save command. No widgets: the editor dialog draws and edits it.

// ---- Attributes, variations and description markup ----

// Trimmed, lower-cased, the usual Latin accents folded ("Œuvre" → "oeuvre"), runs of white space as "-".
QString qvoAttributeKey(const QString& text);
// The combinations of the variation attributes among these descriptions, the first attribute varying
// slowest; at most 50. Throws DomainError "attributes" or "variations_limit".
std::vector<nlohmann::json> qvoVariationCombinations(const std::vector<nlohmann::json>& descriptions);
// The combination's keys in ascending UTF-16 order, written as compact JSON with non-ASCII characters raw.
std::string qvoVariationSignature(const nlohmann::json& combination);

// The media ids of the description's image tags, each once, in the order of first appearance.
std::vector<std::int64_t> qvoDescriptionImageIds(const QString& description);
// The description without the image tags of that media id; paragraphs and line breaks stay.
QString qvoRemoveDescriptionImage(const QString& description, std::int64_t mediaId);
// `<p><img data-qvo-media-id="12" class="wp-image-12" /></p>`.
QString qvoDescriptionImageHtml(std::int64_t mediaId);
inline constexpr std::size_t kQvoDescriptionImageLimit = 24;

// ---- Number grammars (every pattern matches the whole text) ----

// The text trimmed with every "," read as ".": how amounts and measurements travel.
QString qvoSentDecimal(const QString& text);
// `[0-9]+(\.[0-9]+)?` once trimmed and "," read as "." (no exponent, sign, "inf" or hexadecimal).
bool qvoDecimal(const QString& text);
// `-?[0-9]+` once trimmed, within 64 bits.
std::optional<std::int64_t> qvoWholeNumber(const QString& text);
// Empty (no value) or 1 to 9 digits, optionally "." or "," and 1 to 3 digits; else "Poids ou dimensions
// invalides." (French).
std::optional<QString> qvoMeasurementProblem(const QString& text);
// A received value as a field shows it: a text itself, an integer in decimal, another number in its shortest
// round-trip form ("19.9"), the empty text when absent or null.
QString qvoTextForm(const nlohmann::json& value);

// ---- The draft ----

struct QvoAttributeRow {
    QString name;            // the attribute's taxonomy
    nlohmann::json original; // the entry as received, an empty object for a row added in the form
    QString values;          // one value per line (or separated by "|")
};

// One editable variation.
struct QvoVariation {
    nlohmann::json original;
    QString title;
    nlohmann::json attributes = nlohmann::json::object();
    std::int64_t variationId = 0;
    std::int64_t imageId = 0;
    std::int64_t shippingClass = 0;
    // "weight", "length", "width", "height", "vendor_regular_amount", "stock_quantity", "vendor_sale_amount",
    // "sale_from", "sale_to".
    std::map<std::string, QString> texts;
    bool manageStock = false;
    std::string stockStatus = "instock";
    nlohmann::json downloads = nlohmann::json::array();
    bool downloadsChanged = false;
    bool promoEnabled = false;
};
using QvoVariationPtr = std::shared_ptr<QvoVariation>;

// What a preparation of the variants would do.
struct QvoPreparation {
    std::vector<nlohmann::json> combinations;
    // Some current variation would be taken out: the user confirms first.
    bool dropsSome = false;
};

// A field check that failed: the field ("title", "category_id", "attribute:<row>", "variation:<index>:<key>")
// and its French message.
struct QvoFieldProblem {
    std::string field;
    QString message;
};

class QvoProductDraft {
public:
    // Loads the form answer; a value of the wrong type fails DomainError "invalid_json".
    explicit QvoProductDraft(nlohmann::json form);

    const nlohmann::json& form() const { return _form; }
    bool _new() const { return _original.empty(); }
    bool extended() const { return _editorVersion >= 2; }
    bool digital() const { return virtual_ || downloadable; }
    std::int64_t editorVersion() const { return _editorVersion; }

    QString text(const std::string& key) const;
    void setText(const std::string& key, const QString& value) { _texts[key] = value; }

    std::vector<nlohmann::json> _attributes() const;
    QString _attributeSignature() const;
    QvoVariationPtr _variation(const nlohmann::json& received) const;
    static nlohmann::json _existingDownloads(const nlohmann::json& object);
    // The taxonomies a row's selector offers, in order, with their labels.
    std::vector<std::pair<QString, QString>> _attributeOptions(std::size_t row) const;
    void _addAttribute();
    void removeAttribute(std::size_t row);
    bool attributesPrepared() const { return _preparedSignature == _attributeSignature(); }

    // Preparation of the variants, in two steps around the confirmation.
    QvoPreparation planPreparation() const;
    void applyPreparation(const QvoPreparation& plan);
    // Moves a variation to the removed ones.
    void removeVariation(const QvoVariationPtr& variation);

    // Whether the stock quantity will travel (product, or one variation) under the stock rule.
    bool stockQuantitySent(bool stockAllowed) const;
    bool stockQuantitySent(const QvoVariation& variation, bool stockAllowed) const;
    // Every field check of the form, in the form's order.
    std::vector<QvoFieldProblem> problems(bool stockAllowed) const;

    // The product part of product.save; a stock or wholesale text that is not a whole number throws (not a
    // DomainError: the field checks run first).
    nlohmann::json _patch(bool stockAllowed) const;
    nlohmann::json _variationPatch(const QvoVariation& variation, bool stockAllowed) const;

    // ---- Draft values, named by the key they edit ----
    nlohmann::json _original;
    std::string _type = "simple";
    std::string _status = "pending";
    std::int64_t _cover = 0;
    std::vector<std::int64_t> _gallery;
    std::optional<std::int64_t> categoryId;
    std::optional<std::int64_t> brandId;
    bool virtual_ = false;
    bool downloadable = false;
    bool manageStock = false;
    std::int64_t videoAttachmentId = 0;
    nlohmann::json downloads = nlohmann::json::array();
    bool _downloadsChanged = false;
    std::string _stockStatus = "instock";
    std::string visibility = "visible";
    std::string taxStatus = "taxable";
    std::string taxClass;
    std::int64_t shippingClass = 0;
    bool enableReviews = true;
    bool promoEnabled = false;
    bool lotDiscountEnabled = false;

    std::map<std::string, QString> _texts;
    std::vector<QvoAttributeRow> _attributeRows;
    std::vector<QvoAttributeRow> _removedAttributeRows;
    QString _loadedSignature;
    QString _preparedSignature;
    std::vector<QvoVariationPtr> _variations;
    std::vector<QvoVariationPtr> _removedVariations;

private:
    nlohmann::json _form;
    std::int64_t _editorVersion = 0;
};

// The keys of the draft's text fields, in the order the form creates them.
const std::vector<std::string>& qvoProductTextKeys();

} // namespace tlr
