/*
 * Builds the sale screen from a catalogue pane, a basket pane and a checkout bar, and ties their
 * signals to the handlers that change the basket. The basket, its unit identifiers, the payment
 * method and the quota mode live in members, and edits to the fields also end in saveDraft, which
 * hands a copy to the controller so that the page's next screen can claim it. Construction order
 * matters: the draft is claimed first, widgets are built and connected, then the draft is
 * restored, and layout, basket and scanner follow. Later changes reported by the controller go
 * through rebuild. The rest handles what Qt delivers: resizing, showing, the Tab key and scroll
 * positions.
 */
#include "tellaro_app/screens/sale/pos_screen.h"

#include "pos_screen_parts.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/catalog_product_model.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/sale/customer_fields.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/scan_companion.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_contracts/scan_contract.h"
#include "tlr_contracts/unit_identifiers.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/quantity.h"
#include "tlr_domain/text.h"
#include "tlr_pos_offline/store_client.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QShowEvent>
#include <QTimer>
#include <QToolButton>

#include <exception>
#include <utility>

namespace tlr {

using namespace pos_parts;

namespace {

// A control of the checkout bar under its caption, in line with the customer fields' captions.
QVBoxLayout* captioned(QWidget* control, const QString& caption, const QString& name, QWidget* parent) {
    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    // An empty caption becomes one space, so the label keeps its line height and the button under
    // it lines up with the captioned controls beside it.
    auto* label = plainLabel(caption.isEmpty() ? QStringLiteral(" ") : caption, parent, name);
    QFont small = label->font();
    small.setPixelSize(12);
    label->setFont(small);
    label->setBuddy(control);
    // Takes the caption itself, not the space put in the label. With an empty caption Qt falls
    // back to the control's own text, as for the validate button.
    control->setAccessibleName(caption);
    column->addWidget(label);
    column->addWidget(control);
    // The stretch takes the spare height, so the control stays right under its caption when the
    // bar grows taller.
    column->addStretch(1);
    return column;
}

// Below this width the basket stands under the catalogue; below these heights the screen scrolls.
constexpr int kSideBySideWidth = 615;
// Minimum heights of the scrolled content, chosen in applyLayout. With a viewport 400 pixels high,
// the side-by-side content (320) fits, while the stacked content (580) scrolls by 180.
constexpr int kSideBySideMinHeight = 320;
constexpr int kStackedMinHeight = 580;

} // namespace

// The identifier dialogs of the basket lines' fields: the screen's own dialogs, counted while open so that
// the lines are not rebuilt under an open picker and phone scans wait for it to close.
class PosScreenFieldDialogs final : public UnitIdentifierDialogs {
public:
    PosScreenFieldDialogs(PosScreen* screen, std::shared_ptr<UnitIdentifierDialogs> inner)
        : _screen(screen), _inner(std::move(inner)) {}

    QCoro::Task<std::optional<std::vector<std::string>>>
    chooseAvailable(QPointer<QWidget> context, StoreController& controller, std::string variantId,
                    std::vector<std::string> current, std::optional<std::int64_t> quantityMilli) override {
        // Passes the members by value, so the coroutine frame owns its copies. The controller goes
        // as a bare pointer and must outlive the dialog.
        return chooseOf(_screen, _inner, std::move(context), &controller, std::move(variantId), std::move(current),
                        quantityMilli);
    }
    QCoro::Task<std::optional<std::vector<std::string>>> edit(QPointer<QWidget> context,
                                                              std::vector<std::string> identifiers,
                                                              StoreController& controller, QString scanMode) override {
        return editOf(_screen, _inner, std::move(context), std::move(identifiers), &controller, std::move(scanMode));
    }

private:
    // Static, with copies of what they need: the field (and this object with it) may go while a dialog is
    // open.
    static QCoro::Task<std::optional<std::vector<std::string>>>
    chooseOf(QPointer<PosScreen> screen, std::shared_ptr<UnitIdentifierDialogs> inner, QPointer<QWidget> context,
             StoreController* controller, std::string variantId, std::vector<std::string> current,
             std::optional<std::int64_t> quantityMilli) {
        // Lives in the coroutine frame until the dialog is answered, so it is released on a normal
        // return and on an exception alike.
        const PosScreen::OpenDialog open(screen);
        // The frame's own shared pointer keeps the dialogs alive across the wait, even if the
        // screen and this wrapper are destroyed meanwhile.
        co_return co_await unowned(inner->chooseAvailable(std::move(context), *controller, std::move(variantId),
                                                          std::move(current), quantityMilli));
    }
    static QCoro::Task<std::optional<std::vector<std::string>>>
    editOf(QPointer<PosScreen> screen, std::shared_ptr<UnitIdentifierDialogs> inner, QPointer<QWidget> context,
           std::vector<std::string> identifiers, StoreController* controller, QString scanMode) {
        const PosScreen::OpenDialog open(screen);
        co_return co_await unowned(
            inner->edit(std::move(context), std::move(identifiers), *controller, std::move(scanMode)));
    }

