#pragma once

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QListWidget;
class QStackedWidget;
class QToolButton;

namespace tlr {

class StoreController;

// Whether a customer record of the directory answers a search: its folded name or phone text holds the
// folded query, or, for a query with digits, the phone's digits hold the query's digits.
bool customerMatches(const nlohmann::json& customer, const QString& query);

// "Retrouver un client": the directory with a search field; `chosen` carries the clicked record unchanged.
class CustomerPicker : public QDialog {
    Q_OBJECT

public:
    CustomerPicker(std::vector<nlohmann::json> customers, QWidget* parent = nullptr);
    // The records listed for the current search, in directory order.
    const std::vector<nlohmann::json>& shown() const { return _shown; }
    QLineEdit* searchField() const { return _search; }

Q_SIGNALS:
    void chosen(nlohmann::json customer);

private:
    void refill();

    std::vector<nlohmann::json> _customers;
    std::vector<nlohmann::json> _shown;
    QLineEdit* _search = nullptr;
    QListWidget* _list = nullptr;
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

} // namespace tlr
