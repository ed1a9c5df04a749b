// The notification bell, the desktop toasts and the notifications screen against the fake store server with
// virtual timers, a recording sound player and the French locale in a fixed zone. Screenshots land in
// <build>/artifacts/notifications.

#include "../../tlr_workspace/tests/inbox_fixture.h"

#include "widget_input.h"

#include "tellaro_app/base/page_seams.h"
#include "tellaro_app/shell/store_shell.h"
#include "tellaro_app/workspace/messaging/qvo_desktop_toast.h"
#include "tellaro_app/workspace/messaging/qvo_notification_button.h"
#include "tellaro_app/workspace/messaging/qvo_notifications_screen.h"
#include "tellaro_app/workspace/qvo_workspace.h"
#include "tellaro_controller/app_strings.h"

#include <QBoxLayout>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace tlr {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::awaitTask;
using test::countsWithBadge;
using test::hex64;
using test::listAnswer;
using test::notification;
using test::notificationBadge;
using test::Reply;
using test::seenAnswer;
using test::settleEvents;
using test::waitUntil;

// Checks the bell, its toast cards and the notifications screen one behaviour at a time. A test
// first sets the fake server's counts, list and seen answers; makeWindow() then builds the hub if
// needed, the bell and the page stack, and openScreen() pushes the screen. Toast tests skip the
// server: raise() emits the hub's own alert signal. Cards expire on virtual timers, while requests
// and animations take real time, so the settle helpers and screenshot() wait for them.
struct PlayLog {
    std::vector<std::pair<QString, double>> plays;
    int players = 0;
};

// Shares the log with the fixture through a shared_ptr, so a test can read it whatever happens to
// the player.
class RecordingPlayer final : public SoundPlayer {
public:
    explicit RecordingPlayer(std::shared_ptr<PlayLog> log) : _log(std::move(log)) {}
    void play(const QString& resource, double volume) override { _log->plays.emplace_back(resource, volume); }

private:
    std::shared_ptr<PlayLog> _log;
};

// The kind matters to the cards: a "client" with a name gets a letter, while "platform" gets the
// chat icon.
json chatContact(const std::string& name, const std::string& kind = "client") {
    return {{"id", 41},     {"kind", kind},         {"peer_id", 12},
            {"name", name}, {"preview", "Bonjour"}, {"preview_type", "text"}};
}

class NotificationsTest : public test::InboxTest {
protected:
    void SetUp() override {
        InboxTest::SetUp();
        // A fixed zone keeps the times on the screen the same on every machine.
        clock->setZone(QTimeZone("Africa/Abidjan"));
        AppStrings::select(AppLanguage::fr);
    }

    // The widgets use the hub, so they go before the base fixture ends. The language and the
    // layout direction belong to the whole process and are put back for the next test, which
    // matters after the Arabic one.
    void TearDown() override {
        host.reset();
        settleEvents();
        AppStrings::select(AppLanguage::fr);
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        InboxTest::TearDown();
    }

    // The window: a frame with its page stack, the toast layer over it and the bell in a header row.
    void makeWindow(int width = 1000, int height = 700, bool withLayer = true) {
        // A test that needs the hub earlier can make it first. Otherwise the hub starts here, so
        // the server's answers have to be set before makeWindow() for the first reads to get them.
        if (!hub) {
            makeHub();
            settleInbox();
        }
        host = std::make_unique<QWidget>();
        host->resize(width, height);
        auto* column = new QVBoxLayout(host.get());
        column->setContentsMargins(0, 0, 0, 0);
        auto* header = new QWidget(host.get());
        header->setObjectName(QStringLiteral("test-header"));
        auto* row = new QHBoxLayout(header);
        row->addStretch(1);
        QvoNotificationButton::Services services;
        // The lambda holds its own share of the log. players counts how many were made, plays how
        // often they rang, so a bell making a player for each ring would show.
        services.players = [log = plays] {
            ++log->players;
            return std::make_unique<RecordingPlayer>(log);
        };
        services.timers = timers;
        // Without a layer the service keeps its default, which is the case where the bell has
        // nowhere to put a card.
        if (withLayer) {
            layer = new ToastLayer(host.get());
            services.layer = layer;
        }
        bell = new QvoNotificationButton(*hub, header, services);
        row->addWidget(bell);
        column->addWidget(header);
        frame = new QWidget(host.get());
        frame->setObjectName(QStringLiteral("test-frame"));
        column->addWidget(frame, 1);
        pages = new PageStack(frame, frame);
        // The signals are only counted. Nothing is opened by them here, so a test that wants the
        // screen calls openScreen().
        QObject::connect(bell, &QvoNotificationButton::openNotificationsRequested, bell,
                         [this] { ++notificationsOpened; });
        QObject::connect(bell, &QvoNotificationButton::openMessagingRequested, bell, [this] { ++messagingOpened; });
        host->show();
        settleEvents();
    }

