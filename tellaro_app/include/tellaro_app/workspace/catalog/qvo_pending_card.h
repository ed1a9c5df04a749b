#pragma once

#include <QFrame>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

class QVBoxLayout;

namespace tlr {

class QvoOperations;

// "Demandes à vérifier": one row a pending operation of a marketplace screen, with "Vérifier le résultat" and,
// for an operation whose result must be checked on the site, "J’ai vérifié sur le site"; both disabled while
// the screen runs an operation. Every marketplace screen that lists pending operations shows this card; a
// screen of one area passes only its own entries.
class QvoPendingCard : public QFrame {
    Q_OBJECT

public:
    // `resume` (operation, dismiss) settles one entry.
    using Resume = std::function<void(const nlohmann::json&, bool)>;

    QvoPendingCard(Resume resume, QWidget* parent = nullptr);

    // Rebuilds only when the entries, the busy flag or the language changed.
    void show(const std::vector<nlohmann::json>& operations, bool busy);

private:
    Resume _resume;
    QVBoxLayout* _rows = nullptr;
    std::string _key;
};

} // namespace tlr
