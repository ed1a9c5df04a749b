#pragma once

#include <QFrame>
#include <QString>

class QLabel;

namespace tlr {

// The notice card of the marketplace screens (community, finance, delivery): one text, shown as selectable
// plain text (never read as markup) with an inner margin of 16 px inside a card. The text is French and
// translated here, unless the caller gives it already translated.
class QvoNotice : public QFrame {
    Q_OBJECT

public:
    enum class Text { french, translated };
    static constexpr int kMargin = 16;

    explicit QvoNotice(const QString& text = QString(), QWidget* parent = nullptr, Text kind = Text::french);

    // The same text again changes nothing on screen (a selection in it is kept).
    void setText(const QString& text, Text kind = Text::french);
    // Translates the French text again, after a change of language.
    void retranslate();

    // The text as given, and as shown.
    const QString& given() const { return _given; }
    QString shown() const;

private:
    QLabel* _label;
    QString _given;
    Text _kind = Text::french;
};

// A notice card of that French text.
QvoNotice* qvoNotice(const QString& french, QWidget* parent = nullptr);

} // namespace tlr