    // Pass false to look at the screen while its first check still runs, then call settleScreen()
    // yourself.
    QvoNotificationsScreen& openScreen(bool settle = true) {
        if (!host) {
            makeWindow();
        }
        QvoNotificationsScreen::Services services;
        services.pages = pages;
        services.dates = DateFormatter(AppLanguage::fr);
        screen = new QvoNotificationsScreen(*controller, *hub, services);
        pages->push(screen);
        if (settle) {
            settleScreen();
        }
        return *screen;
    }

    // The order follows the screen's own steps: its check ends, the inbox finishes its reads, the
    // events let the list be painted, and the second settleInbox() waits for the seen request that
    // the paint may send.
    void settleScreen() {
        settleEvents();
        ASSERT_TRUE(waitUntil([&] { return screen && !screen->verifying(); }, 10s));
        settleInbox();
        settleEvents();
        settleInbox();
    }

    // Takes the stamp of the current session, because the bell drops an alert with another one.
    QvoDesktopAlert notificationAlert(const QString& text) const {
        QvoDesktopAlert raised;
        raised.stamp = hub->sessionStamp();
        raised.message = false;
        raised.text = text;
        return raised;
    }
    QvoDesktopAlert chatAlert(const json& contact) const {
        QvoDesktopAlert raised;
        raised.stamp = hub->sessionStamp();
        raised.message = true;
        raised.text = QStringLiteral("Bonjour");
        raised.area = "client";
        raised.contact = contact;
        return raised;
    }
    // Emits the signal from outside the hub, so the bell reacts as to a real alert without any
    // server exchange.
    void raise(const QvoDesktopAlert& alert) {
        Q_EMIT hub->alert(alert);
        settleEvents();
    }

    // Returns the previews, in the order of bell->toasts(), which has the newest first.
    std::vector<QString> toastTitles() const {
        std::vector<QString> titles;
        for (auto* card : bell->toasts()) {
            titles.push_back(card->preview());
        }
        return titles;
    }

    // Searches below host and gives null when nothing has that name and type, so makeWindow() must
    // have run.
    template <typename T> T* find(const QString& name) const { return host->findChild<T*>(name); }

    // Saves a picture for a person to look at and compares nothing. The folder falls back to the
    // temporary one when TLR_BINARY_DIR is not set.
    void screenshot(const QString& name) {
        // The cards' entrance (180 ms) ends first.
        QElapsedTimer waited;
        waited.start();
        // Real time on purpose: advancing the virtual timers here would also bring the cards
        // closer to their end.
        while (waited.elapsed() < 300) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        const QString dir =
            QDir(qEnvironmentVariable("TLR_BINARY_DIR", QDir::tempPath())).filePath("artifacts/notifications");
        QDir().mkpath(dir);
        host->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    }

    std::shared_ptr<PlayLog> plays = std::make_shared<PlayLog>();
    std::unique_ptr<QWidget> host;
    // These widgets are owned by host. The QPointers turn null when it goes, so none dangles after
    // TearDown().
    QPointer<ToastLayer> layer;
    QPointer<QvoNotificationButton> bell;
    QPointer<QWidget> frame;
    QPointer<PageStack> pages;
    QPointer<QvoNotificationsScreen> screen;
    int notificationsOpened = 0;
    int messagingOpened = 0;
};

// One hour (3600 s) apart, newest first. A seen mark at the time of n2 therefore leaves n3 as the
// only unseen one.
json threeUnread() {
    return json::array({notification("n3", 1767261600, "orders", 42, "Commande 42 à préparer"),
                        notification("n2", 1767258000, "wallet", 42, "Virement disponible"),
                        notification("n1", 1767254400, "stock", 0, "Stock faible")});
}

// ---- Bell ----

