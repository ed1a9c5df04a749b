#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace httplib {
class SSLServer;
}

namespace tlr::sim {

struct UpdateSiteOptions {
    // 0 picks a free port.
    int port = 0;
    // The publisher's Ed25519 seed, standard base64 of 32 bytes; empty takes the fixed demo seed.
    std::string seed;
    // What the site does wrong: "" (nothing), "404" (no manifest), "302" (the manifest redirects), "stall"
    // (the installer stops half way for `stallMs`), "short" or "long" (one byte less or more than announced,
    // without a length), "other-file" (another file of the same size), "older" (publishes 0.36.4),
    // "unsigned" (entries without a signature), "bad-signature" (a signature of other values).
    std::string fault;
    int stallMs = 40'000;
};

// The public update site of the demo and the end-to-end tests, on its own loopback HTTPS listener: its
// certificate names "updates.test" and is signed by an authority made at each start. It serves the discovery
// document under "/shop/", the manifest (with an etag and 304 answers) and a Windows-shaped installer whose
// release entry is signed with the publisher's key.
class UpdateSite {
public:
    UpdateSite(UpdateSiteOptions options, const std::string& dataDir);
    ~UpdateSite();
    UpdateSite(const UpdateSite&) = delete;
    UpdateSite& operator=(const UpdateSite&) = delete;

    int bind();
    void serve();
    // Ends serve(); does nothing before serve() has begun listening (see listening()).
    void stop();
    bool listening() const;

    // "https://updates.test:<port>/shop/"
    std::string siteUrl() const;
    // The demo payment host's "Payer" ("/pay/<order>" on this listener): marks the order paid.
    void setPaymentHandler(std::function<bool(std::int64_t)> pay);
    // {"port", "site_url", "ca_pem", "publisher_key", "spki_sha256"} for the start-up line.
    nlohmann::json info() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace tlr::sim
