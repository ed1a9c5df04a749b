#pragma once

// The marketplace page against the store simulator seen through a tap that can hold its answers back or rewrite
// them: the fixture of the sweeps over its sections and over the dialogs they open.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tellaro_app/workspace/qvo_workspace.h"
#include "tellaro_controller/app_strings.h"
#include "test_support/simulator_tap.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include <set>

namespace tlr::test {

using namespace std::chrono_literals;

inline const QString kMalformed = QStringLiteral("Les données reçues sont dans un format incorrect.");
// The community sections refuse a malformed answer with their own text.
inline const QString kCommunityInvalid = QStringLiteral("Les données de cette rubrique sont invalides.");
// The delivery editors refuse a malformed setting with theirs.
inline const QString kDeliveryInvalid =
    QStringLiteral("Les paramètres de livraison reçus sont invalides. Actualisez pour réessayer.");
inline const QString kLoading = QStringLiteral("Chargement…");

inline bool workspaceRead(const RecordedRequest& request) {
    return request.method == "GET" && request.path.rfind("/integrations/solbury/", 0) == 0;
}

class WorkspaceSweepTest : public SignInTest {
protected:
    void TearDown() override {
        if (tap) {
            tap->release();
        }
        delete workspace.data();
        host.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        spinEventLoop(20ms);
        AppStrings::select(AppLanguage::fr);
        QApplication::setLayoutDirection(Qt::LeftToRight);
        SignInTest::TearDown();
    }

    void start() {
        simulator = std::make_unique<SimulatorRun>(path("simulator"), simulatorOptions);
        tap = std::make_unique<SimulatorTap>(path("simulator").toStdString(), simulator->port());
        auto& c = make();
        awaitTask(c.initialize());
        awaitTask(c.pair(simulator->pairingCode(), QStringLiteral("Caisse 01"), simulator->pin(),
                         QString::fromStdString(tap->url())));
        awaitTask(c.login(QStringLiteral("awa"), QString::fromStdString(password("awa"))));
        ASSERT_TRUE(c.session());
        host = std::make_unique<QWidget>();
        host->resize(1100, 900);
        auto* layout = new QVBoxLayout(host.get());
        workspace = new QvoWorkspace(c, std::nullopt, std::nullopt, host.get());
        layout->addWidget(workspace);
        host->show();
        quiet();
    }

    std::string password(const std::string& username) const {
        for (const auto& e : simulator->info().at("employees")) {
            if (e.at("username") == username) {
                return e.at("password").get<std::string>();
            }
        }
        return {};
    }

    // Until no request has been in flight for a while (a section may read in several rounds).
    void quiet() {
        int calm = 0;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (calm < 5 && std::chrono::steady_clock::now() < deadline) {
            spinEventLoop(25ms);
            calm = tap->inFlight() == 0 ? calm + 1 : 0;
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void changeLanguage(AppLanguage language) {
        AppStrings::select(language);
        QEvent change(QEvent::LanguageChange);
        QApplication::sendEvent(workspace.data(), &change);
    }

    std::set<QWidget*> visibleWindows() const {
        std::set<QWidget*> shown;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() && widget != host.get()) {
                shown.insert(widget);
            }
        }
        return shown;
    }

    bool shows(const QString& text) const {
        QWidget* screen = workspace->sectionScreen();
        if (screen == nullptr) {
            return false;
        }
        for (auto* label : screen->findChildren<QLabel*>()) {
            if (label->isVisible() && label->text().contains(text)) {
                return true;
            }
        }
        return false;
    }

    // The texts of the section's labels: a screen that read its answers well shows no format failure.
    bool showsMalformed() const { return shows(kMalformed) || shows(kCommunityInvalid); }

    // A section may go on reading after the network is calm (the reviews open their local cache and store the
    // page they accepted): until its screen no longer shows it loading.
    void settled() {
        quiet();
        (void)waitUntil([this] { return !shows(kLoading); }, 5s);
        quiet();
    }

    // The simulator's start options (none: the demo shop as it starts).
    QStringList simulatorOptions;
    std::unique_ptr<SimulatorRun> simulator;
    std::unique_ptr<SimulatorTap> tap;
    std::unique_ptr<QWidget> host;
    QPointer<QvoWorkspace> workspace;
};

} // namespace tlr::test
