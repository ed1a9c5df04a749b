/*
 * Gives the Dioula and Mooré wording of common controls, writes and reads day-first dates, and
 * offers two widgets for changing the language. LocalMaterial holds one of the two languages and
 * looks words up in fixed tables; ControlLabelTranslator feeds those words to Qt by mapping the
 * toolkit's English source texts onto the same table members. The menu button and the settings
 * card both hand a choice to changeLanguageLater, which asks the controller for the change from
 * the event loop. The controller's `changed` signal then brings both widgets back in line with its
 * language, so the controller, not the widgets, holds the current choice.
 */
#include "tellaro_app/base/app_localizations.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_domain/lifetime.h"

#include <QActionGroup>
#include <QComboBox>
#include <QHash>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace tlr {

namespace {

// Receives the warnings of applyLanguage, where a failed language change ends.
Q_LOGGING_CATEGORY(lcLanguage, "tlr.ui.language")

struct LabelPair {
    // The lookup key. LocalMaterial::label compares it exactly, case included, so a renamed key
    // must also be renamed in kAliases, toolkitTexts and the direct label() calls.
    const char* member;
    // Both texts are UTF-8 bytes and have to be decoded as such: read as Latin-1, letters like ɔ
    // or ʋ would come out garbled.
    const char* dioula;
    const char* moore;
};

// The members this set overrides, with their Dioula and Mooré texts.
constexpr LabelPair kLabels[] = {
    {"alertDialogLabel", "Lasɔmili", "Kibar kõobo"},
    {"backButtonTooltip", "Kɔsagi", "Lebse"},
    {"calendarModeButtonLabel", "Donw sɛbɛ dayɛlɛ", "Pak rasem sebrã"},
    {"cancelButtonLabel", "A to yen", "Base"},
    {"copyButtonLabel", "Kopi ta", "Rɩk kopi"},
    {"currentDateLabel", "Bi", "Rũndã"},
    {"cutButtonLabel", "Tigɛ", "Kao"},
    {"dateHelpText", "DD/MM/YYYY", "DD/MM/YYYY"},
    {"dateInputLabel", "Don sɛbɛ", "Gʋls raare"},
    {"dateOutOfRangeLabel", "Don nin bi waati cɛ kɔ.", "Raar kãngã ka be wakatã pʋgẽ ye."},
    {"dateRangeEndLabel", "Laban don", "Baongr raare"},
    {"dateRangePickerHelpText", "Waati sugandi", "Yãk wakato"},
    {"dateRangeStartLabel", "Daminɛ don", "Sɩngr raare"},
    {"deleteButtonTooltip", "Bɔ a la", "Yẽese"},
    {"dialogLabel", "Kumaw", "Goama"},
    {"drawerLabel", "Baarakɛyɔrɔw", "Tʋʋm sebre"},
    {"invalidDateFormatLabel", "Don sɛbɛcogo ma bɛn.", "Raar gʋlsgã pa zems ye."},
    {"invalidDateRangeLabel", "Waati sugandilen ma bɛn.", "Wakat yãkrã pa zems ye."},
    {"invalidTimeLabel", "Lɛri ɲuman sɛbɛ.", "Gʋls wakat sẽn zemse."},
    {"modalBarrierDismissLabel", "Datugu", "Lide"},
    {"moreButtonTooltip", "Dɔ wɛrɛ", "A to"},
    {"nextMonthTooltip", "Kalo nata", "Kiuug sẽn watã"},
    {"okButtonLabel", "Sɔn", "Sake"},
    {"pasteButtonLabel", "Nɔrɔ", "Selle"},
    {"previousMonthTooltip", "Kalo tɛmɛnen", "Kiuug sẽn looge"},
    {"saveButtonLabel", "Mara", "Bĩngi"},
    {"scanTextButtonLabel", "Sɛbɛ kalan", "Karem sebre"},
    {"searchFieldLabel", "Ɲini", "Bao"},
    {"searchWebButtonLabel", "Ɛntɛrinɛti kan ɲini", "Bao Intɛrnɛt zug"},
    {"selectAllButtonLabel", "A bɛɛ sugandi", "Yãk fãa"},
    {"selectedDateLabel", "Sugandilen", "Sẽn yãke"},
    {"selectYearSemanticsLabel", "San sugandi", "Yãk yʋʋmde"},
    {"shareButtonLabel", "Di mɔgɔ wɛrɛ ma", "Kõ neb a taaba"},
    {"showMenuTooltip", "Baarakɛyɔrɔw yira", "Wilg tʋʋm sebrã"},
    {"timePickerHourLabel", "Lɛri", "Wakato"},
    {"timePickerHourModeAnnouncement", "Lɛri sugandi", "Yãk wakato"},
    {"timePickerInputHelpText", "Lɛri sɛbɛ", "Gʋls wakato"},
    {"timePickerMinuteLabel", "Miniti", "Miniti"},
    {"timePickerMinuteModeAnnouncement", "Miniti sugandi", "Yãk miniti"},
    {"unspecifiedDateRange", "Waati", "Wakato"},
};

// Members that repeat another one.
constexpr std::pair<const char*, const char*> kAliases[] = {
    {"popupMenuLabel", "drawerLabel"},
    {"openAppDrawerTooltip", "showMenuTooltip"},
    {"menuDismissLabel", "modalBarrierDismissLabel"},
    {"lookUpButtonLabel", "searchFieldLabel"},
    {"inputDateModeButtonLabel", "dateInputLabel"},
    {"inputTimeModeButtonLabel", "timePickerInputHelpText"},
    {"dialModeButtonLabel", "timePickerHourModeAnnouncement"},
};

// Pads to at least two digits and never cuts: 7 gives "07", 123 stays "123".
QString twoDigits(int value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

// The toolkit's own control texts and the member each one shows.
const QHash<QString, QString>& toolkitTexts() {
    // Built on the first call and shared afterwards. Keys are the toolkit's exact source texts,
    // mnemonic ampersand included, which is why "OK" and "&OK" each need an entry. Values are
    // member names for LocalMaterial::label, not texts to display.
    static const QHash<QString, QString> texts{
        {QStringLiteral("OK"), QStringLiteral("okButtonLabel")},
        {QStringLiteral("&OK"), QStringLiteral("okButtonLabel")},
        {QStringLiteral("Cancel"), QStringLiteral("cancelButtonLabel")},
        {QStringLiteral("&Cancel"), QStringLiteral("cancelButtonLabel")},
        {QStringLiteral("Save"), QStringLiteral("saveButtonLabel")},
        {QStringLiteral("&Save"), QStringLiteral("saveButtonLabel")},
        {QStringLiteral("&Copy"), QStringLiteral("copyButtonLabel")},
        {QStringLiteral("Cu&t"), QStringLiteral("cutButtonLabel")},
        {QStringLiteral("&Paste"), QStringLiteral("pasteButtonLabel")},
        {QStringLiteral("Select All"), QStringLiteral("selectAllButtonLabel")},
        {QStringLiteral("Delete"), QStringLiteral("deleteButtonTooltip")},
        {QStringLiteral("Today"), QStringLiteral("currentDateLabel")},
    };
    return texts;
}

} // namespace

// ---- LocalMaterial ----

LocalMaterial::LocalMaterial(AppLanguage language)
    : _language(language == AppLanguage::mos ? AppLanguage::mos : AppLanguage::dyu) {}

// Resolves an alias first, then scans the table: "lookUpButtonLabel" becomes "searchFieldLabel",
// which gives "Ɲini" in Dioula and "Bao" in Mooré. A name found in neither table gives nullopt,
// leaving the fallback to the caller.
std::optional<QString> LocalMaterial::label(const QString& member) const {
    QString wanted = member;
    for (const auto& [alias, target] : kAliases) {
        if (wanted == QLatin1String(alias)) {
            // Only one step is followed, so an alias must point at a member of kLabels and not at
            // another alias.
            wanted = QLatin1String(target);
            break;
        }
    }
    for (const LabelPair& pair : kLabels) {
        if (wanted == QLatin1String(pair.member)) {
            return QString::fromUtf8(_language == AppLanguage::mos ? pair.moore : pair.dioula);
        }
    }
    return std::nullopt;
}

// Seven one-letter entries. Letters repeat (the Mooré list has "A" three times), so a day is known
// by its position and not by its text.
QStringList LocalMaterial::narrowWeekdays() const {
    if (_language == AppLanguage::mos) {
        return {QStringLiteral("H"), QStringLiteral("A"), QStringLiteral("T"), QStringLiteral("A"),
                QStringLiteral("L"), QStringLiteral("A"), QStringLiteral("S")};
    }
    return {QStringLiteral("K"), QStringLiteral("T"), QStringLiteral("T"), QStringLiteral("A"),
            QStringLiteral("A"), QStringLiteral("J"), QStringLiteral("S")};
}

// Day first, the form parseCompactDate reads back: 5 March 2024 gives "05/03/2024". An invalid
// QDate has zero for each part and gives "00/00/0", which the parser refuses.
QString LocalMaterial::formatCompactDate(const QDate& date) const {
    return twoDigits(date.day()) + QLatin1Char('/') + twoDigits(date.month()) + QLatin1Char('/') +
           QString::number(date.year());
}

// A space stands before the year, as in "05/03 2024". parseCompactDate cannot read this form,
// since it splits into two parts instead of three.
QString LocalMaterial::formatMediumDate(const QDate& date) const {
    return twoDigits(date.day()) + QLatin1Char('/') + twoDigits(date.month()) + QLatin1Char(' ') +
           QString::number(date.year());
}

QString LocalMaterial::formatShortMonthDay(const QDate& date) const {
    return twoDigits(date.day()) + QLatin1Char('/') + twoDigits(date.month());
}

// The month is shown by number after the word for month, so no table of month names is needed:
// March 2024 gives "Kalo 03 · 2024" in Dioula and "Kiuugu 03 · 2024" in Mooré.
QString LocalMaterial::formatMonthYear(const QDate& date) const {
    const QString month = _language == AppLanguage::mos ? QStringLiteral("Kiuugu") : QStringLiteral("Kalo");
    return month + QLatin1Char(' ') + twoDigits(date.month()) + QString::fromUtf8(" · ") + QString::number(date.year());
}

QString LocalMaterial::formatHour(int hour) const {
    return twoDigits(hour);
}

// Twenty-four-hour form with no day-half marker: 9 and 5 give "09:05". The values are not
// range-checked here.
QString LocalMaterial::formatTimeOfDay(int hour, int minute) const {
    return twoDigits(hour) + QLatin1Char(':') + twoDigits(minute);
}

// The index is printed as given, with no offset added: 1 of 3 gives "Sebre 1/3" in Mooré. A caller
// counting from zero has to add one first.
QString LocalMaterial::tabLabel(int tabIndex, int tabCount) const {
    const QString word = _language == AppLanguage::mos ? QStringLiteral("Sebre") : QString::fromUtf8("Sɛbɛbolo");
    return word + QLatin1Char(' ') + QString::number(tabIndex) + QLatin1Char('/') + QString::number(tabCount);
}

QString LocalMaterial::dateRangeStartDateSemanticLabel(const QDate& date) const {
    // The optional is dereferenced unchecked, which holds only because "dateRangeStartLabel" is a
    // row of kLabels. Removing or renaming that row would make this undefined behaviour; the end
    // label below depends on its own row in the same way.
    return *label(QStringLiteral("dateRangeStartLabel")) + QLatin1Char(' ') + formatCompactDate(date);
}

QString LocalMaterial::dateRangeEndDateSemanticLabel(const QDate& date) const {
    return *label(QStringLiteral("dateRangeEndLabel")) + QLatin1Char(' ') + formatCompactDate(date);
}

// ---- Locales ----

QLocale materialLocale(const QLocale& locale) {
    // Keeps the language part alone, so "en_US" is looked up as "en" and the region is dropped
    // from the result.
    const QString code = locale.name().section(QLatin1Char('_'), 0, 0);
    if (code == QLatin1String("en") || code == QLatin1String("ar") || code == QLatin1String("fr")) {
        return QLocale(code);
    }
    // Every other language, Dioula and Mooré included, gets French conventions.
    return QLocale(QStringLiteral("fr"));
}

// The whole code must match, case included; a code with a region suffix is not reduced to its
// language first.
bool isSupportedLanguageCode(const QString& code) {
    for (AppLanguage language : allAppLanguages) {
        if (appLanguageCode(language) == code) {
            return true;
        }
    }
    return false;
}

// Accepts day/month/year in ASCII digits and returns local midnight of that day, or nullopt for
// anything else. Leading zeros are optional, so "5/3/2024" equals "05/03/2024". The year is taken
// literally: "5/3/24" means the year 24, not 2024.
std::optional<QDateTime> parseCompactDate(const std::optional<QString>& text) {
    if (!text) {
        return std::nullopt;
    }
    // Only the outer blanks are trimmed; a blank beside a slash fails the digit check below. Empty
    // parts are kept, so "05//2024" still has three parts and is refused for its empty month.
    const QStringList parts = text->trimmed().split(QLatin1Char('/'));
    if (parts.size() != 3) {
        return std::nullopt;
    }
    int values[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const QString& part = parts[i];
        if (part.isEmpty()) {
            return std::nullopt;
        }
        for (const QChar c : part) {
            // toInt alone would also accept a sign such as "+5", so each character is checked
            // before the conversion.
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
                return std::nullopt;
            }
        }
        bool ok = false;
        values[i] = part.toInt(&ok);
        // Digits alone can still overflow an int, as "99999999999" does.
        if (!ok) {
            return std::nullopt;
        }
    }
    const int day = values[0];
    const int month = values[1];
    const int year = values[2];
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31) {
        return std::nullopt;
    }
    const QDate date(year, month, day);
    // The range check above lets through days that the month lacks: 31/02/2024 and 29/02/2023 stop
    // here, while 29/02/2024 passes.
    if (!date.isValid() || date.day() != day || date.month() != month) {
        return std::nullopt;
    }
    return QDateTime(date, QTime(0, 0), Qt::LocalTime);
}

// ---- ControlLabelTranslator ----

ControlLabelTranslator::ControlLabelTranslator(AppLanguage language, QObject* parent)
    : QTranslator(parent), _labels(language) {}

// Qt asks this for each translatable text while the translator is installed. The context is
// ignored on purpose of the lookup: "Cancel" gets the same word whichever toolkit class asks for
// it.
QString ControlLabelTranslator::translate(const char* context, const char* sourceText, const char* disambiguation,
                                          int n) const {
    (void)context;
    (void)disambiguation;
    (void)n;
    if (sourceText == nullptr) {
        return {};
    }
    // The match is exact, so "Cu&t" is found but "Cut" is not.
    const auto it = toolkitTexts().constFind(QString::fromUtf8(sourceText));
    if (it == toolkitTexts().constEnd()) {
        return {};
    }
    // A null string tells Qt that this translator has no answer, and Qt goes on to the other
    // installed translators and finally to the source text.
    return _labels.label(*it).value_or(QString());
}

// ---- Language picker ----

QString directedLanguageLabel(AppLanguage language) {
    // The isolates are invisible characters within the returned string, so it does not compare
    // equal to the plain appLanguageLabel text.
    const QString label = appLanguageLabel(language);
    // Right-to-left isolate for Arabic, left-to-right isolate for the others.
    return isRightToLeft(language) ? QChar(0x2067) + label + QChar(0x2069) : QChar(0x2066) + label + QChar(0x2069);
}

