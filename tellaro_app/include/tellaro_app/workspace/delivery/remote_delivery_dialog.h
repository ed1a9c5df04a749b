#pragma once

#include "tellaro_app/workspace/delivery/qvo_delivery_dialogs.h"
#include "tlr_domain/lifetime.h"
#include "tlr_workspace/timer_service.h"
#include "tlr_workspace/workspace_url.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tlr {

class StoreController;
class _PartnerForm;
class _ShippingZone;

// The dialog of one partner city ("partner-form") or one shipping zone ("shipping-form"): it reads the form
// fresh, finds out whether an operation of its area is pending, and shows the partner form or the zone card,
// writable only when the screen allowed writing, nothing is pending or loading and no failure shows. It closes
// with true when the screen should reload.
class _RemoteDeliveryDialog : public _DeliveryDialog {
    Q_OBJECT

public:
    _RemoteDeliveryDialog(StoreController& controller, std::shared_ptr<QvoDeliveryDialogs> dialogs,
                          std::shared_ptr<TimerService> timers, std::string kind, QvoQuery query, bool write,
                          QWidget* parent = nullptr);
    ~_RemoteDeliveryDialog() override;

    QCoro::Task<> load();
    bool editAllowed() const;
    const std::optional<nlohmann::json>& data() const { return _data; }
    const std::optional<QString>& error() const { return _error; }
    bool loading() const { return _loading; }
    bool pending() const { return _pending; }
    bool changed() const { return _changed; }
    _PartnerForm* partnerForm() const { return _partner; }
    _ShippingZone* zone() const { return _zone; }

protected:
    bool dismissible() const override;

private:
    void rebuild();
    QCoro::Task<> zoneChanged();

    StoreController& _controller;
    std::shared_ptr<QvoDeliveryDialogs> _dialogs;
    std::shared_ptr<TimerService> _timers;
    std::string _kind;
    QvoQuery _query;
    bool _write = false;
    std::optional<nlohmann::json> _data;
    std::optional<QString> _error;
    bool _loading = false;
    bool _changed = false;
    bool _pending = true;
    std::string _partnerRevision;

    QWidget* _header = nullptr;
    QLabel* _title = nullptr;
    QToolButton* _close = nullptr;
    QProgressBar* _progress = nullptr;
    QFrame* _pendingNotice = nullptr;
    QFrame* _errorNotice = nullptr;
    QPushButton* _retry = nullptr;
    QLabel* _spinner = nullptr;
    QVBoxLayout* _body = nullptr;
    _PartnerForm* _partner = nullptr;
    _ShippingZone* _zone = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr
