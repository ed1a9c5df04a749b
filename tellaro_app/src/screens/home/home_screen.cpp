/*
 * Shows the shop's start page: welcome card, the day's figures, shortcuts and latest documents.
 * The constructor builds the widgets once and sets the fixed texts; rebuild then fills in what
 * depends on the controller and runs again on each changed signal. Permissions read there decide
 * which sections and shortcuts appear. Both grids are laid out apart from their contents:
 * eventFilter watches their containers for resizes and calls placeFigures or placeShortcuts, which
 * return early when the arrangement is unchanged. The documents on show are kept in _documents,
 * shared by rebuild, which updates them, and the click handlers, which open them.
 */
#include "tellaro_app/screens/home/home_screen.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/documents/receipt_display.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

Q_LOGGING_CATEGORY(lcHome, "tlr.ui.home")

namespace tlr {
namespace {

// placeShortcuts derives the number of columns from these two values, so the tiles' fixed width
// and the grid's spacing must keep using them.
constexpr int kShortcutWidth = 258;
constexpr int kGap = 12;

// entry is the page number handed to _onNavigate and pageIcon, and the key that shortcutShown
// tests. The two texts are source strings, translated when they are put on a label.
struct ShortcutRow {
    int entry;
    const char* title;
    const char* subtitle;
};

// The rows set the display order, which is why 8 may stand before 7. _shortcuts and
// _shortcutSubtitles are filled in the same order and are later read by this table's index. A new
// row also needs a case in shortcutShown, or its tile stays hidden.
constexpr std::array<ShortcutRow, 7> kShortcuts = {{
    {2, TLR_TR("Facture manuelle"), TLR_TR("Article libre, quantité et prix")},
    {3, TLR_TR("Catalogue et stock"), TLR_TR("{0} références actives")},
    {4, TLR_TR("Journal des ventes"), TLR_TR("Retrouver les achats en boutique")},
    {5, TLR_TR("Impayés"), TLR_TR("Acomptes et reste à payer")},
    {6, TLR_TR("Clients"), TLR_TR("Nom, téléphone et achats")},
    {8, TLR_TR("Solbury"), TLR_TR("Votre boutique sur la plateforme")},
    {7, TLR_TR("Statistiques de la boutique"), TLR_TR("Données consolidées des caisses")},
}};

struct FigureRow {
    const char* key;
    const char* label;
    AppIcon icon;
};

// rebuild addresses the figures by position: 0 for the day's sales, 1 for cash collected, 2 for
// what waits to be synchronised, 3 for unpaid invoices. Reordering the rows would put labels and
// icons over the wrong amounts.
constexpr std::array<FigureRow, 4> kFigures = {{
    {"today_sales_xof", TLR_TR("Ventes du jour"), AppIcon::check},
    {"today_collected_xof", TLR_TR("Espèces encaissées"), AppIcon::inbox},
    {nullptr, TLR_TR("À synchroniser"), AppIcon::update},
    {"invoice_unpaid_xof", TLR_TR("Factures non réglées"), AppIcon::edit},
}};

// Gives 0 for a document that is not an object, a missing key or a value that is not an integer,
// so a dashboard without data shows zeros. A number stored as 12.0 or as the text "12" counts as 0
// too.
std::int64_t integerAt(const nlohmann::json& map, const char* key) {
    if (!map.is_object()) {
        return 0;
    }
    const auto it = map.find(key);
    return it != map.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

QString textAt(const nlohmann::json& document, const char* key) {
    if (!document.is_object()) {
        return {};
    }
    const auto it = document.find(key);
    return it != document.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Leaves a label alone when its text is the same, since rebuild goes over its labels again on each
// controller change. The label must not be null.
void setText(QLabel* label, const QString& text) {
    if (label->text() != text) {
        label->setText(text);
    }
}

// Labels let mouse events through, so a click on a text inside a tile or document row reaches the
// button beneath. A null objectName leaves the label unnamed for the caller to name.
QLabel* label(QWidget* parent, const char* objectName, int size, QFont::Weight weight, bool wrap = true) {
    auto* l = new QLabel(parent);
    if (objectName != nullptr) {
        l->setObjectName(QString::fromLatin1(objectName));
    }
    l->setTextFormat(Qt::PlainText);
    l->setFont(corvelFont(size, weight));
    l->setWordWrap(wrap);
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    return l;
}

QFrame* card(QWidget* parent, const char* objectName) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QString::fromLatin1(objectName));
    frame->setProperty("tlrCard", true);
    frame->setFrameShape(QFrame::StyledPanel);
    return frame;
}

QString shopNameOf(const StoreController& controller) {
    try {
        return controller.shopName();
    } catch (const std::exception&) {
        // A malformed shop block is reported by the refresh; the page keeps the default name.
        return t("Ma boutique");
    }
}

} // namespace

// onNavigate must hold a function, as the click handlers call it without a test. The controller is
// kept as a pointer that rebuild, shortcutEntries and the document buttons test before use.
HomeScreen::HomeScreen(StoreController& controller, std::function<void(int)> onNavigate, QWidget* parent)
    : QWidget(parent), _controller(&controller), _onNavigate(std::move(onNavigate)) {
    setObjectName(QStringLiteral("home-screen"));
    const CorvelTheme& theme = currentTheme();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _scroll = new QScrollArea(this);
    _scroll->setObjectName(QStringLiteral("home-scroll"));
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(_scroll);
    auto* content = new QWidget(_scroll);
    content->setObjectName(QStringLiteral("home-content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(28, 12, 28, 28);
    column->setSpacing(18);
    _scroll->setWidget(content);

    // Welcome card, tinted with the primary colour.
    auto* welcome = card(content, "home-welcome");
    QColor tint = theme.primary;
    tint.setAlphaF(0.12);
    // The selector names the card, so background and border apply to it and not to the labels
    // inside. HexArgb keeps the alpha in the colour text; the plain form would drop the tint's
    // transparency.
    welcome->setStyleSheet(QStringLiteral("#home-welcome { background: %1; border: none; border-radius: %2px; }")
                               .arg(tint.name(QColor::HexArgb))
                               .arg(theme.cardRadius));
    auto* welcomeColumn = new QVBoxLayout(welcome);
    welcomeColumn->setContentsMargins(22, 20, 22, 20);
    welcomeColumn->setSpacing(6);
    welcomeColumn->addWidget(label(welcome, "home-welcome-title", 13, QFont::DemiBold));
    _shopName = label(welcome, "home-shop-name", 24, QFont::Bold);
    welcomeColumn->addWidget(_shopName);
    welcomeColumn->addWidget(label(welcome, "home-welcome-line", 13, QFont::Normal));
    _openRegister = new QPushButton(welcome);
    _openRegister->setObjectName(QStringLiteral("home-open-register"));
    connect(_openRegister, &QPushButton::clicked, this, [this] { _onNavigate(1); });
    welcomeColumn->addSpacing(8);
    welcomeColumn->addWidget(_openRegister, 0, Qt::AlignLeading);
    column->addWidget(welcome);

    // Today's figures.
    _today = new QWidget(content);
    _today->setObjectName(QStringLiteral("home-today"));
    auto* todayColumn = new QVBoxLayout(_today);
    todayColumn->setContentsMargins(0, 0, 0, 0);
    todayColumn->setSpacing(6);
    todayColumn->addWidget(label(_today, "home-today-title", 18, QFont::Bold));
    todayColumn->addWidget(label(_today, "home-today-line", 12, QFont::Normal));
    _figures = new QWidget(_today);
    _figures->setObjectName(QStringLiteral("home-figures"));
    _figures->installEventFilter(this);
    // The cards follow the width given; their own minimum never holds the page wider than the window.
    _figures->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _figureGrid = new QGridLayout(_figures);
    _figureGrid->setContentsMargins(0, 6, 0, 0);
    _figureGrid->setSpacing(kGap);
    // The cards are created here without a grid cell; placeFigures assigns one once rebuild calls
    // it at the end of the constructor.
    for (std::size_t i = 0; i < kFigures.size(); ++i) {
        auto* figure = card(_figures, "home-figure");
        figure->setObjectName(QStringLiteral("home-figure-%1").arg(i));
        auto* figureColumn = new QVBoxLayout(figure);
        figureColumn->setContentsMargins(16, 14, 16, 14);
        figureColumn->setSpacing(4);
        auto* icon = new QLabel(figure);
        icon->setPixmap(appIcon(kFigures[i].icon, theme.primary, 22).pixmap(22, 22));
        figureColumn->addWidget(icon);
        _figureLabels[i] = label(figure, nullptr, 13, QFont::DemiBold);
        _figureValues[i] = label(figure, nullptr, 22, QFont::Bold, false);
        _figureValues[i]->setObjectName(QStringLiteral("home-figure-value-%1").arg(i));
        _figureCaptions[i] = label(figure, nullptr, 12, QFont::Normal);
        _figureCaptions[i]->setObjectName(QStringLiteral("home-figure-caption-%1").arg(i));
        figureColumn->addWidget(_figureLabels[i]);
        figureColumn->addWidget(_figureValues[i]);
        figureColumn->addWidget(_figureCaptions[i]);
        _figureCards[i] = figure;
    }
    todayColumn->addWidget(_figures);
    column->addWidget(_today);

    // Shortcuts.
    _shortcutsBox = new QWidget(content);
    _shortcutsBox->setObjectName(QStringLiteral("home-shortcuts"));
    _shortcutsBox->installEventFilter(this);
    auto* shortcutColumn = new QVBoxLayout(_shortcutsBox);
    shortcutColumn->setContentsMargins(0, 0, 0, 0);
    shortcutColumn->setSpacing(10);
    shortcutColumn->addWidget(label(_shortcutsBox, "home-shortcuts-title", 18, QFont::Bold));
    auto* grid = new QWidget(_shortcutsBox);
    grid->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _shortcutGrid = new QGridLayout(grid);
    _shortcutGrid->setContentsMargins(0, 0, 0, 0);
    _shortcutGrid->setSpacing(kGap);
    _shortcutGrid->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    for (const ShortcutRow& row : kShortcuts) {
        auto* button = new QPushButton(grid);
        button->setObjectName(QStringLiteral("home-shortcut-%1").arg(row.entry));
        // Room for a title and a subtitle of two lines each: a long title wraps instead of being cut.
        button->setFixedSize(kShortcutWidth, 100);
        button->setProperty("tlrCardButton", true);
        auto* line = new QHBoxLayout(button);
        line->setContentsMargins(14, 10, 14, 10);
        line->setSpacing(12);
        auto* badge = new QLabel(button);
        badge->setFixedSize(40, 40);
        badge->setAlignment(Qt::AlignCenter);
        QColor fill = theme.primary;
        fill.setAlphaF(0.14);
        badge->setStyleSheet(QStringLiteral("background: %1; border-radius: 20px;").arg(fill.name(QColor::HexArgb)));
        // The picture of the page's own menu entry: each tile tells where it leads.
        badge->setPixmap(pageIcon(row.entry, theme.primary, 20).pixmap(20, 20));
        badge->setAttribute(Qt::WA_TransparentForMouseEvents);
        line->addWidget(badge);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* title = label(button, "home-shortcut-title", 14, QFont::Bold);
        auto* subtitle = label(button, "home-shortcut-subtitle", 12, QFont::Normal);
        texts->addWidget(title);
        texts->addWidget(subtitle);
        line->addLayout(texts, 1);
        const int entry = row.entry;
        connect(button, &QPushButton::clicked, this, [this, entry] { _onNavigate(entry); });
        _shortcuts.push_back(button);
        _shortcutSubtitles.push_back(subtitle);
    }
    shortcutColumn->addWidget(grid);
    column->addWidget(_shortcutsBox);

    // Last documents.
    _documentsBox = new QWidget(content);
    _documentsBox->setObjectName(QStringLiteral("home-documents"));
    auto* documentsColumn = new QVBoxLayout(_documentsBox);
    documentsColumn->setContentsMargins(0, 0, 0, 0);
    documentsColumn->setSpacing(8);
    auto* heading = new QHBoxLayout;
    heading->addWidget(label(_documentsBox, "home-documents-title", 18, QFont::Bold), 1);
    auto* seeSales = new QPushButton(_documentsBox);
    seeSales->setObjectName(QStringLiteral("home-see-sales"));
    seeSales->setProperty("tlrText", true);
    connect(seeSales, &QPushButton::clicked, this, [this] { _onNavigate(4); });
    heading->addWidget(seeSales);
    documentsColumn->addLayout(heading);
    _noDocuments = label(_documentsBox, "home-documents-empty", 13, QFont::Normal);
    documentsColumn->addWidget(_noDocuments);
    for (std::size_t i = 0; i < _documentCards.size(); ++i) {
        auto* button = new QPushButton(_documentsBox);
        button->setObjectName(QStringLiteral("home-document-%1").arg(i));
        // A push button takes its size hint from its own text and icon, not from the layout inside
        // it. The fixed height makes room for the two lines.
        button->setFixedHeight(66);
        button->setProperty("tlrCardButton", true);
        auto* line = new QHBoxLayout(button);
        line->setContentsMargins(14, 8, 14, 8);
        line->setSpacing(12);
        auto* icon = new QLabel(button);
        icon->setObjectName(QStringLiteral("home-document-icon"));
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        line->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(label(button, "home-document-title", 14, QFont::Bold, false));
        texts->addWidget(label(button, "home-document-subtitle", 12, QFont::Normal, false));
        line->addLayout(texts, 1);
        line->addWidget(label(button, "home-document-total", 14, QFont::Bold, false));
        // The handler looks up _documents[i] when clicked, so it opens whatever document the card
        // shows by then and not the one present when the button was made.
        connect(button, &QPushButton::clicked, this, [this, i] {
            if (!_controller) {
                return;
            }
            std::optional<nlohmann::json> platformShop;
            // A failure here does not keep the receipt from opening: it is logged, and openReceipt
            // gets an empty platformShop.
            try {
                platformShop = _controller->platformShop();
            } catch (const std::exception& failure) {
                qCWarning(lcHome) << "marketplace shop unreadable:" << failure.what();
            }
            openReceipt(this, _documents[i], shopNameOf(*_controller), platformShop);
        });
        documentsColumn->addWidget(button);
        _documentCards[i] = button;
    }
    _conflicts = label(_documentsBox, "home-conflicts", 13, QFont::DemiBold);
    QPalette warning = _conflicts->palette();
    warning.setColor(QPalette::WindowText, QColor::fromRgba(ErrorNotice::textColor));
    _conflicts->setPalette(warning);
    documentsColumn->addWidget(_conflicts);
    column->addWidget(_documentsBox);
    column->addStretch(1);

    // Fixed texts, translated once: a language change rebuilds the whole frame.
    setText(welcome->findChild<QLabel*>(QStringLiteral("home-welcome-title")), t("Bienvenue dans votre boutique"));
    setText(welcome->findChild<QLabel*>(QStringLiteral("home-welcome-line")),
            t("Les essentiels de votre caisse, au même endroit."));
    _openRegister->setText(t("Ouvrir la caisse"));
    setText(_today->findChild<QLabel*>(QStringLiteral("home-today-title")), t("Aujourd’hui sur cette caisse"));
    setText(_today->findChild<QLabel*>(QStringLiteral("home-today-line")),
            t("Ventes de stock confirmées, y compris celles sous quota en attente de synchronisation."));
    for (std::size_t i = 0; i < kFigures.size(); ++i) {
        setText(_figureLabels[i], t(QString::fromUtf8(kFigures[i].label)));
    }
    setText(_shortcutsBox->findChild<QLabel*>(QStringLiteral("home-shortcuts-title")), t("Accès rapides"));
    for (std::size_t i = 0; i < kShortcuts.size(); ++i) {
        setText(_shortcuts[i]->findChild<QLabel*>(QStringLiteral("home-shortcut-title")),
                t(QString::fromUtf8(kShortcuts[i].title)));
        if (kShortcuts[i].entry != 3) {
            setText(_shortcutSubtitles[i], t(QString::fromUtf8(kShortcuts[i].subtitle)));
        }
    }
    setText(_documentsBox->findChild<QLabel*>(QStringLiteral("home-documents-title")),
            t("Derniers documents de cette caisse"));
    seeSales->setText(t("Voir les ventes"));
    setText(_noDocuments, t("Vos ventes et factures apparaîtront ici après leur enregistrement."));

    rebuild();
    connect(&controller, &StoreController::changed, this, &HomeScreen::rebuild);
}

// The bounds are inclusive: 1000 gives four columns, 999 and 550 give two, 549 gives one. Three is
// left out, so the four cards always fill complete rows.
int HomeScreen::figureColumnsFor(int width) {
    return width >= 1000 ? 4 : width >= 550 ? 2 : 1;
}

int HomeScreen::figuresWidth() const {
    return _figures->width();
}

// Merges copies of both lists and keeps at most four. With three sales and two invoices, the
// oldest of the five is dropped. At equal times the stable sort leaves sales ahead of invoices,
// each in the order received.
std::vector<nlohmann::json> HomeScreen::lastDocuments(const std::vector<nlohmann::json>& sales,
                                                      const std::vector<nlohmann::json>& invoices) {
    std::vector<nlohmann::json> all = sales;
    all.insert(all.end(), invoices.begin(), invoices.end());
    // Newest first by the text of "occurred_at"; a document without one sorts as the empty text, so last.
    std::stable_sort(all.begin(), all.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        // Comparing text gives time order only while the values share one fixed-width format; as
        // plain text, "9" counts as greater than "10".
        return textAt(a, "occurred_at") > textAt(b, "occurred_at");
    });
    if (all.size() > 4) {
        all.resize(4);
    }
    return all;
}

bool HomeScreen::shortcutShown(int entry) const {
    const StoreController& c = *_controller;
    const auto can = [&c](const char* permission) {
        return c.can(QString::fromLatin1(permission));
    };
    const bool sales = can("sales.record");
    switch (entry) {
    case 2:
    case 4:
    case 5:
    case 6:
        return sales;
    case 3:
        return sales || can("catalog.manage") || can("stock.manage");
    case 8:
        return can("devices.pair") && can("catalog.manage");
    case 7:
        return can("reports.read");
    default:
        return false;
    }
}

// Keeps the order of kShortcuts, so placeShortcuts can compare two results directly to see whether
// the permissions changed the set.
std::vector<int> HomeScreen::shortcutEntries() const {
    std::vector<int> shown;
    if (!_controller) {
        return shown;
    }
    for (const ShortcutRow& row : kShortcuts) {
        if (shortcutShown(row.entry)) {
            shown.push_back(row.entry);
        }
    }
    return shown;
}

// Without the sales.record permission, the register button, the day's figures, the documents and
// the conflict line are hidden. The shortcuts follow their own rules in shortcutShown.
void HomeScreen::rebuild() {
    if (!_controller) {
        return;
    }
    const StoreController& c = *_controller;
    const bool sales = c.can(QStringLiteral("sales.record"));
    setText(_shopName, shopNameOf(c));
    _openRegister->setVisible(sales);

    _today->setVisible(sales);
    const nlohmann::json& dashboard = c.dashboard();
    setText(_figureValues[0], fcfa(integerAt(dashboard, "today_sales_xof")));
    setText(_figureCaptions[0],
            AppStrings::format("{0} vente(s) de stock", {integerAt(dashboard, "today_sales_count")}));
    setText(_figureValues[1], fcfa(integerAt(dashboard, "today_collected_xof")));
    setText(_figureCaptions[1], t("Ventes de stock du jour"));
    setText(_figureValues[2], QString::number(c.pendingCount()));
    setText(_figureCaptions[2], t("Ventes et factures de cette caisse"));
    setText(_figureValues[3], fcfa(integerAt(dashboard, "invoice_unpaid_xof")));
    setText(_figureCaptions[3],
            AppStrings::format("{0} facture(s) manuelle(s) au total", {integerAt(dashboard, "invoice_count")}));

    // Counting walks the whole catalogue, so the result is kept until the revision differs. This
    // relies on the revision moving with every change that can alter a product's active state.
    if (_activeRevision != c.catalogRevision()) {
        _activeRevision = c.catalogRevision();
        _activeCount = 0;
        for (const CatalogProduct& product : c.catalog()) {
            _activeCount += product.active() ? 1 : 0;
        }
    }
    const std::int64_t active = _activeCount;
    for (std::size_t i = 0; i < kShortcuts.size(); ++i) {
        if (kShortcuts[i].entry == 3) {
            setText(_shortcutSubtitles[i], AppStrings::format("{0} références actives", {active}));
        }
    }
    // Needed here as well as on resize, since a change of permissions can alter the tiles while
    // the width stays the same.
    placeShortcuts();

    _documentsBox->setVisible(sales);
    const std::vector<nlohmann::json> documents = lastDocuments(c.recentSales(), c.recentManualInvoices());
    _noDocuments->setVisible(documents.empty());
    const CorvelTheme& theme = currentTheme();
    for (std::size_t i = 0; i < _documentCards.size(); ++i) {
        QPushButton* button = _documentCards[i];
        const bool shown = i < documents.size();
        button->setVisible(shown);
        if (!shown) {
            // Emptying the slot makes the comparison below fail when the slot is used again, so
            // the card is filled afresh even for the same document.
            _documents[i] = nullptr;
            continue;
        }
        const nlohmann::json& document = documents[i];
        // Compares the whole document, so a change of status or amount alone is enough to refresh
        // the card, while an unchanged one skips the lookups by name.
        if (_documents[i] == document) {
            continue;
        }
        _documents[i] = document;
        // Only "manual_invoice" counts as an invoice; another type, or none, is shown as a shop
        // sale.
        const bool invoice = textAt(document, "document_type") == QLatin1String("manual_invoice");
        auto* icon = button->findChild<QLabel*>(QStringLiteral("home-document-icon"));
        icon->setPixmap(appIcon(invoice ? AppIcon::edit : AppIcon::inbox, theme.primary, 22).pixmap(22, 22));
        const QString customer = textAt(document, "customer_name");
        setText(button->findChild<QLabel*>(QStringLiteral("home-document-title")),
                customer.isEmpty() ? t("Client de passage") : customer);
        const QString kind =
            QString::fromUtf8(invoice ? TLR_TR("Facture manuelle · {0}") : TLR_TR("Vente en boutique · {0}"));
        setText(button->findChild<QLabel*>(QStringLiteral("home-document-subtitle")),
                t(fillPlaceholders(kind, {saleStatus(textAt(document, "status"))})));
        setText(button->findChild<QLabel*>(QStringLiteral("home-document-total")),
                fcfa(integerAt(document, "total_xof")));
    }
    const std::int64_t conflicts = c.conflictCount();
    _conflicts->setVisible(sales && conflicts > 0);
    if (conflicts > 0) {
        setText(_conflicts, AppStrings::format("{0} document(s) à examiner dans les journaux.", {conflicts}));
    }
    placeFigures();
}

// Rearranges the cards only when the column count changes. Moving them can change the container's
// height and bring another resize event back here; the early return ends that cycle.
void HomeScreen::placeFigures() {
    const int columns = figureColumnsFor(_figures->width());
    if (columns == _figureColumns) {
        return;
    }
    _figureColumns = columns;
    for (QWidget* figure : _figureCards) {
        _figureGrid->removeWidget(figure);
    }
    for (int c = 0; c < 4; ++c) {
        // Columns no longer used must lose their stretch: going from four to two, columns 2 and 3
        // would otherwise keep half the width empty.
        _figureGrid->setColumnStretch(c, c < columns ? 1 : 0);
    }
    for (std::size_t i = 0; i < _figureCards.size(); ++i) {
        // Cells fill row by row: with two columns, card 3 goes to row 1, column 1.
        _figureGrid->addWidget(_figureCards[i], int(i) / columns, int(i) % columns);
    }
}

void HomeScreen::placeShortcuts() {
    // n tiles need n * 258 + (n - 1) * 12 pixels, so adding one gap lets a plain division by 270
    // count them. At 800 wide, 812 / 270 gives 3, and three tiles take 798; at 797 the result is
    // 2. A container narrower than one tile still gets one column.
    const int columns = std::max(1, (_shortcutsBox->width() + kGap) / (kShortcutWidth + kGap));
    const std::vector<int> shown = shortcutEntries();
    if (columns == _shortcutColumns && shown == _placedShortcuts) {
        return;
    }
    _shortcutColumns = columns;
    _placedShortcuts = shown;
    for (QPushButton* button : _shortcuts) {
        _shortcutGrid->removeWidget(button);
        // Each button is hidden first, because one that is out of the grid would otherwise stay
        // drawn at its last position.
        button->hide();
    }
    // placed counts shown tiles, not table rows, so a skipped tile leaves no hole. If only entries
    // 3 and 7 are allowed and three columns fit, they sit in columns 0 and 1 of the first row.
    int placed = 0;
    for (std::size_t i = 0; i < kShortcuts.size(); ++i) {
        if (std::find(shown.begin(), shown.end(), kShortcuts[i].entry) == shown.end()) {
            continue;
        }
        _shortcutGrid->addWidget(_shortcuts[i], placed / columns, placed % columns);
        _shortcuts[i]->show();
        ++placed;
    }
}

// The container already has its new width when the resize event arrives, so the placing methods
// can read it. The event is then passed on, so the containers handle it as usual.
bool HomeScreen::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize) {
        if (watched == _figures) {
            placeFigures();
        } else if (watched == _shortcutsBox) {
            placeShortcuts();
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace tlr
