/*
 * Runs the host in this process around a probe widget and checks, from the record the probe fills,
 * how the window opened, what the root was given and what remained after the close. runWithProbe
 * feeds the record, the platform factories and an optional callback into one runHost call, and the
 * expectations on the record come after that call has returned. The record is shared because the
 * root is destroyed by then and its readings must outlive it. The other tests call the window, the
 * screen fitting or the service registration directly, without running the host.
 */
#include "probe_root.h"

#include "tellaro_host/host_window.h"
#include "tellaro_host/run_host.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace tlr {
namespace {

using test::ProbeRecord;
using test::ProbeRoot;

// Runs the host around a probe root and returns the exit code; the record tells what the root saw.
int runWithProbe(const QStringList& arguments, const std::shared_ptr<ProbeRecord>& record,
                 const PlatformServiceFactories& platform = {}, std::function<void(ProbeRoot&)> onShown = nullptr) {
    // The factory captures by reference, which holds as long as it is called while runHost runs:
    // the captured parameters live until runWithProbe returns.
    return runHost(
        arguments,
        [&](const QStringList& args, const PlatformServices& services) -> QWidget* {
            auto* root = new ProbeRoot(record, args, services);
            // Without a callback the probe keeps its own default for onShown instead of being
            // given an empty one.
            if (onShown) {
                root->onShown = onShown;
            }
            return root;
        },
        platform);
}

bool anyHostWindowVisible() {
    // Looks through the top-level widgets by object name, so a host window counts even when the
    // test holds no pointer to it. A hidden one does not count; tests that must exclude leftovers
    // of that kind compare the number of top-level widgets.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("host-window") && w->isVisible()) {
            return true;
        }
    }
    return false;
}

// One command line and the window it must open. The size is the one asked for, before it is fitted
// to the screen the test runs on.
struct RoleRow {
    const char* name;
    QStringList arguments;
    QString title;
    QSize size;
    QSize minimumSize; // (0, 0): none
};

// GoogleTest finds this overload through the row's namespace and prints the name in failure
// messages instead of the bytes of the struct.
void PrintTo(const RoleRow& row, std::ostream* os) {
    *os << row.name;
}

class HostRoleTest : public ::testing::TestWithParam<RoleRow> {};

const QString registerTitle = QStringLiteral("Tellaro Desktop");
const QString networkTitle = QStringLiteral("Tellaro – Configuration réseau");
const QSize registerSize(1280, 800);
const QSize networkSize(760, 720);
const QSize registerMinimum(1050, 700);
// Qt reports (0, 0) for a widget without a minimum size, so this value can be compared directly
// with what the probe read.
const QSize noMinimum(0, 0);

TEST_P(HostRoleTest, OpensTheRoleWindowAroundTheRootWithTheArgumentsUnchanged) {
    const RoleRow& row = GetParam();
    auto record = std::make_shared<ProbeRecord>();

    EXPECT_EQ(runWithProbe(row.arguments, record), hostExitNormal);

    // Stops here when the root was never shown, since the readings below would then say nothing.
    ASSERT_TRUE(record->shown);
    EXPECT_EQ(record->windowName, QStringLiteral("host-window"));
    EXPECT_EQ(record->title, row.title);
    // The window's place and size as asked, fitted to the free area of the test screen.
    const HostWindowSpec fitted =
        fitToScreen(HostWindowSpec{row.title, QPoint(10, 10), row.size,
                                   row.minimumSize.isEmpty() ? std::nullopt : std::optional<QSize>(row.minimumSize)},
                    QGuiApplication::primaryScreen()->availableGeometry());
    // The expected place goes through fitToScreen as well, so the test does not depend on the
    // screen being large enough for 1280 x 800.
    EXPECT_EQ(record->geometry, QRect(fitted.origin, fitted.size));
    EXPECT_EQ(record->minimumSize, row.minimumSize);
    // The switch is not taken out of the list: the root receives it in its place, along with empty
    // arguments such as the one in SwitchAmongOthers.
    EXPECT_EQ(record->arguments, row.arguments);
    EXPECT_TRUE(record->contentFillsWindow);
    EXPECT_TRUE(record->focusGoesToContent);
    EXPECT_TRUE(record->destroyed) << "the host deletes the root when its window closes";
    EXPECT_FALSE(anyHostWindowVisible());
}

