/*
 * Builds the application's root window and keeps it in step with the store controller. Its change
 * signal arrives in updateApp, which refreshes the current frame or, when the language, the theme
 * or the session generation differs, replaces it through buildFrame. Within a frame, updateGate
 * chooses one page from the controller's state: spinner, connection, login or shell. Text typed on
 * the two form pages is copied out before a page goes and put back into its successor. appMain
 * decides between this window and the network tools window.
 */
#include "tellaro_app/shell/tellaro_app.h"

#include "tellaro_app/base/app_localizations.h"
#include "tellaro_app/base/network/network_dialogs.h"
#include "tellaro_app/base/page_seams.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/direction_rule.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/base/widgets/wheel_rule.h"
#include "tellaro_app/screens/connection/connection_screen.h"
#include "tellaro_app/screens/login/login_screen.h"
#include "tellaro_app/shell/floating_tools.h"
#include "tellaro_app/shell/store_shell.h"
#include "tellaro_app/workspace/messaging/qvo_messaging_screen.h"
#include "tellaro_app/workspace/messaging/qvo_notification_button.h"
#include "tellaro_app/workspace/messaging/qvo_notifications_screen.h"
#include "tellaro_controller/app_strings.h"
#include "tlr_domain/event_net.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaMethod>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>

namespace tlr {

namespace {

// The register's application announces the failures its net caught; another application (a test's) has no
// such signal, and nothing is connected.
void listenToEventNet(TellaroApp* root) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) {
        return;
    }
    // The lookup goes by signature text, so nothing is checked at compile time. If
    // showFailureNotice is renamed, gains a parameter or stops being declared as a slot, the index
    // becomes -1 and the connection is silently skipped.
    const int signal = application->metaObject()->indexOfSignal(eventHandlerFailedSignature);
    const int slot = root->metaObject()->indexOfSlot("showFailureNotice()");
    if (signal >= 0 && slot >= 0) {
        QObject::connect(application, application->metaObject()->method(signal), root,
                         root->metaObject()->method(slot));
    }
}

// A circular progress spinner: a turning arc.
class Spinner : public QWidget {
public:
    explicit Spinner(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("gate-spinner"));
        setFixedSize(40, 40);
        auto* timer = new QTimer(this);
        // A turn takes 360 / 6 = 60 ticks of 16 ms, a little under a second.
        timer->setInterval(16);
        connect(timer, &QTimer::timeout, this, [this] {
            _angle = (_angle + 6) % 360;
            update();
        });
        timer->start();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(currentTheme().primary, 4, Qt::SolidLine, Qt::RoundCap));
        // Qt measures arcs in sixteenths of a degree, counter-clockwise, so the negated start
        // angle makes the arc turn clockwise; 270 * 16 covers three quarters of the circle. The
        // inset of 4 leaves room for the 4-pixel pen, which reaches 2 pixels beyond the line.
        p.drawArc(rect().adjusted(4, 4, -4, -4), -_angle * 16, 270 * 16);
    }

private:
    int _angle = 0;
};

// The equal stretches above and below keep the content vertically centred, whether or not the note
// is visible.
QWidget* spinnerPage(QWidget* parent) {
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("gate-spinner-page"));
    auto* layout = new QVBoxLayout(page);
    layout->addStretch(1);
    layout->addWidget(new Spinner(page), 0, Qt::AlignCenter);
    // Shown while the start-up waits for the journal's upgrade.
    auto* upgrading = new QLabel(
        AppStrings::text(QString::fromUtf8(TLR_TR("Mise à jour du journal de la caisse… Ne fermez pas le logiciel."))),
        page);
    upgrading->setObjectName(QStringLiteral("gate-upgrade-note"));
    upgrading->setAlignment(Qt::AlignCenter);
    upgrading->setWordWrap(true);
    // Hidden until showUpgrade finds the label by its object name; the name there must match the
    // one set here.
    upgrading->hide();
    layout->addWidget(upgrading, 0, Qt::AlignCenter);
    layout->addStretch(1);
    return page;
}

// Accepts a null page and pages without the note, so updateGate can call it for whichever page it
// keeps.
void showUpgrade(QWidget* page, bool upgrading) {
    if (auto* note = page ? page->findChild<QLabel*>(QStringLiteral("gate-upgrade-note")) : nullptr) {
        note->setVisible(upgrading);
    }
}

} // namespace

// ---- TellaroApp ----

TellaroApp::TellaroApp(StoreControllerServices services, bool startInitialize, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("tellaro-app"));
    setWindowTitle(QStringLiteral("Tellaro Desktop"));
    // appMain makes the same three calls before it builds this window, so they must tolerate being
    // repeated; a window constructed directly still gets them from here.
    registerCorvelFonts();
    installFocusedWheelRule();
    installInterfaceDirectionRule();
    _controller = std::make_unique<StoreController>(std::move(services));
    // These three values record what the frame is built for. They are read before buildFrame,
    // which uses the language and theme, and updateApp later compares the controller against them.
    _appLanguage = _controller->language();
    _dark = _controller->darkMode();
    _generation = _controller->sessionGeneration();
    connect(_controller.get(), &StoreController::changed, this, &TellaroApp::updateApp);
    // The hub has to exist before buildFrame, because _tools dereferences it for the messaging
    // button.
    _messageHub = std::make_unique<QvoMessageHub>(*_controller);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    buildFrame();
    listenToEventNet(this);
    // Started last, so a change signalled during initialization finds the connection made and a
    // frame to update.
    if (startInitialize) {
        (void)_controller->initialize();
    }
}

// Replaces the Qt catalogue. The old one is removed before the new one is loaded, so a failed load
// leaves no texts of the previous language behind, and _toolkitTexts stays null.
void TellaroApp::installToolkitTexts(AppLanguage language) {
    if (_toolkitTexts != nullptr) {
        QCoreApplication::removeTranslator(_toolkitTexts);
        _toolkitTexts->deleteLater();
        _toolkitTexts = nullptr;
    }
    auto* translator = new QTranslator(this);
    if (!translator->load(toolkitTranslationFile(language))) {
        // Without the toolkit's own catalogue its texts stay as they are.
        delete translator;
        return;
    }
    QCoreApplication::installTranslator(translator);
    _toolkitTexts = translator;
}

QString toolkitTranslationFile(AppLanguage language) {
    // The toolkit has no Dioula or Mooré texts: those languages read them in French, never in English. (The
    // control labels of those two languages are installed over it and answer first where they have a text.)
    QString code = QStringLiteral("fr");
    if (language == AppLanguage::en) {
        code = QStringLiteral("en");
    } else if (language == AppLanguage::ar) {
        code = QStringLiteral("ar");
    }
    // For Mooré this ends in qtbase_fr.qm, for Arabic in qtbase_ar.qm. Whether the file exists is
    // not checked here; the loading caller handles that.
    return QDir(QLibraryInfo::path(QLibraryInfo::TranslationsPath))
        .filePath(QStringLiteral("qtbase_") + code + QStringLiteral(".qm"));
}

// Shows one notice at a time: a failure that arrives while _failureNotice is still set adds no
// second box.
void TellaroApp::showFailureNotice() {
    if (_failureNotice) {
        return;
    }
    auto* notice = new QMessageBox(this);
    notice->setObjectName(QStringLiteral("tlr-failure-notice"));
    notice->setAttribute(Qt::WA_DeleteOnClose);
    notice->setIcon(QMessageBox::Warning);
    notice->setTextFormat(Qt::PlainText);
    notice->setWindowTitle(QStringLiteral("Tellaro Desktop"));
    notice->setText(AppStrings::text(
        QString::fromUtf8(TLR_TR("L’opération n’a pas abouti. Consultez le journal avant de la relancer."))));
    notice->setStandardButtons(QMessageBox::Ok);
    // The standard button would otherwise take its label from Qt's own texts.
    if (QAbstractButton* ok = notice->button(QMessageBox::Ok)) {
        ok->setText(AppStrings::text(QString::fromUtf8(TLR_TR("Fermer"))));
    }
    _failureNotice = notice;
    // open() returns at once, unlike exec(), so no nested event loop runs inside the signal that
    // reported the failure.
    notice->open();
}

TellaroApp::~TellaroApp() {
    // Cut first, so that a change signalled during the teardown cannot reach updateApp and build a
    // new frame.
    disconnect(_controller.get(), nullptr, this, nullptr);
    // The screens go first: none of them may outlive what they show.
    delete _frame.data();
    // The hub was built on the controller, so it is disposed of while the controller is still
    // usable.
    _messageHub->dispose();
    _controller->dispose();
    if (_controlLabels != nullptr) {
        QCoreApplication::removeTranslator(_controlLabels);
    }
    if (_toolkitTexts != nullptr) {
        QCoreApplication::removeTranslator(_toolkitTexts);
    }
}

// Runs on each change signal. With language, theme and session generation unchanged, the frame
// stays and only page and tools are refreshed; a difference in any one of them rebuilds the frame.
void TellaroApp::updateApp() {
    if (_controller->language() == _appLanguage && _controller->darkMode() == _dark &&
        _controller->sessionGeneration() == _generation) {
        updateGate();
        updateTools();
        return;
    }
    // Stored before the rebuild, so a further change signalled while buildFrame runs compares
    // equal and does not start a second rebuild.
    _appLanguage = _controller->language();
    _dark = _controller->darkMode();
    _generation = _controller->sessionGeneration();
    buildFrame();
}

// Replaces the frame and everything in it. The form is saved first because keepGateForm reads
// _page and _gatePage, which are cleared below.
void TellaroApp::buildFrame() {
    keepGateForm();
    // A notification may come from inside a handler of the old frame's widgets: it goes once that returns.
    if (_frame) {
        _frame->hide();
        _frame->removeEventFilter(this);
        _frame->deleteLater();
    }
    // With the page pointer null and the gate at none, updateGate cannot mistake the old frame's
    // page for a current one and has to create a new page.
    _page = nullptr;
    _toolsLayer = nullptr;
    _gatePage = GatePage::none;
    ++_frameBuilds;

    const bool rightToLeft = tlr::isRightToLeft(_appLanguage);
    // The first call sets this window's direction, the second the application's default, which
    // other top-level windows such as dialogs follow.
    setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    QGuiApplication::setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    // The default locale applies to QLocale objects made afterwards, so it is set before the new
    // widgets are created.
    QLocale::setDefault(materialLocale(QLocale(appLanguageCode(_appLanguage))));
    if (_controlLabels != nullptr) {
        QCoreApplication::removeTranslator(_controlLabels);
        _controlLabels->deleteLater();
        _controlLabels = nullptr;
    }
    // The order of the two installations matters: Qt asks the translator installed last first, so
    // the control labels must come after the toolkit catalogue to take precedence.
    installToolkitTexts(_appLanguage);
    if (_appLanguage == AppLanguage::dyu || _appLanguage == AppLanguage::mos) {
        _controlLabels = new ControlLabelTranslator(_appLanguage, this);
        QCoreApplication::installTranslator(_controlLabels);
    }
    applyCorvelTheme(this, corvelTheme(_dark ? Brightness::dark : Brightness::light));

    auto* frame = new QWidget(this);
    frame->setObjectName(QStringLiteral("app-frame"));
    auto* gate = new QVBoxLayout(frame);
    gate->setContentsMargins(0, 0, 0, 0);
    layout()->addWidget(frame);
    _frame = frame;
    // The tool column is placed by hand, so eventFilter has to hear of the frame's size and layout
    // changes.
    frame->installEventFilter(this);
    _pages = new PageStack(frame, frame);
    _toastLayer = new ToastLayer(frame);

    // Not added to the frame's layout: the column floats over the page and placeTools sets its
    // geometry.
    auto* tools = new QWidget(frame);
    tools->setObjectName(QStringLiteral("tools-layer"));
    auto* column = new QVBoxLayout(tools);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (QWidget* tool : _tools()) {
        column->addSpacing(12);
        column->addWidget(tool);
    }
    // Set before updateGate, which raises this layer above the page it adds.
    _toolsLayer = tools;

    updateGate();
    updateTools();
    // A child added to a window that is already visible stays hidden until it is shown, as happens
    // on each rebuild.
    frame->show();
}

// Creates a fresh set of buttons on each call. The floating column and the store shell each ask
// for their own, since a widget can sit in only one parent. No parent is given here, so the caller
// must place them.
QList<QWidget*> TellaroApp::_tools() {
    StoreController& c = *_controller;
    QList<QWidget*> tools;
    auto* messaging = new QvoMessagingButton(c, *_messageHub);
    connect(messaging, &QvoMessagingButton::openRequested, this, &TellaroApp::openMessaging);
    tools << messaging;
    tools << new UpdateButton(c);
    tools << new LanguageButton(c);
    tools << new ThemeToggle(c.darkMode(), [this] { toggleTheme(); });
    return tools;
}

// Does nothing when a messaging screen is already on top, so repeated clicks do not stack copies.
// Only the top page is examined.
void TellaroApp::openMessaging() {
    if (!_pages || qobject_cast<QvoMessagingScreen*>(_pages->top()) != nullptr) {
        return;
    }
    QvoMessagingScreen::Services services;
    services.pages = _pages;
    services.dates = DateFormatter(_appLanguage);
    auto* screen = new QvoMessagingScreen(*_controller, *_messageHub, services);
    connect(screen, &QvoMessagingScreen::closeRequested, this, [this] {
        if (_pages) {
            _pages->pop();
        }
    });
    _pages->push(screen);
}

