/*
 * Edits the list of places one delivery zone covers, and provides the searchable picker used to
 * fill it. A picker narrows its entries to a short option list and emits the chosen entry; the
 * dialog gathers places in _locations, tracks unsaved work in _dirty and sends the list through
 * its _Mutation. Regions depend on a country, so they are read by a coroutine and have their own
 * loading and error state. The dialog ends through the base class, which reports one result to
 * whoever opened it.
 */
#pragma once

#include "tellaro_app/workspace/delivery/qvo_delivery_dialogs.h"
#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace tlr {

class StoreController;
class _Mutation;
class QvoMutationFeedback;

// `_picker`: a search field over {code, label} entries; the options are the first 40 whose label, a space and
// code, lower-cased, contain the trimmed search lower-cased. Enter or a click chooses an option.
class _DestinationPicker : public QWidget {
    Q_OBJECT

public:
    _DestinationPicker(const QString& name, QWidget* parent = nullptr);
    void setEntries(std::vector<nlohmann::json> entries);
    void setLabel(const QString& french);
    void clear();
    // For label "France" and code "FR" the text searched is "france fr", so " FR " matches after
    // trimming and lower-casing, and so does "france fr", which spans both parts.
    void search(const QString& text);
    const std::vector<nlohmann::json>& options() const;
    // The row counts within the filtered options, not within _entries: with 60 matches only rows 0
    // to 39 exist.
    void choose(int row);
    QLineEdit* field() const { return _field; }

Q_SIGNALS:
    void chosen(nlohmann::json entry);

private:
    void refill();

    std::vector<nlohmann::json> _entries;
    QString _french;
    QLineEdit* _field = nullptr;
    QvoDeliveryRowsModel* _model = nullptr;
    QvoDeliveryCardDelegate* _delegate = nullptr;
    QListView* _list = nullptr;
};

// The destinations of one zone: countries, regions of a country, continents and postcodes, saved whole as
// "shipping.save" with the change "locations". An empty list covers every destination of the zone.
class _LocationsDialog : public _DeliveryDialog {
    Q_OBJECT

public:
    _LocationsDialog(StoreController& controller, std::shared_ptr<QvoDeliveryDialogs> dialogs, nlohmann::json form,
                     QWidget* parent = nullptr);
    ~_LocationsDialog() override;

    void setType(const std::string& type);
    void add(const nlohmann::json& entry, const std::string& type);
    // Removing the last destination widens the zone instead of emptying it, because a list saved
    // empty covers every destination.
    void remove(int row);
    void addPostcode();
    // The code is taken by value because a reference could dangle once the coroutine suspends.
    // Callers follow the read through _regionsLoading, _regionsError and _regions.
    QCoro::Task<> countryStates(std::string country);
    QCoro::Task<> save();
    QCoro::Task<> close();

    const std::vector<nlohmann::json>& locations() const { return _locations; }
    const std::vector<nlohmann::json>& regions() const { return _regions; }
    const std::string& country() const { return _country; }
    bool regionsLoading() const { return _regionsLoading; }
    const std::optional<QString>& regionsError() const { return _regionsError; }
    bool dirty() const { return _dirty; }
    _Mutation& mutation() const { return *_mutation; }
    _DestinationPicker* picker() const { return _picker; }
    _DestinationPicker* regionPicker() const { return _regionPicker; }
    QLineEdit* postcode() const { return _postcode; }

protected:
    bool dismissible() const override;

private:
    void build();
    void rebuild();
    std::vector<nlohmann::json> selector(const char* list) const;

    StoreController& _controller;
    std::shared_ptr<QvoDeliveryDialogs> _dialogs;
    nlohmann::json _form;
    std::unique_ptr<_Mutation> _mutation;

    std::vector<nlohmann::json> _locations;
    std::string _type = "country";
    std::string _country;
    std::vector<nlohmann::json> _regions;
    bool _regionsLoading = false;
    std::optional<QString> _regionsError;
    bool _dirty = false;

    QLabel* _header = nullptr;
    QToolButton* _closeIcon = nullptr;
    QLabel* _typeLabel = nullptr;
    QComboBox* _typeChoice = nullptr;
    _DestinationPicker* _picker = nullptr;
    QProgressBar* _regionsProgress = nullptr;
    QFrame* _regionsErrorNotice = nullptr;
    QPushButton* _regionsRetry = nullptr;
    _DestinationPicker* _regionPicker = nullptr;
    QLabel* _noRegions = nullptr;
    QWidget* _postcodeRow = nullptr;
    QLineEdit* _postcode = nullptr;
    QToolButton* _addPostcode = nullptr;
    QFrame* _allDestinations = nullptr;
    QvoDeliveryRowsModel* _model = nullptr;
    QvoDeliveryCardDelegate* _delegate = nullptr;
    QListView* _list = nullptr;
    QvoMutationFeedback* _feedback = nullptr;
    QPushButton* _closeButton = nullptr;
    QPushButton* _save = nullptr;
    // Declared last and therefore destroyed first, while _mutation and the lists above still
    // exist.
    Lifetime _lifetime;
};

} // namespace tlr
