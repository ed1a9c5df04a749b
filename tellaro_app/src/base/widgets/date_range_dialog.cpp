/*
 * Lets a user pick a range of days by typing two dates or clicking a calendar, and hands the
 * result to a waiting coroutine. The two text fields hold the working state: calendar clicks write
 * into them, and both the highlighting and the final checks parse them again. The chosen range
 * changes only when saving passes its checks, so a refused attempt leaves the previous values in
 * place. askDateRange opens the dialog, suspends until it ends and returns either the range or
 * nothing.
 */
#include "tellaro_app/base/widgets/date_range_dialog.h"

#include "base/dialog_wait.h"
#include "tellaro_app/base/app_localizations.h"
#include "tellaro_controller/app_strings.h"
#include "tlr_domain/lifetime.h"

#include <QCalendarWidget>
#include <QCoro/QCoroSignal>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextCharFormat>
#include <QVBoxLayout>

#include <algorithm>

namespace tlr {

namespace {

// A label the material lacks becomes an empty string, so the caller needs no check of its own.
QString localLabel(const LocalMaterial& material, const char* member) {
    return material.label(QString::fromLatin1(member)).value_or(QString());
}

// An invalid date gives an empty field; 5 March 2024 gives "05/03/2024". The result is parsed
// again by parseCompactDate, so the two formats must stay in step.
QString compact(QDate date) {
    return date.isValid() ? date.toString(QStringLiteral("dd/MM/yyyy")) : QString();
}

} // namespace

DateRangeTexts DateRangeTexts::of(AppLanguage language) {
    if (language == AppLanguage::dyu || language == AppLanguage::mos) {
        const LocalMaterial material(language);
        // The values are matched by position, so this list and the one below must keep the same
        // order.
        return {localLabel(material, "dateRangePickerHelpText"), localLabel(material, "dateRangeStartLabel"),
                localLabel(material, "dateRangeEndLabel"),       localLabel(material, "dateHelpText"),
                localLabel(material, "invalidDateFormatLabel"),  localLabel(material, "dateOutOfRangeLabel"),
                localLabel(material, "invalidDateRangeLabel"),   localLabel(material, "cancelButtonLabel"),
                localLabel(material, "saveButtonLabel")};
    }
    return {t("Choisir une période"),
            t("Date de début"),
            t("Date de fin"),
            t("JJ/MM/AAAA"),
            t("Format de date non valide."),
            t("Date en dehors de la période permise."),
            t("Période non valide."),
            t("Annuler"),
            t("Enregistrer")};
}

DateRangeDialog::DateRangeDialog(QDate firstDay, QDate lastDay, QDate start, QDate end, QWidget* parent)
    : DateRangeDialog(firstDay, lastDay, start, end, AppStrings::language(), parent) {}

DateRangeDialog::DateRangeDialog(QDate firstDay, QDate lastDay, QDate start, QDate end, AppLanguage language,
                                 QWidget* parent)
    : QDialog(parent), _firstDay(firstDay), _lastDay(lastDay), _texts(DateRangeTexts::of(language)),
      _language(language) {
    // The initial range stays inside the bounds, its last day never before its first.
    start = std::clamp(start.isValid() ? start : firstDay, firstDay, lastDay);
    // With bounds of 1 to 31 March, a start of the 20th and an end of the 10th give an end of the
    // 20th. std::clamp needs firstDay to be no later than lastDay.
    end = std::clamp(end.isValid() ? end : start, start, lastDay);
    _chosenStart = start;
    _chosenEnd = end;
    build(start, end);
}

void DateRangeDialog::build(QDate start, QDate end) {
    setObjectName(QStringLiteral("date-range-dialog"));
    setWindowTitle(_texts.help);
    auto* column = new QVBoxLayout(this);

    auto* help = new QLabel(_texts.help, this);
    help->setObjectName(QStringLiteral("date-range-help"));
    help->setTextFormat(Qt::PlainText);
    QFont helpFont = help->font();
    helpFont.setBold(true);
    help->setFont(helpFont);
    column->addWidget(help);

    auto* form = new QFormLayout();
    auto makeField = [&](const char* name, QDate value) {
        auto* field = new QLineEdit(compact(value), this);
        field->setObjectName(QString::fromLatin1(name));
        field->setPlaceholderText(_texts.format);
        field->setMaxLength(20);
        // Digits and slashes keep their left-to-right order in a right-to-left window too.
        field->setLayoutDirection(Qt::LeftToRight);
        // textEdited fires for the user's typing but not for setText, which is why dayClicked
        // calls fieldEdited itself.
        connect(field, &QLineEdit::textEdited, this, &DateRangeDialog::fieldEdited);
        connect(field, &QLineEdit::returnPressed, this, [this] { (void)save(); });
        return field;
    };
    _start = makeField("date-range-start", start);
    _end = makeField("date-range-end", end);
    form->addRow(_texts.startLabel, _start);
    form->addRow(_texts.endLabel, _end);
    column->addLayout(form);

    _grid = new QCalendarWidget(this);
    _grid->setObjectName(QStringLiteral("date-range-grid"));
    // This limits the calendar only; typed dates can fall outside the bounds and are checked in
    // save().
    _grid->setDateRange(_firstDay, _lastDay);
    // Month and day names in French, English or Arabic; Dioula and Mooré keep the toolkit's English ones.
    const bool ownLabels = _language == AppLanguage::dyu || _language == AppLanguage::mos;
    _grid->setLocale(ownLabels ? QLocale(QLocale::English) : QLocale(appLanguageCode(_language)));
    _grid->setGridVisible(false);
    _grid->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    _grid->setSelectedDate(start);
    connect(_grid, &QCalendarWidget::clicked, this, &DateRangeDialog::dayClicked);
    // Turning the page needs a repaint because only the month in view is coloured. Connect this
    // after setSelectedDate, which can turn the page: fieldEdited uses _error, which does not
    // exist yet at that point.
    connect(_grid, &QCalendarWidget::currentPageChanged, this, [this](int, int) { fieldEdited(); });
    column->addWidget(_grid);

    _error = new QLabel(this);
    _error->setObjectName(QStringLiteral("date-range-error"));
    _error->setTextFormat(Qt::PlainText);
    _error->setWordWrap(true);
    _error->setStyleSheet(QStringLiteral("color: #b3261e;"));
    _error->hide();
    column->addWidget(_error);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(_texts.cancel, this);
    cancel->setObjectName(QStringLiteral("date-range-cancel"));
    // An auto-default button becomes the default while it has focus, so Enter would then cancel.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    _save = new QPushButton(_texts.save, this);
    _save->setObjectName(QStringLiteral("date-range-accept"));
    _save->setDefault(true);
    connect(_save, &QPushButton::clicked, this, [this] { (void)save(); });
    buttons->addWidget(cancel);
    buttons->addWidget(_save);
    column->addLayout(buttons);
    // Colours the initial range; the fields, the grid and the error label must all exist by now.
    fieldEdited();
}

// Clicks alternate between start and end: the 10th then the 14th gives 10 to 14, and the 10th
// twice gives a single day. If the second click falls before the start, or the start text cannot
// be read, that day begins a new range and the end is emptied.
void DateRangeDialog::dayClicked(QDate day) {
    const auto typedStart = parseCompactDate(_start->text());
    if (_pickingEnd && typedStart && day >= typedStart->date()) {
        _end->setText(compact(day));
        _pickingEnd = false;
    } else {
        _start->setText(compact(day));
        _end->clear();
        _pickingEnd = true;
    }
    fieldEdited();
}

// Clears the old error and all colouring first, so an unreadable start leaves the grid plain.
void DateRangeDialog::fieldEdited() {
    showError({});
    // The grid shows the range typed so far, on the month in view only.
    _grid->setDateTextFormat(QDate(), QTextCharFormat());
    const auto first = parseCompactDate(_start->text());
    const auto last = parseCompactDate(_end->text());
    if (!first) {
        return;
    }
    const QDate from = first->date();
    // While the end is missing or earlier than the start, only the start day is coloured.
    const QDate to = last && last->date() >= from ? last->date() : from;
    const QDate monthStart(_grid->yearShown(), _grid->monthShown(), 1);
    // A week either side covers the days of the neighbouring months that the grid shows.
    const QDate shownFirst = std::max(from, monthStart.addDays(-7));
    // For March 2024 the loop runs at most from 23 February to 14 April, however long the typed
    // range is. A range wholly outside that window puts shownFirst after shownLast, and nothing is
    // coloured.
    const QDate shownLast = std::min(to, monthStart.addMonths(1).addDays(13));
    QTextCharFormat inRange;
    inRange.setBackground(QColor(0xD7, 0xE8, 0xD4));
    for (QDate day = shownFirst; day <= shownLast; day = day.addDays(1)) {
        _grid->setDateTextFormat(day, inRange);
    }
}

void DateRangeDialog::showError(const QString& text) {
    _error->setText(text);
    // An empty text hides the label, so it takes no room in the layout.
    _error->setVisible(!text.isEmpty());
}

QString DateRangeDialog::error() const {
    return _error->text();
}

// Reports the first failed check only, in the order format, bounds, then sequence, and leaves the
// dialog open.
bool DateRangeDialog::save() {
    const auto first = parseCompactDate(_start->text());
    const auto last = parseCompactDate(_end->text());
    if (!first || !last) {
        showError(_texts.invalidFormat);
        return false;
    }
    const QDate from = first->date();
    const QDate to = last->date();
    // Both bounds are themselves allowed days.
    if (from < _firstDay || from > _lastDay || to < _firstDay || to > _lastDay) {
        showError(_texts.outOfRange);
        return false;
    }
    if (to < from) {
        showError(_texts.invalidRange);
        return false;
    }
    // Stored before accept(), since whoever waits for the dialog to end reads the range after
    // that.
    _chosenStart = from;
    _chosenEnd = to;
    accept();
    return true;
}

// Gives nothing when the context is already gone, the user cancels or the dialog is destroyed
// during the wait.
QCoro::Task<std::optional<std::pair<QDate, QDate>>> askDateRange(QPointer<QWidget> context, QDate first, QDate last,
                                                                 QDate start, QDate end) {
    if (!context) {
        co_return std::nullopt;
    }
    // The window owns the dialog and may delete it while this coroutine is suspended; the QPointer
    // then turns null, hence the checks after the wait.
    QPointer<DateRangeDialog> dialog = new DateRangeDialog(first, last, start, end, context->window());
    DialogWait wait(dialog.data());
    // The wait is prepared before open(), so that the end of the dialog cannot come before anyone
    // listens.
    auto ended = qCoro(&wait, &DialogWait::ended);
    dialog->open();
    const int result = co_await unowned(std::move(ended));
    std::optional<std::pair<QDate, QDate>> chosen;
    if (dialog && result == QDialog::Accepted) {
        chosen = std::make_pair(dialog->start(), dialog->end());
    }
    if (dialog) {
        // Deletion is left to the event loop because the coroutine may resume from within the
        // dialog's own signal.
        dialog->deleteLater();
    }
    co_return chosen;
}

} // namespace tlr