// The switch counts only as a whole argument in its exact spelling, at whatever position. Another
// case, a value, a trailing space, a single dash or a missing letter falls back to the register
// window without an error. The names given to the rows become part of the test names, so they must
// stay unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    Switch, HostRoleTest,
    ::testing::Values(
        RoleRow{"NoArguments", {}, registerTitle, registerSize, registerMinimum},
        RoleRow{"OtherArgumentsOnly", {"--profile", "caisse-2"}, registerTitle, registerSize, registerMinimum},
        RoleRow{"SwitchAlone", {"--tlr-network"}, networkTitle, networkSize, noMinimum},
        RoleRow{"SwitchAmongOthers", {"--lang", "fr", "--tlr-network", "", "x"}, networkTitle, networkSize, noMinimum},
        RoleRow{"SwitchLast", {"a", "b", "--tlr-network"}, networkTitle, networkSize, noMinimum},
        RoleRow{"UpperCase", {"--TLR-NETWORK"}, registerTitle, registerSize, registerMinimum},
        RoleRow{"MixedCase", {"--Tlr-Network"}, registerTitle, registerSize, registerMinimum},
        RoleRow{"WithValue", {"--tlr-network=1"}, registerTitle, registerSize, registerMinimum},
        RoleRow{"TrailingSpace", {"--tlr-network "}, registerTitle, registerSize, registerMinimum},
        RoleRow{"SingleDash", {"-tlr-network"}, registerTitle, registerSize, registerMinimum},
        RoleRow{"Truncated", {"--tlr-networ"}, registerTitle, registerSize, registerMinimum}),
    [](const ::testing::TestParamInfo<RoleRow>& row) { return std::string(row.param.name); });

TEST(HostWindow, OnlyTheRegisterWindowKeepsAMinimumSize) {
    HostWindow registerWindow(hostWindowSpec(HostRole::registerWindow));
    // Qt bounds a resize by the widget's minimum size, so asking for 800 x 600 gives 1050 x 700.
    registerWindow.resize(800, 600);
    EXPECT_EQ(registerWindow.size(), registerMinimum);

    // The network window is narrower than the register's minimum and must be free to stay so, or smaller.
    HostWindow networkWindow(hostWindowSpec(HostRole::networkWindow));
    // The window has its fitted size as soon as it is constructed, before any show.
    EXPECT_EQ(networkWindow.size(), fitToScreen(hostWindowSpec(HostRole::networkWindow),
                                                QGuiApplication::primaryScreen()->availableGeometry())
                                        .size);
    // Both sides are below the register's minimum of 1050 x 700, so a minimum applied to both
    // roles would show up here.
    networkWindow.resize(500, 400);
    EXPECT_EQ(networkWindow.size(), QSize(500, 400));
}

// A screen's free area and the place the register window must take in it. The areas are plain
// rectangles, so screens the test machine lacks can be covered.
struct ScreenRow {
    const char* name;
    QRect available;
    QRect registerPlace; // origin and client size of the register window
};

void PrintTo(const ScreenRow& row, std::ostream* os) {
    *os << row.name;
}

class FitToScreen : public ::testing::TestWithParam<ScreenRow> {};

// The window with its frame and title bar inside the free area, never below the register's minimum.
TEST_P(FitToScreen, TheRegisterWindowOpensInsideTheScreensFreeArea) {
    const ScreenRow& row = GetParam();
    const HostWindowSpec fitted = fitToScreen(hostWindowSpec(HostRole::registerWindow), row.available);
    EXPECT_EQ(QRect(fitted.origin, fitted.size), row.registerPlace);
    // Fitting may shrink the size but must leave the minimum as it was, even on a screen smaller
    // than that minimum.
    EXPECT_EQ(fitted.minimumSize, std::optional<QSize>(registerMinimum));
    // Below 740 pixels of height, the minimum of 700 and the 40 kept for the frame do not fit
    // together, and the minimum wins. The 728 pixel laptop is such a case, so only its exact place
    // is checked.
    if (row.available.height() >= registerMinimum.height() + 40) {
        // QRect::bottom() is the last row inside the rectangle, hence the + 1. With the taskbar on
        // the left, 10 + 718 + 40 = 768 meets 767 + 1 exactly.
        EXPECT_LE(fitted.origin.y() + fitted.size.height() + 40, row.available.bottom() + 1) << "bottom off screen";
    }
}

// The offset of 10 counts from the corner of the free area, so a left edge at 48 gives 58 and one
// at 1920 gives 1930. It is given up where the minimum needs the room: at a height of 728 the
// window moves up to 0 and keeps 700 rows. An area of 1024 x 600 still gets 1050 x 700,
// overlapping its edges, and an empty area leaves the requested place untouched.
INSTANTIATE_TEST_SUITE_P(
    Screens, FitToScreen,
    ::testing::Values(ScreenRow{"LargeScreen", QRect(0, 0, 1920, 1040), QRect(10, 10, 1280, 800)},
                      ScreenRow{"Laptop1366x768", QRect(0, 0, 1366, 728), QRect(10, 0, 1280, 700)},
                      ScreenRow{"Laptop1366x768TaskbarOnTheLeft", QRect(48, 0, 1318, 768), QRect(58, 10, 1280, 718)},
                      ScreenRow{"SmallerThanTheMinimum", QRect(0, 0, 1024, 600), QRect(0, 0, 1050, 700)},
                      ScreenRow{"SecondScreen", QRect(1920, 0, 1440, 860), QRect(1930, 10, 1280, 800)},
                      ScreenRow{"NoScreenArea", QRect(), QRect(10, 10, 1280, 800)}),
    [](const ::testing::TestParamInfo<ScreenRow>& row) { return std::string(row.param.name); });

TEST(HostWindow, ContentFollowsTheWindowSize) {
    HostWindow window(hostWindowSpec(HostRole::networkWindow));
    auto* content = new QWidget;
    window.attachContent(content);
    // Attaching makes the window the content's parent, so the window on the stack deletes the
    // content and the test must not.
    EXPECT_EQ(content->parentWidget(), &window);
    // Shown before the resize because Qt sends the resize event at once only to a visible widget;
    // for a hidden one it waits until the show.
    window.show();
    window.resize(700, 650);
    EXPECT_EQ(content->geometry(), QRect(0, 0, 700, 650));
}

TEST(RunHost, TheWindowAppearsOnlyAfterAFirstFrameWasDrawn) {
    auto record = std::make_shared<ProbeRecord>();
    ASSERT_EQ(runWithProbe({}, record), hostExitNormal);
    ASSERT_TRUE(record->shown);
    // The two readings belong together: a paint must have come before the show, and the first one
    // must have found the window still hidden.
    EXPECT_GE(record->paintsBeforeShown, 1);
    EXPECT_TRUE(record->firstPaintWhileHidden);
}

TEST(RunHost, ARootThatCannotBeBuiltEndsWithOneAndNoWindow) {
    struct FailingRow {
        const char* name;
        RootFactory factory;
    };
    // Each row is another way for a factory to give no root. The thrown int matters because a
    // handler for std::exception alone would let it through.
    const FailingRow rows[] = {
        {"returns null",
         [](const QStringList&, const PlatformServices&) -> QWidget* {
             return nullptr;
         }},
        {"throws",
         [](const QStringList&, const PlatformServices&) -> QWidget* {
             throw std::runtime_error("boom");
         }},
        {"throws a non-exception",
         [](const QStringList&, const PlatformServices&) -> QWidget* {
             throw 42;
         }},
        {"no factory", RootFactory{}},
    };
    for (const FailingRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Counts all top-level widgets, hidden ones included, because a window that was made and
        // never shown would pass the visibility check.
        const int before = static_cast<int>(QApplication::topLevelWidgets().size());
        EXPECT_EQ(runHost({"--tlr-network"}, row.factory), hostExitNoWindow);
        EXPECT_FALSE(anyHostWindowVisible());
        EXPECT_EQ(static_cast<int>(QApplication::topLevelWidgets().size()), before) << "no window was made";
    }
}

TEST(RunHost, TheRootMayCloseItsOwnWindowFromItsOwnHandler) {
    // A button of the root closes the window: the host must not delete the root while its handler runs.
    auto record = std::make_shared<ProbeRecord>();
    const int code = runWithProbe({}, record, {}, [](ProbeRoot& root) {
        auto* quit = new QPushButton(QStringLiteral("Quitter"), &root);
        // The handler touches the root after close() has returned. If closing deleted the root at
        // once, the setObjectName call would write to a dead object.
        QObject::connect(quit, &QPushButton::clicked, &root, [&root] {
            root.window()->close();
            root.setObjectName(QStringLiteral("still-alive"));
        });
        // Clicks from the event loop, after the onShown callback has returned, as a user's click
        // would.
        QTimer::singleShot(0, quit, &QPushButton::click);
    });
    EXPECT_EQ(code, hostExitNormal);
    // Deferring the deletion must not turn into a leak: the root is gone by the time the host has
    // returned.
    EXPECT_TRUE(record->destroyed);
}

TEST(RunHost, TheApplicationMayRefuseToClose) {
    // A refused close keeps the window and the loop; the next accepted close ends with 0.
    struct Guard : QObject {
        // The number of closes still to refuse: the first close brings it from 1 to 0 and the
        // second passes through.
        int refusals = 1;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Close && refusals > 0) {
                --refusals;
                // A close event starts out accepted, so filtering it is not enough: it must be
                // ignored for close() to keep the window open.
                event->ignore();
                return true;
            }
            return false;
        }
    };
    auto record = std::make_shared<ProbeRecord>();
    auto guard = std::make_shared<Guard>();
    const int code = runWithProbe({}, record, {}, [guard](ProbeRoot& root) {
        QWidget* window = root.window();
        // An event filter is not owned by the widget it is installed on; the test's own shared
        // pointer keeps the guard alive until the host has returned.
        window->installEventFilter(guard.get());
        // Both closes happen in one turn of the loop, so the visibility check between them sees
        // the effect of the refusal alone.
        QTimer::singleShot(0, window, [window] {
            window->close();
            EXPECT_TRUE(window->isVisible());
            window->close();
        });
    });
    EXPECT_EQ(code, hostExitNormal);
    EXPECT_EQ(guard->refusals, 0);
}

TEST(PlatformServicesRegistration, InTheFixedOrderEachWithItsProvider) {
    std::vector<QString> calls;
    // Builds a factory that notes its name when called and stamps the same name on its provider,
    // so that call order and pairing can be checked separately. The factories hold a reference to
    // `calls`, which must outlive them.
    auto maker = [&calls](const char* name) {
        return [&calls, name](QObject* owner) -> QObject* {
            calls.push_back(QLatin1String(name));
            auto* provider = new QObject(owner);
            provider->setObjectName(QLatin1String(name));
            return provider;
        };
    };
    PlatformServiceFactories factories;
    // Filled out of order on purpose: the order of registration is the host's, not the caller's.
    factories.printing = maker("printing");
    factories.secureStorage = maker("secure_storage");
    factories.webView = maker("web_view");
    factories.fileSelector = maker("file_selector");
    factories.audioPlayer = maker("audio_player");

    QObject owner;
    const PlatformServices services = registerPlatformServices(factories, &owner);

    const std::vector<QString> expected{"audio_player", "file_selector", "web_view", "secure_storage", "printing"};
    EXPECT_EQ(calls, expected);
    ASSERT_EQ(services.registrations().size(), 5u);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const PlatformServices::Registration& r = services.registrations()[i];
        EXPECT_EQ(platformServiceName(r.service), expected[i]);
        // Must stay an ASSERT: the next lines dereference the provider.
        ASSERT_NE(r.provider, nullptr);
        EXPECT_EQ(r.provider->objectName(), expected[i]);
        EXPECT_EQ(r.provider->parent(), &owner);
    }
    EXPECT_EQ(services.provider(PlatformService::webView)->objectName(), QStringLiteral("web_view"));
    EXPECT_EQ(services.providerAs<QObject>(PlatformService::printing)->objectName(), QStringLiteral("printing"));
    // The provider exists but is a plain QObject, so asking for it as a QWidget must give null
    // rather than a badly typed pointer.
    EXPECT_EQ(services.providerAs<QWidget>(PlatformService::printing), nullptr) << "wrong seam type";
}

// An application seam is a plain interface; the host's provider is a QObject that implements it too.
class StorageSeam {
public:
    virtual ~StorageSeam() = default;
    virtual QString backend() const = 0;
};

// StorageSeam shares no base with QObject, so a provider held as QObject* can reach it only
// through a conversion checked at run time. The virtual destructor makes both bases polymorphic,
// which such a conversion needs.
class StorageProvider : public QObject, public StorageSeam {
public:
    using QObject::QObject;
    QString backend() const override { return QStringLiteral("keychain"); }
};

TEST(PlatformServicesRegistration, TheApplicationReachesAProviderThroughItsSeamInterface) {
    PlatformServiceFactories factories;
    factories.secureStorage = [](QObject* owner) -> QObject* {
        return new StorageProvider(owner);
    };
    factories.printing = [](QObject* owner) -> QObject* {
        return new QObject(owner);
    };
    QObject owner;
    const PlatformServices services = registerPlatformServices(factories, &owner);

    auto* storage = services.providerAs<StorageSeam>(PlatformService::secureStorage);
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(storage->backend(), QStringLiteral("keychain"));
    // Null has two causes here: printing has a provider that lacks the interface, while
    // audioPlayer was given no factory.
    EXPECT_EQ(services.providerAs<StorageSeam>(PlatformService::printing), nullptr) << "another seam";
    EXPECT_EQ(services.providerAs<StorageSeam>(PlatformService::audioPlayer), nullptr) << "no provider";
}

