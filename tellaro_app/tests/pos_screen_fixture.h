/*
 * Hosts a sale screen in a plain widget and drives it through its child widgets, which are found
 * by object name. A test calls open() first: it starts the controller, stores extra products,
 * reloads the catalogue and then builds the screen, and the helpers rely on the host and screen it
 * leaves. The test and the screen share one dialogs object: the test queues answers before an
 * action and reads the recorded titles, picks and receipts afterwards. Clicks and taps are
 * followed by a short spin of the event loop, so queued work can run before the next check.
 */
#pragma once

// The sale screen's test fixture: a signed-in controller over the fake store server, the catalogue of the
// tests, scripted dialogs, and helpers that find, click and type as a user does.

#include "sale_fixture.h"

#include "tellaro_app/base/widgets/catalog_product_model.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/sale/customer_fields.h"
#include "tellaro_app/screens/sale/pos_screen.h"
#include "tellaro_app/screens/sale/sale_dialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <deque>
#include <memory>

namespace tlr {

using test::awaitTask;
using test::kVariantA;
using test::kVariantB;
using test::product;

// What typing does to a field: the text, then the user-edit signal.
inline void typeInto(QLineEdit* field, const QString& text) {
    // `setText` by itself raises `textChanged` but not `textEdited`, so code listening for a
    // user's edit would miss the change without the second line.
    field->setText(text);
    Q_EMIT field->textEdited(text);
}

// open() stores these three with 5000, 0 and 3000 thousandths in stock: five units sold in
// fractions, none at all, and three units tracked one by one.
constexpr const char* kFraction = "2c3d4e5f-6a7b-4c8d-8e9f-1a2b3c4d5e6f";
constexpr const char* kEmpty = "3d4e5f6a-7b8c-4d9e-8f0a-2b3c4d5e6f7a";
constexpr const char* kTracked = "4e5f6a7b-8c9d-4e0f-9a1b-3c4d5e6f7a8b";

// Prompts answered from a script; receipts opened as the product opens them, and counted.
class ScriptedDialogs final : public SaleDialogs {
public:
    QCoro::Task<std::optional<QString>> textPrompt(QPointer<QWidget> parent, QString title, QString label,
                                                   QString initial) override {
        // Recorded before the branch, so a prompt is counted whether the script or the real dialog
        // answers it.
        titles.push_back(title);
        if (realPrompt) {
            co_return co_await SaleDialogs::textPrompt(parent, std::move(title), std::move(label), std::move(initial));
        }
        // The coroutine holds its own share of the flag. The wait polls it every 5 ms and gives
        // the event loop its turn in between, so a test can go on while the prompt is open.
        const auto hold = holdPrompt;
        while (*hold) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        }
        // An exhausted script gives no answer, just like a cancelled prompt. A queued
        // `std::nullopt` is a cancel placed between two answers.
        std::optional<QString> answer;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        co_return answer;
    }
    void showReceipt(QPointer<QWidget> window, nlohmann::json document, QString shopName,
                     std::optional<nlohmann::json> platformShop, int paperWidth) override {
        // Copied before the call below moves the document away.
        receipts.push_back(document);
        SaleDialogs::showReceipt(window, std::move(document), std::move(shopName), std::move(platformShop), paperWidth);
    }

    // The identifier picker: each call recorded, answered from its own script (none when it runs out).
    QCoro::Task<std::optional<std::vector<std::string>>>
    chooseAvailable(QPointer<QWidget>, StoreController&, std::string variantId, std::vector<std::string> current,
                    std::optional<std::int64_t> quantity) override {
        picks.push_back({std::move(variantId), std::move(current), quantity});
        // Entries are optional themselves: a queued `std::nullopt` cancels one pick and leaves the
        // later answers in place.
        std::optional<std::vector<std::string>> answer;
        if (!chosen.empty()) {
            answer = chosen.front();
            chosen.pop_front();
        }
        co_return answer;
    }

    std::deque<std::optional<QString>> answers;
    std::vector<QString> titles;
    std::vector<nlohmann::json> receipts;
    // The arguments of one picker call; `quantity` is in thousandths, so 2000 asks for two units.
    struct Pick {
        std::string variant;
        std::vector<std::string> current;
        std::optional<std::int64_t> quantity;
    };
    std::vector<Pick> picks;
    std::deque<std::optional<std::vector<std::string>>> chosen;
    // The product's own prompt dialog instead of the script.
    bool realPrompt = false;
    // While true, the quantity prompt stays open.
    std::shared_ptr<bool> holdPrompt = std::make_shared<bool>(false);
};

class PosScreenTest : public test::SaleControllerTest {
protected:
    void TearDown() override {
        // The screen goes before its host and before the base class's teardown. If a test has
        // already deleted it, or did not open one, the QPointer is null and the delete does
        // nothing.
        delete screen.data();
        host.reset();
        // Carries out pending `deleteLater` calls now, before the base class's teardown.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SaleControllerTest::TearDown();
    }

