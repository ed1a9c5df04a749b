// The message hub's sealed cache session: binding it to the owner, remembering payloads and bytes, reading them back.

#include "tlr_workspace/qvo_message_hub.h"

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_messaging_bytes.h"
#include "tlr_contracts/qvo_messaging_data.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"
#include "tlr_pos_offline/messaging_cache.h"
#include "tlr_workspace/workspace_url.h"
#include "message_hub_parts.h"

#include <QCoro/QCoroFuture>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QPointer>
#include <QtConcurrent>

#include <algorithm>
#include <array>
#include <exception>

namespace tlr {

using namespace message_hub_parts;

namespace {

QCoro::Task<> nothing() {
    co_return;
}

QString contextPath() {
    return _url("chat-context");
}

json startArea(bool authorized, const json& base) {
    const json& area = level(base);
    const json& unread = qvoMember(area, "unread");
    json made = json::object();
    made["authorized"] = authorized;
    made["available"] = authorized && isTrue(qvoMember(area, "available"));
    made["can_send"] = false;
    made["unread"] = authorized && qvoIsInteger(unread) ? unread.get<std::int64_t>() : 0;
    return made;
}

json staleCounts(const json& base, json client, json delivery, bool hadStored) {
    json next = base;
    const std::int64_t total = client["unread"].get<std::int64_t>() + delivery["unread"].get<std::int64_t>();
    next["areas"] = json::object({{"client", std::move(client)}, {"delivery", std::move(delivery)}});
    next["total"] = total;
    next["stale"] = true;
    next["local_cache"] = hadStored;
    return next;
}

struct Fingerprint {
    QByteArray bytes;
    std::string hash;
};

// The canonical form of a payload to remember and the hash that tells an unchanged one; nothing for a payload
// the canonical form refuses (a float, say): that one is simply not kept, the memory and the store keep what
// they had, and the caller goes on.
std::optional<Fingerprint> fingerprintOf(const json& value) {
    try {
        const std::string text = canonicalJson(value);
        Fingerprint print;
        print.hash = tokenHash(text);
        print.bytes = QByteArray(text.data(), static_cast<qsizetype>(text.size()));
        return print;
    } catch (const std::exception& e) {
        qCInfo(lcHub) << "a payload was not remembered:" << e.what();
        return std::nullopt;
    }
}

std::optional<Fingerprint> fingerprintShared(std::shared_ptr<const json> value) {
    return fingerprintOf(*value);
}

json withoutTransient(json payload) {
    json copy = std::move(payload);
    for (const char* member : kTransient) {
        copy.erase(member);
    }
    return copy;
}

json markedStale(json value) {
    value["local_cache"] = true;
    value["stale"] = true;
    return value;
}

std::string ownerOf(const json& connection, const json& employee) {
    json identity = json::object();
    identity["server"] = qvoMember(connection, "server_id");
    identity["epoch"] = qvoMember(connection, "epoch");
    identity["device"] = qvoMember(connection, "device_id");
    identity["employee"] = employee;
    return contentHash(identity);
}

std::string scopeOf(const std::string& owner, std::int64_t vendor, const std::string& binding) {
    json scope = json::object();
    scope["owner"] = owner;
    scope["vendor"] = vendor;
    scope["binding"] = binding;
    return contentHash(scope);
}

QCoro::Task<> purgeOwnerLink(std::shared_ptr<MessagingCache> cache, std::string owner, std::string scope,
                             std::shared_ptr<bool> failed) {
    try {
        co_await unowned(cache->store()->purgeMessagingOwner(std::move(owner), std::move(scope)));
    } catch (const std::exception& e) {
        qCWarning(lcHub) << "purge of older messaging scopes failed:" << e.what();
        *failed = true;
    }
}

} // namespace

// ---- Sealed cache session ----

std::optional<std::string> QvoMessageHub::ownerNow() const {
    const auto& connection = _controller->connection();
    const auto& session = _controller->session();
    if (!connection || !_controller->localStore() || !session) {
        return std::nullopt;
    }
    const json& employee = qvoMember(*session, "employee_id");
    if (!employee.is_string()) {
        return std::nullopt;
    }
    return ownerOf(*connection, employee);
}

QCoro::Task<> QvoMessageHub::_bindCache(json answer, std::int64_t g) {
    const json& bindingValue = qvoMember(answer, "cache_binding");
    if (!qvoIsHex64(bindingValue)) {
        co_return;
    }
    const std::string binding = bindingValue.get<std::string>();
    const json& vendorValue = qvoMember(answer, "vendor_id");
    const std::optional<std::int64_t> vendor =
        qvoIsInteger(vendorValue) ? std::optional<std::int64_t>(vendorValue.get<std::int64_t>()) : std::nullopt;
    // Another binding, or another vendor under the same binding, makes everything held for the old one stale.
    if (_cacheBinding && (*_cacheBinding != binding || _bindingVendor != vendor)) {
        resetBinding();
        notify();
    }
    _cacheBinding = binding;
    _bindingVendor = vendor;
    if (_cacheFailed || !vendor) {
        co_return;
    }
    const auto owner = ownerNow();
    if (!owner) {
        co_return;
    }
    const std::string scope = scopeOf(*owner, *vendor, binding);
    if (_scope == scope) {
        co_return;
    }
    std::shared_ptr<MessagingCache> cache;
    bool failed = false;
    try {
        cache = co_await _lifetime.wait(_controller->messagingCache());
    } catch (const std::exception& e) {
        qCWarning(lcHub) << "the messaging cache did not open:" << e.what();
        failed = true;
    }
    if (_disposed || _generation != g || _cacheBinding != binding) {
        co_return;
    }
    if (!failed) {
        if (!cache) {
            co_return;
        }
        auto purgeFailed = std::make_shared<bool>(false);
        QFuture<void> purged = _writes.append(
            [cache, o = *owner, scope, purgeFailed]() { return purgeOwnerLink(cache, o, scope, purgeFailed); });
        co_await _lifetime.wait(purged);
        if (_disposed || _generation != g || _cacheBinding != binding) {
            co_return;
        }
        failed = *purgeFailed;
    }
    if (failed) {
        _cache.reset();
        _scope.reset();
        _owner.reset();
        _cacheFailed = true;
        _cacheNotice = AppStrings::text(kCacheUnavailable);
        notify();
        co_return;
    }
    _cache = std::move(cache);
    _owner = *owner;
    _scope = scope;
}

QCoro::Task<> QvoMessageHub::_startCacheSession() {
    if (_disposed || _starting) {
        co_return;
    }
    _starting = true;
    const std::int64_t g = _generation;
    if (_controller->supportsCapability("platform_messaging_cache")) {
        try {
            StoreClient* client = _controller->client();
            if (client == nullptr) {
                throw DomainError("server_required", kNoServer);
            }
            json context = co_await _lifetime.wait(client->get(contextPath()));
            if (!_disposed && _generation == g) {
                qvoMessageCounts(context);
                co_await _lifetime.wait(_bindCache(context, g));
            }
            std::optional<json> stored;
            if (!_disposed && _generation == g) {
                stored = co_await _lifetime.wait(cached("system", "counts"));
            }
            if (!_disposed && _generation == g) {
                json base = stored ? *stored : context;
                if (stored) {
                    qvoMessageCounts(base);
                }
                const json& contextAreas = level(qvoMember(context, "areas"));
                const json& baseAreas = level(qvoMember(base, "areas"));
                json made[2];
                bool stop = false;
                for (std::size_t i = 0; i < kChatAreas.size() && !stop; ++i) {
                    const char* name = kChatAreas[i];
                    const bool allowed = isTrue(qvoMember(level(qvoMember(contextAreas, name)), "authorized"));
                    made[i] = startArea(allowed, qvoMember(baseAreas, name));
                    if (!allowed && _cache && _scope) {
                        co_await _lifetime.wait(dropArea(name, g));
                        stop = _disposed || _generation != g;
                    }
                }
                if (!stop) {
                    _counts = staleCounts(base, std::move(made[0]), std::move(made[1]), stored.has_value());
                    notify();
                }
            }
        } catch (const std::exception& e) {
            // The first counts request follows as usual.
            qCInfo(lcHub) << "cache session start gave up:" << e.what();
        }
    }
    if (_disposed || _generation != g) {
        co_return;
    }
    _starting = false;
    startRefresh(false);
}

QCoro::Task<> QvoMessageHub::remember(std::string areaName, std::string key, json payload) {
    if (_disposed || !canShow() || !supported() || (areaName != "system" && !authorized(areaName))) {
        co_return;
    }
    const json& vendor = qvoMember(payload, "vendor_id");
    if (!vendor.is_null() && (!_counts || qvoMember(*_counts, "vendor_id") != vendor)) {
        co_return;
    }
    const json& binding = qvoMember(payload, "cache_binding");
    if (!binding.is_null() && _counts) {
        const json& held = qvoMember(*_counts, "cache_binding");
        if (!held.is_null() && held != binding) {
            co_return;
        }
    }
    // A thread of five hundred messages takes milliseconds to write out and hash: a link of the write chain does
    // that on a worker (so payloads of one key are taken in the order they came), and goes on only while the hub
    // lives, in the same session.
    auto copy = std::make_shared<json>(withoutTransient(std::move(payload)));
    QPointer<QvoMessageHub> self(this);
    QFuture<void> done = _writes.append(
        [self, areaName, key, copy, g = _generation, b = _cacheBinding, owner = _owner, scope = _scope]() {
            if (!self) {
                return nothing();
            }
            return self->rememberLink(areaName, key, copy, g, b, owner, scope);
        });
    co_await _lifetime.wait(done);
}

QCoro::Task<> QvoMessageHub::rememberLink(std::string areaName, std::string key, std::shared_ptr<json> copy,
                                          std::int64_t g, std::optional<std::string> b,
                                          std::optional<std::string> owner, std::optional<std::string> scope) {
    const std::optional<Fingerprint> print =
        co_await _lifetime.wait(QtConcurrent::run(fingerprintShared, std::shared_ptr<const json>(copy)));
    if (_disposed || _generation != g || _cacheBinding != b || !print) {
        co_return;
    }
    // The area may have lost its authorisation while this link waited its turn: its memory was emptied then, and
    // a payload taken now would come back once the area is authorised again.
    if (!canShow() || !supported() || (areaName != "system" && !authorized(areaName))) {
        co_return;
    }
    const std::string memoryKey = areaName + ":" + key;
    if (const auto* held = _payloads.find(memoryKey); held != nullptr && held->hash == print->hash) {
        co_return;
    }
    _payloads.set(memoryKey, Payload{std::move(*copy), static_cast<std::int64_t>(print->bytes.size()), print->hash});
    std::int64_t sum = payloadBytes();
    while (!_payloads.empty() &&
           (static_cast<std::int64_t>(_payloads.size()) > kMaxPayloads || sum > kMaxMemoryBytes)) {
        auto first = _payloads.takeFirst();
        sum -= first->second.size;
    }
    if (!_cache || !scope || !owner) {
        co_return;
    }
    co_await _lifetime.wait(sealJson(*owner, *scope, areaName, key, print->bytes, g, b));
}

QCoro::Task<> QvoMessageHub::sealJson(std::string owner, std::string scope, std::string areaName, std::string key,
                                      QByteArray canonical, std::int64_t g, std::optional<std::string> binding) {
    if (_disposed || _generation != g || _scope != scope || _cacheBinding != binding || !_cache ||
        (areaName != "system" && !authorized(areaName))) {
        co_return;
    }
    auto cache = _cache;
    bool failed = false;
    try {
        co_await _lifetime.wait(cache->saveBytes(std::move(owner), std::move(scope), std::move(areaName),
                                                 std::move(key), std::move(canonical)));
    } catch (const std::exception& e) {
        qCWarning(lcHub) << "a sealed payload was not written:" << e.what();
        failed = true;
    }
    if (failed && !_disposed) {
        _cacheNotice = AppStrings::text(kCacheUnavailable);
        notify();
    }
}

QCoro::Task<std::optional<json>> QvoMessageHub::cached(std::string areaName, std::string key) {
    if (_disposed || !canShow() || !supported() || (areaName != "system" && !authorized(areaName))) {
        co_return std::nullopt;
    }
    const std::int64_t g = _generation;
    const auto b = _cacheBinding;
    const std::string memoryKey = areaName + ":" + key;
    std::optional<json> value;
    if (const auto* held = _payloads.find(memoryKey)) {
        value = held->value;
    } else if (_cache && _scope) {
        auto cache = _cache;
        bool failed = false;
        try {
            value = co_await _lifetime.wait(cache->json(*_scope, areaName, key));
        } catch (const std::exception& e) {
            qCWarning(lcHub) << "a sealed payload could not be read:" << e.what();
            failed = true;
        }
        if (failed && !_disposed) {
            _cacheNotice = AppStrings::text(kCacheUnavailable);
            notify();
        }
    }
    if (_disposed || _generation != g || _cacheBinding != b || !value) {
        co_return std::nullopt;
    }
    json result = markedStale(std::move(*value));
    co_return result;
}

QCoro::Task<> QvoMessageHub::rememberBytes(std::string areaName, std::string key, QByteArray bytes) {
    const std::string memoryKey = areaName + ":" + key;
    std::optional<std::int64_t> tombstone;
    if (const auto* serial = _forgotten.find(memoryKey)) {
        tombstone = *serial;
    }
    if (!_cache || !_scope || !_owner || _disposed || !authorized(areaName)) {
        co_return;
    }
    QPointer<QvoMessageHub> self(this);
    QFuture<void> done = _writes.append([self, owner = *_owner, scope = *_scope, areaName, key, bytes, g = _generation,
                                         b = _cacheBinding, tombstone]() {
        if (!self) {
            return nothing();
        }
        return self->sealBytes(owner, scope, areaName, key, bytes, g, b, tombstone);
    });
    co_await _lifetime.wait(done);
}

QCoro::Task<> QvoMessageHub::sealBytes(std::string owner, std::string scope, std::string areaName, std::string key,
                                       QByteArray bytes, std::int64_t g, std::optional<std::string> binding,
                                       std::optional<std::int64_t> tombstone) {
    if (_disposed || _generation != g || _scope != scope || _cacheBinding != binding || !_cache ||
        !authorized(areaName)) {
        co_return;
    }
    auto cache = _cache;
    const std::string memoryKey = areaName + ":" + key;
    try {
        co_await _lifetime.wait(
            cache->saveBytes(std::move(owner), std::move(scope), areaName, std::move(key), std::move(bytes)));
    } catch (const std::exception& e) {
        qCInfo(lcHub) << "sealed bytes were not written:" << e.what();
        co_return;
    }
    const auto* now = _forgotten.find(memoryKey);
    const std::optional<std::int64_t> current = now ? std::optional<std::int64_t>(*now) : std::nullopt;
    // A save clears a tombstone set before it was asked for, never one set while it waited.
    if (current && current == tombstone) {
        _forgotten.erase(memoryKey);
    }
}

QCoro::Task<std::optional<QByteArray>> QvoMessageHub::cachedBytes(std::string areaName, std::string key) {
    const std::string memoryKey = areaName + ":" + key;
    if (_forgotten.contains(memoryKey) || _disposed || !canShow() || !supported() || !authorized(areaName) || !_cache ||
        !_scope) {
        co_return std::nullopt;
    }
    const std::int64_t g = _generation;
    const auto b = _cacheBinding;
    auto cache = _cache;
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await _lifetime.wait(cache->bytes(*_scope, areaName, key));
    } catch (...) {
        rethrowIfStopped();
        co_return std::nullopt;
    }
    if (_disposed || _generation != g || _cacheBinding != b || _forgotten.contains(memoryKey)) {
        co_return std::nullopt;
    }
    co_return bytes;
}