TEST(PlatformServicesRegistration, AServiceWithoutAProviderIsStillRegistered) {
    PlatformServiceFactories factories;
    // A factory that throws must count like one that is absent. File selection comes before
    // printing in the fixed order, so the printing check below also proves that the failure did
    // not stop the later registrations.
    factories.fileSelector = [](QObject*) -> QObject* {
        throw std::runtime_error("no portal");
    };
    factories.printing = [](QObject* owner) -> QObject* {
        return new QObject(owner);
    };
    QObject owner;
    const PlatformServices services = registerPlatformServices(factories, &owner);

    ASSERT_EQ(services.registrations().size(), 5u);
    for (PlatformService s : platformServiceOrder) {
        EXPECT_TRUE(services.isRegistered(s)) << platformServiceName(s).toStdString();
    }
    EXPECT_EQ(services.provider(PlatformService::audioPlayer), nullptr);
    EXPECT_EQ(services.provider(PlatformService::fileSelector), nullptr);
    EXPECT_NE(services.provider(PlatformService::printing), nullptr);
}

TEST(RunHost, TheRootSeesTheServicesAndTheyOutliveIt) {
    PlatformServiceFactories factories;
    factories.audioPlayer = [](QObject* owner) -> QObject* {
        return new QObject(owner);
    };
    factories.secureStorage = [](QObject* owner) -> QObject* {
        return new QObject(owner);
    };
    auto record = std::make_shared<ProbeRecord>();

    ASSERT_EQ(runWithProbe({}, record, factories), hostExitNormal);

    const std::vector<PlatformService> order(platformServiceOrder.begin(), platformServiceOrder.end());
    // All five services are listed although only two have a provider.
    EXPECT_EQ(record->services, order);
    EXPECT_TRUE(record->destroyed);
    // Two is the number of factories filled above. Providers destroyed before the root would lower
    // the count.
    EXPECT_EQ(record->providersAliveAtDestruction, 2) << "the providers must still exist while the root goes";
}

// Calls `then` for the first paint of the watched widget, after the application's own filters have seen it.
class FirstPaintWatch : public QObject {
public:
    // The watched widget becomes the parent and deletes the watch, which is why callers can create
    // one with new and drop the pointer.
    FirstPaintWatch(QWidget* watched, std::function<void()> then) : QObject(watched), _then(std::move(then)) {
        watched->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && _then) {
            // Moved out before the call, so a callback that causes another paint cannot run a
            // second time. The member is then cleared explicitly because a moved-from
            // std::function has no specified content.
            auto then = std::move(_then);
            _then = nullptr;
            then();
        }
        // Lets the paint go on to the widget. The callback therefore runs before the widget has
        // drawn.
        return false;
    }

private:
    std::function<void()> _then;
};

// The report scripts/run.sh prints as "the window is open": the line once the window's first frame is painted,
// and the program goes on (the window here closes itself a turn after that line, and the program ends then).
TEST(RunHost, TheFirstFrameReportIsPrintedOnceAndTheProgramGoesOn) {
    // Set before the host runs and removed after it, so that the other tests in this process run
    // without the report.
    qputenv("TLR_FIRST_FRAME_REPORT", "host-window");
    auto record = std::make_shared<ProbeRecord>();
    auto closedAfterTheFrame = std::make_shared<bool>(false);
    ::testing::internal::CaptureStdout();
    const int code = runWithProbe({}, record, {}, [closedAfterTheFrame](ProbeRoot& root) {
        new FirstPaintWatch(&root, [&root, closedAfterTheFrame] {
            // Two turns: the report is printed on the turn after the paint.
            QTimer::singleShot(0, &root, [&root, closedAfterTheFrame] {
                // The window may be gone by the second turn; QPointer then reads null and the flag
                // stays false.
                QTimer::singleShot(0, &root, [w = QPointer<QWidget>(root.window()), closedAfterTheFrame] {
                    if (w != nullptr) {
                        *closedAfterTheFrame = true;
                        w->close();
                    }
                });
            });
        });
    });
    const std::string printed = ::testing::internal::GetCapturedStdout();
    qunsetenv("TLR_FIRST_FRAME_REPORT");

    EXPECT_EQ(code, hostExitNormal);
    EXPECT_TRUE(*closedAfterTheFrame) << "the program ended at its first frame";
    std::size_t lines = 0;
    // Counts the line wherever it occurs, so other output on stdout does not matter, while a
    // report printed twice would give 2.
    for (std::size_t at = printed.find("first-frame host-window\n"); at != std::string::npos;
         at = printed.find("first-frame host-window\n", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << printed;
}

} // namespace
} // namespace tlr