    QPointer<PosScreen> _screen;
    std::shared_ptr<UnitIdentifierDialogs> _inner;
};

// A null dialogs argument is replaced by a default SaleDialogs, so _dialogs can be used without a
// check.
PosScreen::PosScreen(StoreController& controller, bool active, bool grocery, std::shared_ptr<SaleDialogs> dialogs,
                     QWidget* parent)
    : QWidget(parent), _controller(controller),
      _dialogs(dialogs ? std::move(dialogs) : std::make_shared<SaleDialogs>()), _active(active), _grocery(grocery) {
    setObjectName(grocery ? QStringLiteral("posTicketScreen") : QStringLiteral("posScreen"));
    // From now on only this screen writes the page's draft: the one it replaces may still be going.
    const std::optional<SaleDraft> kept = _controller.claimSaleDraft(this, draftPage());
    // Wraps the same object as _dialogs, so the basket lines and the receipt use one set of
    // dialogs.
    _fieldDialogs = std::make_shared<PosScreenFieldDialogs>(this, _dialogs);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    // The whole screen scrolls vertically when it is too low for its panes.
    _page = new QScrollArea(this);
    _page->setObjectName(QStringLiteral("posPage"));
    _page->setWidgetResizable(true);
    _page->setFrameShape(QFrame::NoFrame);
    // Width is never scrolled: the content follows the viewport's width, and applyLayout stacks
    // the panes when it gets narrow.
    _page->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(_page);
    content->setObjectName(QStringLiteral("posPageContent"));
    auto* outer = new QVBoxLayout(content);
    _panes = new QBoxLayout(QBoxLayout::LeftToRight);
    _panes->setSpacing(12);
    auto* panes = _panes;
    outer->addLayout(panes, 1);

    // Catalogue pane.
    auto* catalogPane = new QVBoxLayout();
    // The controls are created with the screen as parent, but adding their layouts under the
    // content's layout moves them into the content widget, so they scroll with the page.
    _search = new QLineEdit(this);
    _search->setObjectName(QStringLiteral("posSearch"));
    _search->setPlaceholderText(AppStrings::text("Scanner un code-barres ou rechercher un produit"));
    _search->setClearButtonEnabled(true);
    catalogPane->addWidget(_search);
    auto* countRow = new QHBoxLayout();
    _count = plainLabel(QString(), this, QStringLiteral("posProductCount"));
    _quota = new QCheckBox(AppStrings::text("Utiliser mes quotas"), this);
    _quota->setObjectName(QStringLiteral("posUseQuota"));
    countRow->addWidget(_count, 1);
    countRow->addWidget(_quota);
    catalogPane->addLayout(countRow);
    // The grid paints only the tiles on screen, from a model over the controller's catalogue.
    _products = new CatalogProductView(controller, this);
    _products->setObjectName(grocery ? QStringLiteral("pos-ticket-products") : QStringLiteral("pos-products"));
    _productModel = new CatalogProductModel(
        catalogueOf(controller),
        [this](const CatalogProduct& product) {
            // Evaluated when the model asks, with the quota mode of that moment, so switching the
            // mode needs no new model.
            return CatalogProductModel::Figures{unitPrice(product), _controller.saleAvailability(product, _useQuota)};
        },
        _products);
    _products->setModel(_productModel);
    catalogPane->addWidget(_products, 1);
    _empty = new EmptyState(AppIcon::inbox, QString::fromUtf8(TLR_TR("Votre catalogue est vide")),
                            QString::fromUtf8(TLR_TR("Ajoutez un produit dans « Catalogue et stock ».")), this);
    _empty->setObjectName(QStringLiteral("posEmpty"));
    _empty->hide();
    catalogPane->addWidget(_empty, 1);
    // Must come after setObjectName, since the scroll position is stored under the object name.
    keepScrollPosition(_products);
    // The factors 55 and 45 share the free space: of 1000 pixels the catalogue gets about 550 and
    // the basket 450. When the panes are stacked, the same factors share the height.
    panes->addLayout(catalogPane, 55);

    // Basket pane.
    auto* basket = new QVBoxLayout();
    auto* header = new QHBoxLayout();
    header->addWidget(plainLabel(AppStrings::text("Vente en cours"), this, QStringLiteral("posCartTitle")), 1);
    _clear = new QToolButton(this);
    _clear->setObjectName(QStringLiteral("posClearCart"));
    _clear->setText(QStringLiteral("✕"));
    _clear->setToolTip(AppStrings::text("Vider le panier"));
    header->addWidget(_clear);
    basket->addLayout(header);
    auto* linesScroll = new QScrollArea(this);
    linesScroll->setObjectName(grocery ? QStringLiteral("pos-ticket-cart") : QStringLiteral("pos-cart"));
    linesScroll->setWidgetResizable(true);
    _lines = new QWidget(linesScroll);
    _linesLayout = new QVBoxLayout(_lines);
    linesScroll->setWidget(_lines);
    basket->addWidget(linesScroll, 1);
    _linesScroll = linesScroll;
    keepScrollPosition(linesScroll);
    auto* footer = new QHBoxLayout();
    footer->addWidget(plainLabel(AppStrings::text("Total"), this), 1);
    _total = plainLabel(QString(), this, QStringLiteral("posTotal"));
    footer->addWidget(_total);
    basket->addLayout(footer);
    panes->addLayout(basket, 45);

    // Checkout bar.
    auto* bar = new QHBoxLayout();
    bar->setSpacing(8);
    _name = new QLineEdit(this);
    _phone = new QLineEdit(this);
    // The name and phone fields are created here and handed over, because saveDraft, restoreDraft,
    // settleSale and checkoutOf work on them directly.
    _customer = new CustomerFields(
        controller, _name, _phone, QStringLiteral("pos"), true, !grocery, [this] { clearCheckoutError(); }, this);
    bar->addWidget(_customer, 1);
    _payment = new QComboBox(this);
    _payment->setObjectName(QStringLiteral("posPayment"));
    // The item data, not the translated label, is the method's identity: it is kept in the draft,
    // looked up by restoreDraft and sent with the sale. The code "cash" also decides whether
    // checkoutOf reads the amount field; other methods send 0.
    _payment->addItem(AppStrings::text("Espèces"), QStringLiteral("cash"));
    if (!grocery) {
        _payment->addItem(AppStrings::text("À crédit"), QStringLiteral("unpaid"));
    }
    _payment->addItem(AppStrings::text("Mobile money"), QStringLiteral("mobile_money"));
    _payment->addItem(AppStrings::text("Carte"), QStringLiteral("card"));
    _payment->setFixedWidth(140);
    bar->addLayout(captioned(_payment, AppStrings::text("Paiement"), QStringLiteral("posPaymentLabel"), this));
    _amount = new QLineEdit(this);
    _amount->setObjectName(QStringLiteral("posAmount"));
    // A hint for on-screen keyboards that does not restrict a physical one, so checkoutOf still
    // parses the text and refuses what is not an amount.
    _amount->setInputMethodHints(Qt::ImhDigitsOnly);
    _amount->setLayoutDirection(Qt::LeftToRight);
    _amount->setFixedWidth(146);
    bar->addLayout(captioned(_amount, AppStrings::text("Montant reçu (FCFA)"), QStringLiteral("posAmountLabel"), this));
    _validate = new QPushButton(this);
    _validate->setObjectName(QStringLiteral("posValidate"));
    _validate->setIcon(appIcon(AppIcon::check, currentTheme().primary));
    _validate->setFixedWidth(176);
    bar->addLayout(captioned(_validate, QString(), QStringLiteral("posValidateLabel"), this));
    outer->addLayout(bar);
    _error = new ErrorNotice(QString(), this);
    _error->setObjectName(QStringLiteral("posCheckoutError"));
    outer->addWidget(_error);
    _ticketNote = plainLabel(AppStrings::text("Mettez à jour le serveur local pour associer un client au ticket."),
                             this, QStringLiteral("posTicketCustomerNote"));
    outer->addWidget(_ticketNote);
    _paymentNote =
        plainLabel(AppStrings::text("Ce paiement restera à vérifier et ne sera pas compté dans les encaissements."),
                   this, QStringLiteral("posPaymentNote"));
    outer->addWidget(_paymentNote);
    _page->setWidget(content);
    root->addWidget(_page);

    _search->installEventFilter(this);
    connect(_search, &QLineEdit::returnPressed, this, [this] { scan(_search->text()); });
    // textChanged also fires for changes made in code, so the catalogue follows when settleSale
    // empties the field or restoreDraft fills it.
    connect(_search, &QLineEdit::textChanged, this, [this] {
        rebuildCatalog();
        saveDraft();
    });
    for (QLineEdit* field : {_name, _phone, _amount}) {
        // restoreDraft sets these fields one after another and each one lands here; its _restoring
        // flag makes saveDraft return, or the first would store a half-restored draft.
        connect(field, &QLineEdit::textChanged, this, [this] { saveDraft(); });
    }
    connect(_products, &CatalogProductView::productActivated, this, [this](const QModelIndex& index) {
        // Tiles ignore taps while the controller is busy.
        if (_closed || _controller.busy()) {
            return;
        }
        if (const CatalogProduct* product = _productModel->productAt(index.row())) {
            add(product->json());
        }
    });
    connect(_quota, &QCheckBox::toggled, this, [this](bool on) {
        // restoreDraft sets _useQuota before it ticks the box, so a restored mode stops here and
        // does not rebuild in the middle of the restore.
        if (on == _useQuota) {
            return;
        }
        _useQuota = on;
        if (_controller.hasScanCompanion()) {
            _controller.scanCompanion().newContext();
        }
        rebuild();
        saveDraft();
    });
    connect(_clear, &QToolButton::clicked, this, [this] { clearCart(); });
    connect(_payment, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Must be set before saveDraft, which copies _paymentMethod and not the combo box.
        _paymentMethod = _payment->itemData(index).toString();
        clearCheckoutError();
        updateBar();
        saveDraft();
    });
    // textEdited fires for the user's typing alone, so an amount cleared in code by settleSale
    // does not wipe an error the cashier still has to read.
    connect(_amount, &QLineEdit::textEdited, this, [this] { clearCheckoutError(); });
    connect(_amount, &QLineEdit::returnPressed, this, [this] {
        if (canCheckout()) {
            checkout();
        }
    });
    // The returned task is dropped on purpose: a QCoro coroutine starts at once and runs on
    // without being awaited. checkoutOf tests canCheckout itself, so this path needs no test.
    connect(_validate, &QPushButton::clicked, this, [this] { checkout(); });
    // F2 reaches the search field from anywhere in the window (the menu included) while this register is the
    // page shown; a hidden register's shortcut does not compete with it.
    auto* f2 = new QShortcut(QKeySequence(Qt::Key_F2), this);
    f2->setContext(Qt::WindowShortcut);
    connect(f2, &QShortcut::activated, this, [this] {
        if (!_closed && isVisible()) {
            // With the shortcut reason a line edit selects its text, so the next typing or scan
            // replaces the old search.
            _search->setFocus(Qt::ShortcutFocusReason);
        }
    });
    connect(&_controller, &StoreController::changed, this, [this] {
        rebuild();
        startScanner();
    });
    // The signal names the page of the sale, and settleSale ignores a page other than its own.
    connect(&_controller, &StoreController::saleSettled, this,
            [this](const QString& page, const nlohmann::json& document) { settleSale(page, document); });
    connect(&_controller, &StoreController::saleRefusedAfterReceipt, this,
            [this](const QString& page, const nlohmann::json& document) { saleRefusedAfterReceipt(page, document); });

