/*
 * Shows who the shop is: a badge or logo beside the shop name and, when marketplace data exists, a
 * platform line and possibly a store line. rebuild gathers the data from the given profile or else
 * from the controller, decides what is visible and stores the full texts; fitTexts then cuts those
 * texts to the current width. rebuild runs at construction, on the controller's changed signal and
 * when the profile is replaced, while a resize repeats just the fitting. The full texts stay in
 * _nameText and _storeText, so widening the widget brings cut words back.
 */
#include "tellaro_app/base/widgets/shop_identity.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/product_images.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/store_controller.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QVBoxLayout>

#include <exception>

namespace tlr {
namespace {

// At most `lines` lines of `width`, the last one cut with an ellipsis when the text goes on.
QString elideLines(const QString& text, const QFont& font, int width, int lines) {
    // Without a usable width there is nothing to wrap to, so the text comes back whole.
    if (width <= 0) {
        return text;
    }
    const QFontMetrics metrics(font);
    QTextLayout layout(text, font);
    layout.beginLayout();
    QStringList out;
    int count = 0;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(width);
        ++count;
        // The last permitted line takes all the remaining text and elides it. With two lines
        // allowed, text that would need three ends its second line in an ellipsis, while a
        // remainder that fits is returned uncut.
        if (count == lines) {
            out << metrics.elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
            break;
        }
        out << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return out.join(QLatin1Char('\n'));
}

QPixmap shopBadge(int size) {
    const CorvelTheme& theme = currentTheme();
    const qreal scale = 2.0;
    // Drawn at twice the size and tagged with that ratio at the end: a size of 40 gives an 80 by
    // 80 pixmap shown as 40 by 40, while the drawing code keeps using logical units.
    QPixmap pixmap(int(size * scale), int(size * scale));
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    QColor fill = theme.primary;
    fill.setAlphaF(0.14);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(QRectF(0, 0, size, size));
    // A shop front: awning, front and door.
    p.translate(size / 2.0 - 11, size / 2.0 - 11);
    p.setPen(QPen(theme.primary, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(4, 10, 14, 9));
    p.drawLine(QPointF(3, 10), QPointF(19, 10));
    p.drawLine(QPointF(5, 4), QPointF(17, 4));
    p.drawLine(QPointF(5, 4), QPointF(3, 10));
    p.drawLine(QPointF(17, 4), QPointF(19, 10));
    p.drawRect(QRectF(9, 13, 4, 6));
    // The painter must be finished before the pixmap is altered and returned.
    p.end();
    pixmap.setDevicePixelRatio(scale);
    return pixmap;
}

QLabel* textLabel(QWidget* parent, const char* objectName, int size, QFont::Weight weight) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setTextFormat(Qt::PlainText);
    label->setFont(corvelFont(size, weight));
    label->setAlignment(startEdge() | Qt::AlignVCenter);
    // Ignored lets the layout squeeze the label below its text width, so a long name cannot widen
    // the parent; fitTexts cuts the text to match.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return label;
}

} // namespace

ShopIdentity::ShopIdentity(StoreController& controller, std::optional<nlohmann::json> shopProfile, QWidget* parent)
    : QWidget(parent), _controller(&controller), _profile(std::move(shopProfile)) {
    setObjectName(QStringLiteral("shop-identity"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* badge = new QLabel(this);
    badge->setObjectName(QStringLiteral("shop-identity-badge"));
    badge->setFixedSize(kPicture, kPicture);
    badge->setPixmap(shopBadge(kPicture));
    _badge = badge;
    row->addWidget(_badge, 0, Qt::AlignVCenter);
    _logo = new StoredProductImage(&controller, std::nullopt, kPicture, kPicture, std::nullopt, false, this);
    _logo->setObjectName(QStringLiteral("shop-identity-logo"));
    _logo->setFixedSize(kPicture, kPicture);
    row->addWidget(_logo, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    _name = textLabel(this, "shop-identity-name", 14, QFont::Bold);
    _platform = textLabel(this, "shop-identity-platform", 11, QFont::Normal);
    _store = textLabel(this, "shop-identity-store", 11, QFont::Normal);
    QPalette muted = _platform->palette();
    muted.setColor(QPalette::WindowText, currentTheme().onSurfaceVariant);
    _platform->setPalette(muted);
    _store->setPalette(muted);
    column->addWidget(_name);
    column->addWidget(_platform);
    column->addWidget(_store);
    row->addLayout(column, 1);
    // Comes after the widgets are made, since rebuild uses each of them without a null check.
    rebuild();
    connect(&controller, &StoreController::changed, this, &ShopIdentity::rebuild);
}

// A given profile takes the place of the controller's marketplace shop, and std::nullopt returns
// to the controller's. A profile holding JSON null counts as given and hides the marketplace
// lines.
void ShopIdentity::setShopProfile(std::optional<nlohmann::json> shopProfile) {
    _profile = std::move(shopProfile);
    rebuild();
}

QString ShopIdentity::storeLine() const {
    // isHidden reports the line's own setting, so the answer holds even while the window is not on
    // screen. The text returned is the uncut one.
    return _store->isHidden() ? QString() : _storeText;
}

bool ShopIdentity::marketplaceLine() const {
    return !_platform->isHidden();
}

void ShopIdentity::rebuild() {
    if (!_controller) {
        return;
    }
    // A plain value, null for "no marketplace shop": an optional one moved into here makes an optimised build
    // warn about members it cannot prove set.
    nlohmann::json shop = _profile ? *_profile : nlohmann::json();
    if (!_profile) {
        try {
            if (auto platform = _controller->platformShop()) {
                shop = std::move(*platform);
            }
        } catch (const std::exception&) {
            // A marketplace block the bootstrap carries malformed names nothing: the shop name stands alone.
            shop = nullptr;
        }
    }
    // Whatever is not an object, such as a string or an array, is treated as having no marketplace
    // shop.
    if (!shop.is_object()) {
        shop = nullptr;
    }
    const bool hasShop = shop.is_object();
    QString shopName;
    try {
        shopName = _controller->shopName();
    } catch (const std::exception&) {
        // A shop block that is not an object names nothing: the default name, as every other reader shows.
        shopName = QString::fromUtf8(TLR_TR("Ma boutique"));
    }
    // The controller's shop name is the fallback when the marketplace shop has no string under
    // "name".
    QString name = shopName;
    std::optional<QString> hash;
    if (hasShop) {
        const auto own = shop.find("name");
        if (own != shop.end() && own->is_string()) {
            name = QString::fromStdString(own->get<std::string>());
        }
        const auto logo = shop.find("logo");
        if (logo != shop.end() && logo->is_object()) {
            const auto value = logo->find("hash");
            if (value != logo->end() && value->is_string()) {
                hash = QString::fromStdString(value->get<std::string>());
            }
        }
    }
    _nameText = name;
    _storeText = t("Magasin") + labelColon() + shopName;
    // Badge and logo exclude each other: a shop without a logo hash gets the badge, one with a
    // hash gets the logo, and with no marketplace shop neither is shown.
    _badge->setVisible(hasShop && !hash);
    _logo->setVisible(hasShop && hash.has_value());
    if (_logo->hash() != hash) {
        _logo->setHash(hash);
    }
    _logo->setLabel(AppStrings::format("Logo de {0}", {name}));
    _platform->setVisible(hasShop);
    const QString platform = t("Boutique Solbury");
    if (_platform->text() != platform) {
        _platform->setText(platform);
    }
    // The store line appears just when it adds something: "Nord" on the marketplace and "Depot" in
    // the store shows it, while equal names hide it.
    _store->setVisible(hasShop && shopName != name);
    // Must follow the visibility changes, because the width left for text depends on whether a
    // picture is shown.
    fitTexts();
}

void ShopIdentity::fitTexts() {
    // The 10 is the row spacing set in the constructor; the two have to change together.
    // isVisibleTo(this) gives the right answer before the widget itself is shown.
    const int pictureWidth = (_badge->isVisibleTo(this) || _logo->isVisibleTo(this)) ? kPicture + 10 : 0;
    const int width = std::max(0, this->width() - pictureWidth);
    const QString name = elideLines(_nameText, _name->font(), width, 2);
    // Compared before setting, because a new text triggers a layout pass that can lead back here
    // through resizeEvent.
    if (_name->text() != name) {
        _name->setText(name);
    }
    const QString store = elideLines(_storeText, _store->font(), width, 2);
    if (_store->text() != store) {
        _store->setText(store);
    }
    const QString tip = plainToolTip(_nameText);
    if (toolTip() != tip) {
        setToolTip(tip);
    }
}

QSize ShopIdentity::sizeHint() const {
    // Independent of the texts, so a longer shop name does not ask the parent for more room.
    return {200, kPicture};
}

void ShopIdentity::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitTexts();
}

} // namespace tlr