void TellaroApp::openNotifications() {
    if (!_pages || qobject_cast<QvoNotificationsScreen*>(_pages->top()) != nullptr) {
        return;
    }
    QvoNotificationsScreen::Services services;
    services.pages = _pages;
    services.dates = DateFormatter(_appLanguage);
    auto* screen = new QvoNotificationsScreen(*_controller, *_messageHub, services);
    // The close request pops only while this screen is still the top page. If the messaging screen
    // was opened above it, a late request must not close that one instead.
    QPointer<QvoNotificationsScreen> guard(screen);
    connect(screen, &QvoNotificationsScreen::closeRequested, this, [this, guard] {
        if (_pages && guard && _pages->top() == guard) {
            _pages->pop();
        }
    });
    _pages->push(screen);
}

void TellaroApp::toggleTheme() {
    StoreController* c = _controller.get();
    // The target is computed before the call and captured, so the action sets a definite value
    // instead of flipping whatever it finds when it runs.
    const bool next = !c->darkMode();
    (void)c->action([c, next] { return c->setDarkMode(next); });
}

// The form delivers address, fingerprint, code, name, while pair takes code, name, fingerprint,
// address. All four are strings here, so the compiler would not notice a swap.
void TellaroApp::submitPairing(QString address, QString fingerprint, QString code, QString name) {
    StoreController* c = _controller.get();
    (void)c->action([c, code, name, fingerprint, address] { return c->pair(code, name, fingerprint, address); });
}

void TellaroApp::updateGate() {
    if (!_frame) {
        return;
    }
    const StoreController& c = *_controller;
    // Login is what remains once the tests below fail: initialized and with a connection, but
    // without a session or without serverOk. A session whose server is not ok therefore leads to
    // the login page, not the shell.
    GatePage wanted = GatePage::login;
    if (!c.initialized()) {
        wanted = GatePage::spinner;
    } else if (!c.connection()) {
        wanted = GatePage::connection;
    } else if (c.session() && c.serverOk()) {
        wanted = GatePage::shell;
    }
    // The same page is kept, so typed text, cursor and focus survive a refresh. Only the
    // connection screen's busy state and error, and the upgrade note, are passed on by hand.
    if (wanted == _gatePage && _page) {
        if (auto* pairing = qobject_cast<ConnectionScreen*>(_page.data())) {
            pairing->setState(c.busy(), c.error());
        }
        showUpgrade(_page.data(), c.journalUpgrading());
        return;
    }
    keepGateForm();
    if (_page) {
        _page->hide();
        _page->deleteLater();
    }
    QWidget* page = nullptr;
    switch (wanted) {
    // The tests above never choose none; it shares the spinner's branch so that the switch covers
    // it.
    case GatePage::spinner:
    case GatePage::none:
        page = spinnerPage(_frame);
        showUpgrade(page, c.journalUpgrading());
        break;
    case GatePage::connection:
        page = new ConnectionScreen([this](QString address, QString fingerprint, QString code,
                                           QString name) { submitPairing(address, fingerprint, code, name); },
                                    c.busy(), c.error(), _frame);
        break;
    case GatePage::login:
        page = new LoginScreen(*_controller, _frame);
        break;
    case GatePage::shell: {
        // The shell receives its own set of tools, and updateTools hides the floating column while
        // the shell is shown.
        auto* shell = new StoreShell(*_controller, *_messageHub, _tools(), _frame);
        QvoNotificationButton* bell = shell->bell();
        bell->setLayer(_toastLayer);
        connect(bell, &QvoNotificationButton::openNotificationsRequested, this, &TellaroApp::openNotifications);
        connect(bell, &QvoNotificationButton::openMessagingRequested, this, &TellaroApp::openMessaging);
        page = shell;
        break;
    }
    }
    _frame->layout()->addWidget(page);
    page->show();
    _page = page;
    // Set before restoreGateForm, which compares the saved form with the current gate.
    _gatePage = wanted;
    restoreGateForm(page);
    // A newly added page is stacked above its siblings, so the floating layers are raised over it
    // again.
    if (_toolsLayer) {
        _toolsLayer->raise();
    }
    if (_toastLayer) {
        _toastLayer->raise();
    }
}

