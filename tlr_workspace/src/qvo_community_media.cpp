/*
 * Fetches community pictures and files by link and keeps their bytes in memory, so that a link
 * already read is served without a new download. fetch checks the link and the kept entries, then
 * hands over to download, which records the outcome through remember. A failure is recorded too,
 * as an entry without bytes, and blocks a new try until kRetryMicros has passed. After close,
 * fetch answers with no picture.
 */
#include "tlr_workspace/qvo_community_media.h"

#include "tlr_contracts/qvo_community_data.h"
#include "tlr_domain/clock.h"

namespace tlr {

namespace {

// Pictures kept in memory for the screen's life, up to this much; beyond, the oldest reads start over.
constexpr std::int64_t kMemoryBytes = 32 * 1024 * 1024;

} // namespace

std::int64_t QvoCommunityMedia::maxBytes(Kind kind) {
    switch (kind) {
    case Kind::picture:
        return 2 * 1024 * 1024;
    case Kind::verificationPicture:
        return 8 * 1024 * 1024;
    case Kind::file:
        return 16 * 1024 * 1024;
    }
    return 2 * 1024 * 1024;
}

QvoCommunityMedia::QvoCommunityMedia(std::shared_ptr<const Clock> clock, QObject* parent)
    : QObject(parent), _clock(std::move(clock)), _downloader(std::make_unique<ReviewMediaDownloader>()) {}

QvoCommunityMedia::~QvoCommunityMedia() {
    close();
}

void QvoCommunityMedia::close() {
    if (_closed) {
        return;
    }
    _closed = true;
    _downloader->close();
    _entries.clear();
    _bytesHeld = 0;
}

void QvoCommunityMedia::remember(const QString& link, std::optional<QByteArray> bytes) {
    const std::int64_t size = bytes ? bytes->size() : 0;
    // The whole map is emptied, not only its oldest entries: with 30 MiB held, a 4 MiB file leaves
    // just that file.
    if (_bytesHeld + size > kMemoryBytes) {
        _entries.clear();
        _bytesHeld = 0;
    }
    auto& entry = _entries[link];
    // Adds only the difference, so replacing an entry does not count its link twice.
    _bytesHeld += size - (entry.bytes ? entry.bytes->size() : 0);
    entry.bytes = std::move(bytes);
    entry.loadedAt = _clock->monotonicMicros();
}

QCoro::Task<std::optional<QByteArray>> QvoCommunityMedia::download(QPointer<QvoCommunityMedia> self, QString link,
                                                                   std::int64_t limit) {
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await self->_lifetime.wait(self->_downloader->call(link.toStdString(), limit));
    } catch (const Stopped&) {
        // The store went meanwhile: no picture, as for a store already gone.
        co_return std::nullopt;
    } catch (...) {
        // Every refusal and transfer failure reads as no picture; the link is tried again later.
    }
    // close may have run during the wait; storing now would fill the emptied map again.
    if (self->_closed) {
        co_return std::nullopt;
    }
    self->remember(link, bytes);
    auto copy = bytes;
    co_return copy;
}

QCoro::Task<std::optional<QByteArray>> QvoCommunityMedia::fetch(QString link, Kind kind) {
    if (_closed || link.isEmpty() || !qvoCommunityUrl(link)) {
        co_return std::nullopt;
    }
    const auto found = _entries.find(link);
    if (found != _entries.end()) {
        if (found->second.bytes) {
            auto copy = found->second.bytes;
            co_return copy;
        }
        // Monotonic time keeps the delay right when the system clock is changed.
        if (_clock->monotonicMicros() - found->second.loadedAt < kRetryMicros) {
            co_return std::nullopt;
        }
    }
    co_return co_await unowned(download(QPointer<QvoCommunityMedia>(this), link, maxBytes(kind)));
}

} // namespace tlr
