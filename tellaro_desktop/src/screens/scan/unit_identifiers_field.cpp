/*
 * Shows a list of unit identifiers in one label and puts the picker and the editor behind a
 * replaceable dialogs object. The constructor takes over the list, the callback and the options,
 * then refresh turns the list into the label's text. The default dialogs object forwards each
 * request to the matching free function.
 */
#include "tellaro_desktop/screens/scan/unit_identifiers_field.h"

#include "tellaro_desktop/app_strings.h"

#include "tlr_domain/text.h"

#include <QBoxLayout>
#include <QLabel>

namespace tlr {

// Placeholder until the identifier dialogs land: they answer "cancelled".
QCoro::Task<std::optional<std::vector<std::string>>> chooseAvailableUnitIdentifiers(QPointer<QWidget>, StoreController&,
                                                                                    std::string,
                                                                                    std::vector<std::string>,
                                                                                    std::optional<std::int64_t>) {
    co_return std::nullopt;
}

QCoro::Task<std::optional<std::vector<std::string>>> editUnitIdentifiers(QPointer<QWidget>, std::vector<std::string>,
                                                                         StoreController&, QString) {
    co_return std::nullopt;
}

// Not a coroutine itself: it hands back the inner task. The controller travels by reference and
// must outlive that task.
QCoro::Task<std::optional<std::vector<std::string>>>
UnitIdentifierDialogs::chooseAvailable(QPointer<QWidget> context, StoreController& controller, std::string variantId,
                                       std::vector<std::string> current, std::optional<std::int64_t> quantityMilli) {
    return chooseAvailableUnitIdentifiers(std::move(context), controller, std::move(variantId), std::move(current),
                                          quantityMilli);
}

QCoro::Task<std::optional<std::vector<std::string>>> UnitIdentifierDialogs::edit(QPointer<QWidget> context,
                                                                                 std::vector<std::string> identifiers,
                                                                                 StoreController& controller,
                                                                                 QString scanMode) {
    return editUnitIdentifiers(std::move(context), std::move(identifiers), controller, std::move(scanMode));
}

// A null dialogs argument is replaced by the default object, so _dialogs is set from construction
// on. An empty callback is kept as given and is what makes readOnly() true.
UnitIdentifiersField::UnitIdentifiersField(StoreController& controller, std::vector<std::string> identifiers,
                                           ChangeCallback onChanged, Options options,
                                           std::shared_ptr<UnitIdentifierDialogs> dialogs, QWidget* parent)
    : QWidget(parent), _controller(controller), _identifiers(std::move(identifiers)), _onChanged(std::move(onChanged)),
      _options(std::move(options)), _dialogs(dialogs ? std::move(dialogs) : std::make_shared<UnitIdentifierDialogs>()) {
    auto* layout = new QVBoxLayout(this);
    _value = new QLabel(this);
    layout->addWidget(_value);
    // Comes last because refresh writes through _value, which must exist by then.
    refresh();
}

UnitIdentifiersField::~UnitIdentifiersField() = default;

std::optional<QString> UnitIdentifiersField::validate() {
    return std::nullopt;
}

// The static coroutine receives a QPointer instead of this, so its frame holds a pointer that
// becomes null if the field is destroyed.
QCoro::Task<> UnitIdentifiersField::open() {
    return openOf(QPointer<UnitIdentifiersField>(this));
}

QCoro::Task<> UnitIdentifiersField::openOf(QPointer<UnitIdentifiersField>) {
    co_return;
}

// The label does not follow _identifiers by itself, so a change to the list needs another call.
// The list {"A1", "B2"} shows as "A1 · B2", in stored order with duplicates kept; an empty list
// shows the translated placeholder text.
void UnitIdentifiersField::refresh() {
    QStringList shown;
    for (const auto& id : _identifiers) {
        shown << toQString(id);
    }
    _value->setText(shown.isEmpty() ? AppStrings::text("Aucun ID saisi") : shown.join(QStringLiteral(" · ")));
}

} // namespace tlr
