// The marketplace menu: the sections in their groups, and the detail view that shows one section's screen.

#include "tellaro_app/workspace/qvo_workspace.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/base/widgets/shop_identity.h"
#include "tellaro_app/workspace/catalog/qvo_catalog_workspace.h"
#include "tellaro_app/workspace/community/qvo_community_screen.h"
#include "tellaro_app/workspace/delivery/qvo_delivery_screen.h"
#include "tellaro_app/workspace/finance/qvo_finance_screen.h"
#include "tellaro_app/workspace/finance/qvo_subscription_screen.h"
#include "tellaro_app/workspace/link/qvo_screen.h"
#include "tellaro_app/workspace/management/qvo_management_screen.h"
#include "tellaro_app/workspace/stock/qvo_stock_screen.h"
#include "tellaro_controller/app_strings.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

namespace tlr {

namespace {

// Serves both as the title of the "sync" section and as the label of the button that opens it, so
// the two cannot drift apart.
constexpr const char* kSyncTitle = TLR_TR("Connexion et synchronisation");

// A maker and the start of the identities it answers for.
struct Registration {
    QString prefix;
    QvoSectionMaker maker;
};

// Created on first use, so a registration made during static initialisation finds the list ready.
// Its order is the order in which make tries the entries.
std::vector<Registration>& registrations() {
    static std::vector<Registration> list;
    return list;
}

// Joins the prefix of the section's family and the key: "wallet" gives "qvo-finance-wallet".
// Registered makers are matched against this text, so changing a prefix here also changes which
// maker is chosen. An unknown key gives an empty string.
QString identityFor(const std::string& key) {
    static const std::map<std::string, const char*> prefixes{
        {"verification", "qvo-community-"},
        {"badges", "qvo-community-"},
        {"followers", "qvo-community-"},
        {"reviews", "qvo-community-"},
        {"delivery_time", "qvo-delivery-"},
        {"delivery_partner", "qvo-delivery-"},
        {"shipping", "qvo-delivery-"},
        {"store", "qvo-manage-"},
        {"coupons", "qvo-manage-"},
        {"social", "qvo-finance-"},
        {"wallet", "qvo-finance-"},
        {"payment", "qvo-finance-"},
        {"subscription", "qvo-subscription-"},
        {"vendor_subscription", "qvo-subscription-"},
        {"media", "qvo-catalog-"},
        {"products", "qvo-catalog-"},
        {"sync", "qvo-link-"},
        {"orders", "qvo-link-"},
        {"stock", "qvo-stock-"},
    };
    const auto found = prefixes.find(key);
    return found == prefixes.end() ? QString() : QString::fromLatin1(found->second) + QString::fromStdString(key);
}

// A section whose screen this build does not carry yet: its title and the identity of the screen to come.
QWidget* placeholder(const QvoSectionArgs& args, QWidget* parent) {
    // Carries the identity as object name, as the real screen would.
    auto* page = new EmptyState(AppIcon::inbox, QvoWorkspace::sectionTitle(args.key).value_or(QString()),
                                QString::fromUtf8(TLR_TR("Cette page arrive avec une prochaine version.")), parent);
    page->setObjectName(args.identity);
    return page;
}

// The screens used when no registered maker matches. Several keys share a class and differ only in
// the arguments: view separates "sync" from "orders", store separates "store" from "coupons", and
// media separates "media" from "products". A new key needs a branch here, or it ends at the
// placeholder.
QWidget* builtIn(StoreController& controller, const QvoSectionArgs& args, QWidget* parent) {
    if (args.key == "sync" || args.key == "orders") {
        auto* screen =
            new QvoScreen(controller, args.view, args.showViewChoice, args.orderId, parent, args.prompts, args.timers);
        screen->setObjectName(args.identity);
        return screen;
    }
    if (args.key == "stock") {
        return new QvoStockScreen(controller, parent);
    }
    if (args.key == "delivery_time" || args.key == "delivery_partner" || args.key == "shipping") {
        return new QvoDeliveryScreen(controller, args.key, parent, nullptr, args.timers);
    }
    if (args.key == "store" || args.key == "coupons") {
        auto* screen = new QvoManagementScreen(controller, args.store, parent, args.prompts);
        screen->setObjectName(args.identity);
        return screen;
    }
    if (args.key == "verification" || args.key == "badges" || args.key == "followers" || args.key == "reviews") {
        return new QvoCommunityScreen(controller, args.key, parent, nullptr, args.timers);
    }
    if (args.key == "media" || args.key == "products") {
        return new QvoCatalogWorkspace(controller, args.media, false, std::string("image"), parent, args.prompts);
    }
    if (args.key == "wallet" || args.key == "payment" || args.key == "social") {
        auto* screen = new QvoFinanceScreen(controller, args.key, parent);
        screen->setObjectName(args.identity);
        return screen;
    }
    if (args.key == "subscription" || args.key == "vendor_subscription") {
        QvoSubscriptionScreenServices services;
        services.timers = args.timers;
        auto* screen = new QvoSubscriptionScreen(controller, args.vendorSubscription, std::move(services), parent);
        screen->setObjectName(args.identity);
        return screen;
    }
    return placeholder(args, parent);
}

// The layout is a QVBoxLayout; buildMenu relies on that when it casts the header's layout.
QFrame* menuCard(QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(0);
    return frame;
}

// One row of a menu card: icon, title, subtitle and a forward chevron; the whole row is the button.
QPushButton* menuRow(const QString& name, AppIcon icon, const char* title, const char* subtitle, QWidget* parent) {
    // The texts start out empty. Their French source sits in the "french" property, and
    // retranslate fills them in, so a row added after the constructor's call would stay blank
    // until the next one.
    auto* row = new QPushButton(parent);
    row->setObjectName(name);
    row->setFlat(true);
    // Lets retranslate find the rows whose height has to follow their texts.
    row->setProperty("qvoMenuRow", true);
    row->setMinimumHeight(56);
    row->setCursor(Qt::PointingHandCursor);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(14, 6, 14, 6);
    auto* picture = new QLabel(row);
    picture->setPixmap(appIcon(icon, currentTheme().primary, 22).pixmap(22, 22));
    layout->addWidget(picture);
    auto* texts = new QVBoxLayout();
    auto* heading = plainTextLabel(QString(), row, 15, QFont::DemiBold);
    heading->setObjectName(name + QStringLiteral("-title"));
    heading->setProperty("french", QString::fromUtf8(title));
    // Without this the label would be the widget under the pointer; the press has to reach the
    // button around it.
    heading->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(heading);
    auto* line = plainTextLabel(QString(), row, 13);
    line->setObjectName(name + QStringLiteral("-subtitle"));
    line->setProperty("french", QString::fromUtf8(subtitle));
    line->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(line);
    layout->addLayout(texts, 1);
    auto* chevron = plainTextLabel(QStringLiteral("›"), row, 20);
    chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(chevron);
    return row;
}

} // namespace

const std::vector<_QvoFeature>& qvoFeatures() {
    // The order is that of the menu, and features of one group must stand together: buildMenu
    // starts a new heading whenever the group differs from the one before, so a stray entry would
    // produce its group's heading twice. A new key also needs a prefix in identityFor and a branch
    // in builtIn.
    static const std::vector<_QvoFeature> features{
        {"media", TLR_TR("Fichier média"), TLR_TR("Activité en ligne"), AppIcon::image},
        {"products", TLR_TR("Produits"), TLR_TR("Activité en ligne"), AppIcon::box},
        {"orders", TLR_TR("Les commandes"), TLR_TR("Activité en ligne"), AppIcon::cart},
        {"coupons", TLR_TR("Gestion des coupons"), TLR_TR("Activité en ligne"), AppIcon::tag},
        {"store", TLR_TR("Paramètres du magasin"), TLR_TR("Boutique et livraison"), AppIcon::storefront},
        {"delivery_time", TLR_TR("Délai de livraison"), TLR_TR("Boutique et livraison"), AppIcon::clock},
        {"delivery_partner", TLR_TR("Partenaire de livraison"), TLR_TR("Boutique et livraison"), AppIcon::truck},
        {"shipping", TLR_TR("Paramètre d’expédition"), TLR_TR("Boutique et livraison"), AppIcon::mapPin},
        {"social", TLR_TR("Profils sociaux"), TLR_TR("Boutique et livraison"), AppIcon::share},
        {"wallet", TLR_TR("Portefeuille"), TLR_TR("Portefeuille et paiement"), AppIcon::wallet},
        {"payment", TLR_TR("Paramètre de paiement"), TLR_TR("Portefeuille et paiement"), AppIcon::card},
        {"verification", TLR_TR("Vérifications"), TLR_TR("Compte et communauté"), AppIcon::shield},
        {"badges", TLR_TR("Badges"), TLR_TR("Compte et communauté"), AppIcon::award},
        {"followers", TLR_TR("Abonnés"), TLR_TR("Compte et communauté"), AppIcon::people},
        {"reviews", TLR_TR("Commentaires"), TLR_TR("Compte et communauté"), AppIcon::star},
        {"subscription", TLR_TR("Gestion de l’abonnement"), TLR_TR("Compte et communauté"), AppIcon::calendar},
        {"vendor_subscription", TLR_TR("Souscription vendeur"), TLR_TR("Compte et communauté"), AppIcon::crown},
    };
    return features;
}

// Kept out of the list above and without a group, because the menu gives it a card of its own
// before the groups. Code that walks qvoFeatures has to treat it separately, as sectionTitle does.
const _QvoFeature& qvoStockFeature() {
    static const _QvoFeature stock{"stock", TLR_TR("Stock Solbury"), "", AppIcon::layers};
    return stock;
}

// ---- Factory ----

QvoSectionArgs QvoSectionFactory::argsFor(const std::string& key, std::optional<std::int64_t> orderId) {
    QvoSectionArgs args;
    args.key = key;
    args.identity = identityFor(key);
    if (key == "sync") {
        args.view = "products";
        args.showViewChoice = true;
    } else if (key == "orders") {
        args.view = "orders";
        args.orderId = orderId;
    }
    args.media = key == "media";
    args.store = key == "store";
    args.vendorSubscription = key == "vendor_subscription";
    return args;
}

// A prefix already present gets the new maker in its old place, so the order of matching does not
// change; a new prefix goes to the end. An empty maker put over an existing one brings the
// built-in screen back, because make skips it.
void QvoSectionFactory::registerMaker(const QString& identityPrefix, QvoSectionMaker maker) {
    auto& list = registrations();
    for (auto& entry : list) {
        if (entry.prefix == identityPrefix) {
            entry.maker = std::move(maker);
            return;
        }
    }
    list.push_back({identityPrefix, std::move(maker)});
}

QWidget* QvoSectionFactory::make(StoreController& controller, const QvoSectionArgs& args, QWidget* parent) {
    // The first match wins, not the longest: "qvo-" registered before "qvo-finance-" would take
    // the finance sections as well.
    for (const auto& entry : registrations()) {
        if (entry.maker && args.identity.startsWith(entry.prefix)) {
            return entry.maker(controller, args, parent);
        }
    }
    return builtIn(controller, args, parent);
}

// ---- Page ----

std::optional<QString> QvoWorkspace::sectionTitle(const std::string& key) {
    // Gives the title in the current language and also serves as the test of whether a key is a
    // section at all. "sync" and the stock section are checked apart because qvoFeatures does not
    // hold them.
    if (key == "sync") {
        return AppStrings::text(QString::fromUtf8(kSyncTitle));
    }
    if (key == qvoStockFeature().key) {
        return AppStrings::text(QString::fromUtf8(qvoStockFeature().title));
    }
    for (const auto& feature : qvoFeatures()) {
        if (key == feature.key) {
            return AppStrings::text(QString::fromUtf8(feature.title));
        }
    }
    return std::nullopt;
}

QvoWorkspace::QvoWorkspace(StoreController& controller, std::optional<std::string> target,
                           std::optional<std::int64_t> orderId, QWidget* parent, std::shared_ptr<QvoPrompts> prompts,
                           std::shared_ptr<TimerService> timers)
    : QWidget(parent), _controller(controller), _orderId(orderId), _prompts(std::move(prompts)),
      _timers(std::move(timers)) {
    setObjectName(QStringLiteral("qvo-workspace"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _stack = new QStackedWidget(this);
    outer->addWidget(_stack);
    // The menu must enter the stack before the detail view: show switches by position, 0 for the
    // menu and 1 for the detail.
    buildMenu();

    _detail = new QWidget(_stack);
    _detail->setObjectName(QStringLiteral("qvo-workspace-detail"));
    auto* detail = new QVBoxLayout(_detail);
    auto* header = new QHBoxLayout();
    _back = new QPushButton(_detail);
    _back->setObjectName(QStringLiteral("qvo-workspace-back"));
    connect(_back, &QPushButton::clicked, this, [this] { setSection(std::nullopt); });
    header->addWidget(_back);
    _detailTitle = plainTextLabel(QString(), _detail, 18, QFont::DemiBold);
    _detailTitle->setObjectName(QStringLiteral("qvo-workspace-section-title"));
    header->addWidget(_detailTitle, 1);
    detail->addLayout(header);
    _body = new QVBoxLayout();
    _body->setContentsMargins(0, 0, 0, 0);
    detail->addLayout(_body, 1);
    _stack->addWidget(_detail);

    // Gives the menu its first texts. It needs _back, and so comes after the detail view is built;
    // no section is set yet, so the detail title is left to show.
    retranslate();
    // A target that names no section opens the menu.
    if (target && sectionTitle(*target)) {
        // This already emits sectionShown, before a caller can connect to it. A caller that needs
        // the first section reads section() after construction.
        show(*target);
    } else {
        show(std::nullopt);
    }
}

QvoWorkspace* QvoWorkspace::forNotification(StoreController& controller, const std::string& target,
                                            std::optional<std::int64_t> orderId, QWidget* parent) {
    // The order id is kept only for "orders" and from 1 up; otherwise the section opens without a
    // particular order. The target itself is passed on unchecked, as the constructor falls back to
    // the menu.
    std::optional<std::int64_t> order;
    if (target == "orders" && orderId && *orderId >= 1) {
        order = orderId;
    }
    return new QvoWorkspace(controller, target, order, parent);
}

// Builds the menu once; later language changes only rewrite its texts. From top to bottom come the
// header card, the shop identity, the stock card and the grouped features.
void QvoWorkspace::buildMenu() {
    auto* scroll = new QScrollArea(_stack);
    scroll->setObjectName(QStringLiteral("qvo-workspace-menu"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    _menu = new QWidget(scroll);
    auto* column = new QVBoxLayout(_menu);
    column->setSpacing(10);

    auto* header = menuCard(_menu);
    header->setObjectName(QStringLiteral("qvo-workspace-header"));
    // menuCard is known to install a QVBoxLayout, which is what makes the static cast hold. The
    // margins it set are widened for the header.
    auto* headerLayout = static_cast<QVBoxLayout*>(header->layout());
    headerLayout->setContentsMargins(16, 14, 16, 14);
    headerLayout->setSpacing(6);
    auto* title = plainTextLabel(QString(), header, 20, QFont::Bold);
    title->setObjectName(QStringLiteral("qvo-workspace-title"));
    title->setProperty("french", QString::fromUtf8(TLR_TR("Votre boutique Solbury")));
    headerLayout->addWidget(title);
    auto* text = plainTextLabel(QString(), header, 14);
    text->setObjectName(QStringLiteral("qvo-workspace-intro"));
    text->setWordWrap(true);
    text->setProperty("french", QString::fromUtf8(TLR_TR("Produits, médias, commandes, coupons et paramètres de votre "
                                                         "boutique. Gérez les autorisations depuis votre compte "
                                                         "vendeur.")));
    headerLayout->addWidget(text);
    auto* open = new QPushButton(header);
    open->setObjectName(QStringLiteral("qvo-workspace-open-sync"));
    open->setProperty("french", QString::fromUtf8(kSyncTitle));
    connect(open, &QPushButton::clicked, this, [this] { setSection(std::string("sync")); });
    headerLayout->addWidget(open, 0, Qt::AlignLeading);
    column->addWidget(header);

    column->addWidget(new ShopIdentity(_controller, std::nullopt, _menu));

    auto* stockCard = menuCard(_menu);
    auto* stock = menuRow(QStringLiteral("qvo-feature-stock"), qvoStockFeature().icon, qvoStockFeature().title,
                          TLR_TR("Comparer les quantités · publier le stock Desktop sur Solbury"), stockCard);
    connect(stock, &QPushButton::clicked, this, [this] { setSection(std::string("stock")); });
    stockCard->layout()->addWidget(stock);
    column->addWidget(stockCard);

    // Null until the first feature, which therefore opens a group whatever its name is.
    QFrame* group = nullptr;
    std::string groupName;
    for (const auto& feature : qvoFeatures()) {
        // groupName is a std::string, so this compares the text and not the pointers.
        if (!group || groupName != feature.group) {
            groupName = feature.group;
            auto* groupTitle = plainTextLabel(QString(), _menu, 15, QFont::DemiBold);
            // The number is the position in the column, not a running count. Three widgets stand
            // above, and each group adds a title and a card, so the names are qvo-group-3, 5, 7
            // and 9. Another card above the groups would shift them all.
            groupTitle->setObjectName(QStringLiteral("qvo-group-") + QString::number(column->count()));
            groupTitle->setProperty("french", QString::fromUtf8(feature.group));
            groupTitle->setProperty("qvoGroup", true);
            column->addWidget(groupTitle);
            group = menuCard(_menu);
            column->addWidget(group);
        } else {
            // Drawn before each row except the first of its group.
            auto* divider = new QFrame(group);
            divider->setFrameShape(QFrame::HLine);
            divider->setFixedHeight(1);
            group->layout()->addWidget(divider);
        }
        const std::string key = feature.key;
        auto* row = menuRow(QStringLiteral("qvo-feature-") + QString::fromLatin1(feature.key), feature.icon,
                            feature.title, TLR_TR("Disponible"), group);
        row->setProperty("qvoGroupName", QString::fromUtf8(feature.group));
        connect(row, &QPushButton::clicked, this, [this, key] { setSection(key); });
        group->layout()->addWidget(row);
    }
    column->addStretch();
    scroll->setWidget(_menu);
    _stack->addWidget(scroll);
}

// An unknown key leads to the menu, not to an error. show does not check the key itself, so
// requests from outside should come through here.
void QvoWorkspace::setSection(std::optional<std::string> section) {
    if (section && !sectionTitle(*section)) {
        section.reset();
    }
    show(std::move(section));
}

void QvoWorkspace::show(std::optional<std::string> section) {
    // Every visit makes a new screen: nothing of the previous one is kept.
    if (_screen) {
        // Hidden at once but deleted from the event loop, since the request may come from a signal
        // of that very screen.
        _screen->hide();
        _screen->deleteLater();
        _screen = nullptr;
    }
    // Set before the screen is made and before sectionShown, so listeners that call section() get
    // the new value.
    _section = std::move(section);
    if (!_section) {
        _stack->setCurrentIndex(0);
        Q_EMIT sectionShown();
        return;
    }
    // _orderId stays as given to the constructor, so each return to "orders" opens with the same
    // order again.
    QvoSectionArgs args = QvoSectionFactory::argsFor(*_section, _orderId);
    args.prompts = _prompts;
    args.timers = _timers;
    _screen = QvoSectionFactory::make(_controller, args, _detail);
    _body->addWidget(_screen, 1);
    // Only QvoScreen takes the active state. A new one is told it here, because setActive may have
    // been called before this screen existed.
    if (auto* link = qobject_cast<QvoScreen*>(_screen.data())) {
        link->setActive(_active);
    }
    _detailTitle->setText(sectionTitle(*_section).value_or(QString()));
    _stack->setCurrentIndex(1);
    _screen->show();
    Q_EMIT sectionShown();
}

// Remembered even when the current screen has no use for it, so that the next QvoScreen starts
// with the right state.
void QvoWorkspace::setActive(bool active) {
    _active = active;
    if (auto* link = qobject_cast<QvoScreen*>(_screen.data())) {
        link->setActive(active);
    }
}

// Translates from the French text kept in each widget's property, not from what is displayed, so
// switching languages repeatedly loses nothing. Widgets without the property are left alone. The
// search goes through all descendants, including those of an open section screen.
void QvoWorkspace::retranslate() {
    for (auto* label : findChildren<QLabel*>()) {
        const QVariant french = label->property("french");
        if (french.isValid()) {
            label->setText(AppStrings::text(french.toString()));
        }
    }
    for (auto* button : findChildren<QPushButton*>()) {
        const QVariant french = button->property("french");
        if (french.isValid()) {
            button->setText(AppStrings::text(french.toString()));
        }
    }
    // A row is at least 56 pixels high, more when its two texts need it (Arabic lines are taller).
    for (auto* button : findChildren<QPushButton*>()) {
        if (button->property("qvoMenuRow").toBool() && button->layout() != nullptr) {
            // The layout is recalculated first, because its minimum size must reflect the texts
            // just set. A minimum of 48 gives a row of 56, one of 64 gives 64, and a return to
            // shorter lines brings the row down again.
            button->layout()->activate();
            button->setMinimumHeight(std::max(56, button->layout()->minimumSize().height()));
        }
    }
    _back->setText(t("Toutes les rubriques"));
    // The detail title has no "french" property, as it changes with the section, so it is looked
    // up anew.
    if (_section) {
        _detailTitle->setText(sectionTitle(*_section).value_or(QString()));
    }
}

void QvoWorkspace::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

} // namespace tlr
