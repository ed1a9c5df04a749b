#pragma once

#include "tellaro_app/base/page_seams.h"
#include "tellaro_app/workspace/messaging/qvo_notification_button.h"
#include "tellaro_controller/app_language.h"
#include "tellaro_controller/store_controller.h"

#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <map>
#include <memory>

class QHBoxLayout;
class QLabel;

class QTranslator;

namespace tlr {

class PageStack;
class QvoMessageHub;

// The root of the register window: the one controller and message hub of the run, the frame (language,
// theme, direction) and, inside it, the gate and the floating tools.
class TellaroApp : public QWidget {
    Q_OBJECT

public:
    enum class GatePage { none, spinner, connection, login, shell };

    // `startInitialize` false lets a test drive the controller's start-up itself.
    explicit TellaroApp(StoreControllerServices services = {}, bool startInitialize = true, QWidget* parent = nullptr);
    ~TellaroApp() override;

    StoreController& controller() { return *_controller; }
    QvoMessageHub& messageHub() { return *_messageHub; }
    AppLanguage appLanguage() const { return _appLanguage; }
    bool dark() const { return _dark; }
    std::int64_t generation() const { return _generation; }

    GatePage gatePage() const { return _gatePage; }
    QWidget* gateWidget() const { return _page; }
    QWidget* frame() const { return _frame; }
    // The floating tools column; empty (hidden) while the menu shell shows.
    QWidget* toolsLayer() const { return _toolsLayer; }
    // How many times the frame was built.
    int frameBuilds() const { return _frameBuilds; }

    // The four floating tools in order: messages, updates, language, theme.
    QList<QWidget*> _tools();
    // Full pages over the frame (the messaging screen).
    PageStack* pages() const { return _pages; }
    void openMessaging();
    void openNotifications();
    // The desktop toasts' layer over the frame.
    ToastLayer* toastLayer() const { return _toastLayer; }
    // The general failure notice, open while it shows.
    QMessageBox* failureNotice() const { return _failureNotice; }

public Q_SLOTS:
    // Shows the general failure notice (one at a time): the answer to the application's safety net, which
    // caught an exception that left an event handler.
    void showFailureNotice();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateApp();
    void buildFrame();
    void updateGate();
    void updateTools();
    void placeTools();
    void submitPairing(QString address, QString fingerprint, QString code, QString name);
    void toggleTheme();
    // What was typed on the pairing or sign-in screen (texts, the password's mask, the focused field), taken
    // before that screen goes and given to the one built in its place. Held in memory only, and dropped once
    // the shell opens.
    // The toolkit's own texts (text-field menus, standard buttons) in the language shown.
    void installToolkitTexts(AppLanguage language);
    void keepGateForm();
    void restoreGateForm(QWidget* page);

    struct GateForm {
        GatePage page = GatePage::none;
        std::map<QString, QString> texts;
        QString focus;
        bool passwordHidden = true;
    };

    std::unique_ptr<StoreController> _controller;
    std::unique_ptr<QvoMessageHub> _messageHub;
    AppLanguage _appLanguage = AppLanguage::fr;
    bool _dark = false;
    std::int64_t _generation = 0;

    QPointer<QWidget> _frame;
    QPointer<QWidget> _page;
    QPointer<QWidget> _toolsLayer;
    QPointer<PageStack> _pages;
    QPointer<ToastLayer> _toastLayer;
    QPointer<QMessageBox> _failureNotice;
    GatePage _gatePage = GatePage::none;
    int _frameBuilds = 0;
    QTranslator* _controlLabels = nullptr;
    QTranslator* _toolkitTexts = nullptr;
    GateForm _gateForm;
};

// The toolkit's translation file for the language shown: French for French, Dioula and Mooré.
QString toolkitTranslationFile(AppLanguage language);

// True when the arguments hold exactly "--tlr-network" (not another letter case, nor with a value joined).
bool wantsNetworkWindow(const QStringList& arguments);

// The application entry: the network configuration window when the arguments hold exactly "--tlr-network",
// the register otherwise. `secureStorage` is the host's secure store, when it provides one.
QWidget* appMain(const QStringList& arguments, std::shared_ptr<SecureStorage> secureStorage = nullptr);

} // namespace tlr
