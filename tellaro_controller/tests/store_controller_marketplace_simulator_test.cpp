// The controller's thumbnail caches against the store simulator process: product and media thumbnails are
// downloaded and verified, come from the sealed tier after a new sign-in of the same employee, a reply for
// another binding gives nothing, and a product or media the marketplace no longer holds is withdrawn alone.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tlr_contracts/crypto.h"

#include <QFile>

namespace tlr::test {
namespace {

// Signs a controller in against a simulator process, then builds marketplace pages by hand from
// the link file found in the simulator's directory. A page goes first to thumbnailsFor or
// mediaThumbnailsFor, which gives the cache, then to that cache's accept, and only then is load
// asked for an image. The page builders and reference makers all read `link`, which signIn fills,
// so signIn must come before them. The simulator is held by pointer so that a test can stop it or
// start it again with other options.
class ThumbnailsAgainstTheSimulatorTest : public SignInTest {
protected:
    StoreController& signIn() {
        auto& c = make();
        awaitTask(c.initialize());
        awaitTask(c.pair(simulator->pairingCode(), QStringLiteral("Caisse 01"), simulator->pin(), simulator->url()));
        awaitTask(c.login(simulator->username(), simulator->password()));
        EXPECT_TRUE(c.session());
        QFile file(QDir(path("simulator")).filePath(QStringLiteral("marketplace_link.json")));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        // If the file could not be opened, the text is empty and parse throws, so the test ends
        // here and does not go on with an empty link.
        link = nlohmann::json::parse(file.readAll().toStdString());
        return c;
    }

    // An empty `binding` stands for the linked one; a test passes another to make the page
    // disagree with the simulator. Both id lists stay empty, so the page itself withdraws nothing
    // and a reference that becomes invalid does so through a refused load.
    nlohmann::json productPage(const std::vector<ProductThumbnailRef>& refs, std::string binding = {}) const {
        nlohmann::json items = nlohmann::json::array();
        for (const auto& ref : refs) {
            items.push_back({{"id", ref.productId()}, {"image_id", ref.imageId()}, {"thumbnail", ref.toJson()}});
        }
        return {{"items", items},
                {"thumbnail_protocol", 1},
                {"vendor_id", link.at("vendor_id")},
                {"cache_binding", binding.empty() ? link.at("cache_binding").get<std::string>() : binding},
                {"checked_ids", nlohmann::json::array()},
                {"deleted_ids", nlohmann::json::array()}};
    }
    nlohmann::json mediaPage(const std::vector<MediaThumbnailRef>& refs) const {
        nlohmann::json items = nlohmann::json::array();
        for (const auto& ref : refs) {
            items.push_back(
                {{"id", ref.mediaId()}, {"available", true}, {"preview", true}, {"thumbnail", ref.toJson()}});
        }
        return {{"items", items},
                {"media_thumbnail_protocol", 1},
                {"vendor_id", link.at("vendor_id")},
                {"cache_binding", link.at("cache_binding")},
                {"checked_ids", nlohmann::json::array()},
                {"deleted_ids", nlohmann::json::array()}};
    }
    ProductThumbnailRef product(std::size_t i) const {
        return ProductThumbnailRef::fromJson(link.at("products").at(i));
    }
    MediaThumbnailRef media(std::size_t i) const { return MediaThumbnailRef::fromJson(link.at("media").at(i)); }
    // The view is built with the array's size, since image bytes may contain zeros that would end
    // a C string early.
    static std::string hashOf(const QByteArray& bytes) {
        return crypto::toHex(crypto::sha256(std::string_view(bytes.constData(), std::size_t(bytes.size()))));
    }

    // Started while the test object is constructed, before SetUp runs, so path() has to work from
    // the base constructor on.
    std::unique_ptr<SimulatorRun> simulator = std::make_unique<SimulatorRun>(path("simulator"));
    nlohmann::json link;
};

TEST_F(ThumbnailsAgainstTheSimulatorTest, ThumbnailsDownloadAndComeSealedAfterANewSignIn) {
    auto& c = signIn();
    const auto first = product(0);
    const auto second = product(1);
    const auto preview = media(0);
    auto products = awaitTask(c.thumbnailsFor(productPage({first, second})));
    awaitTask(products->accept(productPage({first, second})));
    const auto image = awaitTask(products->load(first));
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(hashOf(*image), first.version());
    auto previews = awaitTask(c.mediaThumbnailsFor(mediaPage({preview})));
    awaitTask(previews->accept(mediaPage({preview})));
    const auto previewImage = awaitTask(previews->load(preview));
    ASSERT_TRUE(previewImage.has_value());
    EXPECT_EQ(hashOf(*previewImage), preview.version());

    c.logout();
    awaitTask(c.login(simulator->username(), simulator->password()));
    auto renewed = awaitTask(c.thumbnailsFor(productPage({first, second})));
    auto renewedMedia = awaitTask(c.mediaThumbnailsFor(mediaPage({preview})));
    // A different object, so what it gives later cannot come from the memory of the cache used
    // before the sign-out.
    ASSERT_NE(renewed, products);
    awaitTask(renewed->accept(productPage({first, second})));
    awaitTask(renewedMedia->accept(mediaPage({preview})));
    // Without the server, only the sealed copies can answer.
    simulator.reset();
    EXPECT_EQ(awaitTask(renewed->load(first)), image);
    EXPECT_EQ(awaitTask(renewedMedia->load(preview)), previewImage);
    // The second product was accepted but never loaded, so no sealed copy exists. Its empty result
    // also shows that the simulator is really out of reach for the two loads above.
    EXPECT_FALSE(awaitTask(renewed->load(second)).has_value());
}

TEST_F(ThumbnailsAgainstTheSimulatorTest, AReplyForAnotherBindingGivesNothing) {
    auto& c = signIn();
    const auto first = product(0);
    // Well formed, so a cache is made for it, but not the binding the simulator answers with; the
    // image is then dropped on arrival.
    const std::string other(64, 'c');
    auto cache = awaitTask(c.thumbnailsFor(productPage({first}, other)));
    awaitTask(cache->accept(productPage({first}, other)));
    EXPECT_FALSE(awaitTask(cache->load(first)).has_value());
}

TEST_F(ThumbnailsAgainstTheSimulatorTest, AProductTheMarketplaceNoLongerHoldsIsWithdrawnAlone) {
    auto& c = signIn();
    const auto kept = product(0);
    // Only the product id is unknown to the simulator. The version is borrowed from a real product
    // so that the reference itself is well formed and the refusal comes from the server.
    const ProductThumbnailRef gone(99'999, 1, product(1).version(), "image/png");
    auto cache = awaitTask(c.thumbnailsFor(productPage({kept, gone})));
    awaitTask(cache->accept(productPage({kept, gone})));
    EXPECT_FALSE(awaitTask(cache->load(gone)).has_value());
    EXPECT_FALSE(cache->valid(gone));
    EXPECT_TRUE(cache->valid(kept));
    EXPECT_TRUE(awaitTask(cache->load(kept)).has_value());
}

TEST_F(ThumbnailsAgainstTheSimulatorTest, OnlyTheWithdrawCodeOfItsOwnKindWithdrawsAReference) {
    // Ends the first process before the second one starts in the same directory. The assignment
    // alone would start the new one while the old one still runs, as its right side is evaluated
    // first.
    simulator.reset();
    simulator = std::make_unique<SimulatorRun>(
        path("simulator"), QStringList{QStringLiteral("--thumbnail-refusal"), QStringLiteral("media_not_found")});
    auto& c = signIn();
    const auto preview = media(0);
    const auto first = product(0);
    auto previews = awaitTask(c.mediaThumbnailsFor(mediaPage({preview})));
    awaitTask(previews->accept(mediaPage({preview})));
    EXPECT_FALSE(awaitTask(previews->load(preview)).has_value());
    EXPECT_FALSE(previews->valid(preview));

    // A product thumbnail refused with the media code fails this time and stays known.
    auto products = awaitTask(c.thumbnailsFor(productPage({first})));
    awaitTask(products->accept(productPage({first})));
    EXPECT_FALSE(awaitTask(products->load(first)).has_value());
    // Here the refusal code belongs to the other kind, so the load is lost but the reference is
    // not, and a later load may try again.
    EXPECT_TRUE(products->valid(first));
}

} // namespace
} // namespace tlr::test
