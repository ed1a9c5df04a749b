#pragma once

#include "tellaro_app/base/network/network_seams.h"
#include "tellaro_controller/host_bridges.h"
#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <optional>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace tlr {

class StoreController;

// "Réassocier ce poste": pairs this register again with a restored server (new journal, the former one
// archived). On the main PC the register pairing tool can give the code.
class ServerReassociationDialog : public QDialog {
    Q_OBJECT

public:
    // The address: the given one, else the restored server's address, else the saved one.
    ServerReassociationDialog(StoreController& controller, std::optional<QString> address, QWidget* parent = nullptr,
                              NetworkScreenSeams seams = resolvedNetworkSeams());
    ~ServerReassociationDialog() override;

    bool busy() const { return _busy; }
    const std::optional<QString>& error() const { return _error; }

protected:
    void reject() override;

private:
    struct Field {
        QLineEdit* edit = nullptr;
        QLabel* refusal = nullptr;
    };

    Field field(QWidget* parent, const QString& label, const QString& objectName, const QString& value,
                bool secret = false);
    bool validate();
    QCoro::Task<> getLocalCode();
    QCoro::Task<> apply();
    void refresh();

    QPointer<StoreController> _controller;
    NetworkScreenSeams _seams;
    MacHostClient _macHost;
    bool _busy = false;
    bool _closed = false;
    std::optional<QString> _error;

    QPushButton* _localCode = nullptr;
    Field _address;
    Field _pin;
    Field _code;
    Field _name;
    QLabel* _errorLine = nullptr;
    QProgressBar* _progress = nullptr;
    QPushButton* _cancel = nullptr;
    QPushButton* _submit = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr
