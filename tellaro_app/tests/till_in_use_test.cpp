// The register as a cashier uses it, against the store simulator process: what was typed for a sale survives
// a language or theme change and a brief outage of the server (for the same employee only), and the keyboard
// reaches the search field whenever a sale page shows, F2 included.

#include "sign_in_fixture.h"
#include "simulator_run.h"
#include "widget_input.h"

#include "tellaro_app/base/app_localizations.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/connection/connection_screen.h"
#include "tellaro_app/screens/documents/manual_invoice_screen.h"
#include "tellaro_app/screens/documents/receipt_display.h"
#include "tellaro_app/screens/login/login_screen.h"
#include "tellaro_app/screens/sale/pos_screen.h"
#include "tellaro_app/shell/store_shell.h"
#include "tellaro_app/shell/tellaro_app.h"
#include "test_support/simulator_tap.h"

#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QDialog>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QtTest/QTest>

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QWindow>
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

bool qt_sendShortcutOverrideEvent(QObject* o, ulong timestamp, int k, Qt::KeyboardModifiers mods, const QString& text,
                                  bool autorep, ushort count);

using namespace tlr;
using namespace tlr::test;

namespace {

void pressKey(QWidget* widget, Qt::Key key) {
    if (qt_sendShortcutOverrideEvent(widget, 0, key, Qt::NoModifier, QString(), false, 1)) {
        return;
    }
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

// Ends the whole test program when the interface thread stays busy past the deadline: a freeze would
// otherwise hold the run until the suite's own time limit, and say nothing about where it happened.
class Watchdog {
public:
    Watchdog(const char* what, std::chrono::seconds limit) : _what(what) {
        _thread = std::thread([this, limit] {
            std::unique_lock lock(_mutex);
            if (!_done.wait_for(lock, limit, [this] { return _stopped; })) {
                std::fprintf(stderr, "the interface stayed busy for too long: %s\n", _what);
                std::fflush(stderr);
                std::_Exit(3);
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard lock(_mutex);
            _stopped = true;
        }
        _done.notify_all();
        _thread.join();
    }

private:
    const char* _what;
    std::mutex _mutex;
    std::condition_variable _done;
    bool _stopped = false;
    std::thread _thread;
};

// Counts the geometry and pointer events the widgets receive, to tell a settled window from one that
// keeps relaying itself out.
class EventCounter : public QObject {
public:
    EventCounter() { qApp->installEventFilter(this); }
    ~EventCounter() override { qApp->removeEventFilter(this); }
    int take() { return _count.exchange(0); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::LayoutRequest:
        case QEvent::Enter:
        case QEvent::Leave:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::Resize:
        case QEvent::Move:
        case QEvent::ZOrderChange:
            ++_count;
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::atomic<int> _count{0};
};

class TillInUseTest : public SignInTest {
protected:
    void TearDown() override {
        if (tap) {
            tap->release();
        }
        if (app) {
            const auto store = app->controller().localStore();
            app.reset();
            settleEvents();
            if (store) {
                awaitTask(store->close());
            }
        }
        AppStrings::select(AppLanguage::fr);
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        SignInTest::TearDown();
    }

    // Paired with the simulator, or with it through `tap`, which can hold its answers back.
    StoreController& openPaired(SimulatorRun& simulator, bool tapped = false) {
        if (tapped) {
            tap = std::make_unique<SimulatorTap>(path("simulator").toStdString(), simulator.port());
        }
        app = std::make_unique<TellaroApp>(services(), true);
        app->resize(1280, 800);
        app->show();
        QApplication::setActiveWindow(app.get());
        EXPECT_TRUE(waitUntil([this] { return app->controller().initialized(); }));
        StoreController& c = app->controller();
        awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(),
                         tapped ? QString::fromStdString(tap->url()) : simulator.url()));
        return c;
    }

    // The answers to the server checks wait from now on, until the tap releases them.
    void holdServerChecks() {
        tap->hold([](const RecordedRequest& request) { return request.path == "/health"; });
    }
    std::string journalSequence() { return awaitTask(app->controller().localStore()->meta("sequence")).value_or("0"); }
    QPushButton* validateButton() const {
        return register1() ? register1()->findChild<QPushButton*>(QStringLiteral("posValidate")) : nullptr;
    }
    QString shownNotice() const {
        auto* notice = register1() ? register1()->findChild<ErrorNotice*>(QStringLiteral("transientNotice")) : nullptr;
        return notice && notice->isVisible() ? notice->text() : QString();
    }
    // The header's language button of the frame shown.
    LanguageButton* languageButton() const {
        LanguageButton* shown = nullptr;
        for (auto* button : app->findChildren<LanguageButton*>()) {
            shown = button->isVisible() ? button : shown;
        }
        return shown;
    }

    void signIn(SimulatorRun& simulator, std::size_t employee = 0) {
        StoreController& c = app->controller();
        awaitTask(c.login(simulator.username(employee), simulator.password(employee)), std::chrono::seconds(30));
        ASSERT_TRUE(waitUntil([this] { return app->gatePage() == TellaroApp::GatePage::shell; }))
            << c.error().value_or(QString()).toStdString();
        settleEvents();
    }

    // An outage of the server noticed by the connection check, then the same shop back on the same address.
    void outage(SimulatorRun& simulator) {
        StoreController& c = app->controller();
        simulator.stop();
        awaitTask(c.checkConnection(), std::chrono::seconds(30));
        settleEvents();
        ASSERT_EQ(app->gatePage(), TellaroApp::GatePage::login);
        simulator.restart();
        ASSERT_TRUE(waitUntil(
            [&c] {
                (void)c.checkConnection();
                settleEvents();
                return c.serverOk();
            },
            std::chrono::seconds(30)));
        settleEvents();
    }

    template <typename T> T* onPage(const char* name) const {
        QWidget* page = app->gateWidget();
        return page ? page->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }
    QPoint placeOf(const char* name) const {
        auto* widget = onPage<QWidget>(name);
        return widget ? widget->mapTo(app.get(), QPoint()) : QPoint(-1, -1);
    }

    StoreShell* shell() const { return qobject_cast<StoreShell*>(app->gateWidget()); }
    PosScreen* register1() const {
        return shell() ? shell()->findChild<PosScreen*>(QStringLiteral("posScreen")) : nullptr;
    }
    QLineEdit* field(const char* name) const {
        return register1() ? register1()->findChild<QLineEdit*>(QString::fromLatin1(name)) : nullptr;
    }

    // A product of the demo shop that a plain tap adds.
    nlohmann::json plainProduct() const {
        const StoreController& c = app->controller();
        for (const auto& productRow : c.catalog()) {
            const nlohmann::json product = productRow.json();
            if (product.value("active", false) && !product.value("track_units", false) &&
                product.value("quantity_scale", 0) != 3 && c.saleAvailability(product, false) >= 2000) {
                return product;
            }
        }
        return nullptr;
    }

    // Two units in the basket, a customer's name, a mobile-money payment.
    void fillSale() {
        PosScreen* screen = register1();
        ASSERT_NE(screen, nullptr);
        chosen = plainProduct();
        ASSERT_TRUE(chosen.is_object()) << "the demo shop has a product in stock";
        ASSERT_TRUE(screen->addQuantity(chosen, 1000));
        ASSERT_TRUE(screen->addQuantity(chosen, 1000));
        field("pos-customer-name")->setText(QStringLiteral("Awa Traoré"));
        field("pos-customer-phone")->setText(QStringLiteral("70 00 00 01"));
        field("posAmount")->setText(QStringLiteral("5000"));
    }

    void expectSaleKept() {
        PosScreen* screen = register1();
        ASSERT_NE(screen, nullptr);
        EXPECT_EQ(shell()->page(), 1);
        EXPECT_EQ(screen->cartQuantity(chosen.at("variant_id").get<std::string>()), 2000);
        EXPECT_EQ(field("pos-customer-name")->text(), QStringLiteral("Awa Traoré"));
        EXPECT_EQ(field("pos-customer-phone")->text(), QStringLiteral("70 00 00 01"));
        EXPECT_EQ(field("posAmount")->text(), QStringLiteral("5000"));
    }

    bool searchHasFocus() const {
        QLineEdit* search = field("posSearch");
        return search != nullptr && QApplication::focusWidget() == search;
    }

    std::unique_ptr<SimulatorTap> tap;
    std::unique_ptr<TellaroApp> app;
    nlohmann::json chosen;
};

TEST_F(TillInUseTest, TheSaleAndThePageSurviveALanguageOrThemeChange) {
    SimulatorRun simulator(path("simulator"));
    StoreController& c = openPaired(simulator);
    signIn(simulator);
    shell()->navigate(1);
    settleEvents();
    fillSale();
    const QPointer<QWidget> first = app->frame();

    awaitTask(c.setDarkMode(true));
    settleEvents();
    ASSERT_TRUE(first.isNull() || first != app->frame());
    expectSaleKept();

    awaitTask(c.setLanguage(AppLanguage::ar));
    settleEvents();
    expectSaleKept();
    EXPECT_TRUE(waitUntil([this] { return searchHasFocus(); }));

    // Changed in the rebuilt screen, kept again by the next rebuild.
    register1()->decrease(chosen.at("variant_id").get<std::string>());
    awaitTask(c.setLanguage(AppLanguage::fr));
    settleEvents();
    EXPECT_EQ(register1()->cartQuantity(chosen.at("variant_id").get<std::string>()), 1000);

    // Signing out (the lock button) leaves nothing for whoever signs in next.
    c.logout();
    settleEvents();
    signIn(simulator);
    EXPECT_EQ(shell()->page(), 0);
    ASSERT_NE(register1(), nullptr);
    EXPECT_TRUE(register1()->cart().empty());
    EXPECT_TRUE(field("pos-customer-name")->text().isEmpty());
}

// In Arabic, on the unpaid documents, with the menu opened by the pointer or pinned: choosing another
// language from the header's button rebuilds the window once and leaves it settled and painting.
TEST_F(TillInUseTest, ALanguageChosenFromTheHeaderWithTheMenuOpenRebuildsTheWindowOnce) {
    SimulatorRun simulator(path("simulator"));
    StoreController& c = openPaired(simulator);
    signIn(simulator);
    app->resize(1366, 768);
    settleEvents();
    for (const bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "menu pinned" : "menu opened by the pointer");
        awaitTask(c.setLanguage(AppLanguage::ar));
        settleEvents();
        ASSERT_NE(shell(), nullptr);
        shell()->navigate(5);
        settleEvents();
        auto* menu = shell()->findChild<QWidget*>(QStringLiteral("store-menu"));
        ASSERT_NE(menu, nullptr);
        if (pinned) {
            shell()->findChild<QToolButton*>(QStringLiteral("store-pin"))->click();
        } else {
            // The pointer passed over the menu, which took it as still there when it went on to the header.
            QCursor::setPos(menu->mapToGlobal(QPoint(menu->width() / 2, menu->height() / 2)));
            QEvent enter(QEvent::Enter);
            QApplication::sendEvent(menu, &enter);
        }
        ASSERT_TRUE(waitUntil([menu] { return menu->width() >= 200; })) << "the menu opens";

        QToolButton* language = nullptr;
        for (auto* button : shell()->findChildren<QToolButton*>(QStringLiteral("language-button"))) {
            language = button->isVisible() ? button : language;
        }
        ASSERT_NE(language, nullptr);
        const int builds = app->frameBuilds();
        EventCounter events;
        {
            Watchdog watchdog("a language chosen from the header", std::chrono::seconds(60));
            // The pointer goes to the button and clicks it; its menu opens and French is chosen in it.
            QCursor::setPos(language->mapToGlobal(language->rect().center()));
            QTimer::singleShot(200, language, [] {
                if (auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                    for (QAction* action : popup->actions()) {
                        if (action->data().toString() == QStringLiteral("fr")) {
                            popup->setActiveAction(action);
                            QTest::keyClick(popup, Qt::Key_Return);
                            return;
                        }
                    }
                    popup->close();
                }
            });
            QTest::mouseClick(language, Qt::LeftButton);
            ASSERT_TRUE(waitUntil([&c] { return c.language() == AppLanguage::fr; }));
            settleEvents();
            QTest::qWait(800);
        }
        EXPECT_EQ(app->frameBuilds(), builds + 1);
        ASSERT_NE(shell(), nullptr);
        EXPECT_EQ(shell()->page(), 5);
        // Settled: a second of quiet brings next to no geometry or pointer events.
        events.take();
        QTest::qWait(1000);
        EXPECT_LT(events.take(), 50);
        QCursor::setPos(QPoint(0, 0));
        settleEvents();
    }
}

// The pointer and the button of the X server itself (XTest), for a window on a real display: the enter and
// leave events, the grab of a popup menu and the pointer left over a rebuilt frame come from the window system,
// as a shop's do. Offscreen there is none of this; `available` says so.
class RealPointer {
public:
    RealPointer() {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) {
            return;
        }
        _x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        _xtst = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
        if (_x11 == nullptr || _xtst == nullptr) {
            return;
        }
        _open = reinterpret_cast<void* (*)(const char*)>(dlsym(_x11, "XOpenDisplay"));
        _close = reinterpret_cast<int (*)(void*)>(dlsym(_x11, "XCloseDisplay"));
        _flush = reinterpret_cast<int (*)(void*)>(dlsym(_x11, "XFlush"));
        _motion = reinterpret_cast<int (*)(void*, int, int, int, unsigned long)>(dlsym(_xtst, "XTestFakeMotionEvent"));
        _button = reinterpret_cast<int (*)(void*, unsigned, int, unsigned long)>(dlsym(_xtst, "XTestFakeButtonEvent"));
        if (_open && _close && _flush && _motion && _button) {
            _display = _open(nullptr);
        }
    }
    ~RealPointer() {
        if (_display != nullptr) {
            _close(_display);
        }
        if (_xtst != nullptr) {
            dlclose(_xtst);
        }
        if (_x11 != nullptr) {
            dlclose(_x11);
        }
    }
    bool available() const { return _display != nullptr; }
    // Glides to `to` in a few steps, as a hand moves it.
    void moveTo(QPoint to) {
        const QPoint from = QCursor::pos();
        for (int step = 1; step <= 8; ++step) {
            const QPoint at = from + (to - from) * step / 8;
            _motion(_display, -1, at.x(), at.y(), 0);
            _flush(_display);
            QTest::qWait(15);
        }
    }
    // Goes there at once (the server moves it through the space between), waiting for nothing: usable from
    // inside a popup's own event loop.
    void jumpTo(QPoint to) {
        _motion(_display, -1, to.x(), to.y(), 0);
        _flush(_display);
    }
    // A press and its release, handed to the server without waiting: a button that opens a popup on the press
    // runs the popup's own event loop inside the press.
    void click() {
        _button(_display, 1, 1, 0);
        _button(_display, 1, 0, 40);
        _flush(_display);
    }

private:
    void* _x11 = nullptr;
    void* _xtst = nullptr;
    void* _display = nullptr;
    void* (*_open)(const char*) = nullptr;
    int (*_close)(void*) = nullptr;
    int (*_flush)(void*) = nullptr;
    int (*_motion)(void*, int, int, int, unsigned long) = nullptr;
    int (*_button)(void*, unsigned, int, unsigned long) = nullptr;
};

// Runs this test program again on a virtual display of its own (xvfb-run, its authority file at `authority`, so
// nothing is left in the temporary folder), in a process group of its own: a run past its time is ended whole,
// the X server included, by a signal it cleans up after (its lock and socket), then by force. Fails the calling
// test when the run fails or does not end; returns what it printed.
QByteArray runOnVirtualDisplay(const QString& xvfbRun, const QString& authority, const QString& filter) {
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // No OpenGL: the widgets paint in software anyway, and Mesa's GLX keeps an allocation for the life of the
    // process that the leak check, unable to walk Mesa's frames, cannot tell from ours.
    environment.insert(QStringLiteral("QT_XCB_GL_INTEGRATION"), QStringLiteral("none"));
    // libxkbcommon-x11 copies the keymap's names with strndup from buffers that end without a NUL, which is
    // sound; the sanitizer's strict string check reads such a source to its end and reports past the buffer.
    // That one check is turned off for the child; every other check stays as the test command sets it.
    if (const QString sanitizer = environment.value(QStringLiteral("ASAN_OPTIONS")); !sanitizer.isEmpty()) {
        environment.insert(QStringLiteral("ASAN_OPTIONS"), sanitizer + QStringLiteral(":strict_string_checks=0"));
    }
    child.setProcessEnvironment(environment);
    child.setChildProcessModifier([] { ::setpgid(0, 0); });
    child.start(xvfbRun, {QStringLiteral("-a"), QStringLiteral("-f"), authority, QStringLiteral("-s"),
                          QStringLiteral("-screen 0 1920x1080x24"), QCoreApplication::applicationFilePath(), filter});
    if (!child.waitForStarted(10000)) {
        ADD_FAILURE() << "xvfb-run did not start: " << child.errorString().toStdString();
        return {};
    }
    const auto group = static_cast<pid_t>(child.processId());
    const bool finished = child.waitForFinished(240000);
    if (!finished) {
        ::kill(-group, SIGTERM);
        if (!child.waitForFinished(5000)) {
            ::kill(-group, SIGKILL);
            child.waitForFinished(5000);
        }
    }
    const QByteArray output = child.readAll();
    if (!finished) {
        ADD_FAILURE() << "the run on the virtual display did not end:\n" << output.toStdString();
    } else if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        ADD_FAILURE() << "the run on the virtual display failed (" << child.exitCode() << "):\n"
                      << output.toStdString();
    }
    return output;
}

// The freeze a shop met: Arabic, "Impayés", the menu open (by the pointer or pinned), the language button
// clicked and French chosen in its list, all with the window system's own pointer. The new frame puts the
// menu on the other side, under the pointer left on the list's entry. Needs a real display: offscreen, the
// test runs itself again on a virtual one (xvfb-run), its authority file in the test's own folder.
TEST_F(TillInUseTest, ALanguageChosenWithTheWindowSystemsPointerLeavesTheWindowQuiet) {
    RealPointer pointer;
    if (!pointer.available()) {
        if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
            GTEST_SKIP() << "this display offers no XTest";
        }
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
        if (xvfb.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) {
            GTEST_SKIP() << "needs a display with XTest, or xvfb-run and Xvfb to make one";
        }
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const QByteArray output = runOnVirtualDisplay(
            xvfb, path(QStringLiteral("xauthority")),
            QStringLiteral("--gtest_filter=%1.%2")
                .arg(QString::fromLatin1(info->test_suite_name()), QString::fromLatin1(info->name())));
        if (output.contains("[  SKIPPED ]")) {
            GTEST_SKIP() << "the virtual display offers no XTest";
        }
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
        return;
    }
    SimulatorRun simulator(path("simulator"));
    StoreController& c = openPaired(simulator);
    signIn(simulator);
    app->move(0, 0);
    app->resize(1366, 768);
    app->raise();
    app->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app->windowHandle()));
    settleEvents();
    for (const int round : {0, 1, 2, 3}) {
        const bool pinned = round % 2 == 1;
        SCOPED_TRACE(pinned ? "menu pinned" : "menu opened by the pointer");
        awaitTask(c.setLanguage(AppLanguage::ar));
        settleEvents();
        ASSERT_NE(shell(), nullptr);
        shell()->navigate(5);
        settleEvents();
        auto* menu = shell()->findChild<QWidget*>(QStringLiteral("store-menu"));
        ASSERT_NE(menu, nullptr);
        auto* pin = shell()->findChild<QToolButton*>(QStringLiteral("store-pin"));
        pointer.moveTo(menu->mapToGlobal(QPoint(menu->width() / 2, menu->height() / 2)));
        ASSERT_TRUE(waitUntil([menu] { return menu->width() >= 200; })) << "the menu opens under the pointer";
        if (pinned) {
            pointer.moveTo(pin->mapToGlobal(pin->rect().center()));
            pointer.click();
            ASSERT_TRUE(waitUntil([menu] { return menu->width() >= 200; }));
        }
        QToolButton* language = nullptr;
        for (auto* button : shell()->findChildren<QToolButton*>(QStringLiteral("language-button"))) {
            language = button->isVisible() ? button : language;
        }
        ASSERT_NE(language, nullptr);
        const int builds = app->frameBuilds();
        EventCounter events;
        {
            Watchdog watchdog("a language chosen with the window system's pointer", std::chrono::seconds(90));
            // Straight from the menu to the button, as a hand goes; the list opens on the press and runs its own
            // loop, inside which the pointer goes on to French and clicks it.
            pointer.moveTo(language->mapToGlobal(language->rect().center()));
            bool listed = false;
            const int linger = round < 2 ? 80 : 700;
            QTimer::singleShot(400, language, [&pointer, &listed, linger] {
                auto* list = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                if (list == nullptr) {
                    return;
                }
                for (QAction* action : list->actions()) {
                    if (action->data().toString() == QStringLiteral("fr")) {
                        listed = true;
                        pointer.jumpTo(list->mapToGlobal(list->actionGeometry(action).center()));
                        QTimer::singleShot(linger, list, [&pointer] { pointer.click(); });
                        return;
                    }
                }
                list->close();
            });
            pointer.click();
            ASSERT_TRUE(waitUntil([&c] { return c.language() == AppLanguage::fr; }, std::chrono::seconds(20)))
                << (listed ? "French was clicked in the list" : "the list did not open");
            QTest::qWait(1500);
        }
        EXPECT_EQ(app->frameBuilds(), builds + 1);
        ASSERT_NE(shell(), nullptr);
        EXPECT_EQ(shell()->page(), 5);
        events.take();
        QTest::qWait(1000);
        EXPECT_LT(events.take(), 50) << "a quiet second after the change";
        if (pinned) {
            shell()->findChild<QToolButton*>(QStringLiteral("store-pin"))->click();
        }
        pointer.moveTo(QPoint(app->width() / 2, app->height() / 2));
        settleEvents();
    }
}

// The receipt a cashier reads at the counter, in a 1 366 × 768 window, in French and Arabic: the change to hand
// back shows as the dialog opens, without scrolling, and neither a paid counter sale nor an invoice still due
// speaks of payment on delivery; quantities and names read whole ("2 × …", no separator left hanging).
TEST_F(TillInUseTest, TheReceiptsOfACounterSaleAndOfAnUnpaidInvoiceReadAsTheyShould) {
    SimulatorRun simulator(path("simulator"));
    StoreController& c = openPaired(simulator);
    signIn(simulator);
    app->resize(1366, 768);
    settleEvents();
    const QString folder = qEnvironmentVariable("TLR_BINARY_DIR", QDir::tempPath()) + QStringLiteral("/artifacts/till");
    QDir().mkpath(folder);
    const auto openReceipt = [this]() -> ReceiptDialog* {
        ReceiptDialog* open = nullptr;
        waitUntil([&] {
            for (auto* dialog : app->findChildren<ReceiptDialog*>()) {
                open = dialog->isVisible() ? dialog : open;
            }
            return open != nullptr;
        });
        return open;
    };
    // Every text the dialog shows, the document's included.
    const auto readAll = [](QWidget* dialog) {
        QStringList texts;
        for (auto* label : dialog->findChildren<QLabel*>()) {
            if (label->isVisibleTo(dialog) && !label->text().trimmed().isEmpty()) {
                texts << label->text();
            }
        }
        return texts;
    };
    const auto expectReadable = [](const QStringList& texts) {
        // "10.0 × 5 500 FCFA" on a roll, "10.0" in an invoice's quantity column.
        static const QRegularExpression zeroFraction(QStringLiteral("\\b\\d+[.,]0( ×|$)"));
        for (const QString& text : texts) {
            EXPECT_FALSE(text.contains(QStringLiteral("livraison"), Qt::CaseInsensitive)) << text.toStdString();
            EXPECT_FALSE(text.contains(zeroFraction)) << text.toStdString();
            const QString trimmed = text.trimmed();
            EXPECT_FALSE(trimmed.endsWith(QChar(0x00B7)) || trimmed.startsWith(QChar(0x00B7)) ||
                         trimmed.contains(QString::fromUtf8("·  ·")))
                << text.toStdString();
        }
    };
    for (const AppLanguage language : {AppLanguage::fr, AppLanguage::ar}) {
        const QString code = appLanguageCode(language);
        SCOPED_TRACE(code.toStdString());
        awaitTask(c.setLanguage(language));
        settleEvents();

        // A counter sale paid in cash with change to hand back.
        shell()->navigate(1);
        settleEvents();
        const nlohmann::json product = plainProduct();
        ASSERT_TRUE(product.is_object());
        ASSERT_TRUE(register1()->addQuantity(product, 2000));
        auto* payment = register1()->findChild<QComboBox*>(QStringLiteral("posPayment"));
        ASSERT_NE(payment, nullptr);
        payment->setCurrentIndex(payment->findData(QStringLiteral("cash")));
        field("pos-customer-name")->setText(QStringLiteral("Awa Traoré"));
        field("posAmount")->setText(QStringLiteral("100000"));
        awaitTask(register1()->checkout(), std::chrono::seconds(60));
        settleEvents();
        ReceiptDialog* receipt = openReceipt();
        auto* refusal =
            register1() ? register1()->findChild<ErrorNotice*>(QStringLiteral("posCheckoutError")) : nullptr;
        ASSERT_NE(receipt, nullptr) << (refusal ? refusal->text().toStdString() : std::string());
        ASSERT_GT(receipt->document().value("change_xof", 0), 0);
        spinEventLoop(std::chrono::milliseconds(200));
        EXPECT_TRUE(receipt->grab().save(folder + QStringLiteral("/receipt-counter-sale-%1.png").arg(code)));
        EXPECT_LE(receipt->height(), app->height());
        auto* change = receipt->findChild<QLabel*>(QStringLiteral("receipt-change"));
        ASSERT_NE(change, nullptr);
        EXPECT_TRUE(change->isVisible());
        EXPECT_TRUE(receipt->rect().contains(QRect(change->mapTo(receipt, QPoint()), change->size())))
            << "the change shows as the receipt opens";
        EXPECT_FALSE(receipt->findChild<QScrollArea*>(QStringLiteral("receipt-scroll"))->isAncestorOf(change));
        const QStringList sale = readAll(receipt);
        EXPECT_TRUE(sale.contains(QStringLiteral("2")))
            << "the quantity column: " << sale.join(QLatin1Char('\n')).toStdString();
        expectReadable(sale);
        receipt->reject();
        settleEvents();

        // A manual invoice left unpaid.
        shell()->navigate(2);
        settleEvents();
        auto* invoice = shell()->findChild<ManualInvoiceScreen*>();
        ASSERT_NE(invoice, nullptr);
        invoice->findChild<QLineEdit*>(QStringLiteral("invoice-customer-name"))->setText(QStringLiteral("Awa Traoré"));
        const InvoiceLine& line = *invoice->lines().front();
        line.name->setText(QStringLiteral("Réparation de moto"));
        line.price->setText(QStringLiteral("7 500"));
        awaitTask(invoice->issue(), std::chrono::seconds(60));
        settleEvents();
        receipt = openReceipt();
        ASSERT_NE(receipt, nullptr) << c.error().value_or(QString()).toStdString();
        EXPECT_EQ(receipt->document().value("payment_status", ""), "unpaid");
        spinEventLoop(std::chrono::milliseconds(200));
        EXPECT_TRUE(receipt->grab().save(folder + QStringLiteral("/receipt-unpaid-invoice-%1.png").arg(code)));
        EXPECT_EQ(receipt->findChild<QLabel*>(QStringLiteral("receipt-change")), nullptr);
        const QStringList unpaid = readAll(receipt);
        EXPECT_TRUE(unpaid.contains(QStringLiteral("1")))
            << "the quantity column: " << unpaid.join(QLatin1Char('\n')).toStdString();
        expectReadable(unpaid);
        receipt->reject();
        settleEvents();
    }
}