TEST_F(NotificationsTest, TheBellShowsTheUnreadCountAndItsTooltip) {
    makeWindow();
    struct Row {
        std::int64_t unread;
        const char* badge;
        const char* tooltip;
    };
    // Each of the six rows gets its own revision, '2' to '7', so that each poll carries a badge
    // that differs from the one before.
    char revision = '2';
    // The edges are 0, where the badge is hidden, 1 for the singular, and 99 against 100, where
    // the badge stops at "99+". The tooltip keeps the exact number.
    for (const Row& row :
         {Row{0, "", "Notifications"}, Row{1, "1", "1 nouvelle notification"}, Row{2, "2", "2 nouvelles notifications"},
          Row{99, "99", "99 nouvelles notifications"}, Row{100, "99+", "100 nouvelles notifications"},
          Row{2000, "99+", "2000 nouvelles notifications"}}) {
        const json badge = notificationBadge(revision++, row.unread, 0);
        // Set before the poll, as a changed badge can make the inbox read the list straight away.
        // The list has three items each time, so the badge must follow the count and not the
        // list's length.
        answerList(listAnswer(badge, 'a', threeUnread()));
        pollCounts(countsWithBadge(badge));
        settleEvents();
        EXPECT_TRUE(bell->isVisible());
        EXPECT_EQ(bell->badge()->isVisible(), row.unread > 0) << row.unread;
        EXPECT_EQ(bell->badge()->text(), QString::fromUtf8(row.badge)) << row.unread;
        EXPECT_EQ(bell->toolTip(), QString::fromUtf8(row.tooltip)) << row.unread;
    }
    EXPECT_EQ(bell->objectName(), "qvo-notifications-bell");
}

TEST_F(NotificationsTest, WithoutTheCapabilityThereIsNoBell) {
    // Taken away before the window is made, so the bell starts hidden instead of being hidden
    // later.
    setNotificationCapabilities(false);
    makeWindow();
    EXPECT_FALSE(bell->isVisible());
    setNotificationCapabilities(true);
    settleEvents();
    EXPECT_TRUE(bell->isVisible()) << "the capability is the controller's: its change alone shows the bell";
}

TEST_F(NotificationsTest, TheShellHeaderHoldsTheBellBeforeTheNetworkBadge) {
    makeHub();
    settleInbox();
    StoreShell shell(*controller, *hub, {});
    shell.resize(1200, 800);
    shell.show();
    settleEvents();
    auto* bellInShell = shell.findChild<QvoNotificationButton*>(QStringLiteral("qvo-notifications-bell"));
    auto* network = shell.findChild<QWidget*>(QStringLiteral("store-network"));
    auto* tools = shell.findChild<QWidget*>(QStringLiteral("store-header-tools"));
    ASSERT_NE(bellInShell, nullptr);
    ASSERT_NE(network, nullptr);
    auto* row = qobject_cast<QBoxLayout*>(tools->layout());
    ASSERT_NE(row, nullptr);
    // Compares positions in the layout and not x coordinates, so the check does not depend on the
    // layout direction.
    EXPECT_LT(row->indexOf(bellInShell), row->indexOf(network));
    EXPECT_TRUE(bellInShell->isVisible());
    EXPECT_EQ(bellInShell, shell.bell());
}

// ---- Toasts ----

TEST_F(NotificationsTest, FiveAlertsShowThreeCardsNewestOnTopAndCancelTheOldestTimers) {
    makeWindow();
    // The hub has timers of its own on the same clock, so the cards' timers are counted as a
    // difference.
    const auto timersBefore = timers->pendingCount();
    for (int i = 1; i <= 5; ++i) {
        raise(notificationAlert(QStringLiteral("Alerte %1").arg(i)));
    }
    EXPECT_EQ(toastTitles(), (std::vector<QString>{"Alerte 5", "Alerte 4", "Alerte 3"}));
    // Three and not five: a card pushed out by a newer one must take its timer with it, or the
    // timer would later fire for a card that is gone.
    EXPECT_EQ(bell->toastTimersPending(), 3);
    EXPECT_EQ(timers->pendingCount(), timersBefore + 3);
    // Newest on top, each below the other with the gap between them.
    const auto cards = bell->toasts();
    EXPECT_LT(cards[0]->y(), cards[1]->y());
    // QRect::bottom() is the last row inside the card, hence the extra 1. With a card of 80 px at
    // 0, bottom() is 79, so a next card at 90 leaves 90 - 79 - 1 = 10.
    EXPECT_EQ(cards[1]->geometry().top() - cards[0]->geometry().bottom() - 1, ToastLayer::kGap);
    // The two alerts whose cards were pushed out have rung as well.
    EXPECT_EQ(plays->plays.size(), 5u);
    EXPECT_EQ(plays->players, 1) << "one player, made on the first ring";
    screenshot(QStringLiteral("toasts-fr"));

    // Enough virtual time for all three cards to expire. With the last one gone the layer must
    // hide too.
    timers->advance(6s);
    settleEvents();
    EXPECT_TRUE(bell->toasts().empty());
    EXPECT_FALSE(layer->isVisible());
}

TEST_F(NotificationsTest, ACardGoesOnItsCloseButtonOrOnceTheWindowIsInactive) {
    makeWindow();
    raise(notificationAlert(QStringLiteral("Première")));
    raise(notificationAlert(QStringLiteral("Seconde")));
    auto* close = bell->toasts()[0]->findChild<QToolButton*>(QStringLiteral("qvo-toast-close"));
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->toolTip(), "Fermer");
    // The first card is the newest, "Seconde", so closing it leaves "Première".
    test::mouseClick(close);
    settleEvents();
    EXPECT_EQ(toastTitles(), (std::vector<QString>{"Première"}));

    // Losing the focus alone removes nothing. confirmUnread() makes the hub notify its listeners,
    // and the bell then clears its cards.
    hub->setWindowActive(false);
    EXPECT_EQ(bell->toasts().size(), 1u) << "it goes at the hub's next notification";
    hub->confirmUnread("client", 1);
    settleEvents();
    EXPECT_TRUE(bell->toasts().empty());
    // An alert raised while the window is inactive makes no card at all.
    raise(notificationAlert(QStringLiteral("En arrière-plan")));
    EXPECT_TRUE(bell->toasts().empty());
}

TEST_F(NotificationsTest, AnAlertOfAPastSessionIsNotShown) {
    makeWindow();
    QvoDesktopAlert old = notificationAlert(QStringLiteral("Ancienne"));
    // One less than the current stamp stands for an alert raised in an earlier session. It must
    // give neither a card nor a sound.
    old.stamp -= 1;
    raise(old);
    EXPECT_TRUE(bell->toasts().empty());
    EXPECT_TRUE(plays->plays.empty());
}

TEST_F(NotificationsTest, TheLayerSitsInTheTopRightCornerAsWideAsTheWindowAllows) {
    // The width fits 16 px margins on both sides and a limit of 352: 400 - 32 = 368 is cut to 352,
    // 300 - 32 = 268 is kept, and 20 - 32 would be negative, so it gives 0.
    EXPECT_EQ(ToastLayer::widthFor(400), 352);
    EXPECT_EQ(ToastLayer::widthFor(300), 268);
    EXPECT_EQ(ToastLayer::widthFor(20), 0);
    makeWindow(400, 600);
    raise(notificationAlert(QStringLiteral("Coin")));
    EXPECT_EQ(layer->geometry().top(), 16);
    // QRect::right() is the last column inside the layer, so 1 more is taken off to get the
    // margin.
    EXPECT_EQ(host->width() - layer->geometry().right() - 1, 16);
    EXPECT_EQ(layer->width(), 352);
    // The layer has to follow the window's new size by itself, with no new alert to place it
    // again.
    host->resize(300, 600);
    settleEvents();
    EXPECT_EQ(layer->width(), 268);
    EXPECT_EQ(host->width() - layer->geometry().right() - 1, 16);
}

TEST_F(NotificationsTest, AClickClearsTheCardsAndOpensTheirScreen) {
    makeWindow();
    raise(chatAlert(chatContact("Awa")));
    raise(notificationAlert(QStringLiteral("Une notification")));
    ASSERT_EQ(bell->toasts().size(), 2u);
    // The top card is the notification, raised last. A click on it removes the chat card too but
    // opens the notifications only, which the two counters show.
    test::mouseClick(bell->toasts()[0]);
    settleEvents();
    EXPECT_TRUE(bell->toasts().empty());
    EXPECT_EQ(notificationsOpened, 1);
    EXPECT_EQ(messagingOpened, 0);

    raise(chatAlert(chatContact("Awa")));
    test::mouseClick(bell->toasts()[0]);
    settleEvents();
    EXPECT_EQ(messagingOpened, 1);
    EXPECT_TRUE(bell->toasts().empty());

    // The bell opens the same screen as a notification card, so this counter goes from 1 to 2.
    test::mouseClick(bell);
    EXPECT_EQ(notificationsOpened, 2);
}

