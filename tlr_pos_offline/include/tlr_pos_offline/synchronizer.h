#pragma once

#include "tlr_domain/clock.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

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
    // The replies of one catalogue (the bootstrap and every page after it) may not add up to more than this, so
    // that a faulty server that pages on for ever cannot fill the memory (a real catalogue of 100 000 products is
    // about 50 MB). Within it, a catalogue that moves on is gathered however many pages it takes.
    static constexpr std::int64_t maxCatalogBytes = 192LL * 1024 * 1024;
    // An image download that failed on the way (time-out, dropped connection, server error) is tried again at a
    // refresh at least this long after the failure.
    static constexpr std::chrono::seconds imageRetryDelay{120};

    static std::shared_ptr<Synchronizer> create(std::shared_ptr<LocalStore> store, StoreClient* client,
                                                std::string deviceId,
                                                std::shared_ptr<const Clock> clock = SystemClock::shared());

    const std::string& deviceId() const noexcept { return _deviceId; }
    bool pushing() const noexcept { return _pushing; }
    // Image hashes that can never load (the server has no such image, or its bytes do not match the hash); later
    // rounds skip them for this synchronizer's life, so one bad image never holds back the pictures of the
    // products after it. A download that failed on the way is only put off for `imageRetryDelay`.
    const std::set<std::string>& failedImages() const noexcept { return _failedImages; }
    // Lowers the byte limit of the catalogue gathered by one refresh (tests).
    void setMaxCatalogBytes(std::int64_t bytes) { _maxCatalogBytes = bytes; }
    // Catalogue pages whose products were read, over this synchronizer's life: a round whose pages are those of
    // the catalogue last stored reads none.
    std::int64_t catalogPagesTaken() const noexcept { return _catalogPagesTaken; }

    struct CatalogSeen;

    // Returns when no event is pending, or fails; a call while another runs returns at once.
    QCoro::Task<> pushPending();
    // The bootstrap, once everything else of the round has been stored, without its "catalog" page (stored in the
    // journal with the rest of the catalogue). A member the register cannot read (see unreadableShopBootstrapMembers)
    // stops only itself: it keeps the value of the bootstrap kept before (left out when that had none), in the one
    // returned and the one kept, and the log says so once.
    QCoro::Task<nlohmann::json> refresh();

private:
    Synchronizer(std::shared_ptr<LocalStore> store, StoreClient* client, std::string deviceId,
                 std::shared_ptr<const Clock> clock);
    bool imagePutOff(const std::string& hash) const;
    // Says once, in the log, which members of the bootstrap the register cannot read (and when it can again).
    void noteUnreadableMembers(const std::vector<std::string>& members);

    StoreClient& client() const;
    QCoro::Task<> pushStep();
    // `firstPage`: the bootstrap's catalogue page, which came in a reply of `firstBytes` bytes.
    QCoro::Task<> syncCatalog(std::shared_ptr<const nlohmann::json> firstPage, std::int64_t firstBytes);
    QCoro::Task<> fetchImage(std::string hash);
    // `storedCursor`: the journal's documents cursor, as the round read it.
    QCoro::Task<> syncDocuments(std::optional<std::string> storedCursor);

    std::shared_ptr<LocalStore> _store;
    QPointer<StoreClient> _client;
    std::string _deviceId;
    std::shared_ptr<const Clock> _clock;
    bool _pushing = false;
    std::set<std::string> _failedImages;
    std::map<std::string, std::int64_t> _imageRetryAt; // hash -> monotonic microseconds of the next try
    std::int64_t _maxCatalogBytes = maxCatalogBytes;
    std::shared_ptr<const CatalogSeen> _catalogSeen;
    std::int64_t _catalogPagesTaken = 0;
    // The members of the last bootstrap that could not be read, as the log last told them.
    std::vector<std::string> _unreadableMembers;
};

// True for 64 lower-case hexadecimal characters, the only form an image hash may take in a request path.
bool isImageHash(const std::string& text);

} // namespace tlr
