// The message hub's chat media and avatars: their downloads, memory, sealed copies and the avatar gate.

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

std::map<std::string, std::string> mediaQuery(const std::string& area, const std::string& kind, std::int64_t peerId,
                                              std::int64_t messageId) {
    return {
        {"area", area}, {"kind", kind}, {"peer_id", std::to_string(peerId)}, {"message_id", std::to_string(messageId)}};
}

std::map<std::string, std::string> avatarQuery(const std::string& area, const std::string& kind, std::int64_t peerId,
                                               const std::string& avatarKey) {
    return {{"area", area}, {"kind", kind}, {"peer_id", std::to_string(peerId)}, {"avatar_key", avatarKey}};
}

QCoro::Task<> purgePrefixLink(std::shared_ptr<MessagingCache> cache, std::string scope, std::string area,
                              std::string prefix) {
    try {
        co_await unowned(cache->store()->purgeMessagingPrefix(std::move(scope), std::move(area), std::move(prefix)));
    } catch (const std::exception& e) {
        qCWarning(lcHub) << "purge of chat media failed:" << e.what();
    }
}

QCoro::Task<> preloadOne(QPointer<QvoMessageHub> hub, std::string area, std::string kind, std::int64_t peerId,
                         std::int64_t messageId, bool image) {
    if (!hub) {
        co_return;
    }
    try {
        co_await unowned(hub->media(std::move(area), std::move(kind), peerId, messageId, true, image));
    } catch (...) {
        rethrowIfStopped();
        // A preload that fails leaves the picture to the view that shows it.
    }
}

} // namespace

// ---- Chat media and avatars ----

std::string QvoMessageHub::chatKey(const std::string& areaName, const std::string& kind, std::int64_t peerId) {
    return areaName + ":" + kind + ":" + std::to_string(peerId);
}

std::vector<json> QvoMessageHub::chatRows(const json& value) {
    std::vector<json> rows;
    if (value.is_null()) {
        return rows;
    }
    if (!value.is_array()) {
        objectMap(value);
        // An object is not a list of rows either.
        throw DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
    }
    rows.reserve(value.size());
    for (const auto& row : value) {
        rows.push_back(objectMap(row));
    }
    return rows;
}

void QvoMessageHub::putMedia(const std::string& key, const QByteArray& bytes, int maxEntries) {
    if (auto old = _mediaMemory.take(key)) {
        _mediaBytes -= old->size();
    }
    while (!_mediaMemory.empty() &&
           (static_cast<int>(_mediaMemory.size()) >= maxEntries || _mediaBytes + bytes.size() > kMaxMemoryBytes)) {
        auto first = _mediaMemory.takeFirst();
        _mediaBytes -= first->second.size();
    }
    _mediaMemory.set(key, bytes);
    _mediaBytes += bytes.size();
}

bool QvoMessageHub::sessionCheck(std::int64_t g, const std::optional<std::string>& s,
                                 const std::optional<std::string>& b, const std::string& areaName) const {
    return !_disposed && _generation == g && _scope == s && _cacheBinding == b && canShow() && supported() &&
           authorized(areaName);
}

bool QvoMessageHub::avatarCheck(std::int64_t g, const std::optional<std::string>& s,
                                const std::optional<std::string>& b, const std::string& areaName) const {
    return sessionCheck(g, s, b, areaName) && available(areaName);
}

QCoro::Task<QByteArray> QvoMessageHub::media(std::string areaName, std::string kind, std::int64_t peerId,
                                             std::int64_t messageId, bool background, bool image) {
    if (!canShow() || !supported() || !authorized(areaName)) {
        throw DomainError("qvo_chat_scope", kAreaRefused);
    }
    const std::string memoryKey = chatKey(areaName, kind, peerId) + ":" + std::to_string(messageId);
    if (auto held = _mediaMemory.take(memoryKey)) {
        _mediaBytes -= held->size();
        if (qvoMessagingBytesValid(*held, image)) {
            _mediaMemory.set(memoryKey, *held);
            _mediaBytes += held->size();
            auto copy = *held;
            co_return copy;
        }
    }
    const std::int64_t g = _generation;
    const auto s = _scope;
    const auto b = _cacheBinding;
    if (!sessionCheck(g, s, b, areaName)) {
        throw sessionChanged();
    }
    QPointer<QvoMessageHub> self(this);
    const std::string queueKey = std::to_string(g) + ":" + b.value_or(std::string()) + ":" + memoryKey;
    QFuture<QByteArray> future = _downloads.run(
        queueKey,
        [self, areaName, kind, peerId, messageId, image, g, s, b]() {
            return loadMediaFor(self, areaName, kind, peerId, messageId, image, g, s, b);
        },
        background);
    std::optional<DomainError> binary;
    try {
        QByteArray bytes = co_await _lifetime.wait(future);
        co_return bytes;
    } catch (const DomainError& e) {
        if (e.code() != "qvo_chat_binary") {
            throw;
        }
        binary = e;
    }
    reportMediaProblem(toQString(binary->message()));
    throw *binary;
}

QCoro::Task<QByteArray> QvoMessageHub::loadMediaFor(QPointer<QvoMessageHub> hub, std::string areaName, std::string kind,
                                                    std::int64_t peerId, std::int64_t messageId, bool image,
                                                    std::int64_t g, std::optional<std::string> s,
                                                    std::optional<std::string> b) {
    if (!hub) {
        throw sessionChanged();
    }
    co_return co_await unowned(
        hub->loadMedia(std::move(areaName), std::move(kind), peerId, messageId, image, g, std::move(s), std::move(b)));
}

QCoro::Task<QByteArray> QvoMessageHub::loadMedia(std::string areaName, std::string kind, std::int64_t peerId,
                                                 std::int64_t messageId, bool image, std::int64_t g,
                                                 std::optional<std::string> s, std::optional<std::string> b) {
    const auto check = [&] {
        if (!sessionCheck(g, s, b, areaName)) {
            throw sessionChanged();
        }
    };
    check();
    const std::string memoryKey = chatKey(areaName, kind, peerId) + ":" + std::to_string(messageId);
    const std::string sealedKey = "media:" + memoryKey;
    std::optional<QByteArray> bytes;
    if (const auto* held = _mediaMemory.find(memoryKey)) {
        bytes = *held;
    } else {
        bytes = co_await _lifetime.wait(cachedBytes(areaName, sealedKey));
    }
    check();
    if (bytes && !qvoMessagingBytesValid(*bytes, image)) {
        co_await _lifetime.wait(discardMedia(areaName, kind, peerId, messageId, sessionStamp()));
        check();
        bytes.reset();
    }
    bool downloaded = false;
    if (!bytes) {
        StoreClient* client = _controller->client();
        if (client == nullptr) {
            throw sessionChanged();
        }
        bytes = co_await _lifetime.wait(client->chatMedia(mediaQuery(areaName, kind, peerId, messageId)));
        downloaded = true;
    }
    check();
    if (!qvoMessagingBytesValid(*bytes, image)) {
        throw DomainError("qvo_chat_binary", kMediaUnreadable, true);
    }
    putMedia(memoryKey, *bytes, kMaxMedia);
    if (downloaded) {
        co_await _lifetime.wait(rememberBytes(areaName, sealedKey, *bytes));
    }
    check();
    auto copy = *bytes;
    co_return copy;
}

void QvoMessageHub::preloadMedia(const std::string& areaName, const std::string& kind, std::int64_t peerId,
                                 const std::vector<json>& messages) {
    if (!canShow() || !supported() || !authorized(areaName)) {
        return;
    }
    int taken = 0;
    for (auto it = messages.rbegin(); it != messages.rend() && taken < 50; ++it, ++taken) {
        const json& message = *it;
        const json& type = qvoMember(message, "type");
        const json& id = qvoMember(message, "id");
        if (!isTrue(qvoMember(message, "has_media")) || !type.is_string() || !qvoIsInteger(id)) {
            continue;
        }
        const auto& typeText = type.get_ref<const std::string&>();
        if (typeText != "image" && typeText != "audio") {
            continue;
        }
        (void)preloadOne(QPointer<QvoMessageHub>(this), areaName, kind, peerId, id.get<std::int64_t>(),
                         typeText == "image");
    }
}

void QvoMessageHub::invalidateMedia(const std::string& areaName, const std::string& kind, std::int64_t peerId) {
    const std::string prefix = chatKey(areaName, kind, peerId) + ":";
    _mediaMemory.erasePrefix(prefix);
    _mediaBytes = 0;
    for (const auto& [key, bytes] : _mediaMemory.items()) {
        _mediaBytes += bytes.size();
    }
    if (_cache && _scope) {
        auto cache = _cache;
        _writes.append([cache, scope = *_scope, areaName, prefix]() {
            return purgePrefixLink(cache, scope, areaName, "media:" + prefix);
        });
    }
}

QCoro::Task<> QvoMessageHub::discardMedia(std::string areaName, std::string kind, std::int64_t peerId,
                                          std::int64_t messageId, std::int64_t stamp) {
    if (stamp != sessionStamp()) {
        co_return;
    }
    const std::string memoryKey = chatKey(areaName, kind, peerId) + ":" + std::to_string(messageId);
    if (auto removed = _mediaMemory.take(memoryKey)) {
        _mediaBytes -= removed->size();
    }
    co_await _lifetime.wait(forgetBytes(areaName, "media:" + memoryKey));
}

namespace {

struct AvatarTarget {
    std::string area;
    std::string kind;
    std::int64_t peer = 0;
    std::string key;
    std::string cacheKey;
};

std::optional<AvatarTarget> avatarTarget(const json& contact, bool needPeer) {
    const json& kind = qvoMember(contact, "kind");
    const json& peer = qvoMember(contact, "peer_id");
    const json& key = qvoMember(contact, "avatar_key");
    if (!kind.is_string() || !key.is_string()) {
        return std::nullopt;
    }
    AvatarTarget target;
    target.kind = kind.get<std::string>();
    if (target.kind != "client" && target.kind != "company") {
        return std::nullopt;
    }
    if (!qvoIsInteger(peer) || (needPeer && !qvoIntegerIn(peer, 1, std::numeric_limits<std::int64_t>::max()))) {
        return std::nullopt;
    }
    target.peer = peer.get<std::int64_t>();
    target.key = key.get<std::string>();
    target.area = target.kind == "client" ? "client" : "delivery";
    target.cacheKey =
        target.area + ":avatar:profile:v3:" + target.kind + ":" + std::to_string(target.peer) + ":" + target.key;
    return target;
}

} // namespace

QCoro::Task<> QvoMessageHub::discardAvatar(json contact, std::int64_t stamp) {
    if (stamp != sessionStamp()) {
        co_return;
    }
    const auto target = avatarTarget(contact, false);
    if (!target) {
        co_return;
    }
    co_await _lifetime.wait(forgetBytes(target->area, target->cacheKey));
}

QCoro::Task<std::optional<QByteArray>> QvoMessageHub::avatar(json contact) {
    const auto target = avatarTarget(contact, true);
    if (!target || !qvoIsHex64(std::string_view(target->key)) || !authorized(target->area) ||
        !available(target->area) || !canShow() || !supported()) {
        co_return std::nullopt;
    }
    const std::int64_t g = _generation;
    const auto s = _scope;
    const auto b = _cacheBinding;
    const std::string& areaName = target->area;
    const std::string& cacheKey = target->cacheKey;
    std::optional<QByteArray> bytes;
    if (const auto* held = _mediaMemory.find(cacheKey)) {
        bytes = *held;
    } else {
        bytes = co_await _lifetime.wait(cachedBytes(areaName, cacheKey));
    }
    if (!avatarCheck(g, s, b, areaName)) {
        co_return std::nullopt;
    }
    if (bytes && !qvoMessagingBytesValid(*bytes, true)) {
        co_await _lifetime.wait(forgetBytes(areaName, cacheKey));
        if (!avatarCheck(g, s, b, areaName)) {
            co_return std::nullopt;
        }
        bytes.reset();
    }
    if (bytes) {
        co_return bytes;
    }
    if (const auto mark = _avatarFailures.find(cacheKey);
        mark != _avatarFailures.end() && _timers->monotonicMicros() - mark->second < kAvatarPauseMicros) {
        co_return std::nullopt;
    }
    if (const auto running = _avatarLoads.find(cacheKey); running != _avatarLoads.end()) {
        QFuture<QByteArray> joined = running->second.future;
        try {
            QByteArray result = co_await _lifetime.wait(joined);
            co_return result;
        } catch (...) {
            rethrowIfStopped();
            co_return std::nullopt;
        }
    }
    auto promise = std::make_shared<QPromise<QByteArray>>();
    promise->start();
    const std::int64_t loadId = ++_avatarLoadSerial;
    QFuture<QByteArray> future = promise->future();
    _avatarLoads[cacheKey] = AvatarLoad{loadId, future};
    (void)avatarInto(areaName, target->kind, target->peer, target->key, cacheKey, g, s, b, promise);
    std::optional<QByteArray> result;
    std::optional<DomainError> failure;
    try {
        result = co_await _lifetime.wait(future);
    } catch (const DomainError& e) {
        failure = e;
    } catch (...) {
        rethrowIfStopped();
        failure = DomainError("qvo_chat_scope", kSessionChanged);
    }
    if (failure && !_disposed && _generation == g && _cacheBinding == b) {
        if (failure->code() == "qvo_chat_binary") {
            reportMediaProblem(toQString(failure->message()));
        }
        _avatarFailures[cacheKey] = _timers->monotonicMicros();
    }
    if (const auto entry = _avatarLoads.find(cacheKey); entry != _avatarLoads.end() && entry->second.id == loadId) {
        _avatarLoads.erase(entry);
    }
    if (failure) {
        co_return std::nullopt;
    }
    co_return result;
}