    // Tells the controller whether a basket is pending. The callback captures this screen, so the
    // destructor must unregister it.
    _controller.registerSaleDraft(this, [this] { return !_closed && !_cart.empty(); });
    if (kept) {
        restoreDraft(*kept);
    }
    // Runs after the restore, so that the rebuild below draws the restored basket.
    applyLayout();
    rebuild();
    bindScanner();
    _search->setFocus();
}

// Returns pointers into the given catalogue, in its order; they hold only while that vector is
// neither changed nor destroyed. Inactive products are left out even when the query is blank,
// which otherwise offers everything.
std::vector<const nlohmann::json*> offeredProducts(const std::vector<nlohmann::json>& catalog, const QString& typed) {
    const QString query = typed.trimmed().toLower();
    std::vector<const nlohmann::json*> offered;
    for (const auto& product : catalog) {
        if (!trueOf(product, "active")) {
            continue;
        }
        // One lower-case string is searched for the whole query. "Riz Local", "RZ-5" and "6001"
        // give "riz local rz-5 6001": "RZ" and "local rz" match, but "6001 riz" does not, as the
        // order counts.
        const QString haystack =
            (toQString(textMember(product, "name")) + QLatin1Char(' ') + toQString(textMember(product, "sku")) +
             QLatin1Char(' ') + toQString(textMember(product, "barcode")))
                .toLower();
        if (query.isEmpty() || haystack.contains(query)) {
            offered.push_back(&product);
        }
    }
    return offered;
}