// Scrolling "Cette caisse" with the pointer passing over the language choice scrolls the page and leaves the
// language as it was; once the choice has the focus the wheel goes to it.
TEST_F(TillInUseTest, TheWheelOverTheLanguageChoiceScrollsThePageUntilTheChoiceHasTheFocus) {
    SimulatorRun simulator(path("simulator"));
    StoreController& c = openPaired(simulator);
    signIn(simulator);
    app->resize(1024, 700);
    shell()->navigate(9);
    settleEvents();
    auto* choice = shell()->findChild<QComboBox*>(QStringLiteral("language-choice"));
    ASSERT_NE(choice, nullptr);
    QScrollArea* page = nullptr;
    for (QWidget* up = choice->parentWidget(); up != nullptr && page == nullptr; up = up->parentWidget()) {
        page = qobject_cast<QScrollArea*>(up);
    }
    ASSERT_NE(page, nullptr);
    ASSERT_GT(page->verticalScrollBar()->maximum(), 0) << "the page is taller than the window";
    page->ensureWidgetVisible(choice);
    settleEvents();
    const int scrolled = page->verticalScrollBar()->value();
    const int shown = choice->currentIndex();

    tlr::test::turnWheel(choice, -1);
    settleEvents();
    EXPECT_EQ(c.language(), AppLanguage::fr);
    EXPECT_EQ(choice->currentIndex(), shown);
    EXPECT_FALSE(choice->hasFocus());
    EXPECT_NE(page->verticalScrollBar()->value(), scrolled) << "the page scrolls";

    choice->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([choice] { return choice->hasFocus(); }));
    tlr::test::turnWheel(choice, -1);
    EXPECT_NE(choice->currentIndex(), shown);
}

