// The sale screen on the offscreen platform, over a signed-in controller and the fake store server: the
// basket, its notices, the checkout refusals and a recorded sale with its receipt.

#include "pos_screen_fixture.h"

#include "tellaro_app/base/widgets/product_images.h"

namespace tlr {
namespace {

TEST_F(PosScreenTest, AddIncreaseDecreaseAndRemoveLines) {
    auto& s = open();
    tapTile(kVariantA);
    EXPECT_EQ(s.cartQuantity(kVariantA), 1000);
    EXPECT_TRUE(controller->hasSaleDraft());
    click(plus(kVariantA));
    EXPECT_EQ(s.cartQuantity(kVariantA), 2000);
    EXPECT_EQ(find<QLabel>(QStringLiteral("posTotal"))->text(), fcfa(1600));
    // 2 500 available: a third unit does not fit, basket counted.
    click(plus(kVariantA));
    EXPECT_EQ(s.cartQuantity(kVariantA), 2000);
    EXPECT_EQ(notice(), QStringLiteral("Produit 0a1b : quantité insuffisante. Disponible : 2.5, panier compris."));
    tapTile(kEmpty);
    EXPECT_EQ(notice(), QStringLiteral("Produit 3d4e : stock épuisé. Ajout à la vente impossible."));
    EXPECT_EQ(s.cartQuantity(kEmpty), 0);
    click(minus(kVariantA));
    EXPECT_EQ(s.cartQuantity(kVariantA), 1000);
    click(minus(kVariantA));
    EXPECT_TRUE(s.cart().empty());
    EXPECT_FALSE(controller->hasSaleDraft());
    EXPECT_NE(host->findChild<QWidget*>(QStringLiteral("posCartEmpty")), nullptr);
}

TEST_F(PosScreenTest, SearchFoldsCaseOverNameSkuAndBarcodeAndNeverOffersInactiveProducts) {
    open();
    nlohmann::json sku = product("5f6a7b8c-9d0e-4f1a-8b2c-4d5e6f7a8b9c", 1000);
    sku["sku"] = "ABC-77";
    nlohmann::json inactive = product("6a7b8c9d-0e1f-4a2b-9c3d-5e6f7a8b9c0d", 1000);
    inactive["active"] = false;
    inactive["barcode"] = "6001234567890";
    awaitTask(controller->localStore()->cacheCatalog({sku, inactive}));
    awaitTask(controller->reloadLocal());
    controller->notifyListeners();
    auto tiles = [this] {
        return tileCount();
    };
    EXPECT_EQ(tiles(), 6);
    find<QLineEdit>(QStringLiteral("posSearch"))->setText(QStringLiteral("  abc-7 "));
    test::spinEventLoop(std::chrono::milliseconds(20));
    EXPECT_EQ(tiles(), 1);
    EXPECT_EQ(find<QLabel>(QStringLiteral("posProductCount"))->text(), QStringLiteral("1 produit(s)"));
    find<QLineEdit>(QStringLiteral("posSearch"))->setText(QStringLiteral("6001234567890"));
    test::spinEventLoop(std::chrono::milliseconds(20));
    EXPECT_EQ(tiles(), 0);
    EXPECT_TRUE(find<QWidget>(QStringLiteral("posEmpty"))->isVisible());
}

TEST_F(PosScreenTest, QuotaModeUsesTheQuotasAndRelabelsTheButton) {
    auto& s = open();
    find<QCheckBox>(QStringLiteral("posUseQuota"))->setChecked(true);
    EXPECT_TRUE(s.useQuota());
    tapTile(kVariantA);
    EXPECT_EQ(notice(), QStringLiteral("Produit 0a1b : stock épuisé. Ajout à la vente impossible."));
    EXPECT_EQ(find<QPushButton>(QStringLiteral("posValidate"))->text(), QStringLiteral("Enregistrer sous quota"));
}

TEST_F(PosScreenTest, AFractionProductAsksForItsQuantity) {
    auto& s = open();
    dialogs->answers = {QStringLiteral("0,25"), QStringLiteral("0"), std::nullopt, QStringLiteral("1,2345")};
    tapTile(kFraction);
    EXPECT_EQ(s.cartQuantity(kFraction), 250);
    ASSERT_FALSE(dialogs->titles.empty());
    EXPECT_EQ(dialogs->titles.front(), QStringLiteral("Quantité de Produit 2c3d"));
    tapTile(kFraction);
    EXPECT_FALSE(notice().isEmpty());
    tapTile(kFraction); // cancelled
    tapTile(kFraction);
    EXPECT_EQ(s.cartQuantity(kFraction), 250);
    // "+" adds one unit without asking.
    click(plus(kFraction));
    EXPECT_EQ(s.cartQuantity(kFraction), 1250);
    EXPECT_EQ(dialogs->titles.size(), 4u);
}

TEST_F(PosScreenTest, ATrackedProductOpensTheIdentifierPickerAndACancelAddsNothing) {
    auto& s = open();
    tapTile(kTracked);
    ASSERT_EQ(dialogs->picks.size(), 1u);
    EXPECT_EQ(dialogs->picks[0].variant, kTracked);
    EXPECT_EQ(dialogs->picks[0].quantity, 1000);
    EXPECT_TRUE(s.cart().empty());
}

TEST_F(PosScreenTest, TilesAndLinesShowTheLocalPictureOfTheProduct) {
    auto& s = open();
    const std::string hash(64, 'c');
    nlohmann::json pictured = product(kVariantB, 10000, 1250);
    pictured["images"] = {{{"hash", hash}}, {{"hash", std::string(64, 'd')}}};
    awaitTask(controller->localStore()->cacheCatalog({pictured}));
    awaitTask(controller->reloadLocal());
    controller->notifyListeners();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const auto pictureIn = [this](const QString& name) {
        auto* holder = find<QWidget>(name);
        return holder ? holder->findChild<StoredProductImage*>() : nullptr;
    };
    // The tile paints the cover only, read from the journal when the tile is painted (never downloaded).
    EXPECT_EQ(tileIndex(kVariantB).data(CatalogProductModel::CoverHashRole).toString(), QString::fromStdString(hash));
    EXPECT_FALSE(tileIndex(kVariantA).data(CatalogProductModel::CoverHashRole).isValid());
    grid()->viewport()->repaint();
    EXPECT_EQ(grid()->pictures()->reads(), 1);
    tapTile(kVariantB);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto* onLine = pictureIn(QStringLiteral("posLine-") + QString::fromLatin1(kVariantB));
    ASSERT_NE(onLine, nullptr);
    EXPECT_EQ(onLine->hash(), QString::fromStdString(hash));
    EXPECT_EQ(onLine->imageSize(), QSizeF(48, 48));
    EXPECT_FALSE(onLine->fetch());
    EXPECT_EQ(s.cartQuantity(kVariantB), 1000); // a tap on the picture is a tap on the tile
}

TEST(PosScreenAmount, ParsesWholeNonNegativeFcfa) {
    struct Row {
        const char* text;
        std::optional<std::int64_t> value;
    };
    const Row rows[] = {{"12 500", 12500},
                        {" 0 ", 0},
                        {"+7", 7},
                        {"-0", 0},
                        {"1 2 3", 123},
                        {"-5", std::nullopt},
                        {"abc", std::nullopt},
                        {"12.5", std::nullopt},
                        {"-", std::nullopt},
                        {"9223372036854775808", std::nullopt},
                        {"12\u00a0500", std::nullopt}};
    for (const auto& row : rows) {
        EXPECT_EQ(PosScreen::parseAmount(QString::fromUtf8(row.text)), row.value) << row.text;
    }
}

TEST_F(PosScreenTest, CheckoutRefusalsLeaveTheBasketAndRecordNothing) {
    auto& s = open();
    tapTile(kVariantA);
    // The standard register needs a name.
    runCheckout();
    ASSERT_TRUE(s.checkoutError().has_value());
    EXPECT_EQ(*s.checkoutError(), QStringLiteral("Le nom du client est obligatoire."));
    type(QStringLiteral("pos-customer-name"), QStringLiteral("Awa"));
    EXPECT_FALSE(s.checkoutError().has_value()); // typing clears it
    for (const char* amount : {"-5", "abc"}) {
        type(QStringLiteral("posAmount"), QString::fromLatin1(amount));
        runCheckout();
        ASSERT_TRUE(s.checkoutError().has_value()) << amount;
        EXPECT_EQ(*s.checkoutError(), QStringLiteral("Montant entier en FCFA invalide."));
        EXPECT_TRUE(find<ErrorNotice>(QStringLiteral("posCheckoutError"))->isVisible());
    }
    // The stock fell below the basket since it was added.
    find<QLineEdit>(QStringLiteral("posAmount"))->clear();
    click(plus(kVariantA));
    awaitTask(controller->localStore()->cacheCatalog({product(kVariantA, 1500)}));
    awaitTask(controller->reloadLocal());
    runCheckout();
    EXPECT_EQ(notice(),
              QStringLiteral("Le stock disponible a changé. Corrigez la quantité du panier avant de valider."));
    EXPECT_EQ(s.cartQuantity(kVariantA), 2000);
    EXPECT_EQ(sequence(), "0");
}

TEST_F(PosScreenTest, TrackedLinesNeedServerStockAndOneIdPerUnit) {
    auto& s = open();
    // Tracked lines come from the identifier flow; here they are placed directly.
    nlohmann::json tracked;
    for (const auto& row : controller->catalog()) {
        const nlohmann::json p = row.json();
        if (p.value("variant_id", "") == kTracked) {
            tracked = p;
        }
    }
    tracked["track_units"] = false;
    ASSERT_TRUE(s.addQuantity(tracked, 2000));
    s.setUnitIds(kTracked, {"SN-1"});
    type(QStringLiteral("pos-customer-name"), QStringLiteral("Awa"));
    runCheckout();
    EXPECT_EQ(notice(), QStringLiteral("Indiquez exactement un ID distinct par exemplaire : le nombre d’ID doit "
                                       "correspondre à la quantité."));
    s.setUnitIds(kTracked, {"SN-1", "sn-1"});
    runCheckout();
    EXPECT_FALSE(notice().isEmpty());
    EXPECT_EQ(s.cartQuantity(kTracked), 2000);
    EXPECT_EQ(sequence(), "0");
}

TEST_F(PosScreenTest, ASaleEmptiesTheBasketKeepsThePaymentAndShowsTheReceipt) {
    auto& s = open();
    saveShot(QStringLiteral("pos_standard_fr_empty.png"));
    tapTile(kVariantA);
    tapTile(kVariantB);
    type(QStringLiteral("pos-customer-name"), QStringLiteral("Awa Traoré"));
    type(QStringLiteral("posAmount"), QStringLiteral("12 500"));
    saveShot(QStringLiteral("pos_standard_fr.png"));
    runCheckout();
    ASSERT_EQ(dialogs->receipts.size(), 1u);
    EXPECT_EQ(dialogs->receipts[0].value("cash_tendered_xof", -1), 12500);
    EXPECT_EQ(dialogs->receipts[0].value("total_xof", 0), 2050);
    EXPECT_TRUE(s.cart().empty());
    EXPECT_TRUE(find<QLineEdit>(QStringLiteral("posAmount"))->text().isEmpty());
    EXPECT_TRUE(find<QLineEdit>(QStringLiteral("pos-customer-name"))->text().isEmpty());
    EXPECT_NE(host->findChild<ReceiptDialog*>(), nullptr);
    EXPECT_EQ(sequence(), "1");

    // The next sale: card, an empty amount; the method stays after the sale.
    auto* payment = find<QComboBox>(QStringLiteral("posPayment"));
    payment->setCurrentIndex(payment->findData(QStringLiteral("card")));
    EXPECT_TRUE(find<QLabel>(QStringLiteral("posPaymentNote"))->isVisible());
    EXPECT_FALSE(find<QLineEdit>(QStringLiteral("posAmount"))->isEnabled());
    // The scripted refresh of the first sale answered a bare shop configuration. It runs after the receipt,
    // and the next sale waits for it as the cashier's button does.
    awaitTask(controller->documentsSettled());
    StoreControllerTestAccess::setBootstrap(*controller, bootstrap(allCapabilities()));
    tapTile(kVariantB);
    type(QStringLiteral("pos-customer-name"), QStringLiteral("Awa"));
    runCheckout();
    ASSERT_EQ(dialogs->receipts.size(), 2u);
    EXPECT_EQ(dialogs->receipts[1].value("cash_tendered_xof", -1), 0);
    EXPECT_EQ(s.paymentMethod(), QStringLiteral("card"));
}

TEST_F(PosScreenTest, ASaleRefusedOnTheImmediatePushKeepsTheBasket) {
    rejectPushes = true;
    auto& s = open();
    // An employee's session: what the register keeps of a sale belongs to the employee who made it.
    const nlohmann::json permissions = {"sales.record"};
    StoreControllerTestAccess::setSession(*controller, {{"session_token", "session-1"},
                                                        {"employee_id", "employee-1"},
                                                        {"permissions", permissions},
                                                        {"offline_lease", lease(permissions)}});
    tapTile(kVariantA);
    type(QStringLiteral("pos-customer-name"), QStringLiteral("Awa"));
    runCheckout();
    EXPECT_EQ(notice(), QStringLiteral("Stock insuffisant au serveur."));
    EXPECT_TRUE(dialogs->receipts.empty());
    EXPECT_EQ(s.cartQuantity(kVariantA), 1000);
    EXPECT_EQ(find<QLineEdit>(QStringLiteral("pos-customer-name"))->text(), QStringLiteral("Awa"));
    EXPECT_EQ(sequence(), "1");

    // The screen built in its place, as a language or theme change builds it, still has the basket to correct.
    delete screen.data();
    screen = new PosScreen(*controller, true, false, dialogs, host.get());
    host->layout()->addWidget(screen);
    test::settleEvents();
    EXPECT_EQ(screen->cartQuantity(kVariantA), 1000);
    EXPECT_EQ(find<QLineEdit>(QStringLiteral("pos-customer-name"))->text(), QStringLiteral("Awa"));
    EXPECT_TRUE(find<QPushButton>(QStringLiteral("posValidate"))->isEnabled());
}

// A quota sale is final on the register: its receipt comes at once, before its push. When the push that follows
// brings the server's refusal, the sale screen says so and stays saying so (the receipt may still cover it); the
// basket is not given back, the sale being kept on the register for a person to review.
TEST_F(PosScreenTest, AQuotaSaleRefusedOnThePushAfterItsReceiptIsToldOnTheSaleScreen) {
    rejectPushes = true;
    auto& s = open();
    nlohmann::json quota = product(kVariantA, 0, 900);
    quota.erase("active");
    quota.erase("sequence");
    quota.update({{"id", "q-1"},
                  {"warehouse_id", test::kWarehouse},
                  {"generation", 3},
                  {"quantity_granted_milli", 3000},
                  {"quantity_consumed_milli", 0},
                  {"status", "active"}});
    awaitTask(controller->localStore()->cacheQuotas({quota}));
    awaitTask(controller->reloadLocal());
    controller->notifyListeners();
    find<QCheckBox>(QStringLiteral("posUseQuota"))->setChecked(true);
    tapTile(kVariantA);
    type(QStringLiteral("pos-customer-name"), QStringLiteral("Awa"));
    runCheckout();
    ASSERT_EQ(dialogs->receipts.size(), 1u);
    // Shown before the server answered.
    EXPECT_EQ(dialogs->receipts[0].value("status", ""), "recorded_local");
    EXPECT_TRUE(s.cart().empty());

    awaitTask(controller->documentsSettled());
    test::settleEvents();
    const QString told = QStringLiteral("Vente refusée par le serveur : Stock insuffisant au serveur. Elle reste "
                                        "enregistrée sur cette caisse, à examiner.");
    auto* bar = find<ErrorNotice>(QStringLiteral("posCheckoutError"));
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->text(), told);
    EXPECT_TRUE(s.cart().empty());
    EXPECT_EQ(sequence(), "1");
    EXPECT_EQ(controller->conflictCount(), 1);
    // It stays until the cashier goes on with the next sale.
    test::spinEventLoop(std::chrono::milliseconds(50));
    EXPECT_EQ(bar->text(), told);
    type(QStringLiteral("pos-customer-name"), QStringLiteral("Binta"));
    EXPECT_FALSE(bar->isVisible());
}

// "+" on a line weighs the stock of now: a line is not rebuilt when only the stock of its product moved.
TEST_F(PosScreenTest, PlusJudgesAgainstTheStockOfNow) {
    auto& s = open();
    tapTile(kVariantA); // 2 500 in stock
    const auto stockBecomes = [this](std::int64_t physical) {
        awaitTask(controller->localStore()->cacheCatalog({product(kVariantA, physical)}));
        awaitTask(controller->reloadLocal());
        controller->notifyListeners();
        test::settleEvents();
    };
    stockBecomes(1500);
    click(plus(kVariantA));
    EXPECT_EQ(s.cartQuantity(kVariantA), 1000);
    EXPECT_EQ(notice(), QStringLiteral("Produit 0a1b : quantité insuffisante. Disponible : 1.5, panier compris."));
    stockBecomes(5000);
    click(plus(kVariantA));
    click(plus(kVariantA));
    EXPECT_EQ(s.cartQuantity(kVariantA), 3000);
}

TEST_F(PosScreenTest, AnEmptyCashFieldCountsAsTheTotal) {
    auto& s = open();
    tapTile(kVariantA);
    type(QStringLiteral("pos-customer-name"), QStringLiteral("Awa"));
    runCheckout();
    ASSERT_EQ(dialogs->receipts.size(), 1u);
    EXPECT_EQ(dialogs->receipts[0].value("cash_tendered_xof", -1), 800);
    EXPECT_TRUE(s.cart().empty());
}

TEST_F(PosScreenTest, RollReceiptModeOffersNoCreditAndAsksForTheCapability) {
    auto capabilities = allCapabilities();
    capabilities["ticket_customers"] = false;
    open(true, capabilities);
    auto* payment = find<QComboBox>(QStringLiteral("posPayment"));
    EXPECT_EQ(payment->findData(QStringLiteral("unpaid")), -1);
    EXPECT_EQ(payment->count(), 3);
    EXPECT_FALSE(find<QLineEdit>(QStringLiteral("pos-customer-name"))->isEnabled());
    EXPECT_TRUE(find<QLabel>(QStringLiteral("posTicketCustomerNote"))->isVisible());
    tapTile(kVariantA);
    saveShot(QStringLiteral("pos_ticket_fr.png"));
    runCheckout();
    ASSERT_EQ(dialogs->receipts.size(), 1u);
    EXPECT_EQ(dialogs->receipts[0].value("receipt_mode", ""), "grocery");
    EXPECT_EQ(dialogs->receipts[0].value("document_version", 0), 4);
}

TEST_F(PosScreenTest, ArabicScreenshots) {
    open();
    // The register's language preference decides the catalogue (the start-up applied French).
    awaitTask(controller->setLanguage(AppLanguage::ar));
    host->setLayoutDirection(Qt::RightToLeft);
    for (const bool grocery : {false, true}) {
        delete screen.data();
        screen = new PosScreen(*controller, true, grocery, dialogs, host.get());
        host->layout()->addWidget(screen);
        tapTile(kVariantA);
        EXPECT_EQ(find<QPushButton>(QStringLiteral("posValidate"))->text(), QStringLiteral("تأكيد البيع"));
        saveShot(grocery ? QStringLiteral("pos_ticket_ar.png") : QStringLiteral("pos_standard_ar.png"));
    }
    AppStrings::select(AppLanguage::fr);
}

// The recorded sale's receipt is shown even when the shell (and this screen with it) is replaced while the
// sale is being recorded: here the server goes away on the immediate push.
TEST_F(PosScreenTest, TheReceiptOfARecordedSaleSurvivesTheScreen) {
    auto& s = open();
    tapTile(kVariantA);
    type(QStringLiteral("pos-customer-name"), QStringLiteral("Awa"));
    // The immediate push is refused: the register's session ends inside the recording action.
    server->route("POST", "/test/push", test::Reply::error(401, "device_unauthorized", "Caisse non autorisée."));
    // The gate's reaction to a lost server or session: the shell with its sale screen goes.
    QObject::connect(controller.get(), &StoreController::changed, host.get(), [this] {
        if ((!controller->serverOk() || !controller->session()) && screen) {
            screen->deleteLater();
        }
    });
    awaitTask(s.checkout());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(screen.isNull());
    ASSERT_EQ(dialogs->receipts.size(), 1u);
    EXPECT_NE(host->findChild<ReceiptDialog*>(), nullptr);
    EXPECT_EQ(sequence(), "1");
    EXPECT_EQ(awaitTask(controller->localStore()->pendingCount()), 1);
}

TEST_F(PosScreenTest, DestroyingTheScreenDuringCheckoutIsSafe) {
    auto& s = open();
    tapTile(kVariantA);
    type(QStringLiteral("pos-customer-name"), QStringLiteral("Awa"));
    auto task = s.checkout();
    delete screen.data(); // while the server check is on its way
    awaitTask(std::move(task));
    EXPECT_EQ(dialogs->receipts.size(), 1u);
    EXPECT_EQ(sequence(), "1");
}

TEST_F(PosScreenTest, DestroyingTheScreenWithTheQuantityPromptOpenIsSafe) {
    // The product's prompt is a child of the screen and answers when it is destroyed with it (a lost session
    // or server replaces the shell): the sale screen must not resume inside its own destruction.
    dialogs->realPrompt = true;
    open();
    tapTile(kFraction);
    auto* prompt = host->findChild<TextPromptDialog*>(QStringLiteral("textPrompt"));
    ASSERT_NE(prompt, nullptr);
    QPointer<TextPromptDialog> watched(prompt);
    delete screen.data();
    EXPECT_TRUE(watched.isNull());
    test::settleEvents();
    EXPECT_TRUE(screen.isNull());

    // A prompt answered while its screen lives still adds the quantity at once.
    auto& s = *new PosScreen(*controller, true, false, dialogs, host.get());
    screen = &s;
    host->layout()->addWidget(screen);
    tapTile(kFraction);
    prompt = host->findChild<TextPromptDialog*>(QStringLiteral("textPrompt"));
    ASSERT_NE(prompt, nullptr);
    prompt->field()->setText(QStringLiteral("0,5"));
    prompt->accept();
    test::settleEvents();
    EXPECT_EQ(s.cartQuantity(kFraction), 500);
}

// ---- Customer picker ----

TEST(CustomerMatches, FoldsCaseAccentsAndReadsPhoneDigits) {
    const nlohmann::json elodie{{"name", "Élodie Traoré"}, {"phone", ""}};
    const nlohmann::json upper{{"name", "ELODIE"}, {"phone", ""}};
    const nlohmann::json awa{{"name", "Awa"}, {"phone", "+226 70 12 34 56"}};
    struct Row {
        const char* query;
        bool elodie, upper, awa;
    };
    const Row rows[] = {{"élo", true, true, false},   {"traore", true, false, false}, {"70 12", false, false, true},
                        {"7012", false, false, true}, {"Awa 70", false, false, true}, {"awa", false, false, true},
                        {"  ", true, true, true},     {"xyz", false, false, false},   {"99", false, false, false}};
    for (const auto& row : rows) {
        const QString q = QString::fromUtf8(row.query);
        EXPECT_EQ(customerMatches(elodie, q), row.elodie) << row.query;
        EXPECT_EQ(customerMatches(upper, q), row.upper) << row.query;
        EXPECT_EQ(customerMatches(awa, q), row.awa) << row.query;
    }
    // "Awa 70" is found neither in the name nor in the phone text: without phone digits it does not match.
    EXPECT_FALSE(customerMatches(nlohmann::json{{"name", "Awa"}, {"phone", ""}}, QStringLiteral("Awa 70")));
}

TEST(CustomerPickerDialog, ListsMatchesInOrderAndReturnsTheRecord) {
    std::vector<nlohmann::json> customers{{{"name", "Élodie Traoré"}, {"phone", ""}, {"purchases", 2}},
                                          {{"name", "Awa"}, {"phone", "+226 70 12 34 56"}, {"purchases", 5}}};
    CustomerPicker picker(customers);
    EXPECT_EQ(picker.shown().size(), 2u);
    typeInto(picker.searchField(), QStringLiteral("7012"));
    ASSERT_EQ(picker.shown().size(), 1u);
    EXPECT_EQ(picker.shown()[0], customers[1]);
    typeInto(picker.searchField(), QStringLiteral("zz"));
    EXPECT_TRUE(picker.shown().empty());
}

} // namespace
} // namespace tlr