LanguageButton::LanguageButton(StoreController& controller, QWidget* parent)
    : QToolButton(parent), _controller(controller) {
    setObjectName(QStringLiteral("language-button"));
    setProperty("tlrRound", true);
    setFixedSize(44, 44);
    setIconSize(QSize(20, 20));
    setIcon(appIcon(AppIcon::globe, currentTheme().onSurface));
    setToolTip(t("Choisir la langue"));
    setAccessibleName(toolTip());
    setPopupMode(QToolButton::InstantPopup);
    setMenu(new QMenu(this));
    menu()->setObjectName(QStringLiteral("language-menu"));
    // The entries never change (each language is named in its own script): they and their group are made
    // once, and a notification only moves the tick.
    auto* group = new QActionGroup(menu());
    // Ticking one entry unticks the one before it.
    group->setExclusive(true);
    for (AppLanguage language : allAppLanguages) {
        QAction* action = menu()->addAction(directedLanguageLabel(language));
        action->setCheckable(true);
        action->setData(appLanguageCode(language));
        group->addAction(action);
        // `triggered` comes from a user's choice, while setChecked emits only `toggled`. The ticks
        // moved by rebuild() therefore never start a language change.
        connect(action, &QAction::triggered, this, [this, language] { choose(language); });
    }
    // Sets the first tick and the enabled state, which would otherwise wait for the controller's
    // next notification.
    rebuild();
    connect(&_controller, &StoreController::changed, this, &LanguageButton::rebuild);
}

