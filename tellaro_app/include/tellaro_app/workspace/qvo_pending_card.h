#pragma once

#include <QFrame>
#include <QString>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

class QVBoxLayout;

namespace tlr {

// The pending operations of a marketplace screen: one row an operation, with a check button and, for an operation
// whose result must be checked on the site ("state" "uncertain"), a second button that closes it once verified.
// Every marketplace screen that lists pending operations shows this card, with its own texts and object names; a
// screen of one area passes only its own entries. With a title the card is one frame holding the rows; without
// one, every operation is a card of its own.
class QvoPendingCard : public QFrame {
    Q_OBJECT

public:
    // `resume` (operation, dismiss) settles one entry.
    using Resume = std::function<void(const nlohmann::json&, bool)>;
    using Line = std::function<QString(const nlohmann::json&)>;

    // The object names of the card's parts, each screen's own; "%1" in a name is the row's index. An empty name
    // names nothing.
    struct Names {
        QString card = {};
        QString title = {};
        QString row = {};
        QString headline = {};
        QString detail = {};
        QString check = {};
        QString verified = {};
    };
    // What a row says of its operation: a headline, and a detail line the user can select and copy.
    struct Lines {
        Line headline = {};
        Line detail = {};
    };
    // The texts of the moment, translated: the title (empty: no title, one card an operation) and the buttons.
    struct Texts {
        QString title = {};
        QString check = {};
        QString verified = {};
    };

    QvoPendingCard(Names names, Lines lines, Resume resume, QWidget* parent = nullptr);

    // Rebuilds only when the entries, the buttons' state or the texts changed. The buttons are enabled with
    // `enabled`; the card's visibility stays the screen's.
    void setOperations(const std::vector<nlohmann::json>& operations, bool enabled, const Texts& texts);

private:
    Names _names;
    Lines _lines;
    Resume _resume;
    QVBoxLayout* _rows = nullptr;
    std::string _key;
};

} // namespace tlr
