#pragma once

#include <QWidget>

class QDialog;

namespace tlr {

// The help page: how the register, its local server and the pairing fit together.
class HelpScreen : public QWidget {
    Q_OBJECT

public:
    explicit HelpScreen(QWidget* parent = nullptr);
};

// The help page in a dialog of 850 × 680, opened window-modal; deleted when closed.
QDialog* showHelpDialog(QWidget* context);

} // namespace tlr
