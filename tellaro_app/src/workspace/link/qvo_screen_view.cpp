// The marketplace link screen's views: its layout, built once, and the refresh of what it shows.

#include "tellaro_app/workspace/link/qvo_screen.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/product_images.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/base/widgets/shop_identity.h"
#include "tellaro_app/workspace/catalog/qvo_catalog_workspace.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/product_attributes.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_domain/domain_error.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "link_values.h"

namespace tlr {

using namespace link_values;

namespace {

// An object member that may be null or absent: both count as an empty object.
nlohmann::json objectOrEmpty(const nlohmann::json& value) {
    // Anything that is not an object, such as a string or an array, is replaced as well, so
    // callers can look members up without testing the type first. The result is a copy.
    return value.is_object() ? value : nlohmann::json::object();
}

// Creates the label empty; its text comes from refreshView, either by a direct setShown or through
// the "french" property that some callers set on it. The parent owns the label, and wrapping is on
// by default, so a long translation grows in height instead of widening the page.
QLabel* label(const QString& name, QWidget* parent, int size = 14, QFont::Weight weight = QFont::Normal) {
    auto* created = plainTextLabel(QString(), parent, size, weight);
    created->setObjectName(name);
    created->setWordWrap(true);
    return created;
}

QFrame* card(const QString& name, QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setFrameShape(QFrame::StyledPanel);
    return frame;
}

// refreshView rewrites its labels on each run, so a text that has not changed is left alone and
// the label stays as it is.
void setShown(QLabel* target, const QString& text) {
    if (target->text() != text) {
        target->setText(text);
    }
}

// One entry of a filter box: the key is stored as item data and becomes the filter value, and the
// label is the French source text looked up at each translation. Both point to string literals, so
// a copy needs no ownership.
struct Choice {
    const char* key;
    const char* label;
};

// Built on the first call and kept for the life of the program. The order is the order in the box,
// and translateChoices pairs entries with items by position, so the box must be filled and
// translated from this same list.
const std::vector<Choice>& statusChoices() {
    static const std::vector<Choice> choices{
        {"", TLR_TR("Tous les statuts")},   {"pending", TLR_TR("En attente de paiement")},
        {"processing", TLR_TR("En cours")}, {"on_hold", TLR_TR("En attente")},
        {"completed", TLR_TR("Terminée")},  {"cancelled", TLR_TR("Annulée")},
        {"refunded", TLR_TR("Remboursée")}, {"partially_refunded", TLR_TR("Partiellement remboursée")},
        {"failed", TLR_TR("Échouée")},      {"checkout_draft", TLR_TR("Brouillon de commande")},
        {"draft", TLR_TR("Brouillon")},     {"trash", TLR_TR("Corbeille")},
    };
    return choices;
}

// The first entry is the one a freshly filled box selects, and its key is also the fallback the
// box's handler uses when an item has no data. The two must stay the same.
const std::vector<Choice>& kindChoices() {
    static const std::vector<Choice> choices{{"all", TLR_TR("Toutes les commandes")},
                                             {"single", TLR_TR("Commandes simples")},
                                             {"suborder", TLR_TR("Sous-commandes groupées")}};
    return choices;
}

// As with the kinds, the first key doubles as the fallback in the handler of the sort box.
const std::vector<Choice>& sortChoices() {
    static const std::vector<Choice> choices{{"date_desc", TLR_TR("Plus récentes d’abord")},
                                             {"date_asc", TLR_TR("Plus anciennes d’abord")}};
    return choices;
}

// Items start with an empty text and carry just their key; translateChoices gives them a visible
// text at the next refresh. Adding the first item selects it without emitting activated, so
// filling a box does not start a filter change.
void fillChoices(QComboBox* box, const std::vector<Choice>& choices) {
    for (const auto& choice : choices) {
        box->addItem(QString(), QString::fromUtf8(choice.key));
    }
}

// Replaces the texts and leaves the keys and the current selection alone, so a language change
// keeps the user's filter. The double bound stops at the shorter of the box and the list.
void translateChoices(QComboBox* box, const std::vector<Choice>& choices) {
    for (int i = 0; i < box->count() && i < int(choices.size()); ++i) {
        const QString text = AppStrings::text(QString::fromUtf8(choices[std::size_t(i)].label));
        if (box->itemText(i) != text) {
            box->setItemText(i, text);
        }
    }
}

// The rows of the page the server sent, each at its whole height: the screen scrolls them together with the link
// card above them, as one column, so the list never scrolls a band of its own under the card. Its height follows
// its rows (an unfolded order included) and nothing else; its width, which the rows' wrapping depends on, is the
// page's and never changes with the height.
class WholeRowsList final : public QListView {
public:
    // The Fixed vertical policy makes the layout give the list exactly the height of its size
    // hint. The Fixed resize mode stops the view from laying its items out at each resize;
    // resizeEvent decides when that is needed.
    explicit WholeRowsList(QWidget* parent) : QListView(parent) {
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setResizeMode(QListView::Fixed);
    }

