// The scan screen: the pairing QR code as a phone reads it, the address suggestion, the phone app's save,
// and pairing a phone end to end on the shell's page against the store simulator.
// Screenshots land in <build>/artifacts/scan.

#include "controller_access.h"
#include "controller_fixture.h"
#include "simulator_run.h"
#include "test_domain.h"

#include "tellaro_app/screens/catalog/product_picker.h"
#include "tellaro_app/screens/scan/scan_screen.h"
#include "tellaro_app/shell/floating_tools.h"
#include "tellaro_app/shell/store_shell.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/scan_companion.h"
#include "tellaro_controller/store_controller.h"

#include "test_support/await_task.h"
#include "test_support/printers.h"
#include "test_support/screen_test.h"

#include <QApplication>
#include <QCoro/QCoroTimer>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>

using namespace tlr;
using namespace tlr::test;
using nlohmann::json;
using Access = StoreControllerTestAccess;

namespace {

// Drives ScanScreen through its widgets and checks what it shows, saves and sends.
// ScanScreenServices supplies what the page asks of its surroundings: the address list, the save
// dialog, the replace question and the asset folder. The fixtures answer these with small
// coroutines that record each question and reply from fixture fields, so replies have to be set
// before the click that needs them. Package files, session and catalogue are likewise prepared
// before the page is built. Most tests talk to the fixture's scripted server, while the last one
// pairs a real controller with the simulator and uses the real confirmation dialog.
const tlr::test::ScreenShots artifacts("scan");

// What zbarimg reads from an image: the decoded text, empty when it reads nothing.
QString decodeQr(const QString& imagePath) {
    QProcess zbar;
    // With --raw the program prints the bare text without the symbology prefix, and -q drops its
    // statistics, so the output can be compared directly with the payload.
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), imagePath});
    if (!zbar.waitForFinished(20'000)) {
        // A missing program or a run over 20 seconds ends here too, so the caller's comparison
        // fails rather than passing unnoticed.
        return {};
    }
    QString text = QString::fromUtf8(zbar.readAllStandardOutput());
    // zbarimg ends its output with a newline that is not part of the code. A payload that itself
    // ended in newlines would lose them as well.
    while (text.endsWith(u'\n')) {
        text.chop(1);
    }
    return text;
}