PosScreen::~PosScreen() {
    // Set first, so that handlers reached during the teardown return early.
    _closed = true;
    _controller.unregisterSaleDraft(this);
    if (_controller.hasScanCompanion()) {
        // Drops the handler only when it is this screen's; scans sent to this screen are then refused.
        ScanCompanion& companion = _controller.scanCompanion();
        // Compares before and after: a new context starts only when this screen's handler was
        // really removed. If a replacing screen has already installed its own, the handler remains
        // and that screen's context is left alone.
        const bool installed = companion.hasRegisterHandler();
        companion.clearRegister(this);
        if (installed && !companion.hasRegisterHandler()) {
            companion.newContext();
        }
    }
}

// ---- Layout ----

void PosScreen::applyLayout() {
    // Measures the screen, not the scroll viewport, so a scroll bar that appears cannot flip the
    // direction back and forth. A width of 615 is side by side, 614 is stacked.
    _sideBySide = width() >= kSideBySideWidth;
    _panes->setDirection(_sideBySide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    _page->widget()->setMinimumHeight(_sideBySide ? kSideBySideMinHeight : kStackedMinHeight);
}

// Remembers the vertical position of an area under its object name, which must therefore be set
// and distinct. restoreScrollPosition starts a restore; the connections here finish or cancel it.
void PosScreen::keepScrollPosition(QAbstractScrollArea* area) {
    QScrollBar* bar = area->verticalScrollBar();
    const QString name = area->objectName();
    _scrollPositions[name] = 0;
    // What the user does ends a pending restore; what a rebuild does meanwhile (clamping) is not recorded.
    connect(bar, &QScrollBar::actionTriggered, this, [this, name] { _restoringScroll[name] = false; });
    // Qt emits actionTriggered before the new value is applied, so the flag is already down when
    // the user's own move arrives here, and the move is recorded.
    connect(bar, &QScrollBar::valueChanged, this, [this, name](int value) {
        if (!_restoringScroll[name]) {
            _scrollPositions[name] = value;
        }
    });
    // Waits until the range can hold the stored position. With 400 stored, a rebuild that clamps
    // the bar to 0 is not recorded, a maximum of 250 is still too small, and a maximum of 600 puts
    // the bar back at 400. If the list stays shorter, the restore remains pending until the user
    // scrolls.
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar, name](int, int maximum) {
        if (_restoringScroll[name] && maximum >= _scrollPositions[name]) {
            bar->setValue(_scrollPositions[name]);
            _restoringScroll[name] = false;
        }
    });
}

