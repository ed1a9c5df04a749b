#pragma once

#include "tlr_domain/lifetime.h"

#include <QAbstractListModel>
#include <QDialog>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;

namespace tlr {

class StoreController;

// The texts of one comparison item as shown in its card and in the confirmation dialog.
struct QvoStockItemTexts {
    // "<name> · Plateforme n° <woo_id>", with the parent of a variation.
    static QString title(const nlohmann::json& item, bool withParent = true);
    static QString desktopLine(const nlohmann::json& item);
    static QString publishLine(const nlohmann::json& item);
    static QString siteLine(const nlohmann::json& item);
    // The site quantity, "non quantifié" when the site does not count it.
    static QString siteQuantity(const nlohmann::json& item);
    static QString quantity(const nlohmann::json& item, const char* key);
    static std::string variantId(const nlohmann::json& item);
    static std::optional<QString> blockedReason(const nlohmann::json& item);
};

// The items of one comparison page, blocked ones included, with the ids the user selected.
class QvoStockModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { blockedRole = Qt::UserRole + 1, linesRole };

    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

    void setItems(std::vector<nlohmann::json> items);
    const std::vector<nlohmann::json>& items() const { return _items; }
    void setSelection(std::set<std::string> selection);
    const std::set<std::string>& selection() const { return _selection; }
    void setSending(bool sending);
    // The ids of the items that may be selected.
    std::vector<std::string> available() const;

Q_SIGNALS:
    void selectionEdited();

private:
    bool selectable(int row) const;

    std::vector<nlohmann::json> _items;
    std::set<std::string> _selection;
    bool _sending = false;
};

// Paints one item as a card: its check box, title, the three quantity lines and the reason it is blocked.
class QvoStockDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
};

// "Publier le stock Desktop sur le site ?": the chosen items with their site and published quantities.
class QvoStockConfirmDialog : public QDialog {
    Q_OBJECT

public:
    QvoStockConfirmDialog(const std::vector<nlohmann::json>& items, QWidget* parent = nullptr);
};

// Asks for the confirmation of a publication; GUI tests replace it.
class QvoStockPrompts {
public:
    virtual ~QvoStockPrompts() = default;
    // True only for "Confirmer la publication".
    virtual QCoro::Task<bool> confirm(QPointer<QWidget> context, std::vector<nlohmann::json> items);
};

// Compares the shop's stock with the marketplace site's, page by page, and replaces the site's quantities by
// the shop's available ones for the products the user selects. The publication request is kept by the
// controller until the marketplace answers for good; the screen offers to resume one that is still open.
class QvoStockScreen : public QWidget {
    Q_OBJECT

public:
    explicit QvoStockScreen(StoreController& controller, QWidget* parent = nullptr,
                            std::shared_ptr<QvoStockPrompts> prompts = nullptr);
    ~QvoStockScreen() override;

    bool allowed() const;
    bool supported() const;
    // The comparison's items; empty without one. An entry that is not an object fails "invalid_json".
    std::vector<nlohmann::json> items() const;

    QCoro::Task<> load();
    QCoro::Task<> replace();
    QCoro::Task<> sendReplacement();

    const std::optional<nlohmann::json>& comparison() const { return _comparison; }
    const std::optional<nlohmann::json>& pendingRequest() const { return _pendingRequest; }
    const std::set<std::string>& selection() const { return _model->selection(); }
    int page() const { return _page; }
    bool loading() const { return _loading; }
    bool sending() const { return _sending; }
    const std::optional<QString>& error() const { return _error; }
    const std::optional<QString>& notice() const { return _notice; }
    QvoStockModel* model() const { return _model; }

private:
    void build();
    void refreshView();
    void controllerChanged();
    void start(QCoro::Task<> (QvoStockScreen::*step)());
    QCoro::Task<> run(QCoro::Task<> (QvoStockScreen::*step)());
    QCoro::Task<> loadPage(int page);
    QCoro::Task<> firstPage();
    QCoro::Task<> previousPage();
    QCoro::Task<> nextPage();
    void selectAll(bool checked);
    void setComparison(std::optional<nlohmann::json> comparison);

    StoreController& _controller;
    std::shared_ptr<QvoStockPrompts> _prompts;
    bool _openedOnce = false;

    int _page = 1;
    std::optional<nlohmann::json> _comparison;
    std::optional<nlohmann::json> _pendingRequest;
    bool _loading = false;
    bool _sending = false;
    std::optional<QString> _error;
    std::optional<QString> _notice;

    QLabel* _unavailable = nullptr;
    QWidget* _content = nullptr;
    QLineEdit* _search = nullptr;
    QPushButton* _compare = nullptr;
    QPushButton* _publish = nullptr;
    QProgressBar* _progress = nullptr;
    QLabel* _errorLabel = nullptr;
    QLabel* _noticeLabel = nullptr;
    QFrame* _pendingCard = nullptr;
    QPushButton* _resume = nullptr;
    QWidget* _comparisonBox = nullptr;
    QLabel* _shop = nullptr;
    QCheckBox* _selectAll = nullptr;
    QLabel* _empty = nullptr;
    QListView* _list = nullptr;
    QPushButton* _previous = nullptr;
    QLabel* _pageLabel = nullptr;
    QPushButton* _next = nullptr;
    QvoStockModel* _model = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr
