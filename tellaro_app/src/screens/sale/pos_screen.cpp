#include "tellaro_app/screens/sale/pos_screen.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/catalog_product_model.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/product_images.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/sale/customer_fields.h"
#include "tellaro_app/screens/scan/unit_identifiers_field.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/scan_companion.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_contracts/receipt_contract.h"
#include "tlr_contracts/scan_contract.h"
#include "tlr_contracts/unit_identifiers.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/quantity.h"
#include "tlr_domain/text.h"
#include "tlr_pos_offline/store_client.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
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
#include <QUrl>

#include <charconv>
#include <exception>
#include <set>
#include <utility>

namespace tlr {
namespace {

bool trueOf(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return false;
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::int64_t integerOf(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return 0;
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

bool tracked(const nlohmann::json& product) {
    return trueOf(product, "track_units");
}

// What a catalogue line may cost without letting a malformed price crash the screen.
std::int64_t lineAmount(std::int64_t price, std::int64_t milli) {
    try {
        return lineAmountXof(price, milli);
    } catch (const std::exception&) {
        return 0;
    }
}

QString quantityText(std::int64_t milli) {
    try {
        return quantityLabel(milli);
    } catch (const std::exception&) {
        return QString::number(milli);
    }
}

QLabel* plainLabel(const QString& text, QWidget* parent, const QString& name = {}) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(startEdge() | Qt::AlignVCenter);
    if (!name.isEmpty()) {
        label->setObjectName(name);
    }
    return label;
}

// The hash of the product's cover; none without one (or with a malformed image list: the tile stays usable).
std::optional<QString> coverHash(const nlohmann::json& product) {
    try {
        const std::vector<nlohmann::json> covers = productImages(product);
        if (!covers.empty()) {
            return toQString(textMember(covers.front(), "hash"));
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// A product picture from the register's own store only: the sale screen never downloads one.
StoredProductImage* productPicture(StoreController& controller, const nlohmann::json& product, int width, int height,
                                   QWidget* parent) {
    auto* picture = new StoredProductImage(&controller, coverHash(product), width, height,
                                           toQString(textMember(product, "name")), false, parent);
    picture->setFixedSize(width, height);
    picture->setAttribute(Qt::WA_TransparentForMouseEvents);
    return picture;
}

// A control of the checkout bar under its caption, in line with the customer fields' captions.
QVBoxLayout* captioned(QWidget* control, const QString& caption, const QString& name, QWidget* parent) {
    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* label = plainLabel(caption.isEmpty() ? QStringLiteral(" ") : caption, parent, name);
    QFont small = label->font();
    small.setPixelSize(12);
    label->setFont(small);
    label->setBuddy(control);
    control->setAccessibleName(caption);
    column->addWidget(label);
    column->addWidget(control);
    column->addStretch(1);
    return column;
}

// Below this width the basket stands under the catalogue; below these heights the screen scrolls.
constexpr int kSideBySideWidth = 615;
constexpr int kSideBySideMinHeight = 320;
constexpr int kStackedMinHeight = 580;
// The picker offers at most this many identifiers for one line.
constexpr std::int64_t kMaxIdentifiers = 1000;

DomainError scanRefusal(const char* code, const char* message) {
    return DomainError(code, message);
}

DomainError scanNotReady() {
    return scanRefusal("scan_not_ready", TLR_TR("Scan interrompu. Vérifiez la vente en cours sur le PC."));
}

} // namespace

// Counts one dialog of the screen as open from its making until `close` or its end, whichever comes first,
// also when the dialog's wait ends in a failure.
class PosScreen::OpenDialog {
public:
    explicit OpenDialog(QPointer<PosScreen> screen) : _screen(std::move(screen)) {
        if (_screen) {
            _screen->dialogOpened();
        }
    }
    OpenDialog(const OpenDialog&) = delete;
    OpenDialog& operator=(const OpenDialog&) = delete;
    ~OpenDialog() { close(); }
    void close() {
        if (const QPointer<PosScreen> screen = std::exchange(_screen, nullptr)) {
            screen->dialogClosed();
        }
    }

private:
    QPointer<PosScreen> _screen;
};

// The identifier dialogs of the basket lines' fields: the screen's own dialogs, counted while open so that
// the lines are not rebuilt under an open picker and phone scans wait for it to close.
class PosScreenFieldDialogs final : public UnitIdentifierDialogs {
public:
    PosScreenFieldDialogs(PosScreen* screen, std::shared_ptr<UnitIdentifierDialogs> inner)
        : _screen(screen), _inner(std::move(inner)) {}

    QCoro::Task<std::optional<std::vector<std::string>>>
    chooseAvailable(QPointer<QWidget> context, StoreController& controller, std::string variantId,
                    std::vector<std::string> current, std::optional<std::int64_t> quantityMilli) override {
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
        const PosScreen::OpenDialog open(screen);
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

// What a phone scan noted before its lookup, compared when the answer comes.
struct PosScreen::PhoneScan {
    QPointer<StoreClient> client;
    QString path;
    QString context;
    std::int64_t generation = 0;
    std::string token;
};

PosScreen::PosScreen(StoreController& controller, bool active, bool grocery, std::shared_ptr<SaleDialogs> dialogs,
                     QWidget* parent)
    : QWidget(parent), _controller(controller),
      _dialogs(dialogs ? std::move(dialogs) : std::make_shared<SaleDialogs>()), _active(active), _grocery(grocery) {
    setObjectName(grocery ? QStringLiteral("posTicketScreen") : QStringLiteral("posScreen"));
    // From now on only this screen writes the page's draft: the one it replaces may still be going.
    const std::optional<SaleDraft> kept = _controller.claimSaleDraft(this, draftPage());
    _fieldDialogs = std::make_shared<PosScreenFieldDialogs>(this, _dialogs);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    // The whole screen scrolls vertically when it is too low for its panes.
    _page = new QScrollArea(this);
    _page->setObjectName(QStringLiteral("posPage"));
    _page->setWidgetResizable(true);
    _page->setFrameShape(QFrame::NoFrame);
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
        controller.catalog(),
        [this](const CatalogProduct& product) {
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
    keepScrollPosition(_products);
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
    _customer = new CustomerFields(
        controller, _name, _phone, QStringLiteral("pos"), true, !grocery, [this] { clearCheckoutError(); }, this);
    bar->addWidget(_customer, 1);
    _payment = new QComboBox(this);
    _payment->setObjectName(QStringLiteral("posPayment"));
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
    connect(_search, &QLineEdit::textChanged, this, [this] {
        rebuildCatalog();
        saveDraft();
    });
    for (QLineEdit* field : {_name, _phone, _amount}) {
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
        _paymentMethod = _payment->itemData(index).toString();
        clearCheckoutError();
        updateBar();
        saveDraft();
    });
    connect(_amount, &QLineEdit::textEdited, this, [this] { clearCheckoutError(); });
    connect(_amount, &QLineEdit::returnPressed, this, [this] {
        if (canCheckout()) {
            checkout();
        }
    });
    connect(_validate, &QPushButton::clicked, this, [this] { checkout(); });
    // F2 reaches the search field from anywhere in the window (the menu included) while this register is the
    // page shown; a hidden register's shortcut does not compete with it.
    auto* f2 = new QShortcut(QKeySequence(Qt::Key_F2), this);
    f2->setContext(Qt::WindowShortcut);
    connect(f2, &QShortcut::activated, this, [this] {
        if (!_closed && isVisible()) {
            _search->setFocus(Qt::ShortcutFocusReason);
        }
    });
    connect(&_controller, &StoreController::changed, this, [this] {
        rebuild();
        startScanner();
    });

    _controller.registerSaleDraft(this, [this] { return !_closed && !_cart.empty(); });
    if (kept) {
        restoreDraft(*kept);
    }
    applyLayout();
    rebuild();
    bindScanner();
    _search->setFocus();
}

std::vector<const nlohmann::json*> offeredProducts(const std::vector<nlohmann::json>& catalog, const QString& typed) {
    const QString query = typed.trimmed().toLower();
    std::vector<const nlohmann::json*> offered;
    for (const auto& product : catalog) {
        if (!trueOf(product, "active")) {
            continue;
        }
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
    _closed = true;
    _controller.unregisterSaleDraft(this);
    if (_controller.hasScanCompanion()) {
        // Drops the handler only when it is this screen's; scans sent to this screen are then refused.
        ScanCompanion& companion = _controller.scanCompanion();
        const bool installed = companion.hasRegisterHandler();
        companion.clearRegister(this);
        if (installed && !companion.hasRegisterHandler()) {
            companion.newContext();
        }
    }
}

// ---- Layout ----

void PosScreen::applyLayout() {
    _sideBySide = width() >= kSideBySideWidth;
    _panes->setDirection(_sideBySide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    _page->widget()->setMinimumHeight(_sideBySide ? kSideBySideMinHeight : kStackedMinHeight);
}

void PosScreen::keepScrollPosition(QAbstractScrollArea* area) {
    QScrollBar* bar = area->verticalScrollBar();
    const QString name = area->objectName();
    _scrollPositions[name] = 0;
    // What the user does ends a pending restore; what a rebuild does meanwhile (clamping) is not recorded.
    connect(bar, &QScrollBar::actionTriggered, this, [this, name] { _restoringScroll[name] = false; });
    connect(bar, &QScrollBar::valueChanged, this, [this, name](int value) {
        if (!_restoringScroll[name]) {
            _scrollPositions[name] = value;
        }
    });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar, name](int, int maximum) {
        if (_restoringScroll[name] && maximum >= _scrollPositions[name]) {
            bar->setValue(_scrollPositions[name]);
            _restoringScroll[name] = false;
        }
    });
}

void PosScreen::restoreScrollPosition(QAbstractScrollArea* area) {
    _restoringScroll[area->objectName()] = true;
}

void PosScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    applyLayout();
    if (_notice && _notice->isVisible()) {
        // After the layout has placed the basket.
        QTimer::singleShot(0, this, [this] { placeNotice(); });
    }
}

void PosScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    startScanner();
    if (!event->spontaneous()) {
        // The page has just become the one shown (menu, sign-in, rebuilt frame): the next scan lands here.
        focusSearch();
    }
}

void PosScreen::focusSearch() {
    // After the turn that shows the page: the shell takes the focus off the menu entry in that same turn.
    QTimer::singleShot(0, this, [this] {
        if (!_closed && _active && isVisible() && !dialogCovers()) {
            _search->setFocus(Qt::OtherFocusReason);
        }
    });
}

bool PosScreen::eventFilter(QObject* watched, QEvent* event) {
    // Tab over a scanned code scans it and keeps the focus (many scanners end a code with Tab); over a
    // blank field it moves the focus as usual.
    if (watched == _search && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab && !trimmedText(_search->text()).isEmpty()) {
            try {
                scan(_search->text());
            } catch (const std::exception& e) {
                stockNotice(friendlyError(e));
            }
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---- Phone scanner ----

void PosScreen::setActive(bool active) {
    if (_closed) {
        return;
    }
    const bool changed = active != _active;
    _active = active;
    if (changed) {
        // Scans sent while the other register took them are refused here.
        _controller.scanCompanion().newContext();
    }
    bindScanner();
    startScanner();
}

void PosScreen::bindScanner() {
    if (_closed) {
        return;
    }
    ScanCompanion& companion = _controller.scanCompanion();
    if (!_active) {
        companion.clearRegister(this);
        return;
    }
    const QPointer<PosScreen> self(this);
    companion.setRegister(
        this, [self](QString code) { return receivePhoneScanOf(self, std::move(code)); },
        [self] { return self && self->scanReady(); });
}

void PosScreen::startScanner() {
    if (!_closed && isVisible() && _controller.hasScanCompanion()) {
        _controller.scanCompanion().start();
    }
}

bool PosScreen::scanReady() const {
    return !_closed && _active && isVisible() && !dialogCovers();
}

bool PosScreen::dialogCovers() const {
    if (_openDialogs > 0 || QApplication::activeModalWidget() != nullptr) {
        return true;
    }
    // The receipt and the pickers open over the main window.
    for (const auto* dialog : window()->findChildren<QDialog*>()) {
        if (dialog->isVisible()) {
            return true;
        }
    }
    return false;
}

void PosScreen::dialogOpened() {
    ++_openDialogs;
}

void PosScreen::dialogClosed() {
    if (_openDialogs > 0) {
        --_openDialogs;
    }
    if (_openDialogs == 0 && _basketStale && !_closed) {
        _basketStale = false;
        rebuildBasket();
        updateBar();
    }
}

std::string PosScreen::sessionToken() const {
    const auto& session = _controller.session();
    return session ? textMember(*session, "session_token") : std::string();
}

PosScreen::PhoneScan PosScreen::beginPhoneScan(const QString& code) const {
    PhoneScan scan;
    StoreClient* client = _controller.client();
    if (!client || !_controller.session()) {
        throw scanNotReady();
    }
    scan.client = client;
    scan.context = _controller.scanCompanion().contextId();
    scan.generation = _controller.sessionGeneration();
    scan.token = sessionToken();
    // Every character that could end the value or start another parameter is escaped.
    const QByteArray query = "code=" + QUrl::toPercentEncoding(code) +
                             "&warehouse_id=" + QUrl::toPercentEncoding(toQString(_controller.warehouseId()));
    scan.path = QStringLiteral("/scan/lookup?") + QString::fromLatin1(query);
    return scan;
}

nlohmann::json PosScreen::finishPhoneScan(const nlohmann::json& answer, const PhoneScan& scan) {
    // Anything may have changed during the lookup: the page, a dialog, the context, the session.
    if (_closed || !isVisible() || !_controller.hasScanCompanion()) {
        throw scanNotReady();
    }
    const ScanCompanion& companion = _controller.scanCompanion();
    if (!companion.ready() || companion.contextId() != scan.context ||
        _controller.sessionGeneration() != scan.generation || !_controller.session() || sessionToken() != scan.token) {
        throw scanNotReady();
    }
    const std::string variant = textMember(answer, "variant_id");
    const CatalogProduct* found = nullptr;
    for (const auto& entry : _controller.catalog()) {
        if (!variant.empty() && entry.variantId() == variant && entry.active()) {
            found = &entry;
            break;
        }
    }
    if (!found) {
        throw scanRefusal("scan_unknown_code",
                          TLR_TR("Actualisez le catalogue sur le PC avant de scanner ce produit."));
    }
    const nlohmann::json product = found->json();
    const bool isTracked = tracked(product);
    const std::int64_t inCart = cartQuantity(variant);
    if (!(_grocery && _controller.groceryScanIncrements()) && !isTracked && inCart > 0) {
        throw scanRefusal("scan_product_in_cart", TLR_TR("Produit déjà présent dans la vente. Ajustez la quantité "
                                                         "manuellement sur le PC."));
    }
    if (!_useQuota && integerOf(answer, "available_milli") < inCart + 1000) {
        throw scanRefusal("scan_stock_empty", TLR_TR("Stock épuisé. Ajout à la vente impossible."));
    }
    std::string identifier;
    if (isTracked) {
        if (_useQuota) {
            throw scanRefusal("unit_identifiers_require_server_stock",
                              TLR_TR("Pour ce produit suivi par ID, utilisez le stock du serveur plutôt que le mode "
                                     "quota."));
        }
        identifier = textMember(answer, "identifier");
        if (trimmedText(std::string_view(identifier)).empty()) {
            throw scanRefusal("scan_unit_required", TLR_TR("Ce produit est suivi par identifiant. Scannez son ID "
                                                           "unitaire."));
        }
        const std::string key = unitIdentifierKey(identifier);
        bool used = _controller.pendingUnitIdentifiers().count(key) > 0;
        if (const auto ids = _unitIds.find(variant); ids != _unitIds.end()) {
            for (const auto& present : ids->second) {
                used = used || unitIdentifierKey(present) == key;
            }
        }
        if (used) {
            throw scanRefusal("scan_unit_used",
                              TLR_TR("Cet ID figure déjà dans une vente en attente ou dans le panier."));
        }
    }
    if (!addQuantity(product, 1000)) {
        throw scanRefusal("scan_stock_empty", TLR_TR("Stock insuffisant pour ajouter ce produit au panier."));
    }
    if (isTracked) {
        _unitIds[variant].push_back(identifier);
        saveDraft();
        rebuild();
    }
    const QString message =
        toQString(textMember(product, "name")) + QStringLiteral(" × ") + quantityText(cartQuantity(variant));
    return nlohmann::json{{"accepted", true}, {"message", toUtf8(message)}};
}

QCoro::Task<nlohmann::json> PosScreen::receivePhoneScanOf(QPointer<PosScreen> self, QString code) {
    if (!self || self->_closed) {
        throw scanNotReady();
    }
    const PhoneScan scan = self->beginPhoneScan(code);
    const QPointer<StoreClient> client = scan.client;
    nlohmann::json answer;
    try {
        answer = co_await self->_lifetime.wait(client->get(scan.path));
    } catch (const Stopped&) {
        // The phone waits for a reply: a screen gone meanwhile was not ready for the scan.
        throw scanNotReady();
    }
    co_return self->finishPhoneScan(answer, scan);
}

// ---- Keyboard scan ----

void PosScreen::scan(const QString& text) {
    if (_closed) {
        return;
    }
    const QString code = trimmedText(text);
    if (code.isEmpty()) {
        return;
    }
    const std::string exact = toUtf8(code);
    const std::string alternative = scanBarcodeAlternative(exact);
    std::vector<const CatalogProduct*> matches;
    for (const auto& product : _controller.catalog()) {
        if (!product.active()) {
            continue;
        }
        const std::string_view barcode = product.barcode();
        const bool byBarcode = !barcode.empty() && (barcode == exact || barcode == alternative);
        if (byBarcode || product.sku() == exact) {
            matches.push_back(&product);
        }
    }
    if (matches.size() > 1) {
        stockNotice(QString::fromUtf8(
            TLR_TR("Ce code correspond à plusieurs références. Corrigez les codes dans le catalogue.")));
        return;
    }
    if (matches.empty()) {
        return; // the text stays as the grid's filter
    }
    const nlohmann::json product = matches.front()->json();
    if (!(_grocery && _controller.groceryScanIncrements()) && !tracked(product) &&
        cartQuantity(textMember(product, "variant_id")) > 0) {
        stockNotice(QString::fromUtf8(
            TLR_TR("Produit déjà présent dans la vente. Ajustez la quantité manuellement sur le PC.")));
    } else if (tracked(product)) {
        add(product);
    } else {
        addQuantity(product, 1000);
    }
    _search->clear();
    _search->setFocus(Qt::OtherFocusReason);
    rebuild();
}

// ---- Unit identifiers ----

bool PosScreen::mayChooseTrackedIds(const nlohmann::json& product, std::int64_t targetMilli) {
    if (_useQuota) {
        stockNotice(QString::fromUtf8(
            TLR_TR("Pour ce produit suivi par ID, utilisez le stock du serveur plutôt que le mode quota.")));
        return false;
    }
    if (!_controller.serverOk() || !_controller.session() || _controller.locked() ||
        !_controller.supportsUnitIdentifiers()) {
        stockNotice(QString::fromUtf8(TLR_TR("Reconnectez le serveur local pour rechercher les ID disponibles.")));
        return false;
    }
    if (_controller.saleAvailability(product, false) < targetMilli) {
        stockNotice(fillPlaceholders(TLR_TR("{0} : stock épuisé. Ajout à la vente impossible."),
                                     {toQString(textMember(product, "name"))}));
        return false;
    }
    if (targetMilli / 1000 > kMaxIdentifiers) {
        stockNotice(QString::fromUtf8(TLR_TR("Saisissez au maximum 1 000 identifiants, un par ligne.")));
        return false;
    }
    return true;
}

QCoro::Task<> PosScreen::selectTrackedIds(nlohmann::json product, std::int64_t targetMilli) {
    return selectTrackedIdsOf(QPointer<PosScreen>(this), std::move(product), targetMilli);
}

QCoro::Task<> PosScreen::selectTrackedIdsOf(QPointer<PosScreen> self, nlohmann::json product,
                                            std::int64_t targetMilli) {
    std::exception_ptr failure;
    try {
        if (!self || self->_closed || !self->mayChooseTrackedIds(product, targetMilli)) {
            co_return;
        }
        const std::string variant = textMember(product, "variant_id");
        std::vector<std::string> current;
        if (const auto ids = self->_unitIds.find(variant); ids != self->_unitIds.end()) {
            current = ids->second;
        }
        const auto dialogs = self->_dialogs;
        StoreController* controller = &self->_controller;
        OpenDialog open(self);
        std::optional<std::vector<std::string>> chosen;
        try {
            chosen = co_await self->_lifetime.wait(dialogs->chooseAvailable(QPointer<QWidget>(self.data()), *controller,
                                                                            variant, std::move(current), targetMilli));
        } catch (...) {
            rethrowIfStopped();
            failure = std::current_exception();
        }
        open.close();
        if (!failure && chosen) {
            // The count may differ from the quantity: the checkout refuses such a line until it is corrected.
            self->setQuantity(variant, targetMilli);
            self->setUnitIds(variant, std::move(*chosen));
            self->rebuild();
        }
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (failure) {
        self->stockNotice(friendlyError(failure));
    }
}

// ---- Figures ----

std::int64_t PosScreen::cartQuantity(const std::string& variant) const {
    for (const auto& [key, quantity] : _cart) {
        if (key == variant) {
            return quantity;
        }
    }
    return 0;
}

void PosScreen::setUnitIds(const std::string& variant, std::vector<std::string> ids) {
    if (ids.empty()) {
        _unitIds.erase(variant);
    } else {
        _unitIds[variant] = std::move(ids);
    }
    saveDraft();
}

std::optional<nlohmann::json> PosScreen::productOf(const std::string& variant) const {
    const auto& catalog = _controller.catalog();
    const std::pair<std::int64_t, std::uint64_t> read{_controller.catalogRevision(), _controller.journalSerial()};
    if (_rowsRead != read) {
        // The catalogue was replaced: index it again, the first entry of a variant winning as a walk would.
        _rowOfVariant.clear();
        _rowOfVariant.reserve(catalog.size());
        for (std::size_t row = 0; row < catalog.size(); ++row) {
            _rowOfVariant.emplace(catalog[row].variantId(), row);
        }
        _rowsRead = read;
    }
    const auto it = _rowOfVariant.find(variant);
    if (it == _rowOfVariant.end() || it->second >= catalog.size()) {
        return std::nullopt;
    }
    const CatalogProduct& product = catalog[it->second];
    return product.variantId() == variant ? std::optional<nlohmann::json>(product.json()) : std::nullopt;
}

std::int64_t PosScreen::unitPrice(const CatalogProduct& product) const {
    if (_useQuota) {
        try {
            if (auto snapshot = _controller.quotaPrice(std::string(product.variantId()))) {
                return integerOf(*snapshot, "unit_price_xof");
            }
        } catch (const std::exception&) {
        }
    }
    return product.unitPriceXof().orZero();
}

std::string PosScreen::basketSignature() const {
    nlohmann::json shown = nlohmann::json::array();
    shown.push_back(_controller.busy());
    shown.push_back(_controller.serverOk());
    shown.push_back(_controller.supportsUnitIdentifiers());
    shown.push_back(_controller.journalSerial());
    shown.push_back(static_cast<int>(AppStrings::language()));
    for (const auto& [variant, quantity] : _cart) {
        nlohmann::json line = nlohmann::json::array({variant, quantity});
        if (const auto product = productOf(variant)) {
            line.push_back(textMember(*product, "name"));
            line.push_back(tracked(*product));
            line.push_back(coverHash(*product).value_or(QString()).toStdString());
            line.push_back(integerOf(priced(*product), "unit_price_xof"));
        }
        const auto ids = _unitIds.find(variant);
        line.push_back(ids != _unitIds.end() ? nlohmann::json(ids->second) : nlohmann::json::array());
        shown.push_back(std::move(line));
    }
    shown.push_back(total());
    // Names are checked UTF-8 already; a stray byte must not make the comparison throw.
    return shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json PosScreen::priced(const nlohmann::json& product) const {
    if (_useQuota) {
        try {
            if (auto snapshot = _controller.quotaPrice(textMember(product, "variant_id"))) {
                return *snapshot;
            }
        } catch (const std::exception&) {
        }
    }
    return product;
}

std::int64_t PosScreen::total() const {
    std::int64_t sum = 0;
    for (const auto& [variant, quantity] : _cart) {
        if (const auto product = productOf(variant)) {
            sum += lineAmount(integerOf(priced(*product), "unit_price_xof"), quantity);
        }
    }
    return sum;
}

std::optional<std::int64_t> PosScreen::parseAmount(const QString& text) {
    QString compact = text.trimmed();
    compact.remove(QLatin1Char(' '));
    const std::string digits = compact.toStdString();
    if (digits.empty()) {
        return std::nullopt;
    }
    std::size_t start = 0;
    bool negative = false;
    if (digits[0] == '+' || digits[0] == '-') {
        negative = digits[0] == '-';
        start = 1;
    }
    if (start == digits.size()) {
        return std::nullopt;
    }
    for (std::size_t i = start; i < digits.size(); ++i) {
        if (digits[i] < '0' || digits[i] > '9') {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const char* first = digits.data() + start;
    const char* last = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr != last) {
        return std::nullopt; // does not fit
    }
    if (negative && value != 0) {
        return std::nullopt;
    }
    return value;
}

// ---- Basket ----

void PosScreen::setQuantity(const std::string& variant, std::int64_t milli) {
    for (auto it = _cart.begin(); it != _cart.end(); ++it) {
        if (it->first == variant) {
            if (milli < 1) {
                _cart.erase(it);
                _unitIds.erase(variant);
            } else {
                it->second = milli;
            }
            saveDraft();
            return;
        }
    }
    if (milli >= 1) {
        _cart.emplace_back(variant, milli);
    }
    saveDraft();
}

QCoro::Task<> PosScreen::add(nlohmann::json product) {
    return addOf(QPointer<PosScreen>(this), std::move(product));
}

QCoro::Task<> PosScreen::addOf(QPointer<PosScreen> self, nlohmann::json product) {
    try {
        if (!self || self->_controller.busy()) {
            co_return;
        }
        if (tracked(product)) {
            const std::int64_t target = self->cartQuantity(textMember(product, "variant_id")) + 1000;
            co_await self->_lifetime.wait(self->selectTrackedIds(std::move(product), target));
            co_return;
        }
        const bool fraction = integerOf(product, "quantity_scale") == 3;
        if (fraction && self->_controller.saleAvailability(product, self->_useQuota) > 0) {
            const auto dialogs = self->_dialogs;
            const QString name = toQString(textMember(product, "name"));
            // Composed before the await: GCC 12 cannot keep string literals alive across it.
            const QString title = AppStrings::format("Quantité de {0}", {name});
            const QString label = AppStrings::text("Quantité, jusqu’à 3 décimales");
            OpenDialog open(self);
            const std::optional<QString> answer = co_await self->_lifetime.wait(
                dialogs->textPrompt(QPointer<QWidget>(self.data()), title, label, QStringLiteral("1")));
            open.close();
            if (!answer) {
                co_return;
            }
            std::int64_t milli = 0;
            try {
                milli = Quantity::parse(toUtf8(*answer)).milli();
            } catch (const DomainError& e) {
                self->stockNotice(QString::fromUtf8(e.message()));
                co_return;
            }
            self->addQuantity(product, milli);
            co_return;
        }
        self->addQuantity(product, 1000);
    } catch (const std::exception& e) {
        self->stockNotice(friendlyError(e));
    }
}

bool PosScreen::addQuantity(const nlohmann::json& product, std::int64_t milli) {
    if (_controller.busy()) {
        return false;
    }
    if (!_controller.serverOk() || !_controller.session() || _controller.locked()) {
        stockNotice(QString::fromUtf8(TLR_TR("Reconnectez le serveur local pour utiliser la caisse.")));
        return false;
    }
    const std::string variant = textMember(product, "variant_id");
    const std::int64_t available = _controller.saleAvailability(product, _useQuota);
    const std::int64_t current = cartQuantity(variant);
    const QString name = toQString(textMember(product, "name"));
    if (available > 0 && milli > 0 && available >= current + milli) {
        setQuantity(variant, current + milli);
        rebuild();
        return true;
    }
    if (available > 0) {
        stockNotice(fillPlaceholders(
            _useQuota ? TLR_TR("{0} : quantité insuffisante. Disponible : {1} sous quota, panier compris.")
                      : TLR_TR("{0} : quantité insuffisante. Disponible : {1}, panier compris."),
            {name, quantityText(available)}));
        return false;
    }
    stockNotice(fillPlaceholders(TLR_TR("{0} : stock épuisé. Ajout à la vente impossible."), {name}));
    return false;
}

void PosScreen::decrease(const std::string& variant) {
    if (_controller.busy()) {
        return;
    }
    const std::int64_t q = cartQuantity(variant);
    if (q <= 1000) {
        setQuantity(variant, 0);
    } else {
        setQuantity(variant, q - 1000);
        const auto product = productOf(variant);
        const auto ids = _unitIds.find(variant);
        if (product && tracked(*product) && ids != _unitIds.end()) {
            const auto keep = static_cast<std::size_t>((q - 1000) / 1000);
            if (ids->second.size() > keep) {
                ids->second.resize(keep);
            }
        }
    }
    rebuild();
}

void PosScreen::removeLine(const std::string& variant) {
    if (_controller.busy()) {
        return;
    }
    setQuantity(variant, 0);
    rebuild();
}

void PosScreen::clearCart() {
    if (_controller.busy()) {
        return;
    }
    _cart.clear();
    _unitIds.clear();
    rebuild();
    saveDraft();
}

void PosScreen::stockNotice(const QString& text) {
    if (_closed) {
        return;
    }
    // One notice at a time, laid over the foot of the basket lines: it covers neither the total nor the
    // checkout bar, and moves nothing under the pointer. The previous one is replaced.
    if (!_notice) {
        _notice = new ErrorNotice(QString(), this);
        _notice->setObjectName(QStringLiteral("transientNotice"));
        _notice->hide();
    }
    _notice->setMessage(text);
    placeNotice();
    _notice->show();
    _notice->raise();
    const QString shown = _notice->text();
    QTimer::singleShot(4000, _notice, [notice = _notice, shown] {
        if (notice->text() == shown) {
            notice->hide();
        }
    });
}

void PosScreen::placeNotice() {
    if (!_notice) {
        return;
    }
    const QRect lines(_linesScroll->mapTo(this, QPoint(0, 0)), _linesScroll->size());
    const int width = std::max(120, lines.width() - 16);
    const int height = _notice->hasHeightForWidth() ? _notice->heightForWidth(width) : _notice->sizeHint().height();
    _notice->setGeometry(lines.left() + 8, std::max(lines.top(), lines.bottom() - height - 8), width,
                         std::min(height, std::max(lines.height(), height)));
}

// ---- Rebuild ----

void PosScreen::rebuild() {
    if (_closed) {
        return;
    }
    rebuildCatalog();
    rebuildBasket();
    updateBar();
}

void PosScreen::rebuildCatalog() {
    _quota->setEnabled(_controller.serverOk());
    _quota->setChecked(_useQuota);
    const GridInputs inputs{_controller.localRevision(),
                            _controller.catalogRevision(),
                            _controller.journalSerial(),
                            _search->text(),
                            _useQuota,
                            _controller.busy(),
                            static_cast<int>(AppStrings::language())};
    if (_gridInputs == inputs) {
        return; // a refresh that changed nothing the grid shows
    }
    const bool catalogChanged =
        !_gridInputs || _gridInputs->revision != inputs.revision || _gridInputs->journal != inputs.journal;
    const bool retranslated = _gridInputs && _gridInputs->language != inputs.language;
    _gridInputs = inputs;
    if (catalogChanged) {
        // The index reads the catalogue alone: a reload that brought no other catalogue (a sale's) leaves it.
        const std::pair<std::int64_t, std::uint64_t> catalog{inputs.catalog, inputs.journal};
        if (_indexed != catalog) {
            _index.rebuild(_controller.catalog());
            _indexed = catalog;
        }
        _products->pictures()->forgetMissing();
    }
    std::vector<int> rows = _index.search(inputs.search);
    const bool sameRows = rows == _productModel->rows();
    if (!sameRows) {
        restoreScrollPosition(_products);
    }
    _productModel->setQuotaMode(inputs.quota);
    _productModel->setEnabled(!inputs.busy);
    if (!_productModel->setRows(std::move(rows))) {
        // The same products: only the tiles whose picture, name, price or availability changed are painted
        // again.
        if (retranslated) {
            _productModel->repaintAll();
        } else if (catalogChanged) {
            _productModel->refresh();
        }
    }
    const int offered = _productModel->rowCount();
    _count->setText(AppStrings::format("{0} produit(s)", {QString::number(offered)}));
    _empty->setVisible(offered == 0);
    _products->setVisible(offered > 0);
}

void PosScreen::rebuildBasket() {
    if (_openDialogs > 0) {
        // An identifier dialog of a line is open: its field stays until the dialog closes.
        _basketStale = true;
        return;
    }
    std::string shown = basketSignature();
    if (_basketShown == shown) {
        return; // the lines would come out the same: their fields keep what is typed, the focus stays
    }
    _basketShown = std::move(shown);
    restoreScrollPosition(_linesScroll);
    while (auto* item = _linesLayout->takeAt(0)) {
        if (auto* widget = item->widget()) {
            widget->deleteLater();
            widget->hide();
        }
        delete item;
    }
    const bool busy = _controller.busy();
    _clear->setEnabled(!_cart.empty() && !busy);
    if (_cart.empty()) {
        auto* empty = new EmptyState(AppIcon::inbox, QString::fromUtf8(TLR_TR("Prêt à encaisser")),
                                     QString::fromUtf8(TLR_TR("Scannez ou sélectionnez un produit.")), _lines);
        empty->setObjectName(QStringLiteral("posCartEmpty"));
        _linesLayout->addWidget(empty);
    }
    for (const auto& [variant, quantity] : _cart) {
        const QString key = toQString(variant);
        auto* row = new QWidget(_lines);
        row->setObjectName(QStringLiteral("posLine-") + key);
        auto* column = new QVBoxLayout(row);
        column->setContentsMargins(0, 4, 0, 4);
        column->setSpacing(2);
        auto* layout = new QHBoxLayout();
        column->addLayout(layout);
        const auto product = productOf(variant);
        const std::string id = variant;
        if (!product) {
            layout->addWidget(plainLabel(AppStrings::text("Produit indisponible"), row), 1);
            auto* remove = new QToolButton(row);
            remove->setObjectName(QStringLiteral("posRemove-") + key);
            remove->setText(QStringLiteral("✕"));
            remove->setToolTip(AppStrings::text("Retirer du panier"));
            remove->setEnabled(!busy);
            connect(remove, &QToolButton::clicked, this, [this, id] { removeLine(id); });
            layout->addWidget(remove);
        } else {
            layout->addWidget(productPicture(_controller, *product, 48, 48, row));
            layout->addWidget(plainLabel(toQString(textMember(*product, "name")), row), 1);
            auto* minus = new QToolButton(row);
            minus->setObjectName(QStringLiteral("posDecrease-") + key);
            minus->setText(QStringLiteral("−"));
            minus->setToolTip(AppStrings::text("Diminuer la quantité"));
            minus->setEnabled(!busy);
            connect(minus, &QToolButton::clicked, this, [this, id] { decrease(id); });
            layout->addWidget(minus);
            layout->addWidget(plainLabel(quantityText(quantity), row, QStringLiteral("posQuantity-") + key));
            auto* plus = new QToolButton(row);
            plus->setObjectName(QStringLiteral("posIncrease-") + key);
            plus->setText(QStringLiteral("+"));
            plus->setToolTip(AppStrings::text("Augmenter la quantité"));
            plus->setEnabled(!busy);
            const nlohmann::json copy = *product;
            connect(plus, &QToolButton::clicked, this, [this, copy] {
                if (tracked(copy)) {
                    selectTrackedIds(copy, cartQuantity(textMember(copy, "variant_id")) + 1000);
                    return;
                }
                addQuantity(copy, 1000);
            });
            layout->addWidget(plus);
            layout->addWidget(plainLabel(fcfa(lineAmount(integerOf(priced(*product), "unit_price_xof"), quantity)), row,
                                         QStringLiteral("posAmount-") + key));
            column->addWidget(identifierField(*product, id, quantity, row));
        }
        _linesLayout->addWidget(row);
    }
    _linesLayout->addStretch(1);
    _total->setText(fcfa(total()));
}

UnitIdentifiersField* PosScreen::identifierField(const nlohmann::json& product, const std::string& variant,
                                                 std::int64_t quantity, QWidget* parent) {
    const bool isTracked = tracked(product);
    UnitIdentifiersField::Options options;
    options.label =
        QString::fromUtf8(isTracked ? TLR_TR("ID du produit (obligatoire)") : TLR_TR("ID du produit (facultatif)"));
    options.variantId = variant;
    if (isTracked) {
        // The picker of the identifiers the server holds, for as many units as the line has.
        options.quantityMilli = quantity;
        options.chooseAvailable = true;
    }
    options.scanMode = QStringLiteral("sale_ids");
    options.showHelp = true;
    UnitIdentifiersField::ChangeCallback onChanged;
    if (!_controller.busy() && _controller.serverOk() && _controller.supportsUnitIdentifiers()) {
        onChanged = [this, variant](std::vector<std::string> ids) {
            if (_closed) {
                return;
            }
            setUnitIds(variant, std::move(ids));
            rebuild();
        };
    }
    const auto ids = _unitIds.find(variant);
    auto* field =
        new UnitIdentifiersField(_controller, ids != _unitIds.end() ? ids->second : std::vector<std::string>(),
                                 std::move(onChanged), std::move(options), _fieldDialogs, parent);
    field->setObjectName(QStringLiteral("posUnitIds-") + toQString(variant));
    return field;
}

bool PosScreen::customersAvailable() const {
    return !_grocery || _controller.supportsTicketCustomers();
}

void PosScreen::updateBar() {
    const bool busy = _controller.busy();
    const bool customers = customersAvailable();
    _customer->setEnabledFields(customers && !busy);
    _payment->setEnabled(!busy);
    const bool cash = _paymentMethod == QStringLiteral("cash");
    _amount->setEnabled(cash && !busy);
    _amount->setPlaceholderText(cash ? QString::number(total()) : QString());
    _validate->setText(busy        ? AppStrings::text("Enregistrement…")
                       : _useQuota ? AppStrings::text("Enregistrer sous quota")
                                   : AppStrings::text("Valider la vente"));
    _validate->setEnabled(canCheckout());
    _error->setVisible(_checkoutError.has_value());
    if (_checkoutError) {
        _error->setMessage(*_checkoutError);
    }
    _ticketNote->setVisible(!customers);
    _paymentNote->setVisible(_paymentMethod == QStringLiteral("mobile_money") ||
                             _paymentMethod == QStringLiteral("card"));
}

void PosScreen::clearCheckoutError() {
    if (_checkoutError) {
        _checkoutError.reset();
        updateBar();
    }
}

bool PosScreen::canCheckout() const {
    return !_cart.empty() && !_controller.busy() && !_controller.locked() && _controller.serverOk() &&
           _controller.bootstrap().has_value();
}

// ---- Draft ----

QString PosScreen::draftPage() const {
    return toQString(_grocery ? kReceiptModeGrocery : kReceiptModeStandard);
}

void PosScreen::saveDraft() {
    if (_closed || _restoring) {
        return;
    }
    SaleDraft draft;
    draft.cart = _cart;
    draft.unitIds = _unitIds;
    draft.paymentMethod = _paymentMethod;
    draft.useQuota = _useQuota;
    draft.tendered = _amount->text();
    draft.customerName = _name->text();
    draft.customerPhone = _phone->text();
    draft.search = _search->text();
    _controller.keepSaleDraft(this, draftPage(), std::move(draft));
}

void PosScreen::restoreDraft(const SaleDraft& draft) {
    _restoring = true;
    _cart = draft.cart;
    _unitIds = draft.unitIds;
    _useQuota = draft.useQuota;
    _quota->setChecked(_useQuota);
    const int method = _payment->findData(draft.paymentMethod);
    if (method >= 0) {
        _payment->setCurrentIndex(method);
    }
    _paymentMethod = _payment->itemData(_payment->currentIndex()).toString();
    _amount->setText(draft.tendered);
    _name->setText(draft.customerName);
    _phone->setText(draft.customerPhone);
    _search->setText(draft.search);
    _restoring = false;
}

// ---- Checkout ----

QCoro::Task<> PosScreen::checkout() {
    return checkoutOf(QPointer<PosScreen>(this));
}

QCoro::Task<> PosScreen::checkoutOf(QPointer<PosScreen> self) {
    if (!self || self->_closed || !self->canCheckout()) {
        co_return;
    }
    StoreController* controller = &self->_controller;
    // The main window, which outlives this screen: the receipt opens there even if the screen goes away
    // while the sale is recorded (a lost server or session replaces the shell behind the action).
    const QPointer<QWidget> host(self->window());
    const std::shared_ptr<SaleDialogs> dialogs = self->_dialogs;
    nlohmann::json lines = nlohmann::json::array();
    QString name;
    QString phone;
    QString method;
    std::int64_t tendered = 0;
    bool quota = false;
    bool grocery = false;
    try {
        PosScreen& screen = *self;
        for (const auto& [variant, quantity] : screen._cart) {
            const auto product = screen.productOf(variant);
            if (!product || quantity > controller->saleAvailability(*product, screen._useQuota)) {
                screen.stockNotice(QString::fromUtf8(
                    TLR_TR("Le stock disponible a changé. Corrigez la quantité du panier avant de valider.")));
                co_return;
            }
            if (tracked(*product)) {
                if (screen._useQuota) {
                    screen.stockNotice(QString::fromUtf8(TLR_TR(
                        "Pour ce produit suivi par ID, utilisez le stock du serveur plutôt que le mode quota.")));
                    co_return;
                }
                const auto ids = screen._unitIds.find(variant);
                std::vector<std::string> checked;
                try {
                    checked = unitIdentifiers(ids != screen._unitIds.end() ? nlohmann::json(ids->second)
                                                                           : nlohmann::json::array());
                } catch (const DomainError& e) {
                    screen.stockNotice(QString::fromUtf8(e.message()));
                    co_return;
                }
                if (quantity % 1000 != 0 || quantity != 1000 * static_cast<std::int64_t>(checked.size())) {
                    screen.stockNotice(QString::fromUtf8(TLR_TR("Indiquez exactement un ID distinct par exemplaire : "
                                                                "le nombre d’ID doit correspondre à la quantité.")));
                    co_return;
                }
            }
        }
        name = trimmedText(screen._name->text());
        phone = trimmedText(screen._phone->text());
        try {
            stockSaleCustomer(screen._grocery ? 5 : 3, toUtf8(name), toUtf8(phone),
                              screen._grocery ? kReceiptModeGrocery : kReceiptModeStandard);
        } catch (const DomainError& e) {
            screen._checkoutError = QString::fromUtf8(e.message());
            // The field at fault says it under itself too.
            screen._customer->validate();
            screen.updateBar();
            co_return;
        }
        method = screen._paymentMethod;
        std::optional<std::int64_t> typed;
        if (method == QStringLiteral("cash") && !screen._amount->text().trimmed().isEmpty()) {
            typed = parseAmount(screen._amount->text());
            if (!typed) {
                screen._checkoutError = QString::fromUtf8(TLR_TR("Montant entier en FCFA invalide."));
                screen.updateBar();
                co_return;
            }
        }
        screen._checkoutError.reset();
        tendered = method == QStringLiteral("cash") ? typed.value_or(screen.total()) : 0;
        if (controller->hasScanCompanion()) {
            controller->scanCompanion().newContext();
        }
        for (const auto& [variant, quantity] : screen._cart) {
            nlohmann::json line = {{"variant_id", variant}, {"quantity_milli", quantity}};
            const auto ids = screen._unitIds.find(variant);
            if (ids != screen._unitIds.end() && !ids->second.empty()) {
                line["unit_identifiers"] = ids->second;
            }
            lines.push_back(std::move(line));
        }
        quota = screen._useQuota;
        grocery = screen._grocery;
    } catch (const std::exception& e) {
        if (self) {
            self->stockNotice(friendlyError(e));
        }
        co_return;
    }

    // The operation holds only plain pointers: the request lives in this frame, which outlives the action.
    // (GCC 12 mishandles coroutine parameters whose copies own memory, such as a lambda holding a JSON value.)
    struct Request {
        StoreController* controller;
        nlohmann::json lines;
        QString method, name, phone;
        std::int64_t tendered;
        bool quota, grocery;
    };
    const auto request =
        std::make_unique<Request>(Request{controller, std::move(lines), method, name, phone, tendered, quota, grocery});
    const Request* r = request.get();
    auto operation = [r]() -> QCoro::Task<nlohmann::json> {
        if (r->grocery) {
            return r->controller->recordGrocerySale(r->lines, r->method, r->tendered, r->name, r->phone, r->quota);
        }
        return r->controller->recordSale(r->lines, r->method, r->tendered, r->name, r->phone, r->quota);
    };
    auto recording = controller->action(operation);
    // The rest of the checkout belongs to no screen: the receipt is shown even when the screen went meanwhile,
    // and the screen is updated only when it is still there.
    std::optional<nlohmann::json> document = co_await unowned(std::move(recording));
    if (!document) {
        co_return; // refused or failed: the controller's error text says why; the basket stays
    }
    if (textMember(*document, "status") == "rejected") {
        if (self && !self->_closed) {
            const std::string reason = textMember(*document, "reconciliation_error");
            self->stockNotice(reason.empty() ? QString::fromUtf8(TLR_TR("La vente a été refusée. Corrigez le panier."))
                                             : toQString(reason));
        }
        co_return;
    }
    if (self && !self->_closed) {
        self->_cart.clear();
        self->_unitIds.clear();
        self->_amount->clear();
        self->_name->clear();
        self->_phone->clear();
        // The next customer's first scan or search starts from an empty field.
        self->_search->clear();
        self->rebuild();
        self->saveDraft();
    }
    // The document is recorded: its receipt is shown whatever happened to the screen meanwhile.
    QString shop;
    std::optional<nlohmann::json> platform;
    try {
        shop = controller->shopName();
        platform = controller->platformShop();
    } catch (const std::exception&) {
        shop = AppStrings::text("Ma boutique");
    }
    std::set<QDialog*> before;
    if (host) {
        for (QDialog* dialog : host->findChildren<QDialog*>()) {
            before.insert(dialog);
        }
    }
    dialogs->showReceipt(host, std::move(*document), shop, platform, controller->groceryPaperWidth());
    if (!host) {
        co_return;
    }
    // The next customer's first scan must land in the search field once the receipt is closed.
    for (QDialog* dialog : host->findChildren<QDialog*>()) {
        if (before.count(dialog) == 0) {
            QObject::connect(dialog, &QDialog::finished, host, [self] {
                if (self) {
                    self->focusSearch();
                }
            });
        }
    }
}

} // namespace tlr