TEST(NotificationSoundAsset, IsAShortMonoToneInTheBundle) {
    QFile file(QStringLiteral(":/assets/sounds/qvo_notification.wav"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // A plain PCM WAV file has a header of 44 bytes, so anything longer holds some sound. This
    // also makes the fixed offsets read below valid.
    ASSERT_GT(bytes.size(), 44);
    EXPECT_EQ(bytes.left(4), "RIFF");
    EXPECT_EQ(bytes.mid(8, 4), "WAVE");
    // WAV numbers are little-endian. The cast to quint8 comes first because char may be signed and
    // a byte above 127 would spread its sign: the bytes 0x44 0xAC must give 0xAC44, which is
    // 44100.
    const auto u16 = [&bytes](int at) {
        return quint16(quint8(bytes[at])) | quint16(quint8(bytes[at + 1])) << 8;
    };
    const auto u32 = [&](int at) {
        return quint32(u16(at)) | quint32(u16(at + 2)) << 16;
    };
    EXPECT_EQ(u16(20), 1) << "plain PCM";
    EXPECT_EQ(u16(22), 1) << "mono";
    // The sample rate is at offset 24 and the size of the sound data at offset 40, as in a header
    // with no extra chunks.
    const quint32 rate = u32(24);
    const quint32 data = u32(40);
    EXPECT_GT(data, 0u);
    // Two bytes for each mono sample: at a rate of 44100, a second takes 88200 bytes, so 44100
    // bytes would last 0.5 s.
    EXPECT_LT(double(data) / (rate * 2.0), 1.0) << "a short tone";
}

TEST_F(NotificationsTest, ANotificationRingsOnceAtSixTenthsAndAChatDoesNot) {
    makeWindow();
    // The chat alert comes first, so the empty log can only be due to its kind. The notification
    // after it shows that the bell does ring.
    raise(chatAlert(chatContact("Awa")));
    EXPECT_TRUE(plays->plays.empty());
    raise(notificationAlert(QStringLiteral("Son")));
    ASSERT_EQ(plays->plays.size(), 1u);
    EXPECT_EQ(plays->plays[0].first, "assets/sounds/qvo_notification.wav");
    EXPECT_DOUBLE_EQ(plays->plays[0].second, 0.6);
}

TEST_F(NotificationsTest, WithoutALayerOnlyTheSoundPlays) {
    makeWindow(1000, 700, false);
    // The sound must not depend on the card: with no layer there is no toast, yet the alert rings
    // once.
    raise(notificationAlert(QStringLiteral("Sans calque")));
    EXPECT_TRUE(bell->toasts().empty());
    EXPECT_EQ(plays->plays.size(), 1u);
}

TEST_F(NotificationsTest, ChatCardsShowTheNameOnOneLineOrTheDefaultTitle) {
    makeWindow();
    struct Row {
        json contact;
        const char* title;
        QvoDesktopToast::Fallback fallback;
    };
    // Line breaks and repeated spaces in a name shrink to one space. A name of blanks only counts
    // as missing and takes the default title, and the platform keeps its name but gets the icon.
    for (const Row& row : {Row{chatContact(" Awa\n  Traoré "), "Awa Traoré", QvoDesktopToast::Fallback::letter},
                           Row{chatContact(" \n\t "), "Nouveau message reçu", QvoDesktopToast::Fallback::chatIcon},
                           Row{chatContact("Solbury", "platform"), "Solbury", QvoDesktopToast::Fallback::chatIcon}}) {
        // A card can be made without the bell or a layer, so no window is needed here.
        QvoDesktopToast card(chatAlert(row.contact));
        EXPECT_EQ(card.title(), QString::fromUtf8(row.title));
        EXPECT_EQ(card.fallback(), row.fallback) << row.title;
    }
    // The letter is upper-cased with its accent, so it must be handled as a character and not as a
    // byte.
    QvoDesktopToast letter(chatAlert(chatContact("éloïse")));
    EXPECT_EQ(letter.letter(), "É");
    // The format checked below is plain text, so tags in a message are shown and not interpreted.
    QvoDesktopToast notice(notificationAlert(QStringLiteral("<b>Texte</b>")));
    EXPECT_EQ(notice.title(), "Notifications");
    EXPECT_EQ(notice.fallback(), QvoDesktopToast::Fallback::notificationsIcon);
    auto* preview = notice.findChild<QLabel*>(QStringLiteral("qvo-toast-preview"));
    EXPECT_EQ(preview->textFormat(), Qt::PlainText);
}

// ---- Screen ----

TEST_F(NotificationsTest, OpenedWithThreeUnreadItMarksTheListSeenAfterItsFirstPaint) {
    const json badge = notificationBadge('1', 3, 0);
    answerCounts(countsWithBadge(badge));
    answerList(listAnswer(badge, 'a', threeUnread()));
    // The server's answer leaves one unread and puts the mark at the time of n2. That is why only
    // the row of n3 is unseen below, although the list was sent as seen.
    answerSeen(Reply::ok(seenAnswer(notificationBadge('1', 1, 1767258000))));
    makeWindow();
    auto& page = openScreen(false);
    EXPECT_FALSE(find<QToolButton>("notifications-refresh")->isEnabled()) << "the check runs";
    settleScreen();
    ASSERT_TRUE(waitUntil([&] { return seenBodies().size() == 1 && !inbox().marking(); }, 10s));
    settleEvents();
    // The request names the list that was painted by its validator, so the server can tell which
    // one the user has seen.
    EXPECT_EQ(seenBodies()[0], (json{{"validator", hex64('a')}}));
    auto* model = page.model();
    ASSERT_EQ(model->rowCount(), 3);
    EXPECT_EQ(model->data(model->index(0), QvoNotificationsModel::keyRole).toString(), "n3");
    EXPECT_TRUE(model->data(model->index(0), QvoNotificationsModel::unseenRole).toBool());
    EXPECT_FALSE(model->data(model->index(1), QvoNotificationsModel::unseenRole).toBool());
    EXPECT_FALSE(model->data(model->index(2), QvoNotificationsModel::unseenRole).toBool());
    EXPECT_EQ(bell->badge()->text(), "1");
    EXPECT_TRUE(find<QToolButton>("notifications-refresh")->isEnabled());
    // Painting again asks nothing more.
    page.update();
    settleEvents();
    settleInbox();
    EXPECT_EQ(seenBodies().size(), 1u);
    screenshot(QStringLiteral("screen-fr"));

    // "Tout marquer comme vu" while one unread remains; disabled while its request runs.
    auto* markAll = find<QPushButton>("notifications-mark-all");
    ASSERT_TRUE(markAll->isEnabled());
    // The 300 ms delay keeps the request running long enough to see the button disabled in the
    // meantime.
    answerSeen(Reply::ok(seenAnswer(notificationBadge('1', 0, 1767261600))).delayed(300ms));
    test::mouseClick(markAll);
    ASSERT_TRUE(waitUntil([&] { return inbox().marking(); }, 5s));
    settleEvents();
    EXPECT_FALSE(markAll->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return !inbox().marking(); }, 10s));
    settleEvents();
    EXPECT_EQ(seenBodies().size(), 2u);
    // The button stays off for another reason than above: the request has ended, but the unread
    // count is now 0.
    EXPECT_FALSE(markAll->isEnabled()) << "nothing is left to mark";
    EXPECT_FALSE(bell->badge()->isVisible());
}

TEST_F(NotificationsTest, APageAboveDelaysTheSeenRequestUntilTheScreenIsOnTopAgain) {
    const json badge = notificationBadge('1', 3, 0);
    answerCounts(countsWithBadge(badge));
    answerList(listAnswer(badge, 'a', threeUnread()));
    makeWindow();
    openScreen(false);
    auto* above = new QLabel(QStringLiteral("Au-dessus"));
    // An opaque page hides the screen entirely, so its list is loaded but not painted in front.
    above->setAutoFillBackground(true);
    pages->push(above);
    settleScreen();
    EXPECT_TRUE(inbox().loaded());
    EXPECT_TRUE(seenBodies().empty());
    // Nothing new is loaded here. Coming back to the top is what lets the screen paint its list
    // and send the request.
    pages->pop();
    ASSERT_TRUE(waitUntil([&] { return seenBodies().size() == 1; }, 10s));
}

TEST_F(NotificationsTest, TargetsOpenTheWorkspaceOnTheirSectionWithAnOrderOnlyForOrders) {
    struct Made {
        std::string key;
        std::optional<std::int64_t> orderId;
    };
    // Static, so that the maker can use it without a capture. It is cleared because it would keep
    // its entries if the test ran again in the same process.
    static std::vector<Made> made;
    made.clear();
    const auto maker = [](StoreController&, const QvoSectionArgs& args, QWidget* parent) -> QWidget* {
        made.push_back({args.key, args.orderId});
        return new QLabel(QString::fromStdString(args.key), parent);
    };
    // Labels replace the real sections, so opening one costs no request and records the arguments
    // it got. The factory is shared by the process, so both makers are removed at the end.
    QvoSectionFactory::registerMaker(QStringLiteral("qvo-link-"), maker);
    QvoSectionFactory::registerMaker(QStringLiteral("qvo-finance-"), maker);
    // The mark is later than each notification's time and nothing is unread, so no seen request
    // mixes with the steps below.
    const json badge = notificationBadge('1', 0, 2000000000);
    answerCounts(countsWithBadge(badge));
    answerList(listAnswer(badge, 'a',
                          json::array({notification("o42", 100, "orders", 42), notification("o0", 0, "orders", 0),
                                       notification("w42", 100, "wallet", 42), notification("s", 100, "stock", 7)})));
    auto& page = openScreen();
    auto* model = page.model();
    ASSERT_EQ(model->rowCount(), 4);
    // The three rows that open something. Row 0 passes order 42, row 1 has the id 0 and passes
    // none, and row 2 passes none although its notification carries 42, because it is not about
    // orders.
    for (int row = 0; row < 3; ++row) {
        page.open(model->rows()[static_cast<std::size_t>(row)]);
        settleEvents();
        ASSERT_EQ(pages->depth(), 2) << row;
        auto* title = pages->top()->findChild<QLabel*>(QStringLiteral("notification-section-title"));
        EXPECT_EQ(title->text(), row < 2 ? "Les commandes" : "Portefeuille");
        if (row == 2) {
            // Moving on inside the page: the heading follows, never keeping the section left.
            auto* inner = pages->top()->findChild<QvoWorkspace*>();
            ASSERT_NE(inner, nullptr);
            inner->setSection(std::nullopt);
            EXPECT_EQ(title->text(), "Solbury");
            // Moving to the payment section calls the maker once more. That entry is checked and
            // then dropped, so the count of 3 after the loop covers only the notifications opened.
            const std::size_t before = made.size();
            inner->setSection("payment");
            EXPECT_EQ(title->text(), "Paramètre de paiement");
            ASSERT_EQ(made.size(), before + 1);
            made.resize(before);
        }
        test::mouseClick(pages->top()->findChild<QToolButton*>(QStringLiteral("notification-section-back")));
        settleScreen();
        EXPECT_EQ(pages->depth(), 1);
    }
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(made[0].key, "orders");
    EXPECT_EQ(made[0].orderId, 42);
    EXPECT_EQ(made[1].orderId, std::nullopt);
    EXPECT_EQ(made[2].key, "wallet");
    EXPECT_EQ(made[2].orderId, std::nullopt);
    // The stock notification shows without a chevron and opens nothing.
    EXPECT_FALSE(model->data(model->index(3), QvoNotificationsModel::openableRole).toBool());
    EXPECT_TRUE(model->data(model->index(0), QvoNotificationsModel::openableRole).toBool());
    // Asking for it directly must do nothing either, so the rule holds in open() and not just in
    // how the row looks.
    page.open(model->rows()[3]);
    settleEvents();
    EXPECT_EQ(pages->depth(), 1);
    QvoSectionFactory::registerMaker(QStringLiteral("qvo-link-"), nullptr);
    QvoSectionFactory::registerMaker(QStringLiteral("qvo-finance-"), nullptr);
}

