// The web view tests' program: a fresh folder for everything the process may write, the store simulator with
// the demo shop site, the page servers, then the Chromium flags that send the demo hosts to them, and a first
// page to learn whether QtWebEngine starts at all.

#include "webengine_site.h"

#include "test_support/await_task.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

// Chromium runs inside this process without instrumentation. It deletes some of its own objects through a base
// pointer whose static size differs from the allocation, which the sanitizer reports as a type mismatch, and it
// keeps allocations until exit. Only that check is off, and only leaks inside its library are suppressed.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libQt6WebEngineCore.so\n";
}

namespace tlr::test {

namespace {

WebEngineSite* gSite = nullptr;

// Base64 of the SHA-256 of the certificate's SubjectPublicKeyInfo, the form Chromium's accepted-key list takes.
QByteArray spkiHash(const std::string& pem) {
    const QSslCertificate certificate(QByteArray::fromStdString(pem), QSsl::Pem);
    return QCryptographicHash::hash(certificate.publicKey().toDer(), QCryptographicHash::Sha256).toBase64();
}

TestCertificate pageCertificate(const char* host) {
    CertificateOptions options;
    options.commonName = host;
    options.ipAddresses = {};
    options.dnsNames = {host};
    return makeCertificate(options);
}

class SiteEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        WebEngineSite& site = *gSite;
        QDir().mkpath(site.servers());
        site.simulator = std::make_unique<SimulatorRun>(site.servers() + QStringLiteral("/simulator"),
                                                        QStringList{QStringLiteral("--shop-site")});
        const nlohmann::json& updates = site.simulator->info().at("updates");
        const int sitePort = updates.at("port").get<int>();
        const QByteArray siteKey = QByteArray::fromStdString(updates.at("spki_sha256").get<std::string>());

        const TestCertificate pagesCertificate = pageCertificate("pages.tellaro.test");
        site.pages = std::make_unique<FakeStoreServer>(pagesCertificate);
        site.pages->start();
        site.other = std::make_unique<FakeStoreServer>(pageCertificate("other.tellaro.test"));
        site.other->start();

        // Every other name resolves to nothing: the view reaches no real host.
        const QByteArray rules =
            QByteArrayLiteral("MAP pay.tellaro.test 127.0.0.1:") + QByteArray::number(sitePort) +
            QByteArrayLiteral(", MAP shop.tellaro.test 127.0.0.1:") + QByteArray::number(sitePort) +
            QByteArrayLiteral(", MAP pages.tellaro.test 127.0.0.1:") + QByteArray::number(site.pages->port()) +
            QByteArrayLiteral(", MAP other.tellaro.test 127.0.0.1:") + QByteArray::number(site.other->port()) +
            QByteArrayLiteral(", MAP * ~NOTFOUND");
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArrayLiteral("--host-resolver-rules=\"") + rules +
                                                  QByteArrayLiteral("\" --ignore-certificate-errors-spki-list=") +
                                                  siteKey + ',' + spkiHash(pagesCertificate.certificatePem) +
                                                  // A camera and a microphone for the page to ask for: without
                                                  // devices the request fails before any permission is asked.
                                                  QByteArrayLiteral(" --use-fake-device-for-media-stream"));

        // A first page on a profile of its own: whether QtWebEngine starts in this environment at all.
        if (qWebEngineChromiumVersion() == nullptr || *qWebEngineChromiumVersion() == '\0') {
            site.startFailure = QStringLiteral("QtWebEngine reports no Chromium version");
            return;
        }
        auto profile = std::make_unique<QWebEngineProfile>();
        auto page = std::make_unique<QWebEnginePage>(profile.get());
        bool finished = false;
        bool ok = false;
        QObject::connect(page.get(), &QWebEnginePage::loadFinished, page.get(), [&](bool loaded) {
            finished = true;
            ok = loaded;
        });
        page->setHtml(QStringLiteral("<!doctype html><p>ok</p>"));
        waitUntil([&] { return finished; }, std::chrono::seconds(90));
        if (!finished || !ok) {
            site.startFailure = finished ? QStringLiteral("QtWebEngine could not show a local page")
                                         : QStringLiteral("QtWebEngine did not show a local page within 90 s");
        }
        page.reset();
        profile.reset();
        settleEvents();
    }

    void TearDown() override {
        WebEngineSite& site = *gSite;
        site.simulator.reset();
        if (site.pages) {
            site.pages->stop();
        }
        if (site.other) {
            site.other->stop();
        }
    }
};

} // namespace

WebEngineSite& webEngineSite() {
    return *gSite;
}

} // namespace tlr::test

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("TLR_SOURCE_DIR")) {
        qputenv("TLR_SOURCE_DIR", TLR_TEST_SOURCE_DIR);
    }
    if (qEnvironmentVariableIsEmpty("TLR_BINARY_DIR")) {
        qputenv("TLR_BINARY_DIR", TLR_TEST_BINARY_DIR);
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Chromium's sandbox cannot start as root or inside most containers; the view's own refusals are tested.
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    // Everything the process writes lands in a folder of this run, made before TMPDIR moves into it.
    QTemporaryDir run;
    if (!run.isValid()) {
        return 2;
    }
    tlr::test::WebEngineSite site;
    site.root = QDir(run.path()).canonicalPath();
    for (const QString& folder : {site.home(), site.tmp(), site.servers()}) {
        QDir().mkpath(folder);
    }
    qputenv("HOME", site.home().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (site.home() + QStringLiteral("/.config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", (site.home() + QStringLiteral("/.local/share")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (site.home() + QStringLiteral("/.cache")).toLocal8Bit());
    qputenv("XDG_STATE_HOME", (site.home() + QStringLiteral("/.local/state")).toLocal8Bit());
    qputenv("TMPDIR", site.tmp().toLocal8Bit());
    tlr::test::gSite = &site;

    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        ::testing::AddGlobalTestEnvironment(new tlr::test::SiteEnvironment);
        result = RUN_ALL_TESTS();
    }
    tlr::test::gSite = nullptr;
    return result;
}