// Pairs menu actions with languages by position, so the constructor must add the entries in the
// order of allAppLanguages and nothing else may be put ahead of them. A click has already moved
// the tick before the language changes; each notification sets it again from the controller.
void LanguageButton::rebuild() {
    setEnabled(_controller.initialized());
    const QList<QAction*> actions = menu()->actions();
    for (std::size_t i = 0; i < allAppLanguages.size() && i < std::size_t(actions.size()); ++i) {
        const bool current = allAppLanguages[i] == _controller.language();
        if (actions[qsizetype(i)]->isChecked() != current) {
            actions[qsizetype(i)]->setChecked(current);
        }
    }
}

// The texts as displayed, direction isolates included.
QStringList LanguageButton::entries() const {
    QStringList labels;
    for (QAction* action : menu()->actions()) {
        labels << action->text();
    }
    return labels;
}

namespace {

// The language goes straight to the controller, not through `action`: a choice made while another action
// runs must not be dropped. Nothing may escape into the event loop.
QCoro::Task<> applyLanguage(QPointer<StoreController> controller, AppLanguage language) {
    // The controller may be destroyed between the choice and this call; the QPointer is then null.
    if (!controller) {
        co_return;
    }
    // The task is started without anyone awaiting it, so a failure that is only logged here would
    // otherwise go unseen.
    try {
        co_await unowned(controller->setLanguage(language));
    } catch (const std::exception& error) {
        qCWarning(lcLanguage) << "the language could not be changed:" << error.what();
    } catch (...) {
        rethrowIfStopped();
        qCWarning(lcLanguage) << "the language could not be changed";
    }
}

} // namespace

