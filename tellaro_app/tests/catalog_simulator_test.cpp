// The catalogue's writes end to end against the store simulator process: each of the eight commands sent
// from the screens' flows shows after its refresh, and a receipt whose reply was lost after the shop applied
// it counts once when repeated, after signing in again and after a restart of the register.

#include "sign_in_fixture.h"
#include "simulator_run.h"
#include "test_domain.h"

#include "tellaro_app/screens/catalog/catalog_screen.h"
#include "tellaro_app/screens/catalog/categories_screen.h"
#include "tellaro_app/screens/catalog/local_product_image.h"
#include "tellaro_app/screens/catalog/product_barcode_field.h"
#include "tellaro_app/screens/catalog/product_dialogs.h"

#include "test_support/fault_proxy.h"

#include "tlr_domain/json_member.h"

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QLineEdit>

#include <deque>

namespace tlr::test {
namespace {

using nlohmann::json;

// Drives the real product and category dialogs against a running store simulator, with a scripted
// object answering the prompts a user would see. Each test starts with signIn, which builds, pairs
// and logs in the controller. A step then loads the next answers into the shared dialogs object,
// awaits the flow, lets idle wait for the refresh, and reads the product back by name from the
// controller's catalogue. The lost-reply test puts a fault proxy between controller and simulator,
// and the scan test adds a second client that plays the phone.
class Scripted : public ProductDialogs {
public:
    // Answers are taken from the front, one per textPrompt, so they must be queued in the order
    // the flow asks: for a receipt, {"5", "Livraison"} gives the quantity first and the reason
    // second. Once the queue is empty, a prompt gets nullopt.
    std::deque<std::optional<QString>> texts;
    // editPrice hands this back unchanged, so the test supplies the whole body, operation_id and
    // variant_id included. It is not consumed: a second price flow would get the same body again.
    std::optional<json> price;
    std::optional<std::vector<std::string>> categories;

    QCoro::Task<std::optional<QString>> textPrompt(QPointer<QWidget>, QString, QString, QString) override {
        std::optional<QString> answer;
        if (!texts.empty()) {
            answer = texts.front();
            texts.pop_front();
        }
        co_return answer;
    }
    // Confirmations are accepted and choices take index 0, so a flow runs through without a window
    // waiting for input.
    QCoro::Task<bool> confirm(QPointer<QWidget>, QString, QString, QString) override { co_return true; }
    QCoro::Task<std::optional<int>> choose(QPointer<QWidget>, QString, std::vector<QString>) override { co_return 0; }
    QCoro::Task<std::optional<json>> editPrice(QPointer<QWidget>, json) override { co_return price; }
    QCoro::Task<std::optional<std::vector<std::string>>> chooseCategories(QPointer<QWidget>, StoreController&,
                                                                          std::set<std::string>) override {
        co_return categories;
    }
};

class CatalogueAgainstTheSimulatorTest : public SignInTest {
protected:
    // The image chooser is set through a free function and would outlive the test, so it is
    // cleared first. The widgets go next, because dialogs parented to host hold a reference to the
    // controller. Deletions they postponed are then carried out before the base class takes down
    // the rest.
    void TearDown() override {
        setImageFileChooser({});
        host.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SignInTest::TearDown();
    }
    // The address is separate from the simulator so that a test can route the register through a
    // proxy, while the pairing code, pin and credentials still come from the simulator itself. The
    // returned reference points into the fixture's controller and ends with it.
    StoreController& signIn(SimulatorRun& simulator, const QString& address) {
        // Clients made for a network name reach the simulator on the loopback address.
        StoreControllerServices s = services();
        s.clientFactory = [](const QString& to, const QString& pin) {
            return std::make_unique<StoreClient>(loopbackForTestDomain(to), pin);
        };
        controller = std::make_unique<StoreController>(std::move(s));
        auto& c = *controller;
        // Each step is awaited before the next starts: pairing ties the register to the server at
        // the given address, and the login then runs on that pairing.
        awaitTask(c.initialize());
        awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), address));
        awaitTask(c.login(simulator.username(), simulator.password()));
        // An ASSERT cannot be used here, since it returns without a value and this method returns
        // a reference.
        EXPECT_TRUE(c.session());
        return c;
    }
    // Returns a copy of the first product with that name, so the caller's JSON stays valid when a
    // later refresh replaces the catalogue. Tests call it again after each command to see the new
    // state.
    std::optional<json> named(StoreController& c, const std::string& name) {
        for (const auto& p : c.catalog()) {
            if (p.name() == name) {
                return p.json();
            }
        }
        return std::nullopt;
    }
    void idle(StoreController& c) {
        // Both flags matter: a command can be over while the catalogue refresh that shows its
        // effect is still running. On a timeout the ASSERT records a failure and leaves this
        // helper only; the calling test goes on.
        ASSERT_TRUE(waitUntil([&] { return !c.busy() && !c.refreshing(); }));
    }
    std::vector<std::string> localCategories(StoreController& c) {
        std::vector<std::string> ids;
        for (const auto& category : c.categories()) {
            if (textMember(category, "origin") == "local") {
                ids.push_back(textMember(category, "id"));
            }
        }
        return ids;
    }

    std::unique_ptr<QWidget> host = std::make_unique<QWidget>();
    std::shared_ptr<Scripted> dialogs = std::make_shared<Scripted>();
};

TEST_F(CatalogueAgainstTheSimulatorTest, EachCommandFromTheScreensShowsAfterItsRefresh) {
    SimulatorRun simulator(path("simulator"));
    auto& c = signIn(simulator, simulator.url());
    ASSERT_TRUE(c.can(QStringLiteral("catalog.manage")));
    host->show();

    // A local product with a picture and two categories.
    QImage picture(300, 200, QImage::Format_RGB32);
    picture.fill(QColor(0x2a, 0x7f, 0xd4));
    ASSERT_TRUE(picture.save(path("photo.png")));
    // The path is passed to the inner coroutine as a parameter because parameters are copied into
    // the coroutine's frame. A capture would live in the lambda object, which can be gone by the
    // time a suspended coroutine resumes.
    setImageFileChooser([file = path("photo.png")](QPointer<QWidget>) -> QCoro::Task<std::optional<QString>> {
        return [](QString chosen) -> QCoro::Task<std::optional<QString>> {
            co_return chosen;
        }(file);
    });
    const std::vector<std::string> local = localCategories(c);
    // Guards the indexing of local[0] and local[1] below.
    ASSERT_GE(local.size(), 2u);
    // The dialog may delete itself once closed. The QPointer then turns null, which the wait after
    // save accepts as closed, just like a hidden dialog.
    QPointer<AddProductDialog> add = new AddProductDialog(c, dialogs, host.get());
    add->show();
    add->nameField()->setText(QStringLiteral("Savon noir artisanal"));
    add->priceField()->setText(QStringLiteral("1 500"));
    add->costField()->setText(QStringLiteral("600"));
    add->setCategoryIds({local[0], local[1]});
    add->chooseImage();
    // The picture is loaded asynchronously, so the save has to wait until the dialog holds it.
    ASSERT_TRUE(waitUntil([&] { return add->image().has_value(); })) << add->errorText().toStdString();
    add->save();
    ASSERT_TRUE(waitUntil([&] { return add.isNull() || !add->isVisible(); }, std::chrono::seconds(20)))
        << (add ? add->errorText().toStdString() : std::string());
    idle(c);
    const std::optional<json> made = named(c, "Savon noir artisanal");
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->at("categories").size(), 2u);
    // The hash comes from the refreshed product, so loading the image by it shows that the picture
    // was stored and can be fetched, not merely that the form accepted it.
    const std::string hash = made->at("images").at(0).at("hash");
    EXPECT_TRUE(awaitTask(c.loadProductImage(QString::fromStdString(hash), true)).has_value());
    const json product = *made;

    // Price, receipt, quota, state and archive through the menu flows.
    dialogs->price = json{{"operation_id", newId()},
                          {"variant_id", product.at("variant_id")},
                          {"unit_price_xof", 1750},
                          {"unit_cost_xof", 650}};
    awaitTask(priceDialog(host.get(), &c, product, dialogs));
    idle(c);
    EXPECT_EQ(named(c, "Savon noir artisanal")->at("unit_price_xof"), 1750);
    // Quantities are typed in units and kept in thousandths: 5 becomes 5000 in physical_milli, and
    // the quota of 2 below becomes 2000 in reserved_milli.
    dialogs->texts = {QStringLiteral("5"), QStringLiteral("Livraison")};
    awaitTask(stockDialog(host.get(), &c, *named(c, "Savon noir artisanal"), dialogs));
    idle(c);
    EXPECT_EQ(named(c, "Savon noir artisanal")->at("physical_milli"), 5000);
    dialogs->texts = {QStringLiteral("2")};
    awaitTask(quotaDialog(host.get(), &c, *named(c, "Savon noir artisanal"), dialogs));
    idle(c);
    EXPECT_EQ(named(c, "Savon noir artisanal")->at("reserved_milli"), 2000);
    awaitTask(productStateDialog(host.get(), &c, *named(c, "Savon noir artisanal"), dialogs));
    idle(c);
    EXPECT_EQ(named(c, "Savon noir artisanal")->at("active"), false);
    awaitTask(archiveProductDialog(host.get(), &c, *named(c, "Savon noir artisanal"), dialogs));
    idle(c);
    // An archived product stays in the controller's catalogue with desktop_hidden set, which is
    // why named still finds it here and in the category change below.
    EXPECT_EQ(named(c, "Savon noir artisanal")->at("desktop_hidden"), true);

    // A new category, then the product's categories changed to it.
    CategoryEditorDialog editor(c, std::nullopt, host.get());
    editor.show();
    editor.nameField()->setText(QStringLiteral("Savonnerie"));
    editor.save();
    ASSERT_TRUE(waitUntil([&] { return !editor.isVisible(); }, std::chrono::seconds(20)))
        << editor.errorText().toStdString();
    idle(c);
    std::string created;
    // The editor does not hand back the new id, so it is looked up by name in the refreshed list.
    for (const auto& category : c.categories()) {
        if (textMember(category, "name") == "Savonnerie") {
            created = textMember(category, "id");
        }
    }
    ASSERT_FALSE(created.empty());
    // The chooser is passed in as a function and answers with the new category alone. The returned
    // list replaces the old one rather than adding to it: the product goes from two categories to
    // one.
    awaitTask(editProductCategories(host.get(), &c, *named(c, "Savon noir artisanal"),
                                    [created](QPointer<QWidget>, QPointer<StoreController>, std::set<std::string>) {
                                        return
                                            [](std::string id) -> QCoro::Task<std::optional<std::vector<std::string>>> {
                                                co_return std::vector<std::string>{id};
                                            }(created);
                                    }));
    idle(c);
    const json categories = named(c, "Savon noir artisanal")->at("categories");
    ASSERT_EQ(categories.size(), 1u);
    EXPECT_EQ(categories[0].at("name"), "Savonnerie");
}

TEST_F(CatalogueAgainstTheSimulatorTest, AReceiptWhoseReplyWasLostCountsOnceAndARepeatIsTheNextDelivery) {
    SimulatorRun simulator(path("simulator"));
    FaultProxy proxy(QUrl(simulator.url()).port());
    // The register is paired with the proxy's address, so its requests pass through the proxy and
    // can lose their replies.
    auto& c = signIn(simulator, QString::fromStdString(proxy.url()));
    host->show();
    ASSERT_EQ(c.serverAddress(), QString::fromStdString(proxy.url()));
    const std::string name = std::string(c.catalog().front().name());
    const std::int64_t before = named(c, name)->at("physical_milli").get<std::int64_t>();

    // The relay spots the receipt by its size (a long reason); the shop applies it, and its replies (to the
    // resends too) never reach the register.
    const QString reason = QStringLiteral("Livraison ") + QString(1100, u'x');
    proxy.arm(FaultProxy::Fault::DropReply, 10);
    dialogs->texts = {QStringLiteral("3"), reason};
    awaitTask(stockDialog(host.get(), &c, *named(c, name), dialogs));
    // Without a dropped reply the counts below would prove nothing about lost answers.
    EXPECT_GE(proxy.faultsFired(), 1) << proxy.connections();
    idle(c);
    EXPECT_TRUE(c.error().has_value()) << "the lost answer is reported";
    proxy.arm(FaultProxy::Fault::None);
    // The lost server ended the session: the employee signs in again and records the next delivery of the same
    // quantity, which counts as well.
    awaitTask(c.login(simulator.username(), simulator.password()));
    idle(c);
    dialogs->texts = {QStringLiteral("3"), reason};
    awaitTask(stockDialog(host.get(), &c, *named(c, name), dialogs));
    idle(c);
    // The first receipt adds 3000 although its reply was lost, and the second adds 3000 more. Had
    // a resend been counted again, the total would be above 6000; had the second been taken for a
    // repeat, it would be 3000.
    EXPECT_EQ(named(c, name)->at("physical_milli"), before + 6000) << "each receipt counted once";

    // The same with a restart of the register between the lost reply and the repeat.
    proxy.arm(FaultProxy::Fault::DropReply, 10);
    dialogs->texts = {QStringLiteral("4"), reason};
    awaitTask(stockDialog(host.get(), &c, *named(c, name), dialogs));
    idle(c);
    proxy.arm(FaultProxy::Fault::None);
    // The reference c ends here; from now on only again is used. No pair call follows, so the
    // login relies on the pairing kept from the first controller.
    closeController();
    auto& again = make();
    awaitTask(again.initialize());
    awaitTask(again.login(simulator.username(), simulator.password()));
    idle(again);
    dialogs->texts = {QStringLiteral("4"), reason};
    awaitTask(stockDialog(host.get(), &again, *named(again, name), dialogs));
    idle(again);
    // Starting from before + 6000, the receipt with the lost reply adds 4000 and the one after the
    // restart another 4000.
    EXPECT_EQ(named(again, name)->at("physical_milli"), before + 14000);
}

TEST_F(CatalogueAgainstTheSimulatorTest, APairedPhonesScanFillsTheFocusedBarcodeField) {
    SimulatorRun simulator(path("simulator"));
    auto& c = signIn(simulator, simulator.url());
    ASSERT_TRUE(c.scanCompanion().supportsBarcodeEntry());
    // The phone reaches the server by a network name, never by the loopback address.
    awaitTask(c.scanCompanion().createPairing(testDomainAddress(simulator.url())));
    ASSERT_TRUE(c.scanCompanion().pairing());
    // The phone is a client of its own, with its own device token. The token comes from the
    // pairing reply and must be set before the scan is posted.
    StoreClient phone(simulator.url(), simulator.pin());
    const json paired = awaitTask(
        phone.post(QStringLiteral("/scan/phone/pair"),
                   {{"pairing_code", c.scanCompanion().pairing()->pairingCode}, {"name", "Téléphone de Awa"}}));
    phone.setDeviceToken(paired.at("token").get<std::string>());

    auto* dialog = new AddProductDialog(c, dialogs, host.get());
    dialog->show();
    // A field gets keyboard focus only in the active window, and the barcode field attaches itself
    // as scan target through that focus. The events are processed so that this has happened before
    // the check.
    QApplication::setActiveWindow(dialog);
    dialog->barcodeField()->field()->setFocus();
    QCoreApplication::processEvents();
    ASSERT_TRUE(dialog->barcodeField()->targetAttached());
    // The register listens, the phone scans, the register takes the code on its next exchange.
    awaitTask(c.scanCompanion().pulse());
    awaitTask(phone.post(QStringLiteral("/scan/phone/scans"),
                         {{"device_id", paired.at("device_id")}, {"id", newId()}, {"code", "6190000099999"}}));
    // Each try makes one more exchange, because the code reaches the field only through a pulse
    // that runs after the scan was posted.
    ASSERT_TRUE(waitUntil([&] {
        awaitTask(c.scanCompanion().pulse());
        return dialog->barcodeField()->text() == QStringLiteral("6190000099999");
    }));
    // Deleted by hand while the controller it refers to is still alive.
    delete dialog;
}

} // namespace
} // namespace tlr::test