// The same instant in two zones: 1767261600 is 10:00 UTC on 1 January 2026, which is the local
// time in Abidjan and 11:00 in Paris in winter. A time of 0 means no date and gives an empty line.
TEST_F(NotificationsTest, TheDateLineIsTheShortDateAndTimeOfDayAndNoneForTimeZero) {
    QvoNotificationDelegate delegate(DateFormatter(AppLanguage::fr), QTimeZone("Africa/Abidjan"));
    EXPECT_EQ(delegate.dateLine(0), QString());
    EXPECT_EQ(delegate.dateLine(1767261600), QStringLiteral("01/01/2026 · 10:00"));
    QvoNotificationDelegate later(DateFormatter(AppLanguage::fr), QTimeZone("Europe/Paris"));
    EXPECT_EQ(later.dateLine(1767261600), QStringLiteral("01/01/2026 · 11:00"));
}

TEST_F(NotificationsTest, WithoutTheAuthorisationTheScreenAsksForItAfterOneManualRefresh) {
    answerCounts(countsWithBadge(json()));
    contextReply = Reply::ok(countsWithBadge(json()));
    makeWindow();
    // Taken after the window is ready, so the refreshes of the hub's start are not counted. The
    // screen must add one and, with no badge in the answer, must not ask for the list.
    const auto manualBefore = countOf("messages-counts?refresh=1");
    openScreen();
    EXPECT_EQ(countOf("messages-counts?refresh=1"), manualBefore + 1);
    EXPECT_EQ(find<QLabel>("notifications-empty")->text(),
              "Autorisez les notifications dans la connexion Desktop de votre compte vendeur.");
    EXPECT_TRUE(listQueries().empty());
}

