#pragma once

#include <QScrollArea>
#include <QString>

#include <map>
#include <string>
#include <vector>

class QLabel;
class QListView;
class QPushButton;
class QVBoxLayout;

namespace tlr {

class QvoCommunityListModel;
class QvoCommunityScreen;
class QvoLimitedLineEdit;
class QvoLimitedTextEdit;
class QvoNotice;

// The verification area of the community screen: one card per enabled section with its fields (typing stops
// at the form's limit, a longer loaded value stays whole), its documents ("Ouvrir", "Retirer du formulaire")
// and "Ajouter des justificatifs"; the documents sent but attached nowhere ("Associer"); "Enregistrer" and
// "Envoyer en vérification". The cards are made again only when the answer changes; what the user typed and
// the focus survive every other redraw.
class QvoVerificationEditor : public QScrollArea {
    Q_OBJECT

public:
    explicit QvoVerificationEditor(QvoCommunityScreen& screen, QWidget* parent = nullptr);

    // Follows the screen's state: the answer shown, the form's values and documents, what may be written.
    void refresh();
    // The keys of the sections shown, in order.
    const std::vector<std::string>& sections() const { return _shown; }

private:
    struct Field {
        std::string section;
        std::string name;
        QvoLimitedLineEdit* line = nullptr;
        QvoLimitedTextEdit* text = nullptr;
    };
    struct Documents {
        std::string section;
        QvoCommunityListModel* model = nullptr;
        QListView* view = nullptr;
        QPushButton* upload = nullptr;
    };

    void rebuild();
    void update();
    void clear();
    void fileClicked(const std::string& section, int row, int button);
    void availableClicked(int row, int button);

    QvoCommunityScreen& _screen;
    QWidget* _page = nullptr;
    QVBoxLayout* _column = nullptr;
    std::string _key;
    std::vector<std::string> _shown;
    std::vector<Field> _fields;
    std::vector<Documents> _documents;
    QvoCommunityListModel* _availableModel = nullptr;
    QListView* _availableView = nullptr;
    QPushButton* _save = nullptr;
    QPushButton* _submit = nullptr;
};

} // namespace tlr
