#pragma once

#include "tellaro_controller/app_language.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <vector>

class QDialog;
class QLabel;
class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace tlr {

// The help page "Aide et réseau": the register's own guide, read from its assets and searchable as one types.
// Titles and bodies are French texts shown in the interface language, and the search runs over the texts as
// shown. The guide is read once per page; until it is there (or when it cannot be read) a progress indicator
// stands in its place. Every card starts collapsed again after a change of language.
class HelpScreen : public QWidget {
    Q_OBJECT

public:
    // With `onClose` (the page stands in a dialog), a close button beside the title runs it.
    explicit HelpScreen(QWidget* parent = nullptr, std::function<void()> onClose = {});

    static constexpr const char* guidePath = ":/assets/help/guide.json";

    // The titles of the cards shown now, as shown.
    QStringList shownTitles() const;
    bool loaded() const { return _loaded; }
    QLineEdit* searchField() const { return _search; }
    // The current search: what was typed, lowered and trimmed.
    const QString& searchText() const { return _searchText; }
    // The header of the card at that position of the guide (none before the guide is read).
    QToolButton* cardHeader(int index) const;
    bool expanded(int index) const;

    // Shows the texts in the interface language; on a change of language every card collapses.
    void retranslate();

protected:
    void changeEvent(QEvent* event) override;

private:
    struct Entry {
        QString title;
        QString body;
        QWidget* card = nullptr;
        QToolButton* header = nullptr;
        QLabel* text = nullptr;
    };
    void load();
    void applyFilter();

    std::function<void()> _onClose;
    QLabel* _title = nullptr;
    QLabel* _offline = nullptr;
    QLineEdit* _search = nullptr;
    QWidget* _progress = nullptr;
    QVBoxLayout* _cards = nullptr;
    std::vector<Entry> _entries;
    QString _searchText;
    AppLanguage _language;
    bool _loaded = false;
};

// The help page in a dialog of 850 × 680, opened window-modal; deleted when closed.
QDialog* showHelpDialog(QWidget* context);

} // namespace tlr
