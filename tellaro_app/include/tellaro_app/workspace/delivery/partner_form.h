/*
 * Lets the user pick the delivery company for one city and switch that city on or off. Companies
 * are read in pages located by cursors, narrowed by a search that runs on a timer, and shown
 * through a rows model. The choice stays in _companyId and _selectedName, apart from the page
 * being shown, and a save sends it through the form's _Mutation. Being a plain widget, the form
 * signals its surrounding dialog when something was saved or when it wants to close.
 */
#pragma once

#include "tellaro_app/workspace/delivery/qvo_delivery_dialogs.h"
#include "tlr_domain/lifetime.h"
#include "tlr_workspace/timer_service.h"

#include <QCoro/QCoroTask>
#include <QWidget>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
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

// The delivery partner of one city: the companies offered there page by page with a search, the chosen one and
// the switch; the save sends "partner.save". The dialog that shows it starts a new form for a new revision.
class _PartnerForm : public QWidget {
    Q_OBJECT

public:
    _PartnerForm(StoreController& controller, std::shared_ptr<QvoDeliveryDialogs> dialogs,
                 std::shared_ptr<TimerService> timers, nlohmann::json form, bool write, QWidget* parent = nullptr);
    ~_PartnerForm() override;

    // Write permission can change while the form is open, so it has a setter besides the
    // constructor argument.
    void setWrite(bool write);
    bool canEdit() const;
    // The form's heading: the partner of which city.
    QString heading() const;
    QCoro::Task<> load();
    QCoro::Task<> save();
    QCoro::Task<> close();

    void typeSearch(const QString& text);
    // The row refers to the page currently loaded, so the same number means another company after
    // paging or searching.
    void choose(int row);
    void setCityEnabled(bool on);
    void nextPage();
    void previousPage();

    _Mutation& mutation() const { return *_mutation; }
    const std::vector<nlohmann::json>& companies() const { return _companies; }
    std::int64_t companyId() const { return _companyId; }
    const QString& selectedName() const { return _selectedName; }
    bool cityEnabled() const { return _cityEnabled; }
    bool dirty() const { return _dirty; }
    bool loading() const { return _loading; }
    const std::optional<QString>& error() const { return _error; }
    const std::vector<std::optional<std::string>>& cursors() const { return _cursors; }

Q_SIGNALS:
    void saved();
    // Carries the result the surrounding dialog is to close with; the form does not close a window
    // itself.
    void closeRequested(bool result);

private:
    void build();
    void rebuild();
    const nlohmann::json& setting() const;

    StoreController& _controller;
    std::shared_ptr<QvoDeliveryDialogs> _dialogs;
    std::shared_ptr<TimerService> _timers;
    nlohmann::json _form;
    bool _write = false;
    std::unique_ptr<_Mutation> _mutation;

    QString _search;
    // Starts with one empty entry instead of no entries, so the first page, which has no cursor,
    // is represented too.
    std::vector<std::optional<std::string>> _cursors{std::nullopt};
    // Declared after _timers, so the timer is destroyed before the form gives up its share of the
    // timer service.
    std::unique_ptr<OneShotTimer> _searchTimer;
    std::vector<nlohmann::json> _companies;
    std::optional<std::string> _nextBefore;
    std::optional<QString> _error;
    bool _loading = false;
    bool _cityEnabled = false;
    bool _dirty = false;
    Generation _loadGeneration;
    // Kept with the name because the chosen company need not be among the rows of the loaded page.
    // It starts at 0 with an empty name.
    std::int64_t _companyId = 0;
    QString _selectedName;

    QLabel* _title = nullptr;
    QToolButton* _closeIcon = nullptr;
    QFrame* _cityMissing = nullptr;
    QFrame* _companyInvalid = nullptr;
    QCheckBox* _enabled = nullptr;
    QLabel* _selected = nullptr;
    QLineEdit* _searchField = nullptr;
    QProgressBar* _progress = nullptr;
    QFrame* _errorNotice = nullptr;
    QPushButton* _retry = nullptr;
    QFrame* _empty = nullptr;
    QvoDeliveryRowsModel* _model = nullptr;
    QvoDeliveryCardDelegate* _delegate = nullptr;
    QListView* _list = nullptr;
    QPushButton* _previous = nullptr;
    QLabel* _page = nullptr;
    QPushButton* _next = nullptr;
    QvoMutationFeedback* _feedback = nullptr;
    QPushButton* _closeButton = nullptr;
    QPushButton* _save = nullptr;
    // Kept as the last member so that it is destroyed first, before the timer, the company list
    // and _mutation.
    Lifetime _lifetime;
};

} // namespace tlr
