/*
 * Pins how a French source text becomes the text of the selected language. A lookup tries the
 * exact key, then templates whose gaps are filled from the text, and otherwise gives the French
 * text back. Results that an exact key did not supply are cached until a language is selected
 * again. Most tests here work on a StringCatalogs of their own, but those going through AppStrings
 * share a selection that outlives the test, so they put French back before they end. Catalogue
 * files are JSON, and one bad file fails the whole load.
 */
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/label_colon.h"

#include "test_support/await_task.h"
#include "test_support/printers.h"
#include "test_support/temp_dir.h"
#include "tlr_domain/domain_error.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace tlr;

namespace {

// Unicode isolates keep an inserted value from disturbing the order of the text around it. FSI
// takes its direction from the first strong character inside, LRI sets left-to-right outright, and
// PDI closes either one.
const QString fsi = QString(QChar(0x2068));
const QString lri = QString(QChar(0x2066));
const QString pdi = QString(QChar(0x2069));

// Slots are indexed by the enum value, so the order of the arguments does not matter. The
// languages without a parameter keep an empty catalogue, which CatalogIsACopy relies on for dyu.
std::array<LanguageCatalog, 5> catalogs(LanguageCatalog fr, LanguageCatalog en, LanguageCatalog ar = {}) {
    std::array<LanguageCatalog, 5> all;
    all[std::size_t(AppLanguage::fr)] = std::move(fr);
    all[std::size_t(AppLanguage::en)] = std::move(en);
    all[std::size_t(AppLanguage::ar)] = std::move(ar);
    return all;
}

// The French catalogue lists every key; the patterns are built from it.
class StringCatalogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Two French values differ from their keys on purpose: they show whether a call read the
        // French catalogue or just handed the key back.
        LanguageCatalog fr{
            {"Annuler", "Annuler (corrigé)"},
            {"Version {0}", "Version {0} (fr)"},
            {"{0} en attente", "{0} en attente"},
            {"Ventes : {0} en attente", "Ventes : {0} en attente"},
            {"{0} FCFA", "{0} FCFA"},
            {"Transfert de {1} vers {0}", "Transfert de {1} vers {0}"},
            {"Reste {0} à payer", "Reste {0} à payer"},
            {"Total (TTC) : {0} ?", "Total (TTC) : {0} ?"},
            {"Copie identique {0}", "Copie identique {0}"},
            {"Note : {0}", "Note : {0}"},
        };
        // The key "Reste {0} à payer" gets a translation with two placeholders that no captured
        // value can fill: {5} is beyond the single capture, and the twenty-digit number does not
        // fit in 64 bits. Both have to survive as plain text.
        LanguageCatalog en{
            {"Annuler", "Cancel"},
            {"Version {0}", "Release {0}"},
            {"{0} en attente", "{0} pending"},
            {"Ventes : {0} en attente", "Sales: {0} waiting"},
            {"{0} FCFA", "{0} XOF"},
            {"Transfert de {1} vers {0}", "Transfer {0} then {1}"},
            {"Reste {0} à payer", "Left {0}, {5}, {99999999999999999999}"},
            {"Total (TTC) : {0} ?", "Total incl. tax: {0}?"},
            // Same as the key: never used as a template.
            {"Copie identique {0}", "Copie identique {0}"},
            {"Note : {0}", "Note: {0}"},
        };
        // Left incomplete so that a key such as "Note : {0}" has a French entry but no Arabic one.
        LanguageCatalog ar{
            {"{0} en attente", "{0} قيد الانتظار"},
            {"Version {0}", "الإصدار {0}"},
        };
        strings.install(catalogs(fr, en, ar));
    }

    StringCatalogs strings;
};

// With French selected, text() returns its argument without using the corrected entry or filling
// the cache. format() does look the pattern up, hence the "(fr)" suffix.
TEST_F(StringCatalogsTest, FrenchReturnsTheTextButFormatReadsTheFrenchCatalogue) {
    EXPECT_EQ(strings.text("Annuler"), "Annuler");
    EXPECT_EQ(strings.text("3 en attente"), "3 en attente");
    EXPECT_EQ(strings.format("Version {0}", {"1.2"}), "Version 1.2 (fr)");
    EXPECT_EQ(strings.cacheSize(), 0);
}