    // This and the minimum hint report the same height, so a layout short of room cannot squeeze
    // the rows. The minimum width of 0 lets the list follow a narrow page.
    QSize sizeHint() const override { return {QListView::sizeHint().width(), _rowsHeight}; }
    QSize minimumSizeHint() const override { return {0, _rowsHeight}; }

protected:
    // Qt calls this after laying the items out, when contentsSize is up to date. Rows 600 pixels
    // high with a 1-pixel frame give 602; with the frame removed, as build does, they give 600.
    // The parent layout is told just when the value changes: the resize that follows comes back
    // here, finds the same height and stops, where an unconditional call would keep asking for new
    // layouts.
    void updateGeometries() override {
        QListView::updateGeometries();
        const int height = contentsSize().height() + 2 * frameWidth();
        if (height != _rowsHeight) {
            _rowsHeight = height;
            updateGeometry();
        }
    }

    void resizeEvent(QResizeEvent* event) override {
        QListView::resizeEvent(event);
        // Rows wrap their texts to the width: a new width lays them out again; a new height (their own) does not.
        if (event->size().width() != event->oldSize().width()) {
            // The layout is delayed, so several width changes in a row are handled together. Going
            // from 900 to 880 pixels wide lands here; growing from 600 to 840 pixels high at the
            // same width does not, which breaks the circle between row height and widget height.
            scheduleDelayedItemsLayout();
        }
    }

    // Nothing to scroll here: the wheel scrolls the page around the list.
    void wheelEvent(QWheelEvent* event) override { event->ignore(); }

private:
    // Stays 0 until the first item layout has been measured.
    int _rowsHeight = 0;
};

} // namespace

// Creates each widget with a Qt parent that owns it, and connects the user's actions. It has to
// run before refreshView, which uses these widgets without testing the pointers. Visible texts are
// left out or stored as French source, because refreshView writes them in the current language.
void QvoScreen::build() {
    auto* outer = new QVBoxLayout(this);
    // A direct child of the screen, outside the scrolled content, so it can remain visible when
    // refreshView hides the rest.
    _ownerNotice = label(QStringLiteral("qvo-owner-notice"), this, 16);
    _ownerNotice->setAlignment(Qt::AlignCenter);
    outer->addWidget(_ownerNotice);

    // The page scrolls as a whole: the status, the notes and the rows of the list each keep the height they need,
    // and the list never shrinks under its pager at a small window height. Its bar always stands: the rows' height
    // depends on the width they have, which the bar coming and going would change.
    auto* scroll = new QScrollArea(this);
    // refreshView finds the scroll area by this name, as no member keeps it; the two strings must
    // match.
    scroll->setObjectName(QStringLiteral("qvo-link-scroll"));
    // The content takes the width of the viewport, so texts and rows wrap to it. With the
    // horizontal bar off, content wider than the viewport would have no bar to reach it.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    _content = new QWidget(scroll);
    scroll->setWidget(_content);
    outer->addWidget(scroll, 1);
    auto* column = new QVBoxLayout(_content);
    column->setSpacing(8);

    auto* title = label(QStringLiteral("qvo-link-title"), _content, 20, QFont::DemiBold);
    // A label whose text never depends on the state carries its French source in this property.
    // The loop in refreshView finds it there and translates it, so no member is needed for the
    // label.
    title->setProperty("french", QString::fromUtf8(TLR_TR("Votre boutique Solbury")));
    column->addWidget(title);
    // Starts without a profile; refreshView passes one once the status contains it.
    _identity = new ShopIdentity(_controller, std::nullopt, _content);
    column->addWidget(_identity);
    auto* intro = label(QStringLiteral("qvo-link-intro"), _content);
    intro->setProperty("french",
                       QString::fromUtf8(TLR_TR("Lecture seule : prix hors commission, produits, couvertures et "
                                                "commandes de votre boutique. Seule la couverture de chaque produit "
                                                "est téléchargée et conservée pour une utilisation hors connexion.")));
    column->addWidget(intro);
    _reconnect = label(QStringLiteral("qvo-link-reconnect"), _content);
    _reconnect->setProperty("french", QString::fromUtf8(TLR_TR(
                                          "Reconnectez cette caisse au serveur local pour gérer la synchronisation.")));
    column->addWidget(_reconnect);
    _warning = label(QStringLiteral("qvo-link-warning"), _content);
    column->addWidget(_warning);
    _noticeLabel = label(QStringLiteral("qvo-link-notice"), _content);
    column->addWidget(_noticeLabel);

    // Not connected: the connect form.
    _connectForm = card(QStringLiteral("qvo-connect-form"), _content);
    auto* form = new QVBoxLayout(_connectForm);
    auto* heading = label(QStringLiteral("qvo-connect-heading"), _connectForm, 16, QFont::DemiBold);
    heading->setProperty("french", QString::fromUtf8(TLR_TR("Connecter une boutique existante")));
    form->addWidget(heading);
    auto* instruction = label(QStringLiteral("qvo-connect-instruction"), _connectForm);
    instruction->setProperty("french",
                             QString::fromUtf8(TLR_TR("Sur le site, ouvrez Mon compte → Tellaro Desktop, choisissez "
                                                      "les données à récupérer puis créez une clé de connexion.")));
    form->addWidget(instruction);
    _address = new QLineEdit(_connectForm);
    _address->setObjectName(QStringLiteral("qvo-platform-address"));
    form->addWidget(_address);
    auto* keyRow = new QHBoxLayout();
    _key = new QLineEdit(_connectForm);
    _key->setObjectName(QStringLiteral("qvo-connection-key"));
    _key->setEchoMode(QLineEdit::Password);
    // A secret: no completion, prediction or automatic capitals from the input method.
    _key->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                              Qt::ImhHiddenText);
    keyRow->addWidget(_key, 1);
    _eye = new QToolButton(_connectForm);
    _eye->setObjectName(QStringLiteral("qvo-connection-key-eye"));
    _eye->setCheckable(true);
    _eye->setText(QStringLiteral("👁"));
    // Changes how the key is displayed and leaves its text untouched: checked shows the
    // characters, unchecked masks them again.
    connect(_eye, &QToolButton::toggled, this,
            [this](bool on) { _key->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password); });
    keyRow->addWidget(_eye);
    form->addLayout(keyRow);
    _followPrices = new QCheckBox(_connectForm);
    _followPrices->setObjectName(QStringLiteral("qvo-follow-prices"));
    form->addWidget(_followPrices);
    auto* followLine = label(QStringLiteral("qvo-follow-prices-line"), _connectForm);
    followLine->setProperty(
        "french",
        QString::fromUtf8(TLR_TR("Le prix initial correspond au prix du site moins la commission de la plateforme.")));
    form->addWidget(followLine);
    _connectButton = new QPushButton(_connectForm);
    _connectButton->setObjectName(QStringLiteral("qvo-connect"));
    connect(_connectButton, &QPushButton::clicked, this, [this] { start(&QvoScreen::_connect); });
    // Enter in the key field starts the same action as the button.
    connect(_key, &QLineEdit::returnPressed, this, [this] { start(&QvoScreen::_connect); });
    form->addWidget(_connectButton, 0, Qt::AlignLeading);
    column->addWidget(_connectForm);

    // Connected: the link card.
    _connectedCard = card(QStringLiteral("qvo-connected-card"), _content);
    auto* linked = new QVBoxLayout(_connectedCard);
    _vendor = label(QStringLiteral("qvo-vendor"), _connectedCard, 16, QFont::DemiBold);
    linked->addWidget(_vendor);
    _site = label(QStringLiteral("qvo-site"), _connectedCard);
    // Lets the user select and copy the site address with the mouse or the keyboard.
    _site->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    linked->addWidget(_site);
    _lastImport = label(QStringLiteral("qvo-last-import"), _connectedCard);
    linked->addWidget(_lastImport);
    auto* counts = new QHBoxLayout();
    _productsCount = label(QStringLiteral("qvo-products-count"), _connectedCard);
    _ordersCount = label(QStringLiteral("qvo-orders-count"), _connectedCard);
    _coversCount = label(QStringLiteral("qvo-covers-count"), _connectedCard);
    _customers = label(QStringLiteral("qvo-customers"), _connectedCard);
    for (auto* item : {_productsCount, _ordersCount, _coversCount, _customers}) {
        counts->addWidget(item);
    }
    linked->addLayout(counts);
    _coverErrors = label(QStringLiteral("qvo-cover-errors"), _connectedCard);
    linked->addWidget(_coverErrors);
    auto* actions = new QHBoxLayout();
    _syncButton = new QPushButton(_connectedCard);
    _syncButton->setObjectName(QStringLiteral("qvo-sync"));
    connect(_syncButton, &QPushButton::clicked, this, [this] { start(&QvoScreen::_sync); });
    _disconnectButton = new QPushButton(_connectedCard);
    _disconnectButton->setObjectName(QStringLiteral("qvo-disconnect"));
    connect(_disconnectButton, &QPushButton::clicked, this, [this] { start(&QvoScreen::_disconnect); });
    _resetButton = new QPushButton(_connectedCard);
    _resetButton->setObjectName(QStringLiteral("qvo-reset"));
    connect(_resetButton, &QPushButton::clicked, this, [this] { start(&QvoScreen::_resetImport); });
    for (auto* button : {_syncButton, _disconnectButton, _resetButton}) {
        actions->addWidget(button);
    }
    actions->addStretch();
    linked->addLayout(actions);
    column->addWidget(_connectedCard);

    auto* stockNote = label(QStringLiteral("qvo-stock-note"), _content);
    stockNote->setProperty(
        "french", QString::fromUtf8(TLR_TR(
                      "Les stocks quantifiés du site sont importés puis ajustés sans recréer les quantités vendues en "
                      "caisse. Les stocks partagés entre variantes nécessitent une répartition dans le magasin. "
                      "Renseignez les coûts d’achat dans Catalogue et stock. Les commandes en ligne restent distinctes "
                      "des ventes et des encaissements en caisse.")));
    column->addWidget(stockNote);

    // The imported lists.
    _lists = new QWidget(_content);
    _lists->setObjectName(QStringLiteral("qvo-lists"));
    auto* lists = new QVBoxLayout(_lists);
    // The nested containers drop their margins so that their contents line up with the cards and
    // notes above.
    lists->setContentsMargins(0, 0, 0, 0);
    _viewChoice = new QWidget(_lists);
    auto* choice = new QHBoxLayout(_viewChoice);
    choice->setContentsMargins(0, 0, 0, 0);
    _productsChoice = new QPushButton(_viewChoice);
    _productsChoice->setObjectName(QStringLiteral("qvo-view-products"));
    _productsChoice->setCheckable(true);
    // Uses clicked because refreshView calls setChecked on both buttons: that emits toggled but
    // not clicked, so a refresh cannot choose a view by itself. The checked state a click leaves
    // behind is set again from _view at the next refresh.
    connect(_productsChoice, &QPushButton::clicked, this, [this] { chooseView("products"); });
    _ordersChoice = new QPushButton(_viewChoice);
    _ordersChoice->setObjectName(QStringLiteral("qvo-view-orders"));
    _ordersChoice->setCheckable(true);
    connect(_ordersChoice, &QPushButton::clicked, this, [this] { chooseView("orders"); });
    choice->addWidget(_productsChoice);
    choice->addWidget(_ordersChoice);
    choice->addStretch();
    lists->addWidget(_viewChoice);

    _orderFilters = new QWidget(_lists);
    // The search on its own row, the choices under it: on one row they did not fit a 1 024-pixel window.
    auto* filterRows = new QVBoxLayout(_orderFilters);
    filterRows->setContentsMargins(0, 0, 0, 0);
    auto* searchRow = new QHBoxLayout();
    auto* filters = new QHBoxLayout();
    filterRows->addLayout(searchRow);
    filterRows->addLayout(filters);
    _search = new QLineEdit(_orderFilters);
    _search->setObjectName(QStringLiteral("qvo-order-search"));
    _search->setMaxLength(120);
    _search->addAction(style()->standardIcon(QStyle::SP_FileDialogContentsView), QLineEdit::LeadingPosition);
    // textEdited fires for the user's typing and not for a setText from code. Enter calls
    // _filterChanged directly, without going through searchEdited.
    connect(_search, &QLineEdit::textEdited, this, &QvoScreen::searchEdited);
    connect(_search, &QLineEdit::returnPressed, this, &QvoScreen::_filterChanged);
    searchRow->addWidget(_search, 1);
    _statusChoice = new QComboBox(_orderFilters);
    _statusChoice->setObjectName(QStringLiteral("qvo-order-status"));
    fillChoices(_statusChoice, statusChoices());
    // activated is emitted for a choice made by the user, even when the same entry is picked
    // again, and not when code changes an item's text or index. The filter is stored before
    // _filterChanged runs, so that call sees the new value.
    connect(_statusChoice, &QComboBox::activated, this, [this](int) {
        _filters.orderStatus = _statusChoice->currentData().toString().toStdString();
        _filterChanged();
    });
    _kindChoice = new QComboBox(_orderFilters);
    _kindChoice->setObjectName(QStringLiteral("qvo-order-kind"));
    fillChoices(_kindChoice, kindChoices());
    connect(_kindChoice, &QComboBox::activated, this, [this](int) {
        const QString kind = _kindChoice->currentData().toString();
        // An item without data gives an empty string, which is turned into the key of the first
        // entry.
        _filters.orderKind = kind.isEmpty() ? "all" : kind.toStdString();
        _filterChanged();
    });
    _sortChoice = new QComboBox(_orderFilters);
    _sortChoice->setObjectName(QStringLiteral("qvo-order-sort"));
    fillChoices(_sortChoice, sortChoices());
    connect(_sortChoice, &QComboBox::activated, this, [this](int) {
        const QString sort = _sortChoice->currentData().toString();
        _filters.sort = sort.isEmpty() ? "date_desc" : sort.toStdString();
        _filterChanged();
    });
    _unavailable = new QCheckBox(_orderFilters);
    _unavailable->setObjectName(QStringLiteral("qvo-order-unavailable"));
    // clicked, unlike toggled, stays silent if code sets the box.
    connect(_unavailable, &QCheckBox::clicked, this, [this](bool on) {
        _filters.includeUnavailable = on;
        _filterChanged();
    });
    // Each choice as wide as its longest entry: the search field gives up width first.
    for (QComboBox* box : {_statusChoice, _kindChoice, _sortChoice}) {
        // The boxes are still empty of text here. This policy measures them again when their
        // contents change, so they take their width once translateChoices has written the entries,
        // and again after a language change.
        box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    }
    // The element type is spelled out because combo boxes and a check box together give the
    // compiler no common pointer type to deduce.
    for (QWidget* item : std::initializer_list<QWidget*>{_statusChoice, _kindChoice, _sortChoice, _unavailable}) {
        filters->addWidget(item);
    }
    filters->addStretch(1);
    lists->addWidget(_orderFilters);
    _totalLabel = label(QStringLiteral("qvo-order-total"), _lists);
    lists->addWidget(_totalLabel);

    _progress = new QProgressBar(_lists);
    _progress->setObjectName(QStringLiteral("qvo-link-progress"));
    // A range of 0 to 0 makes Qt draw a busy indicator with no percentage, as the length of a load
    // is not known.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(4);
    auto keep = _progress->sizePolicy();
    // The hidden bar keeps its 4 pixels of height, so the rows do not jump each time a load starts
    // or ends.
    keep.setRetainSizeWhenHidden(true);
    _progress->setSizePolicy(keep);
    lists->addWidget(_progress);
    _empty = label(QStringLiteral("qvo-link-empty"), _lists);
    lists->addWidget(_empty);

    _model = new QvoLinkModel(_controller, this);
    _list = new WholeRowsList(_lists);
    _list->setObjectName(QStringLiteral("qvo-link-list"));
    _list->setModel(_model);
    // The delegate works on a reference to the model, so the model must outlive it.
    // setItemDelegate does not take ownership; the list owns the delegate as its parent.
    auto* delegate = new QvoLinkDelegate(*_model, _list);
    // The coroutine gets the screen and the row as parameters, which are copied into its frame;
    // captures would die with the temporary lambda at the end of the statement. The QPointer turns
    // null if the screen is destroyed, and is tested before use. Nobody awaits the discarded task,
    // so exceptions end inside it.
    connect(delegate, &QvoLinkDelegate::coverClicked, this, [this](int row) {
        (void)[](QPointer<QvoScreen> self, int index)->QCoro::Task<> {
            try {
                if (self) {
                    co_await unowned(self->openCover(index));
                }
            } catch (...) {
            }
        }
        (QPointer<QvoScreen>(this), row);
    });
    _list->setItemDelegate(delegate);
    _delegate = delegate;
    // Gives the delegate the widget of an unfolded order, or null when the row has none. Cards are
    // stored by expansion key and not by row, since a reload can move an order.
    delegate->cardOf = [this](int row) -> QWidget* {
        if (_model->view() != "orders") {
            return nullptr;
        }
        const auto found = _orderCards.find(_model->expansionKey(row));
        // The key alone is not enough: the card may have been destroyed, or may not be attached to
        // this row yet. If an order moves from row 3 to row 5, its key is found, but the list does
        // not hold the card at row 5 until it is attached there, so the answer is null.
        if (found == _orderCards.end() || !found->second || _list->indexWidget(_model->index(row)) != found->second) {
            return nullptr;
        }
        return found->second.data();
    };
    // Only unfolded orders hold widgets; the list adds and drops them as rows unfold, fold and reload.
    connect(_model, &QAbstractItemModel::modelReset, this, &QvoScreen::syncOrderCards);
    connect(_model, &QAbstractItemModel::layoutChanged, this, &QvoScreen::syncOrderCards);
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _list->setFrameShape(QFrame::NoFrame);
    lists->addWidget(_list);

    auto* pager = new QHBoxLayout();
    pager->addStretch();
    _previous = new QPushButton(_lists);
    _previous->setObjectName(QStringLiteral("qvo-link-previous"));
    // The handler does no range check of its own; refreshView disables this button on page 1, and
    // the next button when no further page is known.
    connect(_previous, &QPushButton::clicked, this, [this] { setPage(_page - 1); });
    _pageLabel = label(QStringLiteral("qvo-link-page"), _lists);
    _pageLabel->setWordWrap(false);
    _next = new QPushButton(_lists);
    _next->setObjectName(QStringLiteral("qvo-link-next"));
    connect(_next, &QPushButton::clicked, this, [this] { setPage(_page + 1); });
    pager->addWidget(_previous);
    pager->addWidget(_pageLabel);
    pager->addWidget(_next);
    lists->addLayout(pager);
    column->addWidget(_lists);
    // Takes the height left over on a tall window, so a short page stays at the top instead of
    // being spread out.
    column->addStretch(1);
}

