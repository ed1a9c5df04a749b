// The marketplace link screen: the status of the link between the shop's local server and the seller's
// account, the connect form, the actions on the import, and the read-only imported products and online orders.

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
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#ifndef TLR_SOLBURY_SITE_URL
#define TLR_SOLBURY_SITE_URL "https://www.solbury.com"
#endif

namespace tlr {

namespace {

constexpr auto kTick = std::chrono::milliseconds(5000);
constexpr auto kSearchPause = std::chrono::milliseconds(350);
constexpr const char* kKeyMissing = TLR_TR("Copiez la clé créée dans votre compte vendeur.");
constexpr const char* kServerRequired = TLR_TR("Reconnectez le serveur local pour accéder à la caisse.");
constexpr int kCardPadding = 12;
constexpr int kLineHeight = 20;

// A value shown as received: a text as it is, a number as digits, nothing for null.
QString shown(const nlohmann::json& value) {
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>());
    }
    if (value.is_null()) {
        return QString();
    }
    return QString::fromStdString(value.dump());
}

// A count as the status gives it; a missing or unusable one reads 0.
qint64 count(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        return value.get<qint64>();
    }
    return 0;
}

// An object member that may be null or absent: both count as an empty object.
nlohmann::json objectOrEmpty(const nlohmann::json& value) {
    return value.is_object() ? value : nlohmann::json::object();
}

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

void setShown(QLabel* target, const QString& text) {
    if (target->text() != text) {
        target->setText(text);
    }
}

struct Choice {
    const char* key;
    const char* label;
};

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

const std::vector<Choice>& kindChoices() {
    static const std::vector<Choice> choices{{"all", TLR_TR("Toutes les commandes")},
                                             {"single", TLR_TR("Commandes simples")},
                                             {"suborder", TLR_TR("Sous-commandes groupées")}};
    return choices;
}

const std::vector<Choice>& sortChoices() {
    static const std::vector<Choice> choices{{"date_desc", TLR_TR("Plus récentes d’abord")},
                                             {"date_asc", TLR_TR("Plus anciennes d’abord")}};
    return choices;
}

void fillChoices(QComboBox* box, const std::vector<Choice>& choices) {
    for (const auto& choice : choices) {
        box->addItem(QString(), QString::fromUtf8(choice.key));
    }
}

void translateChoices(QComboBox* box, const std::vector<Choice>& choices) {
    for (int i = 0; i < box->count() && i < int(choices.size()); ++i) {
        const QString text = AppStrings::text(QString::fromUtf8(choices[std::size_t(i)].label));
        if (box->itemText(i) != text) {
            box->setItemText(i, text);
        }
    }
}

QString linkPath(const char* step) {
    return QStringLiteral("/integrations/solbury/") + QString::fromLatin1(step);
}

nlohmann::json connectBody(const QString& site, const QString& key, bool followPrices) {
    return nlohmann::json{
        {"site_url", site.toStdString()}, {"key", key.toStdString()}, {"follow_prices", followPrices}};
}

nlohmann::json emptyBody() {
    return nlohmann::json::object();
}

nlohmann::json resetBody() {
    return nlohmann::json{{"confirmation", "clear_imported_data"}};
}

QvoConfirmation disconnectQuestion() {
    return {QString::fromUtf8(TLR_TR("Déconnecter la boutique en ligne ?")), QString(),
            QString::fromUtf8(TLR_TR("La synchronisation s’arrêtera. Le catalogue importé et les ventes du magasin "
                                     "seront conservés. Vous pourrez aussi révoquer la clé depuis votre compte sur le "
                                     "site.")),
            QString::fromUtf8(TLR_TR("Annuler")), QString::fromUtf8(TLR_TR("Déconnecter"))};
}

QvoConfirmation resetQuestion() {
    return {QString::fromUtf8(TLR_TR("Effacer et resynchroniser ?")), QString(),
            QString::fromUtf8(TLR_TR(
                "Les copies importées des produits, commandes en ligne et couvertures seront effacées, puis "
                "téléchargées à nouveau depuis votre boutique.\n\nVos produits créés localement, ventes, "
                "encaissements, stocks saisis, coûts d’achat, quotas et associations de caisses seront conservés. Vos "
                "prix suivent l’option de suivi automatique déjà choisie. Les autres caisses actualiseront leur copie "
                "à leur prochaine connexion au serveur local.\n\nAucune donnée ne sera modifiée sur le site.")),
            QString::fromUtf8(TLR_TR("Annuler")), QString::fromUtf8(TLR_TR("Effacer et resynchroniser"))};
}

QString keyMissing() {
    return QString::fromUtf8(kKeyMissing);
}

} // namespace

QString _money(const nlohmann::json& amount) {
    if (amount.is_number_integer()) {
        return fcfa(amount.get<std::int64_t>());
    }
    if (amount.is_number()) {
        return fcfa(std::int64_t(amount.get<double>()));
    }
    return t("Non renseigné");
}

// ---- Card texts ----