// Lets the event loop run for a while (tests only).
void pause(int milliseconds) {
    QElapsedTimer elapsed;
    elapsed.start();
    // Pumps events instead of sleeping, so timers and coroutines on this thread go on while the
    // time passes.
    while (elapsed.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// Fills the text and the four raw bytes from the same numbers, so the two forms agree.
InterfaceAddress v4(int a, int b, int c, int d) {
    InterfaceAddress address;
    address.text = QStringLiteral("%1.%2.%3.%4").arg(a).arg(b).arg(c).arg(d);
    // Starting from a one-byte array makes each + append a byte instead of adding integers. Values
    // above 127, such as 192, keep their bit pattern in a char.
    address.bytes = QByteArray(1, char(a)) + char(b) + char(c) + char(d);
    return address;
}

// Finishes without suspending, so the addresses are ready as soon as the page asks.
QCoro::Task<std::vector<InterfaceAddress>> listNow(std::vector<InterfaceAddress> list) {
    co_return list;
}

// Answers after 300 ms, which leaves a test time to type before the addresses arrive. The list is
// taken by value because the coroutine outlives the call that started it.
QCoro::Task<std::vector<InterfaceAddress>> listLater(std::vector<InterfaceAddress> list) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(300);
    co_await timer;
    co_return list;
}

// Wraps a prepared reply as a finished task; nullopt stands for a cancelled dialog.
QCoro::Task<std::optional<QString>> answer(std::optional<QString> path) {
    co_return path;
}

// Saves the payload of the tests' own QR code; a real payload's length.
const QString kPayload = QStringLiteral(
    "{\"language\":\"fr\",\"pairing_code\":\"Abcdefghijklmnopqrstuvwxyz012345_-XY\",\"pin\":"
    "\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\",\"register\":\"Caisse 01\",\"shop\":"
    "\"Boutique Awa — Ouaga\",\"type\":\"tellaro_scan\",\"url\":\"https://192.168.1.20:8765/\",\"version\":1}");

TEST(ScanPairingQrTest, TheRenderedCodeDecodesToThePayloadWithAFourModuleQuietZone) {
    ScanPairingQr view(kPayload);
    view.resize(340, 340);
    // RGB32 has no alpha channel, so the pixels compare equal to plain opaque colours below.
    const QImage image = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QString file = artifacts.folder() + QStringLiteral("/scan-pairing-qr.png");
    ASSERT_TRUE(image.save(file));
    EXPECT_EQ(decodeQr(file), kPayload);

    const int n = view.painter().matrix().size;
    const qreal module = view.painter().moduleSide(QSizeF(340, 340));
    // The side is shared by the n modules of the code plus four quiet modules at either edge. A
    // 49-module code, for instance, would give 340 / 57, about 5.96 pixels a module.
    EXPECT_DOUBLE_EQ(module, 340.0 / (n + 8));
    // The quiet zone is white; the finder pattern's corner, four modules in, is black.
    const int inside = int(4 * module + module / 2);
    // Two modules in lies in the middle of the four-module border, clear of rounding at its edges.
    // The point called inside is at 4.5 modules, the centre of the code's first module. The last
    // check samples the border at the opposite corner.
    EXPECT_EQ(image.pixelColor(int(2 * module), int(2 * module)), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(inside, inside), QColor(Qt::black));
    EXPECT_EQ(image.pixelColor(int(340 - 2 * module), int(340 - 2 * module)), QColor(Qt::white));
}

TEST(ScanSuggestionTest, OnlyPrivateNetworkAddressesAreSuggestedInTheSystemsOrder) {
    // Loopback is skipped even when it comes first. The private 172 block runs from 172.16 to
    // 172.31, so 20 is accepted while 32 and 15, on either side of it, are refused.
    EXPECT_EQ(suggestedScanHost({v4(127, 0, 0, 1), v4(172, 20, 0, 5)}), QStringLiteral("172.20.0.5"));
    EXPECT_EQ(suggestedScanHost({v4(172, 32, 0, 5)}), std::nullopt);
    EXPECT_EQ(suggestedScanHost({v4(172, 15, 0, 5), v4(8, 8, 8, 8)}), std::nullopt);
    // Both addresses are private, so the first in the list wins; there is no preference for
    // 192.168.
    EXPECT_EQ(suggestedScanHost({v4(10, 0, 0, 7), v4(192, 168, 1, 20)}), QStringLiteral("10.0.0.7"));
}

class ScanScreenTest : public ControllerTest {
protected:
    // Builds the default services for a page. The callbacks capture the fixture, which outlives
    // the pages because those are locals of the test body.
    ScanScreenServices services(std::function<QCoro::Task<std::vector<InterfaceAddress>>()> addresses) {
        ScanScreenServices s;
        s.networkAddresses = std::move(addresses);
        s.saveFile = [this](QString name, QString, QString extension) {
            dialogs.push_back(name + QStringLiteral(" ") + extension);
            // Replies are used up from the front, one per dialog, and an empty queue answers like
            // a cancel. The call is recorded in dialogs either way, so a test can tell that a
            // dialog was opened.
            std::optional<QString> next = savePaths.empty() ? std::nullopt : savePaths.front();
            if (!savePaths.empty()) {
                savePaths.erase(savePaths.begin());
            }
            return answer(next);
        };
        s.assetRoot = QStringLiteral(":/assets");
        return s;
    }
    // The scripted server's port, needed because the suggested address replaces the host but keeps
    // the port.
    QString port() const { return QString::number(QUrl(QString::fromStdString(server->baseUrl())).port()); }

    // A phone-app package under <temp>/assets/scan with its descriptor (of its own length and digest unless told
    // otherwise); returns the package's bytes.
    QByteArray writePackage(std::optional<qint64> size = std::nullopt, std::optional<QByteArray> digest = std::nullopt) {
        QByteArray package("PK\x03\x04");
        // The bytes depend only on the index, so repeated calls write the same 5004 bytes: 4 in
        // front and 5000 here. A test can therefore call once for the true size and digest, then
        // again with a wrong one.
        for (int i = 0; i < 5000; ++i) {
            package.append(char(i * 7919 % 251));
        }
        QDir().mkpath(path("assets/scan"));
        QFile file(path("assets/scan/Tellaro-Scan-v1.3.0.apk"));
        // WriteOnly truncates, so a second call replaces the earlier file instead of adding to it.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(package);
        // Closed here so the bytes are on disk before a page reads the package.
        file.close();
        const QByteArray sha = digest.value_or(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex());
        QFile descriptor(path("assets/scan/apk.json"));
        EXPECT_TRUE(descriptor.open(QIODevice::WriteOnly));
        descriptor.write("{\"sha256\":\"" + sha + "\",\"size\":" + QByteArray::number(size.value_or(package.size())) +
                         "}");
        return package;
    }

    std::vector<QString> dialogs;
    std::vector<std::optional<QString>> savePaths;
};

TEST_F(ScanScreenTest, ALoopbackAddressBecomesThePcsNetworkAddressUnlessTheUserTypedFirst) {
    auto& c = startSignedIn();
    {
        ScanScreen screen(c, {}, services([] { return listNow({v4(127, 0, 0, 1), v4(192, 168, 1, 20)}); }));
        // The controller's own address is a loopback one, so any difference from it means the
        // suggestion has been applied.
        ASSERT_TRUE(waitUntil([&] { return screen.addressText() != c.serverAddress(); }));
        EXPECT_EQ(screen.addressText(), QStringLiteral("https://192.168.1.20:") + port());
    }
    {
        ScanScreen screen(c, {}, services([] { return listLater({v4(192, 168, 1, 20)}); }));
        auto* field = screen.findChild<QLineEdit*>(QStringLiteral("scan-server-address"));
        field->clear();
        // QLineEdit emits textEdited for insert() but not for setText(), so this counts as the
        // user typing.
        field->insert(QStringLiteral("https://10.1.1.1:8765"));
        // Outlasts the 300 ms of listLater, so the late suggestion has arrived by the time the
        // field is checked.
        pause(600);
        EXPECT_EQ(screen.addressText(), QStringLiteral("https://10.1.1.1:8765"));
    }
    {
        ScanScreen screen(c, {}, services([] { return listNow({v4(172, 32, 0, 5)}); }));
        // Nothing is expected to change, so there is no condition to wait for; the short pause
        // gives a wrong suggestion time to appear.
        pause(50);
        EXPECT_EQ(screen.addressText(), c.serverAddress());
    }
}

TEST_F(ScanScreenTest, ThePackageIsSavedWholeAndACancelKeepsTheEarlierPathSilently) {
    auto& c = startSignedIn();
    const QString target = path("phone/Tellaro-Scan-v1.3.0.apk");
    QDir().mkpath(path("phone"));
    // The first click gets a path and the second a cancel, in that order.
    savePaths = {target, std::nullopt};
    const QByteArray package = writePackage();
    auto s = services([] { return listNow({}); });
    s.assetRoot = path("assets");
    ScanScreen screen(c, {}, s);
    auto* button = screen.findChild<QPushButton*>(QStringLiteral("scan-save-apk"));
    // The page is not shown in this test, so isVisible() would be false for every widget.
    // isHidden() reads the button's own state instead.
    ASSERT_FALSE(button->isHidden());
    EXPECT_TRUE(screen.findChild<QLabel*>(QStringLiteral("scan-package-absent"))->isHidden());
    button->click();
    // saving() alone could be false before the work has started, so the wait also needs the
    // resulting path.
    ASSERT_TRUE(waitUntil([&] { return !screen.saving() && screen.savedPath(); }));
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), package);
    // The dialog gets the package's own file name and the extension as separate values, joined
    // here by a space.
    EXPECT_EQ(dialogs, std::vector<QString>{QStringLiteral("Tellaro-Scan-v1.3.0.apk apk")});
    EXPECT_EQ(screen.findChild<QLabel*>(QStringLiteral("scan-saved-path"))->text(), target);

    button->click();
    // The second entry in dialogs proves that the second click reached the dialog; saving() by
    // itself could still be false from the first save.
    ASSERT_TRUE(waitUntil([&] { return dialogs.size() == 2 && !screen.saving(); }));
    EXPECT_EQ(screen.savedPath(), target);
    EXPECT_FALSE(screen.screenError());
    EXPECT_FALSE(screen.findChild<QLabel*>(QStringLiteral("scan-error"))->isVisibleTo(&screen));
}

// A build without the phone app's package offers no download: the page says where the app comes from instead.
TEST_F(ScanScreenTest, WithoutThePackageThePageOffersNoDownload) {
    auto& c = startSignedIn();
    auto s = services([] { return listNow({}); });
    // This folder is never created, so the page finds neither package nor descriptor.
    s.assetRoot = path("no-assets");
    ScanScreen screen(c, {}, s);
    EXPECT_TRUE(screen.findChild<QPushButton*>(QStringLiteral("scan-save-apk"))->isHidden());
    auto* absent = screen.findChild<QLabel*>(QStringLiteral("scan-package-absent"));
    ASSERT_NE(absent, nullptr);
    EXPECT_FALSE(absent->isHidden());
    EXPECT_TRUE(absent->text().startsWith(QStringLiteral("Tellaro Scan n’est pas fourni")));
    // The other steps stay: pairing and scanning need no package on this PC.
    EXPECT_NE(screen.findChild<QPushButton*>(QStringLiteral("scan-create-pairing")), nullptr);
}

// A descriptor that does not match the package: the check fails before any dialog.
class ScanPackageCheck : public ScanScreenTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ScanPackageCheck, ShowsTheInvalidPackageMessageAndOpensNoDialog) {
    auto& c = startSignedIn();
    // This call yields the true bytes, from which size and digest are taken; one of the two is
    // then falsified.
    const QByteArray package = writePackage();
    qint64 size = package.size();
    QByteArray digest = QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex();
    if (std::string(GetParam()) == "size") {
        // The descriptor now claims 5005 bytes for a file of 5004, with the right digest.
        ++size;
    } else {
        // Changing one hex digit keeps the digest well formed at 64 characters, so the comparison
        // itself has to catch it.
        digest[0] = digest[0] == '0' ? '1' : '0';
    }
    writePackage(size, digest);

