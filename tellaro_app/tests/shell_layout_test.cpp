// Every menu page and every marketplace section as the shell shows them, with the store simulator's demo
// shop, at the two window sizes a shop's screens have (1 366 × 768 and 1 024 × 700), in French and Arabic:
// no visible text cut short, no two widgets drawn over each other, no page wider than the window. Each screen
// is saved under the build folder (artifacts/layout) to be looked at.

#include "app_on_simulator_fixture.h"
#include "drawn_texts.h"
#include "layout_check.h"

#include "tellaro_app/base/page_seams.h"
#include "tellaro_app/screens/documents/receivables_screen.h"
#include "tellaro_app/workspace/delivery/qvo_delivery_screen.h"
#include "tellaro_app/workspace/delivery/remote_delivery_dialog.h"
#include "tellaro_app/workspace/delivery/shipping_zone.h"
#include "tellaro_app/workspace/finance/qvo_subscription_screen.h"
#include "tellaro_app/workspace/link/qvo_screen.h"
#include "tellaro_app/workspace/qvo_workspace.h"

#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QRegularExpression>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <functional>
#include <optional>

using namespace tlr;
using namespace tlr::test;

namespace {

struct LayoutCase {
    const char* name;
    QSize size;
    AppLanguage language;
};

std::ostream& operator<<(std::ostream& out, const LayoutCase& c) { return out << c.name; }

QString artifactFolder() {
    const QString root = qEnvironmentVariable("TLR_BINARY_DIR", QDir::tempPath());
    const QString dir = root + QStringLiteral("/artifacts/layout");
    QDir().mkpath(dir);
    return dir;
}

// Lets the screen load and lay out: until two pictures of the window a moment apart are the same (a spinner
// that never stops ends the wait after a few seconds).
QImage settled(QWidget* window) {
    QImage last;
    for (int round = 0; round < 40; ++round) {
        spinEventLoop(std::chrono::milliseconds(round == 0 ? 300 : 150));
        settleEvents();
        QImage now = window->grab().toImage();
        if (now == last) {
            return now;
        }
        last = std::move(now);
    }
    return last;
}

// The plan's limits and features: each value drawn right beside its label (not at the far edge of the window,
// in either direction), on one line when the room left beside the label holds it.
QStringList valuesAwayFromTheirLabels(QWidget* root) {
    static const QRegularExpression rowName(QStringLiteral("^subscription-(pack-limit|feature-\\d+)$"));
    QStringList faults;
    int rows = 0;
    for (auto* value : root->findChildren<QLabel*>(rowName)) {
        auto* caption = value->parentWidget()->findChild<QLabel*>(value->objectName() + QStringLiteral("-label"));
        if (caption == nullptr || !caption->isVisible() || !value->isVisible()) {
            continue;
        }
        ++rows;
        // Where each text is drawn: the columns whose pixels differ from its box's corner, in the window's terms.
        const auto drawn = [root](QLabel* label) -> std::optional<std::pair<int, int>> {
            const QImage picture = label->grab().toImage();
            const QRgb ground = picture.pixel(0, 0);
            int first = -1;
            int last = -1;
            for (int x = 0; x < picture.width(); ++x) {
                for (int y = 0; y < picture.height(); ++y) {
                    if (picture.pixel(x, y) != ground) {
                        first = first < 0 ? x : first;
                        last = x;
                        break;
                    }
                }
            }
            if (first < 0) {
                return std::nullopt;
            }
            const qreal ratio = picture.devicePixelRatio();
            const int origin = label->mapTo(root, QPoint()).x();
            return std::pair(origin + int(first / ratio), origin + int(last / ratio));
        };
        const auto text = drawn(value);
        const auto name = drawn(caption);
        if (!text || !name) {
            faults << value->objectName() + QStringLiteral(": nothing drawn");
            continue;
        }
        const int gap = name->first > text->second ? name->first - text->second : text->first - name->second;
        if (gap > 40) {
            faults << QStringLiteral("%1: \"%2\" drawn %3 px away from its label")
                          .arg(value->objectName(), value->text())
                          .arg(gap);
        }
        const QFontMetrics metrics(value->font());
        const int room = value->parentWidget()->width() - (name->second - name->first) - 40;
        if (metrics.horizontalAdvance(value->text()) < room && value->height() >= 2 * metrics.lineSpacing()) {
            faults << QStringLiteral("%1: \"%2\" wrapped in a narrow column").arg(value->objectName(), value->text());
        }
    }
    if (rows == 0) {
        faults << QStringLiteral("no limit or feature of the plan shown");
    }
    return faults;
}

// What a page shows as the marketplace sends it, left out of the raw-data reading: the plans' prices and the
// orders' totals with their currency text, the partners' rates and a zone's flat rates with theirs ("5000.00
// XOF"), a coupon's amount and its expiry date ("7000 par produit", "2027-03-31").
QList<QRegularExpression> asReceivedOn(const QString& screen) {
    static const QRegularExpression withCurrency(QStringLiteral("(?<![\\d.,])\\d+(?:\\.\\d+)?\\s+XOF\\b"));
    if (screen == QStringLiteral("market-subscription") || screen == QStringLiteral("market-vendor_subscription") ||
        screen == QStringLiteral("market-subscription-packs") || screen == QStringLiteral("dialog-plan") ||
        screen == QStringLiteral("dialog-delivery_partner") || screen == QStringLiteral("dialog-shipping")) {
        return {withCurrency};
    }
    if (screen == QStringLiteral("market-coupons")) {
        return {QRegularExpression(QStringLiteral("(?<![\\d.,])\\d+(?:\\.\\d+)?(?=\\s+(?:%|") +
                                   QRegularExpression::escape(t("par produit")) + QStringLiteral("))")),
                QRegularExpression(QStringLiteral("\\d{4}-\\d{2}-\\d{2}"))};
    }
    return {};
}

class ShellLayoutTest : public AppOnSimulatorTest, public ::testing::WithParamInterface<LayoutCase> {
protected:
    void TearDown() override {
        AppOnSimulatorTest::TearDown();
        AppStrings::select(AppLanguage::fr);
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    }

    StoreShell* shell() const { return qobject_cast<StoreShell*>(app->gateWidget()); }

    // The texts `window` draws, kept beside its picture, and those that read as raw data.
    QStringList readTexts(QWidget* window, const QString& screen) const {
        const QStringList texts = drawnTexts(window);
        QFile out(artifactFolder() + QLatin1Char('/') + QString::fromLatin1(GetParam().name) + QLatin1Char('-') +
                  screen + QStringLiteral(".txt"));
        if (out.open(QIODevice::WriteOnly)) {
            out.write(texts.join(QLatin1Char('\n')).toUtf8());
        }
        return rawDataTexts(texts, asReceivedOn(screen));
    }

    // Checks the whole window as it shows now and keeps its picture.
    void look(const QString& screen) {
        // A page wider than the window makes the window grow: each page is measured at the size itself.
        app->resize(GetParam().size);
        const QImage picture = settled(app.get());
        picture.save(artifactFolder() + QLatin1Char('/') + QString::fromLatin1(GetParam().name) + QLatin1Char('-') +
                     screen + QStringLiteral(".png"));
        EXPECT_EQ(app->size(), GetParam().size)
            << screen.toStdString() << ": the window grew to " << app->width() << " × " << app->height()
            << " to fit the page";
        QStringList faults = layoutFaults(app.get());
        faults << readTexts(app.get(), screen);
        if (!faults.isEmpty()) {
            found << screen + QStringLiteral(":\n    ") + faults.join(QStringLiteral("\n    "));
        }
    }

    // Opens the dialog `press` brings up, checks it as a page (it must also fit in the window and carry a title)
    // and keeps its picture once `ready` says it has loaded, then does `inside` with it (the dialogs it opens in
    // turn) and closes it. A press that finds nothing to open answers false.
    void lookAtDialog(const QString& screen, const std::function<bool()>& press,
                      const std::function<bool(QDialog*)>& ready = {},
                      const std::function<void(QDialog*)>& inside = {}) {
        std::set<QWidget*> before;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            before.insert(widget);
        }
        if (!press()) {
            return;
        }
        QDialog* dialog = nullptr;
        waitUntil([&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* shown = qobject_cast<QDialog*>(widget); shown && shown->isVisible() && !before.count(widget)) {
                    dialog = shown;
                    return true;
                }
            }
            return false;
        });
        if (dialog == nullptr) {
            found << screen + QStringLiteral(": no dialog opened");
            return;
        }
        QPointer<QDialog> guard(dialog);
        if (ready) {
            EXPECT_TRUE(waitUntil([&] { return guard.isNull() || ready(guard.data()); }, std::chrono::seconds(20)))
                << screen.toStdString() << " loads";
        }
        if (guard.isNull()) {
            found << screen + QStringLiteral(": the dialog closed by itself");
            return;
        }
        const QImage picture = settled(dialog);
        picture.save(artifactFolder() + QLatin1Char('/') + QString::fromLatin1(GetParam().name) + QLatin1Char('-') +
                     screen + QStringLiteral(".png"));
        if (guard.isNull()) {
            found << screen + QStringLiteral(": the dialog closed by itself");
            return;
        }
        QStringList faults = layoutFaults(dialog);
        faults << readTexts(dialog, screen);
        if (dialog->width() > GetParam().size.width() || dialog->height() > GetParam().size.height()) {
            faults << QStringLiteral("the dialog (%1 × %2) is larger than the window")
                          .arg(dialog->width())
                          .arg(dialog->height());
        }
        if (dialog->windowTitle().trimmed().isEmpty()) {
            faults << QStringLiteral("the dialog has no title");
        }
        if (!faults.isEmpty()) {
            found << screen + QStringLiteral(":\n    ") + faults.join(QStringLiteral("\n    "));
        }
        if (inside) {
            inside(dialog);
        }
        if (guard.isNull()) {
            return;
        }
        dialog->reject();
        settleEvents();
        if (guard && guard->isVisible()) {
            guard->close();
            settleEvents();
        }
    }

    // Presses the first visible button of the page whose name starts with `prefix`; true when there was one. A
    // page still loading on a loaded machine keeps its buttons disabled a while: they are waited for.
    static bool pressFirst(QWidget* page, const QString& prefix) {
        QPointer<QWidget> guard(page);
        QPushButton* found = nullptr;
        waitUntil(
            [&] {
                if (guard.isNull()) {
                    return true;
                }
                for (auto* button : guard->findChildren<QPushButton*>()) {
                    if (button->objectName().startsWith(prefix) && button->isVisible() && button->isEnabled()) {
                        found = button;
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(20));
        if (guard.isNull() || found == nullptr) {
            return false;
        }
        found->click();
        return true;
    }

    // The demo shop linked to the marketplace with its key, its import done.
    void link(QvoWorkspace& workspace, SimulatorRun& simulator) {
        workspace.setSection(std::string("sync"));
        auto* screen = qobject_cast<QvoScreen*>(workspace.sectionScreen());
        ASSERT_NE(screen, nullptr);
        ASSERT_TRUE(waitUntil([screen] { return !screen->loading() && screen->status().has_value(); }));
        if (screen->status()->value("connected", false)) {
            return;
        }
        auto* address = screen->findChild<QLineEdit*>(QStringLiteral("qvo-platform-address"));
        if (address->text().isEmpty()) {
            address->setText(QStringLiteral("https://boutique.solbury.example"));
        }
        screen->findChild<QLineEdit*>(QStringLiteral("qvo-connection-key"))
            ->setText(QString::fromStdString(simulator.info().at("solbury_key").get<std::string>()));
        screen->findChild<QPushButton*>(QStringLiteral("qvo-connect"))->click();
        ASSERT_TRUE(waitUntil(
            [screen] {
                return !screen->loading() && screen->status() && screen->status()->value("connected", false) &&
                       screen->status()->value("running", true) == false;
            },
            std::chrono::seconds(40)));
    }

    QStringList found;
};

TEST_P(ShellLayoutTest, EveryPageAndSectionReadsWellInsideTheShell) {
    SimulatorRun simulator(path("simulator"), {QStringLiteral("--link-sync-ms"), QStringLiteral("300")});
    ASSERT_NE(openShell(simulator), nullptr);
    StoreController& c = app->controller();
    // The roll-receipt register's pages too.
    awaitTask(c.setGroceryPreferences(true));
    if (GetParam().language != AppLanguage::fr) {
        awaitTask(c.setLanguage(GetParam().language));
    }
    app->resize(GetParam().size);
    // The pointer rests on the page, as when a shop reads it, not on the menu (which widens under it).
    QCursor::setPos(app->mapToGlobal(QPoint(GetParam().size.width() * 2 / 3, GetParam().size.height() / 2)));
    settleEvents();
    ASSERT_NE(shell(), nullptr);

    for (int index : StoreShell::menuOrder()) {
        if (!shell()->allowed(index)) {
            continue;
        }
        shell()->navigate(index);
        look(QStringLiteral("page-%1").arg(index, 2, 10, QLatin1Char('0')));
    }

    // The menu kept open: every entry's label whole, none over another, beside the page.
    shell()->setPinned(true);
    ASSERT_TRUE(waitUntil([this] { return shell()->wide() && shell()->findChild<QWidget*>(QStringLiteral("store-menu"))
                                                                     ->width() == StoreShell::wideMenuWidth; }));
    look(QStringLiteral("menu-pinned"));
    shell()->setPinned(false);
    ASSERT_TRUE(waitUntil([this] { return !shell()->wide(); }));

    // The dialogs a shop opens most, over their pages.
    shell()->navigate(3);
    lookAtDialog(QStringLiteral("dialog-product"), [this] {
        EXPECT_TRUE(pressFirst(shell(), QStringLiteral("catalog-add-product")));
        return true;
    });
    shell()->navigate(11);
    lookAtDialog(QStringLiteral("dialog-category"), [this] {
        EXPECT_TRUE(pressFirst(shell(), QStringLiteral("categories-add")));
        return true;
    });
    shell()->navigate(5);
    settled(app.get());
    lookAtDialog(QStringLiteral("dialog-payment"), [this] {
        auto* receivables = shell()->findChild<ReceivablesScreen*>();
        return receivables != nullptr && receivables->openPayment(0) != nullptr;
    });

    ASSERT_TRUE(shell()->allowed(8)) << "the demo owner reaches the marketplace";
    shell()->navigate(8);
    // A connection check that times out on a loaded machine takes the marketplace away for a moment, and its page
    // with it (a page the employee may not open loses its state): each section is then shown on the page the
    // shell builds again once the server answers.
    const auto marketplace = [this]() -> QPointer<QvoWorkspace> {
        waitUntil([this] { return shell() != nullptr && shell()->allowed(8); }, std::chrono::seconds(30));
        if (shell() == nullptr) {
            return nullptr;
        }
        shell()->navigate(8);
        return shell()->findChild<QvoWorkspace*>();
    };
    QPointer<QvoWorkspace> workspace = marketplace();
    ASSERT_FALSE(workspace.isNull());
    look(QStringLiteral("market-menu"));
    link(*workspace, simulator);
    std::vector<std::string> sections{"sync", qvoStockFeature().key};
    for (const auto& feature : qvoFeatures()) {
        sections.emplace_back(feature.key);
    }
    for (const auto& key : sections) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (workspace.isNull()) {
                workspace = marketplace();
            }
            ASSERT_FALSE(workspace.isNull()) << key << ": the marketplace page is gone";
            workspace->setSection(key);
            look(QStringLiteral("market-") + QString::fromStdString(key));
            if (!workspace.isNull()) {
                break;
            }
        }
        ASSERT_FALSE(workspace.isNull()) << key << ": the marketplace page went away three times";
        QWidget* section = workspace->sectionScreen();
        if (key == "orders") {
            // An order unfolded on its card: its lines, totals and customer over the row's room.
            auto* orders = qobject_cast<QvoScreen*>(section);
            ASSERT_NE(orders, nullptr);
            ASSERT_TRUE(waitUntil([orders] { return orders->model().rowCount() > 0; }, std::chrono::seconds(20)))
                << "the demo shop has orders";
            orders->model().toggle(0);
            look(QStringLiteral("market-orders-unfolded"));
            orders->model().toggle(0);
        }
        if (key == "products") {
            lookAtDialog(QStringLiteral("dialog-market-product"), [section] {
                EXPECT_TRUE(pressFirst(section, QStringLiteral("qvo-catalog-add"))) << "a product can be added";
                return true;
            });
        } else if (key == "coupons") {
            lookAtDialog(QStringLiteral("dialog-coupon"), [section] {
                EXPECT_TRUE(pressFirst(section, QStringLiteral("qvo-coupon-create"))) << "a coupon can be made";
                return true;
            });
        } else if (key == "wallet") {
            lookAtDialog(QStringLiteral("dialog-withdrawal"), [section] {
                EXPECT_TRUE(pressFirst(section, QStringLiteral("qvo-wallet-request"))) << "a withdrawal can be asked";
                return true;
            });
        } else if (key == "delivery_partner" || key == "shipping") {
            auto* delivery = qobject_cast<QvoDeliveryScreen*>(section);
            ASSERT_NE(delivery, nullptr);
            ASSERT_TRUE(waitUntil([delivery] { return delivery->data().has_value(); }, std::chrono::seconds(20)));
            const nlohmann::json items = delivery->data()->value("items", nlohmann::json::array());
            ASSERT_FALSE(items.empty()) << key << ": the demo shop lists something to edit";
            // The second zone of the demo shop is the one whose destinations and rates can be edited.
            const nlohmann::json row = items.size() > 1 && key == "shipping" ? items[1] : items[0];
            lookAtDialog(
                QStringLiteral("dialog-") + QString::fromStdString(key),
                [delivery, row] {
                    (void)delivery->open(row);
                    return true;
                },
                [](QDialog* dialog) {
                    auto* remote = qobject_cast<_RemoteDeliveryDialog*>(dialog);
                    return remote != nullptr && !remote->loading() && remote->data().has_value();
                },
                [this, &key](QDialog* dialog) {
                    auto* remote = qobject_cast<_RemoteDeliveryDialog*>(dialog);
                    ASSERT_NE(remote, nullptr);
                    if (key != "shipping") {
                        return;
                    }
                    ASSERT_NE(remote->zone(), nullptr);
                    QPointer<_ShippingZone> zone = remote->zone();
                    lookAtDialog(QStringLiteral("dialog-shipping-rate"), [zone] {
                        (void)zone->method(std::nullopt);
                        return true;
                    });
                    ASSERT_FALSE(zone.isNull());
                    lookAtDialog(QStringLiteral("dialog-shipping-destinations"), [zone] {
                        (void)zone->locations();
                        return true;
                    });
                });
        }
        if (key == "subscription") {
            // The plans' page, then the details of the first plan.
            auto* plans = qobject_cast<QvoSubscriptionScreen*>(workspace->sectionScreen());
            ASSERT_NE(plans, nullptr);
            plans->navigate(QStringLiteral("packs"));
            look(QStringLiteral("market-subscription-packs"));
            lookAtDialog(
                QStringLiteral("dialog-plan"),
                [plans] {
                    EXPECT_TRUE(pressFirst(plans, QStringLiteral("subscription-pack-")));
                    return true;
                },
                {},
                [this](QDialog* dialog) {
                    const QStringList faults = valuesAwayFromTheirLabels(dialog);
                    if (!faults.isEmpty()) {
                        found << QStringLiteral("dialog-plan:\n    ") + faults.join(QStringLiteral("\n    "));
                    }
                });
        }
    }
    // The messaging opened over a section: a page of its own, drawn over the whole window (nothing of the section
    // under it shows through, even once that section changes), its heading its own and uncovered.
    if (workspace.isNull()) {
        workspace = marketplace();
    }
    ASSERT_FALSE(workspace.isNull()) << "the marketplace page is gone";
    workspace->setSection(std::string("products"));
    settled(app.get());
    app->openMessaging();
    look(QStringLiteral("messaging"));
    {
        QWidget* messaging = app->pages()->top();
        ASSERT_NE(messaging, nullptr);
        const QImage over = settled(app.get());
        ASSERT_FALSE(workspace.isNull()) << "the marketplace page is gone";
        workspace->setSection(std::string("coupons"));
        if (settled(app.get()) != over) {
            found << QStringLiteral("messaging: the section under it shows through");
        }
        auto* title = messaging->findChild<QLabel*>(QStringLiteral("chat-title"));
        if (title == nullptr || !title->isVisible() || title->text() != t("Messagerie")) {
            found << QStringLiteral("messaging: no heading of its own");
        } else {
            QWidget* top = app->childAt(title->mapTo(app.get(), title->rect().center()));
            if (top != title && !title->isAncestorOf(top)) {
                found << QStringLiteral("messaging: its heading lies under ") +
                             (top ? layout_detail::describe(top) : QStringLiteral("nothing"));
            }
        }
        // Every text of the window outside the messaging (the section's heading, the header's name) lies under it.
        for (QLabel* label : app->findChildren<QLabel*>()) {
            const QPoint centre = label->mapTo(app.get(), label->rect().center());
            if (!label->isVisible() || label->text().isEmpty() || messaging->isAncestorOf(label) ||
                label->window() != app.get() || !app->rect().contains(centre)) {
                continue;
            }
            QWidget* top = app->childAt(centre);
            if (top == nullptr || (top != messaging && !messaging->isAncestorOf(top))) {
                found << QStringLiteral("messaging: a text of the page under it shows: ") +
                             layout_detail::describe(label);
            }
        }
    }
    app->pages()->pop();
    if (!workspace.isNull()) {
        workspace->setSection(std::nullopt);
    }
    app->openNotifications();
    look(QStringLiteral("notifications"));
    app->pages()->pop();

    EXPECT_TRUE(found.isEmpty()) << found.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Sizes, ShellLayoutTest,
                         ::testing::Values(LayoutCase{"fr_1366x768", QSize(1366, 768), AppLanguage::fr},
                                           LayoutCase{"ar_1366x768", QSize(1366, 768), AppLanguage::ar},
                                           LayoutCase{"fr_1024x700", QSize(1024, 700), AppLanguage::fr},
                                           LayoutCase{"ar_1024x700", QSize(1024, 700), AppLanguage::ar}),
                         [](const ::testing::TestParamInfo<LayoutCase>& row) { return std::string(row.param.name); });

