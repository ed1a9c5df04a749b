#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace tlr {

class CustomerFields;
class DocumentHistoryList;
class ProductPickerField;
class SaleDialogs;
class StoreController;
class UnitIdentifiersField;

// One line of a manual invoice being typed: a catalogue article or one named by hand. Its number is given
// once and never reused while the screen lives, so a line keeps its controls and texts when another is
// deleted.
struct InvoiceLine {
    int number = 0;
    bool freeText = true;
    std::optional<QString> variantId;
    std::vector<std::string> unitIdentifiers;

    // The card and its controls (owned by the form's column).
    QFrame* card = nullptr;
    QLabel* header = nullptr;
    QToolButton* remove = nullptr;
    QCheckBox* outsideStock = nullptr;
    QLabel* outsideHelp = nullptr;
    QWidget* pickerSlot = nullptr;
    ProductPickerField* picker = nullptr;
    QLineEdit* name = nullptr;
    QLabel* nameHelp = nullptr;
    QLabel* nameError = nullptr;
    QWidget* identifiersSlot = nullptr;
    UnitIdentifiersField* identifiers = nullptr;
    QLineEdit* quantity = nullptr;
    QLabel* quantityError = nullptr;
    QLineEdit* price = nullptr;
    QLabel* priceError = nullptr;
    QLabel* amount = nullptr;
    // Whether the identifier field was built accepting changes.
    bool identifiersEditable = false;

    // The line handed to the controller; fails with the DomainError of the quantity or the price.
    nlohmann::json value() const;
    // The line's amount in francs; 0 whenever the line or its amount is not valid.
    std::int64_t total() const;
};

// "Factures manuelles": issues invoices typed by hand (catalogue or free articles, never moving stock), paid
// or not, and lists the manual invoices of this register. The invoice is recorded by the controller; its
// receipt opens over the main window, which owns it, whatever becomes of this page while it is recorded.
class ManualInvoiceScreen : public QWidget {
    Q_OBJECT

public:
    static constexpr int kMaxLines = 100;

    // `dialogs` opens the receipt and the identifier editor (none: the application's own).
    ManualInvoiceScreen(StoreController& controller, std::shared_ptr<SaleDialogs> dialogs = nullptr,
                        QWidget* parent = nullptr);
    ~ManualInvoiceScreen() override;

    // The sum of the lines' amounts.
    std::int64_t total() const;
    const std::vector<std::unique_ptr<InvoiceLine>>& lines() const { return _lines; }
    const QString& payment() const { return _payment; }
    void setPayment(const QString& payment);
    bool historyShown() const { return _historyShown; }
    void showHistory(bool shown);
    bool saving() const { return _saving; }

    // "Ajouter une ligne" and a line's delete button.
    void addLine();
    void removeLine(int number);
    // The catalogue choice of a line: taken only for an active product of the catalogue.
    void chooseProduct(int number, const QString& variantId);
    void setFreeText(int number, bool freeText);

    // The amount given as tendered for the current payment and received text.
    std::int64_t tenderedAmount() const;
    // Validates the form and issues the invoice; completes when it was recorded or refused.
    QCoro::Task<> issue();

    DocumentHistoryList* historyList() const { return _history; }

private:
    static QCoro::Task<> issueOf(QPointer<ManualInvoiceScreen> self);
    void rebuild();
    void refreshLine(InvoiceLine& line, int position);
    // Tab walks the form as it reads: the customer, each line top to bottom, then the payment.
    void orderTabs();
    void buildPicker(InvoiceLine& line);
    void buildIdentifiers(InvoiceLine& line);
    void updateAmounts();
    void updatePayment();
    void updateEnabled();
    void replaceHistory();
    bool validate();
    void resetForm();
    InvoiceLine* lineOf(int number) const;
    // A new line; `number` is the kept number of a line restored after a rebuilt frame.
    std::unique_ptr<InvoiceLine> makeLine(std::optional<int> number = std::nullopt);
    // The form as typed, kept by the controller for the same employee so that a frame rebuilt on a language or
    // theme change shows it again; restored once, when the page is made.
    void keepForm();
    bool restoreForm();

    QPointer<StoreController> _controller;
    std::shared_ptr<SaleDialogs> _dialogs;
    std::vector<std::unique_ptr<InvoiceLine>> _lines;
    int _nextNumber = 0;
    QString _payment = QStringLiteral("unpaid");
    bool _historyShown = false;
    bool _saving = false;
    bool _closed = false;
    bool _restoring = false;

    QLabel* _denied = nullptr;
    QWidget* _content = nullptr;
    QPushButton* _newChip = nullptr;
    QPushButton* _historyChip = nullptr;
    QStackedWidget* _tabs = nullptr;
    QScrollArea* _formScroll = nullptr;
    QVBoxLayout* _linesColumn = nullptr;
    QLineEdit* _customerName = nullptr;
    QLineEdit* _customerPhone = nullptr;
    CustomerFields* _customer = nullptr;
    QPushButton* _addLine = nullptr;
    QLabel* _total = nullptr;
    QComboBox* _paymentBox = nullptr;
    QWidget* _receivedBox = nullptr;
    QLineEdit* _received = nullptr;
    QLabel* _receivedError = nullptr;
    QLabel* _verifyNote = nullptr;
    QPushButton* _issue = nullptr;
    QLabel* _footnote = nullptr;
    QWidget* _historyTab = nullptr;
    QVBoxLayout* _historyColumn = nullptr;
    DocumentHistoryList* _history = nullptr;
    // The history list's key: the journal it reads (0: none).
    std::uint64_t _historyJournal = 0;
    bool _historyHasStore = false;
    // The line parts the Tab order was last set for.
    std::vector<const void*> _tabParts;
};

} // namespace tlr
