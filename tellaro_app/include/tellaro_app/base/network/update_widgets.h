#pragma once

#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QFrame>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <exception>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace tlr {

class DesktopUpdates;
class StoreController;

// The text shown for a failure of the update state: the site's HTTP status for "update_unavailable", one
// text for every network, TLS, time-out and format failure, else the failure's own friendly text.
QString updateError(const std::exception_ptr& failure);

// The address field with which a manager sets the update site, and its "Enregistrer et vérifier" button.
// It follows the stored site until the user types; the failure of its own save shows under the button.
class UpdateSourceFields : public QWidget {
    Q_OBJECT

public:
    explicit UpdateSourceFields(DesktopUpdates& updates, QWidget* parent = nullptr);
    ~UpdateSourceFields() override;

    QLineEdit* field() const { return _field; }
    QPushButton* saveButton() const { return _save; }
    QLabel* errorLabel() const { return _error; }
    // Saves the typed site, then checks (what the button does).
    void save();

private:
    static QCoro::Task<> runSave(QPointer<UpdateSourceFields> self, DesktopUpdates* updates, QString site);
    void rebuild();

    DesktopUpdates& _updates;
    QLineEdit* _field = nullptr;
    QPushButton* _save = nullptr;
    QLabel* _error = nullptr;
    bool _saving = false;
    bool _edited = false;
    bool _closed = false;
    Lifetime _lifetime;
};

// "Mises à jour du logiciel": the installed version, the site and its last check, the release available with
// its download and install, and the failure of the last operation.
class UpdateDialog : public QDialog {
    Q_OBJECT

public:
    explicit UpdateDialog(StoreController& controller, QWidget* parent = nullptr);
    ~UpdateDialog() override;

    // Opens the dialog (modal, deleted on close) and gives it.
    static UpdateDialog* openFor(StoreController& controller, QWidget* parent);

    QPushButton* checkButton() const { return _check; }
    QPushButton* downloadButton() const { return _download; }
    QPushButton* cancelButton() const { return _cancel; }
    QPushButton* installButton() const { return _install; }
    QProgressBar* progressBar() const { return _progress; }
    UpdateSourceFields* sourceFields() const { return _fields; }
    // The install action as pressed: the conditions are read again first.
    void pressInstall();

private:
    void rebuild();
    bool installAllowed() const;

    StoreController& _controller;
    QLabel* _installed = nullptr;
    QLabel* _target = nullptr;
    QLabel* _noSite = nullptr;
    UpdateSourceFields* _fields = nullptr;
    QLabel* _managerOnly = nullptr;
    QLabel* _site = nullptr;
    QLabel* _lastCheck = nullptr;
    QLabel* _published = nullptr;
    QLabel* _availableVersion = nullptr;
    QLabel* _size = nullptr;
    QLabel* _notes = nullptr;
    QLabel* _advice = nullptr;
    QProgressBar* _progress = nullptr;
    QLabel* _percent = nullptr;
    QLabel* _verified = nullptr;
    QLabel* _draftNote = nullptr;
    QLabel* _pendingNote = nullptr;
    QLabel* _installNote = nullptr;
    QLabel* _unsupported = nullptr;
    QLabel* _error = nullptr;
    QPushButton* _check = nullptr;
    QPushButton* _download = nullptr;
    QPushButton* _cancel = nullptr;
    QPushButton* _install = nullptr;
    QPushButton* _close = nullptr;
    bool _closed = false;
};

// The card "Mises à jour du logiciel": the update site's field for a manager, the automatic cadence
// (shown by the settings page).
class UpdateSettingsCard : public QFrame {
    Q_OBJECT

public:
    explicit UpdateSettingsCard(StoreController& controller, QWidget* parent = nullptr);

private:
    void rebuild();

    StoreController& _controller;
    QWidget* _fields = nullptr;
    QLabel* _managerOnly = nullptr;
};

} // namespace tlr
