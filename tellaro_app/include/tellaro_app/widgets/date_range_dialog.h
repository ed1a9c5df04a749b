#pragma once

#include <QDate>
#include <QDialog>

class QDateEdit;

namespace tlr {

// Picks a first and a last day between two bounds; the last day never precedes the first.
class DateRangeDialog : public QDialog {
    Q_OBJECT

public:
    DateRangeDialog(QDate firstDay, QDate lastDay, QDate start, QDate end, QWidget* parent = nullptr);

    QDate start() const;
    QDate end() const;

private:
    QDateEdit* _start = nullptr;
    QDateEdit* _end = nullptr;
};

} // namespace tlr
