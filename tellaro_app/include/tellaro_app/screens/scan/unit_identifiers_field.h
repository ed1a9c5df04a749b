#pragma once

#include "tellaro_controller/scan_companion.h"
#include "tlr_domain/lifetime.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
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
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTimer;
class QToolButton;
class QVBoxLayout;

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

// What the two identifier dialogs share: `answered` is emitted exactly once, after the dialog has closed (with
// the list on "Enregistrer", none when cancelled), or from its destructor (none) when it goes unanswered.
class UnitIdentifierDialog : public QDialog {
    Q_OBJECT

public:
    using Answer = std::optional<std::vector<std::string>>;

    explicit UnitIdentifierDialog(QWidget* parent);
    ~UnitIdentifierDialog() override;
    void done(int result) override;
    bool hasAnswered() const { return _answered; }
    // Set while the dialog is being destroyed (it then answers none).
    bool destroying() const { return _destroying; }

Q_SIGNALS:
    void answered(std::optional<std::vector<std::string>> identifiers);

protected:
    // The list an accepted close gives.
    void setAnswer(std::vector<std::string> identifiers) { _pending = std::move(identifiers); }
    // The height of the content: the window's height less 250, within these bounds.
    static int contentHeight(QWidget* context, int minimum, int maximum);

private:
    void answer(Answer identifiers);

    Answer _pending;
    bool _answered = false;
    bool _destroying = false;
};

// "Identifiants des exemplaires": one identifier per line. While the companion offers unit entry it pushes a
// scan target of its scan mode, ready while the dialog shows with nothing modal above it, removed on close.
class UnitEditorDialog : public UnitIdentifierDialog {
    Q_OBJECT

public:
    UnitEditorDialog(StoreController& controller, std::vector<std::string> identifiers, QString scanMode,
                     QWidget* parent = nullptr);
    ~UnitEditorDialog() override;
    void done(int result) override;

    QPlainTextEdit* input() const { return _input; }
    // The error shown (French), none when none.
    const std::optional<QString>& errorText() const { return _error; }
    const std::optional<QString>& lastScanned() const { return _lastScanned; }
    const ScanTargetPtr& scanTarget() const { return _target; }
    // Whether a phone scan may go into the text now.
    bool readyForScans() const;
    // One phone scan: the text gets the code as one more line and the phone's answer is returned; a list that
    // would break the rules throws (the editor shows a DomainError's message and keeps its text).
    nlohmann::json receiveScan(const QString& code);
    // "Enregistrer": closes with the identifiers of the text, or shows why it cannot.
    void save();

protected:
    void showEvent(QShowEvent* event) override;

private:
    static QCoro::Task<nlohmann::json> scanOf(QPointer<UnitEditorDialog> self, QString code);
    void attachTarget();
    void detachTarget();
    void showStatus();
    void showError(std::optional<QString> error);

    QPointer<StoreController> _controller;
    QString _scanMode;
    ScanTargetPtr _target;
    bool _attachDone = false;
    bool _closed = false;
    bool _writing = false;
    std::optional<QString> _error;
    std::optional<QString> _lastScanned;
    QPlainTextEdit* _input = nullptr;
    QLabel* _statusIcon = nullptr;
    QLabel* _status = nullptr;
    QLabel* _lastLabel = nullptr;
    QLabel* _errorLabel = nullptr;
};

// "Choisir les ID disponibles": the identifiers the server offers for the variant, searched 180 ms after the
// last keystroke (only the latest request's answer counts), ticked up to `maximum`, the current ones kept
// selected even when the server does not list them.
class UnitPickerDialog : public UnitIdentifierDialog {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kSearchDelay{180};

    UnitPickerDialog(StoreController& controller, std::string variantId, std::vector<std::string> current,
                     std::optional<std::int64_t> quantityMilli, QWidget* parent = nullptr);
    ~UnitPickerDialog() override;
    void done(int result) override;

    // quantity ÷ 1000 (truncated), 1000 without a quantity.
    std::size_t maximum() const;
    // The chosen identifiers, in the order chosen.
    std::vector<std::string> selected() const;
    const std::vector<std::string>& items() const { return _items; }
    // The loaded items whose key contains the search's key.
    std::vector<std::string> visibleItems() const;
    bool loading() const { return _loading; }
    bool hasMore() const { return _hasMore; }
    const std::optional<QString>& errorText() const { return _error; }
    QLineEdit* searchField() const { return _search; }
    bool canSave() const;

    // Ticks or unticks one identifier (ticking only below the maximum).
    void setTicked(const std::string& identifier, bool ticked);
    // The refresh button: loads again at once.
    void reload();
    // "Enregistrer": closes with the selection when it may.
    void save();

protected:
    void showEvent(QShowEvent* event) override;

private:
    static QCoro::Task<> loadOf(QPointer<UnitPickerDialog> self);
    void searchEdited();
    void showRows();
    void showState();

    QPointer<StoreController> _controller;
    std::string _variantId;
    std::optional<std::int64_t> _quantityMilli;
    std::vector<std::pair<std::string, std::string>> _selected; // key, identifier as chosen
    std::vector<std::string> _items;
    bool _loading = true;
    bool _hasMore = false;
    bool _closed = false;
    bool _loadStarted = false;
    std::optional<QString> _error;
    // Moves on with each request and each edit of the search: an older answer is dropped.
    Generation _requests;
    QTimer* _debounce = nullptr;
    QLineEdit* _search = nullptr;
    QProgressBar* _progress = nullptr;
    QLabel* _count = nullptr;
    QScrollArea* _chipArea = nullptr;
    QWidget* _chips = nullptr;
    QLabel* _errorLabel = nullptr;
    QLabel* _more = nullptr;
    QScrollArea* _list = nullptr;
    QWidget* _rows = nullptr;
    QVBoxLayout* _rowLayout = nullptr;
    QLabel* _empty = nullptr;
    QPushButton* _save = nullptr;
    std::vector<std::pair<std::string, QCheckBox*>> _rowBoxes;
    Lifetime _lifetime;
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

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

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
    QLabel* _caption = nullptr;
    QFrame* _box = nullptr;
    QLabel* _value = nullptr;
    QLabel* _help = nullptr;
    QLabel* _errorLabel = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr
