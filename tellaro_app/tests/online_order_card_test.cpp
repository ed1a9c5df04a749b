// The read-only online order card on the offscreen platform: amounts, status colours, customer, titles, lines
// with their covers, dates in the register's zone, the side-by-side blocks, and the orders list that paints
// folded cards and holds widgets only for unfolded ones. Screenshots land in <build>/artifacts/catalog.

#include "qvo_link_fixture.h"
#include "widget_input.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/product_images.h"
#include "tellaro_app/workspace/catalog/online_order_card.h"
#include "test_support/screen_test.h"
#include "tlr_contracts/product_image_data.h"

#include <QBuffer>
#include <QDialog>
#include <QImage>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>

namespace tlr {
namespace {

using nlohmann::json;

// Path whose reply the two list tests set before the screen opens or reloads. Tests that build
// cards directly do not use it.
constexpr const char* kOrders = "/integrations/solbury/orders";

const tlr::test::ScreenShots artifacts("catalog");

// Encodes a plain 80 by 80 square in memory, so covers of different colours have different
// contents. The buffer writes into bytes and is declared after it, so it is destroyed first.
QByteArray pngOf(QColor color) {
    QImage image(80, 80, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Smallest order that reads without complaint: no currency, so its amounts come from the _xof
// fields, and no customer, payment or parent. Tests patch in only the fields they are about, and
// the printed number repeats the id.
json baseOrder(int id = 501) {
    return {
        {"order_id", id},         {"number", std::to_string(id)},
        {"status", "processing"}, {"created_at", "2026-03-05T08:07:00Z"},
        {"total_xof", 12500},     {"lines", json::array({{{"name", "Riz"}, {"quantity", 2}, {"total_xof", 5000}}})}};
}

// Returns a patched copy; the caller's order stays as it was. Only top-level keys are merged, so a
// patch with lines replaces the Riz line entirely instead of adding to it.
json with(json order, const json& patch) {
    for (const auto& [key, value] : patch.items()) {
        // A null in the patch removes the key, so a test that passes json() is checking an absent
        // field, not one present with a null value. Nulls deeper inside a value are kept.
        if (value.is_null()) {
            order.erase(key);
        } else {
            order[key] = value;
        }
    }
    return order;
}

// Gives the tests three ways to look at an order: as a shown card, as the data of a folded row,
// and through the list screen opened by the base fixture.
class OnlineOrderCardTest : public QvoLinkTest {
protected:
    void SetUp() override {
        QvoLinkTest::SetUp();
        // A fixed offset of 3600 seconds from UTC: 08:07Z has to read 09:07, so a date printed
        // without conversion is caught.
        clock->setZone(QTimeZone(3600));
    }
    void TearDown() override {
        // The cards were built on the fixture's controller, so they are destroyed before the base
        // class takes its own state down.
        cards.clear();
        QvoLinkTest::TearDown();
    }

    // Builds a card, shows it at the given width and keeps it until teardown. The returned
    // reference stays good while later calls add more cards, because the vector holds pointers and
    // only those move when it grows.
    OnlineOrderCard& card(json order, int width = 1000) {
        cards.push_back(std::make_unique<OnlineOrderCard>(*controller, std::move(order)));
        auto& made = *cards.back();
        made.resize(width, made.heightForWidth(width));
        made.show();
        // As the list does on the card's heightChanged: sized again once its fonts and layout have settled.
        for (int pass = 0; pass < 3; ++pass) {
            test::spinEventLoop(std::chrono::milliseconds(5));
            const int height = made.heightForWidth(width);
            // A height that matches what the card now asks for means the layout has settled.
            // Otherwise it is resized and checked again, for three passes at most.
            if (height == made.height()) {
                break;
            }
            made.resize(width, height);
        }
        return made;
    }
    // Collects the text of the labels at every depth below the widget, whether or not they are
    // visible, so a match proves the text exists but not where it stands.
    static QStringList texts(const QWidget& widget) {
        QStringList out;
        for (auto* label : widget.findChildren<QLabel*>()) {
            out << label->text();
        }
        return out;
    }
    // Looks a row up by its French label. The marker for a missing row differs from any amount, so
    // a test can tell a row that was left out from one that reads "Non renseigné".
    static QString totalOf(const OnlineOrderCard& card, const QString& label) {
        for (const auto& [name, value] : card.totals()) {
            if (name == label) {
                return value;
            }
        }
        return QStringLiteral("<absent>");
    }
    // Gives what the list paints for a folded order, without creating a card widget.
    OnlineOrderRow row(const json& order) { return OnlineOrderCard::row(order, *clock); }
    // Puts a cover in the register's local store and hands it back for its hash, which the order
    // lines then refer to.
    ProductImageData stored(QColor color) {
        auto image = ProductImageData::fromBytes(pngOf(color), "image/png");
        // Waits for the write to end; a card built earlier could look the cover up before it is
        // there.
        test::awaitTask(controller->localStore()->cacheImage(image));
        return image;
    }
    // Counts the requests that reached the test server for catalogue images. Searching backwards
    // from position 0 can only match at the start of the path, which makes it a prefix test.
    std::size_t imageRequests() const {
        std::size_t count = 0;
        for (const auto& request : server->requests()) {
            count += request.path.rfind("/catalog/images/", 0) == 0 ? 1 : 0;
        }
        return count;
    }
    QListView* list() { return host->findChild<QListView*>(QStringLiteral("qvo-link-list")); }
    std::size_t cardWidgets() {
        // A widget dropped with deleteLater remains a child of the list until its deletion event
        // is delivered. Delivering those events first keeps folded cards out of the count.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return std::size_t(list()->findChildren<OnlineOrderCard*>().size());
    }
    // The rectangle is read at each call because unfolding a row moves those below it. It is in
    // viewport coordinates, so the click goes to the viewport and not to the list itself.
    void clickRow(int row) {
        const QRect rect = list()->visualRect(screen->model().index(row));
        test::mouseClick(list()->viewport(), rect.center());
        test::spinEventLoop(std::chrono::milliseconds(10));
    }

    // Owns the cards of the running test; card() adds to it and TearDown empties it.
    std::vector<std::unique_ptr<OnlineOrderCard>> cards;
};

// The name passed to amount is a stem: "total" leads to total_xof when the order has no currency,
// and to total_amount when the currency is EUR. Neither field ever stands in for the other.
TEST_F(OnlineOrderCardTest, AmountsFollowTheOrdersCurrencyAndRefuseWhatIsNotWholeFrancs) {
    struct Case {
        const char* name;
        json order;
        const char* shown;
    };
    // Francs must be a JSON integer, so 12.5 and the text "12500" are both refused. For euros a
    // text is shown as sent, "12.50", while the number 12.5 prints without the trailing zero; a
    // list is refused.
    const std::vector<Case> cases{
        {"xof integer", {{"total_xof", 12500}}, "12 500 FCFA"},
        {"xof absent", json::object(), "Non renseigné"},
        {"xof decimal", {{"total_xof", 12.5}}, "Non renseigné"},
        {"xof text", {{"total_xof", "12500"}}, "Non renseigné"},
        {"xof ignores amount", {{"total_amount", "12.50"}}, "Non renseigné"},
        {"eur text", {{"currency", "EUR"}, {"total_amount", "12.50"}, {"total_xof", 8200}}, "12.50 EUR"},
        {"eur number", {{"currency", "EUR"}, {"total_amount", 12.5}}, "12.5 EUR"},
        {"eur never reads xof", {{"currency", "EUR"}, {"total_xof", 8200}}, "Non renseigné"},
        {"eur list", {{"currency", "EUR"}, {"total_amount", {1, 2}}}, "Non renseigné"},
    };
    for (const auto& c : cases) {
        // The order is passed twice: first as the source of the currency, then as the object that
        // holds the amount.
        EXPECT_EQ(OnlineOrderCard::amount(c.order, c.order, "total"), QString::fromUtf8(c.shown)) << c.name;
    }
    // A line's amount is read in the order's currency.
    const json euros{{"currency", "EUR"}};
    // Here the two arguments differ. The line has no currency of its own, so EUR comes from the
    // order and 0.80 is taken although tax_xof is present.
    EXPECT_EQ(OnlineOrderCard::amount(euros, json{{"tax_amount", "0.80"}, {"tax_xof", 500}}, "tax"), "0.80 EUR");

    // The fault: a decimal total draws the card, it does not break it.
    auto& decimal = card(with(baseOrder(), {{"total_xof", 12.5}, {"refunded_xof", 2}}));
    EXPECT_EQ(totalOf(decimal, "Total de la commande"), "Non renseigné");
    // With no readable total there is nothing to subtract the refund of 2 from, so the row is left
    // out.
    EXPECT_EQ(totalOf(decimal, "Total après remboursements"), "<absent>");
    // The refund is in francs and the total in euros. Subtracting one from the other would give a
    // meaningless figure, so the row must be missing here too.
    auto& euro = card(with(baseOrder(), {{"currency", "EUR"}, {"total_amount", "12.50"}, {"refunded_xof", 1}}));
    EXPECT_EQ(totalOf(euro, "Total de la commande"), "12.50 EUR");
    EXPECT_EQ(totalOf(euro, "Total après remboursements"), "<absent>");
}

// Checks statuses on the folded row's data, then the totals box on full cards, since a refund
// affects both.
TEST_F(OnlineOrderCardTest, StatusesReadTheirLabelsInTheirColoursAndRefundsShowTheirTotals) {
    struct Case {
        json patch;
        const char* label;
        QRgb colour;
    };
    // Covers the wc- prefix, the partial refund flag that wins over "processing", and unknown
    // statuses. An unknown status takes the site's own label if one was sent, and in both cases
    // gets the same colour as a completed order.
    const std::vector<Case> cases{
        {{{"status", "wc-on-hold"}}, "En attente", 0xFF805013},
        {{{"status", "cancelled"}}, "Annulée", 0xFF8B3535},
        {{{"status", "failed"}}, "Échouée", 0xFF8B3535},
        {{{"status", "completed"}}, "Terminée", 0xFF407223},
        {{{"status", "pending"}}, "En attente de paiement", 0xFF805013},
        {{{"status", "processing"}, {"partially_refunded", true}}, "Partiellement remboursée", 0xFF805013},
        {{{"status", "mystery"}}, "Statut non renseigné", 0xFF407223},
        {{{"status", "mystery"}, {"status_label", "Expédiée"}}, "Expédiée", 0xFF407223},
    };
    for (const auto& c : cases) {
        const auto shown = row(with(baseOrder(), c.patch));
        EXPECT_EQ(shown.status, QString::fromUtf8(c.label)) << c.patch.dump();
        EXPECT_EQ(shown.statusColor.rgba(), c.colour) << c.patch.dump();
    }

    // The status field still says "processing". Refunding 10 000 out of 10 000 is what turns the
    // label into "Remboursée", and the remainder is shown as 0 FCFA, not hidden.
    const json refunded = with(baseOrder(), {{"total_xof", 10000}, {"refunded_xof", 10000}});
    EXPECT_EQ(row(refunded).status, "Remboursée");
    auto& full = card(refunded);
    EXPECT_EQ(totalOf(full, "Remboursements"), "10 000 FCFA");
    EXPECT_EQ(totalOf(full, "Total après remboursements"), "0 FCFA");
    // Refunding 12 000 of 10 000 would leave minus 2 000. The refund itself is still shown, but
    // the row for the remainder is dropped.
    auto& over = card(with(refunded, {{"refunded_xof", 12000}}));
    EXPECT_EQ(totalOf(over, "Remboursements"), "12 000 FCFA");
    EXPECT_EQ(totalOf(over, "Total après remboursements"), "<absent>");

    // The whole box, in order, with the seller's share and its note.
    auto& all = card(with(baseOrder(), {{"subtotal_xof", 9000},
                                        {"discount_xof", 500},
                                        {"shipping_xof", 1000},
                                        {"tax_xof", 900},
                                        {"refunded_xof", 2500},
                                        {"seller_net_xof", 9100}}));
    // The parts give 9 000 - 500 + 1 000 + 900 = 10 400, yet 12 500 is expected, because the total
    // is shown as sent and not summed by the card. Only the amount after refunds is worked out: 12
    // 500 - 2 500 = 10 000.
    const QList<QPair<QString, QString>> expected{{"Articles avant remises", "9 000 FCFA"},
                                                  {"Remises", "500 FCFA"},
                                                  {"Expédition", "1 000 FCFA"},
                                                  {"Taxes", "900 FCFA"},
                                                  {"Total de la commande", "12 500 FCFA"},
                                                  {"Remboursements", "2 500 FCFA"},
                                                  {"Total après remboursements", "10 000 FCFA"},
                                                  {"Part vendeur indiquée", "9 100 FCFA"}};
    EXPECT_EQ(all.totals(), expected);
    EXPECT_TRUE(texts(all).contains(
        "Montant indiqué par la plateforme ; le crédit du portefeuille n’est pas confirmé par cet import."));
    EXPECT_LE(all.findChild<QWidget*>(QStringLiteral("online-order-totals"))->width(), OnlineOrderCard::kTotalsWidth);
}

TEST_F(OnlineOrderCardTest, TheCustomerBlockShowsOnlyWhatTheSiteShared) {
    // A list, a bare text and a missing customer must all end in the same sentence. The third
    // value is null, which with() turns into an absent key.
    for (const json& customer : {json::array({"Awa"}), json("Awa"), json()}) {
        auto& shown = card(with(baseOrder(), {{"customer", customer}}));
        EXPECT_TRUE(texts(shown).contains("Coordonnées client non partagées par le site.")) << customer.dump();
    }
    // The empty email and district must leave no trace, city_label must win over city, and the
    // country falls back to its code because no label was sent.
    auto& shared = card(with(baseOrder(), {{"customer",
                                            {{"name", "<b>Awa</b>"},
                                             {"phone", "+226 70 00 00 00"},
                                             {"email", ""},
                                             {"address", "Rue 5"},
                                             {"district", ""},
                                             {"city", "Bobo"},
                                             {"city_label", "Bobo-Dioulasso"},
                                             {"country", "BF"}}}}));
    auto* name = shared.findChild<QLabel*>(QStringLiteral("online-order-customer-name"));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), "<b>Awa</b>");
    // Comparing the text is not enough: a QLabel left to detect the format would return the same
    // string and still draw it in bold. The format has to be plain for the tags to show as typed.
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    EXPECT_TRUE(name->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_NE(shared.findChild<QLabel*>(QStringLiteral("online-order-customer-phone")), nullptr);
    // An empty value creates no label at all, not a blank one.
    EXPECT_EQ(shared.findChild<QLabel*>(QStringLiteral("online-order-customer-email")), nullptr);
    EXPECT_EQ(shared.findChild<QLabel*>(QStringLiteral("online-order-customer-address"))->text(),
              "Rue 5 • Bobo-Dioulasso • BF");
}

TEST_F(OnlineOrderCardTest, TitlesNameTheOrderItsGroupOrWhyItIsGone) {
    // The deleted flag decides the kind of row and the removal reason picks the subtitle; the
    // title still names the order.
    const auto deleted = row(with(baseOrder(77), {{"deleted", true}, {"removal_reason", "not_in_scan"}}));
    EXPECT_EQ(deleted.kind, OnlineOrderRow::deleted);
    EXPECT_EQ(deleted.title, "Commande nº 77");
    EXPECT_EQ(deleted.subtitle(), "Commande absente du dernier import");
    auto& gone = card(with(baseOrder(77), {{"deleted", true}, {"removal_reason", "not_in_scan"}}));
    // The patched order still carries a total and a line, so the empty totals and the missing
    // blocks come from the deletion alone.
    EXPECT_TRUE(gone.totals().isEmpty());
    EXPECT_EQ(gone.findChild<QWidget*>(QStringLiteral("online-order-blocks")), nullptr);

    // The null removes the number, and the title falls back to the order id.
    EXPECT_EQ(row(with(baseOrder(88), {{"number", nullptr}})).title, "Commande nº 88");

    const json sub = with(baseOrder(), {{"parent_order_id", 812}});
    EXPECT_EQ(row(sub).group, QStringLiteral("Groupe nº 812"));
    // The parent's printed number wins over its id when both are present.
    EXPECT_EQ(row(with(sub, {{"parent_number", "G-9"}})).group, QStringLiteral("Groupe nº G-9"));
    // A parent id of 0 means that the order has no parent, so it gets no group.
    EXPECT_FALSE(row(with(baseOrder(), {{"parent_order_id", 0}})).group.has_value());
    auto& shown = card(sub);
    EXPECT_EQ(shown.findChild<QLabel*>(QStringLiteral("online-order-suborder"))->text(),
              "Sous-commande de votre boutique dans le groupe nº 812. Les montants ci-dessous concernent cette "
              "sous-commande.");
    // In a sub-order the total changes its label. Looking up both labels proves that one replaces
    // the other and that the amount is not listed twice.
    EXPECT_EQ(totalOf(shown, "Total de cette sous-commande"), "12 500 FCFA");
    EXPECT_EQ(totalOf(shown, "Total de la commande"), "<absent>");
}

// Follows a cover from the local store to the thumbnail and on to the dialog, and ends by checking
// that the server was never asked for an image.
TEST_F(OnlineOrderCardTest, LinesShowTheirDetailsAndCoversFromTheRegistersStoreOnly) {
    json many = json::array();
    for (int i = 0; i < 200; ++i) {
        many.push_back({{"name", "Article"}, {"quantity", 1}, {"total_xof", 100}});
    }
    // The notice needs the lines_truncated flag, sent here along with exactly 200 lines; the
    // folded row simply counts the lines it was given.
    const json truncated = with(baseOrder(), {{"lines", many}, {"lines_truncated", true}});
    EXPECT_EQ(row(truncated).articles, "200 article(s)");
    auto& long_ = card(truncated);
    EXPECT_EQ(long_.findChild<QLabel*>(QStringLiteral("online-order-truncated"))->text(),
              "Plus de 200 articles : consultez le site pour le détail complet.");

    // The null drops the key, so this covers both an order without lines and one whose list is
    // empty. Neither may leave an empty table behind.
    for (const json& none : {json(), json::array()}) {
        auto& empty = card(with(baseOrder(), {{"lines", none}}));
        EXPECT_TRUE(texts(empty).contains("Aucun article détaillé dans cet import.")) << none.dump();
        EXPECT_EQ(empty.findChild<QWidget*>(QStringLiteral("online-order-lines")), nullptr);
    }

    const auto cover = stored(QColor(0x2a, 0x7f, 0xd4));
    // The second line is nearly bare: no quantity, tax, reference or cover. Its null name survives
    // with(), which only removes top-level keys, so the card itself has to supply the word
    // "Article".
    const json detailed =
        with(baseOrder(), {{"lines", json::array({{{"name", "Pagne <i>wax</i>"},
                                                   {"sku", "PW-1"},
                                                   {"quantity", 3},
                                                   {"variation_attributes", {{"Couleur", "Rouge"}, {"Taille", "M"}}},
                                                   {"images", json::array({{{"hash", cover.hash()}}})},
                                                   {"total_xof", 7500},
                                                   {"tax_xof", 750}},
                                                  {{"name", nullptr}, {"total_xof", 100}}})}});
    auto& lines = card(detailed, 700);
    auto* table = lines.findChild<QWidget*>(QStringLiteral("online-order-lines"));
    ASSERT_NE(table, nullptr);
    const QStringList shown = texts(*table);
    EXPECT_TRUE(shown.contains("Pagne <i>wax</i>"));
    EXPECT_TRUE(shown.contains("Référence : PW-1"));
    // The attributes come out in alphabetical order of their names because a JSON object here
    // keeps its keys sorted.
    EXPECT_TRUE(shown.contains("Couleur : Rouge • Taille : M"));
    EXPECT_TRUE(shown.contains("Article"));
    EXPECT_TRUE(shown.contains("—"));
    EXPECT_TRUE(shown.contains("7 500 FCFA"));
    EXPECT_TRUE(shown.contains("750 FCFA"));
    // Every label in the table is checked, because names, references and attributes all come from
    // the site and could contain tags.
    for (auto* label : table->findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }

    // Each line has a thumbnail, with or without a cover, so the front one belongs to the first
    // line and the back one to the bare line.
    ASSERT_EQ(lines.thumbnails().size(), 2);
    StoredProductImage* thumbnail = lines.thumbnails().front();
    // The thumbnail must not be allowed to download; a cover missing from the store simply stays
    // missing.
    EXPECT_FALSE(thumbnail->fetch());
    EXPECT_EQ(thumbnail->imageSize(), QSizeF(56, 64));
    // The bytes are read from the store asynchronously. The click further down needs them in
    // place.
    ASSERT_TRUE(test::waitUntil([&] { return thumbnail->bytes().has_value(); }));
    // A line without a cover opens nothing when tapped.
    test::mouseClick(lines.thumbnails().back());
    // Leaves time for a dialog to open by mistake; checking straight after the click would prove
    // nothing.
    test::spinEventLoop(std::chrono::milliseconds(20));
    EXPECT_EQ(lines.findChild<QDialog*>(QStringLiteral("product-cover-dialog")), nullptr);
    test::mouseClick(thumbnail);
    QDialog* dialog = nullptr;
    // The dialog may take a few turns of the event loop to appear, so it is looked up again on
    // each try until it is visible.
    ASSERT_TRUE(test::waitUntil([&] {
        dialog = lines.findChild<QDialog*>(QStringLiteral("product-cover-dialog"));
        return dialog != nullptr && dialog->isVisible();
    }));
    dialog->close();
    // Counted last, so it covers the thumbnails as well as the dialog.
    EXPECT_EQ(imageRequests(), 0u);
}

TEST_F(OnlineOrderCardTest, DatesReadInTheRegistersZone) {
    // 08:07 UTC plus one hour gives 09:07. The next line shows that a time without a zone mark is
    // also taken as UTC, and the one after it that a year below 1000 prints without its leading
    // zero.
    EXPECT_EQ(onlineOrderDate("2026-03-05T08:07:00Z", *clock), "05/03/2026 à 09:07");
    EXPECT_EQ(onlineOrderDate("2026-03-05T08:07:00", *clock), "05/03/2026 à 09:07");
    EXPECT_EQ(onlineOrderDate("0987-01-02T00:00:00Z", *clock), "02/01/987 à 01:00");
    // 30 February has the right shape but does not exist, and 20260305 is a number, not a text.
    // Each bad value must give the same wording instead of a guessed date.
    for (const json& bad : {json("2026-02-30"), json(""), json(), json(20260305), json("demain")}) {
        EXPECT_EQ(onlineOrderDate(bad, *clock), "Date non renseignée") << bad.dump();
    }
    // From here the register is on UTC, so the card below must show 08:10 unshifted.
    clock->setZone(QTimeZone::utc());
    // Only paid_at says that the order is paid; is_paid is not set. The impossible completion date
    // keeps its row, with the fallback wording inside the sentence.
    auto& paid =
        card(with(baseOrder(),
                  {{"paid_at", "2026-03-05T08:10:00Z"}, {"completed_at", "2026-02-30"}, {"payment_method", "Wave"}}));
    const QStringList shown = texts(paid);
    EXPECT_TRUE(shown.contains("Wave"));
    EXPECT_TRUE(shown.contains("Paiement enregistré sur le site"));
    EXPECT_TRUE(shown.contains("Payée le 05/03/2026 à 08:10"));
    EXPECT_TRUE(shown.contains("Terminée le Date non renseignée"));
    // Joining the labels lets one search cover them all. No update date was sent, so no such row
    // may appear.
    EXPECT_FALSE(shown.join('|').contains("Mise à jour"));
    auto& unpaid = card(baseOrder());
    EXPECT_TRUE(texts(unpaid).contains("Moyen de paiement non renseigné"));
    EXPECT_TRUE(texts(unpaid).contains("Paiement non confirmé par le site"));
}

TEST_F(OnlineOrderCardTest, TheBlocksStandSideBySideFrom850Pixels) {
    // What the card spends on insets and padding on its left and right. Adding it to the card's
    // width leaves exactly the wanted width for the content.
    const int chrome = 2 * (OnlineOrderCard::kInsetX + OnlineOrderCard::kPadding);
    auto& wide = card(baseOrder(), 850 + chrome);
    EXPECT_EQ(wide.availableWidth(), 850);
    EXPECT_TRUE(wide.sideBySide());
    auto* blocks = wide.findChild<QWidget*>(QStringLiteral("online-order-blocks"));
    // Direct children only, so that the two blocks are counted and not the labels inside them.
    const auto halves = blocks->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_EQ(halves.size(), 2);
    // The 24 pixels are the gap between the blocks: (850 - 24) / 2 = 413 for each.
    EXPECT_EQ(halves[0]->width(), (850 - 24) / 2);
    EXPECT_EQ(halves[0]->y(), halves[1]->y());

    // One pixel less than the threshold: the blocks stack, and each takes the full 849 pixels.
    auto& narrow = card(baseOrder(), 849 + chrome);
    EXPECT_EQ(narrow.availableWidth(), 849);
    EXPECT_FALSE(narrow.sideBySide());
    auto* stacked = narrow.findChild<QWidget*>(QStringLiteral("online-order-blocks"));
    const auto parts = stacked->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(parts[0]->width(), 849);
    EXPECT_GT(parts[1]->y(), parts[0]->y());

    // The lines table keeps its columns and scrolls sideways in a narrow card.
    auto& tight = card(baseOrder(), 420);
    auto* area = tight.findChild<QScrollArea*>(QStringLiteral("online-order-lines"));
    ASSERT_NE(area, nullptr);
    // The content keeps its minimum width even though the card is only 420 wide.
    EXPECT_GE(area->widget()->width(), OnlineOrderCard::kLinesMinWidth);
}

// First checks the detection on single orders, then that one such order in a reply leaves the rest
// of the list working.
TEST_F(OnlineOrderCardTest, UnreadableOrdersGetAPlainRowAndTheirNeighboursStillDraw) {
    // Each case breaks one expected shape. A parent id must be a whole number: the text "812" is
    // refused although it looks like one, and so is 812.5.
    const std::vector<std::pair<const char*, json>> cases{
        {"lines object", {{"lines", {{"name", "Riz"}}}}},
        {"line text", {{"lines", {"Riz"}}}},
        {"attribute list with a number",
         {{"lines", json::array({{{"name", "Riz"}, {"variation_attributes", json::array({3})}}})}}},
        {"attribute value object",
         {{"lines", json::array({{{"name", "Riz"}, {"variation_attributes", {{"Couleur", {{"x", 1}}}}}}})}}},
        {"parent id text", {{"parent_order_id", "812"}}},
        {"parent id decimal", {{"parent_order_id", 812.5}}},
    };
    std::vector<json> rows;
    for (const auto& [name, patch] : cases) {
        // The number of rows stored so far gives each order its id, 600 to 605. The title check
        // below counts on the same value, so the order is stored only at the end of the pass.
        const json order = with(baseOrder(600 + int(rows.size())), patch);
        EXPECT_TRUE(OnlineOrderCard::malformed(order)) << name;
        const auto shown = row(order);
        EXPECT_EQ(shown.kind, OnlineOrderRow::malformed) << name;
        EXPECT_EQ(shown.subtitle(), "Données de cette commande indisponibles") << name;
        EXPECT_EQ(shown.title, QStringLiteral("Commande nº %1").arg(600 + int(rows.size()))) << name;
        rows.push_back(order);
    }
    // Near neighbours of the broken cases that must still be accepted: no lines, an empty
    // attribute list where a list holding 3 was refused, and no parent id.
    for (const json& fine : {with(baseOrder(), {{"lines", nullptr}}),
                             with(baseOrder(), {{"lines", json::array({{{"variation_attributes", json::array()}}})}}),
                             with(baseOrder(), {{"parent_order_id", nullptr}})}) {
        EXPECT_FALSE(OnlineOrderCard::malformed(fine)) << fine.dump();
    }

    // In the list: the unreadable order between two readable ones, which unfold; it does not.
    answerWith(kOrders, test::Reply::ok(page({baseOrder(1), rows[0], baseOrder(2)}, false, 3)));
    auto& link = openScreen("orders", false);
    ASSERT_EQ(link.model().rowCount(), 3);
    // One unreadable order must not raise the warning for the whole screen.
    EXPECT_EQ(text("qvo-link-warning"), QString());
    EXPECT_EQ(link.model().orderRow(0).kind, OnlineOrderRow::order);
    EXPECT_EQ(link.model().orderRow(1).kind, OnlineOrderRow::malformed);
    EXPECT_EQ(link.model().orderRow(2).kind, OnlineOrderRow::order);
    // The row can be clicked, but nothing unfolds and no card is created for it.
    clickRow(1);
    EXPECT_FALSE(link.model().expanded(1));
    EXPECT_EQ(cardWidgets(), 0u);
    clickRow(2);
    EXPECT_TRUE(link.model().expanded(2));
    EXPECT_EQ(cardWidgets(), 1u);
    // The painted rows: the folded readable card is taller than nothing and the list grabs without fault.
    EXPECT_FALSE(list()->grab().isNull());
    EXPECT_GT(list()->visualRect(link.model().index(0)).height(), 40);
    EXPECT_GT(list()->visualRect(link.model().index(1)).height(), 40);
}

// Unfolding is remembered by order and not by row or widget, which is why it outlives reloads and
// even a page without the order.
TEST_F(OnlineOrderCardTest, UnfoldedCardsStayUnfoldedAcrossReloadsAndOnlyThemHoldWidgets) {
    std::vector<json> orders;
    for (int i = 0; i < 2000; ++i) {
        orders.push_back(baseOrder(10000 + i));
    }
    answerWith(kOrders, test::Reply::ok(page(orders, true, 2000)));
    auto& link = openScreen("orders", false);
    ASSERT_EQ(link.model().rowCount(), 2000);
    // All 2000 rows are in the model, yet none has a widget before it is clicked.
    EXPECT_EQ(cardWidgets(), 0u);
    clickRow(0);
    clickRow(2);
    ASSERT_TRUE(link.model().expanded(0));
    // The key is built from the order id, so the unfolded state can be found again after the model
    // has been refilled.
    EXPECT_EQ(link.model().expansionKey(0), "online-order-10000");
    EXPECT_EQ(cardWidgets(), 2u);
    EXPECT_GT(list()->visualRect(link.model().index(0)).height(), list()->visualRect(link.model().index(1)).height());

    // A reload with changed data: the same orders stay unfolded, with new cards over them.
    orders[0]["total_xof"] = 13000;
    answerWith(kOrders, test::Reply::ok(page(orders, true, 2000)));
    link._load();
    settle();
    EXPECT_TRUE(link.model().expanded(0));
    EXPECT_TRUE(link.model().expanded(2));
    EXPECT_EQ(cardWidgets(), 2u);
    auto* first = qobject_cast<OnlineOrderCard*>(list()->indexWidget(link.model().index(0)));
    ASSERT_NE(first, nullptr);
    // The card over row 0 must carry the new total of 13 000. One kept from before the reload
    // would still hold 12 500.
    EXPECT_EQ(first->order().at("total_xof"), 13000);

    // A page without the order forgets nothing: it unfolds again when it comes back.
    answerWith(kOrders, test::Reply::ok(page({baseOrder(1)}, false, 1)));
    link._load();
    settle();
    // Neither unfolded order is on this page, so no card may remain over the single row.
    EXPECT_EQ(cardWidgets(), 0u);
    answerWith(kOrders, test::Reply::ok(page(orders, true, 2000)));
    link._load();
    settle();
    EXPECT_TRUE(link.model().expanded(0));
    EXPECT_EQ(cardWidgets(), 2u);

    // Folding by the card's header drops its widget.
    auto* header =
        list()->indexWidget(link.model().index(0))->findChild<QWidget*>(QStringLiteral("online-order-header"));
    ASSERT_NE(header, nullptr);
    // The click lands inside the card, so this also checks that the card tells the list to fold
    // its row. Only the card of row 2 is left afterwards.
    test::mouseClick(header);
    test::spinEventLoop(std::chrono::milliseconds(10));
    EXPECT_FALSE(link.model().expanded(0));
    EXPECT_EQ(cardWidgets(), 1u);
}

// Draws the same orders in French and in Arabic and saves the pictures; apart from the covers and
// one amount, what they look like is left to the eye.
TEST_F(OnlineOrderCardTest, ScreenshotsOfAFoldedCardAnUnfoldedSubOrderAndARefundedOrder) {
    const auto red = stored(QColor(0xc0, 0x39, 0x2b));
    const auto green = stored(QColor(0x27, 0xae, 0x60));
    const json customer{{"name", "Aïcha Kaboré"},           {"phone", "+226 70 12 34 56"},
                        {"email", "aicha@example.invalid"}, {"address", "Rue 12"},
                        {"district", "Gounghin"},           {"city_label", "Ouagadougou"},
                        {"country_label", "Burkina Faso"}};
    // The amounts agree with each other: the lines add up to 7 000 + 2 000 = 9 000, their taxes to
    // 700 + 200 = 900, and 9 000 - 500 + 1 000 + 900 gives the total of 10 400.
    const json sub = with(baseOrder(1250),
                          {{"parent_order_id", 812},
                           {"customer", customer},
                           {"payment_method", "Orange Money"},
                           {"is_paid", true},
                           {"paid_at", "2026-03-05T08:30:00Z"},
                           {"subtotal_xof", 9000},
                           {"discount_xof", 500},
                           {"shipping_xof", 1000},
                           {"tax_xof", 900},
                           {"total_xof", 10400},
                           {"seller_net_xof", 9100},
                           {"lines", json::array({{{"name", "Pagne wax"},
                                                   {"sku", "PW-1"},
                                                   {"quantity", 2},
                                                   {"variation_attributes", {{"Couleur", "Rouge"}, {"Taille", "M"}}},
                                                   {"images", json::array({{{"hash", red.hash()}}})},
                                                   {"total_xof", 7000},
                                                   {"tax_xof", 700}},
                                                  {{"name", "Savon karité"},
                                                   {"quantity", 1},
                                                   {"images", json::array({{{"hash", green.hash()}}})},
                                                   {"total_xof", 2000},
                                                   {"tax_xof", 200}}})}});
    // Keeps the Riz line of the base order, which has no cover, so the pictures also show a line
    // without an image.
    const json refunded =
        with(baseOrder(1251), {{"customer", customer}, {"total_xof", 10000}, {"refunded_xof", 10000}});
    for (const AppLanguage language : {AppLanguage::fr, AppLanguage::ar}) {
        AppStrings::select(language);
        const Qt::LayoutDirection direction = language == AppLanguage::ar ? Qt::RightToLeft : Qt::LeftToRight;
        // The language and the direction are set before any card of this pass is built, so the
        // cards are laid out in them from the start.
        QApplication::setLayoutDirection(direction);
        const QString suffix = language == AppLanguage::ar ? QStringLiteral("-ar.png") : QStringLiteral("-fr.png");

        QImage folded(900, 100, QImage::Format_ARGB32_Premultiplied);
        folded.fill(currentTheme().background);
        {
            // The inner block ends the painter before the image is saved. The direction is set by
            // hand because a painter on an image has no widget to take it from.
            QPainter painter(&folded);
            painter.setLayoutDirection(direction);
            const auto shown = row(sub);
            const int height = OnlineOrderCard::rowHeight(shown, QApplication::font(), 900);
            OnlineOrderCard::paintRow(painter, QRect(0, 0, 900, height), shown, QApplication::font(),
                                      language == AppLanguage::ar);
        }
        EXPECT_TRUE(folded.save(artifacts.folder() + QStringLiteral("/online-order-folded") + suffix));

        for (const auto& [name, order] :
             {std::pair{"/online-order-suborder", sub}, {"/online-order-refunded", refunded}}) {
            auto& shown = card(order, 1000);
            for (auto* thumbnail : shown.thumbnails()) {
                // A thumbnail stops loading whether or not it found something. The check below
                // then requires bytes exactly where a line names a cover.
                ASSERT_TRUE(test::waitUntil([&] { return !thumbnail->loading(); }));
                EXPECT_EQ(thumbnail->bytes().has_value(), thumbnail->hash().has_value()) << name;
            }
            test::spinEventLoop(std::chrono::milliseconds(20));
            EXPECT_TRUE(shown.grab().save(artifacts.folder() + QString::fromLatin1(name) + suffix));
        }
        // Amounts read left to right in Arabic too.
        EXPECT_TRUE(OnlineOrderCard::amount(sub, sub, "total").contains(QStringLiteral("10 400 FCFA")));
    }
    // Language and direction belong to the whole process; left in Arabic, they would break later
    // tests that expect French labels.
    QApplication::setLayoutDirection(Qt::LeftToRight);
    AppStrings::select(AppLanguage::fr);
}

} // namespace
} // namespace tlr