// The reading of raw data the sweep relies on: what a shop should never read, and what it reads every day.
TEST(RawDataTexts, FlagsRawDatesAndAmountsAndLeavesNumbersOfOtherKinds) {
    const struct {
        const char* text;
        bool raw;
    } rows[] = {
        {"Fin du pack : 2027-06-30", true},
        {"2026-12-31T08:05:00Z", true},
        {"Tarif 1 : 1500.5 XOF · Articles maximum : 3", true},
        {"XOF 500", true},
        {"5000 FCFA", true},
        {"Total : 12500,75 FCFA", true},
        {"7000 par produit · Actif", true},
        {"10000 · Virement bancaire", true},
        {"Fin du pack : 30/06/2027", false},
        {"1 500.5 FCFA · Articles maximum : 3", false},
        {"7 000 FCFA par produit · Expiré", false},
        {"500 FCFA", false},
        {"Commande n° 1256 · En attente", false},
        {"Commande #3030 · Payé", false},
        {"SO-1025 · Pro", false},
        {"0130046357400", false},
        {"+226 70 12 34 56", false},
        {"19/12/2026 à 20:37", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(!rawDataTexts({QString::fromUtf8(row.text)}).isEmpty(), row.raw) << row.text;
    }
    // Where a page shows the marketplace's own values, only those values are left out of the reading.
    const struct {
        const char* screen;
        const char* text;
        bool raw;
    } received[] = {
        {"dialog-delivery_partner", "Centre-ville : 1500.5 XOF · Articles maximum : 5", false},
        {"market-subscription-packs", "5000.00 XOF", false},
        {"market-subscription-packs", "Fin du pack : 2027-06-30", true},
        {"market-coupons", "7000 par produit · Actif", false},
        {"market-coupons", "Expiration : 2027-03-31", false},
        {"market-coupons", "10000 · Virement bancaire", true},
        {"market-orders", "7000 par produit · Actif", true},
    };
    for (const auto& row : received) {
        const QString screen = QString::fromUtf8(row.screen);
        EXPECT_EQ(!rawDataTexts({QString::fromUtf8(row.text)}, asReceivedOn(screen)).isEmpty(), row.raw)
            << row.screen << ": " << row.text;
    }
}

} // namespace
