#pragma once

#include "tellaro_app/workspace/delivery/qvo_delivery_dialogs.h"
#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace tlr {

class StoreController;
class _Mutation;
class QvoMutationFeedback;

// The shop's delivery times: home delivery, the longest delivery time, the slot length and the opening ranges
// of each weekday. A save sends "delivery.save" through the shared command behaviour; an applied save makes the
// screen reload, and the new page version refills the form.
class _DeliveryTimeForm : public QWidget {
    Q_OBJECT

public:
    _DeliveryTimeForm(StoreController& controller, std::shared_ptr<QvoDeliveryDialogs> dialogs,
                      QWidget* parent = nullptr);
    ~_DeliveryTimeForm() override;

    // The screen's inputs at each redraw: a new `version` refills the form and drops a held request.
    void setInputs(const nlohmann::json& form, int version, bool write);
    void setOnSaved(std::function<QCoro::Task<>()> onSaved) { _onSaved = std::move(onSaved); }
    void setOnChanged(std::function<void()> onChanged) { _onChanged = std::move(onChanged); }

    bool dirty() const { return _dirty; }
    bool busy() const;
    _Mutation& mutation() const { return *_mutation; }
    bool enabledInputs() const;
    bool hidden() const;

    // Editing, as the widgets do it.
    void setDeliverySupport(bool on);
    void setNumber(const std::string& key, const QString& text);
    void setDayEnabled(const std::string& day, bool on);
    void addRange(const std::string& day);
    void removeRange(const std::string& day, int index);
    void setTime(const std::string& day, int index, bool closing, const QString& text);
    QCoro::Task<> chooseTime(std::string day, int index, bool closing);
    QCoro::Task<> save();

    const std::vector<QString>& openings(const std::string& day) const { return _openings.at(day); }
    const std::vector<QString>& closings(const std::string& day) const { return _closings.at(day); }
    QString number(const std::string& key) const { return _numbers.at(key); }
    // The error shown under a field after the last validation ("" for none).
    QString fieldError(const QString& fieldName) const;

private:
    void fill();
    void build();
    void rebuild();
    void rebuildDay(std::size_t index);
    void changed();
    bool validate();
    nlohmann::json patch() const;

    StoreController& _controller;
    std::shared_ptr<QvoDeliveryDialogs> _dialogs;
    std::unique_ptr<_Mutation> _mutation;
    std::function<QCoro::Task<>()> _onSaved;
    std::function<void()> _onChanged;
    nlohmann::json _form;
    std::optional<int> _shownVersion;
    bool _write = false;

    std::map<std::string, QString> _numbers;
    std::map<std::string, std::vector<QString>> _openings;
    std::map<std::string, std::vector<QString>> _closings;
    std::vector<nlohmann::json> _days;
    bool _deliverySupport = false;
    bool _dirty = false;
    std::map<QString, QString> _errors;

    QFrame* _readOnly = nullptr;
    QCheckBox* _support = nullptr;
    std::map<std::string, QLineEdit*> _numberFields;
    std::map<std::string, QLabel*> _numberErrors;
    QWidget* _slotBlock = nullptr;
    QVBoxLayout* _daysLayout = nullptr;
    std::vector<QWidget*> _dayCards;
    QvoMutationFeedback* _feedback = nullptr;
    QPushButton* _save = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr
