#pragma once

#include "tellaro_controller/app_language.h"

#include <QCoro/QCoroTask>
#include <QDate>
#include <QDialog>
#include <QPointer>
#include <QString>

#include <optional>
#include <utility>

class QCalendarWidget;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tlr {

// The texts of the period picker in one language: Dioula and Mooré from the register's own label set, the
// other languages from the catalogue.
struct DateRangeTexts {
    QString help;
    QString startLabel;
    QString endLabel;
    QString format;
    QString invalidFormat;
    QString outOfRange;
    QString invalidRange;
    QString cancel;
    QString save;

    static DateRangeTexts of(AppLanguage language);
};

// Picks a first and a last day between two bounds: two DD/MM/YYYY fields and a month grid (a first click
// starts a range, a second one ends it). "Enregistrer" checks the typed dates: an unreadable one, one outside
// the bounds, or a last day before the first shows its message and keeps the dialog open.
class DateRangeDialog : public QDialog {
    Q_OBJECT

public:
    DateRangeDialog(QDate firstDay, QDate lastDay, QDate start, QDate end, QWidget* parent = nullptr);
    DateRangeDialog(QDate firstDay, QDate lastDay, QDate start, QDate end, AppLanguage language,
                    QWidget* parent = nullptr);

    QDate start() const { return _chosenStart; }
    QDate end() const { return _chosenEnd; }

    // Reads the fields; accepts the dialog when they hold a valid range, else shows why.
    bool save();
    // The message shown under the fields, empty when none.
    QString error() const;
    const DateRangeTexts& texts() const { return _texts; }

private:
    void build(QDate start, QDate end);
    void dayClicked(QDate day);
    void fieldEdited();
    void showError(const QString& text);

    QDate _firstDay;
    QDate _lastDay;
    QDate _chosenStart;
    QDate _chosenEnd;
    DateRangeTexts _texts;
    AppLanguage _language;
    bool _pickingEnd = false;
    QLineEdit* _start = nullptr;
    QLineEdit* _end = nullptr;
    QCalendarWidget* _grid = nullptr;
    QLabel* _error = nullptr;
    QPushButton* _save = nullptr;
};

// Opens the period picker over the context's window and gives the chosen first and last days; none when it is
// dismissed, closed under the caller or when the context is gone. The screens' prompts open it; tests answer in
// their place.
QCoro::Task<std::optional<std::pair<QDate, QDate>>> askDateRange(QPointer<QWidget> context, QDate first, QDate last,
                                                                 QDate start, QDate end);

} // namespace tlr
