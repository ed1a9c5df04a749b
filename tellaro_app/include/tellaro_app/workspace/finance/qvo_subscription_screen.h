#pragma once

#include "tellaro_app/workspace/finance/qvo_subscription_flow.h"
#include "tlr_domain/lifetime.h"
#include "tlr_workspace/timer_service.h"

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace tlr {

class ProcessLauncher;
class SystemOpener;
class StoreController;

// The subscription orders of one page, painted by their delegate (never one widget per row).
class QvoSubscriptionOrdersModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { orderRole = Qt::UserRole + 1 };
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // Replaces the rows only when they changed.
    void setOrders(std::vector<nlohmann::json> orders);
    const nlohmann::json& order(int row) const { return _orders.at(static_cast<std::size_t>(row)); }

private:
    std::vector<nlohmann::json> _orders;
};

class QvoSubscriptionOrderDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

struct QvoSubscriptionScreenServices {
    // The 400 ms search delay (default: the system clock's timers).
    std::shared_ptr<TimerService> timers;
    // "Confirmation" before a pending operation is closed (default: the "Annuler"/"Confirmer" dialog, awaited
    // without a nested event loop).
    std::function<QCoro::Task<bool>(QPointer<QWidget> parent)> confirm;
    // The process launcher of the default opener (default: the system's).
    std::shared_ptr<ProcessLauncher> launcher;
    // Opens marketplace links in the system browser (default: this platform's opener over `launcher`).
    std::shared_ptr<SystemOpener> opener;
    // Fetches a plan image of at most `maxBytes` (default: a public-HTTPS downloader the page owns).
    std::function<QCoro::Task<QByteArray>(std::string url, std::int64_t maxBytes)> images;
    // Shows the flow (default: opens it as a modal dialog).
    std::function<void(QvoSubscriptionFlow*)> showFlow;
    // The flow's payment window platform.
    QvoPaymentDialogServices payment;
};

// The marketplace page of the seller's subscription: the summary with the latest orders, the plan catalogue
// and the order history, their reads, the pending subscription operations with their resume, the commands it
// sends for the subscription flow, and the opening of marketplace links.
class QvoSubscriptionScreen : public QWidget {
    Q_OBJECT

public:
    QvoSubscriptionScreen(StoreController& controller, bool vendorSubscription,
                          QvoSubscriptionScreenServices services = {}, QWidget* parent = nullptr);
    ~QvoSubscriptionScreen() override;

    QCoro::Task<> load(bool refresh = false);
    void navigate(const QString& section);
    // Opens a marketplace link in the system's browser; "qvo_link" for anything but https on port 443.
    void open(const QString& link);
    QCoro::Task<> resume(nlohmann::json operation, bool dismiss = false);
    void openFlow(std::optional<std::int64_t> orderId, std::optional<std::int64_t> packId, bool renew = false);

    const QString& section() const { return _section; }
    bool loading() const { return _loading; }
    bool busy() const { return _busy; }
    bool uncertain() const { return _uncertain; }
    // The plan block: image, price, current chip, description, product limit and features; the flow shows it too.
    QWidget* packInfo(const nlohmann::json& plan, QWidget* parent);
    // Plan images are at most 2 MiB.
    static constexpr std::int64_t kMaxImageBytes = 2 * 1024 * 1024;

    const std::optional<QString>& error() const { return _error; }
    const std::optional<QString>& message() const { return _message; }
    const std::vector<nlohmann::json>& pending() const { return _pending; }
    QvoSubscriptionOrdersModel* orders() const { return _orders; }
    QLineEdit* searchField() const { return _search; }
    QvoSubscriptionFlow* flow() const { return _flow; }
    // The hash of the binding text (it carries the session token, so only its SHA-256 is held).
    const QString& currentBinding() const { return _currentBinding; }

private:
    bool allowed() const;
    bool supported() const;
    bool canWrite() const;
    bool valid(std::int64_t generation) const;
    QString binding() const;
    QCoro::Task<nlohmann::json> read(QString kind, QList<QPair<QString, QString>> query, bool refresh);
    QCoro::Task<> readPending(std::int64_t generation);
    QCoro::Task<nlohmann::json> send(QString action, nlohmann::json request, std::int64_t generation);
    void changed();
    void flowFinished(std::int64_t generation, std::optional<QvoPaymentResult> result);
    void searchEdited();
    void rebuild();
    QCoro::Task<> fetchImage(QString url);
    // A picture of the page's downloader: none while it comes (asking starts it), a null image once it failed.
    std::optional<QImage> picture(const QString& link);

    StoreController& _controller;
    QvoSubscriptionScreenServices _services;
    QString _section = QStringLiteral("summary");
    QString _currentBinding;
    std::int64_t _generation = 0;
    std::optional<nlohmann::json> _capabilities;
    std::optional<nlohmann::json> _summary;
    std::optional<nlohmann::json> _summaryHistory;
    std::optional<nlohmann::json> _page;
    std::vector<nlohmann::json> _pending;
    QString _query;
    std::optional<std::int64_t> _before;
    bool _loading = false;
    bool _busy = false;
    bool _started = false;
    bool _uncertain = false;
    bool _closed = false;
    std::optional<QString> _error;
    std::optional<QString> _message;
    std::unique_ptr<OneShotTimer> _searchTimer;
    // Plan images by address; a null image marks one that could not be loaded.
    std::map<QString, QImage> _images;
    // Told when a picture arrives, for the flow's payment method icons.
    QvoPictureNotifier* _pictures = nullptr;
    std::set<QString> _fetching;

    QLabel* _gate = nullptr;
    QWidget* _page_ = nullptr;
    QProgressBar* _progress = nullptr;
    QVBoxLayout* _notices = nullptr;
    QWidget* _summaryCard = nullptr;
    QVBoxLayout* _summaryLines = nullptr;
    QWidget* _catalog = nullptr;
    QVBoxLayout* _packs = nullptr;
    QLineEdit* _search = nullptr;
    QLabel* _historyTitle = nullptr;
    QListView* _ordersView = nullptr;
    QLabel* _noOrders = nullptr;
    QvoSubscriptionOrdersModel* _orders = nullptr;
    QPushButton* _next = nullptr;
    QPushButton* _first = nullptr;
    QList<QPushButton*> _chips;
    QPushButton* _refresh = nullptr;
    QPointer<QvoSubscriptionFlow> _flow;
    Lifetime _lifetime;
};

// "3" for a count, "Illimité" for -1, "Non défini" for none.
QString qvoSubscriptionLimit(const nlohmann::json& value);

} // namespace tlr
