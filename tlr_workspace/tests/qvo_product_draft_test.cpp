// The product editor's draft: loading with its type checks, attribute descriptions and combinations, the
// preparation of variants, the field checks with their number grammars, the product part of product.save
// (golden canonical bodies) and the description image markup.

#include "tlr_workspace/qvo_product_draft.h"

#include "test_support/printers.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/domain_error.h"

#include <QStringList>
#include <gtest/gtest.h>

#include <functional>

namespace tlr {
namespace {

using nlohmann::json;

// Takes a QvoProductDraft from the received form to the patch that would be saved, checking each
// stage on the way. formOf wraps a product in a form with revision r7, and the extra keys
// overwrite or extend that form. Loading rejects wrong types with a DomainError, while bad typed
// text is kept and reported later by problems(). For variable products, planPreparation compares
// the attribute rows with the current variations and applyPreparation carries the result out,
// moving dropped variations to _removedVariations. The patch reads that same state, so edits and
// preparation come before it.
json formOf(json product, json extra = json::object()) {
    json form{{"product", std::move(product)}, {"options", json::object()}, {"revision", "r7"}};
    for (auto& [key, value] : extra.items()) {
        form[key] = value;
    }
    return form;
}

// Joins code and message so that one comparison checks both. An empty result means the draft was
// built; an exception of another type is not caught and fails the test.
std::string failureCode(const json& form) {
    try {
        QvoProductDraft draft(form);
    } catch (const DomainError& failure) {
        return failure.code() + ": " + failure.message();
    }
    return "";
}

// Returns only the message, as the refusals below differ by their wording. The attributes are
// described inside the try as well, so a refusal at that step is also caught.
std::string combinationsFailure(const QvoProductDraft& draft) {
    try {
        (void)qvoVariationCombinations(draft._attributes());
    } catch (const DomainError& failure) {
        return failure.message();
    }
    return "";
}

// Returns the first problem reported for the field. No problem gives a null QString, which
// compares equal to an empty one, so the tests expect QString() for a field that passes.
QString problemOf(const QvoProductDraft& draft, const std::string& field, bool stockAllowed = true) {
    for (const auto& problem : draft.problems(stockAllowed)) {
        if (problem.field == field) {
            return problem.message;
        }
    }
    return {};
}

// ---- Loading ----

struct LoadCase {
    const char* name;
    // Any JSON value, not just an object: an empty list and null are among the received forms that
    // must load.
    json product;
    std::function<void(const QvoProductDraft&)> check;
};

class DraftLoading : public ::testing::TestWithParam<LoadCase> {};

TEST_P(DraftLoading, ReadsTheReceivedProduct) {
    const QvoProductDraft draft(formOf(GetParam().product));
    GetParam().check(draft);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DraftLoading,
    ::testing::Values(LoadCase{"EmptyListIsNew", json::array(),
                               [](const QvoProductDraft& d) {
                                   // An empty list stands for no product at all, so the draft
                                   // takes the defaults of a new one instead of failing the type
                                   // check.
                                   EXPECT_TRUE(d._new());
                                   EXPECT_EQ(d._type, "simple");
                                   EXPECT_EQ(d._status, "pending");
                                   EXPECT_EQ(d.text("stock_quantity"), QStringLiteral("0"));
                                   EXPECT_EQ(d._cover, 0);
                                   EXPECT_TRUE(d.enableReviews);
                               }},
                      LoadCase{"NullIsNew", nullptr,
                               [](const QvoProductDraft& d) {
                                   EXPECT_TRUE(d._new());
                               }},
                      LoadCase{"TextTrueIsNotTrue",
                               {{"id", 5}, {"virtual", "true"}, {"enable_reviews", nullptr}, {"status", "publish"}},
                               [](const QvoProductDraft& d) {
                                   EXPECT_FALSE(d._new());
                                   // Only a JSON boolean counts: the text "true" leaves the flag
                                   // off.
                                   EXPECT_FALSE(d.virtual_);
                                   // Null is treated like a missing value and gives the default,
                                   // true. An explicit false is kept, as the next row shows.
                                   EXPECT_TRUE(d.enableReviews);
                                   // A published product is loaded as pending, and its patch later
                                   // carries that status too.
                                   EXPECT_EQ(d._status, "pending");
                               }},
                      LoadCase{"DraftStaysDraft",
                               {{"status", "draft"}, {"enable_reviews", false}},
                               [](const QvoProductDraft& d) {
                                   EXPECT_EQ(d._status, "draft");
                                   EXPECT_FALSE(d.enableReviews);
                               }},
                      LoadCase{"PercentBeforeAmount",
                               {{"lot_discount", {{"percent", 10}, {"amount", 500}, {"quantity", 12}}}},
                               [](const QvoProductDraft& d) {
                                   // When both are received the percentage wins: 10 is shown and
                                   // 500 is ignored.
                                   EXPECT_EQ(d.text("lot_discount_amount"), QStringLiteral("10"));
                                   EXPECT_EQ(d.text("lot_discount_quantity"), QStringLiteral("12"));
                               }},
                      LoadCase{"PriceCalcEmptyList",
                               {{"price_calc", json::array()}, {"stock_quantity", 3.5}},
                               [](const QvoProductDraft& d) {
                                   // An empty list in place of the price object is read as no
                                   // prices. A number in that place, inside a variation, is
                                   // refused in WrongTypesFailTheOpening.
                                   EXPECT_EQ(d.text("vendor_regular_amount"), QString());
                                   EXPECT_FALSE(d.promoEnabled);
                                   // The fraction is kept as received. It is refused only by the
                                   // field checks, and only when the quantity would be sent.
                                   EXPECT_EQ(d.text("stock_quantity"), QStringLiteral("3.5"));
                               }},
                      LoadCase{"NumbersShowTheirShortestText",
                               {{"price_calc", {{"regular_amount", 19.9}, {"sale_amount", 1500}}}},
                               [](const QvoProductDraft& d) {
                                   // 19.9 has no exact binary form, so printing it with full
                                   // precision would show a long tail of digits. The shortest text
                                   // that stands for the same number is expected.
                                   EXPECT_EQ(d.text("vendor_regular_amount"), QStringLiteral("19.9"));
                                   EXPECT_EQ(d.text("vendor_sale_amount"), QStringLiteral("1500"));
                               }},
                      LoadCase{"ValuesSplitTrimmedAndOnce",
                               {{"type", "variable"},
                                {"attributes", {{{"taxonomy", "pa_couleur"}, {"values", {"Rouge|Bleu", "Rouge "}}}}}},
                               [](const QvoProductDraft& d) {
                                   ASSERT_EQ(d._attributes().size(), 1u);
                                   // "Rouge|Bleu" gives two values, "Rouge " is trimmed to a
                                   // repeat of the first, and the repeat is dropped, which leaves
                                   // two.
                                   EXPECT_EQ(d._attributes()[0]["values"], json({"Rouge", "Bleu"}));
                                   // No key was received, so the taxonomy serves as the key.
                                   EXPECT_EQ(d._attributes()[0]["key"], "pa_couleur");
                               }}),
    [](const ::testing::TestParamInfo<LoadCase>& row) { return std::string(row.param.name); });

TEST(QvoProductDraftTest, WrongTypesFailTheOpening) {
    const std::string invalid = "invalid_json: Les données reçues sont dans un format incorrect.";
    // Each product is wrong in one place: the product itself, a plain field, an item of a list, or
    // a value nested in a variation. A single bad gallery item is enough to refuse the whole form.
    for (const json& product : {json("x"), json{{"type", 3}}, json{{"featured_image_id", "7"}},
                                json{{"gallery_ids", {1, "2"}}}, json{{"downloads", {1}}}, json{{"attributes", {1}}},
                                json{{"variations", {"x"}}}, json{{"variations", {{{"attributes", "x"}}}}},
                                json{{"variations", {{{"price_calc", 3}}}}}, json{{"category_id", 1.5}}}) {
        // The product is printed on failure, since the loop gives no other sign of which one went
        // wrong.
        EXPECT_EQ(failureCode(formOf(product)), invalid) << product.dump();
    }
    // The counterpart: a well-typed product loads, so the failures above come from the types and
    // not from the form around them.
    EXPECT_EQ(failureCode(formOf({{"title", "ok"}})), "");
}

TEST(QvoProductDraftTest, AttributeKeysAndSignatures) {
    // Outer spaces go, letters become lower case and the inner space becomes a hyphen. The next
    // two lines show accents removed and the ligature written as two letters.
    EXPECT_EQ(qvoAttributeKey(QStringLiteral(" Couleur principale ")), QStringLiteral("couleur-principale"));
    EXPECT_EQ(qvoAttributeKey(QStringLiteral("Été")), QStringLiteral("ete"));
    EXPECT_EQ(qvoAttributeKey(QStringLiteral("Œuvre")), QStringLiteral("oeuvre"));

    QvoProductDraft draft(formOf(nullptr));
    EXPECT_EQ(draft._attributeSignature(), QString());
    draft._addAttribute();
    // A blank row already has a signature of its own, so adding one counts as a change and
    // removing it restores the empty signature.
    EXPECT_EQ(draft._attributeSignature(), QStringLiteral("|true|true|"));
    draft.removeAttribute(0);
    EXPECT_EQ(draft._attributeSignature(), QString());

    // Key order does not matter; non-ASCII text is written raw; keys sort by UTF-16 code units (U+1F600 before
    // U+FF21, which UTF-8 byte order would not give).
    EXPECT_EQ(qvoVariationSignature({{"taille", "m"}, {"couleur", "écru"}}), R"({"couleur":"écru","taille":"m"})");
    // In UTF-16 the first key starts with the surrogate D83D, which is below FF21. In UTF-8 it
    // starts with F0, above EF, so a plain byte sort would swap the two keys.
    EXPECT_EQ(qvoVariationSignature({{"\xF0\x9F\x98\x80", "a"}, {"\xEF\xBC\xA1", "b"}}),
              "{\"\xF0\x9F\x98\x80\":\"a\",\"\xEF\xBC\xA1\":\"b\"}");
}

TEST(QvoProductDraftTest, AReceivedRowKeepsItsKeyUntilAnotherTaxonomyIsChosen) {
    QvoProductDraft draft(formOf({{"type", "variable"},
                                  {"attributes",
                                   {{{"taxonomy", "pa_couleur"},
                                     {"label", "Couleur"},
                                     {"key", "attribute_pa_couleur"},
                                     {"value_slugs", {{"Rouge", "rouge"}}},
                                     {"values", {"Rouge"}}}}}},
                                 {{"options",
                                   {{"attribute_taxonomies",
                                     {{{"taxonomy", "pa_couleur"}, {"label", "Couleur"}},
                                      {{"taxonomy", "pa_taille"}, {"label", "Taille"}}}}}}}));
    // The received key wins over the taxonomy, so combinations still match variations stored under
    // that key.
    EXPECT_EQ(draft._attributes()[0]["key"], "attribute_pa_couleur");
    // The value is replaced by its slug: "Rouge" is looked up in value_slugs and gives "rouge".
    EXPECT_EQ(qvoVariationCombinations(draft._attributes())[0], json({{"attribute_pa_couleur", "rouge"}}));
    draft._attributeRows[0].name = QStringLiteral("pa_taille");
    // The received key and slugs belong to the old taxonomy. Keeping them would file sizes under
    // the colour key, so both are dropped once the name changes.
    EXPECT_EQ(draft._attributes()[0]["key"], "pa_taille");
    EXPECT_EQ(draft._attributes()[0]["value_slugs"], json::object());

    // A second row uses the received taxonomy: the first row still finds its own among its choices.
    draft._attributeRows[0].name = QStringLiteral("pa_couleur");
    draft._addAttribute();
    draft._attributeRows[1].name = QStringLiteral("pa_couleur");
    // pa_couleur is taken by row 1 but is also row 0's own choice. It must stay in the list, with
    // its label, or row 0 could not show what it holds; it comes after the free ones.
    const auto options = draft._attributeOptions(0);
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(options[0].first, QStringLiteral("pa_taille"));
    EXPECT_EQ(options[1], std::make_pair(QStringLiteral("pa_couleur"), QStringLiteral("Couleur")));
}

// Builds a variable draft whose attribute rows are set directly, as if typed, with one value per
// line. The variations argument is used only when original is not empty; otherwise the product is
// null and the draft is new.
QvoProductDraft variableWith(std::vector<std::pair<QString, QString>> rows, json variations = json::array(),
                             json original = json::object()) {
    json product = original;
    if (!product.empty()) {
        product["variations"] = variations;
    }
    QvoProductDraft draft(formOf(product.empty() ? json(nullptr) : product, {{"editor_version", 2}}));
    draft._type = "variable";
    draft._attributeRows.clear();
    for (auto& [name, values] : rows) {
        draft._attributeRows.push_back({name, json::object(), values});
    }
    return draft;
}

// Gives count distinct values, v0 to v(count-1), so none is lost when repeats are dropped and the
// products below are exact.
QString manyValues(int count) {
    QStringList values;
    for (int i = 0; i < count; ++i) {
        values << QStringLiteral("v%1").arg(i);
    }
    return values.join(QLatin1Char('\n'));
}

TEST(QvoProductDraftTest, CombinationLimitsAndOrder) {
    // 2 times 25 is 50, exactly the most allowed, and 25 values in one attribute still pass.
    EXPECT_EQ(
        qvoVariationCombinations(variableWith({{"a", manyValues(2)}, {"b", manyValues(25)}})._attributes()).size(),
        50u);
    // 3 times 17 is 51, one too many, although neither attribute is too long by itself.
    EXPECT_EQ(combinationsFailure(variableWith({{"a", manyValues(3)}, {"b", manyValues(17)}})),
              "Cinquante variantes maximum.");
    const std::string distinct = "Renseignez des attributs distincts et leurs valeurs.";
    // 26 values make only 26 combinations, below fifty, so this refusal comes from the limit on
    // one attribute.
    EXPECT_EQ(combinationsFailure(variableWith({{"a", manyValues(26)}})), distinct);
    // The names differ only in case and give the same key, so they are not distinct. The
    // apostrophe, the point and the missing values that follow share the same message.
    EXPECT_EQ(combinationsFailure(variableWith({{"Taille", "S"}, {"taille", "M"}})), distinct);
    EXPECT_EQ(combinationsFailure(variableWith({{"l’apostrophe", "S"}})), distinct);
    EXPECT_EQ(combinationsFailure(variableWith({{"a.b", "S"}})), distinct);
    EXPECT_EQ(combinationsFailure(variableWith({{"vide", ""}})), distinct);

    auto descriptive = variableWith({{"matiere", "coton"}, {"taille", "s\nm\nl"}});
    // Marks the first row as descriptive: it informs the buyer but does not make variants, so only
    // the three sizes count.
    descriptive._attributeRows[0].original = {{"variation", false}};
    EXPECT_EQ(qvoVariationCombinations(descriptive._attributes()).size(), 3u);
    descriptive._attributeRows.pop_back();
    // With the sizes gone only the descriptive row is left. There is nothing to combine, which has
    // its own message.
    EXPECT_EQ(combinationsFailure(descriptive), "Renseignez les attributs et leurs valeurs.");

    auto colours = variableWith({{"couleur", "rouge\nbleu"}, {"taille", "s\nm"}});
    colours.applyPreparation(colours.planPreparation());
    std::vector<QString> titles;
    for (const auto& v : colours._variations) {
        titles.push_back(v->title);
    }
    // The first attribute changes slowest, as in nested loops, and a title joins the values in row
    // order.
    EXPECT_EQ(titles, (std::vector<QString>{QStringLiteral("rouge / s"), QStringLiteral("rouge / m"),
                                            QStringLiteral("bleu / s"), QStringLiteral("bleu / m")}));
    EXPECT_EQ(colours._variations[1]->attributes, json({{"couleur", "rouge"}, {"taille", "m"}}));
    EXPECT_TRUE(colours.attributesPrepared());
}

TEST(QvoProductDraftTest, PreparationKeepsMatchesAsksBeforeDroppingAndBringsBackRemovedOnes) {
    auto draft = variableWith({{"taille", "S\nM"}});
    draft.applyPreparation(draft.planPreparation());
    ASSERT_EQ(draft._variations.size(), 2u);
    // Variations are held by pointer, so comparing with s later tests that the very same object
    // was kept and not an equal copy.
    const auto s = draft._variations[0];
    s->texts["vendor_regular_amount"] = QStringLiteral("1500");
    // Twice: nothing asked, every variation kept with its edits.
    auto again = draft.planPreparation();
    EXPECT_FALSE(again.dropsSome);
    draft.applyPreparation(again);
    EXPECT_EQ(draft._variations[0], s);
    EXPECT_EQ(s->texts["vendor_regular_amount"], QStringLiteral("1500"));

    draft._attributeRows[0].values = QStringLiteral("S\nM\nL");
    // Changed values make the last preparation out of date until a new plan is applied.
    EXPECT_FALSE(draft.attributesPrepared());
    auto withL = draft.planPreparation();
    EXPECT_FALSE(withL.dropsSome);
    draft.applyPreparation(withL);
    ASSERT_EQ(draft._variations.size(), 3u);
    // Id 0 marks a variation that has not been saved yet; S and M keep their places and L follows
    // them.
    EXPECT_EQ(draft._variations[2]->variationId, 0);
    EXPECT_EQ(draft._variations[2]->title, QStringLiteral("L"));

    const auto m = draft._variations[1];
    m->variationId = 31; // as if it were received
    draft._attributeRows[0].values = QStringLiteral("S\nL");
    auto withoutM = draft.planPreparation();
    // No combination is left for M. The flag is known before the plan is applied, so the caller
    // can ask first.
    EXPECT_TRUE(withoutM.dropsSome);
    draft.applyPreparation(withoutM);
    ASSERT_EQ(draft._removedVariations.size(), 1u);
    EXPECT_EQ(draft._removedVariations[0], m);
    // The dropped variation's id is what asks for the deletion, hence the 31 given above.
    EXPECT_EQ(draft._patch(true)["deleted_variation_ids"], json({31}));

    // Brought back: same object, same id, no longer deleted.
    draft._attributeRows[0].values = QStringLiteral("S\nM\nL");
    draft.applyPreparation(draft.planPreparation());
    // M is found again among the removed variations by its attributes, and returns to index 1
    // because the order follows the typed values.
    EXPECT_EQ(draft._variations[1], m);
    EXPECT_TRUE(draft._removedVariations.empty());
    // The key is still sent, as an empty list, once nothing is to be deleted.
    EXPECT_EQ(draft._patch(true)["deleted_variation_ids"], json::array());
}

TEST(QvoProductDraftTest, OfTwoIdenticalReceivedVariationsTheFirstIsKept) {
    // Two variations share the single combination that the attribute allows, so one is left over
    // although no attribute was edited.
    const json received{{"type", "variable"},
                        {"attributes", {{{"taxonomy", "taille"}, {"values", {"S"}}}}},
                        {"variations",
                         {{{"variation_id", 11}, {"attributes", {{"taille", "S"}}}},
                          {{"variation_id", 12}, {"attributes", {{"taille", "S"}}}}}}};
    QvoProductDraft draft(formOf(received, {{"editor_version", 2}}));
    const auto plan = draft.planPreparation();
    // The duplicate counts as a drop, so the caller is warned here too.
    EXPECT_TRUE(plan.dropsSome);
    draft.applyPreparation(plan);
    ASSERT_EQ(draft._variations.size(), 1u);
    EXPECT_EQ(draft._variations[0]->variationId, 11);
    EXPECT_EQ(draft._patch(true)["deleted_variation_ids"], json({12}));
}

// ---- Checks ----

TEST(QvoProductDraftTest, NumberGrammarsMatchTheWholeText) {
    // Comma and point both work, and outer spaces are ignored. Digits are needed on both sides of
    // the separator, which is why "12." and ".5" are refused below.
    for (const char* text : {"12", "12,50", " 12.5 ", "0.25"}) {
        EXPECT_TRUE(qvoDecimal(QString::fromUtf8(text))) << text;
    }
    // Several of these are forms that general number parsers accept, such as an exponent, infinity
    // or hexadecimal. The whole text must match, so a unit or an inner space is refused as well.
    for (const char* text : {"1e3", "inf", "0x10", "-1", "12.", ".5", "", "12 cm", "1 000"}) {
        EXPECT_FALSE(qvoDecimal(QString::fromUtf8(text))) << text;
    }
    EXPECT_EQ(qvoWholeNumber(QStringLiteral(" -12 ")), -12);
    // The largest signed 64-bit value is accepted; one more, in the loop below, is refused instead
    // of wrapping round.
    EXPECT_EQ(qvoWholeNumber(QStringLiteral("9223372036854775807")), INT64_MAX);
    for (const char* text : {"9223372036854775808", "3,5", "3.5", "+3", "1e2", ""}) {
        EXPECT_FALSE(qvoWholeNumber(QString::fromUtf8(text))) << text;
    }
    // Empty is allowed, as a measurement is optional. "12.500" has the three decimals allowed and
    // "123456789" the nine digits; the next loop goes one past each limit.
    for (const char* text : {"12,5", "7", "", "12.500", "123456789"}) {
        EXPECT_FALSE(qvoMeasurementProblem(QString::fromUtf8(text))) << text;
    }
    for (const char* text : {"1.2345", "1234567890", "12 cm", "-1", "1e3"}) {
        EXPECT_EQ(qvoMeasurementProblem(QString::fromUtf8(text)), QStringLiteral("Poids ou dimensions invalides."))
            << text;
    }
}

TEST(QvoProductDraftTest, FieldChecks) {
    QvoProductDraft draft(formOf(nullptr, {{"editor_version", 2}}));
    // A new draft is empty, so the required fields report at once, before anything is typed.
    EXPECT_EQ(problemOf(draft, "title"), QStringLiteral("Champ obligatoire."));
    EXPECT_EQ(problemOf(draft, "category_id"), QStringLiteral("Sélectionnez une catégorie."));
    EXPECT_EQ(problemOf(draft, "vendor_regular_amount"), QStringLiteral("Champ obligatoire."));
    for (const char* amount : {"1e3", "inf", "0x10"}) {
        draft.setText("vendor_regular_amount", QString::fromUtf8(amount));
        EXPECT_EQ(problemOf(draft, "vendor_regular_amount"), QStringLiteral("Nombre invalide.")) << amount;
    }
    draft.lotDiscountEnabled = true;
    const QString wholesale = QStringLiteral("Saisissez un entier positif dans la limite autorisée.");
    // Both ends are tested: the percentage passes at 100 and fails at 0 and 101, the quantity
    // passes at 9000000 and fails one above. Spaces between the digits are refused too.
    const std::vector<std::tuple<const char*, const char*, bool>> rows{
        {"lot_discount_amount", "0", false},         {"lot_discount_amount", "101", false},
        {"lot_discount_amount", "100", true},        {"lot_discount_quantity", "9000000", true},
        {"lot_discount_quantity", "9000001", false}, {"lot_discount_quantity", "9 000 001", false},
        {"lot_discount_quantity", "-1", false}};
    for (const auto& [key, value, passes] : rows) {
        draft.setText(key, QString::fromUtf8(value));
        EXPECT_EQ(problemOf(draft, key), passes ? QString() : wholesale) << key << " " << value;
    }
    draft.setText("weight", QStringLiteral("12.500"));
    EXPECT_EQ(problemOf(draft, "weight"), QString());
    draft.setText("height", QStringLiteral("12 cm"));
    EXPECT_EQ(problemOf(draft, "height"), QStringLiteral("Poids ou dimensions invalides."));
    draft.virtual_ = true; // no shipping fields, no check
    EXPECT_EQ(problemOf(draft, "height"), QString());
}

TEST(QvoProductDraftTest, AStockQuantityIsAWholeNumberWheneverItWillBeSent) {
    const json product{{"product_id", 5}, {"manage_stock", true}, {"stock_quantity", 3.5}};
    QvoProductDraft draft(formOf(product));
    EXPECT_EQ(problemOf(draft, "stock_quantity"), QString()); // unchanged: not sent
    EXPECT_FALSE(draft._patch(true).contains("stock_quantity"));
    draft.setText("stock_quantity", QStringLiteral("3,5"));
    // Typing "3,5" over a received 3.5 counts as an edit although the amount is the same, so the
    // quantity would be sent and must be whole.
    EXPECT_EQ(problemOf(draft, "stock_quantity"), QStringLiteral("Entier attendu."));
    draft.setText("stock_quantity", QStringLiteral("4"));
    // The typed text travels as a JSON number, not as a string.
    EXPECT_EQ(draft._patch(true)["stock_quantity"], 4);

    // Switching the stock rule on over 3.5 sends the quantity: it must be whole, or the request could not be
    // built.
    QvoProductDraft off(formOf({{"product_id", 5}, {"manage_stock", false}, {"stock_quantity", 3.5}}));
    off.manageStock = true;
    EXPECT_EQ(problemOf(off, "stock_quantity"), QStringLiteral("Entier attendu."));
    EXPECT_EQ(problemOf(off, "stock_quantity", false), QString()); // without the stock right nothing travels

    // The same for a variation.
    QvoProductDraft variable(formOf(
        {{"product_id", 5}, {"type", "variable"}, {"variations", {{{"variation_id", 8}, {"stock_quantity", 3.5}}}}}));
    variable._variations[0]->manageStock = true;
    // A variation's field is named by its index in the list, 0 here, and not by its id 8.
    EXPECT_EQ(problemOf(variable, "variation:0:stock_quantity"), QStringLiteral("Entier attendu."));
}

// ---- Patch ----

TEST(QvoProductDraftTest, ANewSimpleProductSendsEveryAllowedKey) {
    QvoProductDraft draft(formOf(json::array(), {{"revision", ""}}));
    draft.setText("title", QStringLiteral("Pagne wax"));
    // The spaces and the comma are there to be normalized: the patch holds "12.50", with the final
    // zero kept.
    draft.setText("vendor_regular_amount", QStringLiteral(" 12,50 "));
    draft.setText("weight", QStringLiteral("1,5"));
    draft.categoryId = 4;
    draft._cover = 7001;
    // The canonical form sorts the keys, so one string fixes the whole body. A new product has id
    // 0 and no expected_revision, and stock_quantity is left out while manage_stock is false.
    EXPECT_EQ(canonicalJson(draft._patch(true)),
              R"({"category_id":4,"description":"","downloadable":false,"enable_reviews":true,)"
              R"("featured_image_id":7001,"gallery_ids":[],"height":"","length":"","manage_stock":false,)"
              R"("post_status":"pending","product_id":0,"product_type":"simple","promo_enabled":false,)"
              R"("purchase_note":"","sale_from":"","sale_to":"","shipping_class":0,"short_description":"",)"
              R"("sku":"","stock_status":"instock","tags_text":"","tax_class":"","tax_status":"taxable",)"
              R"("title":"Pagne wax","vendor_regular_amount":"12.50","vendor_sale_amount":"","virtual":false,)"
              R"("visibility":"visible","weight":"1.5","width":""})");
    // 0 is a choice, no brand, and differs from a brand that was never set, which the body above
    // leaves out.
    draft.brandId = 0;
    draft.videoAttachmentId = 7002;
    const json chosen = draft._patch(false);
    EXPECT_EQ(chosen["brand_id"], 0);
    EXPECT_EQ(chosen["video_attachment_id"], 7002);
    // Without the stock right the stock keys are left out altogether, even for a new product.
    EXPECT_FALSE(chosen.contains("manage_stock"));
}

// A stored product with nearly every field filled in, so that a key in the patch comes from a
// change and not from a missing value. The prices are numbers here, which matters to the first
// comparison below.
json fullProduct() {
    return {{"product_id", 41},
            {"type", "simple"},
            {"status", "publish"},
            {"title", "Riz"},
            {"sku", "RIZ"},
            {"short_description", ""},
            {"description", "<p>Riz</p>"},
            {"tags_text", ""},
            {"purchase_note", ""},
            {"weight", "1"},
            {"length", ""},
            {"width", ""},
            {"height", ""},
            {"virtual", false},
            {"downloadable", false},
            {"visibility", "visible"},
            {"tax_status", "taxable"},
            {"tax_class", ""},
            {"enable_reviews", true},
            {"shipping_class", 0},
            {"category_id", 4},
            {"brand_id", 2},
            {"featured_image_id", 7001},
            {"gallery_ids", {7002}},
            {"sale_from", ""},
            {"sale_to", ""},
            {"price_calc", {{"regular_amount", 1500}, {"sale_amount", 1200}, {"promo_enabled", false}}},
            {"manage_stock", true},
            {"stock_quantity", 12},
            {"stock_status", "instock"}};
}

TEST(QvoProductDraftTest, AnExistingProductSendsOnlyWhatChanged) {
    QvoProductDraft draft(formOf(fullProduct()));
    draft.setText("title", QStringLiteral("Riz parfumé"));
    // The received amounts are numbers: a typed text never equals them, so the five price keys travel.
    EXPECT_EQ(canonicalJson(draft._patch(true)),
              R"({"expected_revision":"r7","post_status":"pending","product_id":41,"product_type":"simple",)"
              R"("promo_enabled":false,"sale_from":"","sale_to":"","title":"Riz parfumé",)"
              R"("vendor_regular_amount":"1500","vendor_sale_amount":"1200"})");

    json textPrices = fullProduct();
    // As text, the received prices equal what the draft shows, so the price keys drop out of the
    // patch.
    textPrices["price_calc"] = {{"regular_amount", "1500"}, {"sale_amount", "1200"}};
    textPrices.erase("brand_id");
    QvoProductDraft same(formOf(textPrices));
    // With nothing changed these four keys remain: they name the product, its type, its status and
    // the revision the edit started from.
    EXPECT_EQ(canonicalJson(same._patch(true)),
              R"({"expected_revision":"r7","post_status":"pending","product_id":41,"product_type":"simple"})");
    same.brandId = 0; // "Aucune marque"
    // A gallery that was emptied must be sent as an empty list. Leaving the key out would read as
    // unchanged and keep image 7002.
    same._gallery.clear();
    EXPECT_EQ(same._patch(true)["brand_id"], 0);
    EXPECT_EQ(same._patch(true)["gallery_ids"], json::array());
}

TEST(QvoProductDraftTest, ANonExtendedVariableProductSendsNoAttributesNorDeletions) {
    const json product{{"product_id", 41},
                       {"type", "variable"},
                       {"attributes", {{{"taxonomy", "taille"}, {"values", {"S", "M"}}}}},
                       {"variations",
                        {{{"variation_id", 31},
                          {"attributes", {{"taille", "S"}}},
                          {"image_id", 5},
                          {"weight", "1"},
                          {"price_calc", {{"regular_amount", "100"}, {"sale_amount", ""}}}},
                         {{"variation_id", 32},
                          {"attributes", {{"taille", "M"}}},
                          {"price_calc", {{"regular_amount", "100"}, {"sale_amount", ""}}}}}}};
    // Version 1 is the point of this test; the drafts that prepare or delete variations above are
    // opened with version 2.
    QvoProductDraft draft(formOf(product, {{"editor_version", 1}}));
    // Changes the image and the weight of the first variation on purpose, to show that neither
    // reaches the patch in this version.
    draft._variations[0]->imageId = 9;
    draft._variations[0]->texts["weight"] = QStringLiteral("2");
    const json patch = draft._patch(false);
    EXPECT_FALSE(patch.contains("attributes"));
    EXPECT_FALSE(patch.contains("deleted_variation_ids"));
    // Both variations are still listed by id, even with nothing else to send. Their prices were
    // received as text and so count as unchanged.
    EXPECT_EQ(canonicalJson(patch["variations"]), R"([{"variation_id":31},{"variation_id":32}])");
}

// ---- Description ----

TEST(QvoProductDraftTest, DescriptionImageMarkup) {
    EXPECT_EQ(qvoDescriptionImageHtml(12),
              QStringLiteral("<p><img data-qvo-media-id=\"12\" class=\"wp-image-12\" /></p>"));
    // Letter case is ignored, an id with a leading zero or too large for 64 bits is skipped, and
    // the first marker in a tag wins, whichever kind it is. An id named in plain text outside a
    // tag does not count, and a repeated id is listed once.
    const std::vector<std::pair<const char*, std::vector<std::int64_t>>> rows{
        {R"(<IMG CLASS="WP-IMAGE-12">)", {12}},
        {R"(<img class="wp-image-012">)", {}},
        {R"(<img src="x.png">)", {}},
        {R"(<img class="wp-image-7" data-qvo-media-id="8">)", {7}},
        {R"(<p><img data-qvo-media-id="12" class="wp-image-13" /></p>)", {12}},
        {R"(<img class="wp-image-99999999999999999999">)", {}},
        {R"(<img class="wp-image-3"><b>wp-image-4</b><img data-qvo-media-id='3'>)", {3}},
        {R"(<imgx class="wp-image-5">)", {}}};
    for (const auto& [text, ids] : rows) {
        EXPECT_EQ(qvoDescriptionImageIds(QString::fromUtf8(text)), ids) << text;
    }
    const QString two = QStringLiteral("a\n<p><img class=\"wp-image-12\"></p>\nb<p><img data-qvo-media-id=\"12\"></p>"
                                       "<img class=\"wp-image-4\">");
    // Both ways of marking image 12 are removed, while the emptied paragraphs, the line breaks and
    // image 4 stay as they were.
    EXPECT_EQ(qvoRemoveDescriptionImage(two, 12), QStringLiteral("a\n<p></p>\nb<p></p><img class=\"wp-image-4\">"));
}

} // namespace
} // namespace tlr