// A miss is worth remembering because it has gone through the templates in vain; an exact hit is a
// direct lookup. The empty text comes back at once and leaves the count at 1.
TEST_F(StringCatalogsTest, ExactEntriesAreNotCachedMissesAre) {
    strings.select(AppLanguage::en);
    EXPECT_EQ(strings.text("Annuler"), "Cancel");
    EXPECT_EQ(strings.cacheSize(), 0);
    EXPECT_EQ(strings.text("Texte sans traduction"), "Texte sans traduction");
    EXPECT_EQ(strings.cacheSize(), 1);
    EXPECT_EQ(strings.text(""), "");
    EXPECT_EQ(strings.cacheSize(), 1);
}

struct FallbackRow {
    const char* name;
    AppLanguage language;
    QString text;
    QString expected;
};

// The fixture already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class FallbackTest : public StringCatalogsTest, public ::testing::WithParamInterface<FallbackRow> {};

TEST_P(FallbackTest, ComposedTextIsTranslatedThroughItsTemplate) {
    strings.select(GetParam().language);
    EXPECT_EQ(strings.text(GetParam().text), GetParam().expected);
}

// "Ventes : 3 en attente" fits two keys: "{0} en attente" would capture "Ventes : 3" and give
// "Ventes : 3 pending", so the key with the longer literal text has to win. Captures are numbered
// by their place in the French text: in "Transfert de A vers B", A comes first and fills {0}, B
// fills {1}. A template must cover the whole text, a captured value may be empty or span lines,
// and a row whose expected text equals its input shows that no template applied.
INSTANTIATE_TEST_SUITE_P(
    Rows, FallbackTest,
    ::testing::Values(
        FallbackRow{"PendingCount", AppLanguage::en, "3 en attente", "3 pending"},
        FallbackRow{"PendingCountArabicIsolated", AppLanguage::ar, "3 en attente", fsi + "3" + pdi + " قيد الانتظار"},
        FallbackRow{"LongerLiteralWins", AppLanguage::en, "Ventes : 3 en attente", "Sales: 3 waiting"},
        FallbackRow{"ShortLiteralNeverAPattern", AppLanguage::en, "12 FCFA", "12 FCFA"},
        FallbackRow{"ReorderedPlaceholders", AppLanguage::en, "Transfert de A vers B", "Transfer A then B"},
        FallbackRow{"UnknownOrHugePlaceholderStays", AppLanguage::en, "Reste 500 à payer",
                    "Left 500, {5}, {99999999999999999999}"},
        FallbackRow{"EmptyCaptureIsEmpty", AppLanguage::en, "Reste  à payer", "Left , {5}, {99999999999999999999}"},
        FallbackRow{"RegexCharactersAreLiteral", AppLanguage::en, "Total (TTC) : 9 ?", "Total incl. tax: 9?"},
        FallbackRow{"LiteralMustMatchExactly", AppLanguage::en, "Total (TTC) x 9 ?", "Total (TTC) x 9 ?"},
        FallbackRow{"WholeTextOnly", AppLanguage::en, "Encore 3 en attente ici", "Encore 3 en attente ici"},
        FallbackRow{"LineBreaksInsideAValue", AppLanguage::en, "Note : ligne 1\nligne 2", "Note: ligne 1\nligne 2"},
        FallbackRow{"TranslationEqualToKeySkipped", AppLanguage::en, "Copie identique 4", "Copie identique 4"},
        FallbackRow{"NoTranslationInLanguage", AppLanguage::ar, "Note : x", "Note : x"}),
    [](const auto& row) { return std::string(row.param.name); });

// The two entries are one template result and one miss, so both kinds are dropped. The last lookup
// shows that templates still work after the cache is emptied.
TEST_F(StringCatalogsTest, SelectingEvenTheSameLanguageEmptiesTheCache) {
    strings.select(AppLanguage::en);
    strings.text("3 en attente");
    strings.text("inconnu");
    EXPECT_EQ(strings.cacheSize(), 2);
    strings.select(AppLanguage::en);
    EXPECT_EQ(strings.cacheSize(), 0);
    EXPECT_EQ(strings.text("3 en attente"), "3 pending");
}

TEST_F(StringCatalogsTest, CacheIsEmptiedBeforeThe514thEntry) {
    strings.select(AppLanguage::en);
    // Numbers 0 to 512 give 513 different texts and so 513 entries. The next new text clears them
    // all before it is stored, which leaves a count of 1 rather than 514.
    for (int i = 0; i < 513; ++i) {
        EXPECT_EQ(strings.text(QString::number(i) + " en attente"), QString::number(i) + " pending");
    }
    EXPECT_EQ(strings.cacheSize(), 513);
    EXPECT_EQ(strings.text("513 en attente"), "513 pending");
    EXPECT_EQ(strings.cacheSize(), 1);
    // A cached result is served again.
    EXPECT_EQ(strings.text("513 en attente"), "513 pending");
    EXPECT_EQ(strings.cacheSize(), 1);
}

// A missing argument and an empty one differ: {} leaves "{0}" standing, while nullopt replaces it
// with nothing. With {"a", 2}, {0} becomes "a", {1} becomes "2" and {2} stays. A pattern absent
// from the catalogue is filled as it stands. In Arabic even an empty value gets its pair of
// isolates.
TEST_F(StringCatalogsTest, FormatFillsOnlyGivenPlaceholders) {
    EXPECT_EQ(strings.format("Version {0}", {}), "Version {0} (fr)");
    EXPECT_EQ(strings.format("Version {0}", {std::nullopt}), "Version  (fr)");
    EXPECT_EQ(strings.format("Texte libre {1} {0} {2}", {"a", 2}), "Texte libre 2 a {2}");
    strings.select(AppLanguage::en);
    EXPECT_EQ(strings.format("Version {0}", {std::int64_t(36)}), "Release 36");
    EXPECT_EQ(strings.format("3 en attente", {}), "3 en attente") << "format uses no template fallback";
    strings.select(AppLanguage::ar);
    EXPECT_EQ(strings.format("Version {0}", {QString("0.36.5")}), "الإصدار " + fsi + "0.36.5" + pdi);
    EXPECT_EQ(strings.format("Absent {0}", {std::optional<int>()}), "Absent " + fsi + pdi);
}

TEST_F(StringCatalogsTest, LtrIsolatesOnlyInArabic) {
    EXPECT_EQ(strings.ltr("6111000123456"), "6111000123456");
    strings.select(AppLanguage::ar);
    EXPECT_EQ(strings.ltr("6111000123456"), lri + "6111000123456" + pdi);
}

TEST_F(StringCatalogsTest, CatalogIsACopy) {
    LanguageCatalog copy = strings.catalog(AppLanguage::en);
    copy.insert("Annuler", "changed");
    EXPECT_EQ(strings.catalog(AppLanguage::en).value("Annuler"), "Cancel");
    EXPECT_TRUE(strings.catalog(AppLanguage::dyu).isEmpty());
}

// Skips the fixture, whose SetUp would install the catalogues first. The early lookup caches a
// miss and finds no templates, so install() has to discard both or the second lookup would still
// answer in French.
TEST(StringCatalogs, TemplatesMadeBeforeTheCataloguesArriveAreDropped) {
    StringCatalogs strings;
    strings.select(AppLanguage::en);
    EXPECT_EQ(strings.text("3 en attente"), "3 en attente");
    strings.install(catalogs({{"{0} en attente", "{0} en attente"}}, {{"{0} en attente", "{0} pending"}}));
    EXPECT_EQ(strings.text("3 en attente"), "3 pending");
}

TEST(LanguageCatalogFile, RefusesAnythingButAnObjectOfTexts) {
    // The inputs cover a wrong root type, values that are not strings, a cut-off object, empty
    // input and a byte that is not valid UTF-8. The catch block is there to check the code and the
    // message, which EXPECT_THROW alone would not do.
    for (const char* bad : {"[]", "\"x\"", "{\"a\": 1}", "{\"a\": null}", "{\"a\": \"b\"", "", "{\"a\": \"\xff\"}"}) {
        try {
            parseLanguageCatalog(QByteArray(bad), "en.json");
            ADD_FAILURE() << "accepted " << bad;
        } catch (const DomainError& error) {
            EXPECT_EQ(error.code(), "language_catalog");
            EXPECT_EQ(error.message(), "Le catalogue de langue « en.json » est illisible.");
        }
    }
    const auto good = parseLanguageCatalog(R"({"Annuler": "Cancel", "Été": "Summer"})", "en.json");
    EXPECT_EQ(good.value("Été"), "Summer");
    EXPECT_EQ(good.size(), 2);
}