void changeLanguageLater(StoreController& controller, AppLanguage language) {
    // Started from the event loop, not from inside the menu's signal: the change rebuilds this button, its
    // menu and the whole window.
    QPointer<StoreController> target(&controller);
    // The controller is the timer's context, so a pending change is dropped if the controller goes
    // first. The button is not the context: its destruction does not cancel the choice.
    QTimer::singleShot(0, &controller, [target, language] { (void)applyLanguage(target, language); });
}

void LanguageButton::choose(AppLanguage language) {
    changeLanguageLater(_controller, language);
}

// ---- Settings card ----

LanguageSettingsCard::LanguageSettingsCard(StoreController& controller, QWidget* parent)
    : QFrame(parent), _controller(controller) {
    setObjectName(QStringLiteral("language-settings-card"));
    setProperty("tlrCard", true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);
    auto* title = new QLabel(t("Langue de cette caisse"), this);
    // Plain text keeps QLabel from guessing that a translated text is markup.
    title->setTextFormat(Qt::PlainText);
    title->setFont(corvelFont(16, QFont::DemiBold));
    column->addWidget(title);
    auto* label = new QLabel(t("Langue de l’interface"), this);
    label->setTextFormat(Qt::PlainText);
    column->addWidget(label);
    _choice = new QComboBox(this);
    _choice->setObjectName(QStringLiteral("language-choice"));
    label->setBuddy(_choice);
    column->addWidget(_choice);
    for (const QString& note : {t("Le choix est enregistré sur cette caisse et reste disponible sans Internet."),
                                t("Dioula et mooré : les menus, les messages et l’aide sont traduits. Une relecture "
                                  "par des locuteurs reste recommandée.")}) {
        auto* text = new QLabel(note, this);
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        column->addWidget(text);
    }
    // The list is filled before the signals are connected, and must be in place for the card to
    // show a choice at once.
    rebuild();
    connect(&_controller, &StoreController::changed, this, &LanguageSettingsCard::rebuild);
    // `activated` is sent for a user's choice only. With currentIndexChanged, an index set by code
    // would count as a choice too.
    connect(_choice, &QComboBox::activated, this, [this](int index) {
        // Item positions serve as indexes into allAppLanguages, so the bounds are checked before
        // the access.
        if (index < 0 || index >= int(allAppLanguages.size())) {
            return;
        }
        changeLanguageLater(_controller, allAppLanguages[std::size_t(index)]);
    });
}

void LanguageSettingsCard::rebuild() {
    // The first entry stands in if the controller's language is not in the list.
    int current = 0;
    for (std::size_t i = 0; i < allAppLanguages.size(); ++i) {
        if (allAppLanguages[i] == _controller.language()) {
            current = int(i);
        }
    }
    // Most notifications change nothing here: the list (and an open drop-down) stays as it is.
    if (_choice->count() == int(allAppLanguages.size()) && _choice->currentIndex() == current) {
        return;
    }
    // clear() and the first addItem both move the current index; blocking keeps those passing
    // states from being announced as changes. The blocker lasts until the function returns, so it
    // covers setCurrentIndex as well.
    const QSignalBlocker blocker(_choice);
    _choice->clear();
    for (std::size_t i = 0; i < allAppLanguages.size(); ++i) {
        _choice->addItem(directedLanguageLabel(allAppLanguages[i]), appLanguageCode(allAppLanguages[i]));
    }
    _choice->setCurrentIndex(current);
}

} // namespace tlr
