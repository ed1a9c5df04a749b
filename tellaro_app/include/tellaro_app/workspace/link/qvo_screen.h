#pragma once

#include "tellaro_app/workspace/catalog/online_order_card.h"
#include "tellaro_controller/app_language.h"
#include "tlr_domain/lifetime.h"
#include "tlr_workspace/qvo_link.h"
#include "tlr_workspace/qvo_prompts.h"
#include "tlr_workspace/timer_service.h"

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace tlr {

class StoreController;
class ShopIdentity;
class StoredProductImage;

// The texts of one imported product card. Drawing never fails: malformed categories or attributes are left out.
struct QvoImportedProductTexts {
    static QString key(const nlohmann::json& product);
    static QString title(const nlohmann::json& product);
    static QString subtitle(const nlohmann::json& product);
    static QStringList details(const nlohmann::json& product);
    static std::optional<QString> coverHash(const nlohmann::json& product);
    static std::optional<QString> note(const nlohmann::json& product);
    static bool inShopCatalog(const nlohmann::json& product);
};

// "Non renseigné" for a missing amount, else the amount in FCFA.
QString _money(const nlohmann::json& amount);

// The rows of the current page (products or orders), which rows are unfolded, and the covers read from the
// register's store for the rows (never downloaded here: the page's load fetched them).
class QvoLinkModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { keyRole = Qt::UserRole + 1, subtitleRole, linesRole, expandedRole };

    QvoLinkModel(StoreController& controller, QObject* parent = nullptr);
    ~QvoLinkModel() override;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // Rows equal to the ones shown change nothing.
    void setRows(std::string view, std::vector<nlohmann::json> rows);
    const std::vector<nlohmann::json>& rows() const { return _rows; }
    const std::string& view() const { return _view; }
    void toggle(int row);
    // Whether the row is unfolded; a deleted or unreadable order never is.
    bool expanded(int row) const;
    // Where a row's unfolding is remembered: its key for a product, "online-order-" + "order_id" for an order.
    QString expansionKey(int row) const;
    // What the folded row of an order shows (orders view only).
    OnlineOrderRow orderRow(int row) const;
    // The cover reader of a row's product, none without a cover (orders have none).
    StoredProductImage* cover(int row) const;

private:
    StoreController& _controller;
    std::string _view = "products";
    std::vector<nlohmann::json> _rows;
    // Kept for the screen's life, so that a card stays unfolded across reloads and scrolling.
    std::set<QString> _expanded;
    std::map<QString, std::unique_ptr<StoredProductImage>> _covers;
};

// Paints a product card (cover, title, subtitle, unfolded lines) or an order card; a click on a card folds or
// unfolds it, a click on the large cover of an unfolded product opens it.
class QvoLinkDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    static constexpr int kCover = 56;
    static constexpr int kLargeCover = 120;

    explicit QvoLinkDelegate(QvoLinkModel& model, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    // Where the large cover of an unfolded product is drawn in its card.
    static QRect largeCover(const QStyleOptionViewItem& option, int lineCount);

    // The unfolded order card shown over a row, none while folded: it gives the row its height.
    std::function<QWidget*(int row)> cardOf;

Q_SIGNALS:
    void coverClicked(int row);

private:
    QvoLinkModel& _model;
};

// Links the shop's local server to the seller's marketplace account and watches the import: the link status
// with its connect form or connected card, the actions, and the read-only imported products or online orders.
class QvoScreen : public QWidget {
    Q_OBJECT

public:
    // `platformAddress` starts the address field; the build's marketplace address when empty.
    QvoScreen(StoreController& controller, std::string view, bool showViewChoice, std::optional<std::int64_t> orderId,
              QWidget* parent = nullptr, std::shared_ptr<QvoPrompts> prompts = nullptr,
              std::shared_ptr<TimerService> timers = nullptr, QString platformAddress = {});
    ~QvoScreen() override;

    // The shell's mark: false while another page is shown.
    void setActive(bool active);
    // Shown, marked active and covered by nothing (a modal dialog, a page laid over the window).
    bool active() const;
    // One beat of the 5 s reload timer: reads the link again while a synchronisation runs, else every third beat,
    // and only while active.
    void tick();

