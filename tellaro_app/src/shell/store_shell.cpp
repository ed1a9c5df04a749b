#include "tellaro_app/shell/store_shell.h"

#include "tellaro_app/workspace/messaging/qvo_notification_button.h"

#include "tellaro_app/base/network/network_dialogs.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/base/widgets/shop_identity.h"
#include "tellaro_app/screens/catalog/catalog_screen.h"
#include "tellaro_app/screens/catalog/categories_screen.h"
#include "tellaro_app/screens/documents/manual_invoice_screen.h"
#include "tellaro_app/screens/documents/proforma_screen.h"
#include "tellaro_app/screens/documents/receivables_screen.h"
#include "tellaro_app/screens/help/help_screen.h"
#include "tellaro_app/screens/home/home_screen.h"
#include "tellaro_app/screens/journal/sales_screen.h"
#include "tellaro_app/screens/registers/register_accounts_screen.h"
#include "tellaro_app/screens/registers/register_sales_screen.h"
#include "tellaro_app/screens/sale/customer_fields.h"
#include "tellaro_app/screens/sale/pos_screen.h"
#include "tellaro_app/screens/scan/scan_screen.h"
#include "tellaro_app/screens/settings/settings_screen.h"
#include "tellaro_app/screens/statistics/statistics_screen.h"
#include "tellaro_app/shell/floating_tools.h"
#include "tellaro_app/workspace/qvo_workspace.h"
#include "tellaro_app/workspace/stock/qvo_stock_screen.h"

#include "tellaro_controller/app_strings.h"

#include "tlr_contracts/scan_contract.h"

#include <QApplication>
#include <QCursor>
#include <QEasingCurve>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>
#include <functional>
#include <numbers>

namespace tlr {

namespace {

constexpr const char* kVersion = "0.36.5";

// Labels of the page table, in index order.
constexpr std::array<const char*, StoreShell::pageCount> kLabels = {
    TLR_TR("Accueil"),
    TLR_TR("Caisse"),
    TLR_TR("Factures manuelles"),
    TLR_TR("Catalogue et stock"),
    TLR_TR("Journal des ventes"),
    TLR_TR("Impayés"),
    TLR_TR("Clients"),
    TLR_TR("Statistiques"),
    TLR_TR("Solbury"),
    TLR_TR("Cette caisse"),
    TLR_TR("Produits inactifs"),
    TLR_TR("Catégories"),
    TLR_TR("Factures pro forma"),
    TLR_TR("Aide et réseau"),
    TLR_TR("Tellaro Scan"),
    TLR_TR("Caisse à tickets"),
    TLR_TR("Journal des ventes sur ticket"),
    TLR_TR("Caisses supplémentaires"),
    TLR_TR("Journal des ventes des caisses"),
};

// Pages built as soon as the shell opens.
const std::set<int> kEarlyPages = {0, 1, 2, 12};

bool ticketPage(int index) {
    return index == 15 || index == 16;
}

// The menu's own line icons, one per page, plus the pin.
enum class MenuGlyph { page, pinFilled, pinOutlined, storefront, spinner };

QIcon glyphIcon(MenuGlyph glyph, int index, const QColor& color, int size = 22) {
    return gridIcon(size, [glyph, index, &color](QPainter& p) {
        switch (glyph) {
        case MenuGlyph::page:
            drawPageGlyph(p, index, color);
            break;
        case MenuGlyph::storefront:
            drawPageGlyph(p, 8, color);
            break;
        case MenuGlyph::pinFilled:
        case MenuGlyph::pinOutlined: {
            p.setPen(QPen(color, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.setBrush(glyph == MenuGlyph::pinFilled ? QBrush(color) : QBrush(Qt::NoBrush));
            QPainterPath head;
            head.moveTo(7, 3);
            head.lineTo(15, 3);
            head.lineTo(14, 9);
            head.lineTo(17, 13);
            head.lineTo(5, 13);
            head.lineTo(8, 9);
            head.closeSubpath();
            p.drawPath(head);
            p.drawLine(QPointF(11, 13), QPointF(11, 20));
            break;
        }
        case MenuGlyph::spinner:
            // `index` is the spinner's turn, in degrees.
            p.setPen(QPen(color, 2.2, Qt::SolidLine, Qt::RoundCap));
            p.drawArc(QRectF(3, 3, 16, 16), (90 - index) * 16, 270 * 16);
            break;
        }
    });
}

QLabel* plainLabel(QWidget* parent, const char* objectName) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setTextFormat(Qt::PlainText);
    // Shop, register and employee names stand at the start edge of an Arabic screen whatever their language.
    label->setAlignment(startEdge() | Qt::AlignVCenter);
    return label;
}

QString sessionText(const std::optional<nlohmann::json>& session, const char* key) {
    if (!session || !session->is_object()) {
        return {};
    }
    const auto it = session->find(key);
    if (it == session->end() || !it->is_string()) {
        return {};
    }
    return QString::fromStdString(it->get<std::string>());
}

// The register line of the menu footer: the primary register, else the register's name, else a session.
QString registerLine(const std::optional<nlohmann::json>& session) {
    if (session && session->is_object()) {
        const auto reg = session->find("register");
        if (reg != session->end() && reg->is_object()) {
            const auto primary = reg->find("is_primary");
            if (primary != reg->end() && primary->is_boolean() && primary->get<bool>()) {
                return t("Caisse principale");
            }
            const auto name = reg->find("name");
            if (name != reg->end() && name->is_string() && !name->get_ref<const std::string&>().empty()) {
                return QString::fromStdString(name->get<std::string>());
            }
        }
    }
    return t("Session employé");
}

// The platform shop's name, else the shop's.
QString shopTooltip(const StoreController& controller) {
    try {
        if (const auto shop = controller.platformShop(); shop && shop->is_object()) {
            const auto name = shop->find("name");
            if (name != shop->end() && name->is_string() && !name->get_ref<const std::string&>().empty()) {
                return QString::fromStdString(name->get<std::string>());
            }
        }
        return controller.shopName();
    } catch (...) {
        // A malformed shop in the bootstrap is reported elsewhere; the menu keeps the default name.
        return t("Ma boutique");
    }
}

void elide(QLabel* label, const QString& text, int width) {
    const QString tip = plainToolTip(text);
    if (label->toolTip() != tip) {
        label->setToolTip(tip);
    }
    label->setText(label->fontMetrics().elidedText(text, Qt::ElideRight, std::max(0, width)));
}

} // namespace

// An entry of the menu and the space below it.
constexpr int kEntryPitch = 50;

namespace {

// The scrolling column of the menu entries: whenever they do not all fit, its viewport is a whole number
// of entries tall, so no entry shows cut in half at the bottom edge.
class EntryRail final : public QScrollArea {
public:
    explicit EntryRail(QWidget* parent) : QScrollArea(parent) {}

    // Told whenever the rail's height changes, once its viewport and bar have taken the new height.
    std::function<void()> heightChanged;

protected:
    void resizeEvent(QResizeEvent* event) override {
        int listed = 0;
        if (widget() != nullptr) {
            for (const QToolButton* entry : widget()->findChildren<QToolButton*>()) {
                listed += entry->isHidden() ? 0 : 1;
            }
        }
        // From the rail's own height and the entries listed, never from the bar: the bar's width changes neither.
        const int spare = listed * kEntryPitch - 2 > height() ? height() % kEntryPitch : 0;
        setViewportMargins(0, 0, 0, spare);
        QScrollArea::resizeEvent(event);
        if (event->oldSize().height() != event->size().height() && heightChanged) {
            heightChanged();
        }
    }
};

// Where an entry draws its icon: this far from its start edge whether the menu is narrow or wide, so that the
// icon a pointer aims at in the narrow menu is still under it once the menu has opened.
constexpr int kEntryIconInset = 13;
constexpr int kEntryIconSize = 22;
constexpr int kEntryLabelGap = 12;

// The width of the bar the entry list scrolls with (styled below), and the room its label has in the open rail.
constexpr int kRailBarWidth = 6;
constexpr int kMenuSideMargins = 16;

int wideLabelWidth() {
    return StoreShell::wideMenuWidth - kMenuSideMargins - kRailBarWidth -
           (kEntryIconInset + kEntryIconSize + kEntryLabelGap) - 10;
}

// The label of a wide entry on at most two lines, the second ending in an ellipsis when the text goes on.
QStringList twoLines(const QFontMetrics& metrics, const QString& text, int width) {
    QStringList lines;
    QString rest = text.simplified();
    while (!rest.isEmpty() && lines.size() < 2) {
        if (lines.size() == 1 || metrics.horizontalAdvance(rest) <= width) {
            lines << metrics.elidedText(rest, Qt::ElideRight, width);
            break;
        }
        // The longest run of whole words that fits; a single word too long for the line is cut.
        int cut = -1;
        for (int space = rest.indexOf(QLatin1Char(' ')); space > 0; space = rest.indexOf(QLatin1Char(' '), space + 1)) {
            if (metrics.horizontalAdvance(rest.left(space)) > width) {
                break;
            }
            cut = space;
        }
        if (cut < 0) {
            lines << metrics.elidedText(rest, Qt::ElideRight, width);
            break;
        }
        lines << rest.left(cut);
        rest = rest.mid(cut + 1);
    }
    return lines;
}

// A menu entry: the icon at a fixed place from the start edge, the label beside it while the menu is wide,
// the rounded fill of the current page, and a ring while it has the keyboard focus.
class RailEntry final : public QToolButton {
public:
    explicit RailEntry(QWidget* parent) : QToolButton(parent) {}

    // What the entry draws: its icon alone, or beside it the label wrapped on at most two lines of the open rail.
    QSize sizeHint() const override {
        if (text().isEmpty()) {
            return QToolButton::sizeHint();
        }
        const QFontMetrics metrics(font());
        int widest = 0;
        for (const QString& line : twoLines(metrics, text(), wideLabelWidth())) {
            widest = std::max(widest, metrics.horizontalAdvance(line));
        }
        return {kEntryIconInset + kEntryIconSize + kEntryLabelGap + widest + 10, 48};
    }

    void setColours(const QColor& foreground, const QColor& fill, const QColor& hover, const QColor& focus) {
        _fill = fill;
        _hover = hover;
        _focus = focus;
        // The label's colour is the palette's, as for any button: what reads the palette reads what is drawn.
        QPalette colours = palette();
        colours.setColor(QPalette::ButtonText, foreground);
        colours.setColor(QPalette::WindowText, foreground);
        setPalette(colours);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRect box = rect();
        QColor fill = _fill;
        if (fill.alpha() == 0 && (underMouse() || isDown())) {
            fill = _hover;
        }
        if (fill.alpha() != 0) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            painter.drawRoundedRect(QRectF(box), 12, 12);
        }
        if (hasFocus()) {
            painter.setPen(QPen(_focus, 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(QRectF(box).adjusted(1, 1, -1, -1), 11, 11);
        }
        const QRect iconBox = QStyle::visualRect(
            layoutDirection(), box,
            QRect(kEntryIconInset, (height() - kEntryIconSize) / 2, kEntryIconSize, kEntryIconSize));
        icon().paint(&painter, iconBox);
        if (text().isEmpty()) {
            return;
        }
        const int start = kEntryIconInset + kEntryIconSize + kEntryLabelGap;
        const int width = box.width() - start - 10;
        if (width <= 0) {
            return;
        }
        const QFontMetrics metrics(font());
        const QStringList lines = twoLines(metrics, text(), width);
        const int lineHeight = metrics.height();
        int top = (height() - lineHeight * int(lines.size())) / 2;
        painter.setPen(palette().color(QPalette::ButtonText));
        painter.setFont(font());
        for (const QString& line : lines) {
            const QRect lineBox = QStyle::visualRect(layoutDirection(), box, QRect(start, top, width, lineHeight));
            painter.drawText(lineBox, int(Qt::AlignVCenter) | int(QStyle::visualAlignment(layoutDirection(), Qt::AlignLeft)),
                             line);
            top += lineHeight;
        }
    }

private:
    QColor _fill = Qt::transparent;
    QColor _hover = Qt::transparent;
    QColor _focus;
};

} // namespace

// ---- Construction ----

StoreShell::StoreShell(StoreController& controller, QvoMessageHub& hub, QList<QWidget*> tools, QWidget* parent)
    : QWidget(parent), _controller(controller), _hub(hub), _hasTools(!tools.isEmpty()),
      _generation(controller.sessionGeneration()), _visited(kEarlyPages) {
    setObjectName(QStringLiteral("store-shell"));
    const CorvelTheme& theme = currentTheme();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    // ---- Side menu ----
    _menu = new QFrame(this);
    _menu->setObjectName(QStringLiteral("store-menu"));
    _menu->setFixedWidth(narrowMenuWidth);
    _menu->setAutoFillBackground(true);
    // Opaque: opened over the page, the menu must not let the page show through.
    _menu->setStyleSheet(
        QStringLiteral("#store-menu { border: none; %1: 1px solid %2; background: %3; }")
            .arg(layoutDirection() == Qt::RightToLeft ? QStringLiteral("border-left") : QStringLiteral("border-right"),
                 theme.outlineVariant.name(), theme.background.name()));
    _menu->installEventFilter(this);
    auto* menu = new QVBoxLayout(_menu);
    menu->setContentsMargins(8, 0, 8, 8);
    menu->setSpacing(0);

    auto* brandBlock = new QWidget(_menu);
    brandBlock->setFixedHeight(60);
    auto* brandRow = new QHBoxLayout(brandBlock);
    brandRow->setContentsMargins(0, 0, 0, 0);
    _brandWide = new Brand(brandBlock);
    brandRow->addWidget(_brandWide);
    _brandNarrow = new QLabel(brandBlock);
    _brandNarrow->setObjectName(QStringLiteral("store-brand-image"));
    _brandNarrow->setFixedSize(38, 38);
    _brandNarrow->setScaledContents(true);
    _brandNarrow->setPixmap(QPixmap(QStringLiteral(":/assets/branding/tellaro-desktop.png")));
    _brandNarrow->setAccessibleName(t("Tellaro Desktop"));
    brandRow->addWidget(_brandNarrow, 0, Qt::AlignCenter);
    menu->addWidget(brandBlock);

    auto* shopBlock = new QWidget(_menu);
    shopBlock->setFixedHeight(72);
    auto* shopRow = new QHBoxLayout(shopBlock);
    shopRow->setContentsMargins(0, 0, 0, 0);
    _shopWide = new ShopIdentity(controller, std::nullopt, shopBlock);
    _shopWide->setObjectName(QStringLiteral("store-shop"));
    shopRow->addWidget(_shopWide);
    _shopNarrow = new QToolButton(shopBlock);
    _shopNarrow->setObjectName(QStringLiteral("store-shop-icon"));
    _shopNarrow->setAutoRaise(true);
    _shopNarrow->setIcon(glyphIcon(MenuGlyph::storefront, 0, theme.primary));
    _shopNarrow->setIconSize(QSize(22, 22));
    shopRow->addWidget(_shopNarrow, 0, Qt::AlignCenter);
    menu->addWidget(shopBlock);
    menu->addSpacing(4);

    _navigation = new EntryRail(_menu);
    _navigation->setObjectName(QStringLiteral("store-navigation"));
    _navigation->setFrameShape(QFrame::NoFrame);
    _navigation->setWidgetResizable(true);
    _navigation->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A low window lists fewer entries than the rail holds: a thin bar (6 px, styled below) shows that more
    // follow and lets the pointer reach them. The entries' heights never depend on their width, so the bar
    // coming or going changes nothing of the range it shows.
    _navigation->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    static_cast<EntryRail*>(_navigation)->heightChanged = [this] {
        revealCurrentEntry();
    };
    auto* entries = new QWidget(_navigation);
    auto* entryColumn = new QVBoxLayout(entries);
    entryColumn->setContentsMargins(0, 0, 0, 0);
    entryColumn->setSpacing(2);
    for (int index : menuOrder()) {
        auto* entry = new RailEntry(entries);
        entry->setObjectName(QStringLiteral("store-nav-%1").arg(index));
        entry->setCheckable(true);
        entry->setAutoRaise(true);
        entry->setFixedHeight(48);
        // As wide as the rail, never wider: a long label must not make the rail scroll sideways.
        entry->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        entry->setIconSize(QSize(22, 22));
        QFont font = entry->font();
        font.setPixelSize(13);
        font.setWeight(QFont::DemiBold);
        entry->setFont(font);
        connect(entry, &QToolButton::clicked, this, [this, index] {
            navigate(index);
            // A click on the current entry must not leave it unchecked.
            if (_entries[std::size_t(index)] != nullptr) {
                _entries[std::size_t(index)]->setChecked(_page == index);
            }
        });
        _entries[std::size_t(index)] = entry;
        entryColumn->addWidget(entry);
    }
    entryColumn->addStretch(1);
    _navigation->setWidget(entries);
    // On a low screen the entries scroll by whole entries and the rail never shows one cut in half.
    _navigation->verticalScrollBar()->setSingleStep(kEntryPitch);
    menu->addWidget(_navigation, 1);

    auto* divider = new QFrame(_menu);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: %1;").arg(theme.outlineVariant.name()));
    menu->addWidget(divider);
    menu->addSpacing(8);

    auto* footer = new QHBoxLayout;
    footer->setSpacing(6);
    _identity = new QWidget(_menu);
    auto* identity = new QVBoxLayout(_identity);
    identity->setContentsMargins(0, 0, 0, 0);
    identity->setSpacing(0);
    _employee = plainLabel(_identity, "shell-employee");
    QFont employeeFont = _employee->font();
    employeeFont.setBold(true);
    _employee->setFont(employeeFont);
    _register = plainLabel(_identity, "shell-register");
    identity->addWidget(_employee);
    identity->addWidget(_register);
    // The footer keeps its height narrow or wide: the entries above it never move when the menu opens.
    QSizePolicy keepRoom = _identity->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    _identity->setSizePolicy(keepRoom);
    // Its height only: in the narrow menu the padlock takes the width it needs.
    _identity->setMinimumWidth(1);
    footer->addWidget(_identity, 1);
    footer->addWidget(lockButton(), 0, Qt::AlignCenter);
    menu->addLayout(footer);
    _version = plainLabel(_menu, "store-version");
    _version->setText(AppStrings::format("Version {0}", {kVersion}));
    QSizePolicy versionRoom = _version->sizePolicy();
    versionRoom.setRetainSizeWhenHidden(true);
    _version->setSizePolicy(versionRoom);
    menu->addWidget(_version);
    _pin = new QToolButton(_menu);
    _pin->setObjectName(QStringLiteral("store-pin"));
    _pin->setAutoRaise(true);
    _pin->setIconSize(QSize(20, 20));
    connect(_pin, &QToolButton::clicked, this, [this] { setPinned(!_pinned); });
    menu->addWidget(_pin, 0, Qt::AlignCenter);
    // The row keeps the menu's narrow width (its open width when pinned); opened by the pointer, the menu lies
    // over the page instead of pushing it aside.
    _menuSpace = new QWidget(this);
    _menuSpace->setObjectName(QStringLiteral("store-menu-space"));
    _menuSpace->setFixedWidth(narrowMenuWidth);
    row->addWidget(_menuSpace);
    _hoverCheck = new QTimer(this);
    _hoverCheck->setInterval(150);
    connect(_hoverCheck, &QTimer::timeout, this, &StoreShell::checkHover);

    _menuAnimation = new QVariantAnimation(this);
    _menuAnimation->setDuration(180);
    _menuAnimation->setEasingCurve(QEasingCurve::OutCubic);
    connect(_menuAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        _menu->setFixedWidth(value.toInt());
        applyMenuWidth();
    });
    // The entry list scrolls with a thin bar that leaves the narrow entries their whole width.
    _navigation->setStyleSheet(QStringLiteral("QScrollBar:vertical { width: %2px; background: transparent; }"
                                              "QScrollBar::handle:vertical { border-radius: 3px; min-height: 24px;"
                                              " background: %1; }"
                                              "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }")
                                   .arg(theme.outlineVariant.name())
                                   .arg(kRailBarWidth));

