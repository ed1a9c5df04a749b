/*
 * Edits one flat-rate method of a delivery zone in a dialog whose single save path serves adding,
 * editing, switching and deleting. The typed texts are kept per settings key beside their input
 * fields, and fields() turns the current state into the values for the requested change. The
 * request goes through the dialog's own _Mutation, and the base class reports the result once.
 */
#pragma once

#include "tellaro_app/workspace/delivery/qvo_delivery_dialogs.h"
#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace tlr {

class StoreController;
class _Mutation;
class QvoMutationFeedback;

// Adds, edits, switches on or off, or deletes one flat-rate method of a zone ("shipping.save" with the change
// "add", "edit", "toggle" or "delete"). Closes with true when the zone must be read again.
class _MethodDialog : public _DeliveryDialog {
    Q_OBJECT

public:
    // An empty method means a new one is being added. The controller is held by reference and must
    // outlive the dialog.
    _MethodDialog(StoreController& controller, std::shared_ptr<QvoDeliveryDialogs> dialogs, nlohmann::json form,
                  std::optional<nlohmann::json> method, bool canEdit, QWidget* parent = nullptr);
    ~_MethodDialog() override;

    // The change is one of "add", "edit", "toggle" or "delete"; it is passed by value so that it
    // survives suspension of the coroutine.
    QCoro::Task<> save(std::string change);
    QCoro::Task<> close();
    bool edit() const;

    // The settings keys in their order and the text each field holds.
    const std::vector<std::string>& keys() const { return _keys; }
    QString fieldText(const std::string& key) const;
    // Throws std::out_of_range for a key that has no field, so ask only for keys listed by keys().
    QLineEdit* field(const std::string& key) const { return _fields.at(key); }
    const std::string& taxStatus() const { return _taxStatus; }
    const std::string& type() const { return _type; }
    bool enabledMethod() const { return _enabled; }
    bool dirty() const { return _dirty; }
    _Mutation& mutation() const { return *_mutation; }

    static int limitOf(const std::string& key);

protected:
    bool dismissible() const override;

private:
    void build();
    void rebuild();
    void edited(const std::string& key, const QString& text);
    nlohmann::json fields(const std::string& change) const;

    StoreController& _controller;
    std::shared_ptr<QvoDeliveryDialogs> _dialogs;
    nlohmann::json _form;
    std::optional<nlohmann::json> _method;
    bool _canEdit = false;
    std::unique_ptr<_Mutation> _mutation;

    // Keeps the display order, which the maps below cannot: they sort by key, so "cost" would come
    // before "title" whatever order the settings had.
    std::vector<std::string> _keys;
    std::map<std::string, QString> _texts;
    std::map<std::string, QLineEdit*> _fields;
    std::map<std::string, QLabel*> _counters;
    std::string _taxStatus = "none";
    std::string _type = "class";
    bool _enabled = true;
    bool _dirty = false;
    bool _titleMissing = false;

    QLabel* _header = nullptr;
    QToolButton* _closeIcon = nullptr;
    QLabel* _titleError = nullptr;
    QComboBox* _tax = nullptr;
    QComboBox* _calculation = nullptr;
    QPushButton* _toggle = nullptr;
    QPushButton* _delete = nullptr;
    QvoMutationFeedback* _feedback = nullptr;
    QPushButton* _closeButton = nullptr;
    QPushButton* _save = nullptr;
    // Must stay the last member: it is then destroyed before _mutation and the field maps.
    Lifetime _lifetime;
};

} // namespace tlr
