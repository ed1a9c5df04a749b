#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;

namespace tlr {

class StoreController;

// The picker "Choisir les ID disponibles": the identifiers the server still holds for the variant, the
// current ones selected first, at most quantity ÷ 1000 chosen (1000 without a quantity). None when
// cancelled or when the context went away.
QCoro::Task<std::optional<std::vector<std::string>>>
chooseAvailableUnitIdentifiers(QPointer<QWidget> context, StoreController& controller, std::string variantId,
                               std::vector<std::string> current, std::optional<std::int64_t> quantityMilli);

// The editor "Identifiants des exemplaires": one identifier per line, phone scans of `scanMode` appended.
// The list read from the text when saved (possibly empty); none when cancelled.
QCoro::Task<std::optional<std::vector<std::string>>> editUnitIdentifiers(QPointer<QWidget> context,
                                                                         std::vector<std::string> identifiers,
                                                                         StoreController& controller, QString scanMode);

// The two dialogs behind a seam that GUI tests replace; the defaults open the real dialogs above.
class UnitIdentifierDialogs {
public:
    virtual ~UnitIdentifierDialogs() = default;
    virtual QCoro::Task<std::optional<std::vector<std::string>>>
    chooseAvailable(QPointer<QWidget> context, StoreController& controller, std::string variantId,
                    std::vector<std::string> current, std::optional<std::int64_t> quantityMilli);
    virtual QCoro::Task<std::optional<std::vector<std::string>>> edit(QPointer<QWidget> context,
                                                                      std::vector<std::string> identifiers,
                                                                      StoreController& controller, QString scanMode);
};

// The form field of the identifiers of one line or stock entry. Without a change callback it is read-only.
// A tap opens the picker (chooseAvailable) or the editor; a list that comes back becomes the value and is
// passed to the callback.
class UnitIdentifiersField : public QWidget {
    Q_OBJECT

public:
    using ChangeCallback = std::function<void(std::vector<std::string>)>;

    struct Options {
        QString label;                             // French text, translated when shown
        std::optional<std::int64_t> quantityMilli; // with one, the count must equal the whole units
        std::optional<std::string> variantId;      // needed by the picker
        bool chooseAvailable = false;
        QString scanMode = QStringLiteral("stock_ids");
        bool showHelp = true;
    };

    UnitIdentifiersField(StoreController& controller, std::vector<std::string> identifiers, ChangeCallback onChanged,
                         Options options, std::shared_ptr<UnitIdentifierDialogs> dialogs = nullptr,
                         QWidget* parent = nullptr);
    ~UnitIdentifiersField() override;

    const std::vector<std::string>& identifiers() const { return _identifiers; }
    bool readOnly() const { return !_onChanged; }
    // The validator of a form: the translated error text, none when the value is valid. The error is shown
    // under the field from then on, until the value changes.
    std::optional<QString> validate();
    // What a tap does; completes when the dialog is answered.
    QCoro::Task<> open();

Q_SIGNALS:
    void identifiersChanged();

private:
    static QCoro::Task<> openOf(QPointer<UnitIdentifiersField> self);
    void refresh();

    StoreController& _controller;
    std::vector<std::string> _identifiers;
    ChangeCallback _onChanged;
    Options _options;
    std::shared_ptr<UnitIdentifierDialogs> _dialogs;
    std::optional<QString> _error;
    bool _opening = false;
    QLabel* _value = nullptr;
    QLabel* _help = nullptr;
    QLabel* _errorLabel = nullptr;
};

} // namespace tlr
