#pragma once

// The whole application window against the store simulator process: paired, signed in and on its shell, as
// the cashier finds it; torn down with its journal closed and the interface back in French.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tellaro_app/shell/store_shell.h"
#include "tellaro_app/shell/tellaro_app.h"
#include "tellaro_controller/app_strings.h"

#include <QApplication>
#include <QMenu>
#include <QSize>
#include <QString>
#include <QWidget>

#include <chrono>
#include <memory>
#include <set>

namespace tlr::test {

class AppOnSimulatorTest : public SignInTest {
protected:
    void TearDown() override {
        if (app) {
            const auto store = app->controller().localStore();
            app.reset();
            settleEvents();
            if (store) {
                awaitTask(store->close());
            }
        }
        AppStrings::select(AppLanguage::fr);
        QApplication::setLayoutDirection(Qt::LeftToRight);
        SignInTest::TearDown();
    }

    // Opens the window (at `size`), pairs it with the simulator (at `address`, a tap in front of it, when given)
    // and signs its first employee in; the shell, or none (with the failure recorded) when the window did not get
    // there.
    StoreShell* openShell(SimulatorRun& simulator, QString address = {}, QSize size = {1280, 800}) {
        app = std::make_unique<TellaroApp>(services(), true);
        app->resize(size);
        app->show();
        if (!waitUntil([this] { return app->controller().initialized(); })) {
            ADD_FAILURE() << "the register did not initialize";
            return nullptr;
        }
        StoreController& c = app->controller();
        awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(),
                         address.isEmpty() ? simulator.url() : address));
        awaitTask(c.login(simulator.username(), simulator.password()));
        if (!waitUntil([this] { return app->gatePage() == TellaroApp::GatePage::shell; })) {
            ADD_FAILURE() << c.error().value_or(QString()).toStdString();
            return nullptr;
        }
        settleEvents();
        return qobject_cast<StoreShell*>(app->gateWidget());
    }

    // Closes the visible windows other than the register's own (a dialog a test left open).
    void closeOtherWindows() {
        for (QWidget* window : windows()) {
            window->close();
        }
    }

public:
    // The visible windows other than the register's own.
    std::set<QWidget*> windows() const {
        std::set<QWidget*> shown;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() && widget != app.get()) {
                shown.insert(widget);
            }
        }
        return shown;
    }

    // The window that appeared since `before` (not a menu), none after a while.
    QWidget* appeared(const std::set<QWidget*>& before) const {
        QWidget* found = nullptr;
        (void)waitUntil(
            [&] {
                for (QWidget* window : windows()) {
                    if (!before.contains(window) && qobject_cast<QMenu*>(window) == nullptr) {
                        found = window;
                    }
                }
                return found != nullptr;
            },
            std::chrono::seconds(10));
        return found;
    }

protected:
    std::unique_ptr<TellaroApp> app;
};

} // namespace tlr::test
