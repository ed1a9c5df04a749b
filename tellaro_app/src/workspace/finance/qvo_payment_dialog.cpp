/*
 * Shows an order's payment page in an embedded web view and asks the store for the order's status
 * until the outcome is known. The constructor builds the widgets, starts the view through
 * initialize() and arms a poll timer. That timer, the buttons, a return to the foreground and some
 * page events lead to check() or close(), which share one running status request. An outcome goes
 * through finish(), which hands one result to the caller's callback. State changes are drawn by
 * rebuild(), and leave() takes down the timer, the connections, the view and its folder in that
 * order.
 */
#include "tellaro_app/workspace/finance/qvo_payment_dialog.h"

#include "tellaro_app/base/page_seams.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/qvo_subscription_data.h"
#include "tlr_domain/domain_error.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace tlr {

namespace {

// In microseconds, the unit of monotonicMicros(), so 3 * kSecond is 3,000,000.
constexpr std::int64_t kSecond = 1'000'000;
// Message of the exceptions thrown in runStatus(). check() and close() catch them without
// displaying this text.
constexpr char kStatusFailed[] = "Vérification du paiement impossible.";

QString paymentStatusPath(std::int64_t orderId) {
    return QStringLiteral("/integrations/solbury/workspace/subscription-payment-status?order_id=%1&refresh=1")
        .arg(orderId);
}

// Gives an empty string when there is no shop, or no site_url that is a string. page() tests for
// that, so an unknown site matches no address.
QString siteHost(const StoreController& controller) {
    const auto shop = controller.platformShop();
    if (!shop) {
        return {};
    }
    const auto site = shop->find("site_url");
    if (site == shop->end() || !site->is_string()) {
        return {};
    }
    return QUrl(QString::fromStdString(site->get<std::string>()), QUrl::TolerantMode).host().toLower();
}

} // namespace

// One status request shared by every caller while it runs.
struct QvoPaymentDialog::StatusRequest {
    // Set once the request has ended, in success or failure. An awaiter created after that doesn't
    // suspend.
    bool done = false;
    nlohmann::json answer;
    // When set, answer holds no usable value and each waiter gets this exception rethrown.
    std::exception_ptr error;
    // Coroutines suspended on this request, in the order they began to wait. The handles own
    // nothing.
    std::vector<std::coroutine_handle<>> waiting;
};

// Lets several coroutines await one request. It holds the request by shared pointer, so the answer
// is still there after the dialog has dropped its own pointer. If runStatus() fails before its
// first suspension, for example because there is no client, done is already true and the waiter
// goes straight on.
struct QvoPaymentDialog::AwaitStatus {
    std::shared_ptr<StatusRequest> request;
    bool await_ready() const noexcept { return request->done; }
    void await_suspend(std::coroutine_handle<> handle) { request->waiting.push_back(handle); }
    // Returns a copy, so one waiter can't change or empty the answer that another is about to
    // read.
    nlohmann::json await_resume() const {
        if (request->error) {
            std::rethrow_exception(request->error);
        }
        return request->answer;
    }
};

// Missing services are filled in first, since everything below uses them. The widgets come before
// initialize(), which puts the web view into _content, and _opened is set before schedule(), which
// measures from it. The closing rebuild() draws whichever state initialize() left, a loaded view
// or a start error.
QvoPaymentDialog::QvoPaymentDialog(StoreController& controller, std::int64_t orderId, nlohmann::json payment,
                                   std::function<bool()> valid, std::function<void(QvoPaymentResult)> finish,
                                   QvoPaymentDialogServices services, QWidget* parent)
    : QWidget(parent), _controller(controller), _orderId(orderId), _payment(std::move(payment)),
      _valid(std::make_shared<std::function<bool()>>(std::move(valid))), _finish(std::move(finish)),
      _services(std::move(services)) {
    setObjectName(QStringLiteral("qvo-payment-dialog"));
    if (!_services.runtime) {
        _services.runtime = webEngineRuntime();
    }
    if (!_services.folders) {
        _services.folders = std::make_shared<TempFolders>();
    }
    if (!_services.timers) {
        _services.timers = std::make_shared<ClockTimerService>(SystemClock::shared());
    }
    // The fallback object is a child of the dialog and goes with it; one passed in by the caller
    // may live longer, which is why leave() disconnects from it.
    if (_services.lifecycle == nullptr) {
        _services.lifecycle = new AppLifecycle(true, this);
    }
    // A missing or malformed list becomes an empty array, so the navigation check is given an
    // array in either case.
    const auto forbidden = _payment.find("forbidden_urls");
    _forbidden = forbidden != _payment.end() && forbidden->is_array() ? *forbidden : nlohmann::json::array();
    setMinimumSize(1000, 740);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 12);
    auto* header = new QHBoxLayout;
    auto* lock = new QLabel(this);
    lock->setPixmap(appIcon(AppIcon::padlock, QColor(QStringLiteral("#2e7d32")), 22).pixmap(22, 22));
    header->addWidget(lock);
    auto* titles = new QVBoxLayout;
    titles->addWidget(plainTextLabel(t("Paiement sécurisé"), this, 16, QFont::Bold));
    _hostLabel = plainTextLabel(QString(), this);
    _hostLabel->setObjectName(QStringLiteral("qvo-payment-host"));
    // A host name reads left to right; it still sits under the title, on the side the title starts from.
    _hostLabel->setAlignment((layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft) |
                             Qt::AlignAbsolute | Qt::AlignVCenter);
    titles->addWidget(_hostLabel);
    header->addLayout(titles, 1);
    _closeIcon = new QToolButton(this);
    _closeIcon->setObjectName(QStringLiteral("qvo-payment-close-icon"));
    _closeIcon->setIcon(appIcon(AppIcon::close, currentTheme().onSurface));
    _closeIcon->setToolTip(t("Fermer"));
    connect(_closeIcon, &QToolButton::clicked, this, [this] { (void)close(); });
    header->addWidget(_closeIcon);
    column->addLayout(header);
    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("qvo-payment-progress"));
    // An equal minimum and maximum of 0 makes Qt draw a busy bar without a percentage.
    _progress->setRange(0, 0);
    _progress->setMaximumHeight(3);
    _progress->setTextVisible(false);
    column->addWidget(_progress);
    _content = new QStackedWidget(this);
    _spinner = new ProgressRing(40, 4, _content);
    _content->addWidget(_spinner);
    _startErrorLabel = plainTextLabel(QString(), _content);
    _startErrorLabel->setObjectName(QStringLiteral("qvo-payment-start-error"));
    _startErrorLabel->setWordWrap(true);
    _startErrorLabel->setAlignment(Qt::AlignCenter);
    _content->addWidget(_startErrorLabel);
    column->addWidget(_content, 1);
    _noticeLabel = plainTextLabel(QString(), this);
    _noticeLabel->setObjectName(QStringLiteral("qvo-payment-notice"));
    _noticeLabel->setWordWrap(true);
    column->addWidget(_noticeLabel);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    _closeButton = new QPushButton(t("Fermer"), this);
    _closeButton->setObjectName(QStringLiteral("qvo-payment-close"));
    connect(_closeButton, &QPushButton::clicked, this, [this] { (void)close(); });
    _checkButton = new QPushButton(t("Vérifier le paiement"), this);
    _checkButton->setObjectName(QStringLiteral("qvo-payment-check"));
    connect(_checkButton, &QPushButton::clicked, this, [this] { (void)check(true); });
    actions->addWidget(_closeButton);
    actions->addWidget(_checkButton);
    column->addLayout(actions);

    // Opening.
    _opened = _services.timers->monotonicMicros();
    // The host of the first address is shown even before a page has reported its own.
    const auto url = _payment.find("url");
    _host = url != _payment.end() && url->is_string() ? QUrl(QString::fromStdString(url->get<std::string>())).host()
                                                      : QString();
    // Quick switching between windows doesn't send a request each time: check() drops calls that
    // come within 3 seconds of the last one.
    connect(_services.lifecycle, &AppLifecycle::stateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && !_finished) {
            (void)check(false);
        }
    });
    connect(&_controller, &StoreController::changed, this, [this] {
        if (shown() && !_finished && !(*_valid)()) {
            // The constructor's parameter has the same name and hides the method, so this-> is
            // required.
            this->finish(QvoPaymentResult::pending);
        }
    });
    initialize();
    // Polling starts even when the view could not: the order can still be found paid while the
    // start error is on display.
    schedule();
    rebuild();
}

// Runs leave() while the members it uses still exist.
QvoPaymentDialog::~QvoPaymentDialog() {
    leave();
}

// Tells whether leave() has run, not whether the widget is visible: a dialog hidden by Qt still
// counts as shown.
bool QvoPaymentDialog::shown() const {
    return !_left;
}

// Hiding ends nothing here; the polling and the web view go on.
void QvoPaymentDialog::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
}

// Escape takes the same path as the close buttons, with a last status request, and is not passed
// on to the base class.
void QvoPaymentDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        (void)close();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Repeated calls do nothing. _left is set first, so anything triggered during the teardown already
// sees shown() as false.
void QvoPaymentDialog::leave() {
    if (_left) {
        return;
    }
    _left = true;
    _pollTimer.reset();
    disconnect(&_controller, nullptr, this, nullptr);
    if (_services.lifecycle != nullptr) {
        disconnect(_services.lifecycle, nullptr, this, nullptr);
    }
    // The view (its page first, then its profile) goes before the folder that held the profile.
    _view.reset();
    if (_profileFolder) {
        release(_services.folders, _services.timers, *_profileFolder);
        _profileFolder.reset();
    }
}

// Works on its own shared pointers and touches no member, so retries can go on after the dialog is
// destroyed. For a folder that stays locked, the attempts come at about 0, 200 and 400 ms, and
// then the folder is left where it is.
void QvoPaymentDialog::release(std::shared_ptr<TempFolders> folders, std::shared_ptr<TimerService> timers,
                               QString folder) {
    // Up to three attempts, 200 ms apart; the chain keeps its own timer alive.
    struct Chain {
        std::shared_ptr<TempFolders> folders;
        std::shared_ptr<TimerService> timers;
        QString folder;
        int attempts = 0;
        std::unique_ptr<OneShotTimer> timer;
    };
    auto chain = std::make_shared<Chain>();
    chain->folders = std::move(folders);
    chain->timers = std::move(timers);
    chain->folder = std::move(folder);
    // The function refers to itself by weak pointer, as a strong one would keep it alive forever.
    // Between attempts the pending timer's callback holds the strong pointer.
    auto attempt = std::make_shared<std::function<void()>>();
    *attempt = [chain, weak = std::weak_ptr<std::function<void()>>(attempt)] {
        ++chain->attempts;
        if (chain->folders->remove(chain->folder) || chain->attempts >= 3) {
            // Chain, timer and callback hold one another while a retry is pending; dropping the
            // timer breaks that circle and lets all three be freed.
            chain->timer.reset();
            return;
        }
        if (auto next = weak.lock()) {
            chain->timer = chain->timers->start(std::chrono::milliseconds(200), [next, chain] { (*next)(); });
        }
    };
    (*attempt)();
}

// A failure at any step ends in the handler below, which undoes what was made and leaves a message
// in _startError instead of throwing. The address and the runtime are tested before the folder is
// made, so those two failures leave nothing to remove.
void QvoPaymentDialog::initialize() {
    std::optional<QString> folder;
    try {
        const auto url = _payment.find("url");
        if (url == _payment.end() || !url->is_string() ||
            !qvoSubscriptionPaymentNavigation(url->get<std::string>(), _forbidden)) {
            throw DomainError("qvo_payment_start", "start");
        }
        if (!_services.runtime->version()) {
            throw DomainError("qvo_payment_start", "runtime");
        }
        folder = _services.folders->make(QString::fromLatin1(folderPrefix));
        // The callbacks are handed to the view, so they hold a guarded pointer and test it before
        // use.
        QPointer<QvoPaymentDialog> self(this);
        PaymentWebView::Events events;
        events.navigation = [self](const QUrl& address, bool mainFrame) {
            if (!self) {
                return false;
            }
            // Blank sub-frames pass without allow(), which could otherwise put up a warning about
            // them. A blank main frame gets the normal check.
            if (!mainFrame && address == QUrl(QStringLiteral("about:blank"))) {
                return true;
            }
            return self->allow(address);
        };
        events.loadStarted = [self](const QUrl& address) {
            if (self) {
                self->page(address, false);
            }
        };
        events.loadFinished = [self](const QUrl& address) {
            if (self) {
                self->page(address, true);
            }
        };
        events.loadFailed = [self](bool mainFrame) {
            // A sub-frame that fails to load is ignored, as the payment page around it may still
            // work.
            if (self && mainFrame && self->shown() && !self->_finished) {
                self->_loading = false;
                self->setNotice(
                    t("La page de paiement n’a pas pu être chargée. Vérifiez son état avant de recommencer."));
            }
        };
        events.newWindow = [self](const QUrl& address) {
            // A page that wants a new window gets its address loaded in this same view, after the
            // same address check.
            if (self && self->allow(address) && self->_view) {
                self->_view->load(address);
            }
        };
        // A page asking to close doesn't close the dialog; it prompts a status check, and the
        // answer decides.
        events.closeRequested = [self] {
            if (self) {
                (void)self->check(false);
            }
        };
        _view = _services.runtime->create(*folder, std::move(events), _content);
        if (!_view) {
            throw DomainError("qvo_payment_start", "view");
        }
        // Kept once the view exists, so that leave() can remove the folder after the view is gone.
        _profileFolder = folder;
        _ready = true;
        _content->addWidget(_view->widget());
        _content->setCurrentWidget(_view->widget());
        _view->load(QUrl(QString::fromStdString(url->get<std::string>())));
    } catch (...) {
        // The view goes before its folder here as well. All causes share one message; the codes
        // thrown above are not displayed.
        _view.reset();
        if (folder) {
            release(_services.folders, _services.timers, *folder);
        }
        _ready = false;
        _loading = false;
        _startError = t("La fenêtre de paiement ne peut pas démarrer. Vérifiez que Microsoft Edge WebView2 Runtime est "
                        "installé sur ce PC. La facture reste dans votre historique.");
    }
}

// Arms one timer for the next check. Leaving aside the time requests take, checks come at 15, 30
// and so on up to 120 seconds, then every 45 seconds: 165, 210, up to 570 and 615. At 615 the
// limit of 600 has passed and no timer is set, but the button and the other triggers still work.
void QvoPaymentDialog::schedule() {
    _pollTimer.reset();
    if (_finished || !shown()) {
        return;
    }
    const std::int64_t elapsed = _services.timers->monotonicMicros() - _opened;
    if (elapsed >= 600 * kSecond) {
        return;
    }
    const auto delay = elapsed < 120 * kSecond ? std::chrono::seconds(15) : std::chrono::seconds(45);
    QPointer<QvoPaymentDialog> self(this);
    _pollTimer = _services.timers->start(delay, [self] {
        if (self) {
            (void)timerCheck(self);
        }
    });
}

// The next timer is armed after the check has ended, so timed checks don't overlap and a slow
// request pushes the next one back.
QCoro::Task<> QvoPaymentDialog::timerCheck(QPointer<QvoPaymentDialog> self) {
    // The code below uses self without a null test, so it relies on wait() not resuming once the
    // dialog is gone.
    co_await self->_lifetime.wait(self->check(false));
    if (self->shown() && !self->_finished) {
        self->schedule();
    }
}

// A caller that arrives while a request is running joins it instead of sending a second one.
std::shared_ptr<QvoPaymentDialog::StatusRequest> QvoPaymentDialog::status() {
    if (_statusRequest) {
        return _statusRequest;
    }
    auto request = std::make_shared<StatusRequest>();
    // Must be stored before runStatus() starts. That coroutine can end at once, for example
    // without a client, and clears this member; stored afterwards, the finished request would stay
    // and every later check would get its old failure.
    _statusRequest = request;
    (void)runStatus(QPointer<QvoPaymentDialog>(this), request);
    return request;
}

// Errors are stored in the request instead of being thrown, because nobody awaits this task. After
// the co_await, self may be null and is tested before use.
QCoro::Task<> QvoPaymentDialog::runStatus(QPointer<QvoPaymentDialog> self, std::shared_ptr<StatusRequest> request) {
    try {
        if (!(*self->_valid)()) {
            throw DomainError("qvo_payment_status", kStatusFailed);
        }
        StoreClient* client = self->_controller.client();
        if (client == nullptr) {
            throw DomainError("qvo_payment_status", kStatusFailed);
        }
        const std::int64_t orderId = self->_orderId;
        // A shared copy, so the test can be called after the wait even if the dialog is gone.
        const auto valid = self->_valid;
        // The request is shared by every check that waits for it and outlives the dialog: it reads only its own
        // state here and wakes its waiters whatever happened to the dialog.
        nlohmann::json answer = co_await unowned(client->get(paymentStatusPath(orderId)));
        qvoSubscriptionData(answer, "subscription-payment-status");
        // An answer for a different order counts as a failure. Validity is asked again because it
        // may have changed during the wait.
        if (answer.at("order_id").get<std::int64_t>() != orderId || !(*valid)()) {
            throw DomainError("qvo_payment_status", kStatusFailed);
        }
        request->answer = std::move(answer);
    } catch (...) {
        request->error = std::current_exception();
    }
    request->done = true;
    // Cleared before the waiters wake, so one that calls status() again starts a fresh request
    // rather than receiving this finished one.
    if (self && self->_statusRequest == request) {
        self->_statusRequest.reset();
    }
    // The list is moved out first, so the loop doesn't depend on what a resumed coroutine does to
    // the request.
    const auto waiting = std::exchange(request->waiting, {});
    for (const auto handle : waiting) {
        handle.resume();
    }
}

// Ends the dialog as paid, or as closed for a cancelled, failed or refunded order; with any other
// status it stays open. The manual flag affects only the notices: automatic checks that fail or
// find nothing new stay silent.
QCoro::Task<> QvoPaymentDialog::check(bool manual) {
    if (!shown() || _finished || _closing || _checking) {
        co_return;
    }
    const std::int64_t now = _services.timers->monotonicMicros();
    // Counted from the start of the last accepted check: after one at 10 s, a call at 12.9 s is
    // dropped and one at 13 s goes through. Clicks on the button are limited too.
    if (_lastCheck && now - *_lastCheck < 3 * kSecond) {
        co_return;
    }
    _lastCheck = now;
    _checking = true;
    rebuild();
    std::exception_ptr failure;
    nlohmann::json answer;
    // The awaiter is a named local: GCC 12 mishandles temporaries inside a co_await expression.
    AwaitStatus waiter{status()};
    try {
        answer = co_await _lifetime.wait(std::move(waiter));
    } catch (...) {
        // Called before the exception is kept, so whatever it rethrows leaves the coroutine and
        // isn't taken for a failed check.
        rethrowIfStopped();
        failure = std::current_exception();
    }
    // While this waited, close() or an invalid state may already have delivered a result.
    if (!shown() || _finished) {
        co_return;
    }
    if (failure) {
        if (manual) {
            setNotice(t("La vérification est momentanément impossible. La facture reste en attente de confirmation."));
        }
    } else if (answer.at("is_paid").get<bool>()) {
        // Reset before finish(), whose rebuild() reads it.
        _checking = false;
        finish(QvoPaymentResult::paid);
        co_return;
    } else {
        const std::string key = answer.at("status").at("key").get<std::string>();
        if (key == "cancelled" || key == "failed" || key == "refunded") {
            _checking = false;
            finish(QvoPaymentResult::closed);
            co_return;
        }
        if (manual) {
            setNotice(t("Le paiement n’est pas encore confirmé par la plateforme."));
        }
    }
    _checking = false;
    rebuild();
}

// Asks for the status one last time before ending, so a payment just made is reported as paid. If
// a check is already waiting, both share its request; the first to call finish() decides the
// result and the other stops at the _finished test.
QCoro::Task<> QvoPaymentDialog::close() {
    if (_finished || _closing) {
        co_return;
    }
    // Stays set from here on: it disables all the buttons and makes check() return at once.
    _closing = true;
    _pollTimer.reset();
    rebuild();
    std::exception_ptr failure;
    nlohmann::json answer;
    // The awaiter is a named local: GCC 12 mishandles temporaries inside a co_await expression.
    AwaitStatus waiter{status()};
    try {
        answer = co_await _lifetime.wait(std::move(waiter));
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (!shown() || _finished) {
        co_return;
    }
    // A failed request or any unpaid status, even a cancelled one, ends as pending here; closed is
    // reported by check() alone.
    finish(!failure && answer.at("is_paid").get<bool>() ? QvoPaymentResult::paid : QvoPaymentResult::pending);
}

void QvoPaymentDialog::finish(QvoPaymentResult result) {
    if (!shown() || _finished) {
        return;
    }
    // Set before the callback, so a call that comes back into finish() returns at once and the
    // result is delivered one time.
    _finished = true;
    _pollTimer.reset();
    rebuild();
    if (_finish) {
        // Comes last, since the callback may lead to the dialog being destroyed and nothing after
        // it reads a member.
        _finish(result);
    }
}

// Besides answering, puts up a notice when it refuses an address in a live dialog. An empty
// address is refused too.
bool QvoPaymentDialog::allow(const QUrl& address) {
    const bool allowed = !address.isEmpty() && qvoSubscriptionPaymentNavigation(
                                                   address.toString(QUrl::FullyEncoded).toStdString(), _forbidden);
    if (!allowed && shown() && !_finished) {
        setNotice(t("Cette redirection n’est pas une page de paiement sécurisée. Vérifiez le paiement ou fermez cette "
                    "fenêtre."));
    }
    return allowed;
}

void QvoPaymentDialog::page(const QUrl& address, bool finishedLoad) {
    if (!shown() || _finished || address.isEmpty()) {
        return;
    }
    // Load events are checked as well as navigation requests. A refused page is stopped before
    // _host changes, so its host doesn't reach the label.
    if (!allow(address)) {
        if (_view) {
            _view->stop();
        }
        return;
    }
    _host = address.host();
    _loading = !finishedLoad;
    rebuild();
    if (!finishedLoad) {
        return;
    }
    // Coming back to the shop is no proof of payment, so it only starts a check. Both the shop's
    // own host and a return marker are needed: a path such as /checkout/order-received/57 counts
    // on the shop's host but not on another one.
    const QString site = siteHost(_controller);
    const bool returned = address.path().contains(QStringLiteral("order-received")) ||
                          QUrlQuery(address).hasQueryItem(QStringLiteral("qvo_payment_return"));
    if (!site.isEmpty() && address.host().toLower() == site && returned) {
        (void)check(false);
    }
}

// The text stays until another notice replaces it; loading a new page doesn't remove it.
void QvoPaymentDialog::setNotice(const QString& text) {
    _notice = text;
    rebuild();
}

// Copies the state into the widgets and decides nothing itself, so it can be called after any
// change.
void QvoPaymentDialog::rebuild() {
    if (_hostLabel == nullptr) {
        return;
    }
    const QString elided = _hostLabel->fontMetrics().elidedText(_host, Qt::ElideRight, 600);
    if (_hostLabel->text() != elided) {
        _hostLabel->setText(elided);
    }
    // The bar runs while the view is being prepared or a page is loading, and is hidden after a
    // start error.
    _progress->setVisible(!_startError && (!_ready || _loading));
    // A start error takes priority over the spinner. Once the view is ready neither branch
    // applies, and the page selected in initialize() stays in front.
    if (_startError) {
        _startErrorLabel->setText(*_startError);
        _content->setCurrentWidget(_startErrorLabel);
    } else if (!_ready) {
        _content->setCurrentWidget(_spinner);
    }
    _noticeLabel->setText(_notice.value_or(QString()));
    _noticeLabel->setVisible(_notice.has_value());
    _closeIcon->setEnabled(!_closing);
    _closeButton->setEnabled(!_closing);
    // A running check blocks only this button; the dialog can still be closed meanwhile.
    _checkButton->setEnabled(!_checking && !_closing);
}

} // namespace tlr
