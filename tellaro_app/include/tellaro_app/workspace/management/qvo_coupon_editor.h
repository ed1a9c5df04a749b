#pragma once

#include "tlr_domain/lifetime.h"

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QDate>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace tlr {

class StoreController;

// The dialogs of the coupon actions, behind a seam that GUI tests replace. None runs a nested event loop.
class QvoCouponDialogs : public std::enable_shared_from_this<QvoCouponDialogs> {
public:
    virtual ~QvoCouponDialogs() = default;
    // The coupon form for one coupon (0: a new one); true when the coupon may have changed.
    virtual QCoro::Task<bool> editCoupon(QPointer<QWidget> parent, QPointer<StoreController> controller,
                                         std::int64_t couponId);
    // The chooser: the ticked entries on "Valider", none otherwise. Categories mode when `categories` is given.
    virtual QCoro::Task<std::optional<std::vector<nlohmann::json>>>
    select(QPointer<QWidget> parent, QPointer<StoreController> controller, QString title,
           std::optional<std::vector<nlohmann::json>> categories, std::vector<nlohmann::json> initial);
    // The day picked between `first` and `last`, or none when cancelled.
    virtual QCoro::Task<std::optional<QDate>> pickDate(QPointer<QWidget> parent, QDate initial, QDate first, QDate last,
                                                       QString help);
};

// The rows of the chooser: one checkable row per shown entry (title, then "#" and the id).
class QvoChoiceModel : public QAbstractListModel {
    Q_OBJECT

public:
    QvoChoiceModel(std::function<bool(std::int64_t)> ticked, std::function<bool(int row, bool on)> toggle,
                   QObject* parent)
        : QAbstractListModel(parent), _ticked(std::move(ticked)), _toggle(std::move(toggle)) {}
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    void setRows(std::vector<nlohmann::json> rows);
    void ticksChanged();
    const nlohmann::json& row(int index) const { return _rows.at(std::size_t(index)); }

private:
    std::vector<nlohmann::json> _rows;
    std::function<bool(std::int64_t)> _ticked;
    std::function<bool(int, bool)> _toggle;
};

// The chooser of up to 200 products (searched on the marketplace, page by page) or categories (filtered here).
class _SelectionDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr std::size_t limit = 200;

    _SelectionDialog(StoreController& controller, QString title, std::optional<std::vector<nlohmann::json>> categories,
                     std::vector<nlohmann::json> initial, QWidget* parent = nullptr);
    ~_SelectionDialog() override;

    // The ticked entries in the order they were ticked.
    std::vector<nlohmann::json> selection() const;
    const std::vector<nlohmann::json>& shown() const { return _shown; }
    const std::optional<std::string>& cursor() const { return _cursor; }
    const std::optional<QString>& error() const { return _error; }
    bool loading() const { return _loading; }
    QvoChoiceModel& model() { return *_model; }
    // The pause after typing (350 ms; tests shorten it).
    void setSearchDelay(std::chrono::milliseconds delay) { _timer.setInterval(delay); }
    void setSearchText(const QString& text);
    // False when refused (the 201st tick).
    bool tick(int row, bool on);
    void clearSelection();
    void done(int result) override;

    QCoro::Task<> _load(bool more = false);

private:
    void refresh();

    StoreController& _controller;
    std::optional<std::vector<nlohmann::json>> _categories;
    std::vector<std::pair<std::int64_t, nlohmann::json>> _selection;
    std::vector<nlohmann::json> _shown;
    std::optional<std::string> _cursor;
    std::optional<QString> _error;
    QString _searchText;
    bool _loading = false;
    Generation _generation;
    QTimer _timer;

    QLineEdit* _search = nullptr;
    QProgressBar* _progress = nullptr;
    QLabel* _errorLabel = nullptr;
    QPushButton* _retry = nullptr;
    QLabel* _count = nullptr;
    QLabel* _empty = nullptr;
    QListView* _list = nullptr;
    QPushButton* _more = nullptr;
    QvoChoiceModel* _model = nullptr;
    Lifetime _lifetime;
};

// A number text of a coupon: 1 to 10 ASCII digits, optionally a point or comma and 1 or 2 digits.
bool qvoCouponNumber(const QString& text);

// The modal coupon form: the marketplace's coupon form read with "refresh=1", edited, sent as "coupon.save" and
// resent unchanged while its answer is not final. Its result is true after an applied save, or when closed while
// it holds a kept request.
class _CouponEditor : public QDialog {
    Q_OBJECT

public:
    _CouponEditor(StoreController& controller, std::int64_t couponId, std::shared_ptr<QvoCouponDialogs> dialogs,
                  QWidget* parent = nullptr);
    ~_CouponEditor() override;

    const std::optional<nlohmann::json>& coupon() const { return _coupon; }
    const std::optional<nlohmann::json>& request() const { return _request; }
    const std::optional<QString>& error() const { return _error; }
    const std::map<std::string, QString>& problems() const { return _problems; }
    bool busy() const { return _busy; }
    bool locked() const { return _busy || _request.has_value(); }
    QString value(const std::string& key) const;
    void setValue(const std::string& key, const QString& text);
    void _check(const std::string& key, bool on);
    void setDiscountType(const std::string& type);
    std::vector<std::int64_t> _ids(const std::string& key) const;
    // The name shown for an id of a list: the product's title, the category's name, else "#" and the id.
    QString nameOf(const std::string& key, std::int64_t id) const;
    // The coupon as it would be sent now.
    nlohmann::json couponToSend() const;
    void done(int result) override;
    void reject() override;

    QCoro::Task<> _load();
    QCoro::Task<> _save();
    QCoro::Task<> _select(std::string key, const char* label, bool categories);
    QCoro::Task<> _pickExpiration();

private:
    void rebuild();
    void refreshState();
    QLineEdit* _text(QVBoxLayout* column, const char* key, const char* label, int max, bool number);
    void _selection(QVBoxLayout* column, const char* key, const char* label, bool categories);

    StoreController& _controller;
    const std::int64_t _couponId;
    std::shared_ptr<QvoCouponDialogs> _dialogs;
    std::optional<nlohmann::json> _form;
    std::optional<nlohmann::json> _coupon;
    std::map<std::string, QString> _values;
    std::map<std::int64_t, QString> _titles;
    std::optional<nlohmann::json> _request;
    std::optional<QString> _error;
    std::map<std::string, QString> _problems;
    bool _busy = false;
    Generation _loadGeneration;

    QVBoxLayout* _body = nullptr;
    QWidget* _content = nullptr;
    QPushButton* _close = nullptr;
    QPushButton* _footerClose = nullptr;
    QPushButton* _saveButton = nullptr;
    std::vector<QWidget*> _lockable;
    Lifetime _lifetime;
};

} // namespace tlr