    // A path is queued so that a dialog opened by mistake would get a usable answer and leave a
    // file behind, which the last check would find.
    savePaths = {path("never.apk")};
    auto s = services([] { return listNow({}); });
    s.assetRoot = path("assets");
    ScanScreen screen(c, {}, s);
    screen.findChild<QPushButton*>(QStringLiteral("scan-save-apk"))->click();
    ASSERT_TRUE(waitUntil([&] { return !screen.saving() && screen.screenError(); }));
    EXPECT_EQ(screen.screenError(), QStringLiteral("APK invalide. Réinstallez Tellaro Desktop."));
    EXPECT_EQ(screen.findChild<QLabel*>(QStringLiteral("scan-error"))->text(),
              QStringLiteral("APK invalide. Réinstallez Tellaro Desktop."));
    EXPECT_TRUE(dialogs.empty());
    EXPECT_FALSE(QFile::exists(path("never.apk")));
}

INSTANTIATE_TEST_SUITE_P(Mismatch, ScanPackageCheck, ::testing::Values("size", "sha256"));

// ---- Writing a barcode onto a product ----

const char* const kSoap = "11111111-1111-4111-8111-111111111111";
const char* const kRice = "22222222-2222-4222-8222-222222222222";

QCoro::Task<bool> confirmed(bool yes) {
    co_return yes;
}

class ScanBarcodeTest : public ScanScreenTest {
protected:
    // Signs in, then puts in place what the barcode card needs: the permission, the server's scan
    // capability and a catalogue. Tests can pass other permissions or replace a route afterwards.
    StoreController& start(std::vector<std::string> permissions = {"sales.record", "catalog.manage"}) {
        auto& c = startSignedIn();
        Access::setSession(c, {{"session_token", "session-1"}, {"permissions", permissions}});
        Access::setBootstrap(c, {{"capabilities", {{"scan_companion", true}}}});
        // Soap has a barcode and rice has none, which gives the tests one product that asks before
        // replacing and one that does not.
        Access::setCatalog(c,
                           {{{"variant_id", kSoap}, {"name", "Savon"}, {"barcode", "3017620422003"}, {"active", true}},
                            {{"variant_id", kRice}, {"name", "Riz"}, {"active", true}}});
        server->route("POST", "/scan/receiver", Reply::ok({{"phones", json::array()}}));
        // The flag is read at each request, so a test can turn failures on and off while a page is
        // open. It is atomic because the handler may run outside the test's thread.
        server->route("POST", "/scan/catalog/barcode", [this](const RecordedRequest&) {
            return failAssignments.load() ? Reply::error(503, "busy", "Serveur occupé.", true)
                                          : Reply::ok({{"barcode", "ok"}});
        });
        return c;
    }
    ScanScreenServices barcodeServices() {
        auto s = services([] { return listNow({}); });
        // Records both codes as "current → new" and answers with answerYes as it stands when the
        // question comes.
        s.confirmReplace = [this](QString current, QString code) {
            questions.push_back(current + QStringLiteral(" → ") + code);
            return confirmed(answerYes);
        };
        return s;
    }
    // Returns the assignment bodies in the order received. Requests answered with 503 are
    // included, which lets a failed attempt be compared with its retry.
    std::vector<json> sent() const {
        std::vector<json> bodies;
        for (const auto& request : server->requests()) {
            if (request.path == "/scan/catalog/barcode") {
                bodies.push_back(request.json());
            }
        }
        return bodies;
    }
    // Clicks and waits until the page is done, whether the request succeeded, failed or was
    // refused before sending. The short pause lets the events that follow be handled before the
    // test looks.
    void assign(ScanScreen& screen) {
        screen.findChild<QPushButton*>(QStringLiteral("scan-barcode-assign"))->click();
        ASSERT_TRUE(waitUntil([&] { return !screen.assigning(); }));
        pause(20);
    }

    std::vector<QString> questions;
    bool answerYes = true;
    std::atomic<bool> failAssignments{false};
};

TEST_F(ScanBarcodeTest, TheProductIsChosenInThePickerAmongActiveProductsOnly) {
    auto& c = start();
    auto catalogue = c.catalog();
    // The added product is inactive, so it is in the catalogue but must stay out of the picker.
    catalogue.push_back(CatalogProduct(
        nlohmann::json{{"variant_id", "33333333-3333-4333-8333-333333333333"}, {"name", "Sucre"}, {"active", false}}));
    Access::setCatalogRows(c, catalogue);
    ScanScreen screen(c, {}, barcodeServices());
    screen.resize(900, 900);
    screen.show();
    auto* product = screen.findChild<ProductPickerField*>(QStringLiteral("scan-barcode-product"));
    ASSERT_NE(product, nullptr);
    EXPECT_EQ(product->shownText(), QStringLiteral("Choisir un produit"));
    EXPECT_FALSE(screen.findChild<QPushButton*>(QStringLiteral("scan-barcode-assign"))->isEnabled());
    product->openPicker();
    ProductPickerDialog* picker = product->picker();
    ASSERT_NE(picker, nullptr);
    // Rice comes first although the catalogue starts with soap, so the picker does not follow
    // catalogue order. The inactive product is missing.
    EXPECT_EQ(picker->listedIds(), (std::vector<QString>{QString::fromLatin1(kRice), QString::fromLatin1(kSoap)}));
    picker->select(QString::fromLatin1(kSoap));
    ASSERT_TRUE(waitUntil([&] { return product->value() == QString::fromLatin1(kSoap); }));
    EXPECT_EQ(product->shownText(), QStringLiteral("Savon"));
    // Choosing a product also fills the field with the barcode it has now.
    EXPECT_EQ(screen.findChild<QLineEdit*>(QStringLiteral("scan-barcode"))->text(), QStringLiteral("3017620422003"));
    EXPECT_TRUE(screen.findChild<QPushButton*>(QStringLiteral("scan-barcode-assign"))->isEnabled());
}

TEST_F(ScanBarcodeTest, ACodeOf81CharactersIsRefusedAndNothingIsSent) {
    auto& c = start();
    ScanScreen screen(c, {}, barcodeServices());
    screen.selectProduct(QString::fromLatin1(kRice));
    auto* field = screen.findChild<QLineEdit*>(QStringLiteral("scan-barcode"));
    // One character over the limit of 80. Rice has no barcode, so no replace question could stop
    // the request; the length check has to.
    field->setText(QString(81, u'7'));
    assign(screen);
    EXPECT_EQ(screen.screenError(), QStringLiteral("Code-barres limité à 80 caractères."));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(questions.empty());
}

TEST_F(ScanBarcodeTest, ReplacingAsksOnceAndARetryResendsTheSameRequestWithoutAsking) {
    auto& c = start();
    ScanScreen screen(c, {}, barcodeServices());
    screen.selectProduct(QString::fromLatin1(kSoap));
    auto* field = screen.findChild<QLineEdit*>(QStringLiteral("scan-barcode"));
    EXPECT_EQ(field->text(), QStringLiteral("3017620422003"));
    field->setText(QStringLiteral("NEW-CODE-1"));
    // Set before the click so the first attempt reaches the server and fails, which leaves a
    // pending request to retry.
    failAssignments = true;
    assign(screen);
    ASSERT_EQ(questions, std::vector<QString>{QStringLiteral("3017620422003 → NEW-CODE-1")});
    ASSERT_TRUE(screen.screenError());
    ASSERT_TRUE(screen.pendingBarcodeRequest());

    assign(screen);
    EXPECT_EQ(questions.size(), 1u); // the retry asks no second time
    auto bodies = sent();
    ASSERT_EQ(bodies.size(), 2u);
    // The whole body is equal, operation_id included, so the server can recognise the retry as the
    // same operation.
    EXPECT_EQ(bodies[0], bodies[1]);
    // The request names the barcode being replaced as well as the new one.
    EXPECT_EQ(bodies[0].at("expected_barcode"), "3017620422003");
    EXPECT_EQ(bodies[0].at("barcode"), "NEW-CODE-1");
    EXPECT_EQ(bodies[0].at("variant_id"), kSoap);

    // An edited code makes a new request (and asks again, since it replaces another barcode).
    field->clear();
    field->insert(QStringLiteral("NEW-CODE-2"));
    // Editing the field drops the pending request at once, before the next click. Otherwise the
    // old code would be sent again.
    EXPECT_FALSE(screen.pendingBarcodeRequest());
    assign(screen);
    bodies = sent();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_NE(bodies[2].at("operation_id"), bodies[0].at("operation_id"));
    // One question for each new request that replaces a barcode: NEW-CODE-1 and NEW-CODE-2. The
    // retry in between added none.
    EXPECT_EQ(questions.size(), 2u);

    // Another product drops the request too; a product without a barcode asks nothing and succeeds.
    screen.selectProduct(QString::fromLatin1(kRice));
    EXPECT_FALSE(screen.pendingBarcodeRequest());
    failAssignments = false;
    field->setText(QStringLiteral("RIZ-25KG"));
    assign(screen);
    bodies = sent();
    ASSERT_EQ(bodies.size(), 4u);
    // A default json value is null: for a product without a barcode the key is sent as null, not
    // left out.
    EXPECT_EQ(bodies[3].at("expected_barcode"), json());
    EXPECT_NE(bodies[3].at("operation_id"), bodies[2].at("operation_id"));
    EXPECT_EQ(questions.size(), 2u);
    EXPECT_FALSE(screen.screenError());
    EXPECT_EQ(screen.currentBarcode(), QStringLiteral("RIZ-25KG"));
    // The notice follows the refresh that brings the catalogue change.
    EXPECT_TRUE(waitUntil(
        [&] { return screen.findChild<QLabel*>(QStringLiteral("scan-barcode-notice"))->isVisibleTo(&screen); }));
}

TEST_F(ScanBarcodeTest, AProductWithoutBarcodeTakesTheLastScannedCode) {
    auto& c = start();
    // A phone scan arrives (refused: nothing takes scans here), which makes it the last scanned code.
    server->route("POST", "/scan/receiver",
                  Reply::ok({{"phones", json::array()},
                             {"events", json::array({{{"id", "00000000-0000-4000-8000-000000000001"},
                                                      {"code", "6190000000017"},
                                                      {"context_id", "00000000-0000-4000-8000-000000000002"}}})}}));
    ScanScreen screen(c, {}, barcodeServices());
    // One pulse fetches the scan event from the route above. It has to finish before a product is
    // selected, because the field is filled at that moment.
    awaitTask(c.scanCompanion().pulse());
    ASSERT_EQ(c.scanCompanion().lastCode(), QStringLiteral("6190000000017"));
    auto* field = screen.findChild<QLineEdit*>(QStringLiteral("scan-barcode"));
    screen.selectProduct(QString::fromLatin1(kRice));
    // Rice has no barcode of its own, so the field falls back to the last scanned code.
    EXPECT_EQ(field->text(), QStringLiteral("6190000000017"));
    // A product with its own barcode shows that one instead.
    screen.selectProduct(QString::fromLatin1(kSoap));
    EXPECT_EQ(field->text(), QStringLiteral("3017620422003"));
    // "Use the last scanned code" puts it back and drops nothing but the pending request.
    screen.findChild<QPushButton*>(QStringLiteral("scan-barcode-use-last"))->click();
    EXPECT_EQ(field->text(), QStringLiteral("6190000000017"));
    EXPECT_FALSE(screen.pendingBarcodeRequest());
}

TEST_F(ScanBarcodeTest, AnsweringNoSendsNothingAndWithoutCatalogManageTheCardIsAbsent) {
    auto& c = start();
    answerYes = false;
    {
        ScanScreen screen(c, {}, barcodeServices());
        screen.selectProduct(QString::fromLatin1(kSoap));
        screen.findChild<QLineEdit*>(QStringLiteral("scan-barcode"))->setText(QStringLiteral("OTHER"));
        assign(screen);
        // The question was asked, so the empty list below comes from the answer and not from the
        // click doing nothing.
        EXPECT_EQ(questions.size(), 1u);
        EXPECT_TRUE(sent().empty());
        EXPECT_FALSE(screen.pendingBarcodeRequest());
    }
    // The permission is taken away before a second page is built, and that page is then checked
    // for the card.
    Access::setSession(c, {{"session_token", "session-1"}, {"permissions", {"sales.record"}}});
    ScanScreen screen(c, {}, barcodeServices());
    // isVisibleTo() tells whether the card would show if the page did, which works although the
    // page is not shown.
    EXPECT_FALSE(screen.findChild<QWidget*>(QStringLiteral("scan-barcode-card"))->isVisibleTo(&screen));
}

// ---- End to end on the shell's page, against the store simulator ----

class ScanScreenSimulator : public ControllerTest {
protected:
    // A controller with the real synchroniser, whose clients reach "caisse.test" on the loopback address.
    StoreController& makeReal() {
        StoreControllerServices services;
        services.secureStorage = storage;
        // The folder is copied into the callback, so it does not depend on the fixture.
        services.supportDirectory = [dir = supportPath()] {
            return dir;
        };
        // Turns the test domain back into the loopback address the simulator listens on; the pin
        // is passed on as it is.
        services.clientFactory = [](const QString& address, const QString& pin) {
            return std::make_unique<StoreClient>(loopbackForTestDomain(address), pin);
        };
        // With the timers off, the test runs the companion's pulses itself at known points.
        services.startTimers = false;
        controller = std::make_unique<StoreController>(std::move(services));
        return *controller;
    }
};

TEST_F(ScanScreenSimulator, PairingShowsTheQrAPairedPhoneAppearsAndRevokeRemovesIt) {
    SimulatorRun simulator(path("simulator"));
    auto& c = makeReal();
    // The order is fixed: the controller is initialised, then the register is paired with the
    // store, and then a user can log in.
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    awaitTask(c.login(simulator.username(0), simulator.password(0)));
    ASSERT_TRUE(c.session());
    ASSERT_TRUE(c.scanCompanion().usable());

    // French runs the whole scenario. Arabic stops after the screenshot, because the later steps
    // look for French texts.
    for (const AppLanguage language : {AppLanguage::fr, AppLanguage::ar}) {
        // Chosen before the shell is built, so its widgets take their texts in this language.
        AppStrings::select(language);
        QvoMessageHub hub(c);
        StoreShell shell(c, hub, {});
        shell.resize(1280, 900);
        shell.show();
        shell.navigate(14);
        auto* screen = shell.findChild<ScanScreen*>();
        ASSERT_NE(screen, nullptr);
        auto* field = screen->findChild<QLineEdit*>(QStringLiteral("scan-server-address"));
        // The page gets the address in its test-domain form, which clientFactory maps back to
        // loopback when a client is made.
        field->setText(testDomainAddress(simulator.url()));
        auto* pair = screen->findChild<QPushButton*>(QStringLiteral("scan-create-pairing"));
        ASSERT_TRUE(waitUntil([&] { return pair->isEnabled(); }));
        pair->click();
        // The page's pairing() says that a request is running; the companion's pairing(), checked
        // below, holds the resulting code.
        ASSERT_TRUE(waitUntil([&] { return !screen->pairing(); }));
        // The streamed text is evaluated only if the check fails, so the empty optional is not
        // read on success.
        ASSERT_FALSE(screen->screenError()) << screen->screenError()->toStdString();
        ASSERT_TRUE(c.scanCompanion().pairing());
        auto* qr = screen->findChild<ScanPairingQr*>();
        ASSERT_TRUE(qr->isVisibleTo(screen));
        EXPECT_EQ(qr->painter().text().toStdString(), c.scanCompanion().pairing()->encode());
        QApplication::processEvents();
        const QString name = language == AppLanguage::fr ? QStringLiteral("fr") : QStringLiteral("ar");
        ASSERT_TRUE(
            shell.grab().save(artifacts.folder() + QStringLiteral("/scan-screen-") + name + QStringLiteral(".png")));

        if (language == AppLanguage::ar) {
            break;
        }
        // The phone takes the code with its name and shows in the list within two pulses.
        StoreClient phone(simulator.url(), simulator.pin());
        const auto paired = awaitTask(
            phone.post(QStringLiteral("/scan/phone/pair"),
                       {{"pairing_code", c.scanCompanion().pairing()->pairingCode}, {"name", "Téléphone A"}}));
        const std::string phoneId = paired.at("phone_id").get<std::string>();
        awaitTask(c.scanCompanion().pulse());
        awaitTask(c.scanCompanion().pulse());
        QLabel* shown = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            // Every phone row uses the same object name for its label, so the right one is found
            // by its text.
            for (auto* label : screen->findChildren<QLabel*>(QStringLiteral("scan-phone-name"))) {
                if (label->text() == QStringLiteral("Téléphone A")) {
                    shown = label;
                }
            }
            return shown != nullptr;
        }));
        auto* row = screen->findChild<QWidget*>(QStringLiteral("scan-phone-") + QString::fromStdString(phoneId));
        ASSERT_NE(row, nullptr);
        // Searched within the row, since the other rows have a button of the same name.
        auto* revoke = row->findChild<QPushButton*>(QStringLiteral("scan-phone-revoke"));
        EXPECT_EQ(revoke->toolTip(), QStringLiteral("Retirer ce téléphone"));
        revoke->click();
        // The row's object name contains the phone's id, so its absence shows that this very phone
        // has left the list.
        ASSERT_TRUE(waitUntil([&] {
            return screen->findChild<QWidget*>(QStringLiteral("scan-phone-") + QString::fromStdString(phoneId)) ==
                   nullptr;
        }));
        EXPECT_FALSE(c.scanCompanion().pairing());

        // A scanned code onto a catalogue product, confirmed in the real dialog since it replaces a barcode.
        ASSERT_FALSE(c.catalog().empty());
        // The first catalogue product needs a barcode already; without one no question is asked
        // and the wait for the dialog below fails.
        const QString variant = QString::fromStdString(c.catalog().front().json().at("variant_id").get<std::string>());
        screen->selectProduct(variant);
        screen->findChild<QLineEdit*>(QStringLiteral("scan-barcode"))->setText(QStringLiteral("TLR-E2E-0001"));
        screen->findChild<QPushButton*>(QStringLiteral("scan-barcode-assign"))->click();
        QWidget* dialog = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            // No confirmReplace is supplied here, so the page opens its own dialog, which is found
            // among the top-level windows by name.
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (top->objectName() == QStringLiteral("scan-barcode-confirm") && top->isVisible()) {
                    dialog = top;
                }
            }
            return dialog != nullptr;
        }));
        for (auto* button : dialog->findChildren<QPushButton*>()) {
            // The button is picked by its French label, which holds because only the French round
            // gets this far.
            if (button->text() == QStringLiteral("Enregistrer")) {
                button->click();
            }
        }
        // The notice comes after the catalogue refresh, so once it shows, the controller's rows
        // can be checked.
        ASSERT_TRUE(waitUntil(
            [&] { return screen->findChild<QLabel*>(QStringLiteral("scan-barcode-notice"))->isVisibleTo(screen); }));
        EXPECT_FALSE(screen->screenError());
        bool refreshed = false;
        // The product is looked up by id, as its position after the refresh is not something to
        // rely on.
        for (const auto& productRow : c.catalog()) {
            const nlohmann::json product = productRow.json();
            if (product.at("variant_id") == variant.toStdString()) {
                refreshed = product.value("barcode", std::string()) == "TLR-E2E-0001";
            }
        }
        EXPECT_TRUE(refreshed);
    }
    // The language is shared by the whole process, so it is put back to French for the tests that
    // follow.
    AppStrings::select(AppLanguage::fr);
}

} // namespace