TEST_F(TillInUseTest, ABriefOutageKeepsTheSaleForTheSameEmployeeOnly) {
    SimulatorRun simulator(path("simulator"));
    openPaired(simulator);
    signIn(simulator);
    shell()->navigate(1);
    settleEvents();
    fillSale();

    outage(simulator);
    signIn(simulator);
    expectSaleKept();
    EXPECT_TRUE(waitUntil([this] { return searchHasFocus(); }));

    // Another employee does not get it, and it is gone for the first one too.
    outage(simulator);
    signIn(simulator, 1);
    if (register1() != nullptr) {
        EXPECT_TRUE(register1()->cart().empty());
    }
    outage(simulator);
    signIn(simulator);
    ASSERT_NE(register1(), nullptr);
    EXPECT_TRUE(register1()->cart().empty());
    EXPECT_TRUE(field("pos-customer-name")->text().isEmpty());
    EXPECT_EQ(shell()->page(), 0);
}

TEST_F(TillInUseTest, ARecordedSaleIsNotGivenBackAfterAnOutage) {
    SimulatorRun simulator(path("simulator"));
    StoreController& c = openPaired(simulator);
    signIn(simulator);
    shell()->navigate(1);
    settleEvents();
    fillSale();
    field("posAmount")->clear();
    field("posSearch")->setText(QStringLiteral("savon"));
    awaitTask(register1()->checkout(), std::chrono::seconds(60));
    settleEvents();
    ASSERT_TRUE(register1()->cart().empty()) << c.error().value_or(QString()).toStdString();
    EXPECT_FALSE(c.keptSaleDraft(QStringLiteral("standard")).has_value());
    for (QDialog* dialog : app->findChildren<QDialog*>()) {
        dialog->reject();
    }
    QApplication::setActiveWindow(app.get()); // as the platform does when the dialog's window goes
    // The receipt closed: the next customer's first scan lands in the search field, emptied.
    EXPECT_TRUE(waitUntil([this] { return searchHasFocus(); }));
    EXPECT_TRUE(field("posSearch")->text().isEmpty());

    outage(simulator);
    signIn(simulator);
    ASSERT_NE(register1(), nullptr);
    EXPECT_TRUE(register1()->cart().empty());
}

