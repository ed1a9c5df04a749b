/*
 * Asks for a period through two date fields that adjust each other, so an edit that would reverse
 * the period moves the other day along. The caller reads start() and end() once the dialog is
 * accepted.
 */
#include "tellaro_app/widgets/date_range_dialog.h"

#include "tellaro_controller/app_strings.h"

#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace tlr {

DateRangeDialog::DateRangeDialog(QDate firstDay, QDate lastDay, QDate start, QDate end, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("date-range-dialog"));
    setWindowTitle(t("Choisir une période"));
    auto* column = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    auto makeEdit = [&](const char* name, QDate value) {
        auto* edit = new QDateEdit(this);
        edit->setObjectName(QString::fromLatin1(name));
        edit->setCalendarPopup(true);
        edit->setDisplayFormat(QStringLiteral("dd/MM/yyyy"));
        // The range is set before the value, so a date outside it is bounded to the nearest
        // permitted day.
        edit->setDateRange(firstDay, lastDay);
        edit->setDate(value);
        return edit;
    };
    _start = makeEdit("date-range-start", start);
    _end = makeEdit("date-range-end", end);
    form->addRow(t("Du"), _start);
    form->addRow(t("Au"), _end);
    column->addLayout(form);
    // Moving the start to the 12th with the end on the 10th moves the end to the 12th. The handler
    // below then finds both equal and changes nothing, so the two do not call each other
    // endlessly.
    connect(_start, &QDateEdit::dateChanged, this, [this](QDate date) {
        if (_end->date() < date) {
            _end->setDate(date);
        }
    });
    connect(_end, &QDateEdit::dateChanged, this, [this](QDate date) {
        if (_start->date() > date) {
            _start->setDate(date);
        }
    });
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(t("Annuler"), QDialogButtonBox::RejectRole);
    auto* accept = buttons->addButton(t("Valider"), QDialogButtonBox::AcceptRole);
    accept->setObjectName(QStringLiteral("date-range-accept"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    column->addWidget(buttons);
}

QDate DateRangeDialog::start() const {
    return _start->date();
}

QDate DateRangeDialog::end() const {
    return _end->date();
}

} // namespace tlr