void PosScreen::restoreScrollPosition(QAbstractScrollArea* area) {
    // Only marks the restore as pending; the bar moves on a later range change. Call it before the
    // content changes, or the clamped value overwrites the stored one.
    _restoringScroll[area->objectName()] = true;
}

void PosScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    applyLayout();
    // The notice may not exist yet, hence the null test.
    if (_notice && _notice->isVisible()) {
        // After the layout has placed the basket.
        QTimer::singleShot(0, this, [this] { placeNotice(); });
    }
}

void PosScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    startScanner();
    // Spontaneous show events come from the window system, such as a minimised window being
    // restored, and leave the focus where it was.
    if (!event->spontaneous()) {
        // The page has just become the one shown (menu, sign-in, rebuilt frame): the next scan lands here.
        focusSearch();
    }
}

void PosScreen::focusSearch() {
    // After the turn that shows the page: the shell takes the focus off the menu entry in that same turn.
    QTimer::singleShot(0, this, [this] {
        // Tested in the delayed turn and not at the call, because the screen may be hidden or
        // covered by a dialog in between. checkoutOf also comes here when its receipt is closed.
        if (!_closed && _active && isVisible() && !dialogCovers()) {
            // A dialog of ours that just closed (the receipt) may leave none of our windows active: the field
            // would then hold the focus without showing it, ring or caret, while the scanner's keys reach it.
            if (QApplication::activeWindow() == nullptr) {
                window()->activateWindow();
            }
            _search->setFocus(Qt::OtherFocusReason);
        }
    });
}

bool PosScreen::eventFilter(QObject* watched, QEvent* event) {
    // Tab over a scanned code scans it and keeps the focus (many scanners end a code with Tab); over a
    // blank field it moves the focus as usual.
    if (watched == _search && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Shift+Tab arrives as Key_Backtab, so it still moves the focus backwards over a typed
        // code.
        if (key->key() == Qt::Key_Tab && !trimmedText(_search->text()).isEmpty()) {
            try {
                scan(_search->text());
            } catch (const std::exception& e) {
                // An exception must not travel through Qt's event delivery, so it is shown as a
                // notice instead.
                stockNotice(friendlyError(e));
            }
            // Consumes the key, so the focus stays in the field after a failed scan too.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace tlr
