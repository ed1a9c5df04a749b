#pragma once

// The update site of the tests: a FakeStoreServer on 127.0.0.1 whose certificate names "updates.test" and is
// signed by an authority made for the test, the update client's factory that sends "updates.test" there, and
// an installer shell that records its calls. Header-only, for the test executables that link tlr_pos_offline.

#include "test_support/cert_maker.h"
#include "test_support/fake_store_server.h"
#include "test_support/update_fixtures.h"
#include "tlr_pos_offline/software_update_client.h"

#include <QCoreApplication>
#include <QSslCertificate>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tlr::test {

inline constexpr const char* kUpdateHost = "updates.test";

// A client factory that routes `host` to loopback and trusts only these authorities (PEM).
inline UpdateHttpClientFactory loopbackUpdateClients(std::vector<std::string> authorityPems,
                                                     QString host = QString::fromLatin1(kUpdateHost)) {
    return [authorityPems, host] {
        UpdateHttpClient::LoopbackRoute route;
        route.host = host;
        for (const auto& pem : authorityPems) {
            route.authorities += QSslCertificate::fromData(QByteArray::fromStdString(pem), QSsl::Pem);
        }
        return std::make_unique<UpdateHttpClient>(route);
    };
}

// Records every start; `result` is what the shell answers. `held` reports whether the installer was held
// at the moment of the call.
class RecordingInstallerShell final : public InstallerShell {
public:
    struct Call {
        QString path;
        bool held = false;
    };

    std::intptr_t result = 33;
    std::vector<Call> calls;
    int holds = 0;
    int open_ = 0;
    // Reads of a held file made on the interface thread (a 1 GiB installer must be hashed elsewhere).
    std::atomic<int> interfaceThreadReads{0};
    // Runs after the hold and before the shell call, e.g. to change the file on disk.
    std::function<void(const QString&)> afterHold;
    // The file cannot be opened, as when another program (a virus scanner) has it open without sharing.
    bool refuseHolds = false;

    std::unique_ptr<HeldInstallerFile> hold(const QString& path) override {
        if (refuseHolds) {
            return nullptr;
        }
        auto inner = systemInstallerShell()->hold(path);
        if (!inner) {
            return nullptr;
        }
        ++holds;
        auto held = std::make_unique<Held>(std::move(inner), this);
        if (afterHold) {
            afterHold(path);
        }
        return held;
    }
    std::intptr_t open(const QString& path) override {
        calls.push_back({path, open_ > 0});
        return result;
    }

private:
    class Held final : public HeldInstallerFile {
    public:
        Held(std::unique_ptr<HeldInstallerFile> inner, RecordingInstallerShell* shell)
            : _inner(std::move(inner)), _shell(shell) {
            ++_shell->open_;
        }
        ~Held() override { --_shell->open_; }
        std::int64_t size() override { return _inner->size(); }
        QByteArray read(std::int64_t offset, std::int64_t length) override {
            if (QCoreApplication::instance() != nullptr &&
                QThread::currentThread() == QCoreApplication::instance()->thread()) {
                ++_shell->interfaceThreadReads;
            }
            return _inner->read(offset, length);
        }

    private:
        std::unique_ptr<HeldInstallerFile> _inner;
        RecordingInstallerShell* _shell;
    };
};

// An authority and an "updates.test" certificate it signed, with a server presenting it.
struct UpdateSiteDouble {
    TestCertificate authority;
    TestCertificate certificate;
    std::unique_ptr<FakeStoreServer> server;

    UpdateSiteDouble() {
        CertificateOptions ca;
        ca.commonName = "Tellaro test update authority";
        ca.certificateAuthority = true;
        ca.dnsNames = {};
        ca.ipAddresses = {};
        authority = makeCertificate(ca);
        CertificateOptions leaf;
        leaf.commonName = kUpdateHost;
        leaf.dnsNames = {kUpdateHost};
        leaf.ipAddresses = {};
        certificate = makeCertificate(leaf, &authority);
        server = std::make_unique<FakeStoreServer>(certificate);
        server->start();
    }

    std::string site() const { return "https://updates.test:" + std::to_string(server->port()) + "/shop/"; }
    std::string url(const std::string& path) const {
        return "https://updates.test:" + std::to_string(server->port()) + path;
    }
    UpdateHttpClientFactory clients() const { return loopbackUpdateClients({authority.certificatePem}); }

    // Discovery naming "/shop/files/manifest.json", that manifest (etag "v1"), and the installer bytes at
    // "/shop/files/Tellaro-0.37.0.exe".
    void serve(const nlohmann::json& manifest, QByteArray installer = updates::fixtureInstaller()) {
        server->route("GET", "/shop/wp-json/qvo-pos-sync/v1/desktop-updates",
                      Reply::json(200, {{"application", "tellaro-desktop"},
                                        {"schema_version", 1},
                                        {"manifest_url", url("/shop/files/manifest.json")}}));
        server->route("GET", "/shop/files/manifest.json", Reply::json(200, manifest).withHeader("ETag", "\"v1\""));
        server->route("GET", "/shop/files/Tellaro-0\\.37\\.0\\.exe",
                      Reply::raw(200, installer.toStdString(), "application/octet-stream"));
    }
    nlohmann::json signedManifest() const {
        return updates::manifestWith(updates::signedEntry(url("/shop/files/Tellaro-0.37.0.exe")));
    }
    std::size_t requestsTo(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& request : server->requests()) {
            n += request.path == path ? 1 : 0;
        }
        return n;
    }
};

} // namespace tlr::test