QCoro::Task<> QvoMessageHub::forgetBytes(std::string areaName, std::string key) {
    const std::string memoryKey = areaName + ":" + key;
    _forgetSerial += 1;
    _forgotten.set(memoryKey, _forgetSerial);
    while (_forgotten.size() > static_cast<std::size_t>(kMaxTombstones)) {
        _forgotten.takeFirst();
    }
    if (auto removed = _mediaMemory.take(key)) {
        _mediaBytes -= removed->size();
    }
    if (!_cache || !_scope) {
        co_return;
    }
    QPointer<QvoMessageHub> self(this);
    QFuture<void> done = _writes.append([self, scope = *_scope, areaName, key, g = _generation, b = _cacheBinding]() {
        if (!self) {
            return nothing();
        }
        return self->removeSealed(scope, areaName, key, g, b);
    });
    co_await _lifetime.wait(done);
}

QCoro::Task<> QvoMessageHub::removeSealed(std::string scope, std::string areaName, std::string key, std::int64_t g,
                                          std::optional<std::string> binding) {
    if (_disposed || _generation != g || _cacheBinding != binding || _scope != scope || !_cache) {
        co_return;
    }
    auto cache = _cache;
    try {
        co_await _lifetime.wait(
            cache->store()->removeMessagingCache(std::move(scope), std::move(areaName), std::move(key)));
    } catch (const std::exception& e) {
        qCInfo(lcHub) << "a sealed entry was not removed:" << e.what();
    }
}

} // namespace tlr
