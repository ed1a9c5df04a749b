#pragma once

#include "tellaro_app/workspace/delivery/qvo_delivery_dialogs.h"
#include "tlr_domain/lifetime.h"
#include "tlr_workspace/timer_service.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;

namespace tlr {

class QvoPendingCard;
class StoreController;
class _DeliveryTimeForm;

// The marketplace page of the shop's delivery settings, for one section: "delivery_time" (the delivery times
// and the weekly ranges), "delivery_partner" (the partner company of each city) or "shipping" (the zones with
// their flat rates and destinations). It reads the section through the local store server, lists cities or
// zones page by page, opens their editors and lists the section's pending operations; it never writes itself.
class QvoDeliveryScreen : public QWidget {
    Q_OBJECT

public:
    QvoDeliveryScreen(StoreController& controller, std::string feature, QWidget* parent = nullptr,
                      std::shared_ptr<QvoDeliveryDialogs> dialogs = nullptr,
                      std::shared_ptr<TimerService> timers = nullptr);
    ~QvoDeliveryScreen() override;

    // The section's resource path, capability prefix and pending-action prefix.
    const std::string& kind() const { return _kind; }
    const std::string& scope() const { return _scope; }
    const std::string& prefix() const { return _prefix; }
    bool supported() const;
    bool allowed() const;
    bool write() const;

    // Never fails; failures land in `error` and `pendingError`.
    QCoro::Task<> load(bool ask = false, bool refresh = false);
    // Settles one pending operation, or closes it after the user verified it on the site.
    QCoro::Task<> resume(nlohmann::json operation, bool dismiss = false);
    // Opens the editor of one city or zone.
    QCoro::Task<> open(nlohmann::json row);

    void typeSearch(const QString& text);
    void nextPage();
    void previousPage();

    const std::optional<nlohmann::json>& data() const { return _data; }
    const std::optional<nlohmann::json>& capabilities() const { return _capabilities; }
    const std::vector<nlohmann::json>& pending() const { return _pending; }
    const std::optional<QString>& error() const { return _error; }
    const std::optional<QString>& pendingError() const { return _pendingError; }
    const std::optional<QString>& resumeMessage() const { return _resumeMessage; }
    const std::vector<std::optional<std::string>>& cursors() const { return _cursors; }
    bool loading() const { return _loading; }
    bool pendingLoading() const { return _pendingLoading; }
    bool resuming() const { return _resuming; }
    bool started() const { return _started; }
    int version() const { return _version; }
    _DeliveryTimeForm* timeForm() const { return _timeForm; }
    QListView* list() const { return _list; }

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void build();
    void rebuild();
    void storeChanged();
    void startLoad(bool ask, bool refresh);
    QCoro::Task<nlohmann::json> get(QString path);
    QCoro::Task<nlohmann::json> post(QString path, nlohmann::json body);
    QvoDeliveryCard cardOf(const nlohmann::json& row) const;
    void rebuildPending();
    _DeliveryDialog* remoteDialog(const nlohmann::json& row);
    bool stale() const;
    bool scopeFlag(const std::string& key) const;

    StoreController& _controller;
    std::string _feature;
    std::string _kind;
    std::string _scope;
    std::string _prefix;
    std::shared_ptr<QvoDeliveryDialogs> _dialogs;
    std::shared_ptr<TimerService> _timers;

    QString _search;
    std::vector<std::optional<std::string>> _cursors{std::nullopt};
    std::unique_ptr<OneShotTimer> _searchTimer;
    std::optional<nlohmann::json> _capabilities;
    std::optional<nlohmann::json> _data;
    std::vector<nlohmann::json> _pending;
    std::optional<QString> _error;
    std::optional<QString> _pendingError;
    std::optional<QString> _resumeMessage;
    bool _started = false;
    bool _loading = false;
    bool _pendingLoading = false;
    bool _resuming = false;
    Generation _loadGeneration;
    int _version = 0;

    QFrame* _gate = nullptr;
    QWidget* _content = nullptr;
    QLabel* _title = nullptr;
    QLineEdit* _searchField = nullptr;
    QToolButton* _refresh = nullptr;
    QProgressBar* _progress = nullptr;
    QLabel* _spinner = nullptr;
    QFrame* _errorNotice = nullptr;
    QPushButton* _retry = nullptr;
    QFrame* _messageNotice = nullptr;
    QFrame* _staleNotice = nullptr;
    QFrame* _pendingErrorNotice = nullptr;
    QvoPendingCard* _pendingCard = nullptr;
    QFrame* _readOnlyNotice = nullptr;
    QFrame* _sectionNotice = nullptr;
    QFrame* _emptyNotice = nullptr;
    QScrollArea* _formArea = nullptr;
    _DeliveryTimeForm* _timeForm = nullptr;
    QvoDeliveryRowsModel* _model = nullptr;
    QvoDeliveryCardDelegate* _delegate = nullptr;
    QListView* _list = nullptr;
    QWidget* _pager = nullptr;
    QPushButton* _previous = nullptr;
    QLabel* _pageNumber = nullptr;
    QPushButton* _next = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr
