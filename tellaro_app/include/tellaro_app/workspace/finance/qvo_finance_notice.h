#pragma once

#include <QFrame>
#include <QString>

class QLabel;

namespace tlr {

// The notice card of the finance screen: a French text translated when shown, as selectable plain text with a
// 16 px inner margin inside a card. (The community screen's card of the same form is not part of this build; this
// one serves the finance screen until both share it.)
class QvoFinanceNotice : public QFrame {
    Q_OBJECT

public:
    explicit QvoFinanceNotice(const QString& french, QWidget* parent = nullptr);

    // The text as shown.
    QString text() const;

private:
    QLabel* _label = nullptr;
};

// `_notice`: a new card for the text.
QvoFinanceNotice* qvoFinanceNotice(const QString& french, QWidget* parent);

} // namespace tlr