QString QvoImportedProductTexts::key(const nlohmann::json& product) {
    return QStringLiteral("product-") + shown(qvoMember(product, "woo_id"));
}

QString QvoImportedProductTexts::title(const nlohmann::json& product) {
    const auto& name = qvoMember(product, "name");
    if (name.is_string() && !name.get<std::string>().empty()) {
        return QString::fromStdString(name.get<std::string>());
    }
    return AppStrings::format("Référence {0}", {shown(qvoMember(product, "woo_id"))});
}

QString QvoImportedProductTexts::subtitle(const nlohmann::json& product) {
    if (qvoMember(product, "deleted") == true) {
        return t("Retiré de la plateforme");
    }
    if (qvoMember(product, "type") == "variable") {
        const auto& ids = qvoMember(product, "variation_ids");
        const qint64 n = ids.is_array() ? qint64(ids.size()) : 0;
        return AppStrings::format("Produit variable • {0} variantes", {n});
    }
    const auto& stock = qvoMember(product, "stock_quantity");
    const QString stockText = stock.is_null() ? t("non suivi") : shown(stock);
    return AppStrings::format(
        "{0} • {1} hors commission • Stock en ligne : {2}",
        {AppStrings::text(productTypeLabel(product)), _money(qvoMember(product, "price_xof")), stockText});
}

QStringList QvoImportedProductTexts::details(const nlohmann::json& product) {
    QStringList lines;
    lines << AppStrings::format("Référence plateforme : {0} • Référence interne : {1}",
                                {shown(qvoMember(product, "woo_id")), shown(qvoMember(product, "sku"))});
    const auto& parent = qvoMember(product, "parent_id");
    if (parent.is_number() && parent.get<double>() > 0) {
        lines << AppStrings::format("Variante du produit nº {0}", {shown(parent)});
    }
    // Drawing never fails: categories or attributes the server sent malformed are left out of the card.
    try {
        const QString categories = QString::fromStdString(productCategoryLabel(product));
        if (!categories.isEmpty()) {
            lines << AppStrings::format("Catégories : {0}", {categories});
        }
    } catch (const std::exception&) {
    }
    if (product.is_object() && product.contains("online_price_xof")) {
        lines << AppStrings::format("Prix du site : {0}", {_money(qvoMember(product, "online_price_xof"))});
    }
    if (product.is_object() && product.contains("platform_commission_xof")) {
        lines << AppStrings::format("Commission déduite : {0}",
                                    {_money(qvoMember(product, "platform_commission_xof"))});
    }
    try {
        const nlohmann::json attributes = productAttributes(qvoMember(product, "variation_attributes"));
        for (const auto& [name, value] : attributes.items()) {
            lines << QString::fromStdString(name) + labelColon() + shown(value);
        }
    } catch (const std::exception&) {
    }
    return lines;
}

std::optional<QString> QvoImportedProductTexts::coverHash(const nlohmann::json& product) {
    try {
        const auto images = productImages(product);
        if (!images.empty()) {
            return shown(qvoMember(images.front(), "hash"));
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<QString> QvoImportedProductTexts::note(const nlohmann::json& product) {
    const auto& value = qvoMember(product, "import_note");
    if (value.is_string()) {
        return AppStrings::text(QString::fromStdString(value.get<std::string>()));
    }
    return std::nullopt;
}

bool QvoImportedProductTexts::inShopCatalog(const nlohmann::json& product) {
    return product.is_object() && product.contains("local_variant_id") && !product["local_variant_id"].is_null();
}

// ---- Model ----

QvoLinkModel::QvoLinkModel(StoreController& controller, QObject* parent)
    : QAbstractListModel(parent), _controller(controller) {}

QvoLinkModel::~QvoLinkModel() = default;

int QvoLinkModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_rows.size());
}

void QvoLinkModel::setRows(std::string view, std::vector<nlohmann::json> rows) {
    if (view == _view && rows == _rows) {
        return;
    }
    beginResetModel();
    _view = std::move(view);
    _rows = std::move(rows);
    std::map<QString, std::unique_ptr<StoredProductImage>> kept;
    if (_view == "products") {
        for (const auto& row : _rows) {
            const auto hash = QvoImportedProductTexts::coverHash(row);
            if (!hash || kept.count(*hash)) {
                continue;
            }
            auto found = _covers.find(*hash);
            if (found != _covers.end()) {
                kept.emplace(*hash, std::move(found->second));
                continue;
            }
            auto image = std::make_unique<StoredProductImage>(&_controller, *hash, QvoLinkDelegate::kLargeCover,
                                                              QvoLinkDelegate::kLargeCover, std::nullopt, false);
            connect(image.get(), &StoredProductImage::loaded, this, [this] {
                if (!_rows.empty()) {
                    Q_EMIT dataChanged(index(0), index(int(_rows.size()) - 1));
                }
            });
            kept.emplace(*hash, std::move(image));
        }
    }
    _covers = std::move(kept);
    endResetModel();
}

QString QvoLinkModel::expansionKey(int row) const {
    if (row < 0 || row >= rowCount()) {
        return QString();
    }
    const auto& value = _rows[std::size_t(row)];
    return _view == "orders" ? OnlineOrderCard::expansionKey(value) : QvoImportedProductTexts::key(value);
}

OnlineOrderRow QvoLinkModel::orderRow(int row) const {
    if (row < 0 || row >= rowCount()) {
        return {};
    }
    return OnlineOrderCard::row(_rows[std::size_t(row)], _controller.clock());
}

namespace {

bool plainOrderRow(const nlohmann::json& order) {
    return qvoMember(order, "deleted") == true || OnlineOrderCard::malformed(order);
}

} // namespace

bool QvoLinkModel::expanded(int row) const {
    if (row < 0 || row >= rowCount() || _expanded.count(expansionKey(row)) == 0) {
        return false;
    }
    return _view != "orders" || !plainOrderRow(_rows[std::size_t(row)]);
}

void QvoLinkModel::toggle(int row) {
    if (row < 0 || row >= rowCount()) {
        return;
    }
    if (_view == "orders" && plainOrderRow(_rows[std::size_t(row)])) {
        // A deleted or unreadable order has nothing to unfold.
        return;
    }
    const QString key = expansionKey(row);
    if (!_expanded.erase(key)) {
        _expanded.insert(key);
    }
    Q_EMIT layoutAboutToBeChanged();
    Q_EMIT layoutChanged();
    Q_EMIT dataChanged(index(row), index(row));
}

StoredProductImage* QvoLinkModel::cover(int row) const {
    if (_view != "products" || row < 0 || row >= rowCount()) {
        return nullptr;
    }
    const auto hash = QvoImportedProductTexts::coverHash(_rows[std::size_t(row)]);
    if (!hash) {
        return nullptr;
    }
    const auto found = _covers.find(*hash);
    return found == _covers.end() ? nullptr : found->second.get();
}

QVariant QvoLinkModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const auto& row = _rows[std::size_t(index.row())];
    const bool orders = _view == "orders";
    switch (role) {
    case keyRole:
        return orders ? OnlineOrderCard::key(row) : QvoImportedProductTexts::key(row);
    case Qt::DisplayRole:
        return orders ? orderRow(index.row()).title : QvoImportedProductTexts::title(row);
    case subtitleRole:
        return orders ? orderRow(index.row()).subtitle() : QvoImportedProductTexts::subtitle(row);
    case expandedRole:
        return expanded(index.row());
    case linesRole: {
        if (orders || !expanded(index.row())) {
            return QStringList();
        }
        return QvoImportedProductTexts::details(row);
    }
    case Qt::AccessibleTextRole:
        return data(index, Qt::DisplayRole).toString() + QStringLiteral(", ") + data(index, subtitleRole).toString();
    default:
        return {};
    }
}

// ---- Delegate ----

QvoLinkDelegate::QvoLinkDelegate(QvoLinkModel& model, QObject* parent) : QStyledItemDelegate(parent), _model(model) {}

namespace {

int extraLines(const QvoLinkModel& model, int row) {
    const QModelIndex index = model.index(row);
    int lines = int(model.data(index, QvoLinkModel::linesRole).toStringList().size());
    if (model.expanded(row) && model.view() == "products") {
        const auto& product = model.rows()[std::size_t(row)];
        lines += QvoImportedProductTexts::note(product) ? 1 : 0;
        lines += QvoImportedProductTexts::inShopCatalog(product) ? 1 : 0;
    }
    return lines;
}

} // namespace

QRect QvoLinkDelegate::largeCover(const QStyleOptionViewItem& option, int lineCount) {
    const QRect box = option.rect.adjusted(6, 4, -6, -4);
    const int top = box.top() + kCardPadding + kCover + 6 + lineCount * kLineHeight;
    const int left = box.left() + kCardPadding + kCover + 12;
    return QRect(left, top, kLargeCover, kLargeCover);
}

QSize QvoLinkDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const int fullWidth = option.rect.width() > 0 ? option.rect.width() : 600;
    if (_model.view() == "orders") {
        const auto* view = qobject_cast<const QAbstractScrollArea*>(parent());
        const QWidget* viewport = view ? view->viewport() : nullptr;
        const int width = viewport && viewport->width() > 0 ? viewport->width() : fullWidth;
        if (QWidget* card = cardOf ? cardOf(index.row()) : nullptr) {
            return QSize(0, card->heightForWidth(width));
        }
        // No width of its own: a row spans the viewport, so the list never needs a sideways scroll bar.
        return QSize(0, OnlineOrderCard::rowHeight(_model.orderRow(index.row()), option.font, width));
    }
    int height = kCardPadding * 2 + kCover + 8;
    if (_model.expanded(index.row())) {
        height += extraLines(_model, index.row()) * kLineHeight + 6;
        if (_model.cover(index.row())) {
            height += kLargeCover + 8;
        }
    }
    return QSize(0, height);
}

void QvoLinkDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // Paint code never throws into Qt.
    if (_model.view() == "orders") {
        try {
            // An unfolded order's card covers its row and draws itself.
            if (!(cardOf && cardOf(index.row()))) {
                OnlineOrderCard::paintRow(*painter, option.rect, _model.orderRow(index.row()), option.font,
                                          option.direction == Qt::RightToLeft);
            }
        } catch (...) {
        }
        return;
    }
    try {
        const CorvelTheme& theme = currentTheme();
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect box = option.rect.adjusted(6, 4, -6, -4);
        painter->setPen(theme.outlineVariant);
        painter->setBrush(theme.surface);
        painter->drawRoundedRect(box, 10, 10);

        const int row = index.row();
        const bool products = _model.view() == "products";
        int textLeft = box.left() + kCardPadding;
        if (products) {
            const QRectF coverBox(box.left() + kCardPadding, box.top() + kCardPadding, kCover, kCover);
            StoredProductImage* cover = _model.cover(row);
            StoredProductImage::paintPicture(*painter, coverBox, cover ? cover->picture() : QPixmap(),
                                             cover && cover->broken());
            textLeft += kCover + 12;
        }
        const int width = box.right() - kCardPadding - textLeft;
        QFont titleFont = option.font;
        titleFont.setWeight(QFont::DemiBold);
        painter->setFont(titleFont);
        painter->setPen(theme.onSurface);
        painter->drawText(
            QRect(textLeft, box.top() + kCardPadding, width, 24), Qt::AlignLeading | Qt::AlignVCenter,
            painter->fontMetrics().elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, width));
        painter->setFont(option.font);
        painter->setPen(theme.onSurfaceVariant);
        painter->drawText(QRect(textLeft, box.top() + kCardPadding + 26, width, 24),
                          Qt::AlignLeading | Qt::AlignVCenter,
                          painter->fontMetrics().elidedText(index.data(QvoLinkModel::subtitleRole).toString(),
                                                            Qt::ElideRight, width));
        if (_model.expanded(row)) {
            int y = box.top() + kCardPadding + kCover + 6;
            painter->setPen(theme.onSurface);
            for (const QString& line : index.data(QvoLinkModel::linesRole).toStringList()) {
                painter->drawText(QRect(textLeft, y, width, kLineHeight), Qt::AlignLeading | Qt::AlignVCenter,
                                  painter->fontMetrics().elidedText(line, Qt::ElideRight, width));
                y += kLineHeight;
            }
            if (products) {
                const auto& product = _model.rows()[std::size_t(row)];
                if (const auto note = QvoImportedProductTexts::note(product)) {
                    painter->setPen(theme.error);
                    painter->drawText(QRect(textLeft, y, width, kLineHeight), Qt::AlignLeading | Qt::AlignVCenter,
                                      painter->fontMetrics().elidedText(*note, Qt::ElideRight, width));
                    y += kLineHeight;
                }
                if (QvoImportedProductTexts::inShopCatalog(product)) {
                    painter->setPen(theme.primary);
                    painter->drawText(QRect(textLeft, y, width, kLineHeight), Qt::AlignLeading | Qt::AlignVCenter,
                                      t("Disponible dans le catalogue du magasin."));
                    y += kLineHeight;
                }
                if (StoredProductImage* cover = _model.cover(row)) {
                    const QRect large(textLeft, y + 4, kLargeCover, kLargeCover);
                    StoredProductImage::paintPicture(*painter, large, cover->picture(), cover->broken());
                }
            }
        }
        painter->restore();
    } catch (...) {
        painter->restore();
    }
}

bool QvoLinkDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease || !index.isValid()) {
        return false;
    }
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const int row = index.row();
    if (_model.expanded(row) && _model.cover(row)) {
        const QRect large = largeCover(option, extraLines(_model, row));
        if (large.contains(mouse->position().toPoint())) {
            Q_EMIT coverClicked(row);
            return true;
        }
    }
    _model.toggle(row);
    return true;
}

// ---- Screen ----

QvoScreen::QvoScreen(StoreController& controller, std::string view, bool showViewChoice,
                     std::optional<std::int64_t> orderId, QWidget* parent, std::shared_ptr<QvoPrompts> prompts,
                     std::shared_ptr<TimerService> timers, QString platformAddress)
    : QWidget(parent), _controller(controller),
      _prompts(prompts ? std::move(prompts) : std::make_shared<QvoWidgetPrompts>(this)),
      _timers(timers ? std::move(timers) : std::make_shared<ClockTimerService>(controller.services().clock)),
      _showViewChoice(showViewChoice), _view(view == "orders" ? "orders" : "products") {
    setObjectName(QStringLiteral("qvo-screen"));
    if (_view == "orders" && orderId) {
        _filters.search = QString::number(*orderId);
    }
    build();
    _address->setText(platformAddress.isEmpty() ? QString::fromUtf8(TLR_SOLBURY_SITE_URL) : platformAddress);
    _search->setText(_filters.search);
    connect(&_controller, &StoreController::changed, this, &QvoScreen::refreshView);
    refreshView();
    if (allowed()) {
        start(&QvoScreen::loadAgain);
        startTimer();
    }
}

QvoScreen::~QvoScreen() {
    _lifetime.end();
    if (_delegate) {
        _delegate->cardOf = nullptr;
    }
    _reload.reset();
    _searchTimer.reset();
    // The key typed is not kept once the screen is gone.
    _key->clear();
    _search->clear();
    _address->clear();
}

void QvoScreen::syncOrderCards() {
    std::map<QString, QPointer<OnlineOrderCard>> kept;
    // The cards' texts are made in one language: another language makes them again.
    const bool retranslate = _cardLanguage != AppStrings::language();
    _cardLanguage = AppStrings::language();
    if (_model->view() == "orders") {
        for (int row = 0; row < _model->rowCount(); ++row) {
            if (!_model->expanded(row)) {
                continue;
            }
            const QString key = _model->expansionKey(row);
            const QModelIndex index = _model->index(row);
            auto found = _orderCards.find(key);
            QPointer<OnlineOrderCard> card = found == _orderCards.end() ? nullptr : found->second;
            if (found != _orderCards.end()) {
                _orderCards.erase(found);
            }
            if (card && retranslate) {
                _orderCards.emplace(key, card);
                card = nullptr;
            }
            if (!card || _list->indexWidget(index) != card) {
                // New, retranslated, or dropped by the list when its rows were replaced.
                card = new OnlineOrderCard(_controller, _model->rows()[std::size_t(row)]);
                connect(card, &OnlineOrderCard::collapseRequested, this, [this, key] {
                    for (int at = 0; at < _model->rowCount(); ++at) {
                        if (_model->expansionKey(at) == key && _model->expanded(at)) {
                            _model->toggle(at);
                            return;
                        }
                    }
                });
                connect(card, &OnlineOrderCard::heightChanged, this, [this, key] {
                    for (int at = 0; at < _model->rowCount(); ++at) {
                        if (_model->expansionKey(at) == key) {
                            Q_EMIT _delegate->sizeHintChanged(_model->index(at));
                            return;
                        }
                    }
                });
                _list->setIndexWidget(index, card);
                Q_EMIT _delegate->sizeHintChanged(index);
            }
            kept.emplace(key, card);
        }
    }
    for (auto& [key, card] : _orderCards) {
        if (!card) {
            continue;
        }
        // The card may be handling the click that folded it: it goes on the next turn of the event loop.
        for (int row = 0; row < _model->rowCount(); ++row) {
            if (_list->indexWidget(_model->index(row)) == card) {
                _list->setIndexWidget(_model->index(row), nullptr);
                Q_EMIT _delegate->sizeHintChanged(_model->index(row));
                break;
            }
        }
        if (card) {
            card->hide();
            card->deleteLater();
        }
    }
    _orderCards = std::move(kept);
}

bool QvoScreen::allowed() const {
    return _controller.can(QStringLiteral("devices.pair"));
}

bool QvoScreen::running() const {
    return _status && qvoMember(*_status, "running") == true;
}

void QvoScreen::setActive(bool active) {
    _active = active;
}

bool QvoScreen::active() const {
    if (!_active || !isVisible()) {
        return false;
    }
    // A dialog opened above the page covers it.
    QWidget* modal = QApplication::activeModalWidget();
    return modal == nullptr || modal->isAncestorOf(this);
}

void QvoScreen::startTimer() {
    QPointer<QvoScreen> self(this);
    _reload = _timers->start(kTick, [self] {
        if (self && !self->_lifetime.ended()) {
            self->tick();
        }
    });
}

void QvoScreen::tick() {
    startTimer();
    if (!active()) {
        return;
    }
    ++_tickCount;
    if (running() || _tickCount % 3 == 0) {
        (void)[](QPointer<QvoScreen> self)->QCoro::Task<> {
            try {
                if (self) {
                    co_await unowned(self->_load(true));
                }
            } catch (...) {
            }
        }
        (QPointer<QvoScreen>(this));
    }
}

void QvoScreen::start(QCoro::Task<> (QvoScreen::*step)()) {
    (void)run(step);
}

QCoro::Task<> QvoScreen::run(QCoro::Task<> (QvoScreen::*step)()) {
    std::exception_ptr failure;
    try {
        co_await _lifetime.wait((this->*step)());
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (failure) {
        _error = friendlyError(failure);
        refreshView();
    }
}

QCoro::Task<> QvoScreen::loadAgain() {
    return _load(false);
}

QCoro::Task<> QvoScreen::_load(bool quiet) {
    if (_loading || _acting || _controller.client() == nullptr || !_controller.serverOk()) {
        co_return;
    }
    _loading = true;
    _quiet = quiet;
    const std::string view = _view;
    const int page = _page;
    const std::string filters = _filters.key();
    const QString path = qvoLinkPagePath(view, page, _filters);
    if (!quiet) {
        refreshView();
    }

    std::optional<nlohmann::json> status;
    std::optional<nlohmann::json> answer;
    std::vector<nlohmann::json> items;
    std::exception_ptr failure;
    try {
        QPointer<StoreClient> client(_controller.client());
        if (!client) {
            throw DomainError("server_required", kServerRequired);
        }
        status = qvoCheckedLinkStatus(co_await _lifetime.wait(client->get(linkPath("status"))));
        client = _controller.client();
        if (!client) {
            throw DomainError("server_required", kServerRequired);
        }
        answer = co_await _lifetime.wait(client->get(path));
        items = qvoLinkItems(*answer);
        co_await _lifetime.wait(_controller.cacheProductImages(qvoCoverProducts(view, items)));
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    const bool changed = view != _view || page != _page || (view == "orders" && filters != _filters.key());
    if (failure) {
        _error = friendlyError(failure);
    } else if (!changed) {
        _status = std::move(status);
        _model->setRows(view, std::move(items));
        _hasMore = qvoMember(*answer, "has_more") == true;
        const auto& total = qvoMember(*answer, "total");
        _total = total.is_number_integer() ? std::optional<std::int64_t>(total.get<std::int64_t>()) : std::nullopt;
        // The reload that follows a failed action leaves that failure on show: the user must see why.
        if (!_keepError) {
            _error.reset();
        }
    }
    _keepError = false;
    _loading = false;
    _quiet = false;
    refreshView();
    if (changed) {
        co_await _lifetime.wait(_load(false));
    }
}

QCoro::Task<> QvoScreen::_connect() {
    if (_acting) {
        co_return;
    }
    const QString key = _key->text().trimmed();
    if (key.isEmpty()) {
        _error = keyMissing();
        refreshView();
        co_return;
    }
    _acting = true;
    _error.reset();
    refreshView();
    const nlohmann::json body = connectBody(_address->text().trimmed(), key, _followPrices->isChecked());
    std::exception_ptr failure;
    try {
        QPointer<StoreClient> client(_controller.client());
        if (!client) {
            throw DomainError("server_required", kServerRequired);
        }
        nlohmann::json answer = qvoCheckedLinkStatus(co_await _lifetime.wait(client->post(linkPath("connect"), body)));
        _key->clear();
        _status = std::move(answer);
        _page = 1;
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (failure) {
        _error = friendlyError(failure);
        _keepError = true;
    }
    _acting = false;
    refreshView();
    co_await _lifetime.wait(_load(false));
}

QCoro::Task<> QvoScreen::_sync() {
    if (_acting) {
        co_return;
    }
    _acting = true;
    refreshView();
    std::exception_ptr failure;
    try {
        QPointer<StoreClient> client(_controller.client());
        if (!client) {
            throw DomainError("server_required", kServerRequired);
        }
        nlohmann::json answer =
            qvoCheckedLinkStatus(co_await _lifetime.wait(client->post(linkPath("sync"), emptyBody())));
        _status = std::move(answer);
        _error.reset();
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (failure) {
        _error = friendlyError(failure);
    }
    _acting = false;
    refreshView();
}

QCoro::Task<> QvoScreen::_disconnect() {
    if (_acting) {
        co_return;
    }
    const auto prompts = _prompts;
    QvoConfirmation question = disconnectQuestion();
    const bool yes = co_await _lifetime.wait(prompts->confirm(std::move(question)));
    if (!yes || _acting) {
        co_return;
    }
    _acting = true;
    refreshView();
    std::exception_ptr failure;
    try {
        QPointer<StoreClient> client(_controller.client());
        if (!client) {
            throw DomainError("server_required", kServerRequired);
        }
        nlohmann::json answer =
            qvoCheckedLinkStatus(co_await _lifetime.wait(client->post(linkPath("disconnect"), emptyBody())));
        _status = std::move(answer);
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (failure) {
        _error = friendlyError(failure);
    }
    _acting = false;
    refreshView();
}

QCoro::Task<> QvoScreen::_resetImport() {
    if (_acting) {
        co_return;
    }
    _acting = true;
    refreshView();
    const auto prompts = _prompts;
    QvoConfirmation question = resetQuestion();
    bool yes = false;
    std::exception_ptr asked;
    try {
        yes = co_await _lifetime.wait(prompts->confirm(std::move(question)));
    } catch (...) {
        rethrowIfStopped();
        asked = std::current_exception();
    }
    if (!yes) {
        _acting = false;
        refreshView();
        if (asked) {
            std::rethrow_exception(asked);
        }
        co_return;
    }
    std::exception_ptr failure;
    try {
        QPointer<StoreClient> client(_controller.client());
        if (!client) {
            throw DomainError("server_required", kServerRequired);
        }
        nlohmann::json answer =
            qvoCheckedLinkStatus(co_await _lifetime.wait(client->post(linkPath("reset"), resetBody())));
        _model->setRows(_view, {});
        _page = 1;
        _status = std::move(answer);
        _error.reset();
        refreshView();
        co_await _lifetime.wait(_controller.refresh(true));
        _notice = t("Copies importées effacées. Réimportation demandée.");
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (failure) {
        _error = friendlyError(failure);
        _keepError = true;
    }
    _acting = false;
    refreshView();
    co_await _lifetime.wait(_load(false));
}

void QvoScreen::chooseView(std::string view) {
    _view = view == "orders" ? "orders" : "products";
    _page = 1;
    _total.reset();
    _model->setRows(_view, {});
    refreshView();
    start(&QvoScreen::loadAgain);
}

void QvoScreen::_filterChanged() {
    _searchTimer.reset();
    _filters.search = _search->text();
    _page = 1;
    refreshView();
    start(&QvoScreen::loadAgain);
}

void QvoScreen::searchEdited() {
    _filters.search = _search->text();
    QPointer<QvoScreen> self(this);
    _searchTimer = _timers->start(kSearchPause, [self] {
        if (self && !self->_lifetime.ended()) {
            self->_filterChanged();
        }
    });
}

void QvoScreen::setPage(int page) {
    if (_loading) {
        return;
    }
    _page = std::max(1, page);
    refreshView();
    start(&QvoScreen::loadAgain);
}

QCoro::Task<> QvoScreen::openCover(int row) {
    if (row < 0 || row >= _model->rowCount()) {
        co_return;
    }
    const nlohmann::json product = _model->rows()[std::size_t(row)];
    co_await _lifetime.wait(
        showProductCover(QPointer<QWidget>(this), QPointer<StoreController>(&_controller), product));
}

void QvoScreen::build() {
    auto* outer = new QVBoxLayout(this);
    _ownerNotice = label(QStringLiteral("qvo-owner-notice"), this, 16);
    _ownerNotice->setAlignment(Qt::AlignCenter);
    outer->addWidget(_ownerNotice);

    // The page scrolls as a whole: the status, the notes and the list each keep the height they need, and the
    // list never shrinks under its pager at a small window height.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("qvo-link-scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _content = new QWidget(scroll);
    scroll->setWidget(_content);
    outer->addWidget(scroll, 1);
    auto* column = new QVBoxLayout(_content);
    column->setSpacing(8);

    auto* title = label(QStringLiteral("qvo-link-title"), _content, 20, QFont::DemiBold);
    title->setProperty("french", QString::fromUtf8(TLR_TR("Votre boutique Solbury")));
    column->addWidget(title);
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
    connect(_key, &QLineEdit::returnPressed, this, [this] { start(&QvoScreen::_connect); });
    form->addWidget(_connectButton, 0, Qt::AlignLeading);
    column->addWidget(_connectForm);

    // Connected: the link card.
    _connectedCard = card(QStringLiteral("qvo-connected-card"), _content);
    auto* linked = new QVBoxLayout(_connectedCard);
    _vendor = label(QStringLiteral("qvo-vendor"), _connectedCard, 16, QFont::DemiBold);
    linked->addWidget(_vendor);
    _site = label(QStringLiteral("qvo-site"), _connectedCard);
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
    lists->setContentsMargins(0, 0, 0, 0);
    _viewChoice = new QWidget(_lists);
    auto* choice = new QHBoxLayout(_viewChoice);
    choice->setContentsMargins(0, 0, 0, 0);
    _productsChoice = new QPushButton(_viewChoice);
    _productsChoice->setObjectName(QStringLiteral("qvo-view-products"));
    _productsChoice->setCheckable(true);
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
    connect(_search, &QLineEdit::textEdited, this, &QvoScreen::searchEdited);
    connect(_search, &QLineEdit::returnPressed, this, &QvoScreen::_filterChanged);
    searchRow->addWidget(_search, 1);
    _statusChoice = new QComboBox(_orderFilters);
    _statusChoice->setObjectName(QStringLiteral("qvo-order-status"));
    fillChoices(_statusChoice, statusChoices());
    connect(_statusChoice, &QComboBox::activated, this, [this](int) {
        _filters.orderStatus = _statusChoice->currentData().toString().toStdString();
        _filterChanged();
    });
    _kindChoice = new QComboBox(_orderFilters);
    _kindChoice->setObjectName(QStringLiteral("qvo-order-kind"));
    fillChoices(_kindChoice, kindChoices());
    connect(_kindChoice, &QComboBox::activated, this, [this](int) {
        const QString kind = _kindChoice->currentData().toString();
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
    connect(_unavailable, &QCheckBox::clicked, this, [this](bool on) {
        _filters.includeUnavailable = on;
        _filterChanged();
    });
    // Each choice as wide as its longest entry: the search field gives up width first.
    for (QComboBox* box : {_statusChoice, _kindChoice, _sortChoice}) {
        box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    }
    for (QWidget* item : std::initializer_list<QWidget*>{_statusChoice, _kindChoice, _sortChoice, _unavailable}) {
        filters->addWidget(item);
    }
    filters->addStretch(1);
    lists->addWidget(_orderFilters);
    _totalLabel = label(QStringLiteral("qvo-order-total"), _lists);
    lists->addWidget(_totalLabel);

    _progress = new QProgressBar(_lists);
    _progress->setObjectName(QStringLiteral("qvo-link-progress"));
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(4);
    auto keep = _progress->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    _progress->setSizePolicy(keep);
    lists->addWidget(_progress);
    _empty = label(QStringLiteral("qvo-link-empty"), _lists);
    lists->addWidget(_empty);

    _model = new QvoLinkModel(_controller, this);
    _list = new QListView(_lists);
    _list->setObjectName(QStringLiteral("qvo-link-list"));
    _list->setModel(_model);
    auto* delegate = new QvoLinkDelegate(*_model, _list);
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
    delegate->cardOf = [this](int row) -> QWidget* {
        if (_model->view() != "orders") {
            return nullptr;
        }
        const auto found = _orderCards.find(_model->expansionKey(row));
        if (found == _orderCards.end() || !found->second || _list->indexWidget(_model->index(row)) != found->second) {
            return nullptr;
        }
        return found->second.data();
    };
    // Only unfolded orders hold widgets; the list adds and drops them as rows unfold, fold and reload.
    connect(_model, &QAbstractItemModel::modelReset, this, &QvoScreen::syncOrderCards);
    connect(_model, &QAbstractItemModel::layoutChanged, this, &QvoScreen::syncOrderCards);
    _list->setResizeMode(QListView::Adjust);
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _list->setFrameShape(QFrame::NoFrame);
    // Room for several cards at once; the page scrolls to it.
    _list->setMinimumHeight(440);
    lists->addWidget(_list, 1);

    auto* pager = new QHBoxLayout();
    pager->addStretch();
    _previous = new QPushButton(_lists);
    _previous->setObjectName(QStringLiteral("qvo-link-previous"));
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
    column->addWidget(_lists, 1);
}

void QvoScreen::refreshView() {
    if (_cardLanguage != AppStrings::language()) {
        syncOrderCards();
    }
    const bool permitted = allowed();
    _ownerNotice->setVisible(!permitted);
    _content->setVisible(permitted);
    if (auto* scroll = findChild<QScrollArea*>(QStringLiteral("qvo-link-scroll"))) {
        scroll->setVisible(permitted);
    }
    setShown(_ownerNotice, t("Connectez-vous avec le propriétaire pour gérer la liaison Solbury."));
    if (!permitted) {
        return;
    }
    for (auto* item : _content->findChildren<QLabel*>()) {
        const QVariant french = item->property("french");
        if (french.isValid()) {
            setShown(item, AppStrings::text(french.toString()));
        }
    }
    const nlohmann::json status = _status.value_or(nlohmann::json::object());
    const bool reachable = _controller.serverOk() && _controller.client() != nullptr;

    const auto& profile = qvoMember(status, "store_profile");
    _identity->setShopProfile(profile.is_object() && !qvoMember(profile, "name").is_null()
                                  ? std::optional<nlohmann::json>(profile)
                                  : std::nullopt);
    _reconnect->setVisible(!reachable);

    std::optional<QString> warning = _error;
    if (!warning && qvoMember(status, "last_error").is_string()) {
        warning = QString::fromStdString(qvoMember(status, "last_error").get<std::string>());
    }
    QPalette palette = _warning->palette();
    palette.setColor(QPalette::WindowText, currentTheme().error);
    _warning->setPalette(palette);
    _warning->setVisible(warning.has_value());
    setShown(_warning, warning ? AppStrings::text(*warning) : QString());
    _noticeLabel->setVisible(_notice.has_value());
    setShown(_noticeLabel, _notice.value_or(QString()));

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
    setShown(_lastImport, (_acting || running())
                              ? t("Synchronisation en cours…")
                              : AppStrings::format("Dernier import : {0}",
                                                   {AppStrings::text(qvoLinkDate(qvoMember(status, "last_success")))}));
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
    _syncButton->setEnabled(reachable && !_acting && !running());
    _disconnectButton->setText(t("Déconnecter"));
    _disconnectButton->setEnabled(reachable && !_acting);
    _resetButton->setText(t("Effacer et resynchroniser"));
    _resetButton->setEnabled(reachable && !_acting && !running() && !_loading);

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
    _totalLabel->setVisible(orders && _total.has_value());
    if (_total) {
        setShown(_totalLabel, AppStrings::format("{0} commande(s) correspondant aux filtres", {qint64(*_total)}));
    }
    _progress->setVisible(_loading && !_quiet);
    const bool none = _model->rowCount() == 0 && !_loading;
    _empty->setVisible(none);
    setShown(_empty, orders ? t("Aucune commande ne correspond aux filtres.")
                            : t("Aucune donnée importée dans cette rubrique."));
    _list->setVisible(_model->rowCount() > 0);
    _previous->setText(t("Précédent"));
    _previous->setEnabled(_page > 1 && !_loading);
    setShown(_pageLabel, AppStrings::format("Page {0}", {qint64(_page)}));
    _next->setText(t("Suivant"));
    _next->setEnabled(_hasMore && !_loading);
}

} // namespace tlr
