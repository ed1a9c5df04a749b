#pragma once

#include "tlr_domain/lifetime.h"
#include "tlr_workspace/review_media_downloader.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace tlr {

class Clock;

// The community screen's own fetcher of the pictures, files and audio that its lists and dialogs show from
// links (follower avatars, badge logos, product thumbnails, review media without a cache, the verification
// picture): everything goes through a media downloader of its own, never through a general HTTP client, so a
// link chosen by a customer can reach neither this machine nor the shop's network. It is closed with the
// screen; downloads in flight then end without a result.
class QvoCommunityMedia : public QObject {
    Q_OBJECT

public:
    enum class Kind { picture, verificationPicture, file };
    // 2 MiB for a picture, 8 MiB for the verification picture, 16 MiB for a file or an audio.
    static std::int64_t maxBytes(Kind kind);
    // A link that failed is asked again only this long after its last attempt (monotonic time).
    static constexpr std::int64_t kRetryMicros = 60'000'000;

    explicit QvoCommunityMedia(std::shared_ptr<const Clock> clock, QObject* parent = nullptr);
    ~QvoCommunityMedia() override;

    ReviewMediaDownloader& downloader() { return *_downloader; }

    // The bytes behind the link; none when the link is refused (not accepted by qvoCommunityUrl, or empty),
    // when the download fails, when a failed attempt is younger than kRetryMicros, or once closed. Bytes
    // fetched before come from memory.
    QCoro::Task<std::optional<QByteArray>> fetch(QString link, Kind kind);
    void close();
    bool closed() const { return _closed; }

private:
    struct Entry {
        std::optional<QByteArray> bytes;
        std::int64_t loadedAt = 0;
    };
    static QCoro::Task<std::optional<QByteArray>> download(QPointer<QvoCommunityMedia> self, QString link,
                                                           std::int64_t limit);
    void remember(const QString& link, std::optional<QByteArray> bytes);

    std::shared_ptr<const Clock> _clock;
    std::unique_ptr<ReviewMediaDownloader> _downloader;
    std::map<QString, Entry> _entries;
    std::int64_t _bytesHeld = 0;
    bool _closed = false;
    Lifetime _lifetime;
};

} // namespace tlr
