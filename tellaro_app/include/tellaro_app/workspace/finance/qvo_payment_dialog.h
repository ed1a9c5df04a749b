#pragma once

#include "tlr_domain/lifetime.h"
#include "tlr_workspace/temp_folders.h"
#include "tlr_workspace/timer_service.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace tlr {

class StoreController;
class AppLifecycle;

// The outcome of the payment window.
enum class QvoPaymentResult { paid, pending, closed };

// The embedded web view as the payment window drives it. The view reports its events through the callbacks
// it was made with.
class PaymentWebView {
public:
    struct Events {
        // A navigation is about to happen (an empty address when none): allowed or cancelled.
        std::function<bool(const QUrl& address, bool mainFrame)> navigation;
        std::function<void(const QUrl& address)> loadStarted;
        std::function<void(const QUrl& address)> loadFinished;
        std::function<void(bool mainFrame)> loadFailed;
        // The page asked for a new window; none is ever made.
        std::function<void(const QUrl& address)> newWindow;
        std::function<void()> closeRequested;
    };

    virtual ~PaymentWebView() = default;
    virtual QWidget* widget() = 0;
    virtual void load(const QUrl& address) = 0;
    virtual void stop() = 0;
};

// The web view platform: whether it is there, and a private environment with one view in it.
class WebViewRuntime {
public:
    virtual ~WebViewRuntime() = default;
    // None when the runtime is missing.
    virtual std::optional<QString> version() const = 0;
    // A private environment whose data lives in `profileFolder`, and a view in it (not yet loading).
    // Throws when the environment cannot be made.
    virtual std::unique_ptr<PaymentWebView> create(const QString& profileFolder, PaymentWebView::Events events,
                                                   QWidget* parent) = 0;
};

// The product's runtime: QtWebEngine with an off-the-record profile per window.
std::shared_ptr<WebViewRuntime> webEngineRuntime();

struct QvoPaymentDialogServices {
    std::shared_ptr<WebViewRuntime> runtime;
    std::shared_ptr<TempFolders> folders;
    // One-shot timers and the monotonic time of the schedule and the 3 s spacing.
    std::shared_ptr<TimerService> timers;
    // The application's lifecycle (default: one following the application).
    AppLifecycle* lifecycle = nullptr;
};

// The marketplace's payment page of one subscription order, in a private web view kept on payment pages;
// it asks the local store server for the order's payment status on a schedule and on user and page events,
// and hands exactly one result to `finish` (none when it is removed first).
class QvoPaymentDialog : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* folderPrefix = "tlr-payment-";

    QvoPaymentDialog(StoreController& controller, std::int64_t orderId, nlohmann::json payment,
                     std::function<bool()> valid, std::function<void(QvoPaymentResult)> finish,
                     QvoPaymentDialogServices services = {}, QWidget* parent = nullptr);
    ~QvoPaymentDialog() override;

    // "Vérifier le paiement" (manual) or an automatic check.
    QCoro::Task<> check(bool manual = false);
    // The close button, "Fermer", Escape.
    QCoro::Task<> close();

    const QString& host() const { return _host; }
    const std::optional<QString>& notice() const { return _notice; }
    const std::optional<QString>& startError() const { return _startError; }
    bool ready() const { return _ready; }
    bool loading() const { return _loading; }
    bool finished() const { return _finished; }
    const std::optional<QString>& profileFolder() const { return _profileFolder; }
    PaymentWebView* view() const { return _view.get(); }
    // The navigation guard over this window's forbidden addresses (sets the notice when it refuses).
    bool allow(const QUrl& address);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct StatusRequest;
    struct AwaitStatus;

    bool shown() const;
    void initialize();
    void schedule();
    void finish(QvoPaymentResult result);
    void page(const QUrl& address, bool finishedLoad);
    void setNotice(const QString& text);
    void rebuild();
    void leave();
    std::shared_ptr<StatusRequest> status();
    static QCoro::Task<> runStatus(QPointer<QvoPaymentDialog> self, std::shared_ptr<StatusRequest> request);
    static QCoro::Task<> timerCheck(QPointer<QvoPaymentDialog> self);
    static void release(std::shared_ptr<TempFolders> folders, std::shared_ptr<TimerService> timers, QString folder);

    StoreController& _controller;
    std::int64_t _orderId;
    nlohmann::json _payment;
    std::shared_ptr<std::function<bool()>> _valid;
    std::function<void(QvoPaymentResult)> _finish;
    QvoPaymentDialogServices _services;
    nlohmann::json _forbidden;

    std::int64_t _opened = 0;
    QString _host;
    std::unique_ptr<PaymentWebView> _view;
    std::optional<QString> _profileFolder;
    std::unique_ptr<OneShotTimer> _pollTimer;
    std::shared_ptr<StatusRequest> _statusRequest;
    std::optional<std::int64_t> _lastCheck;
    bool _ready = false;
    bool _loading = true;
    bool _checking = false;
    bool _finished = false;
    bool _closing = false;
    bool _left = false;
    std::optional<QString> _startError;
    std::optional<QString> _notice;

    QLabel* _hostLabel = nullptr;
    QToolButton* _closeIcon = nullptr;
    QProgressBar* _progress = nullptr;
    QStackedWidget* _content = nullptr;
    QWidget* _spinner = nullptr;
    QLabel* _startErrorLabel = nullptr;
    QLabel* _noticeLabel = nullptr;
    QPushButton* _closeButton = nullptr;
    QPushButton* _checkButton = nullptr;
    Lifetime _lifetime;
};

} // namespace tlr