    // ---- Header, banners, pages ----
    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("store-content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    _headerBox = new QWidget(content);
    _headerBox->setObjectName(QStringLiteral("store-header"));
    _headerBox->installEventFilter(this);
    _header = new QGridLayout(_headerBox);
    _header->setContentsMargins(18, 12, 18, 12);
    _header->setHorizontalSpacing(10);
    _header->setVerticalSpacing(6);
    _title = plainLabel(_headerBox, "store-title");
    QFont titleFont = corvelFont(22, QFont::Bold);
    _title->setFont(titleFont);
    _group = new QWidget(_headerBox);
    _group->setObjectName(QStringLiteral("store-header-tools"));
    _groupLayout = new QHBoxLayout(_group);
    _groupLayout->setContentsMargins(0, 0, 0, 0);
    _groupLayout->setSpacing(10);
    // The notification bell of the message hub, before the network badge; it hides itself while the server
    // offers no notifications.
    _bell = new QvoNotificationButton(hub, _group);
    _groupLayout->addWidget(_bell);
    _refresh = new QPushButton(_group);
    _refresh->setObjectName(QStringLiteral("store-refresh"));
    _refresh->setProperty("tlrText", true);
    connect(_refresh, &QPushButton::clicked, this, [this] { (void)_controller.refresh(true); });
    _refreshSpin = new QTimer(this);
    _refreshSpin->setInterval(50);
    connect(_refreshSpin, &QTimer::timeout, this, [this] {
        _refreshAngle = (_refreshAngle + 18) % 360;
        _refresh->setIcon(glyphIcon(MenuGlyph::spinner, _refreshAngle, currentTheme().primary, 16));
    });
    _groupLayout->addWidget(_refresh);
    for (QWidget* tool : tools) {
        tool->setParent(_group);
        _groupLayout->addWidget(tool);
    }
    column->addWidget(_headerBox);

    auto* banners = new QVBoxLayout;
    banners->setContentsMargins(28, 0, 28, 0);
    banners->setSpacing(8);
    _errorBanner = new ErrorNotice(QString(), content);
    _errorBanner->setObjectName(QStringLiteral("store-banner-error"));
    banners->addWidget(_errorBanner);
    _serverBanner =
        new QPushButton(appIcon(AppIcon::localNetwork, theme.primary), t("Vérifier la connexion au serveur"), content);
    _serverBanner->setObjectName(QStringLiteral("store-banner-server"));
    _serverBanner->setProperty("tlrText", true);
    connect(_serverBanner, &QPushButton::clicked, this, [this] { showServerConnection(this, _controller); });
    banners->addWidget(_serverBanner, 0, Qt::AlignLeading);
    _conflictBanner = new ErrorNotice(QString(), content);
    _conflictBanner->setObjectName(QStringLiteral("store-banner-conflicts"));
    banners->addWidget(_conflictBanner);
    column->addLayout(banners);

    _pages = new QStackedWidget(content);
    _pages->setObjectName(QStringLiteral("store-pages"));
    for (int index = 0; index < pageCount; ++index) {
        auto* slot = new QWidget(_pages);
        slot->setObjectName(QStringLiteral("store-page-%1").arg(index));
        auto* slotLayout = new QVBoxLayout(slot);
        slotLayout->setContentsMargins(0, 0, 0, 0);
        _slots[std::size_t(index)] = slot;
        _pages->addWidget(slot);
    }
    column->addWidget(_pages, 1);
    row->addWidget(content, 1);
    _menu->raise();

    // A rebuilt frame (language, theme) or the same employee signed in again opens on the page left.
    if (const auto kept = _controller.keptShellPage(); kept && *kept >= 0 && *kept < pageCount) {
        _page = *kept;
        _visited.insert(*kept);
    }
    applyMenuWidth();
    rebuild();
    connect(&_controller, &StoreController::changed, this, &StoreShell::rebuild);
}

StoreShell::~StoreShell() {
    disconnect(&_controller, nullptr, this, nullptr);
}

QPushButton* StoreShell::lockButton() {
    _lock = new QPushButton(_menu);
    _lock->setObjectName(QStringLiteral("logout-button"));
    _lock->setFlat(true);
    _lock->setIcon(appIcon(AppIcon::padlock, currentTheme().onSurface));
    _lock->setIconSize(QSize(20, 20));
    _lock->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    _lock->setToolTip(t("Verrouiller la session"));
    _lock->setAccessibleName(t("Verrouiller la session"));
    // Signing out cannot fail and must work even while an action runs: not through action().
    connect(_lock, &QPushButton::clicked, this, [this] { _controller.logout(); });
    return _lock;
}

// ---- The page table ----

QString StoreShell::pageLabel(int index) {
    if (index < 0 || index >= pageCount) {
        return {};
    }
    return QString::fromUtf8(kLabels[std::size_t(index)]);
}

const std::vector<int>& StoreShell::menuOrder() {
    static const std::vector<int> order = {0, 1, 15, 16, 12, 2, 3, 11, 10, 4, 5, 6, 7, 8, 17, 18, 9, 13, 14};
    return order;
}

bool StoreShell::allowed(int index) const {
    const StoreController& c = _controller;
    auto can = [&c](const char* permission) {
        return c.can(QString::fromLatin1(permission));
    };
    switch (index) {
    case 0:
    case 9:
    case 13:
        return true;
    case 1:
    case 2:
    case 4:
    case 5:
    case 6:
    case 12:
        return can("sales.record");
    case 3:
        return can("sales.record") || can("catalog.manage") || can("stock.manage");
    case 7:
        return can("reports.read");
    case 8:
        return can("devices.pair") && can("catalog.manage");
    case 10:
        return can("catalog.manage") || can("stock.manage");
    case 11:
        return can("catalog.manage");
    case 14: {
        const auto& session = c.session();
        if (!session || !session->is_object()) {
            return false;
        }
        const auto permissions = session->find("permissions");
        return permissions != session->end() && ScanModes::allowed(*permissions);
    }
    case 15:
    case 16:
        return c.groceryEnabled() && can("sales.record");
    case 17:
    case 18:
        return c.canManageRegisters();
    default:
        return false;
    }
}

void StoreShell::navigate(int index) {
    if (!allowed(index)) {
        return;
    }
    if (QWidget* focused = QApplication::focusWidget(); focused != nullptr && isAncestorOf(focused)) {
        focused->clearFocus();
    }
    _visited.insert(index);
    _page = index;
    _controller.keepShellPage(index);
    rebuild();
}

void StoreShell::openRegisterFromScan() {
    navigate(_controller.groceryEnabled() ? 15 : 1);
}

void StoreShell::setPinned(bool pinned) {
    if (_pinned == pinned) {
        return;
    }
    _pinned = pinned;
    updateMenu();
    animateMenu();
}

bool StoreShell::wide() const {
    return _menu->minimumWidth() >= wideThreshold;
}

QWidget* StoreShell::builtPage(int index) const {
    if (index < 0 || index >= pageCount) {
        return nullptr;
    }
    return _built[std::size_t(index)].data();
}

std::vector<int> StoreShell::listedEntries() const {
    std::vector<int> listed;
    for (int index : menuOrder()) {
        if (allowed(index)) {
            listed.push_back(index);
        }
    }
    return listed;
}

// ---- Each build ----

void StoreShell::rebuild() {
    if (_rebuilding) {
        return;
    }
    _rebuilding = true;
    // A new session generation starts the shell over, whoever above would rebuild it anyway.
    if (_controller.sessionGeneration() != _generation) {
        resetForSession();
    }
    if (ticketPage(_page) && !_controller.groceryEnabled()) {
        _page = 9;
    }
    if (!allowed(_page)) {
        _page = 0;
    }
    syncPages();
    updateMenu();
    updateHeader();
    updateBanners();
    _rebuilding = false;
    if (_page != _revealedPage) {
        revealCurrentEntry();
    }
}

void StoreShell::revealCurrentEntry() {
    // The list otherwise keeps the position it was scrolled to; it moves only as far as the current page's entry
    // needs to show whole, by whole entries.
    QToolButton* entry = _entries[std::size_t(_page)];
    if (entry == nullptr || entry->isHidden() || _navigation->widget() == nullptr) {
        return;
    }
    _revealedPage = _page;
    _navigation->widget()->layout()->activate();
    QScrollBar* bar = _navigation->verticalScrollBar();
    const int view = _navigation->viewport()->height();
    const int top = entry->y();
    const int bottom = top + kEntryPitch;
    int value = bar->value();
    if (top < value) {
        value = top;
    } else if (bottom > value + view) {
        value = bottom - view;
    }
    bar->setValue(value);
}

void StoreShell::resetForSession() {
    _generation = _controller.sessionGeneration();
    // A notification may come from inside a page's own handler: the pages go once it returns.
    for (auto& built : _built) {
        if (built) {
            built->hide();
            built->deleteLater();
        }
        built = nullptr;
    }
    _page = 0;
    _revealedPage = -1;
    _visited = kEarlyPages;
    _hovered = false;
    _pinned = false;
    _menuAnimation->stop();
    _hoverCheck->stop();
    _menu->setFixedWidth(narrowMenuWidth);
    applyMenuWidth();
}

void StoreShell::syncPages() {
    for (int index = 0; index < pageCount; ++index) {
        auto& built = _built[std::size_t(index)];
        const bool wanted = _visited.count(index) != 0 && allowed(index);
        if (!wanted) {
            // A page the employee may no longer open loses its state now.
            if (built) {
                built->hide();
                built->deleteLater();
                built = nullptr;
            }
            continue;
        }
        if (!built) {
            QWidget* page = body(index);
            _slots[std::size_t(index)]->layout()->addWidget(page);
            built = page;
        }
    }
    for (int index : {1, 15}) {
        if (auto* pos = qobject_cast<PosScreen*>(_built[std::size_t(index)].data())) {
            pos->setActive(_page == index);
        }
    }
    if (auto* statistics = qobject_cast<StatisticsScreen*>(_built[7].data())) {
        statistics->setActive(_page == 7);
    }
    // The marketplace link screen reloads only while its page shows.
    if (auto* workspace = qobject_cast<QvoWorkspace*>(_built[8].data())) {
        workspace->setActive(_page == 8);
    }
    _pages->setCurrentIndex(_page);
}

QWidget* StoreShell::body(int index) {
    QWidget* slot = _slots[std::size_t(index)];
    QWidget* page = nullptr;
    if (index == 1 || index == 15) {
        // The standard register and the ticket register, each taking scans only while its page shows.
        page = new PosScreen(_controller, _page == index, index == 15, nullptr, slot);
    } else if (index == 0) {
        page = new HomeScreen(
            _controller,
            [self = QPointer<StoreShell>(this)](int entry) {
                if (self) {
                    self->navigate(entry);
                }
            },
            slot);
    } else if (index == 4 || index == 16) {
        // The journal of the standard register, and of the ticket register.
        page = new SalesScreen(_controller, index == 16, slot);
    } else if (index == 13) {
        auto* help = new HelpScreen(slot);
        // What was typed in the search survives the frame rebuilt on a language or theme change.
        help->searchField()->setText(_controller.keptShellText(QStringLiteral("help-search")));
        connect(help->searchField(), &QLineEdit::textChanged, this,
                [this](const QString& text) { _controller.keepShellText(QStringLiteral("help-search"), text); });
        page = help;
    } else if (index == 14) {
        page = new ScanScreen(
            _controller,
            [self = QPointer<StoreShell>(this)] {
                if (self) {
                    self->openRegisterFromScan();
                }
            },
            ScanScreenServices::platform(), slot);
    } else if (index == 5) {
        page = new ReceivablesScreen(_controller, nullptr, slot);
    } else if (index == 12) {
        page = new ProformaScreen(_controller, slot);
    } else if (index == 7) {
        // Reloads by itself only while its page is the one shown.
        page = new StatisticsScreen(_controller, _page == index, slot);
    } else if (index == 3 || index == 10) {
        // The catalogue and the inactive products, each with its own filters and search.
        page = new CatalogScreen(_controller, index == 10, nullptr, slot);
    } else if (index == 11) {
        page = new CategoriesScreen(_controller, slot);
    } else if (index == 2) {
        page = new ManualInvoiceScreen(_controller, nullptr, slot);
    } else if (index == 6) {
        page = new CustomersScreen(_controller, slot);
    } else if (index == 9) {
        page = new SettingsScreen(_controller, slot);
    } else if (index == 17) {
        page = new RegisterAccountsScreen(_controller, slot);
    } else if (index == 18) {
        page = new RegisterSalesScreen(_controller, slot);
    } else if (index == 8) {
        // The marketplace menu; its stock section holds the stock comparison and publication.
        page = new QvoWorkspace(_controller, std::nullopt, std::nullopt, slot);
    } else {
        // Screens that this build does not carry yet hold their place with the page's name.
        page = new EmptyState(AppIcon::inbox, pageLabel(index),
                              QString::fromUtf8(TLR_TR("Cette page arrive avec une prochaine version.")), slot);
        page->setObjectName(QStringLiteral("store-page-body-%1").arg(index));
    }
    switch (index) {
    case 10:
        page->setObjectName(QStringLiteral("inactive-products"));
        break;
    case 15:
        page->setObjectName(QStringLiteral("grocery-pos"));
        break;
    case 16:
        page->setObjectName(QStringLiteral("grocery-sales"));
        break;
    default:
        break;
    }
    return page;
}

void StoreShell::updateMenu() {
    const CorvelTheme& theme = currentTheme();
    const bool isWide = wide();
#ifdef Q_OS_WIN
    const bool tooltips = !isWide;
#else
    const bool tooltips = true;
#endif
    for (int index : menuOrder()) {
        QToolButton* entry = _entries[std::size_t(index)];
        const bool listed = allowed(index);
        entry->setVisible(listed);
        if (!listed) {
            continue;
        }
        const bool current = index == _page;
        const QString label = t(pageLabel(index));
        const QColor foreground = current ? theme.onPrimary : theme.onSurfaceVariant;
        const QString background = current ? theme.primaryStrong.name() : QStringLiteral("transparent");

        // Every notification comes here: an entry whose look is unchanged keeps its icon and style sheet,
        // which Qt would otherwise rebuild and re-polish each time.
        const QString look = QStringList{label, QString::number(int(current) | int(isWide) << 1 | int(tooltips) << 2),
                                         foreground.name(QColor::HexArgb), background}
                                 .join(QChar(0x1f));
        QString& shownLook = _entryLooks[std::size_t(index)];
        if (shownLook == look) {
            continue;
        }
        shownLook = look;
        entry->setChecked(current);
        entry->setAccessibleName(label);
        entry->setAccessibleDescription(current ? QStringLiteral("selected") : QString());
        // The whole label: the entry wraps it on two lines, and only a label longer than both ends with an
        // ellipsis (its tooltip then gives it whole).
        const QString shown = isWide ? label : QString();
        const bool cut =
            isWide &&
            twoLines(QFontMetrics(entry->font()), label, wideLabelWidth()).join(QLatin1Char(' ')) != label.simplified();
        entry->setToolTip(tooltips || cut ? label : QString());
        entry->setText(shown);
        entry->setToolButtonStyle(isWide ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly);
        entry->setIcon(glyphIcon(MenuGlyph::page, index, foreground));
        QColor hover = theme.onSurface;
        hover.setAlpha(20);
        static_cast<RailEntry*>(entry)->setColours(foreground, current ? theme.primaryStrong : QColor(Qt::transparent),
                                                   hover, current ? theme.onPrimary : theme.primary);
    }
    const QString shopTip = plainToolTip(shopTooltip(_controller));
    if (_shopNarrow->toolTip() != shopTip) {
        _shopNarrow->setToolTip(shopTip);
    }
    const QString pinLook = QString::number(int(_pinned)) + theme.onSurfaceVariant.name(QColor::HexArgb);
    if (_pinLook != pinLook) {
        _pinLook = pinLook;
        _pin->setIcon(
            glyphIcon(_pinned ? MenuGlyph::pinFilled : MenuGlyph::pinOutlined, 0, theme.onSurfaceVariant, 20));
    }
    const QString pinTip = _pinned ? t("Réduire le menu") : t("Garder le menu ouvert");
    if (_pin->toolTip() != pinTip) {
        _pin->setToolTip(pinTip);
    }
    applyMenuWidth();
}

void StoreShell::placeMenu() {
    const int width = _menu->minimumWidth();
    _menuSpace->setFixedWidth(_pinned ? width : narrowMenuWidth);
    const QRect place(layoutDirection() == Qt::RightToLeft ? this->width() - width : 0, 0, width, height());
    if (_menu->geometry() != place) {
        _menu->setGeometry(place);
    }
}

bool StoreShell::pointerOverMenu() const {
    return _menu->isVisible() && _menu->rect().contains(_menu->mapFromGlobal(QCursor::pos()));
}

void StoreShell::checkHover() {
    // A pointer that left without a leave event (the menu moved or narrowed under it) closes the menu too.
    if (_hovered && !pointerOverMenu()) {
        _hovered = false;
        _hoverCheck->stop();
        animateMenu();
    } else if (!_hovered) {
        _hoverCheck->stop();
    }
}

void StoreShell::applyMenuWidth() {
    placeMenu();
    const bool isWide = wide();
    _brandWide->setVisible(isWide);
    _brandNarrow->setVisible(!isWide);
    _shopWide->setVisible(isWide);
    _shopNarrow->setVisible(!isWide);
    _identity->setVisible(isWide);
    _version->setVisible(isWide);
    const QString employee = sessionText(_controller.session(), "display_name");
    const QString registerText = registerLine(_controller.session());
    if (isWide) {
        const int textWidth = _menu->minimumWidth() - 16 - 26 - 6;
        elide(_employee, employee, textWidth);
        elide(_register, registerText, textWidth);
        // The shop's identity, fitted to the menu width less 29 px.
        _shopWide->setFixedWidth(std::max(0, _menu->minimumWidth() - 29));
    } else {
        // Hidden while narrow: the labels keep the whole texts for the screen readers.
        _employee->setText(employee);
        _register->setText(registerText);
    }
    const bool wasWide = _entries[0] != nullptr && _entries[0]->toolButtonStyle() == Qt::ToolButtonTextBesideIcon;
    if (wasWide != isWide && !_rebuilding) {
        updateMenu();
        if (!isWide) {
            // Closed again after the pointer scrolled the open list: the narrow rail shows where the cashier is.
            revealCurrentEntry();
        }
    }
}

void StoreShell::animateMenu() {
    const int target = (_hovered || _pinned) ? wideMenuWidth : narrowMenuWidth;
    _menuAnimation->stop();
    if (_menu->minimumWidth() == target) {
        return;
    }
    if (!isVisible() || !QApplication::isEffectEnabled(Qt::UI_General)) {
        // Nothing to see moving, or the platform asks for no animations: take the width at once.
        _menu->setFixedWidth(target);
        applyMenuWidth();
        return;
    }
    _menuAnimation->setStartValue(_menu->minimumWidth());
    _menuAnimation->setEndValue(target);
    _menuAnimation->start();
}

void StoreShell::updateHeader() {
    _title->setText(t(pageLabel(_page)));
    const int badgeState = (_controller.serverOk() ? 1 : 0) | (_controller.locked() ? 2 : 0);
    if (badgeState != _badgeState) {
        delete _badge;
        _badge = new NetworkBadge(_controller.serverOk(), _controller.locked(), _group);
        _badge->setObjectName(QStringLiteral("store-network"));
        _groupLayout->insertWidget(1, _badge);
        _badgeState = badgeState;
    }
    const CorvelTheme& theme = currentTheme();
    const bool refreshing = _controller.refreshing();
    _refresh->setEnabled(!refreshing);
    // Drawn again only when it changes, not on every notification.
    if (int(refreshing) != _refreshIconState) {
        _refreshIconState = int(refreshing);
        _refreshAngle = 0;
        _refresh->setIcon(refreshing ? glyphIcon(MenuGlyph::spinner, 0, theme.primary, 16)
                                     : appIcon(AppIcon::update, theme.primary, 16));
        if (refreshing) {
            _refreshSpin->start();
        } else {
            _refreshSpin->stop();
        }
    }
    if (!_controller.serverOk()) {
        _refresh->setText(t("Réessayer"));
    } else if (_controller.pendingCount() != 0) {
        _refresh->setText(AppStrings::format("{0} en attente", {_controller.pendingCount()}));
    } else {
        _refresh->setText(t("Actualiser"));
    }
    placeHeaderGroup();
}

void StoreShell::placeHeaderGroup() {
    const int threshold = _hasTools ? 795 : 535;
    const bool oneLine = _headerBox->width() >= threshold;
    if (_headerOneLine == int(oneLine)) {
        return;
    }
    _headerOneLine = int(oneLine);
    _header->removeWidget(_title);
    _header->removeWidget(_group);
    _header->addWidget(_title, 0, 0, Qt::AlignLeading | Qt::AlignVCenter);
    if (oneLine) {
        _header->addWidget(_group, 0, 1, Qt::AlignTrailing | Qt::AlignVCenter);
        _header->setColumnStretch(0, 1);
    } else {
        _header->addWidget(_group, 1, 0, 1, 2, Qt::AlignLeading | Qt::AlignVCenter);
        _header->setColumnStretch(0, 1);
    }
    _group->setProperty("wrapped", !oneLine);
}

void StoreShell::updateBanners() {
    const auto& error = _controller.error();
    const bool showError = _controller.locked() || error.has_value();
    if (showError) {
        _errorBanner->setMessage(error ? *error : QString::fromUtf8(TLR_TR("Caisse bloquée pour récupération.")));
    }
    _errorBanner->setVisible(showError);
    _serverBanner->setText(t("Vérifier la connexion au serveur"));
    _serverBanner->setVisible(!_controller.serverOk());
    const std::int64_t conflicts = _controller.conflictCount();
    if (conflicts > 0) {
        _conflictBanner->setMessage(
            fillPlaceholders(QString::fromUtf8(TLR_TR("{0} vente(s) à examiner dans le journal.")), {conflicts}));
    }
    _conflictBanner->setVisible(conflicts > 0);
}

// ---- Events ----

bool StoreShell::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _headerBox && event->type() == QEvent::Resize) {
        placeHeaderGroup();
    }
    if (watched == _menu) {
        if (event->type() == QEvent::Enter && !_hovered) {
            _hovered = true;
            _hoverCheck->start();
            animateMenu();
        } else if (event->type() == QEvent::Leave && _hovered) {
            _hovered = false;
            _hoverCheck->stop();
            animateMenu();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void StoreShell::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeMenu();
    placeHeaderGroup();
}

} // namespace tlr
