/*
 * Optional barcode input that can be typed or filled by a scan from the paired phone. While the
 * field has focus and the server and permissions allow it, a scan target is attached to the
 * controller's companion; it is detached when one of these conditions ends or the widget is
 * destroyed. syncTarget() decides on that attachment and refresh() redraws the button and help
 * text, and both are run again on controller changes. The companion's callbacks hold weak
 * pointers, so they can outlive the field, but the controller must outlive it.
 */
#include "tellaro_app/screens/catalog/product_barcode_field.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_contracts/scan_contract.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

namespace tlr {

ProductBarcodeField::ProductBarcodeField(StoreController& controller, bool enabled, QWidget* parent)
    : QWidget(parent), _controller(controller), _enabled(enabled) {
    setObjectName(QStringLiteral("product-barcode-field"));
    // Its own height in a long form: the text field is never squeezed below a line.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* label = new QLabel(AppStrings::text("Code-barres (facultatif)"), this);
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(label);
    auto* row = new QHBoxLayout;
    _field = new QLineEdit(this);
    _field->setObjectName(QStringLiteral("local-product-barcode"));
    _field->setLayoutDirection(Qt::LeftToRight);
    _field->setAccessibleName(AppStrings::text("Code-barres (facultatif)"));
    label->setBuddy(_field);
    // The filter reports focus changes of the line edit, which decide whether a scan target is
    // attached.
    _field->installEventFilter(this);
    connect(_field, &QLineEdit::textChanged, this, [this] {
        // A scan made for the earlier content no longer applies.
        if (_target) {
            _controller.scanCompanion().newContext();
        }
        refresh();
    });
    row->addWidget(_field, 1);
    _button = new QToolButton(this);
    _button->setObjectName(QStringLiteral("local-product-barcode-scan"));
    // One button with two uses: it empties a filled field, and in both cases puts the cursor there
    // ready for a scan. syncTarget() is called directly because a field that already had focus
    // gets no new FocusIn event.
    connect(_button, &QToolButton::clicked, this, [this] {
        if (!_field->text().isEmpty()) {
            _field->clear();
        }
        _field->setFocus(Qt::OtherFocusReason);
        syncTarget();
    });
    row->addWidget(_button);
    layout->addLayout(row);
    _help = new QLabel(this);
    _help->setObjectName(QStringLiteral("local-product-barcode-help"));
    _help->setTextFormat(Qt::PlainText);
    _help->setWordWrap(true);
    layout->addWidget(_help);
    _error = new QLabel(this);
    _error->setObjectName(QStringLiteral("local-product-barcode-error"));
    _error->setTextFormat(Qt::PlainText);
    QPalette palette = _error->palette();
    palette.setColor(QPalette::WindowText, currentTheme().error);
    _error->setPalette(palette);
    _error->hide();
    layout->addWidget(_error);
    // A change in the controller can alter what the server supports or what the user may do, so
    // both the attachment and the texts are worked out again.
    connect(&_controller, &StoreController::changed, this, [this] {
        syncTarget();
        refresh();
    });
    refresh();
}

// Withdraws the target from the companion, which would otherwise keep one for a field that no
// longer exists.
ProductBarcodeField::~ProductBarcodeField() {
    detach();
}

// The text is returned as typed, outer spaces included; a caller that sends it trims it first.
QString ProductBarcodeField::text() const {
    return _field->text();
}

// _enabled is set first because both calls read it: disabling detaches the scan target even while
// the field has focus.
void ProductBarcodeField::setFieldEnabled(bool enabled) {
    _enabled = enabled;
    syncTarget();
    refresh();
}

// A blank field is valid, as the barcode is optional. Otherwise productBarcode() judges the text,
// and the message it throws is translated, shown under the field and returned. An empty result
// means the field passed and any earlier error has been hidden.
std::optional<QString> ProductBarcodeField::validate() {
    std::optional<QString> message;
    if (!trimmedText(_field->text()).isEmpty()) {
        try {
            (void)productBarcode(nlohmann::json(toUtf8(_field->text())));
        } catch (const DomainError& error) {
            message = AppStrings::text(toQString(error.message()));
        }
    }
    _error->setText(message.value_or(QString()));
    _error->setVisible(message.has_value());
    return message;
}

// Evaluated at the moment of asking, unlike the attachment itself. A field holding only spaces
// counts as empty and can still take a scan.
bool ProductBarcodeField::ready() const {
    // Only the window on top takes the scan: a dialog opened over this one makes the field not ready.
    const QWidget* active = QApplication::activeModalWidget();
    const bool onTop = active == nullptr || active == window();
    return isVisible() && _enabled && _field->hasFocus() && onTop && trimmedText(_field->text()).isEmpty();
}

// Static, with a weak pointer, because the field may be destroyed before the scan is handled. The
// code is checked first, so a malformed barcode is refused whatever the state of the field.
// Refusals are thrown and reach the companion through the task.
QCoro::Task<nlohmann::json> ProductBarcodeField::handleScan(QPointer<ProductBarcodeField> self, QString code) {
    const std::string barcode = productBarcode(nlohmann::json(toUtf8(code)));
    if (!self) {
        throw DomainError("scan_not_ready", TLR_TR("Scan interrompu. Vérifiez la vente en cours sur le PC."));
    }
    // Checked here as well as in ready(), since text may have been typed between the two. A scan
    // never replaces an existing code: the user has to clear it first.
    if (!trimmedText(self->_field->text()).isEmpty()) {
        throw DomainError("scan_barcode_filled",
                          TLR_TR("Effacez le code-barres actuel avant de scanner son remplacement."));
    }
    self->_field->setText(toQString(barcode));
    self->_field->setCursorPosition(static_cast<int>(self->_field->text().size()));
    nlohmann::json answer = nlohmann::json::object();
    answer["accepted"] = true;
    answer["message"] = "Code-barres renseigné.";
    co_return answer;
}

// Brings the attachment in line with the present state and can be called at any time. Focus, the
// enabled flag, server support and the catalog.manage permission must hold together; losing one of
// them detaches.
void ProductBarcodeField::syncTarget() {
    ScanCompanion& companion = _controller.scanCompanion();
    const bool wanted = _field->hasFocus() && _enabled && companion.supportsBarcodeEntry() &&
                        _controller.can(QStringLiteral("catalog.manage"));
    if (!wanted) {
        detach();
        return;
    }
    // A target already attached is kept, so repeated calls from focus events and controller
    // changes do not register a second one.
    if (_target) {
        return;
    }
    auto target = std::make_shared<ScanTarget>();
    target->mode = QStringLiteral("product_barcode");
    // Both callbacks capture this weak pointer and not the widget itself. After destruction, ready
    // answers false and handleScan throws scan_not_ready.
    const QPointer<ProductBarcodeField> self(this);
    target->handler = [self](QString code) {
        return handleScan(self, std::move(code));
    };
    target->ready = [self] {
        return self && self->ready();
    };
    _target = companion.attachTarget(std::move(target));
}

// Does nothing when no target is attached, so syncTarget() and the destructor can both call it
// without checking.
void ProductBarcodeField::detach() {
    if (_target) {
        _controller.scanCompanion().detachTarget(_target);
        _target.reset();
    }
}

// Filled is judged on the raw text here, so a field holding only spaces offers the clear button.
// Without scan support the help asks for a server update, but the field stays usable for typing.
void ProductBarcodeField::refresh() {
    const bool filled = !_field->text().isEmpty();
    const bool scanning = _controller.scanCompanion().supportsBarcodeEntry();
    _field->setEnabled(_enabled);
    _button->setEnabled(_enabled);
    const CorvelTheme& theme = currentTheme();
    _button->setIcon(appIcon(filled ? AppIcon::close : AppIcon::qrCode, theme.onSurfaceVariant));
    _button->setToolTip(filled ? AppStrings::text("Effacer le code-barres")
                               : AppStrings::text("Scanner le code-barres du produit"));
    if (!scanning) {
        _help->setText(AppStrings::text("Actualisez le serveur local pour scanner le code-barres du produit."));
    } else if (filled) {
        _help->setText(AppStrings::text("Un seul code-barres par produit. Effacez-le pour scanner un remplacement."));
    } else {
        _help->setText(AppStrings::text(
            "Cliquez dans ce champ puis scannez le code commun aux exemplaires avec le téléphone associé."));
    }
}

// The event serves only as a trigger: syncTarget() reads the focus again for itself. The event
// then goes on to the base class, so the line edit handles it as usual.
bool ProductBarcodeField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _field && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        syncTarget();
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace tlr