QCoro::Task<> QvoMessageHub::avatarInto(std::string areaName, std::string kind, std::int64_t peerId,
                                        std::string avatarKey, std::string cacheKey, std::int64_t g,
                                        std::optional<std::string> s, std::optional<std::string> b,
                                        std::shared_ptr<QPromise<QByteArray>> promise) {
    try {
        // Whatever happens, the promise is finished: the hub's own waits on it end with the hub.
        QByteArray bytes =
            co_await _lifetime.wait(downloadAvatar(std::move(areaName), std::move(kind), peerId, std::move(avatarKey),
                                                   std::move(cacheKey), g, std::move(s), std::move(b)));
        promise->addResult(std::move(bytes));
    } catch (...) {
        promise->setException(std::current_exception());
    }
    promise->finish();
}

QCoro::Task<QByteArray> QvoMessageHub::downloadAvatar(std::string areaName, std::string kind, std::int64_t peerId,
                                                      std::string avatarKey, std::string cacheKey, std::int64_t g,
                                                      std::optional<std::string> s, std::optional<std::string> b) {
    std::int64_t epoch = _avatarEpoch;
    if (_disposed) {
        throw sessionChanged();
    }
    if (_avatarsRunning >= kAvatarSlots) {
        auto waiter = std::make_shared<QPromise<std::int64_t>>();
        waiter->start();
        QFuture<std::int64_t> granted = waiter->future();
        _avatarWaiters.push_back(AvatarWaiter{waiter});
        // A gate reset fails the wait with "La session de messagerie a changé.".
        epoch = co_await _lifetime.wait(granted);
    } else {
        _avatarsRunning += 1;
    }
    QByteArray result;
    std::exception_ptr failure;
    try {
        if (!avatarCheck(g, s, b, areaName)) {
            throw sessionChanged();
        }
        StoreClient* client = _controller->client();
        if (client == nullptr) {
            throw sessionChanged();
        }
        QByteArray bytes = co_await _lifetime.wait(client->chatMedia(avatarQuery(areaName, kind, peerId, avatarKey)));
        if (bytes.size() <= kMaxAvatarBytes && avatarCheck(g, s, b, areaName) && qvoMessagingBytesValid(bytes, true)) {
            putMedia(cacheKey, bytes, kMaxAvatars);
            co_await _lifetime.wait(rememberBytes(areaName, cacheKey, bytes));
            if (!avatarCheck(g, s, b, areaName)) {
                throw sessionChanged();
            }
            result = bytes;
        } else {
            throw DomainError("qvo_chat_binary", kAvatarUnreadable, false);
        }
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    releaseAvatarSlot(epoch);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return result;
}

void QvoMessageHub::releaseAvatarSlot(std::int64_t epoch) {
    // A reset emptied the gate since the slot was taken: the slot is no longer counted.
    if (epoch != _avatarEpoch) {
        return;
    }
    if (!_avatarWaiters.empty()) {
        auto next = std::move(_avatarWaiters.front());
        _avatarWaiters.erase(_avatarWaiters.begin());
        next.promise->addResult(epoch);
        next.promise->finish();
        return;
    }
    _avatarsRunning = std::max(0, _avatarsRunning - 1);
}

void QvoMessageHub::reportMediaProblem(const QString& frenchMessage) {
    if (_disposed) {
        return;
    }
    const QString text = AppStrings::text(frenchMessage);
    if (_mediaNotice == text) {
        return;
    }
    _mediaNotice = text;
    QMetaObject::invokeMethod(
        this, [this] { notify(); }, Qt::QueuedConnection);
}

} // namespace tlr