    QCoro::Task<> _load(bool quiet = false);
    QCoro::Task<> _connect();
    QCoro::Task<> _sync();
    QCoro::Task<> _disconnect();
    QCoro::Task<> _resetImport();
    void _filterChanged();
    void chooseView(std::string view);

    const std::optional<nlohmann::json>& status() const { return _status; }
    const std::string& view() const { return _view; }
    int page() const { return _page; }
    bool loading() const { return _loading; }
    bool acting() const { return _acting; }
    const std::optional<QString>& error() const { return _error; }
    const std::optional<std::int64_t>& total() const { return _total; }
    int tickCount() const { return _tickCount; }
    const QvoOrderFilters& filters() const { return _filters; }
    QvoLinkModel& model() { return *_model; }

private:
    void build();
    void refreshView();
    void startTimer();
    void setPage(int page);
    void start(QCoro::Task<> (QvoScreen::*step)());
    QCoro::Task<> run(QCoro::Task<> (QvoScreen::*step)());
    QCoro::Task<> loadAgain();
    QCoro::Task<> openCover(int row);
    bool allowed() const;
    bool running() const;
    void searchEdited();
    // Gives each unfolded order its card over its row and drops the cards of folded or vanished orders.
    void syncOrderCards();

    StoreController& _controller;
    std::shared_ptr<QvoPrompts> _prompts;
    std::shared_ptr<TimerService> _timers;
    bool _showViewChoice;

    std::optional<nlohmann::json> _status;
    std::string _view = "products";
    int _page = 1;
    bool _hasMore = false;
    std::optional<std::int64_t> _total;
    std::optional<QString> _error;
    std::optional<QString> _notice;
    // The failure of the action a reload follows, shown until a later load succeeds.
    bool _keepError = false;
    bool _loading = false;
    bool _quiet = false;
    bool _acting = false;
    bool _active = true;
    int _tickCount = 0;
    QvoOrderFilters _filters;
    std::unique_ptr<OneShotTimer> _reload;
    std::unique_ptr<OneShotTimer> _searchTimer;

    QLabel* _ownerNotice = nullptr;
    QWidget* _content = nullptr;
    ShopIdentity* _identity = nullptr;
    QLabel* _reconnect = nullptr;
    QLabel* _warning = nullptr;
    QLabel* _noticeLabel = nullptr;
    QFrame* _connectForm = nullptr;
    QLineEdit* _address = nullptr;
    QLineEdit* _key = nullptr;
    QToolButton* _eye = nullptr;
    QCheckBox* _followPrices = nullptr;
    QPushButton* _connectButton = nullptr;
    QFrame* _connectedCard = nullptr;
    QLabel* _vendor = nullptr;
    QLabel* _site = nullptr;
    QLabel* _lastImport = nullptr;
    QLabel* _productsCount = nullptr;
    QLabel* _ordersCount = nullptr;
    QLabel* _coversCount = nullptr;
    QLabel* _customers = nullptr;
    QLabel* _coverErrors = nullptr;
    QPushButton* _syncButton = nullptr;
    QPushButton* _disconnectButton = nullptr;
    QPushButton* _resetButton = nullptr;
    QWidget* _lists = nullptr;
    QWidget* _viewChoice = nullptr;
    QPushButton* _productsChoice = nullptr;
    QPushButton* _ordersChoice = nullptr;
    QWidget* _orderFilters = nullptr;
    QLineEdit* _search = nullptr;
    QComboBox* _statusChoice = nullptr;
    QComboBox* _kindChoice = nullptr;
    QComboBox* _sortChoice = nullptr;
    QCheckBox* _unavailable = nullptr;
    QLabel* _totalLabel = nullptr;
    QProgressBar* _progress = nullptr;
    QLabel* _empty = nullptr;
    QListView* _list = nullptr;
    QPushButton* _previous = nullptr;
    QLabel* _pageLabel = nullptr;
    QPushButton* _next = nullptr;
    QvoLinkModel* _model = nullptr;
    QvoLinkDelegate* _delegate = nullptr;
    std::map<QString, QPointer<OnlineOrderCard>> _orderCards;
    AppLanguage _cardLanguage = AppLanguage::fr;
    Lifetime _lifetime;
};

} // namespace tlr
