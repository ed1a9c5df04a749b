#pragma once

#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QPointer>
#include <QString>

class QLabel;
class QPushButton;

namespace tlr {

class StoreController;

// Starts the backup tool of the main PC in that mode with the interface language and the fingerprint.
// Fails as BackupTool::open does; it completes as soon as the tool started.
void openBackupTool(StoreController& controller, const QString& mode, const QString& fingerprint = {});

// The card "Sauvegarde et restauration" of the settings page: the procedure, and on the main PC, for an
// employee allowed to pair registers, the two buttons that start the backup tool.
class BackupCard : public QFrame {
    Q_OBJECT

public:
    explicit BackupCard(StoreController& controller, QWidget* parent = nullptr);

    // The buttons' action: proves this is the main PC, then starts the tool. A press while the previous
    // one still checks is ignored; a failure shows as a transient message.
    QCoro::Task<> open(QString mode);
    bool checking() const { return _checking; }

Q_SIGNALS:
    void messageShown(const QString& text);

private:
    static QCoro::Task<> openDetached(QPointer<BackupCard> self, StoreController* controller, QString mode);
    void rebuild();

    StoreController& _controller;
    QPushButton* _backup = nullptr;
    QPushButton* _restore = nullptr;
    QLabel* _unavailable = nullptr;
    bool _checking = false;
    Lifetime _lifetime;
};

} // namespace tlr
