// The shared shell pieces: amounts and quantities, the badge and notice, typed dates, the Dioula and Mooré
// control labels, the theme and its fonts, and what covers a page.

#include "tellaro_app/base/app_localizations.h"
#include "tellaro_app/base/page_seams.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/workspace/qvo_workspace.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/shown_date.h"

#include "test_support/printers.h"
#include "tlr_domain/domain_error.h"

#include <QDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QRawFont>
#include <gtest/gtest.h>

#include <limits>
#include <set>

using namespace tlr;

namespace {

// Checks the shell's shared pieces against literal expected values, most of them through tables of
// input and expected text. The chosen language is state shared by the whole process, and several
// tests change it midway, so the fixture starts and leaves each of its tests in French. The
// ShownDate and Icons tests need no language and run without the fixture. The last test follows
// one window through pages pushed and popped, a modal dialog and the loss of the stack, asking
// after each step what is covered.
class ShellComponents : public ::testing::Test {
protected:
    // The texts are loaded before a language is chosen. The French wordings expected below rely on
    // this starting state.
    void SetUp() override {
        AppStrings::loadNow();
        AppStrings::select(AppLanguage::fr);
    }
    // GoogleTest runs this even after a failed ASSERT has left the test body early, so a test that
    // stopped in Arabic or English does not hand that language to the next one.
    void TearDown() override { AppStrings::select(AppLanguage::fr); }
};

TEST_F(ShellComponents, FcfaGroupsDigitsByThree) {
    // A missing amount reads the same as zero. Groups are counted from the right, so 1234567
    // splits into 1, 234 and 567. The minus sign is not counted as a digit: -999 gets no space,
    // while -1500 becomes -1 500.
    const struct {
        std::optional<std::int64_t> amount;
        const char* text;
    } rows[] = {
        {std::nullopt, "0 FCFA"},
        {0, "0 FCFA"},
        {999, "999 FCFA"},
        {1000, "1 000 FCFA"},
        {100000, "100 000 FCFA"},
        {1234567, "1 234 567 FCFA"},
        {-1500, "-1 500 FCFA"},
        {-999, "-999 FCFA"},
        {std::numeric_limits<std::int64_t>::max(), "9 223 372 036 854 775 807 FCFA"},
        // The most negative value has no positive counterpart: it must not overflow.
        {std::numeric_limits<std::int64_t>::min(), "-9 223 372 036 854 775 808 FCFA"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(fcfa(row.amount), QString::fromUtf8(row.text));
    }
}

TEST_F(ShellComponents, FcfaIsIsolatedLeftToRightInArabic) {
    AppStrings::select(AppLanguage::ar);
    // U+2066 opens a left-to-right isolate and U+2069 closes it. Without the pair, right-to-left
    // text around the amount could reorder the digit groups and the currency.
    EXPECT_EQ(fcfa(1000), QChar(0x2066) + QStringLiteral("1 000 FCFA") + QChar(0x2069));
    AppStrings::select(AppLanguage::en);
    // Back in English the marks are gone: they depend on the language at the time of the call.
    EXPECT_EQ(fcfa(1000), QStringLiteral("1 000 FCFA"));
}

// The marketplace's amounts keep its own form and currency: nothing regrouped, no "FCFA" for "XOF".
TEST_F(ShellComponents, AnAmountAsReceivedKeepsTheMarketplacesTextAndCurrency) {
    // The amount is handled as text, not as a number, so "1e3" and "5000.00" come through
    // unchanged. An empty currency leaves no trailing space, and an empty amount gives an empty
    // text rather than a lone currency.
    const struct {
        const char* amount;
        const char* currency;
        const char* text;
    } rows[] = {
        {"5000.00", "XOF", "5000.00 XOF"},
        {"1500.5", "EUR", "1500.5 EUR"},
        {"1e3", "XOF", "1e3 XOF"},
        {"12", "", "12"},
        {"", "XOF", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(amountAsReceived(QString::fromUtf8(row.amount), QString::fromUtf8(row.currency)),
                  QString::fromUtf8(row.text))
            << row.amount;
    }
    AppStrings::select(AppLanguage::ar);
    EXPECT_EQ(amountAsReceived(QStringLiteral("5000.00"), QStringLiteral("XOF")),
              QChar(0x2066) + QStringLiteral("5000.00 XOF") + QChar(0x2069));
    AppStrings::select(AppLanguage::fr);
}

TEST_F(ShellComponents, DottedLeavesNoSeparatorForAMissingPart) {
    // A part made of spaces counts as missing, like an empty one. With "Awa", two spaces and
    // "Payée", one separator remains instead of two.
    const struct {
        QStringList parts;
        const char* text;
    } rows[] = {
        {{QStringLiteral("Riz"), QStringLiteral("RIZ-25")}, "Riz · RIZ-25"},
        {{QStringLiteral("Riz"), QString()}, "Riz"},
        {{QString(), QStringLiteral("12/03/2026")}, "12/03/2026"},
        {{QStringLiteral("Awa"), QStringLiteral("  "), QStringLiteral("Payée")}, "Awa · Payée"},
        {{QString(), QString()}, ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(dotted(row.parts), QString::fromUtf8(row.text)) << row.text;
    }
}

TEST_F(ShellComponents, TheBackArrowPointsToTheStartEdge) {
    // The arrow follows the application's layout direction, not the language, which stays French
    // here. The fixture does not restore the direction, so the left-to-right case has to come
    // last.
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    EXPECT_EQ(backArrow(), QStringLiteral("→"));
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    EXPECT_EQ(backArrow(), QStringLiteral("←"));
}

TEST_F(ShellComponents, QuantityLabelReadsThousandths) {
    // Quantities are whole numbers of thousandths. 1500 is 1 unit and 500 thousandths, shown as
    // 1.5 once the trailing zeros are dropped; 2000 has no remainder and so no decimal point.
    EXPECT_EQ(quantityLabel(0), QStringLiteral("0"));
    EXPECT_EQ(quantityLabel(1), QStringLiteral("0.001"));
    EXPECT_EQ(quantityLabel(125), QStringLiteral("0.125"));
    EXPECT_EQ(quantityLabel(1500), QStringLiteral("1.5"));
    EXPECT_EQ(quantityLabel(2000), QStringLiteral("2"));
    // The upper limit is itself accepted: 9,000,000,000 thousandths are 9,000,000 units. One
    // thousandth more is refused below.
    EXPECT_EQ(quantityLabel(9'000'000'000), QStringLiteral("9000000"));
    for (const std::int64_t bad :
         {std::int64_t(-1), std::int64_t(9'000'000'001), std::numeric_limits<std::int64_t>::min()}) {
        // A try block is used because the error's code and message are checked as well as its
        // type. When nothing is thrown, ADD_FAILURE records it and the loop still goes on to the
        // next value.
        try {
            quantityLabel(bad);
            ADD_FAILURE() << bad << " was accepted";
        } catch (const DomainError& error) {
            EXPECT_EQ(error.code(), "invalid_quantity");
            EXPECT_EQ(error.message(), "Valeur invalide : quantity.");
        }
    }
}

TEST_F(ShellComponents, NetworkBadgeShowsTheFirstMatchingState) {
    const CorvelTheme theme = corvelTheme(Brightness::light);
    // Locked wins over connected: both locked rows expect the same text and colour whatever the
    // connection. The connected colour is read from the light theme, so that row follows a change
    // of the theme's primary colour.
    const struct {
        bool connected, locked;
        const char* text;
        QRgb color;
    } rows[] = {
        {true, true, "Caisse bloquée", NetworkBadge::lockedColor},
        {false, true, "Caisse bloquée", NetworkBadge::lockedColor},
        {true, false, "Serveur local connecté", theme.primary.rgba()},
        {false, false, "Caisse autonome", 0xFF956217},
    };
    for (const auto& row : rows) {
        NetworkBadge badge(row.connected, row.locked);
        EXPECT_EQ(badge.stateText(), QString::fromUtf8(row.text));
        EXPECT_EQ(badge.color().rgba(), row.color);
        // The label is looked up by its object name, so renaming it in the badge breaks this
        // check. It confirms that the drawn text agrees with what stateText() reports.
        EXPECT_EQ(badge.findChild<QLabel*>(QStringLiteral("network-badge-text"))->text(), QString::fromUtf8(row.text));
    }
    // The language changes before the new badge is built. Nothing here tests whether a badge that
    // already exists follows such a change.
    AppStrings::select(AppLanguage::en);
    NetworkBadge english(true, false);
    EXPECT_EQ(english.findChild<QLabel*>(QStringLiteral("network-badge-text"))->text(),
              QStringLiteral("Local server connected"));
}

TEST_F(ShellComponents, ErrorNoticeTranslatesAndShowsPlainText) {
    AppStrings::select(AppLanguage::en);
    // The French wording is what the caller passes in; the notice looks up its translation, and
    // text() returns the English one.
    ErrorNotice notice(QStringLiteral("Champ obligatoire"));
    EXPECT_EQ(notice.text(), QStringLiteral("Required field"));
    // A server's text that looks like markup is shown as it is.
    notice.setMessage(QStringLiteral("<b>refusé</b>"));
    auto* label = notice.findChild<QLabel*>(QStringLiteral("error-notice-text"));
    // The format is the check that matters for markup: QLabel::text() returns the string as set in
    // either case, but with the default automatic format the tags would be drawn as bold text.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text(), QStringLiteral("<b>refusé</b>"));
}

TEST_F(ShellComponents, ParseCompactDate) {
    const auto date = [](const char* text) {
        return parseCompactDate(QString::fromUtf8(text));
    };
    // The lines below dereference the result, so an empty one must stop the test here.
    ASSERT_TRUE(date("29/02/2024"));
    EXPECT_EQ(date("29/02/2024")->date(), QDate(2024, 2, 29));
    EXPECT_EQ(date("29/02/2024")->time(), QTime(0, 0));
    // Spaces around the date are ignored, and leading zeros are optional in the day and the month.
    EXPECT_EQ(date("  05/03/2025 ")->date(), QDate(2025, 3, 5));
    EXPECT_EQ(date("5/3/2025")->date(), QDate(2025, 3, 5));
    // Impossible days are refused, not rolled over: 31/02/2024 does not become 2 March, and 29/02
    // fails in 2025, which is not a leap year. The signed day needs care when changing the parser,
    // since a plain integer conversion would read "+1" as 1.
    for (const char* bad : {"31/02/2024", "29/02/2025", "31/04/2025", "5-3-2025", "05/13/2025", "00/01/2025", "01/01/0",
                            "1/1", "1/1/2025/1", "a/01/2025", "+1/01/2025", " / / ", ""}) {
        EXPECT_FALSE(date(bad)) << bad;
    }
    EXPECT_FALSE(parseCompactDate(std::nullopt));
}

TEST_F(ShellComponents, DioulaAndMooreControlLabels) {
    // Both objects take their language directly, so they work while the application's own texts
    // stay in French.
    const LocalMaterial dioula(AppLanguage::dyu);
    const LocalMaterial moore(AppLanguage::mos);
    EXPECT_EQ(dioula.label(QStringLiteral("dateRangePickerHelpText")), QString::fromUtf8("Waati sugandi"));
    EXPECT_EQ(dioula.label(QStringLiteral("invalidDateRangeLabel")), QString::fromUtf8("Waati sugandilen ma bɛn."));
    EXPECT_EQ(moore.label(QStringLiteral("dateRangePickerHelpText")), QString::fromUtf8("Yãk wakato"));
    EXPECT_EQ(moore.label(QStringLiteral("invalidDateRangeLabel")), QString::fromUtf8("Wakat yãkrã pa zems ye."));
    // Aliases read their target; members not held keep the default.
    EXPECT_EQ(moore.label(QStringLiteral("dialModeButtonLabel")),
              moore.label(QStringLiteral("timePickerHourModeAnnouncement")));
    // label() returns an optional, and an empty one means that no wording is held for that name.
    EXPECT_FALSE(dioula.label(QStringLiteral("licensesPageTitle")));
    EXPECT_EQ(dioula.formatTimeOfDay(7, 5), QStringLiteral("07:05"));
    EXPECT_EQ(dioula.tabLabel(2, 3), QString::fromUtf8("Sɛbɛbolo 2/3"));
    EXPECT_EQ(moore.tabLabel(2, 3), QStringLiteral("Sebre 2/3"));
    // The day plays no part here: 5 March 2025 gives just the month 03 and the year.
    EXPECT_EQ(moore.formatMonthYear(QDate(2025, 3, 5)), QString::fromUtf8("Kiuugu 03 · 2025"));
    EXPECT_EQ(dioula.formatMediumDate(QDate(2025, 3, 5)), QStringLiteral("05/03 2025"));
    // Joining the letters checks their order and their number in a single comparison.
    EXPECT_EQ(dioula.narrowWeekdays().join(QString()), QStringLiteral("KTTAAJS"));
    EXPECT_EQ(moore.narrowWeekdays().join(QString()), QStringLiteral("HATALAS"));

    // The toolkit's own button texts in Mooré; others untouched.
    ControlLabelTranslator translator(AppLanguage::mos);
    EXPECT_EQ(translator.translate("QPlatformTheme", "Cancel"), QStringLiteral("Base"));
    // The ampersand marking the shortcut letter belongs to the text looked up, but the translation
    // carries none.
    EXPECT_EQ(translator.translate("QLineEdit", "&Copy"), QString::fromUtf8("Rɩk kopi"));
    EXPECT_TRUE(translator.translate("QLineEdit", "Unknown text").isEmpty());
}

TEST_F(ShellComponents, MaterialLocaleKeepsOnlyFrenchEnglishArabic) {
    EXPECT_EQ(materialLocale(QLocale(QStringLiteral("en_US"))).language(), QLocale::English);
    EXPECT_EQ(materialLocale(QLocale(QStringLiteral("ar"))).language(), QLocale::Arabic);
    // German stands for the languages outside the three and falls back to French. The language
    // codes checked next form a wider set, since "mos" is accepted there.
    EXPECT_EQ(materialLocale(QLocale(QStringLiteral("de_DE"))).language(), QLocale::French);
    EXPECT_TRUE(isSupportedLanguageCode(QStringLiteral("mos")));
    EXPECT_FALSE(isSupportedLanguageCode(QStringLiteral("de")));
}

TEST_F(ShellComponents, ThemeColoursOfBothForms) {
    // Called without an argument, corvelTheme() gives the light form.
    const CorvelTheme light = corvelTheme();
    const CorvelTheme dark = corvelTheme(Brightness::dark);
    // Colours are written as alpha, red, green, blue; the leading FF means fully opaque.
    EXPECT_EQ(light.primary.rgba(), 0xFF45871Cu);
    EXPECT_EQ(light.surface.rgba(), 0xFFFFFFFFu);
    EXPECT_EQ(light.background.rgba(), 0xFFF5F7F3u);
    EXPECT_EQ(dark.primary.rgba(), 0xFFA0D875u);
    EXPECT_EQ(dark.surface.rgba(), 0xFF1B211Au);
    EXPECT_EQ(dark.background.rgba(), 0xFF111710u);
    EXPECT_EQ(light.seed.rgba(), 0xFF62B02Au);
    EXPECT_EQ(light.cardRadius, 14);
    EXPECT_EQ(light.fieldRadius, 10);
    EXPECT_EQ(light.buttonRadius, 10);
    // The radius has to reach the style sheet too, not just the field: 14 here is the cardRadius
    // checked above.
    EXPECT_TRUE(light.styleSheet().contains(QStringLiteral("border-radius: 14px")));
    // The palette's Window role takes the theme's background and its Base role takes the surface,
    // as the dark value on the next line shows.
    EXPECT_EQ(light.palette().color(QPalette::Window).rgba(), 0xFFF5F7F3u);
    EXPECT_EQ(dark.palette().color(QPalette::Base).rgba(), 0xFF1B211Au);
}

TEST_F(ShellComponents, TheTwoFamiliesNameTheBundledNotoFonts) {
    // Without the registered fonts, the lookups below would resolve to some other installed
    // family, so the test stops here on failure.
    ASSERT_TRUE(registerCorvelFonts());
    // QFontInfo reports the family really matched, not the one asked for. Getting the Noto name
    // back from the application's own family name shows that the name leads to the intended font.
    EXPECT_EQ(QFontInfo(QFont(QString::fromLatin1(corvelSansFamily))).family(), QStringLiteral("Noto Sans"));
    EXPECT_EQ(QFontInfo(QFont(QString::fromLatin1(corvelArabicFamily))).family(), QStringLiteral("Noto Sans Arabic"));
    const QFont font = corvelFont();
    EXPECT_EQ(font.families(), (QStringList{QStringLiteral("CorvelSans"), QStringLiteral("CorvelArabic")}));
    // Arabic letters are missing from the main family and present in the fallback one.
    const QString arabic = QString::fromUtf8("العربية");
    // QRawFont examines one physical font without falling back to others, which is what makes a
    // missing letter visible here.
    EXPECT_FALSE(QRawFont::fromFont(QFont(QString::fromLatin1(corvelSansFamily))).supportsCharacter(arabic[0]));
    EXPECT_TRUE(QRawFont::fromFont(QFont(QString::fromLatin1(corvelArabicFamily))).supportsCharacter(arabic[0]));
}

TEST_F(ShellComponents, ThemeToggleShowsTheOtherForm) {
    // Both toggles share this counter, and just the dark one is clicked, hence the expected 1.
    // click() runs the callback before it returns, so no event loop is needed.
    int pressed = 0;
    ThemeToggle light(false, [&] { ++pressed; });
    EXPECT_EQ(light.toolTip(), QStringLiteral("Activer le thème sombre"));
    ThemeToggle dark(true, [&] { ++pressed; });
    EXPECT_EQ(dark.toolTip(), QStringLiteral("Activer le thème clair"));
    dark.click();
    EXPECT_EQ(pressed, 1);
}

TEST_F(ShellComponents, BrandShowsTheBundledImage) {
    Brand brand;
    auto* image = brand.findChild<QLabel*>(QStringLiteral("brand-image"));
    ASSERT_NE(image, nullptr);
    // A null pixmap would mean that the image could not be loaded. The size checked next is the
    // label's, not the picture's.
    EXPECT_FALSE(image->pixmap().isNull());
    EXPECT_EQ(image->size(), QSize(42, 42));
    EXPECT_EQ(brand.findChild<QLabel*>(QStringLiteral("brand-name"))->text(), QStringLiteral("Tellaro"));
}

TEST(ShownDate, MarketplaceIsoDatesReadAsTheScreensShowDates) {
    const QTimeZone utc(0);
    // The number is an offset in seconds east of UTC, so 3600 is one hour. Fixed offsets have no
    // daylight saving, which keeps the expected times the same on any date.
    const QTimeZone plusOne(3600);
    struct Row {
        const char* text;
        // This is a reference, not a copy: the zones above must outlive the rows.
        const QTimeZone& zone;
        const char* shown;
    };
    // Times that carry a zone are converted to the row's zone: 23:30 UTC is 00:30 the next day at
    // plus one hour, which also moves the year to 2027, and 08:05 at +02:00 is 06:05 UTC. A date
    // without a time is not shifted.
    const Row rows[] = {
        {"2026-12-31", utc, "31/12/2026"},
        {" 2026-01-05 ", plusOne, "05/01/2026"},
        {"2026-12-31T08:05:00Z", utc, "31/12/2026 08:05"},
        {"2026-12-31T23:30:00Z", plusOne, "01/01/2027 00:30"},
        {"2026-12-31T08:05:00+02:00", utc, "31/12/2026 06:05"},
        {"2026-12-31 08:05:00", plusOne, "31/12/2026 08:05"}, // no zone: the marketplace's own time
        {"2026-02-30", utc, "2026-02-30"},                    // no such day: as received
        {"31 déc. 2026", utc, "31 déc. 2026"},
        {"", utc, ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(shownDate(QString::fromUtf8(row.text), row.zone), QString::fromUtf8(row.shown)) << row.text;
    }
}

// Each marketplace section and each page of the menu has a picture of its own.
TEST(Icons, EverySectionAndPageHasItsOwnPicture) {
    // The stock feature is kept apart from qvoFeatures(), so the set starts with its picture;
    // otherwise a clash with it would go unnoticed.
    std::set<int> sections{int(qvoStockFeature().icon)};
    for (const auto& feature : qvoFeatures()) {
        EXPECT_TRUE(sections.insert(int(feature.icon)).second) << feature.key << " shares its picture";
    }
    std::set<QByteArray> pages;
    // The number of pages is written out here, so a page added after index 17 is not checked until
    // this bound grows.
    for (int page = 0; page < 18; ++page) {
        // The same colour and size are used for each page, so two equal results mean the same
        // drawing.
        const QImage image = pageIcon(page, Qt::black, 22).pixmap(22, 22).toImage();
        // The pixel bytes are copied, so the set's entries stay valid after the image is gone.
        QByteArray bits(reinterpret_cast<const char*>(image.constBits()), int(image.sizeInBytes()));
        EXPECT_TRUE(pages.insert(bits).second) << "page " << page << " draws the picture of another page";
    }
}

// A page laid over the window covers everything under it, down to the widgets deep inside the shell, and a page
// below the top one; a modal dialog covers every page but its own widgets. The stack gone, nothing is covered.
TEST_F(ShellComponents, PagesAndModalDialogsCoverWhatLiesUnderThem) {
    QWidget window;
    window.resize(400, 300);
    auto* frame = new QWidget(&window);
    auto* shell = new QWidget(frame);
    auto* deep = new QLabel(QStringLiteral("catalogue"), new QWidget(shell));
    // The stack is held by a unique_ptr so that the test can destroy it at the end while the
    // window and the shell's widgets still live.
    auto stack = std::make_unique<PageStack>(frame);
    window.show();
    EXPECT_FALSE(pageCovered(deep));
    EXPECT_FALSE(pageCovered(shell));

    auto* messaging = new QWidget();
    auto* inMessaging = new QLabel(QStringLiteral("fil"), messaging);
    stack->push(messaging);
    EXPECT_TRUE(pageCovered(deep));
    EXPECT_TRUE(pageCovered(shell));
    EXPECT_FALSE(pageCovered(messaging));
    EXPECT_FALSE(pageCovered(inMessaging));
    EXPECT_TRUE(stack->isTop(messaging));

    auto* notifications = new QWidget();
    stack->push(notifications);
    EXPECT_TRUE(pageCovered(inMessaging)) << "a page below the top one";
    EXPECT_FALSE(stack->isTop(messaging));
    EXPECT_TRUE(stack->isTop(notifications));

    {
        // The dialog lives in its own block. Its destruction at the closing brace is what makes
        // the notifications page the top one again, with no pop.
        QDialog dialog(notifications);
        auto* inDialog = new QLabel(QStringLiteral("question"), &dialog);
        dialog.setModal(true);
        // show() returns at once even for a modal dialog, where exec() would block, so the checks
        // can run while the dialog is open.
        dialog.show();
        EXPECT_TRUE(pageCovered(notifications));
        // isTop() takes the dialog into account: it turns false although the stack itself has not
        // changed.
        EXPECT_FALSE(stack->isTop(notifications));
        EXPECT_FALSE(pageCovered(&dialog));
        EXPECT_FALSE(pageCovered(inDialog));
    }
    EXPECT_TRUE(stack->isTop(notifications));

    stack->pop();
    // Removing the notifications uncovers the messaging page, but the shell stays covered until
    // that page is popped too.
    EXPECT_FALSE(pageCovered(inMessaging));
    EXPECT_TRUE(pageCovered(deep));
    stack->pop();
    EXPECT_FALSE(pageCovered(deep));

    stack->push(new QWidget());
    EXPECT_TRUE(pageCovered(deep));
    // The stack is destroyed with a page still on it, so the uncovering must come from the stack's
    // end and not from a pop.
    stack.reset();
    EXPECT_FALSE(pageCovered(deep)) << "a stack that went covers nothing";
}

} // namespace
