#pragma once

#include "tellaro_app/workspace/finance/qvo_withdraw_dialog.h"
#include "tlr_domain/lifetime.h"

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class QListView;
class QScrollArea;
class QVBoxLayout;

namespace tlr {

class QvoFinanceEditor;
class QvoPinDialog;
class StoreController;

// The deposit or withdrawal request rows of the wallet, painted by their delegate (never one widget per row).
class QvoWalletRowsModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { entryRole = Qt::UserRole + 1, titleRole, subtitleRole, amountRole };

    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // Replaces the rows only when they changed.
    void setRows(std::vector<nlohmann::json> rows, bool requests);
    const nlohmann::json& entry(int row) const { return _rows.at(static_cast<std::size_t>(row)); }
    bool requests() const { return _requests; }

private:
    std::vector<nlohmann::json> _rows;
    bool _requests = false;
};

class QvoWalletRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// What the finance screen opens, behind a seam that GUI tests replace.
struct QvoFinanceScreenServices {
    // The confirmation dialog (default: `QvoFinanceConfirmDialog`).
    std::shared_ptr<QvoFinanceDialogs> dialogs;
    // Shows the withdrawal dialog (default: opens it as a modal dialog).
    std::function<void(QvoWithdrawDialog*)> showWithdraw;
    // Shows the withdrawal code dialog (default: opens it as a modal dialog).
    std::function<void(QvoPinDialog*)> showPin;
    // Shows the details of a wallet row (default: opens `QvoWalletDetails`).
    std::function<void(const nlohmann::json& entry, bool request)> showDetails;
};

// The marketplace finance screen of one feature ("wallet", "payment" or "social"): gates, the feature's read,
// its pending requests, the workspace commands (a new operation id for each press, never resent) and their
// resume, and the wallet's tabs and pages.
class QvoFinanceScreen : public QWidget {
    Q_OBJECT

public:
    QvoFinanceScreen(StoreController& controller, std::string feature, QWidget* parent = nullptr,
                     QvoFinanceScreenServices services = {});
    ~QvoFinanceScreen() override;

    QCoro::Task<> load(bool ask = false, bool refresh = false);
    QCoro::Task<> pendingRead(bool reviewed = false);
    QCoro::Task<bool> command(QString action, nlohmann::json request);
    QCoro::Task<> resume(nlohmann::json pending, bool dismiss = false);
    QCoro::Task<> selectTab(QString tab);
    QCoro::Task<> loadPage();
    QCoro::Task<> selectStatus(QString status);
    QCoro::Task<> nextPage();
    QCoro::Task<> previousPage();
    // The refresh button.
    QCoro::Task<> refresh();
    void withdraw();
    void pin();
    // The editor's "Enregistrer": "payment.save" after a question, "social.save" at once; whether applied.
    QCoro::Task<bool> save();
    // The workspace drew the screen again: starts the first load once its gates pass.
    void parametersChanged();

    bool canWrite() const;
    bool allowed() const;
    bool supported() const;
    bool walletGuard() const;
    const std::string& feature() const { return _feature; }
    bool loading() const { return _loading; }
    bool saving() const { return _saving; }
    bool pageLoading() const { return _pageLoading; }
    bool reviewNeeded() const { return _reviewNeeded; }
    bool started() const { return _started; }
    const std::optional<nlohmann::json>& data() const { return _data; }
    const std::optional<nlohmann::json>& page() const { return _page; }
    const std::vector<nlohmann::json>& pending() const { return _pending; }
    const std::optional<QString>& error() const { return _error; }
    const std::optional<QString>& message() const { return _message; }
    const std::optional<QString>& pendingError() const { return _pendingError; }
    const std::optional<QString>& pageError() const { return _pageError; }
    const QString& tab() const { return _tab; }
    const QString& status() const { return _status; }
    int pageNumber() const { return _pageNumber; }
    QvoWalletRowsModel* deposits() const { return _depositRows; }
    QvoWalletRowsModel* requests() const { return _requestRows; }
    QvoWalletRowsModel* pageRows() const { return _pageRows; }
    // The payout or social editor (none for the wallet).
    QvoFinanceEditor* editor() const { return _editor; }
    bool dirty() const { return _dirty; }

    // The submit the withdrawal dialog is given: a command "wallet.request" whose failure is reported here.
    QCoro::Task<bool> submitWithdrawal(nlohmann::json request);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::string kind() const;
    bool valid(std::int64_t generation) const;
    QCoro::Task<nlohmann::json> get(QString resource, QList<QPair<QString, QString>> query);
    void close_();
    void rebuild();
    void buildWallet(QVBoxLayout* column, QWidget* parent);
    QListView* rowsView(QvoWalletRowsModel* model, QWidget* parent);

    StoreController& _controller;
    std::string _feature;
    QvoFinanceScreenServices _services;
    std::optional<nlohmann::json> _data;
    std::optional<nlohmann::json> _capabilities;
    std::optional<nlohmann::json> _page;
    std::vector<nlohmann::json> _pending;
    std::optional<QString> _error;
    std::optional<QString> _message;
    std::optional<QString> _pendingError;
    std::optional<QString> _pageError;
    QString _tab = QStringLiteral("summary");
    QString _status = QStringLiteral("all");
    int _pageNumber = 1;
    std::int64_t _loadGeneration = 0;
    std::int64_t _pageGeneration = 0;
    bool _started = false;
    bool _loading = false;
    bool _saving = false;
    bool _dirty = false;
    bool _pageLoading = false;
    bool _reviewNeeded = false;
    bool _closed = false;

    QVBoxLayout* _column = nullptr;
    QWidget* _body = nullptr;
    QvoWalletRowsModel* _depositRows = nullptr;
    QvoWalletRowsModel* _requestRows = nullptr;
    QvoWalletRowsModel* _pageRows = nullptr;
    // Lives as long as the screen and moves into each new frame, with what was typed in it.
    QvoFinanceEditor* _editor = nullptr;
    // The content's scroll position, carried over to the next frame.
    QPointer<QScrollArea> _scroll;
    int _scrollValue = 0;
    bool _scrollPending = false;
    bool _scrollSetting = false;
    Lifetime _lifetime;
};

} // namespace tlr
