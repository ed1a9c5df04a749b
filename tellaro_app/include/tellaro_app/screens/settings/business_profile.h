#pragma once

#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QFrame>
#include <QPointer>
#include <QString>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace tlr {

class StoreController;

// The card "Coordonnées de facturation" of the settings page: the shop's billing details as the bootstrap
// gives them, and for the owner the editor that saves them on the local store server.
class BusinessProfileCard : public QFrame {
    Q_OBJECT

public:
    explicit BusinessProfileCard(StoreController& controller, QWidget* parent = nullptr);

    // Opens the editor (also from the button); none when the button may not be pressed now.
    class BusinessEditor* openEditor();

private:
    void rebuild();

    StoreController& _controller;
    QLabel* _empty = nullptr;
    QWidget* _lines = nullptr;
    QVBoxLayout* _linesLayout = nullptr;
    QString _shownLines;
    QPushButton* _edit = nullptr;
};

// The dialog "Coordonnées professionnelles": one field per shown key, filled once from the details of the
// moment it opens. A completed save closes it; a failure keeps the inputs and shows the controller's text.
class BusinessEditor : public QDialog {
    Q_OBJECT

public:
    BusinessEditor(StoreController& controller, QWidget* parent = nullptr);
    ~BusinessEditor() override;

    QString fieldText(const QString& key) const;
    bool saving() const { return _saving; }
    // Checks every field and, when all pass, saves; returns once the save ended (or at once when blocked).
    QCoro::Task<> save();

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct Field {
        QWidget* input = nullptr;
        QLabel* counter = nullptr;
        QLabel* error = nullptr;
        int maxLength = 0;
    };

    static QCoro::Task<> saveDetached(QPointer<BusinessEditor> self, StoreController* controller,
                                      nlohmann::json details);
    void fieldChanged(const std::string& key);
    // The field's check through the contract: its translated message, or none.
    bool checkField(const std::string& key);
    void updateEnabled();

    StoreController& _controller;
    std::map<std::string, Field> _fields;
    QLabel* _error = nullptr;
    QPushButton* _cancel = nullptr;
    QPushButton* _save = nullptr;
    bool _saving = false;
    Lifetime _lifetime;
};

} // namespace tlr
