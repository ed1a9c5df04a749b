#pragma once

#include "tellaro_app/base/network/network_seams.h"
#include "tellaro_controller/network/network_draft.h"
#include "tellaro_controller/network/network_inspection.h"
#include "tellaro_controller/network/network_operation.h"
#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;

namespace tlr {

class NetworkOperationFollower;
class StoreController;
namespace network_ui {
class InfoLine;
}

// "Assistant réseau du PC principal": gives one physical adapter of the main PC a fixed IPv4 address (or
// automatic addressing back) through the elevated network script, then follows the request and lets the
// user test the server at the new address and keep it, or restore the former settings. The request outlives
// the dialog: the next opening resumes the last unfinished one.
class NetworkAssistant : public QDialog {
    Q_OBJECT

public:
    explicit NetworkAssistant(StoreController& controller, QWidget* parent = nullptr,
                              NetworkScreenSeams seams = resolvedNetworkSeams());
    ~NetworkAssistant() override;

    // State, for the screen and its tests.
    const std::optional<NetworkInspection>& inspection() const { return _inspection; }
    const std::optional<NetworkAdapter>& adapter() const { return _adapter; }
    const std::shared_ptr<NetworkOperation>& operation() const;
    const QString& mode() const { return _mode; }
    bool reading() const { return _reading; }
    bool working() const { return _working; }
    bool reviewing() const { return _reviewing; }
    bool primaryVerified() const { return _primaryVerified; }
    bool lanVerified() const { return _lanVerified; }
    const std::optional<QString>& error() const { return _error; }
    const std::optional<QString>& localServerUrl() const { return _localServerUrl; }
    // Whole seconds to the followed request's deadline, 0..180.
    int secondsLeft() const;
    bool canClose() const;

    // The draft of the current choice, validated; network_not_primary without a verified reading.
    NetworkDraft draft() const;
    // The text of a failure: a DomainError's message, else the general network text.
    static QString errorText(const std::exception_ptr& failure);

protected:
    void showEvent(QShowEvent* event) override;
    void reject() override;
    void closeEvent(QCloseEvent* event) override;

private:
    enum class Decision { confirm, rollback };

    QCoro::Task<> read(bool resumeLast);
    QCoro::Task<> apply();
    QCoro::Task<> decide(Decision decision);
    QCoro::Task<> testLan();
    QCoro::Task<> retryRestore();
    QCoro::Task<> poll();
    void prepare();
    void attach(std::shared_ptr<NetworkOperation> operation);
    void chooseAdapter(int index);
    void prepareAnother();
    void openSettings();
    void build();
    void refresh();
    void refreshResult();
    void refreshSteps();

    QPointer<StoreController> _controller;
    NetworkScreenSeams _seams;
    std::shared_ptr<WindowsNetworkBackend> _backend;

    std::optional<NetworkInspection> _inspection;
    std::optional<NetworkAdapter> _adapter;
    // The followed request, polled while it runs.
    NetworkOperationFollower* _follower = nullptr;
    QString _mode = QStringLiteral("static");
    bool _reading = false;
    bool _working = false;
    bool _reviewing = false;
    bool _primaryVerified = false;
    bool _lanVerified = false;
    bool _polling = false;
    bool _opened = false;
    bool _closed = false;
    std::optional<QString> _error;
    std::optional<QString> _localServerUrl;

    // The widgets, made once; `refresh` shows what the state asks for.
    QLabel* _denied = nullptr;
    QProgressBar* _progress = nullptr;
    QFrame* _result = nullptr;
    QLabel* _status = nullptr;
    QLabel* _operationError = nullptr;
    network_ui::InfoLine* _resultUrl = nullptr;
    QPushButton* _copy = nullptr;
    QLabel* _dhcpWithoutAddress = nullptr;
    QLabel* _leaseNote = nullptr;
    QLabel* _preparingNote = nullptr;
    QLabel* _stale = nullptr;
    QLabel* _countdown = nullptr;
    QLabel* _lanHint = nullptr;
    QPushButton* _testLan = nullptr;
    QLabel* _lanOk = nullptr;
    QPushButton* _confirm = nullptr;
    QPushButton* _rollback = nullptr;
    QPushButton* _retry = nullptr;
    QLabel* _backup = nullptr;
    QPushButton* _another = nullptr;

    QFrame* _step1 = nullptr;
    network_ui::InfoLine* _computer = nullptr;
    QLabel* _primaryState = nullptr;
    network_ui::InfoLine* _keptUrl = nullptr;
    QComboBox* _adapters = nullptr;
    network_ui::InfoLine* _description = nullptr;
    network_ui::InfoLine* _mac = nullptr;
    network_ui::InfoLine* _ipv4 = nullptr;
    network_ui::InfoLine* _mask = nullptr;
    network_ui::InfoLine* _gateways = nullptr;
    network_ui::InfoLine* _dns = nullptr;
    network_ui::InfoLine* _currentMode = nullptr;
    QLabel* _unsupported = nullptr;
    QLabel* _noAdapter = nullptr;
    QPushButton* _readAgain = nullptr;

    QFrame* _step2 = nullptr;
    QRadioButton* _static = nullptr;
    QRadioButton* _dhcp = nullptr;
    QLabel* _noStatic = nullptr;
    QWidget* _staticBlock = nullptr;
    QLineEdit* _ip = nullptr;
    QCheckBox* _reserved = nullptr;
    QLabel* _dhcpNote = nullptr;
    QPushButton* _review = nullptr;

    QFrame* _step3 = nullptr;
    network_ui::InfoLine* _summaryAdapter = nullptr;
    network_ui::InfoLine* _summaryMode = nullptr;
    network_ui::InfoLine* _summaryUrl = nullptr;
    network_ui::InfoLine* _summaryLocal = nullptr;
    QLabel* _summaryNote = nullptr;
    QPushButton* _apply = nullptr;
    QPushButton* _edit = nullptr;

    QPushButton* _settings = nullptr;
    QLabel* _errorLine = nullptr;
    QPushButton* _close = nullptr;
    Lifetime _lifetime;
};

// Opens the assistant over the calling screen (a click outside does not close it); the dialog is returned.
QDialog* showNetworkAssistant(QWidget* context, StoreController& controller);

} // namespace tlr
