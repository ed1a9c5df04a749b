/*
 * Runs a small HTTPS update site that can be told to misbehave in one chosen way. The constructor
 * prepares the signing key, the installer bytes, the certificates and the routes; bind() then
 * fixes the port, serve() listens, and stop() ends it. That order matters because the URLs in the
 * answers are built from the port when a request comes in. Impl holds what the handlers share: a
 * client reads the discovery document, follows it to the manifest, then fetches the installer from
 * the path given there. The same listener also hosts a payment page.
 */
#include "simulator_updates.h"

#include "test_support/cert_maker.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"
#include "tlr_contracts/device_keys.h"
#include "tlr_contracts/ed25519.h"

#include "tlr_domain/std_regex.h"
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

using nlohmann::json;
namespace fs = std::filesystem;

namespace tlr::sim {

namespace {

// Half of this size must stay a multiple of kPiece: the "stall" fault waits for an offset exactly
// equal to the half, 524,288 = 8 × 65,536.
constexpr std::size_t kInstallerSize = 1 << 20;
constexpr std::size_t kPiece = 64 * 1024;
constexpr const char* kDiscovery = "/shop/wp-json/qvo-pos-sync/v1/desktop-updates";
constexpr const char* kManifest = "/shop/updates/manifest.json";

// "MZ", the PE header at 128, then a fixed pattern: a file the register takes for a Windows installer.
std::string installerBytes(bool other) {
    std::string bytes(kInstallerSize, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The shift of 7 is smaller than 253, so the two variants differ in each patterned byte
        // while keeping the same length: byte 2 is 62 in one and 69 in the other. The header bytes
        // written below are the same in both.
        bytes[i] = static_cast<char>((i * 31 + (other ? 7 : 0)) % 253);
    }
    bytes[0] = 'M';
    bytes[1] = 'Z';
    // Bytes 60 to 63 hold the little-endian offset of the PE header, so they must read 128, 0, 0,
    // 0 to point at the "PE" written at 128.
    bytes[60] = static_cast<char>(128);
    bytes[61] = bytes[62] = bytes[63] = 0;
    bytes[128] = 'P';
    bytes[129] = 'E';
    bytes[130] = bytes[131] = 0;
    return bytes;
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// Standard base64 of the SHA-256 of the certificate's public key (SubjectPublicKeyInfo), as browsers pin it.
std::string spkiHash(const std::string& pem) {
    // The BIO reads from the caller's string without copying it, so `pem` has to outlive it. Text
    // that does not parse as a certificate gives an empty result instead of an exception.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    std::string out;
    if (cert != nullptr) {
        unsigned char* der = nullptr;
        // With `der` null, OpenSSL allocates the output buffer itself, which is why it is released
        // with OPENSSL_free after hashing.
        const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
        if (length > 0) {
            out = crypto::base64Encode(crypto::sha256(std::string_view(reinterpret_cast<const char*>(der), length)));
            OPENSSL_free(der);
        }
        X509_free(cert);
    }
    BIO_free(bio);
    return out;
}

} // namespace

// The route handlers keep a raw pointer to this object. It is allocated on the heap and owned by
// UpdateSite, so its address stays the same while the server runs.
struct UpdateSite::Impl {
    UpdateSiteOptions options;
    std::unique_ptr<httplib::SSLServer> server;
    std::string authorityPem;
    std::optional<DeviceKeys> publisher;
    // The file the manifest describes; `served` is what is really sent. Faults change `served`
    // alone, so that the announced size or digest no longer fits the download.
    std::string installer;
    std::string served;
    std::string version = "0.37.0";
    int port = 0;
    std::string spki;
    // Guarded by payMutex, as setPaymentHandler may replace it while a server thread is answering
    // a payment.
    std::function<bool(std::int64_t)> pay;
    std::mutex payMutex;

    // Reads the port on each call: before bind() has run this gives port 0, so URLs must not be
    // handed out earlier.
    std::string origin() const { return "https://updates.test:" + std::to_string(port); }
    std::string installerPath() const { return "/shop/updates/Tellaro-" + version + "-windows-x64.exe"; }

    // Built afresh for each request from the version, the port and the installer. The signature
    // covers application, platform, digest, size and version; the URL and the notes lie outside
    // it.
    json manifest() const {
        const std::string sha = crypto::toHex(crypto::sha256(installer));
        json entry = {{"version", version},
                      {"sha256", sha},
                      {"size", static_cast<std::int64_t>(installer.size())},
                      {"url", origin() + installerPath()},
                      {"notes", "Corrections de la caisse et du catalogue."}};
        json statement = {{"application", "tellaro-desktop"},
                          {"platform", "windows-x64"},
                          {"sha256", sha},
                          {"size", static_cast<std::int64_t>(installer.size())},
                          {"version", version}};
        // The statement is changed before it is signed, so the signature itself is well formed but
        // belongs to version 9.9.9, while the entry beside it still announces the real one.
        if (options.fault == "bad-signature") {
            statement["version"] = "9.9.9";
        }
        if (options.fault != "unsigned") {
            entry["signature"] = publisher->sign(statement);
        }
        return {{"schema_version", 1}, {"application", "tellaro-desktop"}, {"releases", {{"windows-x64", entry}}}};
    }
};

// Does everything that needs no port. A bad seed, an unwritable folder or a certificate the server
// cannot load ends in an exception here, before any listening starts.
UpdateSite::UpdateSite(UpdateSiteOptions options, const std::string& dataDir) : _impl(std::make_unique<Impl>()) {
    Impl& d = *_impl;
    d.options = std::move(options);
    crypto::Bytes seed;
    if (d.options.seed.empty()) {
        // A SHA-256 digest is 32 bytes long, exactly the length an Ed25519 seed needs, so the
        // fixed phrase gives the same publisher key at each start.
        seed = crypto::sha256("tellaro demo update publisher");
    } else if (!crypto::base64Decode(d.options.seed, seed) || seed.size() != 32) {
        throw std::runtime_error("--updates-seed expects the standard base64 of 32 bytes");
    }
    const auto keyPair = ed25519::PrivateKey::fromSeed(seed);
    d.publisher = DeviceKeys::fromStored(crypto::base64Encode(seed), crypto::base64Encode(keyPair.publicKeyBytes()));
    // Both the manifest and installerPath() read this value, so the older release is announced and
    // downloadable under the same number.
    if (d.options.fault == "older") {
        d.version = "0.36.4";
    }
    d.installer = installerBytes(false);
    d.served = d.installer;
    if (d.options.fault == "other-file") {
        d.served = installerBytes(true);
    } else if (d.options.fault == "short") {
        // Leaves 1,048,575 bytes to send where the manifest announces 1,048,576; "long" gives
        // 1,048,577.
        d.served.pop_back();
    } else if (d.options.fault == "long") {
        d.served.push_back('x');
    }

    const auto now = std::chrono::system_clock::now();
    // Validity starts a day in the past, so a client whose clock runs a few hours behind still
    // accepts the certificates. Both this one and the leaf end after 30 days.
    const test::TestCertificate authority = test::makeCertificate({.commonName = "Tellaro simulator update authority",
                                                                   .ipAddresses = {},
                                                                   .dnsNames = {},
                                                                   .notBefore = now - std::chrono::hours(24),
                                                                   .notAfter = now + std::chrono::hours(24 * 30),
                                                                   .certificateAuthority = true});
    const test::TestCertificate leaf =
        test::makeCertificate({.commonName = "updates.test",
                               .ipAddresses = {},
                               .dnsNames = {"updates.test", "shop.tellaro.test", "pay.tellaro.test"},
                               .notBefore = now - std::chrono::hours(24),
                               .notAfter = now + std::chrono::hours(24 * 30)},
                              &authority);
    d.authorityPem = authority.certificatePem;
    d.spki = spkiHash(leaf.certificatePem);
    const fs::path folder = fs::path(dataDir) / "update-site";
    // The folder must exist before the two PEM files are written, and the files before the server
    // is built, since SSLServer loads them by path.
    fs::create_directories(folder);
    writeFile(folder / "certificate.pem", leaf.certificatePem);
    writeFile(folder / "key.pem", leaf.privateKeyPem);
    fs::permissions(folder / "key.pem", fs::perms::owner_read | fs::perms::owner_write);
    d.server = std::make_unique<httplib::SSLServer>((folder / "certificate.pem").c_str(), (folder / "key.pem").c_str());
    if (!d.server->is_valid()) {
        throw std::runtime_error("cannot load the update site's certificate");
    }
    d.server->set_read_timeout(10, 0);
    d.server->set_write_timeout(10, 0);
    d.server->set_tcp_nodelay(true);

    Impl* impl = &d;
    // The address is worked out inside the handler, when the port is known; at registration it is
    // still 0.
    d.server->Get(kDiscovery, [impl](const httplib::Request&, httplib::Response& res) {
        res.set_content(json{{"application", "tellaro-desktop"},
                             {"schema_version", 1},
                             {"manifest_url", impl->origin() + kManifest}}
                            .dump(),
                        "application/json");
    });
    d.server->Get(kManifest, [impl](const httplib::Request& req, httplib::Response& res) {
        if (impl->options.fault == "404") {
            res.status = 404;
            res.set_content("{}", "application/json");
            return;
        }
        if (impl->options.fault == "302") {
            res.status = 302;
            res.set_header("Location", impl->origin() + "/shop/moved.json");
            return;
        }
        const std::string text = impl->manifest().dump();
        // The tag is the first 16 hex digits of the body's digest, in quotes. Ed25519 signs the
        // same statement to the same bytes, so an unchanged manifest keeps its tag and can be
        // answered with 304.
        const std::string etag = "\"" + crypto::toHex(crypto::sha256(text)).substr(0, 16) + "\"";
        if (req.get_header_value("If-None-Match") == etag) {
            res.status = 304;
            res.set_header("ETag", etag);
            return;
        }
        res.set_header("ETag", etag);
        res.set_content(text, "application/json");
    });
    // The demo payment host: a page whose "Payer" marks the order paid and returns to the shop's site.
    d.server->Get(R"(/pay/([0-9]{1,12}))", [](const httplib::Request& req, httplib::Response& res) {
        const std::string order = req.matches[1];
        res.set_content("<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>Paiement</title></head>"
                        "<body><h1>Paiement de la commande " +
                            order + "</h1><form method=\"post\" action=\"/pay/" + order +
                            "\"><button id=\"pay\" type=\"submit\">Payer</button></form></body></html>",
                        "text/html; charset=utf-8");
    });
    d.server->Post(R"(/pay/([0-9]{1,12}))", [impl](const httplib::Request& req, httplib::Response& res) {
        const std::string order = req.matches[1];
        std::function<bool(std::int64_t)> pay;
        {
            // The handler is copied under the lock and called after its release, so a slow payment
            // does not hold up setPaymentHandler.
            std::lock_guard lock(impl->payMutex);
            pay = impl->pay;
        }
        // A site without a payment handler answers 409, just like an order the handler refuses.
        if (!pay || !pay(std::stoll(order))) {
            res.status = 409;
            res.set_content("<!doctype html><p>Commande introuvable ou déjà réglée.</p>", "text/html; charset=utf-8");
            return;
        }
        res.status = 302;
        res.set_header("Location", "https://shop.tellaro.test/checkout/order-received/" + order + "/");
    });
    d.server->Get(R"(/checkout/order-received/([0-9]{1,12})/)", [](const httplib::Request& req,
                                                                   httplib::Response& res) {
        res.set_content("<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>Commande reçue</title>"
                        "</head><body><h1>Commande " +
                            std::string(req.matches[1]) + " reçue</h1></body></html>",
                        "text/html; charset=utf-8");
    });
    d.server->Get(R"(/shop/updates/Tellaro-[0-9.]+-windows-x64\.exe)", [impl](const httplib::Request& req,
                                                                              httplib::Response& res) {
        // The route's pattern accepts any version number; this comparison leaves just the one
        // published now, and others get 404.
        if (req.path != impl->installerPath()) {
            res.status = 404;
            return;
        }
        // True for the two faults with a wrong length. They go out chunked, without a
        // Content-Length, so the client can notice the difference only by counting what arrives.
        const bool measured = impl->options.fault == "short" || impl->options.fault == "long";
        // Called again and again with the offset reached so far, sending one piece at a time. A
        // full installer takes 16 pieces, hence at least 240 ms. Past the end, done() closes a
        // chunked answer.
        auto provider = [impl](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= impl->served.size()) {
                sink.done();
                return true;
            }
            // Pieces a little apart, as from a real site, so that the progress can be seen.
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            if (impl->options.fault == "stall" && offset == kInstallerSize / 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(impl->options.stallMs));
            }
            // The last piece may be smaller: "short" ends with 65,535 bytes, and "long" needs a
            // seventeenth piece of a single byte.
            const std::size_t size = std::min(kPiece, impl->served.size() - offset);
            return sink.write(impl->served.data() + offset, size);
        };
        if (measured) {
            res.set_chunked_content_provider("application/octet-stream", provider);
        } else {
            res.set_content_provider(impl->served.size(), "application/octet-stream",
                                     [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         return provider(offset, sink);
                                     });
        }
    });
}

// Defined here because the unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
UpdateSite::~UpdateSite() = default;

// Must come before serve(). Keeping it separate lets the caller learn the port, and so the site's
// URL, before requests are taken. Both ways of binding are brought to one rule: a port of 0 or
// less means failure.
int UpdateSite::bind() {
    Impl& d = *_impl;
    d.port = d.options.port == 0 ? d.server->bind_to_any_port("127.0.0.1")
                                 : (d.server->bind_to_port("127.0.0.1", d.options.port) ? d.options.port : -1);
    if (d.port <= 0) {
        throw std::runtime_error("cannot listen for the update site on 127.0.0.1:" + std::to_string(d.options.port));
    }
    return d.port;
}

// Blocks the calling thread until stop() is called from another one.
void UpdateSite::serve() {
    _impl->server->listen_after_bind();
}

void UpdateSite::stop() {
    _impl->server->stop();
}

bool UpdateSite::listening() const {
    return _impl->server->is_running();
}

void UpdateSite::setPaymentHandler(std::function<bool(std::int64_t)> pay) {
    std::lock_guard lock(_impl->payMutex);
    _impl->pay = std::move(pay);
}

std::string UpdateSite::siteUrl() const {
    return _impl->origin() + "/shop/";
}

// Meaningful after bind(), as both the port and the site URL depend on it. Only the public half of
// the publisher's key is given out.
json UpdateSite::info() const {
    return {{"port", _impl->port},
            {"site_url", siteUrl()},
            {"ca_pem", _impl->authorityPem},
            {"publisher_key", _impl->publisher->publicKey()},
            {"spki_sha256", _impl->spki}};
}

} // namespace tlr::sim
