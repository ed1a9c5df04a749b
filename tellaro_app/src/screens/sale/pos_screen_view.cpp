// The sale screen's figures and basket, and the rebuild of its catalogue, basket lines and checkout bar.

#include "tellaro_app/screens/sale/pos_screen.h"

#include "pos_screen_parts.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/catalog_product_model.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/product_images.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/sale/customer_fields.h"
#include "tellaro_app/screens/scan/unit_identifiers_field.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_contracts/scan_contract.h"
#include "tlr_contracts/unit_identifiers.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/quantity.h"
#include "tlr_domain/text.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>

#include <charconv>
#include <exception>
#include <utility>

namespace tlr {

using namespace pos_parts;

namespace {

// What a catalogue line may cost without letting a malformed price crash the screen.
std::int64_t lineAmount(std::int64_t price, std::int64_t milli) {
    // A line that cannot be computed counts as 0 on its row and in total() alike, so the shown
    // lines still add up to the shown total.
    try {
        return lineAmountXof(price, milli);
    } catch (const std::exception&) {
        return 0;
    }
}

// The hash of the product's cover; none without one (or with a malformed image list: the tile stays usable).
std::optional<QString> coverHash(const nlohmann::json& product) {
    try {
        // The first image in the list serves as the cover.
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
    // Clicks pass through the picture to the widget beneath it.
    picture->setAttribute(Qt::WA_TransparentForMouseEvents);
    return picture;
}

} // namespace

// ---- Figures ----

std::int64_t PosScreen::cartQuantity(const std::string& variant) const {
    // The basket is a list of pairs in the order of adding, searched from the front. The result 0
    // means no line, as setQuantity keeps no quantity below 1.
    for (const auto& [key, quantity] : _cart) {
        if (key == variant) {
            return quantity;
        }
    }
    return 0;
}

void PosScreen::setUnitIds(const std::string& variant, std::vector<std::string> ids) {
    // An empty list removes the entry, so a variant without identifiers has no key in the map. The
    // quantity is untouched, and the two may therefore differ for a while.
    if (ids.empty()) {
        _unitIds.erase(variant);
    } else {
        _unitIds[variant] = std::move(ids);
    }
    saveDraft();
}

// Gives a copy of the product, or nothing when the catalogue no longer holds the variant. A basket
// line can outlive its product, so callers must handle the empty case.
std::optional<nlohmann::json> PosScreen::productOf(const std::string& variant) const {
    // The controller's variant index comes with each catalogue, built on a worker: a basket line never walks it.
    const CatalogProduct* product = _controller.catalogProductOf(variant);
    return product ? std::optional<nlohmann::json>(product->json()) : std::nullopt;
}

// The quota snapshot's price comes first in quota mode; with no snapshot, or when reading it
// throws, the catalogue price is used. priced() follows the same order for JSON products, so
// change both together.
std::int64_t PosScreen::unitPrice(const CatalogProduct& product) const {
    if (_useQuota) {
        try {
            if (auto snapshot = _controller.quotaPrice(std::string(product.variantId()))) {
                return integerOf(*snapshot, "unit_price_xof");
            }
        } catch (const std::exception&) {
        }
    }
    // A product without a usable price shows 0.
    return product.unitPriceXof().orZero();
}

// Serialises what the basket lines are drawn from, so rebuildBasket can tell by one string
// comparison whether a redraw is needed. Anything new shown on a line must be added here, or the
// line will keep its old look.
std::string PosScreen::basketSignature() const {
    nlohmann::json shown = nlohmann::json::array();
    // These flags are not text on a line, but they decide whether its buttons are enabled and its
    // identifier field can be edited.
    shown.push_back(_controller.busy());
    shown.push_back(_controller.serverOk());
    shown.push_back(_controller.supportsUnitIdentifiers());
    shown.push_back(_controller.journalSerial());
    shown.push_back(static_cast<int>(AppStrings::language()));
    for (const auto& [variant, quantity] : _cart) {
        nlohmann::json line = nlohmann::json::array({variant, quantity});
        // A missing product leaves these four values out, so the signature changes when the
        // product disappears or comes back, and the row switches form.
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
    // Included because rebuildBasket also writes the total, which must not be skipped when it
    // moves.
    shown.push_back(total());
    // Names are checked UTF-8 already; a stray byte must not make the comparison throw.
    return shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// In quota mode the result may be the quota snapshot instead of the product. The callers here read
// just the unit price from it, and take name and tracking from the product itself.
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
        // A line whose product left the catalogue adds nothing to the sum, matching its row, which
        // shows no amount.
        if (const auto product = productOf(variant)) {
            sum += lineAmount(integerOf(priced(*product), "unit_price_xof"), quantity);
        }
    }
    return sum;
}

// Reads a typed amount as a whole number of zero or more; nothing comes back for empty, malformed,
// negative or too large input. "12 500" gives 12500, "+5" gives 5, and "12.5" is refused at the
// dot.
std::optional<std::int64_t> PosScreen::parseAmount(const QString& text) {
    QString compact = text.trimmed();
    compact.remove(QLatin1Char(' '));
    const std::string digits = compact.toStdString();
    if (digits.empty()) {
        return std::nullopt;
    }
    std::size_t start = 0;
    bool negative = false;
    // The sign is taken off by hand because std::from_chars does not accept a leading plus.
    if (digits[0] == '+' || digits[0] == '-') {
        negative = digits[0] == '-';
        start = 1;
    }
    // A sign alone is not a number.
    if (start == digits.size()) {
        return std::nullopt;
    }
    // Each byte must be an ASCII digit. Digits of other scripts are several bytes in UTF-8 and are
    // refused here.
    for (std::size_t i = start; i < digits.size(); ++i) {
        if (digits[i] < '0' || digits[i] > '9') {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const char* first = digits.data() + start;
    const char* last = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(first, last, value);
    // 9223372036854775807 still fits; one more makes from_chars report an out-of-range error.
    if (ec != std::errc() || ptr != last) {
        return std::nullopt; // does not fit
    }
    // "-0" passes as 0, while "-5" is refused.
    if (negative && value != 0) {
        return std::nullopt;
    }
    return value;
}

// ---- Basket ----

void PosScreen::setQuantity(const std::string& variant, std::int64_t milli) {
    // Sets the line's absolute quantity. Anything below 1 removes the line together with its
    // identifiers, so none are left to reappear when the product is added again.
    for (auto it = _cart.begin(); it != _cart.end(); ++it) {
        if (it->first == variant) {
            if (milli < 1) {
                // The erase invalidates the loop's iterator, so the function must return without
                // another step of the loop, as it does after saving.
                _cart.erase(it);
                _unitIds.erase(variant);
            } else {
                it->second = milli;
            }
            saveDraft();
            return;
        }
    }
    // A new line goes to the end, which keeps the basket in the order of adding. Removing a
    // variant that has no line changes nothing.
    if (milli >= 1) {
        _cart.emplace_back(variant, milli);
    }
    saveDraft();
}

QCoro::Task<> PosScreen::add(nlohmann::json product) {
    return addOf(QPointer<PosScreen>(this), std::move(product));
}

// Adds by one of three ways: the identifier picker for tracked products, a typed quantity for
// those sold in fractions, and one unit for the rest. Static with a QPointer, because the screen
// may go while a dialog is open.
QCoro::Task<> PosScreen::addOf(QPointer<PosScreen> self, nlohmann::json product) {
    try {
        if (!self || self->_controller.busy()) {
            co_return;
        }
        if (tracked(product)) {
            // The picker takes the whole quantity: a line at 2000 asks for 3000. Worked out in its
            // own statement, since the next line moves the product away.
            const std::int64_t target = self->cartQuantity(textMember(product, "variant_id")) + 1000;
            co_await self->_lifetime.wait(self->selectTrackedIds(std::move(product), target));
            co_return;
        }
        const bool fraction = integerOf(product, "quantity_scale") == 3;
        // With nothing available the prompt is skipped, and the addQuantity call at the end shows
        // the out-of-stock notice instead of asking for a quantity in vain.
        if (fraction && self->_controller.saleAvailability(product, self->_useQuota) > 0) {
            const auto dialogs = self->_dialogs;
            const QString name = toQString(textMember(product, "name"));
            // Composed before the await: GCC 12 cannot keep string literals alive across it.
            const QString title = AppStrings::format("Quantité de {0}", {name});
            const QString label = AppStrings::text("Quantité, jusqu’à 3 décimales");
            OpenDialog open(self);
            const std::optional<QString> answer = co_await self->_lifetime.wait(
                dialogs->textPrompt(QPointer<QWidget>(self.data()), title, label, QStringLiteral("1")));
            // Ends the dialog's count before the notice or the addition, so the rebuild in
            // addQuantity draws the lines at once.
            open.close();
            if (!answer) {
                co_return;
            }
            std::int64_t milli = 0;
            try {
                // The result is in thousandths, with one unit being 1000. A text the parser
                // refuses shows the parser's own message and leaves the basket unchanged.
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

// Adds to a line after checking connection and stock, and returns whether it did. It knows nothing
// of identifiers: for a tracked product the caller has to supply them, as finishPhoneScan does
// after a true result.
bool PosScreen::addQuantity(const nlohmann::json& product, std::int64_t milli) {
    // Refused without a notice, unlike the cases below. The buttons are disabled in this state
    // too, but a scan can still arrive.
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
    // Availability counts what the basket already holds, so it is compared with the new total.
    // With 5000 available and 4000 in the line, adding 1000 passes at exactly 5000 and adding 1500
    // is refused.
    if (available > 0 && milli > 0 && available >= current + milli) {
        setQuantity(variant, current + milli);
        rebuild();
        return true;
    }
    // Some stock but too little names the figure, so the user can correct the quantity; no stock
    // at all gets the shorter notice below.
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
    // One unit or less takes the line away: 1000 and 800 both end at 0, while 2500 goes down to
    // 1500.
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
    // Goes through setQuantity with 0, which drops the identifiers and saves the draft as well.
    setQuantity(variant, 0);
    rebuild();
}

void PosScreen::clearCart() {
    if (_controller.busy()) {
        return;
    }
    // Lines and identifiers are cleared together; identifiers left behind would attach themselves
    // to the same product's next line.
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
        // Made at the first notice and kept for later ones. Its parent is the screen and not the
        // scrolled content, so it does not scroll away with the lines.
        _notice = new ErrorNotice(QString(), this);
        _notice->setObjectName(QStringLiteral("transientNotice"));
        _notice->hide();
    }
    // The message is set before placing, because the height depends on the text.
    _notice->setMessage(text);
    placeNotice();
    _notice->show();
    _notice->raise();
    // Each notice starts its own timer, which hides the notice only if its text is still shown.
    // With A at 0 s and B at 3 s, the timer of A fires at 4 s, finds B and leaves it up until 7 s.
    const QString shown = _notice->text();
    // The notice is the timer's context object, so Qt drops the call if the notice is destroyed
    // first.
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
    // The scroll area's corner is mapped into the screen's coordinates, as the notice is
    // positioned in those.
    const QRect lines(_linesScroll->mapTo(this, QPoint(0, 0)), _linesScroll->size());
    // Leaves 8 pixels on each side, so 400 becomes 384, and does not go below 120 in a narrow
    // layout.
    const int width = std::max(120, lines.width() - 16);
    const int height = _notice->hasHeightForWidth() ? _notice->heightForWidth(width) : _notice->sizeHint().height();
    // Sits 8 pixels above the foot of the lines: an area from 100 to 399 and a height of 40 give
    // 351. A notice too tall for the area starts at its top.
    _notice->setGeometry(lines.left() + 8, std::max(lines.top(), lines.bottom() - height - 8), width,
                         std::min(height, std::max(lines.height(), height)));
}

// ---- Rebuild ----

void PosScreen::rebuild() {
    // The entry point after a change of basket, mode or catalogue. Calling it often is cheap,
    // since the grid and the lines each compare what they would show before doing any work.
    if (_closed) {
        return;
    }
    rebuildCatalog();
    rebuildBasket();
    updateBar();
}

void PosScreen::rebuildCatalog() {
    // Set before the early return below, because the server state is not among the grid's inputs
    // and the box would otherwise keep its old state.
    _quota->setEnabled(_controller.serverOk());
    _quota->setChecked(_useQuota);
    // Whatever changes the grid's look has to be part of these inputs, or the return below would
    // leave the tiles outdated.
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
    // True on the first run as well, when there are no earlier inputs to compare with.
    const bool catalogChanged =
        !_gridInputs || _gridInputs->revision != inputs.revision || _gridInputs->journal != inputs.journal;
    const bool retranslated = _gridInputs && _gridInputs->language != inputs.language;
    _gridInputs = inputs;
    if (catalogChanged) {
        // Pictures noted as missing get another chance once the catalogue or the journal has
        // moved.
        _products->pictures()->forgetMissing();
    }
    // The controller's search came with its catalogue, folded on a worker: the grid shows the new catalogue as
    // soon as both are in, the typed text searched again over it.
    std::vector<int> rows = _controller.catalogSearchIndex()->search(inputs.search);
    // Compared here because setRows takes the vector by move, after which it can no longer be
    // used.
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
            // A change of language affects the text on every tile, so it takes precedence over the
            // narrower refresh.
            _productModel->repaintAll();
        } else if (catalogChanged) {
            _productModel->refresh();
        }
    }
    // Read from the model after the update, so the count and the choice between grid and empty
    // message agree with what is listed.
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
    // The typed text and the focus live in the row widgets, which a redraw destroys; that is why
    // an unchanged basket must end here.
    std::string shown = basketSignature();
    if (_basketShown == shown) {
        return; // the lines would come out the same: their fields keep what is typed, the focus stays
    }
    _basketShown = std::move(shown);
    restoreScrollPosition(_linesScroll);
    while (auto* item = _linesLayout->takeAt(0)) {
        if (auto* widget = item->widget()) {
            // deleteLater and not delete: the rebuild often runs inside a click of one of these
            // very buttons, which must survive until its signal returns. Hiding takes the row off
            // the screen in the meantime.
            widget->deleteLater();
            widget->hide();
        }
        // takeAt hands over the layout item, which is separate from its widget. The stretch at the
        // end is an item without a widget.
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
        // The click handlers keep their own copy: `variant` refers into the basket, and the click
        // may erase that very entry.
        const std::string id = variant;
        // A line whose product left the catalogue can just be removed, as there is no price or
        // stock to judge a change by.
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
            // The product as the catalogue holds it at the click: the line is not rebuilt when only its stock
            // moved, and "+" must judge against the figure of now.
            connect(plus, &QToolButton::clicked, this, [this, id] {
                const auto current = productOf(id);
                if (!current) {
                    return; // gone from the catalogue: the next rebuild shows the line as unavailable
                }
                if (tracked(*current)) {
                    // One more unit of a tracked product needs an identifier, so the picker opens
                    // for the new whole quantity and the line changes once it is answered.
                    selectTrackedIds(*current, cartQuantity(id) + 1000);
                    return;
                }
                addQuantity(*current, 1000);
            });
            layout->addWidget(plus);
            layout->addWidget(plainLabel(fcfa(lineAmount(integerOf(priced(*product), "unit_price_xof"), quantity)), row,
                                         QStringLiteral("posAmount-") + key));
            // Stands below the row of buttons, for tracked and untracked products alike.
            column->addWidget(identifierField(*product, id, quantity, row));
        }
        _linesLayout->addWidget(row);
    }
    // Takes up the spare height, so that few lines stay at the top. It is removed with the rows at
    // the next redraw.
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
    // An untracked product gets neither a required count nor the picker: its identifiers are
    // optional.
    if (isTracked) {
        // The picker of the identifiers the server holds, for as many units as the line has.
        options.quantityMilli = quantity;
        options.chooseAvailable = true;
    }
    options.scanMode = QStringLiteral("sale_ids");
    options.showHelp = true;
    UnitIdentifiersField::ChangeCallback onChanged;
    // Otherwise the field gets an empty callback and edits cannot reach the basket. The three
    // conditions are also in basketSignature, so the field is made anew when one of them changes.
    if (!_controller.busy() && _controller.serverOk() && _controller.supportsUnitIdentifiers()) {
        onChanged = [this, variant](std::vector<std::string> ids) {
            if (_closed) {
                return;
            }
            // Stored before the rebuild, which reads the identifiers back for the signature and
            // for the new field.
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

// Only a grocery depends on the server's support for customers on tickets; other shops have the
// fields regardless.
bool PosScreen::customersAvailable() const {
    return !_grocery || _controller.supportsTicketCustomers();
}

// Brings the checkout bar in line with the current state without touching the basket, so it can be
// called alone when only an error or a payment method changed.
void PosScreen::updateBar() {
    const bool busy = _controller.busy();
    const bool customers = customersAvailable();
    _customer->setEnabledFields(customers && !busy);
    _payment->setEnabled(!busy);
    const bool cash = _paymentMethod == QStringLiteral("cash");
    // An amount received is typed for cash alone; the total then stands as the placeholder, in
    // plain digits.
    _amount->setEnabled(cash && !busy);
    _amount->setPlaceholderText(cash ? QString::number(total()) : QString());
    // A running operation takes precedence over the quota wording.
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
    // Without an error there is nothing to redraw, so repeated calls cost nothing.
    if (_checkoutError) {
        _checkoutError.reset();
        updateBar();
    }
}

// Decides whether the button is enabled, nothing more: it looks at neither the identifiers nor the
// typed amount, so a sale can still be refused after the click.
bool PosScreen::canCheckout() const {
    return !_cart.empty() && !_controller.busy() && !_controller.locked() && _controller.serverOk() &&
           _controller.bootstrap().has_value();
}

} // namespace tlr