    PosScreen& open(bool grocery = false, nlohmann::json capabilities = nullptr) {
        auto& c = start(capabilities.is_null() ? allCapabilities() : capabilities);
        nlohmann::json fraction = product(kFraction, 5000, 2000);
        fraction["quantity_scale"] = 3;
        nlohmann::json tracked = product(kTracked, 3000, 150000);
        tracked["track_units"] = true;
        // The products go to the local store first and reach the controller's catalogue with the
        // reload, so the screen below is built with them.
        awaitTask(c.localStore()->cacheCatalog({fraction, product(kEmpty, 0, 300), tracked}));
        awaitTask(c.reloadLocal());
        host = std::make_unique<QWidget>();
        host->resize(1100, 720);
        auto* layout = new QVBoxLayout(host.get());
        screen = new PosScreen(c, true, grocery, dialogs, host.get());
        layout->addWidget(screen);
        host->show();
        return *screen;
    }

    // A missing widget marks the test as failed but still returns null, so a caller that must not
    // go on has to assert.
    template <typename W> W* find(const QString& name) const {
        auto* widget = host->findChild<W*>(name);
        EXPECT_NE(widget, nullptr) << name.toStdString();
        return widget;
    }
    void click(const QString& name) {
        auto* button = find<QAbstractButton>(name);
        ASSERT_NE(button, nullptr);
        // `click()` on a disabled button does nothing; without this check the failure would show
        // up later and further from its cause.
        ASSERT_TRUE(button->isEnabled()) << name.toStdString();
        button->click();
        test::spinEventLoop(std::chrono::milliseconds(20));
    }
    // The product grid and its tiles: a tile is a row of the grid's model, found on screen by its rectangle.
    CatalogProductView* grid() const {
        auto* view = host->findChild<CatalogProductView*>();
        EXPECT_NE(view, nullptr);
        return view;
    }
    // A hidden grid counts as no tiles, whatever rows its model still holds.
    int tileCount() const {
        test::spinEventLoop(std::chrono::milliseconds(20));
        auto* view = grid();
        return view && view->isVisible() ? view->model()->rowCount() : 0;
    }
    QModelIndex tileIndex(const QString& variant) const {
        auto* view = grid();
        const int row = view ? view->productModel()->rowOfVariant(variant) : -1;
        EXPECT_GE(row, 0) << variant.toStdString();
        return row >= 0 ? view->model()->index(row, 0) : QModelIndex();
    }
    // A press and release in the middle of the tile, scrolled into view first, as a finger or a mouse does.
    void tapTile(const QString& variant) {
        const QModelIndex index = tileIndex(variant);
        ASSERT_TRUE(index.isValid());
        auto* view = grid();
        ASSERT_TRUE(index.flags() & Qt::ItemIsEnabled) << variant.toStdString();
        // The rectangle is read after the scroll and a turn of the loop; taken earlier, it could
        // still be the tile's old position.
        view->scrollTo(index);
        test::spinEventLoop(std::chrono::milliseconds(5));
        const QRect rect = view->visualRect(index);
        ASSERT_TRUE(view->viewport()->rect().contains(rect.center())) << variant.toStdString();
        tapAt(view, rect.center());
    }
    void tapTile(const char* variant) { tapTile(QString::fromLatin1(variant)); }
    static void tapAt(CatalogProductView* view, QPoint at) {
        // An item view receives its mouse events on the viewport, so the position is in viewport
        // coordinates. The release reports no button held, as the left one has just gone up.
        const QPointF global = view->viewport()->mapToGlobal(QPointF(at));
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), global, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &press);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), global, Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &release);
        test::spinEventLoop(std::chrono::milliseconds(20));
    }
    static QString plus(const char* variant) { return QStringLiteral("posIncrease-") + QString::fromLatin1(variant); }
    static QString minus(const char* variant) { return QStringLiteral("posDecrease-") + QString::fromLatin1(variant); }
    // A notice that is absent or hidden reads as empty text, so tests can compare the result
    // directly.
    QString notice() const {
        auto* notice = host->findChild<ErrorNotice*>(QStringLiteral("transientNotice"));
        return notice && notice->isVisible() ? notice->text() : QString();
    }
    void type(const QString& name, const QString& text) {
        auto* field = find<QLineEdit>(name);
        typeInto(field, text);
    }
    void runCheckout() { awaitTask(screen->checkout()); }
    void saveShot(const QString& name) {
        const QString dir = QDir(qEnvironmentVariable("TLR_BINARY_DIR", QDir::tempPath())).filePath("screenshots");
        QDir().mkpath(dir);
        test::spinEventLoop(std::chrono::milliseconds(20));
        EXPECT_TRUE(host->grab().save(QDir(dir).filePath(name)));
    }
    // "0" stands for a journal without a stored sequence; a refused checkout must leave it there.
    std::string sequence() { return awaitTask(controller->localStore()->meta("sequence")).value_or("0"); }

    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::unique_ptr<QWidget> host;
    QPointer<PosScreen> screen;
};

} // namespace tlr