TEST_F(NotificationsTest, ThreeHundredNotificationsMakeNoWidgetPerRow) {
    json list = json::array();
    for (int i = 0; i < 300; ++i) {
        // Each one is a minute older than the one before, so the list is in the newest-first order
        // used elsewhere.
        list.push_back(notification("n" + std::to_string(i), 1767261600 - i * 60, "orders", i));
    }
    const json badge = notificationBadge('1', 300, 0);
    answerCounts(countsWithBadge(badge));
    answerList(listAnswer(badge, 'a', list));
    answerSeen(Reply::ok(seenAnswer(notificationBadge('1', 0, 1767261600))));
    makeWindow();
    // Counted with the window and the bell in place, so the difference is what the screen adds.
    // With 300 rows and a limit of 40, a widget for each row would fail.
    const int before = static_cast<int>(host->findChildren<QWidget*>().size());
    auto& page = openScreen();
    EXPECT_EQ(page.model()->rowCount(), 300);
    EXPECT_LT(static_cast<int>(host->findChildren<QWidget*>().size()) - before, 40);
}

// Makes the right-to-left pictures. It has no checks of its own beyond those in the helpers.
TEST_F(NotificationsTest, ArabicLayoutsAreSaved) {
    AppStrings::select(AppLanguage::ar);
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    const json badge = notificationBadge('1', 3, 0);
    answerCounts(countsWithBadge(badge));
    answerList(listAnswer(badge, 'a', threeUnread()));
    // The answer leaves all three unread with the mark at 0, so the saved screen still shows its
    // rows as unseen.
    answerSeen(Reply::ok(seenAnswer(notificationBadge('1', 3, 0))));
    makeWindow();
    host->setLayoutDirection(Qt::RightToLeft);
    screenshot(QStringLiteral("bell-ar"));
    raise(notificationAlert(QStringLiteral("إشعار جديد")));
    raise(chatAlert(chatContact("Awa Traoré")));
    raise(notificationAlert(QStringLiteral("Commande 42 à préparer")));
    screenshot(QStringLiteral("toasts-ar"));
    // Clears the cards, which would otherwise cover part of the screen in its picture. The click
    // itself opens no page here, so openScreen() does.
    test::mouseClick(bell->toasts()[0]);
    openScreen();
    screenshot(QStringLiteral("screen-ar"));
}

TEST_F(NotificationsTest, TheBellWithABadgeIsSaved) {
    const json badge = notificationBadge('1', 7, 0);
    answerCounts(countsWithBadge(badge));
    answerList(listAnswer(badge, 'a', threeUnread()));
    makeWindow(600, 200);
    // Seven with a list of three: the badge shows the server's count and not the number of rows
    // held.
    EXPECT_EQ(bell->badge()->text(), "7");
    screenshot(QStringLiteral("bell-fr"));
}

} // namespace
} // namespace tlr
