#pragma once

#include "tellaro_app/screens/documents/document_print.h"
#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QPointer>
#include <optional>

class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QPushButton;
class QWidget;

namespace tlr {

class StoreController;

// The card "Caisse à tickets" of the register settings: the roll-receipt register on or off on this
// computer, the paper width, whether a new phone scan adds one unit, and a test ticket. It follows the
// controller: every change it saves comes back through the controller's notification.
class GrocerySettingsCard : public QFrame {
    Q_OBJECT

public:
    explicit GrocerySettingsCard(StoreController& controller, QWidget* parent = nullptr,
                                 DocumentActionsSeams printSeams = {});

    // Saves one change (absent values stay as they are); a failure shows as a transient message.
    QCoro::Task<> save(std::optional<bool> enabled, std::optional<bool> increments, std::optional<int> width);
    // Opens the test ticket dialog; nothing is recorded.
    QDialog* openTestDialog();

Q_SIGNALS:
    void messageShown(const QString& text);

private:
    static QCoro::Task<> saveDetached(QPointer<GrocerySettingsCard> self, StoreController* controller,
                                      std::optional<bool> enabled, std::optional<bool> increments,
                                      std::optional<int> width);
    void rebuild();

    StoreController& _controller;
    DocumentActionsSeams _printSeams;
    QCheckBox* _enable = nullptr;
    QWidget* _modeSettings = nullptr;
    QLabel* _updateNotice = nullptr;
    QComboBox* _width = nullptr;
    QCheckBox* _increments = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr
