#pragma once

#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace tlr {

class ErrorNotice;
class RegisterOwnerConfirmation;
class StoreClient;
class StoreController;

// The permission keys the owner may grant a further register, with their labels, in the order shown.
struct RegisterPermission {
    const char* key;
    const char* label;
};
const std::vector<RegisterPermission>& registerPermissions();

// The workstations of a register: its "devices" list, else its one "device", else none ("invalid_json" when
// an item of the list is not an object).
std::vector<nlohmann::json> registerDevices(const nlohmann::json& registerObject);
// A workstation's name, followed by " · " and the last group of its id when the register has several.
QString registerDeviceLabel(const nlohmann::json& device, std::size_t deviceCount);

// The dialog "Compte et autorisations": creates or edits one register account on the local store server.
// Accepted after a successful save; while it saves nothing in it can be changed and nothing closes it.
class RegisterAccountDialog : public QDialog {
    Q_OBJECT

public:
    RegisterAccountDialog(StoreController& controller, std::optional<nlohmann::json> registerObject,
                          QWidget* parent = nullptr);
    ~RegisterAccountDialog() override;

    QCoro::Task<> save();
    bool busy() const { return _busy; }
    // The body the save would post now.
    nlohmann::json body() const;

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    static QCoro::Task<> saveDetached(QPointer<RegisterAccountDialog> self, QPointer<StoreClient> client,
                                      nlohmann::json body);
    bool check();
    void setBusy(bool busy);

    StoreController& _controller;
    std::optional<nlohmann::json> _register;
    bool _hasUsername = false;
    QLineEdit* _name = nullptr;
    QLineEdit* _username = nullptr;
    QLineEdit* _password = nullptr;
    QLabel* _nameError = nullptr;
    QLabel* _usernameError = nullptr;
    QLabel* _passwordError = nullptr;
    std::vector<std::string> _permissions;
    std::vector<QCheckBox*> _ticks;
    ErrorNotice* _notice = nullptr;
    QPushButton* _cancel = nullptr;
    QPushButton* _save = nullptr;
    bool _busy = false;
    Lifetime _lifetime;
};

// The owner's page "Caisses supplémentaires": the shop's register accounts as the server lists them, their
// workstations and permissions, and the account, pairing-code and unpairing actions behind the owner's
// password. It keeps nothing of its own: everything shown comes from the last list read.
class RegisterAccountsScreen : public QScrollArea {
    Q_OBJECT

public:
    explicit RegisterAccountsScreen(StoreController& controller, QWidget* parent = nullptr);
    ~RegisterAccountsScreen() override;

    QCoro::Task<> load();
    RegisterAccountDialog* edit(std::optional<nlohmann::json> registerObject = std::nullopt);
    // A pairing code (shared when `addAccount`) or, with a device, its unpairing; none when nothing opened.
    RegisterOwnerConfirmation* manageDevice(nlohmann::json registerObject,
                                            std::optional<nlohmann::json> device = std::nullopt,
                                            bool addAccount = false);
    QDialog* showCode(const nlohmann::json& registerObject, const QString& code, bool addAccount);

    bool loading() const { return _loading; }
    bool working() const { return _working; }
    const std::vector<nlohmann::json>& registers() const { return _registers; }
    QDialog* codeDialog() const { return _codeDialog; }

Q_SIGNALS:
    void messageShown(const QString& text);

private:
    static QCoro::Task<> loadDetached(QPointer<RegisterAccountsScreen> self, QPointer<StoreClient> client);
    static QCoro::Task<nlohmann::json> requestDevice(QPointer<RegisterAccountsScreen> self, StoreController* controller,
                                                     QPointer<StoreClient> client, std::uint64_t clientSerial,
                                                     std::int64_t sessionGeneration, QString path, nlohmann::json body,
                                                     QString password);
    static QCoro::Task<> afterUnpair(QPointer<RegisterAccountsScreen> self);
    void confirmationEnded(bool unpairing, bool addAccount, nlohmann::json registerObject,
                           std::optional<nlohmann::json> reply);
    void setError(std::optional<QString> text);
    void rebuild();
    QWidget* registerCard(const nlohmann::json& registerObject, int index);

    StoreController& _controller;
    std::vector<nlohmann::json> _registers;
    bool _loading = false;
    bool _working = false;
    bool _deviceManagement = false;
    bool _multiRegister = false;
    std::optional<QString> _error;
    QPushButton* _add = nullptr;
    QPushButton* _reload = nullptr;
    ErrorNotice* _notice = nullptr;
    QProgressBar* _progress = nullptr;
    QLabel* _empty = nullptr;
    QWidget* _cards = nullptr;
    QVBoxLayout* _cardsLayout = nullptr;
    std::string _shownCards;
    QPointer<QDialog> _codeDialog;
    bool _closed = false;
    Lifetime _lifetime;
};

} // namespace tlr