// What rebuilds the window while a sale is being recorded.
enum class Rebuild { languageFromTheHeader, themeApplied };
struct RebuildRow {
    const char* name;
    Rebuild how;
};

class TillRebuiltWhileASaleRecords : public TillInUseTest, public ::testing::WithParamInterface<RebuildRow> {};

// The sale waits on its server check while the window is rebuilt: the rebuilt register shows the basket being
// recorded and offers nothing meanwhile; once the sale is recorded the basket is gone from it, and the sale is in
// the journal once, however the cashier presses on.
TEST_P(TillRebuiltWhileASaleRecords, TheSoldBasketLeavesTheRebuiltScreenAndIsSoldOnce) {
    SimulatorRun simulator(path("simulator"));
    StoreController& c = openPaired(simulator, true);
    signIn(simulator);
    shell()->navigate(1);
    settleEvents();
    fillSale();
    const std::string variant = chosen.at("variant_id").get<std::string>();
    const QPointer<PosScreen> seller = register1();
    const int builds = app->frameBuilds();

    holdServerChecks();
    ASSERT_NE(validateButton(), nullptr);
    ASSERT_TRUE(validateButton()->isEnabled());
    validateButton()->click();
    ASSERT_TRUE(waitUntil([this] { return tap->holding() == 1; }));
    if (GetParam().how == Rebuild::languageFromTheHeader) {
        ASSERT_NE(languageButton(), nullptr);
        languageButton()->choose(AppLanguage::en);
    } else {
        // The moon waits for the recording to end; a theme applied meanwhile rebuilds the window all the same.
        awaitTask(c.setDarkMode(true));
    }
    ASSERT_TRUE(
        waitUntil([&] { return app->frameBuilds() > builds && register1() != nullptr && register1() != seller; }));
    settleEvents();
    EXPECT_EQ(register1()->cartQuantity(variant), 2000);
    EXPECT_FALSE(validateButton()->isEnabled());

    tap->release();
    ASSERT_TRUE(waitUntil([&c] { return !c.busy(); }, std::chrono::seconds(30)));
    awaitTask(c.documentsSettled(), std::chrono::seconds(30));
    settleEvents();
    ASSERT_NE(register1(), nullptr);
    EXPECT_TRUE(register1()->cart().empty());
    EXPECT_TRUE(field("pos-customer-name")->text().isEmpty());
    EXPECT_TRUE(field("posAmount")->text().isEmpty());
    EXPECT_FALSE(validateButton()->isEnabled());
    EXPECT_FALSE(app->findChildren<ReceiptDialog*>().isEmpty()) << "the sale's receipt opened";

    // Enter in the amount field, as a cashier who still saw the basket would press it.
    for (QDialog* dialog : app->findChildren<QDialog*>()) {
        dialog->reject();
    }
    settleEvents();
    field("posAmount")->setFocus();
    pressKey(field("posAmount"), Qt::Key_Return);
    // A sale it started would hold the controller busy from here until it is recorded.
    ASSERT_TRUE(waitUntil([&c] { return !c.busy(); }, std::chrono::seconds(30)));
    awaitTask(c.documentsSettled(), std::chrono::seconds(30));
    settleEvents();
    EXPECT_EQ(journalSequence(), "1");
    EXPECT_EQ(c.recentSales().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Rebuilds, TillRebuiltWhileASaleRecords,
                         ::testing::Values(RebuildRow{"LanguageFromTheHeader", Rebuild::languageFromTheHeader},
                                           RebuildRow{"ThemeApplied", Rebuild::themeApplied}),
                         [](const ::testing::TestParamInfo<RebuildRow>& row) { return std::string(row.param.name); });

// A server check that stalls past its time-out during a sale is a lost server: the cashier signs in again (the
// register trusts no answer it did not get). Nothing was recorded, and the same employee finds the sale as it was.
TEST_F(TillInUseTest, AServerCheckStallingDuringASaleLeavesTheSaleForTheSignIn) {
    SimulatorRun simulator(path("simulator"));
    StoreController& c = openPaired(simulator, true);
    signIn(simulator);
    shell()->navigate(1);
    settleEvents();
    fillSale();

    holdServerChecks();
    validateButton()->click();
    ASSERT_TRUE(waitUntil([this] { return app->gatePage() == TellaroApp::GatePage::login; }, std::chrono::seconds(30)));
    settleEvents();
    QStringList shown;
    for (auto* notice : app->gateWidget()->findChildren<ErrorNotice*>()) {
        if (notice->isVisible()) {
            shown << notice->text();
        }
    }
    EXPECT_TRUE(
        shown.join(QLatin1Char('\n')).contains(QStringLiteral("Le serveur local ne répond pas dans le délai prévu")))
        << shown.join(QLatin1Char('\n')).toStdString();
    tap->release();
    EXPECT_EQ(journalSequence(), "0");

    signIn(simulator);
    expectSaleKept();
    awaitTask(register1()->checkout(), std::chrono::seconds(60));
    settleEvents();
    EXPECT_TRUE(register1()->cart().empty()) << c.error().value_or(QString()).toStdString();
    EXPECT_EQ(journalSequence(), "1");
}

// The server refuses the sale on its immediate push (its stock is lower than the register was told): the cashier
// reads why and keeps the basket to correct, through a language change and a theme change too.
TEST_F(TillInUseTest, ABasketRefusedOnTheImmediatePushStaysThroughALanguageAndAThemeChange) {
    SimulatorRun simulator(path("simulator"));
    StoreController& c = openPaired(simulator, true);
    constexpr std::int64_t kToldMore = 1'000'000'000;
    tap->rewrite([](const RecordedRequest& request, nlohmann::json& data) {
        nlohmann::json* items = nullptr;
        if (request.path == "/bootstrap" && data.contains("catalog") && data["catalog"].contains("items")) {
            items = &data["catalog"]["items"];
        } else if (request.path == "/catalog/changes" && data.contains("items")) {
            items = &data["items"];
        }
        if (items != nullptr && items->is_array()) {
            for (auto& item : *items) {
                if (item.is_object() && item.contains("physical_milli") && item["physical_milli"].is_number_integer()) {
                    item["physical_milli"] = item["physical_milli"].get<std::int64_t>() + kToldMore;
                }
            }
        }
    });
    signIn(simulator);
    shell()->navigate(1);
    settleEvents();
    // A product sold by the unit that the server has in stock: one unit more than it has is refused there.
    for (const auto& row : c.catalog()) {
        const nlohmann::json product = row.json();
        if (product.value("active", false) && !product.value("track_units", false) &&
            product.value("quantity_scale", 0) == 0 && c.saleAvailability(product, false) - kToldMore >= 1000) {
            chosen = product;
            break;
        }
    }
    ASSERT_TRUE(chosen.is_object()) << "the demo shop has a product in stock";
    const std::string variant = chosen.at("variant_id").get<std::string>();
    const std::int64_t onTheServer = c.saleAvailability(chosen, false) - kToldMore;
    const std::int64_t wanted = (onTheServer / 1000 + 1) * 1000;
    ASSERT_TRUE(register1()->addQuantity(chosen, wanted));
    field("pos-customer-name")->setText(QStringLiteral("Awa Traoré"));
    awaitTask(register1()->checkout(), std::chrono::seconds(60));
    settleEvents();
    const QString name = QString::fromStdString(chosen.at("name").get<std::string>());
    EXPECT_EQ(shownNotice(), QStringLiteral("Stock insuffisant sur le serveur pour « %1 ».").arg(name));
    EXPECT_TRUE(app->findChildren<ReceiptDialog*>().isEmpty());
    EXPECT_EQ(register1()->cartQuantity(variant), wanted);
    awaitTask(c.documentsSettled(), std::chrono::seconds(30));

    ASSERT_NE(languageButton(), nullptr);
    int builds = app->frameBuilds();
    languageButton()->choose(AppLanguage::en);
    ASSERT_TRUE(waitUntil([&] { return app->frameBuilds() > builds && register1() != nullptr; }));
    settleEvents();
    EXPECT_EQ(register1()->cartQuantity(variant), wanted);
    EXPECT_EQ(field("pos-customer-name")->text(), QStringLiteral("Awa Traoré"));

    builds = app->frameBuilds();
    auto* moon = app->findChild<QToolButton*>(QStringLiteral("theme-toggle"));
    ASSERT_NE(moon, nullptr);
    moon->click();
    ASSERT_TRUE(waitUntil([&] { return app->frameBuilds() > builds && register1() != nullptr; }));
    settleEvents();
    EXPECT_TRUE(c.darkMode());
    EXPECT_EQ(register1()->cartQuantity(variant), wanted);
    EXPECT_EQ(field("pos-customer-name")->text(), QStringLiteral("Awa Traoré"));
    EXPECT_TRUE(validateButton()->isEnabled());
    EXPECT_EQ(journalSequence(), "1");
}

TEST_F(TillInUseTest, TheSearchFieldTakesTheFocusWhenASalePageShowsAndOnF2) {
    SimulatorRun simulator(path("simulator"));
    openPaired(simulator);
    signIn(simulator);
    ASSERT_EQ(shell()->page(), 0);

    // Opened from its menu entry: the focus leaves the menu for the search field.
    auto* entry = shell()->findChild<QToolButton*>(QStringLiteral("store-nav-1"));
    ASSERT_NE(entry, nullptr);
    entry->setFocus();
    ASSERT_TRUE(waitUntil([entry] { return entry->hasFocus(); }));
    entry->click();
    ASSERT_TRUE(waitUntil([this] { return searchHasFocus(); }));

    // F2 from the menu, and from another field of the page.
    auto* home = shell()->findChild<QToolButton*>(QStringLiteral("store-nav-0"));
    home->setFocus();
    ASSERT_TRUE(waitUntil([home] { return home->hasFocus(); }));
    pressKey(home, Qt::Key_F2);
    EXPECT_TRUE(searchHasFocus());
    QLineEdit* amount = field("posAmount");
    amount->setFocus();
    ASSERT_TRUE(waitUntil([amount] { return amount->hasFocus(); }));
    pressKey(amount, Qt::Key_F2);
    EXPECT_TRUE(searchHasFocus());

    // On another page F2 leaves the focus where it is.
    home->click();
    settleEvents();
    home->setFocus();
    ASSERT_TRUE(waitUntil([home] { return home->hasFocus(); }));
    pressKey(home, Qt::Key_F2);
    EXPECT_TRUE(home->hasFocus());
}

TEST_F(TillInUseTest, TheSignInScreenKeepsWhatWasTypedAndItsFocusThroughOutagesAndRebuilds) {
    SimulatorRun simulator(path("simulator"));
    StoreController& c = openPaired(simulator);
    settleEvents();
    ASSERT_EQ(app->gatePage(), TellaroApp::GatePage::login);
    onPage<QLineEdit>("login-identifier")->setText(simulator.username());
    QLineEdit* password = onPage<QLineEdit>("login-password");
    password->setFocus();
    ASSERT_TRUE(waitUntil([password] { return password->hasFocus(); }));
    password->setText(simulator.password().left(3));
    settleEvents();
    QPoint identifierAt = placeOf("login-identifier");
    QPoint passwordAt = placeOf("login-password");

    const auto expectKept = [&] {
        EXPECT_EQ(onPage<QLineEdit>("login-identifier")->text(), simulator.username());
        EXPECT_EQ(onPage<QLineEdit>("login-password")->text(), simulator.password().left(3));
        EXPECT_EQ(onPage<QLineEdit>("login-password")->echoMode(), QLineEdit::Password);
        EXPECT_TRUE(waitUntil([this] { return QApplication::focusWidget() == onPage<QLineEdit>("login-password"); }));
        EXPECT_EQ(placeOf("login-identifier"), identifierAt);
        EXPECT_EQ(placeOf("login-password"), passwordAt);
    };

    // The server goes: its notice appears without moving the fields or the focus.
    simulator.stop();
    awaitTask(c.checkConnection(), std::chrono::seconds(30));
    settleEvents();
    ASSERT_FALSE(c.serverOk());
    expectKept();

    // A rebuilt frame brings a new screen with the same values, mask and focus (English texts take other
    // heights: the places are those of the English screen from then on).
    awaitTask(c.setLanguage(AppLanguage::en));
    settleEvents();
    identifierAt = placeOf("login-identifier");
    passwordAt = placeOf("login-password");
    expectKept();
    awaitTask(c.setDarkMode(true));
    settleEvents();
    expectKept();

    simulator.restart();
    ASSERT_TRUE(waitUntil(
        [&c] {
            (void)c.checkConnection();
            settleEvents();
            return c.serverOk();
        },
        std::chrono::seconds(30)));
    settleEvents();
    expectKept();

    onPage<QLineEdit>("login-password")->setText(simulator.password());
    onPage<QPushButton>("login-button")->click();
    ASSERT_TRUE(waitUntil([this] { return app->gatePage() == TellaroApp::GatePage::shell; }))
        << c.error().value_or(QString()).toStdString();
    // Signed in: a later sign-in screen starts empty.
    c.logout();
    settleEvents();
    EXPECT_TRUE(onPage<QLineEdit>("login-password")->text().isEmpty());
}

TEST_F(TillInUseTest, ThePairingScreenKeepsWhatWasTypedAndItsFocusAcrossRebuilds) {
    app = std::make_unique<TellaroApp>(services(), true);
    app->resize(1280, 800);
    app->show();
    QApplication::setActiveWindow(app.get());
    ASSERT_TRUE(waitUntil([this] { return app->gatePage() == TellaroApp::GatePage::connection; }));
    settleEvents();
    onPage<QLineEdit>("server-address")->setText(QStringLiteral("https://127.0.0.1:8765"));
    onPage<QLineEdit>("workstation-name")->clear();
    QLineEdit* code = onPage<QLineEdit>("pairing-code");
    code->setFocus();
    ASSERT_TRUE(waitUntil([code] { return code->hasFocus(); }));
    code->setText(QStringLiteral("K7P-"));
    settleEvents();
    const QPoint codeAt = placeOf("pairing-code");
    const QPoint nameAt = placeOf("workstation-name");

    // The "Champ obligatoire" texts appear in places kept for them.
    qobject_cast<ConnectionScreen*>(app->gateWidget())->submitForm();
    settleEvents();
    EXPECT_TRUE(onPage<QLabel>("workstation-name-error")->isVisible());
    EXPECT_EQ(placeOf("pairing-code"), codeAt);
    EXPECT_EQ(placeOf("workstation-name"), nameAt);

    awaitTask(app->controller().setDarkMode(true));
    settleEvents();
    EXPECT_EQ(onPage<QLineEdit>("server-address")->text(), QStringLiteral("https://127.0.0.1:8765"));
    EXPECT_EQ(onPage<QLineEdit>("pairing-code")->text(), QStringLiteral("K7P-"));
    EXPECT_TRUE(onPage<QLineEdit>("workstation-name")->text().isEmpty());
    EXPECT_TRUE(waitUntil([this] { return QApplication::focusWidget() == onPage<QLineEdit>("pairing-code"); }));
}

TEST_F(TillInUseTest, TheToolkitsOwnTextsFollowTheLanguageAndDioulaAndMooreReadThemInFrench) {
    ASSERT_TRUE(QFile::exists(toolkitTranslationFile(AppLanguage::fr))) << "the toolkit's translations are installed";
    SetUpIdentity();
    startServer();
    preparePaired(pairedRecord());
    app = std::make_unique<TellaroApp>(services(), true);
    ASSERT_TRUE(waitUntil([this] { return app->controller().initialized(); }));
    StoreController& c = app->controller();
    const auto undo = [] {
        return QCoreApplication::translate("QLineEdit", "&Undo");
    };
    const auto cancel = [] {
        return QCoreApplication::translate("QPlatformTheme", "Cancel");
    };
    EXPECT_EQ(undo(), QStringLiteral("&Annuler"));
    EXPECT_EQ(cancel(), QStringLiteral("Annuler"));
    awaitTask(c.setLanguage(AppLanguage::ar));
    settleEvents();
    EXPECT_NE(undo(), QStringLiteral("&Undo"));
    EXPECT_NE(cancel(), QStringLiteral("Cancel"));
    EXPECT_TRUE(undo().contains(QChar(0x062A)) || undo().at(0).script() == QChar::Script_Arabic ||
                cancel().at(0).script() == QChar::Script_Arabic)
        << undo().toStdString();
    awaitTask(c.setLanguage(AppLanguage::en));
    settleEvents();
    EXPECT_EQ(undo(), QStringLiteral("&Undo"));
    // A toolkit text without a Dioula label reads in French.
    awaitTask(c.setLanguage(AppLanguage::dyu));
    settleEvents();
    EXPECT_EQ(undo(), QStringLiteral("&Annuler"));
    app.reset();
    settleEvents();
    EXPECT_EQ(undo(), QStringLiteral("&Undo")) << "the translators go with the window";
}

} // namespace