// Saves what was typed, keyed by each field's object name, before buildFrame or updateGate
// discards the page. On the spinner or shell it returns early and leaves the earlier snapshot as
// it was, so a form survives a spinner shown in between.
void TellaroApp::keepGateForm() {
    if (!_page || (_gatePage != GatePage::login && _gatePage != GatePage::connection)) {
        return;
    }
    GateForm form;
    form.page = _gatePage;
    for (const QLineEdit* field : _page->findChildren<QLineEdit*>()) {
        // A field without a name could not be found again on the new page.
        if (!field->objectName().isEmpty()) {
            form.texts[field->objectName()] = field->text();
        }
    }
    // The window's focus may lie outside the page, for instance in the tool column; then no focus
    // is recorded.
    if (const QWidget* focused = window()->focusWidget(); focused != nullptr && _page->isAncestorOf(focused)) {
        form.focus = focused->objectName();
    }
    if (const auto* login = qobject_cast<const LoginScreen*>(_page.data())) {
        form.passwordHidden = login->passwordHidden();
    }
    _gateForm = std::move(form);
}

// Fills a new page from the snapshot, provided it was taken on the same kind of page; text from
// the connection form never lands in the login form. Fields without a saved entry keep the value
// the page gave them.
void TellaroApp::restoreGateForm(QWidget* page) {
    if (_gatePage == GatePage::shell) {
        // Signed in: nothing typed before, the password above all, is kept any longer.
        _gateForm = GateForm{};
        return;
    }
    if (_gateForm.page != _gatePage) {
        return;
    }
    for (QLineEdit* field : page->findChildren<QLineEdit*>()) {
        const auto typed = _gateForm.texts.find(field->objectName());
        if (typed != _gateForm.texts.end()) {
            field->setText(typed->second);
        }
    }
    if (auto* login = qobject_cast<LoginScreen*>(page)) {
        login->setPasswordHidden(_gateForm.passwordHidden);
    }
    // Empty when the focus was outside the page or on a widget without a name; the new page then
    // keeps its own focus.
    if (!_gateForm.focus.isEmpty()) {
        if (auto* focused = page->findChild<QWidget*>(_gateForm.focus)) {
            focused->setFocus(Qt::OtherFocusReason);
        }
    }
}

void TellaroApp::updateTools() {
    if (!_toolsLayer) {
        return;
    }
    const StoreController& c = *_controller;
    // The same condition as the one that selects the shell in updateGate. The two must change
    // together, or the tools would appear twice or not at all.
    const bool shellShown = c.initialized() && c.connection() && c.session() && c.serverOk();
    _toolsLayer->setVisible(!shellShown);
    placeTools();
}

void TellaroApp::placeTools() {
    if (!_toolsLayer || !_frame) {
        return;
    }
    // Settles the size first, as the hint is used for the position below.
    _toolsLayer->adjustSize();
    const QSize size = _toolsLayer->sizeHint();
    // Keeps 18 pixels from the bottom and from the trailing edge. In a 1280 × 800 frame a 48 × 200
    // column lands at x = 1280 - 48 - 18 = 1214 and y = 800 - 200 - 18 = 582; right to left, x is
    // 18.
    const int x = layoutDirection() == Qt::RightToLeft ? 18 : _frame->width() - size.width() - 18;
    const int y = _frame->height() - size.height() - 18;
    _toolsLayer->setGeometry(QRect(QPoint(x, y), size));
    _toolsLayer->raise();
}

// Only observes: the event goes on to the base class and the frame still handles it. Comparing
// with the current frame ignores one that is waiting for deletion.
bool TellaroApp::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _frame.data() && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)) {
        placeTools();
    }
    return QWidget::eventFilter(watched, event);
}

bool wantsNetworkWindow(const QStringList& arguments) {
    return arguments.contains(QStringLiteral("--tlr-network"), Qt::CaseSensitive);
}

// Returns a window that is not yet shown and has no parent given here, so the caller shows it and
// owns it. The storage is moved into the services only for the store window; the network window
// does not use it.
QWidget* appMain(const QStringList& arguments, std::shared_ptr<SecureStorage> secureStorage) {
    registerCorvelFonts();
    installFocusedWheelRule();
    installInterfaceDirectionRule();
    if (wantsNetworkWindow(arguments)) {
        AppStrings::loadNow();
        return new NetworkToolsApp;
    }
    StoreControllerServices services;
    services.secureStorage = std::move(secureStorage);
    auto* app = new TellaroApp(std::move(services));
    app->resize(1280, 800);
    return app;
}

} // namespace tlr
