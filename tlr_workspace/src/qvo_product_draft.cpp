/*
 * Holds an editable copy of a product received as JSON and turns the edits back into a patch. The
 * constructor reads the form into plain fields, texts, attribute rows and variations, and keeps
 * the received product in _original as the baseline for later comparisons. Attribute edits reach
 * the variations through planPreparation and then applyPreparation, which match combinations to
 * variations by signature and set unmatched ones aside in _removedVariations. problems must come
 * back empty before _patch is built, and both use stockQuantitySent so that a quantity is checked
 * exactly when it is sent.
 */
#include "tlr_workspace/qvo_product_draft.h"

#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

#include <QRegularExpression>

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>

namespace tlr {

namespace {

using nlohmann::json;

constexpr const char* kInvalidJson = TLR_TR("Les données reçues sont dans un format incorrect.");
constexpr const char* kDistinct = TLR_TR("Renseignez des attributs distincts et leurs valeurs.");
constexpr const char* kNoAttributes = TLR_TR("Renseignez les attributs et leurs valeurs.");
constexpr const char* kVariationsLimit = TLR_TR("Cinquante variantes maximum.");
constexpr const char* kMeasurement = TLR_TR("Poids ou dimensions invalides.");
constexpr const char* kRequired = TLR_TR("Champ obligatoire.");
constexpr const char* kInvalidNumber = TLR_TR("Nombre invalide.");
constexpr const char* kWholeNumber = TLR_TR("Entier attendu.");
constexpr const char* kWholesale = TLR_TR("Saisissez un entier positif dans la limite autorisée.");
constexpr const char* kCategory = TLR_TR("Sélectionnez une catégorie.");
constexpr const char* kAttribute = TLR_TR("Sélectionnez un attribut.");

[[noreturn]] void invalidJson() {
    throw DomainError("invalid_json", kInvalidJson);
}

bool absent(const json& value) {
    return value.is_null();
}

// The fallback replaces null or missing values and nothing else. An empty string is kept as it is,
// and a value of another type is refused rather than replaced.
std::string textOr(const json& object, const char* key, const char* fallback) {
    const json& value = member(object, key);
    if (absent(value)) {
        return fallback;
    }
    if (!value.is_string()) {
        invalidJson();
    }
    return value.get<std::string>();
}

std::optional<std::int64_t> optionalInteger(const json& object, const char* key) {
    const json& value = member(object, key);
    if (absent(value)) {
        return std::nullopt;
    }
    if (!value.is_number_integer()) {
        invalidJson();
    }
    // The JSON library can hold a non-negative number as unsigned 64-bit. Without this test
    // 9223372036854775808 would turn negative in the signed read below.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
        invalidJson();
    }
    return value.get<std::int64_t>();
}

std::int64_t integerOr(const json& object, const char* key, std::int64_t fallback) {
    return optionalInteger(object, key).value_or(fallback);
}

// Unlike textOr, this accepts any JSON type: the number 12 and the string "12" both give "12".
// Prices and sizes can therefore arrive in either form.
QString textFormOr(const json& object, const char* key, const char* fallback) {
    const json& value = member(object, key);
    return absent(value) ? QString::fromUtf8(fallback) : qvoTextForm(value);
}

// A received value for the "differs" rules: absent reads as null.
const json& received(const json& object, const char* key) {
    return member(object, key);
}

// A received text for the rules that read an absent value as empty.
json receivedOrEmpty(const json& object, const char* key) {
    const json& value = member(object, key);
    return absent(value) ? json("") : value;
}

json textJson(const QString& text) {
    return json(toUtf8(text));
}

// Used while building a patch, after problems has checked the same text under the same conditions.
// Unreadable text throws std::invalid_argument rather than a DomainError, because it means that
// check was skipped.
std::int64_t wholeOrThrow(const QString& text) {
    const auto value = qvoWholeNumber(text);
    if (!value) {
        throw std::invalid_argument("not a whole number");
    }
    return *value;
}

// _variation creates one entry in texts for each of these keys. The checks and the patch read them
// with at(), which throws on a key missing from this list.
const std::vector<std::string>& variationTextKeys() {
    static const std::vector<std::string> keys{"vendor_regular_amount",
                                               "stock_quantity",
                                               "vendor_sale_amount",
                                               "sale_from",
                                               "sale_to",
                                               "weight",
                                               "length",
                                               "width",
                                               "height"};
    return keys;
}

const std::vector<std::string>& measurementKeys() {
    static const std::vector<std::string> keys{"weight", "length", "width", "height"};
    return keys;
}

json downloadsOf(const json& object) {
    return QvoProductDraft::_existingDownloads(object);
}

// Ids start at 1. Zero and digits too long for 64 bits both give nullopt.
std::optional<std::int64_t> parseId(const QString& digits) {
    bool ok = false;
    const qlonglong value = digits.toLongLong(&ok);
    if (!ok || value < 1) {
        return std::nullopt;
    }
    return std::int64_t(value);
}

const QRegularExpression& imageTagPattern() {
    // The word boundary keeps out longer tag names that merely begin with img. The match runs to
    // the first closing bracket.
    static const QRegularExpression pattern(QStringLiteral("<img\\b[^>]*>"), QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

const QRegularExpression& imageIdPattern() {
    // Accepts two markers, the data attribute and the class, so wp-image-12 gives 12. The first
    // digit must be 1 to 9, which rules out 0 and leading zeros.
    static const QRegularExpression pattern(
        QStringLiteral("(?:data-qvo-media-id\\s*=\\s*[\"']|\\bwp-image-)([1-9][0-9]*)"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// The id of one tag: the first marker followed by digits; none when those digits go beyond 64 bits.
std::optional<std::int64_t> tagId(const QString& tag) {
    const QRegularExpressionMatch match = imageIdPattern().match(tag);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return parseId(match.captured(1));
}

// A description's key: its own, else the folded taxonomy.
std::string descriptionKey(const json& description) {
    const json& ownKey = member(description, "key");
    return ownKey.is_string() ? ownKey.get<std::string>()
                              : toUtf8(qvoAttributeKey(qvoTextForm(member(description, "taxonomy"))));
}

// Anchoring makes the pattern cover the whole text. Without it "12a" would pass a test for digits.
bool fullMatch(const QString& pattern, const QString& text) {
    const QRegularExpression expression(QRegularExpression::anchoredPattern(pattern));
    return expression.match(text).hasMatch();
}

} // namespace

// ---- Attributes and variations ----

QString qvoAttributeKey(const QString& text) {
    // Lowercasing comes first because the groups below list lowercase letters alone. " Taille Été
    // " becomes "taille été", then "taille ete", and finally "taille-ete".
    QString key = text.trimmed().toLower();
    static const std::vector<std::pair<QString, QString>> groups{
        {QStringLiteral("àáâãäå"), QStringLiteral("a")}, {QStringLiteral("ç"), QStringLiteral("c")},
        {QStringLiteral("èéêë"), QStringLiteral("e")},   {QStringLiteral("ìíîï"), QStringLiteral("i")},
        {QStringLiteral("ñ"), QStringLiteral("n")},      {QStringLiteral("òóôõö"), QStringLiteral("o")},
        {QStringLiteral("ùúûü"), QStringLiteral("u")},   {QStringLiteral("ýÿ"), QStringLiteral("y")},
        {QStringLiteral("œ"), QStringLiteral("oe")},     {QStringLiteral("æ"), QStringLiteral("ae")}};
    for (const auto& [letters, replacement] : groups) {
        for (const QChar letter : letters) {
            key.replace(letter, replacement);
        }
    }
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    // A run of several spaces becomes a single hyphen, so spacing differences do not produce
    // different keys.
    key.replace(spaces, QStringLiteral("-"));
    return key;
}

// Builds the product of all attribute values, one attribute at a time, with the last attribute
// varying fastest. Two colours and three sizes give 2, then 6 combinations. An attribute takes
// part unless its variation flag is an explicit false.
std::vector<json> qvoVariationCombinations(const std::vector<json>& descriptions) {
    // The single empty object is the neutral start. With an empty list the loop over combinations
    // would have nothing to extend and the result would stay empty.
    std::vector<json> combinations{json::object()};
    std::set<std::string> used;
    bool any = false;
    for (const json& description : descriptions) {
        if (member(description, "variation") == false) {
            continue;
        }
        any = true;
        const std::string key = descriptionKey(description);
        const json& values = member(description, "values");
        const std::size_t count = values.is_array() ? values.size() : 0;
        // Keys become the member names of a combination, so a repeated one would overwrite the
        // earlier value. Values that are not an array count as 0 and are refused here too.
        if (key.empty() || used.contains(key) || count == 0 || count > 25 ||
            !fullMatch(QStringLiteral("[a-z0-9_%\\-]+(?:[a-z0-9_%_\\-]*)"), toQString(key))) {
            throw DomainError("attributes", kDistinct);
        }
        used.insert(key);
        // Tested before anything is built, so the list stays at 50 or fewer: 10 combinations times
        // 5 values passes, times 6 throws.
        if (combinations.size() * count > 50) {
            throw DomainError("variations_limit", kVariationsLimit);
        }
        const json& slugs = member(description, "value_slugs");
        std::vector<json> next;
        next.reserve(combinations.size() * count);
        for (const json& combination : combinations) {
            for (const json& value : values) {
                json copy = combination;
                // Slugs are looked up under the value's text form. The combination stores the slug
                // when there is one and the value itself otherwise.
                const std::string name = toUtf8(qvoTextForm(value));
                const json& slug = slugs.is_object() ? member(slugs, name.c_str()) : json();
                copy[key] = toUtf8(slug.is_null() ? toQString(name) : qvoTextForm(slug));
                next.push_back(std::move(copy));
            }
        }
        combinations = std::move(next);
    }
    // Without this the caller would receive the lone empty object and take it for a real
    // combination.
    if (!any) {
        throw DomainError("attributes", kNoAttributes);
    }
    return combinations;
}

// Gives equal text for equal combinations whatever order their keys were stored in, so signatures
// can be compared or used as map keys. Values keep their JSON type, so the number 1 and the string
// "1" differ. Anything but an object gives "{}".
std::string qvoVariationSignature(const json& combination) {
    // The entries point into the combination instead of copying its values, which is enough
    // because they do not outlive this call.
    std::vector<std::pair<QString, const json*>> entries;
    if (combination.is_object()) {
        for (auto it = combination.begin(); it != combination.end(); ++it) {
            entries.emplace_back(toQString(it.key()), &it.value());
        }
    }
    // UTF-16 code-unit order, which QString's ordering is.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "{";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        // The replace handler matters for text that is not valid UTF-8: the default handler would
        // throw, while this one substitutes the bad bytes.
        out += json(toUtf8(entries[i].first)).dump(-1, ' ', false, json::error_handler_t::replace);
        out.push_back(':');
        out += entries[i].second->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    out.push_back('}');
    return out;
}

// ---- Description markup ----

std::vector<std::int64_t> qvoDescriptionImageIds(const QString& description) {
    // Ids are listed in the order they first appear, without repeats. Image tags that carry no
    // readable id are passed over.
    std::vector<std::int64_t> ids;
    auto tags = imageTagPattern().globalMatch(description);
    while (tags.hasNext()) {
        const auto id = tagId(tags.next().captured(0));
        if (id && std::find(ids.begin(), ids.end(), *id) == ids.end()) {
            ids.push_back(*id);
        }
    }
    return ids;
}

// Copies the text between the matching tags, so each tag with this id goes, not just the first.
// The markup around a tag stays, and the paragraph that qvoDescriptionImageHtml puts around an
// image is left behind empty.
QString qvoRemoveDescriptionImage(const QString& description, std::int64_t mediaId) {
    QString out;
    qsizetype last = 0;
    auto tags = imageTagPattern().globalMatch(description);
    while (tags.hasNext()) {
        const auto match = tags.next();
        // A tag without an id gives nullopt, which does not equal any number, so such an image is
        // kept.
        if (tagId(match.captured(0)) == mediaId) {
            out += description.mid(last, match.capturedStart(0) - last);
            last = match.capturedEnd(0);
        }
    }
    out += description.mid(last);
    return out;
}

QString qvoDescriptionImageHtml(std::int64_t mediaId) {
    const QString id = QString::number(mediaId);
    // Writes both markers that imageIdPattern looks for, so an image inserted here is found again
    // by qvoDescriptionImageIds and can be removed by its id.
    return QStringLiteral("<p><img data-qvo-media-id=\"") + id + QStringLiteral("\" class=\"wp-image-") + id +
           QStringLiteral("\" /></p>");
}

// ---- Numbers ----

QString qvoSentDecimal(const QString& text) {
    // " 12,50 " becomes "12.50". Each comma is replaced, so "1,234,5" becomes "1.234.5", which
    // qvoDecimal then refuses.
    QString copy = text;
    copy.replace(QLatin1Char(','), QLatin1Char('.'));
    return copy.trimmed();
}

// Needs digits on both sides of the separator and allows no sign: "12" and "12,5" pass, while
// "5.", ".5", "-1" and empty text fail.
bool qvoDecimal(const QString& text) {
    return fullMatch(QStringLiteral("[0-9]+(\\.[0-9]+)?"), qvoSentDecimal(text));
}

// A leading minus is allowed, so "-3" gives -3, but "3.0" gives nullopt. Digits beyond 64 bits
// pass the pattern and are then refused by the conversion.
std::optional<std::int64_t> qvoWholeNumber(const QString& text) {
    const QString trimmed = text.trimmed();
    if (!fullMatch(QStringLiteral("-?[0-9]+"), trimmed)) {
        return std::nullopt;
    }
    bool ok = false;
    const qlonglong value = trimmed.toLongLong(&ok);
    if (!ok) {
        return std::nullopt;
    }
    return std::int64_t(value);
}

// Empty text is valid because a measurement is optional. "12,345" passes, but "12.3456" has too
// many decimals and a number of ten digits is too long.
std::optional<QString> qvoMeasurementProblem(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || fullMatch(QStringLiteral("[0-9]{1,9}(?:[.,][0-9]{1,3})?"), trimmed)) {
        return std::nullopt;
    }
    return QString::fromUtf8(kMeasurement);
}

QString qvoTextForm(const json& value) {
    if (value.is_null()) {
        return {};
    }
    if (value.is_string()) {
        return toQString(value.get<std::string>());
    }
    // Must come before the signed test: is_number_integer is also true for unsigned values, and
    // reading a large one as signed would change it.
    if (value.is_number_unsigned()) {
        return QString::number(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return QString::number(value.get<std::int64_t>());
    }
    // Decimals, booleans, arrays and objects end up as compact JSON text, so 12.5 gives "12.5" and
    // true gives "true".
    return toQString(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The constructor fills _texts from this list. A key absent from it reads as empty text
// everywhere, because text() does not report unknown keys.
const std::vector<std::string>& qvoProductTextKeys() {
    static const std::vector<std::string> keys{"title",
                                               "sku",
                                               "short_description",
                                               "description",
                                               "tags_text",
                                               "weight",
                                               "length",
                                               "width",
                                               "height",
                                               "purchase_note",
                                               "vendor_regular_amount",
                                               "vendor_sale_amount",
                                               "sale_from",
                                               "sale_to",
                                               "stock_quantity",
                                               "lot_discount_quantity",
                                               "lot_discount_amount"};
    return keys;
}

// ---- Loading ----

QvoProductDraft::QvoProductDraft(json form) : _form(std::move(form)) {
    if (!_form.is_object()) {
        invalidJson();
    }
    // Edits go into the separate fields below, so this stays the received state that _patch
    // measures changes against.
    _original = qvoOptionalObject(member(_form, "product"));
    const json& version = member(_form, "editor_version");
    // A version that is missing or of the wrong type reads as 0 instead of being refused like
    // other malformed values.
    _editorVersion = version.is_number_integer() ? version.get<std::int64_t>() : 0;

    const json& p = _original;
    _type = textOr(p, "type", "simple");
    // Two states are possible after loading: "draft" stays, and anything else, "publish" included,
    // becomes "pending". _patch sends the result on every save.
    _status = textOr(p, "status", "pending") == "draft" ? "draft" : "pending";
    _cover = integerOr(p, "featured_image_id", 0);
    const json& gallery = member(p, "gallery_ids");
    // A missing gallery is an empty one, but a gallery of the wrong type, or one entry that is not
    // an integer, rejects the whole form.
    if (!absent(gallery)) {
        if (!gallery.is_array()) {
            invalidJson();
        }
        for (const json& id : gallery) {
            if (!id.is_number_integer()) {
                invalidJson();
            }
            _gallery.push_back(id.get<std::int64_t>());
        }
    }
    categoryId = optionalInteger(p, "category_id");
    brandId = optionalInteger(p, "brand_id");
    // This flag and the two after it turn on for a real JSON true alone, so a missing key, 1 or
    // "true" leaves them off.
    virtual_ = member(p, "virtual") == true;
    downloadable = member(p, "downloadable") == true;
    manageStock = member(p, "manage_stock") == true;
    videoAttachmentId = integerOr(p, "video_attachment_id", 0);
    downloads = downloadsOf(p);
    _stockStatus = textOr(p, "stock_status", "instock");
    visibility = textOr(p, "visibility", "visible");
    taxStatus = textOr(p, "tax_status", "taxable");
    taxClass = textOr(p, "tax_class", "");
    shippingClass = integerOr(p, "shipping_class", 0);
    // The comparison is the other way round from the flags above: reviews are on unless the
    // received value is an explicit false.
    enableReviews = member(p, "enable_reviews") != false;
    const json& price = qvoOptionalObject(member(p, "price_calc"));
    const json& lot = qvoOptionalObject(member(p, "lot_discount"));
    promoEnabled = member(price, "promo_enabled") == true;
    lotDiscountEnabled = member(lot, "enabled") == true;

    for (const std::string& key : qvoProductTextKeys()) {
        QString value;
        // The draft uses one flat set of keys while the received product is nested. The two prices
        // come from price_calc and the two lot values from lot_discount.
        if (key == "vendor_regular_amount") {
            value = textFormOr(price, "regular_amount", "");
        } else if (key == "vendor_sale_amount") {
            value = textFormOr(price, "sale_amount", "");
        } else if (key == "stock_quantity") {
            // stockQuantitySent uses the same "0" as its fallback, so a product received without a
            // quantity does not look edited.
            value = textFormOr(p, "stock_quantity", "0");
        } else if (key == "lot_discount_quantity") {
            value = textFormOr(lot, "quantity", "");
        } else if (key == "lot_discount_amount") {
            // The percentage wins over the amount when both are present. _patch repeats this
            // choice when it compares, and the two must stay alike or an untouched discount would
            // be sent as a change.
            value = absent(member(lot, "percent")) ? textFormOr(lot, "amount", "") : textFormOr(lot, "percent", "");
        } else {
            value = textFormOr(p, key.c_str(), "");
        }
        _texts[key] = value;
    }

    const json& attributes = member(p, "attributes");
    if (!absent(attributes)) {
        if (!attributes.is_array()) {
            invalidJson();
        }
        for (const json& entry : attributes) {
            if (!entry.is_object()) {
                invalidJson();
            }
            QStringList values;
            const json& list = member(entry, "values");
            if (!absent(list)) {
                if (!list.is_array()) {
                    invalidJson();
                }
                for (const json& value : list) {
                    values << qvoTextForm(value);
                }
            }
            // The values become one editable text with a value per line, which _attributes splits
            // again. The received entry is kept beside it for the key, slugs and flags that the
            // text cannot hold.
            _attributeRows.push_back({qvoTextForm(member(entry, "taxonomy")), entry, values.join(QLatin1Char('\n'))});
        }
    }
    // Has to follow the loop above, because the signature is computed from the rows. The loaded
    // signature tells later whether the attributes were edited, and the prepared one records the
    // rows that the variation list was last built for.
    _loadedSignature = _attributeSignature();
    _preparedSignature = _loadedSignature;

    const json& variations = member(p, "variations");
    if (!absent(variations)) {
        if (!variations.is_array()) {
            invalidJson();
        }
        for (const json& entry : variations) {
            if (!entry.is_object()) {
                invalidJson();
            }
            _variations.push_back(_variation(entry));
        }
    }
}

QString QvoProductDraft::text(const std::string& key) const {
    const auto found = _texts.find(key);
    return found == _texts.end() ? QString() : found->second;
}

// Keeps the id and name of each file and drops its other members, so a list sent back carries just
// those two.
json QvoProductDraft::_existingDownloads(const json& object) {
    json entries = json::array();
    const json& list = member(object, "downloads");
    if (absent(list)) {
        return entries;
    }
    if (!list.is_array()) {
        invalidJson();
    }
    for (const json& entry : list) {
        if (!entry.is_object()) {
            invalidJson();
        }
        entries.push_back({{"id", member(entry, "id")}, {"name", member(entry, "name")}});
    }
    return entries;
}

// Serves both received variations and the ones applyPreparation creates. A new one holds just
// attributes and a title, so its id falls back to 0, which marks it as new in the checks and in
// the patch.
QvoVariationPtr QvoProductDraft::_variation(const json& received) const {
    if (!received.is_object()) {
        invalidJson();
    }
    // Shared because the same object moves between the listed and the removed variations with its
    // edits intact, and is recognised by its pointer.
    auto v = std::make_shared<QvoVariation>();
    v->original = received;
    const json& title = member(received, "title");
    v->title = qvoTextForm(title);
    v->attributes = qvoOptionalObject(member(received, "attributes"));
    v->variationId = integerOr(received, "variation_id", 0);
    v->imageId = integerOr(received, "image_id", 0);
    v->shippingClass = integerOr(received, "shipping_class", 0);
    const json& price = qvoOptionalObject(member(received, "price_calc"));
    for (const std::string& key : variationTextKeys()) {
        QString value;
        if (key == "vendor_regular_amount") {
            value = textFormOr(price, "regular_amount", "");
        } else if (key == "vendor_sale_amount") {
            value = textFormOr(price, "sale_amount", "");
        } else if (key == "stock_quantity") {
            value = textFormOr(received, "stock_quantity", "0");
        } else {
            value = textFormOr(received, key.c_str(), "");
        }
        v->texts[key] = value;
    }
    v->manageStock = member(received, "manage_stock") == true;
    v->stockStatus = textOr(received, "stock_status", "instock");
    v->downloads = downloadsOf(received);
    v->promoEnabled = member(price, "promo_enabled") == true;
    return v;
}

// ---- Attribute rows ----

std::vector<json> QvoProductDraft::_attributes() const {
    // Reads the rows as they are typed now, so each call reflects the latest edits. Combinations,
    // signatures and the patch all start from this result.
    std::vector<json> out;
    static const QRegularExpression separators(QStringLiteral("[|\\r\\n]"));
    for (const QvoAttributeRow& row : _attributeRows) {
        const QString taxonomy = row.name.trimmed();
        const json& received = member(row.original, "taxonomy");
        // The received key and slugs belong to the received taxonomy. Once the name is changed
        // they no longer apply, and the row gets a key folded from its new name and no slugs.
        const bool same = received.is_string() && toQString(received.get<std::string>()) == taxonomy;
        const json& ownKey = member(row.original, "key");
        json values = json::array();
        std::vector<QString> seen;
        // A bar and a line break both separate values, so "Rouge | Bleu" followed by a line
        // "Rouge" gives Rouge and Bleu. Blanks and exact repeats are dropped, with letter case
        // making a difference.
        for (const QString& piece : row.values.split(separators)) {
            const QString value = piece.trimmed();
            if (value.isEmpty() || std::find(seen.begin(), seen.end(), value) != seen.end()) {
                continue;
            }
            seen.push_back(value);
            values.push_back(toUtf8(value));
        }
        // Both flags are true unless the received value is an explicit false, so a row just added
        // is visible and takes part in variations.
        json description{{"taxonomy", toUtf8(taxonomy)},
                         {"key", same && ownKey.is_string() ? ownKey : json(toUtf8(qvoAttributeKey(row.name)))},
                         {"value_slugs", same && row.original.contains("value_slugs") ? row.original.at("value_slugs")
                                                                                      : json::object()},
                         {"visible", member(row.original, "visible") != false},
                         {"variation", member(row.original, "variation") != false},
                         {"values", values}};
        out.push_back(std::move(description));
    }
    return out;
}

// Describes what counts as an attribute change: taxonomy, both flags and the values in order, as
// in "Taille|true|true|" followed by the values. Key and slugs are left out, so they cannot make
// the rows look edited by themselves. Values cannot contain the separators, since _attributes
// splits on them.
QString QvoProductDraft::_attributeSignature() const {
    QStringList parts;
    for (const json& description : _attributes()) {
        QStringList values;
        for (const json& value : description.at("values")) {
            values << toQString(value.get<std::string>());
        }
        parts << toQString(description.at("taxonomy").get<std::string>()) + QLatin1Char('|') +
                     (description.at("visible") == true ? QStringLiteral("true") : QStringLiteral("false")) +
                     QLatin1Char('|') +
                     (description.at("variation") == true ? QStringLiteral("true") : QStringLiteral("false")) +
                     QLatin1Char('|') + values.join(QLatin1Char('\n'));
    }
    return parts.join(QChar(0));
}

// Lists the taxonomies one row may choose, as pairs of taxonomy and label. Those held by other
// rows are left out, while the row's own choice stays available. An index past the end excludes
// the taxonomies of all rows.
std::vector<std::pair<QString, QString>> QvoProductDraft::_attributeOptions(std::size_t row) const {
    const json& options = member(_form, "options");
    if (!options.is_object()) {
        invalidJson();
    }
    std::set<QString> inUse;
    for (std::size_t i = 0; i < _attributeRows.size(); ++i) {
        if (i != row) {
            inUse.insert(_attributeRows[i].name);
        }
    }
    std::vector<std::pair<QString, QString>> offered;
    const auto has = [&offered](const QString& taxonomy) {
        return std::any_of(offered.begin(), offered.end(), [&](const auto& entry) { return entry.first == taxonomy; });
    };
    const json& list = member(options, "attribute_taxonomies");
    if (!absent(list)) {
        if (!list.is_array()) {
            invalidJson();
        }
        for (const json& entry : list) {
            if (!entry.is_object()) {
                invalidJson();
            }
            const QString taxonomy = qvoTextForm(member(entry, "taxonomy"));
            // A choice needs a taxonomy, and one listed twice by the server is offered once, with
            // its first label.
            if (taxonomy.isEmpty() || inUse.contains(taxonomy) || has(taxonomy)) {
                continue;
            }
            const json& label = member(entry, "label");
            offered.emplace_back(taxonomy, label.is_string() ? qvoTextForm(label) : taxonomy);
        }
    }
    // Adds the taxonomy the row was loaded with when the received list lacks it, so the row can
    // still show and keep its own value.
    if (row < _attributeRows.size()) {
        const json& original = _attributeRows[row].original;
        const QString taxonomy = qvoTextForm(member(original, "taxonomy"));
        if (!taxonomy.isEmpty() && !has(taxonomy)) {
            const json& label = member(original, "label");
            offered.emplace_back(taxonomy, label.is_string() ? qvoTextForm(label) : taxonomy);
        }
    }
    return offered;
}

void QvoProductDraft::_addAttribute() {
    _attributeRows.push_back({QString(), json::object(), QString()});
}

// Later rows move down by one, so an index held from before the call may point to another row. An
// index out of range is ignored.
void QvoProductDraft::removeAttribute(std::size_t row) {
    if (row < _attributeRows.size()) {
        _removedAttributeRows.push_back(_attributeRows[row]);
        _attributeRows.erase(_attributeRows.begin() + std::ptrdiff_t(row));
    }
}

// ---- Preparation ----

QvoPreparation QvoProductDraft::planPreparation() const {
    // Changes nothing in the draft. The result holds the combinations and tells whether applying
    // them would drop a listed variation. Invalid attributes or too many combinations throw from
    // here.
    QvoPreparation plan;
    plan.combinations = qvoVariationCombinations(_attributes());
    // Listed variations must come before removed ones, as in applyPreparation. Both take the first
    // match for a signature, so a listed variation wins over a removed one with the same
    // attributes.
    std::vector<QvoVariationPtr> candidates = _variations;
    candidates.insert(candidates.end(), _removedVariations.begin(), _removedVariations.end());
    for (const auto& candidate : candidates) {
        if (!candidate->attributes.is_object()) {
            invalidJson();
        }
    }
    std::set<std::string> wanted;
    for (const json& combination : plan.combinations) {
        wanted.insert(qvoVariationSignature(combination));
    }
    std::map<std::string, const QvoVariation*> holders;
    for (const auto& candidate : candidates) {
        // emplace keeps the first entry for a signature and ignores later ones, so the map names
        // the variation that will be reused.
        holders.emplace(qvoVariationSignature(candidate->attributes), candidate.get());
    }
    for (const auto& variation : _variations) {
        const std::string signature = qvoVariationSignature(variation->attributes);
        // A listed variation is dropped when no combination wants it, or when an earlier one has
        // the same attributes. With two variations both at size S, the second is dropped. at()
        // cannot throw, because each listed variation was entered above.
        if (!wanted.contains(signature) || holders.at(signature) != variation.get()) {
            plan.dropsSome = true;
        }
    }
    return plan;
}

// The plan must come from the rows as they stand now. The descriptions are read again here, and
// titles look up their keys in the planned combinations, so rows edited in between would give
// titles with missing parts.
void QvoProductDraft::applyPreparation(const QvoPreparation& plan) {
    std::vector<QvoVariationPtr> candidates = _variations;
    candidates.insert(candidates.end(), _removedVariations.begin(), _removedVariations.end());
    std::vector<QvoVariationPtr> list;
    const std::vector<json> descriptions = _attributes();
    for (const json& combination : plan.combinations) {
        const std::string signature = qvoVariationSignature(combination);
        const auto found = std::find_if(candidates.begin(), candidates.end(), [&](const QvoVariationPtr& c) {
            return qvoVariationSignature(c->attributes) == signature;
        });
        // The existing object is reused, so its id, prices and other edits survive. This also
        // brings back a variation removed earlier when its combination is wanted again.
        if (found != candidates.end()) {
            list.push_back(*found);
            continue;
        }
        // The title lists the values in the attributes' order, as the combination was built.
        QStringList values;
        for (const json& description : descriptions) {
            // The same rule as in qvoVariationCombinations, because an attribute left out there
            // has no value in the combination. Colour Rouge and size M give "Rouge / M".
            if (member(description, "variation") != false) {
                values << qvoTextForm(member(combination, descriptionKey(description).c_str()));
            }
        }
        list.push_back(_variation(json{{"attributes", combination}, {"title", toUtf8(values.join(" / "))}}));
    }
    std::vector<QvoVariationPtr> removed;
    // Rebuilt from all candidates rather than appended to, so a variation that was brought back
    // leaves the removed list and its id is no longer sent for deletion.
    for (const auto& candidate : candidates) {
        if (std::find(list.begin(), list.end(), candidate) == list.end()) {
            removed.push_back(candidate);
        }
    }
    _removedVariations = std::move(removed);
    _variations = std::move(list);
    // Taken last, once the list matches the rows, so that a later difference means the rows were
    // edited after this preparation.
    _preparedSignature = _attributeSignature();
}

// The variation is set aside, not discarded: applyPreparation can restore it, and _patch reads its
// id for the deletions. One that is not in the list is ignored.
void QvoProductDraft::removeVariation(const QvoVariationPtr& variation) {
    const auto found = std::find(_variations.begin(), _variations.end(), variation);
    if (found != _variations.end()) {
        _removedVariations.push_back(*found);
        _variations.erase(found);
    }
}

// ---- Checks ----

bool QvoProductDraft::stockQuantitySent(bool stockAllowed) const {
    // The quantity goes out when stock is managed and the product is new, the managing flag
    // changed or the text differs. With managed stock received at 5, "5" is not sent and "6" is.
    if (!stockAllowed || !manageStock) {
        return false;
    }
    return _new() || json(manageStock) != received(_original, "manage_stock") ||
           text("stock_quantity") != textFormOr(_original, "stock_quantity", "0");
}

bool QvoProductDraft::stockQuantitySent(const QvoVariation& v, bool stockAllowed) const {
    if (!stockAllowed || !v.manageStock) {
        return false;
    }
    // The same rule as for the product, with an id of 0 standing for a new variation.
    return v.variationId == 0 || json(v.manageStock) != received(v.original, "manage_stock") ||
           v.texts.at("stock_quantity") != textFormOr(v.original, "stock_quantity", "0");
}

// Collects all problems instead of stopping at the first. Field names are a plain key,
// "attribute:" with a row index, or "variation:" with an index and a key, as in
// "variation:0:weight". The indexes refer to the current lists, so they go stale when a row or
// variation is added or removed.
std::vector<QvoFieldProblem> QvoProductDraft::problems(bool stockAllowed) const {
    std::vector<QvoFieldProblem> out;
    const auto add = [&out](std::string field, const char* message) {
        out.push_back({std::move(field), QString::fromUtf8(message)});
    };
    if (text("title").trimmed().isEmpty()) {
        add("title", kRequired);
    }
    if (!categoryId || *categoryId < 1) {
        add("category_id", kCategory);
    }
    const bool simple = _type == "simple";
    const auto requiredAmount = [&](const std::string& key) {
        const QString value = text(key);
        // Empty and unreadable amounts get different messages, and a field is reported once at
        // most.
        if (value.trimmed().isEmpty()) {
            add(key, kRequired);
        } else if (!qvoDecimal(value)) {
            add(key, kInvalidNumber);
        }
    };
    if (simple) {
        requiredAmount("vendor_regular_amount");
        if (promoEnabled) {
            requiredAmount("vendor_sale_amount");
        }
        if (extended() && lotDiscountEnabled) {
            const auto inRange = [&](const std::string& key, std::int64_t max) {
                const QString value = text(key).trimmed();
                // toLongLong overwrites ok, so digits too long for 64 bits fail like other bad
                // text. Both bounds are allowed: with a maximum of 100, "1" and "100" pass while
                // "0" and "101" do not.
                bool ok = fullMatch(QStringLiteral("[0-9]+"), value);
                const qlonglong number = ok ? value.toLongLong(&ok) : 0;
                if (!ok || number < 1 || number > max) {
                    add(key, kWholesale);
                }
            };
            inRange("lot_discount_quantity", 9'000'000);
            inRange("lot_discount_amount", 100);
        }
    }
    if (_type == "variable" && (_new() || extended())) {
        for (std::size_t i = 0; i < _attributeRows.size(); ++i) {
            if (_attributeRows[i].name.trimmed().isEmpty()) {
                add("attribute:" + std::to_string(i), kAttribute);
            }
        }
    }
    // An unreadable quantity that will not be sent is not reported, so it cannot block a save that
    // does not use it.
    if (stockQuantitySent(stockAllowed) && !qvoWholeNumber(text("stock_quantity"))) {
        add("stock_quantity", kWholeNumber);
    }
    if (!digital()) {
        for (const std::string& key : measurementKeys()) {
            if (qvoMeasurementProblem(text(key))) {
                add(key, kMeasurement);
            }
        }
    }
    if (_type == "variable") {
        for (std::size_t i = 0; i < _variations.size(); ++i) {
            const QvoVariation& v = *_variations[i];
            const std::string prefix = "variation:" + std::to_string(i) + ":";
            // An empty price is refused as well, because qvoDecimal needs at least one digit.
            if (!qvoDecimal(v.texts.at("vendor_regular_amount"))) {
                add(prefix + "vendor_regular_amount", kInvalidNumber);
            }
            if (v.promoEnabled && !qvoDecimal(v.texts.at("vendor_sale_amount"))) {
                add(prefix + "vendor_sale_amount", kInvalidNumber);
            }
            if (stockQuantitySent(v, stockAllowed) && !qvoWholeNumber(v.texts.at("stock_quantity"))) {
                add(prefix + "stock_quantity", kWholeNumber);
            }
            // The same condition decides in _variationPatch whether measurements are sent, so the
            // two must change together.
            if (extended() && !digital()) {
                for (const std::string& key : measurementKeys()) {
                    if (qvoMeasurementProblem(v.texts.at(key))) {
                        add(prefix + key, kMeasurement);
                    }
                }
            }
        }
    }
    return out;
}

// ---- Patch ----

json QvoProductDraft::_patch(bool stockAllowed) const {
    // A new product sends nearly all its fields. An existing one sends its id, revision, type and
    // status, and otherwise mostly what differs from _original. An unreadable whole number throws,
    // so problems has to be checked first.
    const bool isNew = _new();
    const json& p = _original;
    json out = json::object();
    out["product_id"] = optionalInteger(p, "product_id").value_or(0);
    if (!isNew) {
        out["expected_revision"] = member(_form, "revision");
    }
    out["product_type"] = _type;
    out["post_status"] = _status;
    // The received flag is read the way the constructor reads it, so a missing one counts as false
    // and does not look like a change.
    if (isNew || virtual_ != (member(p, "virtual") == true)) {
        out["virtual"] = virtual_;
    }
    if (isNew || downloadable != (member(p, "downloadable") == true)) {
        out["downloadable"] = downloadable;
    }
    const bool simple = _type == "simple";
    // An edited list is sent whatever the product type. For a new product without edits the list
    // goes out just when it is simple, since the files of a variable product sit on its
    // variations.
    if (_downloadsChanged || (isNew && downloadable && simple)) {
        out["downloads"] = downloads;
    }
    if (videoAttachmentId != integerOr(p, "video_attachment_id", 0)) {
        out["video_attachment_id"] = videoAttachmentId;
    }
    const std::vector<std::pair<const char*, json>> choices{{"visibility", visibility},
                                                            {"tax_status", taxStatus},
                                                            {"tax_class", taxClass},
                                                            {"enable_reviews", enableReviews}};
    for (const auto& [key, value] : choices) {
        // Compared with the raw received value, not with the loaded default. A product received
        // without visibility was loaded as "visible", which differs from null, so the default is
        // sent.
        if (isNew || value != received(p, key)) {
            out[key] = value;
        }
    }
    if (!digital() && (isNew || json(shippingClass) != received(p, "shipping_class"))) {
        out["shipping_class"] = shippingClass;
    }
    for (const char* key : {"title", "sku", "short_description", "description", "tags_text", "purchase_note"}) {
        const QString value = text(key);
        if (isNew || value != textFormOr(p, key, "")) {
            out[key] = toUtf8(value);
        }
    }
    if (!digital()) {
        for (const std::string& key : measurementKeys()) {
            // Converted before the comparison, so typing "1,5" over a received "1.5" is no change.
            const QString value = qvoSentDecimal(text(key));
            if (isNew || value != textFormOr(p, key.c_str(), "")) {
                out[key] = toUtf8(value);
            }
        }
    }
    if (isNew || json(categoryId ? json(*categoryId) : json()) != received(p, "category_id")) {
        out["category_id"] = categoryId ? json(*categoryId) : json();
    }
    if (brandId && (isNew || json(*brandId) != received(p, "brand_id"))) {
        out["brand_id"] = *brandId;
    }
    if (isNew || json(_cover) != received(p, "featured_image_id")) {
        out["featured_image_id"] = _cover;
    }
    // The galleries are compared as joined ids, so order counts: 3,5 against 5,3 is a change. For
    // an existing product a missing gallery equals an empty one.
    QStringList galleryText;
    for (const std::int64_t id : _gallery) {
        galleryText << QString::number(id);
    }
    QStringList receivedGallery;
    if (member(p, "gallery_ids").is_array()) {
        for (const json& id : p.at("gallery_ids")) {
            receivedGallery << qvoTextForm(id);
        }
    }
    if (isNew || galleryText.join(QLatin1Char(',')) != receivedGallery.join(QLatin1Char(','))) {
        out["gallery_ids"] = _gallery;
    }
    if (simple) {
        const json& price = qvoOptionalObject(member(p, "price_calc"));
        // The prices, the promotion flag and the two dates form one group, and a change to one
        // sends all five. The comparison is between JSON strings, so an amount received as a
        // number counts as different.
        const bool same = !isNew && textJson(text("vendor_regular_amount")) == received(price, "regular_amount") &&
                          textJson(text("vendor_sale_amount")) == received(price, "sale_amount") &&
                          promoEnabled == (member(price, "promo_enabled") == true) &&
                          textJson(text("sale_from")) == receivedOrEmpty(p, "sale_from") &&
                          textJson(text("sale_to")) == receivedOrEmpty(p, "sale_to");
        if (!same) {
            for (const char* key : {"vendor_regular_amount", "vendor_sale_amount", "sale_from", "sale_to"}) {
                // The dates go through the same conversion as the amounts. Text without commas is
                // merely trimmed by it.
                out[key] = toUtf8(qvoSentDecimal(text(key)));
            }
            out["promo_enabled"] = promoEnabled;
        }
    }
    // Without permission no stock field is sent at all, even when the draft holds different
    // values.
    if (stockAllowed) {
        if (isNew || json(manageStock) != received(p, "manage_stock")) {
            out["manage_stock"] = manageStock;
        }
        if (stockQuantitySent(stockAllowed)) {
            out["stock_quantity"] = wholeOrThrow(text("stock_quantity"));
        }
        if (isNew || json(_stockStatus) != received(p, "stock_status")) {
            out["stock_status"] = _stockStatus;
        }
    }
    if (extended() && simple) {
        const json& lot = qvoOptionalObject(member(p, "lot_discount"));
        const QString receivedAmount =
            absent(member(lot, "percent")) ? textFormOr(lot, "amount", "") : textFormOr(lot, "percent", "");
        const bool same = !isNew && lotDiscountEnabled == (member(lot, "enabled") == true) &&
                          text("lot_discount_quantity") == textFormOr(lot, "quantity", "") &&
                          text("lot_discount_amount") == receivedAmount;
        if (!same) {
            out["lot_discount_enabled"] = lotDiscountEnabled;
            // A disabled discount sends zeros without parsing the texts. problems does not check
            // them in that case, so parsing them here could throw.
            out["lot_discount_quantity"] = lotDiscountEnabled ? wholeOrThrow(text("lot_discount_quantity")) : 0;
            out["lot_discount_amount"] = lotDiscountEnabled ? wholeOrThrow(text("lot_discount_amount")) : 0;
        }
    }
    if (_type == "variable") {
        // An existing product sends its attributes just when it is extended and the rows differ
        // from the loaded ones. The keys and slugs from _attributes are left out of the entries.
        if (isNew || (extended() && _attributeSignature() != _loadedSignature)) {
            json attributes = json::array();
            for (const json& description : _attributes()) {
                attributes.push_back({{"taxonomy", description.at("taxonomy")},
                                      {"values", description.at("values")},
                                      {"visible", description.at("visible")},
                                      {"variation", description.at("variation")}});
            }
            out["attributes"] = attributes;
        }
        if (extended()) {
            json deleted = json::array();
            for (const auto& v : _removedVariations) {
                // A variation created in this draft and then removed still has id 0, so there is
                // nothing to delete for it.
                if (v->variationId > 0) {
                    deleted.push_back(v->variationId);
                }
            }
            out["deleted_variation_ids"] = deleted;
        }
        json variations = json::array();
        // Each listed variation gets an entry even when unchanged. The entry then carries its id
        // and whatever _variationPatch finds different.
        for (const auto& v : _variations) {
            variations.push_back(_variationPatch(*v, stockAllowed));
        }
        out["variations"] = variations;
    }
    return out;
}

json QvoProductDraft::_variationPatch(const QvoVariation& v, bool stockAllowed) const {
    const json& o = v.original;
    if (!o.is_object()) {
        invalidJson();
    }
    const bool isNew = v.variationId == 0;
    const json& price = qvoOptionalObject(member(o, "price_calc"));
    json out = json::object();
    out["variation_id"] = v.variationId;
    // An edit to the product's attribute rows resends the attributes of all variations, even those
    // whose own combination is the same. Otherwise they go out for a new variation or when its
    // combination changed.
    if (isNew || (extended() && (_attributeSignature() != _loadedSignature ||
                                 qvoVariationSignature(v.attributes) !=
                                     qvoVariationSignature(qvoOptionalObject(member(o, "attributes")))))) {
        out["attributes"] = v.attributes;
    }
    const auto typed = [&v](const char* key) {
        return v.texts.at(key);
    };
    // As for a simple product, one change sends the whole price group. The regular amount is
    // compared in its sent form, so "12,50" against a received "12.50" is no change, while the
    // other three are compared as typed.
    const bool priceChanged =
        isNew || textJson(qvoSentDecimal(typed("vendor_regular_amount"))) != received(price, "regular_amount") ||
        v.promoEnabled != (member(price, "promo_enabled") == true) ||
        textJson(typed("vendor_sale_amount")) != received(price, "sale_amount") ||
        textJson(typed("sale_from")) != receivedOrEmpty(o, "sale_from") ||
        textJson(typed("sale_to")) != receivedOrEmpty(o, "sale_to");
    if (priceChanged) {
        out["vendor_regular_amount"] = toUtf8(qvoSentDecimal(typed("vendor_regular_amount")));
        out["promo_enabled"] = v.promoEnabled;
        for (const char* key : {"vendor_sale_amount", "sale_from", "sale_to"}) {
            out[key] = toUtf8(qvoSentDecimal(typed(key)));
        }
    }
    // The downloadable flag read here belongs to the product, while the list and its changed mark
    // belong to the variation.
    if (v.downloadsChanged || (isNew && downloadable)) {
        out["downloads"] = v.downloads;
    }
    if (stockAllowed) {
        if (isNew || json(v.manageStock) != received(o, "manage_stock")) {
            out["manage_stock"] = v.manageStock;
        }
        if (stockQuantitySent(v, stockAllowed)) {
            // Cannot throw once problems has come back empty, since it checks this text under the
            // same stockQuantitySent condition.
            out["stock_quantity"] = wholeOrThrow(typed("stock_quantity"));
        }
        if (isNew || json(v.stockStatus) != received(o, "stock_status")) {
            out["stock_status"] = v.stockStatus;
        }
    }
    if (extended()) {
        if (isNew || v.imageId != integerOr(o, "image_id", 0)) {
            out["image_id"] = v.imageId;
        }
        if (!digital()) {
            for (const std::string& key : measurementKeys()) {
                const json value = textJson(qvoSentDecimal(typed(key.c_str())));
                // A measurement that was not received reads as empty text, so one left empty is
                // not sent.
                if (isNew || value != receivedOrEmpty(o, key.c_str())) {
                    out[key] = value;
                }
            }
            // Here a missing class counts as 0, the value it was loaded with, so an untouched
            // variation does not send one.
            if (isNew || v.shippingClass != integerOr(o, "shipping_class", 0)) {
                out["shipping_class"] = v.shippingClass;
            }
        }
    }
    return out;
}

} // namespace tlr
