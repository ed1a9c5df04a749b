#pragma once

#include "tellaro_controller/app_language.h"

#include <QDate>
#include <QDateTime>
#include <QFrame>
#include <QLocale>
#include <QString>
#include <QToolButton>
#include <QTranslator>

#include <optional>

class QComboBox;

namespace tlr {

class StoreController;

// The label set of the standard controls in Dioula or Mooré, which the toolkit does not supply. Members not
// held here keep the toolkit's English texts and formats.
class LocalMaterial {
public:
    // Only Dioula and Mooré have a set of their own; any other language is read as Dioula.
    explicit LocalMaterial(AppLanguage language);

    AppLanguage language() const { return _language; }

    // The label of a member (its name as the label sets name it, e.g. "cancelButtonLabel"), or none when
    // this set keeps the default for it.
    std::optional<QString> label(const QString& member) const;

    // Seven one-letter weekday names, Sunday first.
    QStringList narrowWeekdays() const;
    QString formatCompactDate(const QDate& date) const;
    QString formatShortDate(const QDate& date) const { return formatCompactDate(date); }
    QString formatMediumDate(const QDate& date) const;
    QString formatShortMonthDay(const QDate& date) const;
    QString formatMonthYear(const QDate& date) const;
    QString formatHour(int hour) const;
    QString formatTimeOfDay(int hour, int minute) const;
    QString tabLabel(int tabIndex, int tabCount) const;
    QString dateRangeStartDateSemanticLabel(const QDate& date) const;
    QString dateRangeEndDateSemanticLabel(const QDate& date) const;

private:
    AppLanguage _language;
};

// A locale of a language code alone: "en", "ar" or "fr" as they are, French for anything else.
QLocale materialLocale(const QLocale& locale);
// True when the locale's language code is one of the five interface languages.
bool isSupportedLanguageCode(const QString& code);

// A date typed as DD/MM/YYYY (surrounding spaces ignored), at local midnight; none for anything else,
// including a day beyond the month's end.
std::optional<QDateTime> parseCompactDate(const std::optional<QString>& text);

// Translates the toolkit's own control texts (dialog buttons, text menus) into Dioula or Mooré; installed by
// the root while one of these two languages is shown. Other languages keep the toolkit's texts.
class ControlLabelTranslator : public QTranslator {
    Q_OBJECT

public:
    explicit ControlLabelTranslator(AppLanguage language, QObject* parent = nullptr);

    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                      int n = -1) const override;

private:
    LocalMaterial _labels;
};

// The floating round language picker: a menu of the five languages, the current one ticked.
class LanguageButton : public QToolButton {
    Q_OBJECT

public:
    explicit LanguageButton(StoreController& controller, QWidget* parent = nullptr);

    // The menu's entries as shown (labels, in the order of the languages).
    QStringList entries() const;
    // What choosing an entry does: the controller's setLanguage.
    void choose(AppLanguage language);

private:
    void rebuild();

    StoreController& _controller;
};

// The settings card "Langue de cette caisse".
class LanguageSettingsCard : public QFrame {
    Q_OBJECT

public:
    explicit LanguageSettingsCard(StoreController& controller, QWidget* parent = nullptr);

private:
    void rebuild();

    StoreController& _controller;
    QComboBox* _choice = nullptr;
};

// Calls the controller's setLanguage on the next turn of the event loop, whatever else the controller is
// doing; a failure is logged (the language then stays as it was).
void changeLanguageLater(StoreController& controller, AppLanguage language);

// A language's label as drawn: Arabic isolated right to left, the others left to right.
QString directedLanguageLabel(AppLanguage language);

} // namespace tlr