class LanguageCatalogFolder : public test::TempDirTest {
protected:
    // ASSERT_TRUE needs a function returning void and leaves this helper only, not the calling
    // test. The file is flushed and closed when it goes out of scope, so a reader called
    // afterwards sees all the bytes.
    void writeFile(const QString& name, const QByteArray& bytes) {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
};

TEST_F(LanguageCatalogFolder, OneMissingOrBrokenFileFailsTheWholeLoad) {
    // An empty object is a valid catalogue, so the Arabic file alone decides each result below:
    // absent, then holding a number, then correct.
    for (const char* code : {"dyu", "mos", "fr", "en"}) {
        writeFile(QString(code) + ".json", "{}");
    }
    try {
        readLanguageCatalogs(path());
        ADD_FAILURE() << "a missing ar.json was accepted";
    } catch (const DomainError& error) {
        EXPECT_EQ(error.code(), "language_catalog");
    }
    writeFile("ar.json", "{\"Annuler\": 3}");
    EXPECT_THROW(readLanguageCatalogs(path()), DomainError);
    writeFile("ar.json", "{\"Annuler\": \"إلغاء\"}");
    const auto all = readLanguageCatalogs(path());
    EXPECT_EQ(all[std::size_t(AppLanguage::ar)].value("Annuler"), "إلغاء");
}

TEST(AppStrings, LoadsTheBundledCataloguesOnceForEveryCaller) {
    // Repeated loads, awaited or immediate, must all succeed and leave the catalogues filled.
    test::awaitTask(AppStrings::load());
    test::awaitTask(AppStrings::load());
    AppStrings::loadNow();
    EXPECT_FALSE(AppStrings::catalog(AppLanguage::en).isEmpty());
    EXPECT_FALSE(AppStrings::catalog(AppLanguage::ar).isEmpty());

    AppStrings::select(AppLanguage::en);
    EXPECT_EQ(t("Annuler"), "Cancel");
    EXPECT_EQ(tn(std::nullopt), std::nullopt);
    EXPECT_EQ(tn(QString("Annuler")), QString("Cancel"));
    // Goes through a template of the bundled catalogue. The captured "Serveur absent." is inserted
    // as it is, not translated in turn.
    EXPECT_EQ(AppStrings::text("Caisse déconnectée : Serveur absent."), "Register disconnected: Serveur absent.");
    AppStrings::select(AppLanguage::fr);
    EXPECT_EQ(AppStrings::language(), AppLanguage::fr);
    EXPECT_EQ(t("Annuler"), "Annuler");
}

TEST(AppLanguage, ParsesExactCodesAndFallsBackToFrench) {
    for (AppLanguage language : allAppLanguages) {
        EXPECT_EQ(parseAppLanguage(appLanguageCode(language)), language);
    }
    // Codes are neither trimmed nor case-folded, so " en" and "EN" count as unknown. Unknown,
    // empty and absent codes give French instead of an error.
    for (const std::optional<QString>& code :
         {std::optional<QString>(), std::optional<QString>(""), std::optional<QString>("EN"),
          std::optional<QString>(" en"), std::optional<QString>("de")}) {
        EXPECT_EQ(parseAppLanguage(code), AppLanguage::fr);
    }
    EXPECT_TRUE(isRightToLeft(AppLanguage::ar));
    EXPECT_FALSE(isRightToLeft(AppLanguage::mos));
}

TEST(LabelColon, FollowsTheTypographyOfTheLanguageShown) {
    const struct {
        AppLanguage language;
        const char* colon;
    } rows[] = {{AppLanguage::fr, " : "}, {AppLanguage::dyu, " : "}, {AppLanguage::mos, " : "},
                {AppLanguage::en, ": "},  {AppLanguage::ar, ": "}};
    // labelColon() takes no argument and follows the AppStrings selection, so each row selects its
    // language first.
    for (const auto& row : rows) {
        AppStrings::select(row.language);
        EXPECT_EQ(labelColon(), QString::fromLatin1(row.colon)) << appLanguageCode(row.language).toStdString();
    }
    AppStrings::select(AppLanguage::fr);
}

} // namespace
