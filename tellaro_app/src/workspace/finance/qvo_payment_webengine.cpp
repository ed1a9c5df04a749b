// The payment window's web view on QtWebEngine: an off-the-record profile of its own, a page that asks the
// window about every navigation and refuses every permission, certificate problem, download, window and
// credential request. No channel to the page and no script run from here.

#include "tellaro_app/workspace/finance/qvo_payment_dialog.h"

#include <QAuthenticator>
#include <QWebEngineCertificateError>
#include <QWebEngineClientCertificateSelection>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QtWebEngineCore/qtwebenginecoreglobal.h>

namespace tlr {

namespace {

class GuardedPage final : public QWebEnginePage {
public:
    GuardedPage(QWebEngineProfile* profile, PaymentWebView::Events* events) : QWebEnginePage(profile), _events(events) {
        connect(this, &QWebEnginePage::certificateError, this,
                [](QWebEngineCertificateError error) { error.rejectCertificate(); });
        connect(this, &QWebEnginePage::featurePermissionRequested, this,
                [this](const QUrl& origin, QWebEnginePage::Feature feature) {
                    setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
                });
        connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
                [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
        connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this,
                [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
        connect(this, &QWebEnginePage::fullScreenRequested, this,
                [](QWebEngineFullScreenRequest request) { request.reject(); });
        connect(this, &QWebEnginePage::selectClientCertificate, this,
                [](QWebEngineClientCertificateSelection selection) { selection.selectNone(); });
        connect(this, &QWebEnginePage::authenticationRequired, this,
                [](const QUrl&, QAuthenticator* authenticator) { *authenticator = QAuthenticator(); });
        connect(this, &QWebEnginePage::proxyAuthenticationRequired, this,
                [](const QUrl&, QAuthenticator* authenticator, const QString&) { *authenticator = QAuthenticator(); });
        connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
            // Never a window: an allowed address loads in this same page.
            if (_events->newWindow) {
                _events->newWindow(request.requestedUrl());
            }
        });
        connect(this, &QWebEnginePage::windowCloseRequested, this, [this] {
            if (_events->closeRequested) {
                _events->closeRequested();
            }
        });
        connect(this, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
            switch (info.status()) {
            case QWebEngineLoadingInfo::LoadStartedStatus:
                if (!_refused.isEmpty() && info.url() == _refused) {
                    // The main-frame navigation refused below: it never reaches the network (its abort follows),
                    // so the window has no load to follow or to stop.
                    _refused.clear();
                    break;
                }
                if (_events->loadStarted) {
                    _events->loadStarted(info.url());
                }
                break;
            case QWebEngineLoadingInfo::LoadSucceededStatus:
                if (_events->loadFinished) {
                    _events->loadFinished(info.url());
                }
                break;
            case QWebEngineLoadingInfo::LoadFailedStatus:
                if (_events->loadFailed) {
                    _events->loadFailed(true);
                }
                break;
            case QWebEngineLoadingInfo::LoadStoppedStatus:
                break;
            }
        });
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
        const bool allowed = _events->navigation && _events->navigation(url, isMainFrame);
        if (isMainFrame) {
            // The toolkit still reports the start of a main-frame navigation refused here: remembered, so that
            // the window is not told of a load that never happens.
            _refused = allowed ? QUrl() : url;
        }
        return allowed;
    }
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

private:
    PaymentWebView::Events* _events;
    QUrl _refused;
};

class WebEngineView final : public PaymentWebView {
public:
    WebEngineView(PaymentWebView::Events events, QWidget* parent) : _events(std::move(events)) {
        // No storage name: off the record, nothing of the session is written to disk.
        _profile = new QWebEngineProfile();
        _profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        _profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        QObject::connect(_profile, &QWebEngineProfile::downloadRequested, _profile,
                         [](QWebEngineDownloadRequest* download) { download->cancel(); });
        _page = new GuardedPage(_profile, &_events);
        QWebEngineSettings* settings = _page->settings();
        settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
        settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
        settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
        settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
        settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
        _view = new QWebEngineView(parent);
        _view->setObjectName(QStringLiteral("qvo-payment-web-view"));
        _view->setPage(_page);
    }
    ~WebEngineView() override {
        // The view, then the page, then the profile.
        _view->setPage(nullptr);
        delete _view;
        delete _page;
        delete _profile;
    }
    QWidget* widget() override { return _view; }
    void load(const QUrl& address) override { _page->load(address); }
    void stop() override { _page->triggerAction(QWebEnginePage::Stop); }

private:
    PaymentWebView::Events _events;
    QWebEngineProfile* _profile = nullptr;
    GuardedPage* _page = nullptr;
    QWebEngineView* _view = nullptr;
};

class WebEngineRuntime final : public WebViewRuntime {
public:
    std::optional<QString> version() const override {
        const char* version = qWebEngineChromiumVersion();
        if (version == nullptr || *version == '\0') {
            return std::nullopt;
        }
        return QString::fromLatin1(version);
    }
    std::unique_ptr<PaymentWebView> create(const QString&, PaymentWebView::Events events, QWidget* parent) override {
        return std::make_unique<WebEngineView>(std::move(events), parent);
    }
};

} // namespace

std::shared_ptr<WebViewRuntime> webEngineRuntime() {
    return std::make_shared<WebEngineRuntime>();
}

} // namespace tlr
