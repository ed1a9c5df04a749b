#pragma once

#include "tellaro_app/workspace/delivery/qvo_delivery_dialogs.h"
#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QWidget>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QListView;
class QPushButton;

namespace tlr {

class StoreController;

// One shipping zone: its destinations and flat-rate methods, with the buttons that open their dialogs. It
// holds no state of its own: the remote dialog hands it the zone form again after every change.
class _ShippingZone : public QWidget {
    Q_OBJECT

public:
    _ShippingZone(StoreController& controller, std::shared_ptr<QvoDeliveryDialogs> dialogs, nlohmann::json form,
                  bool write, std::function<QCoro::Task<>()> onChanged, QWidget* parent = nullptr);

    void setForm(nlohmann::json form, bool write);
    bool canEdit() const;
    // Opens the method dialog (none: a new method), or the destinations dialog; a true result runs onChanged.
    QCoro::Task<> method(std::optional<nlohmann::json> method);
    QCoro::Task<> locations();
    QListView* methodsList() const { return _methods; }

private:
    void build();
    void rebuild();

    StoreController& _controller;
    std::shared_ptr<QvoDeliveryDialogs> _dialogs;
    nlohmann::json _form;
    bool _write = false;
    std::function<QCoro::Task<>()> _onChanged;

    QLabel* _location = nullptr;
    QFrame* _readOnly = nullptr;
    QLabel* _destinationsTitle = nullptr;
    QFrame* _allDestinations = nullptr;
    QvoDeliveryRowsModel* _chipsModel = nullptr;
    QListView* _chips = nullptr;
    QPushButton* _editLocations = nullptr;
    QLabel* _methodsTitle = nullptr;
    QPushButton* _addMethod = nullptr;
    QFrame* _noMethods = nullptr;
    QvoDeliveryRowsModel* _methodsModel = nullptr;
    QvoDeliveryCardDelegate* _methodsDelegate = nullptr;
    QListView* _methods = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr
