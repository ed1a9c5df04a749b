#pragma once

#include "tellaro_app/screens/documents/document_history.h"
#include "tellaro_app/screens/documents/shared_rows_model.h"
#include "tlr_domain/lifetime.h"
#include "tlr_local_database/receivable_entry.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QListView>
#include <QPointer>
#include <QString>
#include <QStyledItemDelegate>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tlr {

class SaleDialogs;
class StoreController;

// What the card of one receivable shows, as translated texts, so that painting and the tests read the same
// thing. A document whose amounts do not add up (more paid than its total) shows why and takes no payment.
struct ReceivableTexts {
    QString customer;
    QString number; // the number and the kind
    QString total;
    QString paid;
    QString due;      // empty when the balance does not add up
    QString balance;  // "Solde de facture incohérent." when it does not, else empty
    QString syncNote; // empty for a consolidated account
    QString pendingNote;
    QString paymentButton;
    bool coherent = true;
    bool pending = false;
    bool consolidated = false;
};

// The card of one receivable in the list: painted for the rows on screen only, with its two buttons
// ("Voir la facture", "Ajouter un règlement") hit by a click. The screen answers Enter on a card.
class ReceivableCard : public QStyledItemDelegate {
    Q_OBJECT

public:
    explicit ReceivableCard(StoreController& controller, QObject* parent = nullptr);

    static ReceivableTexts textOf(const ReceivableEntry& receivable);
    // Whether the payment button of that receivable takes a press now.
    bool paymentAllowed(const ReceivableEntry& receivable) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    // Where the two buttons of a card in `rect` are painted (logical, left to right).
    struct Buttons {
        QRect receipt;
        QRect payment;
    };
    Buttons buttonsFor(const QRect& rect, const ReceivableEntry& receivable, Qt::LayoutDirection direction) const;

Q_SIGNALS:
    void receiptRequested(int row);
    void paymentRequested(int row);

private:
    int textHeight(const ReceivableTexts& texts, int width) const;

    QPointer<StoreController> _controller;
};

// The rows of the receivables page: the controller's own entries, shown without a copy.
class ReceivablesModel : public SharedRowsModel<ReceivableEntry> {
    Q_OBJECT

public:
    explicit ReceivablesModel(QObject* parent = nullptr);
    // The customer (display), and the customer, number and what is due (accessible text).
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
};

// The shell page "Impayés": the documents on which money is still due or whose payment waits for the server,
// searched and filtered, with the remaining total; each card opens its receipt or the payment editor.
// Rebuilt whenever the controller notifies: rows whose document did not change are left alone, so that the
// scroll, the current card and the typed search stay.
class ReceivablesScreen : public QWidget {
    Q_OBJECT

public:
    enum class Filter { all, partial, unpaid };
    // Reads the whole document behind an entry (by its "sale_id") as the list shows it; none when the journal no
    // longer holds it.
    using DocumentReader = std::function<QCoro::Task<std::optional<nlohmann::json>>(std::string documentId)>;
    // Above this many entries to work out at once (the page's opening at a shop's size), they are worked out on a
    // worker and the rows shown once they are ready.
    static constexpr std::size_t kFoldHere = 1000;

    // `dialogs`: the receipt dialog's seam (none: the application's own).
    explicit ReceivablesScreen(StoreController& controller, std::shared_ptr<SaleDialogs> dialogs = nullptr,
                               QWidget* parent = nullptr);
    ~ReceivablesScreen() override;

    void setFilter(Filter filter);
    Filter filter() const { return _filter; }
    // The receivables shown now, in the controller's order: the controller's own entries, not copies.
    const std::vector<SharedReceivable>& shown() const;
    // Whether entries are being worked out on a worker (the rows shown stay as they are until then).
    bool folding() const { return _folding; }
    // Where the whole document comes from when a card opens its receipt (the controller's journal by default).
    void setDocumentReader(DocumentReader reader) { _reader = std::move(reader); }
    // The sum of what remains due on the documents shown (those whose balance adds up).
    std::int64_t remainingTotal() const { return _remaining; }

    QLineEdit* searchField() const { return _search; }
    DocumentHistoryView* view() const { return _view; }
    ReceivableCard* card() const { return _card; }
    QLabel* summaryLabel() const { return _summary; }
    QLabel* countLabel() const { return _count; }
    QLabel* offlineNote() const { return _offline; }
    QLabel* emptyLabel() const { return _empty; }

    // What the card buttons do, open for the tests: the receipt of that row (its whole document read first), the
    // payment editor of that row (none when the row takes no payment now; the entry holds all the editor reads).
    void openReceipt(int row);
    class PaymentEditor* openPayment(int row);

private:
    // What the search and the filters read of one receivable, worked out once per entry (an entry never
    // changes; a changed document is a new entry).
    struct Entry {
        SharedReceivable document;
        QString folded; // the customer and the number, lower-cased
        std::int64_t paid = 0;
        std::optional<std::int64_t> due;
    };
    static Entry entryOf(SharedReceivable document);
    // Works out the entries at `missing` (those holding only their document).
    static std::vector<Entry> foldEntries(std::vector<Entry> entries, std::vector<std::size_t> missing);
    // Brings the entries in line with the controller's list; answers whether they changed (not yet when they are
    // being worked out on a worker).
    bool refreshEntries();
    QCoro::Task<> foldAside(std::vector<Entry> entries, std::vector<std::size_t> missing);
    QCoro::Task<> showReceipt(std::string documentId);
    void rebuild();

    QPointer<StoreController> _controller;
    std::shared_ptr<SaleDialogs> _dialogs;
    Filter _filter = Filter::all;
    std::int64_t _remaining = 0;
    std::vector<Entry> _entries;
    DocumentReader _reader;
    bool _folding = false;
    // Entries worked out on a worker and not yet shown.
    bool _unshown = false;
    // The search and the filter the rows shown were chosen for (none before the first rebuild).
    std::optional<std::pair<QString, Filter>> _shownFor;

    QLabel* _title = nullptr;
    QLabel* _intro = nullptr;
    QLabel* _summary = nullptr;
    QLabel* _count = nullptr;
    QLineEdit* _search = nullptr;
    QPushButton* _all = nullptr;
    QPushButton* _partial = nullptr;
    QPushButton* _unpaid = nullptr;
    QLabel* _offline = nullptr;
    QLabel* _empty = nullptr;
    ReceivablesModel* _model = nullptr;
    DocumentHistoryView* _view = nullptr;
    ReceivableCard* _card = nullptr;
    Lifetime _lifetime;
};

// The dialog that records a complementary payment on one receivable, or resends the request still pending for
// it, unchanged, until the server settles it. Opened without a nested event loop; a click beside it does not
// close it.
class PaymentEditor : public QDialog {
    Q_OBJECT

public:
    // Sends a payment request and gives the document's account after it, none when it failed (the controller's
    // error then tells why). The default runs the controller's recordPayment inside its action.
    using Sender = std::function<QCoro::Task<std::optional<nlohmann::json>>(nlohmann::json request)>;

    // `receivable`: the entry of the document (its number, customer, what is due, the pending request, its id).
    PaymentEditor(StoreController& controller, ReceivableEntry receivable, QWidget* parent = nullptr,
                  Sender sender = nullptr);

    // The typed amount read as the editor reads it: every space removed, a whole number from 1 to `due`;
    // none otherwise.
    static std::optional<std::int64_t> readAmount(const QString& text, std::int64_t due);

    const std::optional<nlohmann::json>& pendingRequest() const { return _pending; }
    bool saving() const { return _saving; }
    const std::optional<QString>& errorText() const { return _error; }

    QLineEdit* amountField() const { return _amount; }
    QLineEdit* referenceField() const { return _reference; }
    QComboBox* methodField() const { return _method; }
    QCheckBox* verifiedBox() const { return _verified; }
    QPushButton* confirmButton() const { return _confirm; }
    QPushButton* cancelButton() const { return _cancel; }
    QLabel* fieldError() const { return _fieldError; }

    QCoro::Task<> confirm();

private:
    void refreshView();
    QString method() const;
    void showPending();

    QPointer<StoreController> _controller;
    ReceivableEntry _receivable;
    std::int64_t _due = 0;
    Sender _sender;
    std::optional<nlohmann::json> _pending;
    bool _saving = false;
    std::optional<QString> _error;

    QLabel* _heading = nullptr;
    QLabel* _resendNote = nullptr;
    QLineEdit* _amount = nullptr;
    QComboBox* _method = nullptr;
    QWidget* _confirmation = nullptr;
    QLineEdit* _reference = nullptr;
    QCheckBox* _verified = nullptr;
    QLabel* _fieldError = nullptr;
    QLabel* _errorLabel = nullptr;
    QPushButton* _cancel = nullptr;
    QPushButton* _confirm = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr
