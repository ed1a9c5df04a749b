#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <nlohmann/json.hpp>
#include <optional>

class QLabel;

namespace tlr {

class StoreController;
class StoredProductImage;

// The block that names the shop: for a shop linked to the marketplace, its logo (from the register's own image
// store, never fetched) or a shop-front badge, its marketplace name, "Boutique Solbury" and, when the
// register's shop is named otherwise, "Magasin : <shop name>"; without a marketplace shop, the shop name alone.
// Follows the controller's notifications; a profile given by its user (a marketplace screen) stands in for the
// controller's marketplace shop.
class ShopIdentity : public QWidget {
    Q_OBJECT

public:
    static constexpr int kPicture = 46;

    ShopIdentity(StoreController& controller, std::optional<nlohmann::json> shopProfile = std::nullopt,
                 QWidget* parent = nullptr);

    void setShopProfile(std::optional<nlohmann::json> shopProfile);

    // The name shown (whole, before any ellipsis).
    QString name() const { return _nameText; }
    // The "Magasin : …" line, empty when not shown.
    QString storeLine() const;
    bool marketplaceLine() const;
    // The logo, none unless a logo hash is known; the badge shows when there is a marketplace shop without one.
    StoredProductImage* logo() const { return _logo; }
    QWidget* badge() const { return _badge; }

    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    void fitTexts();

    QPointer<StoreController> _controller;
    std::optional<nlohmann::json> _profile;
    QString _nameText;
    QString _storeText;
    StoredProductImage* _logo = nullptr;
    QWidget* _badge = nullptr;
    QLabel* _name = nullptr;
    QLabel* _platform = nullptr;
    QLabel* _store = nullptr;
};

} // namespace tlr
