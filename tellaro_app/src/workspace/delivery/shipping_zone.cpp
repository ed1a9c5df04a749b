/*
 * Shows a shipping zone: its location, its destinations as chips and its flat rates as cards. The
 * widget keeps its own copy of the form; build() creates the widgets once and rebuild() fills them
 * from that copy, so a new form changes contents and not widgets. Edits happen in separate
 * dialogs. When one reports a change, the widget awaits _onChanged and leaves it to the owner to
 * hand over a fresh form through setForm().
 */
#include "tellaro_app/workspace/delivery/shipping_zone.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/workspace/delivery/locations_dialog.h"
#include "tellaro_app/workspace/delivery/method_dialog.h"
#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/qvo_json_rules.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>

namespace tlr {

namespace {

// Anything but a JSON string reads as empty text: a cost sent as the number 5 gives an empty
// string, not "5".
QString textOf(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = qvoMember(object, key);
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// A list that _rows() refuses reads as empty, so the constructor and setForm() do not fail while
// drawing it.
std::vector<nlohmann::json> listOf(const nlohmann::json& form, const char* key) {
    try {
        return _rows(qvoMember(form, key));
    } catch (...) {
        return {};
    }
}

} // namespace

_ShippingZone::_ShippingZone(StoreController& controller, std::shared_ptr<QvoDeliveryDialogs> dialogs,
                             nlohmann::json form, bool write, std::function<QCoro::Task<>()> onChanged, QWidget* parent)
    : QWidget(parent), _controller(controller), _dialogs(std::move(dialogs)), _form(std::move(form)), _write(write),
      _onChanged(std::move(onChanged)) {
    setObjectName(QStringLiteral("qvo-zone"));
    // Has to come before rebuild(), which uses the labels, buttons and models created here without
    // checking them.
    build();
    rebuild();
}

// The form is stored before rebuild(), because the rate cards take their currency from _form and
// not from their own row.
void _ShippingZone::setForm(nlohmann::json form, bool write) {
    _form = std::move(form);
    _write = write;
    rebuild();
}

// Both sides must agree: the owner's write flag and the form's own can_edit. A can_edit that is
// missing or is not the JSON value true means no.
bool _ShippingZone::canEdit() const {
    return _write && qvoMember(_form, "can_edit") == true;
}

// Without a value the dialog opens for a new rate, with one for that existing rate. Unlike
// locations(), this does not stop when editing is closed: canEdit() is passed on, so a rate can
// still be opened. The row is taken by value, as a reload replaces the model's rows.
QCoro::Task<> _ShippingZone::method(std::optional<nlohmann::json> method) {
    QPointer<_DeliveryDialog> dialog = new _MethodDialog(_controller, _dialogs, _form, method, canEdit(), window());
    const bool changed = co_await _lifetime.wait(_dialogs->run(dialog));
    // _onChanged may be an empty function, and calling one would throw. A dialog that ends without
    // a change causes no reload.
    if (changed && _onChanged) {
        co_await _lifetime.wait(_onChanged());
    }
}

QCoro::Task<> _ShippingZone::locations() {
    // Checked again here although rebuild() disables the button, so the rule holds for any other
    // caller too.
    if (!canEdit()) {
        co_return;
    }
    QPointer<_DeliveryDialog> dialog = new _LocationsDialog(_controller, _dialogs, _form, window());
    const bool changed = co_await _lifetime.wait(_dialogs->run(dialog));
    if (changed && _onChanged) {
        co_await _lifetime.wait(_onChanged());
    }
}

void _ShippingZone::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    _location = new QLabel(this);
    _location->setObjectName(QStringLiteral("qvo-zone-location"));
    _location->setTextFormat(Qt::PlainText);
    column->addWidget(_location);
    _readOnly = _notice(QString(), this, QStringLiteral("qvo-zone-read-only"));
    column->addWidget(_readOnly);
    _destinationsTitle = new QLabel(this);
    QFont font = _destinationsTitle->font();
    font.setWeight(QFont::DemiBold);
    _destinationsTitle->setFont(font);
    column->addWidget(_destinationsTitle);
    _allDestinations = _notice(QString(), this, QStringLiteral("qvo-zone-all-destinations"));
    column->addWidget(_allDestinations);
    // A destination needs no more than its label, so the rest of the card keeps its defaults.
    _chipsModel = new QvoDeliveryRowsModel(
        [](const nlohmann::json& row) {
            QvoDeliveryCard card;
            card.title = textOf(row, "label");
            return card;
        },
        this);
    _chips = deliveryListView(_chipsModel, new QvoDeliveryCardDelegate(this), QStringLiteral("qvo-zone-chips"), this);
    // Left-to-right flow with wrapping lays the chips out in lines like words; Adjust lays them
    // out again when the width changes. Beyond 180 pixels the list scrolls instead of pushing the
    // rates down.
    _chips->setFlow(QListView::LeftToRight);
    _chips->setWrapping(true);
    _chips->setResizeMode(QListView::Adjust);
    _chips->setMaximumHeight(180);
    column->addWidget(_chips);
    _editLocations = new QPushButton(this);
    _editLocations->setObjectName(QStringLiteral("qvo-zone-locations"));
    _editLocations->setIcon(appIcon(AppIcon::edit, currentTheme().primary));
    connect(_editLocations, &QPushButton::clicked, this, [this] { (void)locations(); });
    column->addWidget(_editLocations, 0, Qt::AlignLeft);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);
    auto* methodsHeader = new QHBoxLayout();
    _methodsTitle = new QLabel(this);
    _methodsTitle->setFont(font);
    methodsHeader->addWidget(_methodsTitle, 1);
    _addMethod = new QPushButton(this);
    _addMethod->setObjectName(QStringLiteral("qvo-zone-add-method"));
    connect(_addMethod, &QPushButton::clicked, this, [this] { (void)method(std::nullopt); });
    methodsHeader->addWidget(_addMethod);
    column->addLayout(methodsHeader);
    _noMethods = _notice(QString(), this, QStringLiteral("qvo-zone-no-methods"));
    column->addWidget(_noMethods);
    _methodsModel = new QvoDeliveryRowsModel(
        [this](const nlohmann::json& row) {
            // An enabled rate without a title gives "✓ Tarif fixe" with "Activé" in the subtitle;
            // a disabled one called "Express" gives "⏸ Express" with "Désactivé".
            QvoDeliveryCard card;
            const nlohmann::json& settings = qvoMember(row, "settings");
            const QString title = textOf(settings, "title");
            card.title = (qvoMember(row, "enabled") == true ? QStringLiteral("✓ ") : QStringLiteral("⏸ ")) +
                         (title.isEmpty() ? t("Tarif fixe") : title);
            // The cost is the seller's own text (an amount or a formula), in the zone's currency.
            card.subtitle = dotted({amountAsReceived(textOf(settings, "cost"), textOf(_form, "currency")),
                                    qvoMember(row, "enabled") == true ? t("Activé") : t("Désactivé")});
            return card;
        },
        this);
    _methodsDelegate = new QvoDeliveryCardDelegate(this);
    _methods = deliveryListView(_methodsModel, _methodsDelegate, QStringLiteral("qvo-zone-methods"), this);
    connect(_methodsDelegate, &QvoDeliveryCardDelegate::activated, this, [this](int row) {
        const auto& rows = _methodsModel->rows();
        // The range is checked before the cast, since a negative row would become a huge index.
        if (row >= 0 && row < static_cast<int>(rows.size())) {
            (void)method(rows[static_cast<std::size_t>(row)]);
        }
    });
    // The list's room stays when it hides (no rate yet): the lines above keep their own height rather than
    // share out the dialog's.
    auto* room = new QWidget(this);
    auto* roomColumn = new QVBoxLayout(room);
    roomColumn->setContentsMargins(0, 0, 0, 0);
    roomColumn->addWidget(_methods);
    column->addWidget(room, 1);
}

void _ShippingZone::rebuild() {
    // Read once, so that the notice and the two edit buttons agree with each other.
    const bool editable = canEdit();
    _location->setText(textOf(_form, "zone_location"));
    setNoticeText(_readOnly, editable ? std::nullopt
                                      : std::optional<QString>(t("Consultation uniquement. Autorisez la modification "
                                                                 "de cette rubrique dans votre compte vendeur.")));
    _destinationsTitle->setText(t("Destinations de ma boutique"));
    // An empty list means no restriction: the notice then says that the whole zone is served, and
    // the chips hide.
    std::vector<nlohmann::json> locations = listOf(_form, "locations");
    setNoticeText(_allDestinations, locations.empty()
                                        ? std::optional<QString>(t("Toutes les destinations de cette zone."))
                                        : std::nullopt);
    _chips->setVisible(!locations.empty());
    // Moved last: the notice and the visibility above need to know whether the list is empty, and
    // a moved-from vector no longer tells.
    _chipsModel->setRows(std::move(locations));
    _editLocations->setText(t("Modifier les destinations"));
    _editLocations->setEnabled(editable);
    _methodsTitle->setText(t("Tarifs fixes"));
    _addMethod->setText(t("Ajouter un tarif fixe"));
    _addMethod->setEnabled(editable);
    // Same order as for the destinations: emptiness is read first, then the rows are moved. With
    // no rate the notice takes over, and adding one still depends on the edit right alone.
    std::vector<nlohmann::json> methods = listOf(_form, "methods");
    setNoticeText(_noMethods,
                  methods.empty() ? std::optional<QString>(t("Aucun tarif fixe pour cette zone.")) : std::nullopt);
    _methods->setVisible(!methods.empty());
    _methodsModel->setRows(std::move(methods));
}

} // namespace tlr
