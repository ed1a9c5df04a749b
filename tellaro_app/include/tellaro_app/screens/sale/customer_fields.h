#pragma once

#include "tellaro_controller/customer_search_index.h"

#include <QAbstractListModel>
#include <QDialog>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <cstdint>
#include <string>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QBoxLayout;
class QFrame;
class QListView;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace tlr {

class CustomerListModel;
class DocumentHistoryList;
class StoreController;

// "Retrouver un client": the directory it was opened with, searched as the cashier types, in a list that paints
// only the rows on screen; `chosen` carries the clicked record unchanged.
class CustomerPicker : public QDialog {
    Q_OBJECT

public:
    // Over the controller's search index as it stands: the picker neither copies nor folds the directory.
    explicit CustomerPicker(std::shared_ptr<const CustomerSearchIndex> customers, QWidget* parent = nullptr);
    // Over these records (an index is made of them).
    explicit CustomerPicker(const std::vector<nlohmann::json>& customers, QWidget* parent = nullptr);
    // The records listed for the current search, in directory order.
    std::vector<nlohmann::json> shown() const;
    // The second line of a customer's row: the phone, or "Sans téléphone", and the number of purchases.
    static QString detailOf(const nlohmann::json& customer);
    QLineEdit* searchField() const { return _search; }
    QListView* list() const { return _list; }
    CustomerListModel* model() const { return _model; }

Q_SIGNALS:
    void chosen(nlohmann::json customer);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refill();
    void choose(int row);

    CustomerListModel* _model = nullptr;
    QLineEdit* _search = nullptr;
    QListView* _list = nullptr;
    QStackedWidget* _stack = nullptr;
};

// The customer name and phone inputs of a document. The two fields belong to the embedding screen; this
// control only lays them out, limits them and fills them from the picker.
class CustomerFields : public QWidget {
    Q_OBJECT

public:
    CustomerFields(StoreController& controller, QLineEdit* name, QLineEdit* phone, const QString& keyPrefix,
                   bool compact, bool nameRequired, std::function<void()> onChanged = {}, QWidget* parent = nullptr);

    void setEnabledFields(bool enabled);
    void setNameRequired(bool required);
    // Opens the picker over the controller's directory; a choice fills both fields and calls onChanged.
    void pick();
    QToolButton* searchButton() const { return _searchButton; }
    CustomerPicker* openPicker() const { return _picker; }
    // Shows the error texts of both fields, as for a recording refused by them; true when both are valid.
    bool validate();
    // Writes the labels, the search button and the messages again in the current language.
    void retranslate();
    // Hides both fields' messages until the fields are edited or validated again (a form started afresh).
    void clearMessages();
    // The translated error of each field's text now; none when it is valid.
    std::optional<QString> nameError() const;
    std::optional<QString> phoneError() const;

private:
    void updateLabels();
    void showErrors();
    // A field with its label above and the line of its error text below.
    QWidget* decoration(QLineEdit* field, const QString& key, QLabel*& label, QLabel*& error);

    StoreController& _controller;
    QPointer<QLineEdit> _name;
    QPointer<QLineEdit> _phone;
    bool _compact;
    bool _nameRequired;
    std::function<void()> _onChanged;
    QToolButton* _searchButton = nullptr;
    QPointer<CustomerPicker> _picker;
    QLabel* _nameLabel = nullptr;
    QLabel* _nameError = nullptr;
    QLabel* _phoneLabel = nullptr;
    QLabel* _phoneError = nullptr;
    // A field's error shows once the field was edited, or once the whole was validated.
    bool _nameTouched = false;
    bool _phoneTouched = false;
    bool _validating = false;
};

// The customers listed by the directory, over its search index (folded once, when the directory changes, rather
// than on every keystroke).
class CustomerListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { CustomerRole = Qt::UserRole + 1, SelectedRole };

    explicit CustomerListModel(QObject* parent = nullptr);

    // The whole directory; nothing changes on screen when it is the index held already.
    bool setIndex(std::shared_ptr<const CustomerSearchIndex> index);
    // Lists the customers that answer the query (as customerMatches does), in directory order.
    void setQuery(const QString& query);
    void setSelectedKey(const std::optional<std::string>& key);

    // Never null.
    const CustomerSearchIndex& directory() const { return *_index; }
    const nlohmann::json* shownAt(int row) const;
    int shownCount() const { return static_cast<int>(_shown.size()); }
    int rowOfKey(const std::string& key) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    std::shared_ptr<const CustomerSearchIndex> _index;
    std::vector<int> _shown;
    QString _query;
    std::optional<std::string> _selected;
};

// The card of one customer: a person icon, the name, then the phone, the purchases and the total, and a
// chevron; the selected one in the primary colour. Painted for the rows on screen only.
class CustomerCardDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The second line of a customer's card.
    static QString detailOf(const nlohmann::json& customer);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// One customer's figures and the paged list of its invoices and receipts, newest first.
class CustomerHistory : public QWidget {
    Q_OBJECT

public:
    CustomerHistory(StoreController& controller, nlohmann::json customer, std::function<void()> back,
                    QWidget* parent = nullptr);

    // Follows the directory's figures of the same customer without starting the list again.
    void setCustomer(nlohmann::json customer);
    // Follows the controller: a new journal starts a fresh list, a new revision reloads it.
    void refresh();
    const nlohmann::json& customer() const { return _customer; }
    DocumentHistoryList* list() const { return _list; }

private:
    void showFigures();
    void replaceList();

    QPointer<StoreController> _controller;
    nlohmann::json _customer;
    QLabel* _name = nullptr;
    QLabel* _phone = nullptr;
    QLabel* _purchases = nullptr;
    QLabel* _total = nullptr;
    QLabel* _due = nullptr;
    QVBoxLayout* _column = nullptr;
    DocumentHistoryList* _list = nullptr;
    std::uint64_t _listJournal = 0;
    bool _listHasStore = false;
};

// "Clients": the shop's customers as this register knows them, searched by name or phone, and the selected
// one's figures and documents: side by side from 680 px, else one pane at a time.
class CustomersScreen : public QWidget {
    Q_OBJECT

public:
    static constexpr int kWideFrom = 680;

    explicit CustomersScreen(StoreController& controller, QWidget* parent = nullptr);
    ~CustomersScreen() override;

    bool wide() const { return _wide; }
    void select(const std::string& key);
    void clearSelection();
    const std::optional<std::string>& selectedKey() const { return _selectedKey; }
    // The selected record of the whole directory, none when its key is not there.
    const nlohmann::json* selectedCustomer() const;

    QLineEdit* searchField() const { return _search; }
    QListView* list() const { return _list; }
    CustomerListModel* model() const { return _model; }
    CustomerHistory* history() const { return _history; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    void arrange();
    void showDetail();

    QPointer<StoreController> _controller;
    std::optional<std::string> _selectedKey;
    bool _wide = true;
    bool _closed = false;
    CustomerListModel* _model = nullptr;
    QWidget* _listPane = nullptr;
    QFrame* _divider = nullptr;
    QWidget* _detailPane = nullptr;
    QVBoxLayout* _detailColumn = nullptr;
    QLabel* _count = nullptr;
    QLineEdit* _search = nullptr;
    QStackedWidget* _listStack = nullptr;
    QListView* _list = nullptr;
    QLabel* _empty = nullptr;
    QLabel* _none = nullptr;
    CustomerHistory* _history = nullptr;
};

} // namespace tlr
