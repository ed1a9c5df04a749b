#pragma once

#include "tellaro_app/screens/documents/document_print.h"
#include "tlr_domain/lifetime.h"

#include <QAbstractListModel>
#include <QDate>
#include <QDialog>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListView;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace tlr {

class Clock;
class CustomerFields;
class ErrorNotice;
class ProductPickerField;
class StoreController;

// A form-encoded query: each key, "=" and its value, joined by "&"; values in UTF-8 with a space written "+"
// and everything but letters, digits, "-", ".", "_" and "~" percent-encoded; an empty value gives the bare key.
QString formQuery(const std::vector<std::pair<QString, QString>>& pairs);

// The path of one stored pro forma, its id percent-encoded as a single path segment so that no "/", "?",
// "#" or dot segment in it can point the request, which carries the device and employee credentials,
// anywhere else. None for an id that is not a non-empty text, or is "." or "..": such an id is never asked.
std::optional<QString> proformaPath(const nlohmann::json& id);

// The dialogs of the pro forma screen, behind a seam that GUI tests replace. None runs a nested event loop.
class ProformaDialogs {
public:
    ProformaDialogs() = default;
    // What the document dialog's save and print buttons work with; empty entries are the application's own.
    explicit ProformaDialogs(DocumentActionsSeams seams) : _seams(std::move(seams)) {}
    virtual ~ProformaDialogs() = default;

    // The day picked between `first` and `last`, or none when cancelled (or when the parent went away).
    virtual QCoro::Task<std::optional<QDate>> pickDate(QPointer<QWidget> parent, QDate initial, QDate first, QDate last,
                                                       QString title);
    // Opens the document dialog over the parent's window; completes when it closes.
    virtual QCoro::Task<> showProforma(QPointer<QWidget> parent, nlohmann::json document, QString shopName);

protected:
    DocumentActionsSeams _seams;
};

// A pro forma on screen: its number as title (or "Aperçu de la pro forma"), the invoice view, and for a stored
// pro forma (one with an "id") the save and print buttons; then "Fermer".
class ProformaDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int contentWidth = 900;

    ProformaDialog(nlohmann::json document, QString shopName, DocumentActionsSeams seams = {},
                   QWidget* parent = nullptr);

    ~ProformaDialog() override;

    DocumentActions* actions() const { return _actions; }
    // What the dialog shows in place of a document the view refused; empty when the view is shown.
    QString refusal() const { return _refusal; }
    // Over its parent's window, the shade that keeps the window from input and closes the dialog when clicked;
    // none while hidden or without a parent.
    QWidget* shade() const { return _shade; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    DocumentActions* _actions = nullptr;
    QString _refusal;
    QPointer<QWidget> _shade;
};

// The stored pro forma of one history page, each painted as a tile by ProformaHistoryDelegate.
class ProformaHistoryModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { subtitleRole = Qt::UserRole + 1, totalRole, openableRole, duplicableRole };

    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    void setItems(std::vector<nlohmann::json> items);
    const std::vector<nlohmann::json>& items() const { return _items; }
    // Tiles open while no page loads; duplicate buttons are active while a save may start.
    void setAbilities(bool canOpen, bool canDuplicate);

    static QString title(const nlohmann::json& item);
    static QString subtitle(const nlohmann::json& item);

private:
    std::vector<nlohmann::json> _items;
    bool _canOpen = true;
    bool _canDuplicate = true;
};

class ProformaHistoryDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    static constexpr int rowHeight = 76;

    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
    // Where the duplicate button of a tile drawn in `tile` sits.
    static QRect duplicateRect(const QRect& tile, Qt::LayoutDirection direction);

Q_SIGNALS:
    void openRequested(int row);
    void duplicateRequested(int row);
};

// Prepares pro forma invoices (a customer, dates, catalogue or free lines, discount, fees, tax rate and terms),
// saves them on the local store server without ever creating one twice, previews them and lists the shop's
// stored pro forma. A save is kept pending by the controller until the server gives a final answer; the
// screen then offers only to resume it.
class ProformaScreen : public QWidget {
    Q_OBJECT

public:
    static constexpr int maxLines = 100;

    // One editable line of the form; its controls belong to its card.
    struct ProformaLine {
        int key = 0;
        bool freeText = true;
        std::optional<std::string> variantId;
        QFrame* card = nullptr;
        QLabel* title = nullptr;
        QToolButton* remove = nullptr;
        QCheckBox* free = nullptr;
        QWidget* pickerBox = nullptr;
        ProductPickerField* picker = nullptr;
        bool pickerActive = false;
        QLineEdit* name = nullptr;
        QLabel* nameError = nullptr;
        QLineEdit* quantity = nullptr;
        QLabel* quantityError = nullptr;
        QLineEdit* price = nullptr;
        QLabel* priceError = nullptr;

        // The line of the request; throws the first failure of its values.
        nlohmann::json value() const;
    };

    explicit ProformaScreen(StoreController& controller, QWidget* parent = nullptr,
                            std::shared_ptr<ProformaDialogs> dialogs = nullptr);
    ~ProformaScreen() override;

    // The tax rate text in basis points, 0 to 10000.
    static std::int64_t _tax(const QString& text);
    // YYYY-MM-DD.
    static QString _civil(QDate date);
    // Today in the clock's local zone, plus 30 days.
    static QString _validityDefault(const Clock& clock);

    // The body of the save and the input of the totals; throws the first failure met.
    nlohmann::json request() const;
    // The document of the form's request, or none when the form does not make one.
    std::optional<nlohmann::ordered_json> calculated() const;
    // Shows every field's message; true when none has one.
    bool validate();

    QCoro::Task<> checkPending();
    QCoro::Task<> issue(bool resume = false);
    // Back to a new pro forma, filled from a stored one when given. Every value of the source is read before
    // anything changes: a source that cannot be read sets the error text and leaves the form as it was.
    void reset(std::optional<nlohmann::json> source = std::nullopt);
    QCoro::Task<> preview();
    QCoro::Task<> pickDate(bool validity);
    QCoro::Task<> load();
    QCoro::Task<> open(nlohmann::json item, bool duplicate = false);
    // The user picked a catalogue product for the line with that key.
    void pickProduct(int key, const std::string& variantId);
    void addLine();
    void removeLine(int key);
    void setHistoryMode(bool history);

    bool allowed() const;
    bool editable() const;
    bool saveMayStart() const;
    bool saving() const { return _saving; }
    bool loading() const { return _loading; }
    bool historyMode() const { return _historyMode; }
    bool hasMore() const { return _hasMore; }
    int historyPage() const { return _page; }
    const std::string& operationId() const { return _operationId; }
    const QString& issueDate() const { return _issueDate; }
    const QString& validUntil() const { return _validUntil; }
    const std::optional<QString>& error() const { return _error; }
    const std::optional<nlohmann::json>& pendingRequest() const { return _pending; }
    const std::vector<std::unique_ptr<ProformaLine>>& lines() const { return _lines; }
    ProformaHistoryModel* historyModel() const { return _history; }
    QListView* historyList() const { return _historyList; }

private:
    void build();
    QWidget* buildForm();
    QWidget* buildHistory();
    // One text field of the form with its label, optional explanation and message line: a single line edit,
    // or a plain text box of `lines` lines.
    QWidget* field(QWidget* parent, QVBoxLayout* column, const QString& key, const char* label, const char* explanation,
                   int lines = 1, int max = 500, bool number = false, QLabel** error = nullptr);
    ProformaLine& appendLine(int key);
    void lineCard(ProformaLine& line, int position);
    void setFreeText(int key, bool freeText);
    void refresh();
    void retranslate();
    void changed();
    void refreshLines();
    // Makes Tab walk the form as it reads: the lines, made after the amounts, come before them.
    void orderTabs();
    void refreshTotals();
    void refreshMessages();
    void releaseLater(std::vector<std::unique_ptr<ProformaLine>> lines);
    void start(QCoro::Task<> task);
    QCoro::Task<> openInDialog(nlohmann::json document);
    QCoro::Task<> searchFirstPage();
    QCoro::Task<> previousPage();
    QCoro::Task<> nextPage();

    StoreController& _controller;
    std::shared_ptr<ProformaDialogs> _dialogs;

    std::vector<std::unique_ptr<ProformaLine>> _lines;
    int _nextLineKey = 0;
    std::string _operationId;
    QString _issueDate;
    QString _validUntil;
    bool _historyMode = false;
    bool _saving = false;
    bool _loading = false;
    bool _hasMore = false;
    bool _validated = false;
    int _page = 1;
    std::optional<QString> _error;
    std::optional<nlohmann::json> _pending;

    QLabel* _denied = nullptr;
    QWidget* _content = nullptr;
    QPushButton* _newChip = nullptr;
    QPushButton* _historyChip = nullptr;
    QLabel* _unsupported = nullptr;
    QFrame* _pendingCard = nullptr;
    QLabel* _pendingTitle = nullptr;
    QLabel* _pendingText = nullptr;
    QPushButton* _resume = nullptr;
    ErrorNotice* _errorNotice = nullptr;
    QStackedWidget* _modes = nullptr;

    QScrollArea* _formScroll = nullptr;
    QPushButton* _issueButton = nullptr;
    QPushButton* _validButton = nullptr;
    CustomerFields* _customer = nullptr;
    QLineEdit* _customerName = nullptr;
    QLineEdit* _customerPhone = nullptr;
    QWidget* _address = nullptr;
    QWidget* _email = nullptr;
    QWidget* _subject = nullptr;
    QWidget* _reference = nullptr;
    QWidget* _paymentTerms = nullptr;
    QWidget* _deliveryTerms = nullptr;
    QWidget* _notes = nullptr;
    QWidget* _discount = nullptr;
    QLabel* _discountError = nullptr;
    QWidget* _fees = nullptr;
    QLabel* _feesError = nullptr;
    QWidget* _taxRate = nullptr;
    QVBoxLayout* _lineColumn = nullptr;
    QPushButton* _addLine = nullptr;
    // The line controls Tab was last ordered for.
    std::vector<const void*> _tabParts;
    QLabel* _subtotalLine = nullptr;
    QLabel* _totalLine = nullptr;
    QPushButton* _preview = nullptr;
    QPushButton* _create = nullptr;
    std::vector<QWidget*> _formControls;

    QLineEdit* _search = nullptr;
    QPushButton* _searchButton = nullptr;
    QProgressBar* _progress = nullptr;
    QLabel* _historyEmpty = nullptr;
    QListView* _historyList = nullptr;
    ProformaHistoryModel* _history = nullptr;
    QPushButton* _previous = nullptr;
    QLabel* _pageLabel = nullptr;
    QPushButton* _next = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr
