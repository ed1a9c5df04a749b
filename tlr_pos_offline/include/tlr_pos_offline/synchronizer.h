#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace tlr {

class LocalStore;
class StoreClient;

// Moves data between the journal and the local store server: `pushPending` sends the signed outbox one
// event at a time and records each acknowledgement; `refresh` pulls the bootstrap, catalogue, quotas,
// images and document accounts. It has no timer: the controller's refresh round calls it.
//
// Owned through a shared pointer: a running call keeps its synchronizer alive. The client may be closed or
// deleted meanwhile; the call then fails with "server_connection_closed".
class Synchronizer : public std::enable_shared_from_this<Synchronizer> {
public:
    // A catalogue that pages on for longer than this is treated as inconsistent.
    static constexpr int maxCatalogPages = 2'000;

    static std::shared_ptr<Synchronizer> create(std::shared_ptr<LocalStore> store, StoreClient* client,
                                                std::string deviceId);

    const std::string& deviceId() const noexcept { return _deviceId; }
    bool pushing() const noexcept { return _pushing; }
    // Image hashes whose download failed during this synchronizer's life; later rounds skip them, so one bad
    // image never holds back the pictures of the products after it.
    const std::set<std::string>& failedImages() const noexcept { return _failedImages; }

    // Returns when no event is pending, or fails; a call while another runs returns at once.
    QCoro::Task<> pushPending();
    // The bootstrap, once everything else of the round has been stored.
    QCoro::Task<nlohmann::json> refresh();

private:
    Synchronizer(std::shared_ptr<LocalStore> store, StoreClient* client, std::string deviceId);

    StoreClient& client() const;
    QCoro::Task<> pushStep();
    QCoro::Task<> syncCatalog(nlohmann::json firstPage);
    QCoro::Task<> fetchImage(std::string hash);
    QCoro::Task<> syncDocuments();

    std::shared_ptr<LocalStore> _store;
    QPointer<StoreClient> _client;
    std::string _deviceId;
    bool _pushing = false;
    std::set<std::string> _failedImages;
};

// True for 64 lower-case hexadecimal characters, the only form an image hash may take in a request path.
bool isImageHash(const std::string& text);

} // namespace tlr
