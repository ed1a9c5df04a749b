// The block that names the shop: the marketplace lines, the logo from the register's own images or the badge.

#include "controller_access.h"
#include "sign_in_fixture.h"

#include "tellaro_app/base/widgets/product_images.h"
#include "tellaro_app/base/widgets/shop_identity.h"

using namespace tlr;
using namespace tlr::test;
using Access = StoreControllerTestAccess;
using nlohmann::json;

namespace {

class ShopIdentityTest : public SignInTest {
protected:
    void SetUp() override {
        SignInTest::SetUp();
        make();
    }
};

TEST_F(ShopIdentityTest, NamesTheShopWithItsMarketplaceLines) {
    // Without marketplace shop: the shop name alone.
    Access::shellBootstrap(*controller, {{"shop", {{"name", "Boutique Kaboré"}}}});
    ShopIdentity alone(*controller);
    const QString shopName = controller->shopName();
    EXPECT_EQ(alone.name(), shopName);
    EXPECT_FALSE(alone.marketplaceLine());
    EXPECT_TRUE(alone.storeLine().isEmpty());
    EXPECT_TRUE(alone.badge()->isHidden());
    EXPECT_TRUE(alone.logo()->isHidden());

    // A marketplace profile named like the shop: no "Magasin : " line; no logo hash: the badge.
    ShopIdentity same(*controller, json{{"name", shopName.toStdString()}, {"logo", "not an object"}});
    EXPECT_TRUE(same.marketplaceLine());
    EXPECT_TRUE(same.storeLine().isEmpty());
    EXPECT_FALSE(same.badge()->isHidden());
    EXPECT_TRUE(same.logo()->isHidden());

    // Another name adds the shop's; a logo hash shows the stored picture, never fetched.
    const std::string hash(64, 'a');
    ShopIdentity other(*controller, json{{"name", "Kaboré en ligne"}, {"logo", {{"hash", hash}}}});
    EXPECT_EQ(other.name(), QString::fromUtf8("Kaboré en ligne"));
    EXPECT_EQ(other.storeLine(), QStringLiteral("Magasin : ") + shopName);
    EXPECT_FALSE(other.logo()->isHidden());
    EXPECT_TRUE(other.badge()->isHidden());
    EXPECT_EQ(other.logo()->hash(), QString::fromStdString(hash));
    EXPECT_FALSE(other.logo()->fetch());
    EXPECT_EQ(other.logo()->imageSize(), QSizeF(46, 46));
    // The store line in the interface's language, with its own colon.
    for (const auto& [language, line] : {std::pair{AppLanguage::en, "Store: "}, std::pair{AppLanguage::ar, "المتجر: "}}) {
        AppStrings::select(language);
        other.setShopProfile(json{{"name", "Kaboré en ligne"}});
        EXPECT_EQ(other.storeLine(), QString::fromUtf8(line) + shopName);
    }
    AppStrings::select(AppLanguage::fr);

    // A name that is not a text falls back to the shop name.
    ShopIdentity unnamed(*controller, json{{"name", 12}});
    EXPECT_EQ(unnamed.name(), shopName);
    EXPECT_TRUE(unnamed.storeLine().isEmpty());
}

} // namespace

namespace {

// A bootstrap whose shop block is not an object names nothing: the block shows the default name, and a
// notification of the controller (which rebuilds it) never throws out of the slot.
TEST_F(ShopIdentityTest, AShopBlockThatIsNotAnObjectShowsTheDefaultName) {
    for (const json& shop : {json::array(), json("Boutique"), json(12), json(true)}) {
        SCOPED_TRACE(shop.dump());
        Access::shellBootstrap(*controller, {{"shop", shop}});
        ShopIdentity block(*controller);
        EXPECT_EQ(block.name(), QString::fromUtf8("Ma boutique"));
        Q_EMIT controller->changed();
        EXPECT_EQ(block.name(), QString::fromUtf8("Ma boutique"));
    }
}

} // namespace