// Copies the screen's current state into the widgets made by build. It sends no request itself, so
// it can run after any change of status, filters, loading or language. Cards made in another
// language are brought up to date first.
void QvoScreen::refreshView() {
    if (_cardLanguage != AppStrings::language()) {
        syncOrderCards();
    }
    const bool permitted = allowed();
    _ownerNotice->setVisible(!permitted);
    _content->setVisible(permitted);
    // The scroll area has to be hidden too. With its content alone hidden, it would still take the
    // stretch and show its permanent bar, leaving the notice no room to stand centred.
    if (auto* scroll = findChild<QScrollArea*>(QStringLiteral("qvo-link-scroll"))) {
        scroll->setVisible(permitted);
    }
    setShown(_ownerNotice, t("Connectez-vous avec le propriétaire pour gérer la liaison Solbury."));
    // Without permission the remaining widgets keep their former texts, which are out of sight and
    // are rewritten once access returns.
    if (!permitted) {
        return;
    }
    // The search covers all levels below the content, so labels inside the cards are reached too.
    // Those without the property are skipped here.
    for (auto* item : _content->findChildren<QLabel*>()) {
        const QVariant french = item->property("french");
        if (french.isValid()) {
            setShown(item, AppStrings::text(french.toString()));
        }
    }
    // Before the first status arrives an empty object stands in, which leads to the connect form
    // and hidden lists. This named copy also keeps alive the values that the references taken
    // below point into.
    const nlohmann::json status = _status.value_or(nlohmann::json::object());
    const bool reachable = _controller.serverOk() && _controller.client() != nullptr;

    const auto& profile = qvoMember(status, "store_profile");
    // A profile is passed on just when it is an object with a non-null name; otherwise the
    // identity is reset to having none.
    _identity->setShopProfile(profile.is_object() && !qvoMember(profile, "name").is_null()
                                  ? std::optional<nlohmann::json>(profile)
                                  : std::nullopt);
    _reconnect->setVisible(!reachable);

    // An error held by the screen comes before the one in the server's status. The type is tested
    // first because get would throw on a null or a number.
    std::optional<QString> warning = _error;
    if (!warning && qvoMember(status, "last_error").is_string()) {
        warning = QString::fromStdString(qvoMember(status, "last_error").get<std::string>());
    }
    // The colour is read from the theme at each refresh, so a theme change reaches the warning as
    // well.
    QPalette palette = _warning->palette();
    palette.setColor(QPalette::WindowText, currentTheme().error);
    _warning->setPalette(palette);
    _warning->setVisible(warning.has_value());
    setShown(_warning, warning ? AppStrings::text(*warning) : QString());
    _noticeLabel->setVisible(_notice.has_value());
    setShown(_noticeLabel, _notice.value_or(QString()));

    // Comparing with true accepts a JSON boolean true and nothing else: null, the number 1 and the
    // string "true" all count as not connected.
    const bool connected = qvoMember(status, "connected") == true;
    _connectForm->setVisible(!connected);
    _connectedCard->setVisible(connected);
    _followPrices->setText(t("Suivre les futurs prix hors commission de la plateforme"));
    _address->setPlaceholderText(t("Adresse de la plateforme"));
    _key->setPlaceholderText(t("Clé de connexion de la boutique"));
    _eye->setToolTip(t("Afficher la clé"));
    _connectButton->setText(_acting ? t("Connexion…") : t("Connecter ma boutique"));
    _connectButton->setEnabled(reachable && !_acting);

    const auto& vendor = qvoMember(status, "vendor_name");
    setShown(_vendor, vendor.is_string() ? shown(vendor) : t("Boutique connectée"));
    setShown(_site, shown(qvoMember(status, "site_url")));
    // While an action or an import is running, the progress text replaces the date of the last
    // success.
    setShown(_lastImport, (_acting || running())
                              ? t("Synchronisation en cours…")
                              : AppStrings::format("Dernier import : {0}",
                                                   {AppStrings::text(qvoLinkDate(qvoMember(status, "last_success")))}));
    // A named copy, not a temporary, because the reference to the last cover error below points
    // into it.
    const nlohmann::json images = objectOrEmpty(qvoMember(status, "images"));
    const nlohmann::json scopes = objectOrEmpty(qvoMember(status, "scopes"));
    setShown(_productsCount,
             AppStrings::format("{0} références en ligne", {count(qvoMember(status, "products_count"))}));
    setShown(_ordersCount, AppStrings::format("{0} commandes", {count(qvoMember(status, "orders_count"))}));
    setShown(_coversCount, AppStrings::format("{0}/{1} couvertures enregistrées",
                                              {count(qvoMember(images, "ready")), count(qvoMember(images, "total"))}));
    setShown(_customers, qvoMember(scopes, "customers") == true ? t("Coordonnées clients autorisées")
                                                                : t("Sans coordonnées clients"));
    const qint64 coverErrors = count(qvoMember(images, "errors"));
    // The line disappears at zero errors. With 3 errors it shows the number followed by the
    // server's last message, or by general advice when that message is not a string.
    _coverErrors->setVisible(coverErrors > 0);
    if (coverErrors > 0) {
        const auto& last = qvoMember(images, "last_error");
        setShown(_coverErrors,
                 AppStrings::format(
                     "{0} couverture(s) non récupérée(s). {1}",
                     {coverErrors,
                      last.is_string() ? shown(last) : t("Vérifiez leur disponibilité dans la médiathèque du site.")}));
    }
    _syncButton->setText(t("Synchroniser maintenant"));
    // Disconnecting stays possible during an import, so its condition leaves out running(). The
    // reset is the strictest of the three: it also waits for the end of a list load.
    _syncButton->setEnabled(reachable && !_acting && !running());
    _disconnectButton->setText(t("Déconnecter"));
    _disconnectButton->setEnabled(reachable && !_acting);
    _resetButton->setText(t("Effacer et resynchroniser"));
    _resetButton->setEnabled(reachable && !_acting && !running() && !_loading);

    // The lists depend on a vendor id and not on the connection, so they stay visible under the
    // connect form while a disconnected status still carries one.
    const bool lists = !qvoMember(status, "vendor_id").is_null();
    _lists->setVisible(lists);
    const bool orders = _view == "orders";
    _viewChoice->setVisible(_showViewChoice);
    _productsChoice->setText(t("Catalogue en ligne"));
    _productsChoice->setChecked(!orders);
    _ordersChoice->setText(t("Commandes en ligne"));
    _ordersChoice->setChecked(orders);
    _orderFilters->setVisible(orders);
    _search->setPlaceholderText(t("Commande, groupe ou produit"));
    translateChoices(_statusChoice, statusChoices());
    translateChoices(_kindChoice, kindChoices());
    translateChoices(_sortChoice, sortChoices());
    _unavailable->setText(t("Afficher les indisponibles"));
    // The total belongs to the orders view and stays hidden there until a count is known.
    _totalLabel->setVisible(orders && _total.has_value());
    if (_total) {
        setShown(_totalLabel, AppStrings::format("{0} commande(s) correspondant aux filtres", {qint64(*_total)}));
    }
    // A quiet load shows no bar, though its space remains reserved.
    _progress->setVisible(_loading && !_quiet);
    // An empty page is announced after loading has ended. With 0 rows and a load in progress, both
    // this message and the list are hidden, so the user is not told there is nothing too early.
    const bool none = _model->rowCount() == 0 && !_loading;
    _empty->setVisible(none);
    setShown(_empty, orders ? t("Aucune commande ne correspond aux filtres.")
                            : t("Aucune donnée importée dans cette rubrique."));
    _list->setVisible(_model->rowCount() > 0);
    _previous->setText(t("Précédent"));
    _previous->setEnabled(_page > 1 && !_loading);
    setShown(_pageLabel, AppStrings::format("Page {0}", {qint64(_page)}));
    _next->setText(t("Suivant"));
    // The number of pages is not known here, so moving forward relies on _hasMore. Both buttons
    // are disabled during a load, which keeps a second click from asking for another page
    // meanwhile.
    _next->setEnabled(_hasMore && !_loading);
}

} // namespace tlr
