/*
 * Opens a review's attachment outside the application or plays its audio, after fetching the bytes
 * and writing them to a temporary folder. open and play are the entry points: they do nothing
 * while _busy or _closed is set, and otherwise clear the last error, emit changed and hand over to
 * _open or _play. Those await the bytes, do the work, then clear _busy and emit changed again. A
 * run carries its number from _generation and checks it with _valid after a wait, before acting on
 * the result. _release drops the current audio; close ends everything and removes the folders.
 */
#include "tellaro_app/workspace/community/qvo_review_media_actions.h"

#include "tellaro_app/workspace/community/system_opener.h"
#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/qvo_community_data.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/lifetime.h"
#include "tlr_workspace/audio_player.h"
#include "tlr_workspace/qvo_community_rules.h"
#include "tlr_workspace/temp_folders.h"

#include <QFile>

namespace tlr {

namespace {

// _error stores these source texts as they are and the view looks up the translation when it shows
// them, so a language change also reaches an error already on screen.
constexpr const char* kMediaUnavailable = TLR_TR("Média indisponible.");
constexpr const char* kAudioUnavailable = TLR_TR("Lecture audio indisponible.");

QString text(const nlohmann::json& media, const char* key) {
    const auto found = media.is_object() ? media.find(key) : media.end();
    return found != media.end() && found->is_string() ? QString::fromStdString(found->get<std::string>()) : QString();
}

QString fileName(const QString& stem, const QString& extension) {
    return stem + QLatin1Char('.') + extension;
}

QString attachmentStem() {
    return QStringLiteral("piece-jointe");
}
QString audioStem() {
    return QStringLiteral("audio");
}
QString filePrefix() {
    return QStringLiteral("tlr-review-file-");
}
QString audioPrefix() {
    return QStringLiteral("tlr-review-audio-");
}

// Owns the player until dispose has finished, so _release can let go of it without waiting. Errors
// end here because nobody awaits this task.
QCoro::Task<> disposeOf(std::unique_ptr<AudioPlayer> player) {
    try {
        co_await unowned(player->dispose());
    } catch (...) {
        // A player that cannot stop cleanly is dropped all the same.
    }
}

QCoro::Task<std::optional<QByteArray>> noBytes() {
    co_return std::nullopt;
}

// An ordinary function, not a coroutine: source is called before it returns, so the reference is
// not held across a suspension. An empty source acts like one that finds nothing.
QCoro::Task<std::optional<QByteArray>> bytesOf(const QvoReviewMediaActions::Bytes& source, nlohmann::json media) {
    return source ? source(std::move(media)) : noBytes();
}

} // namespace

QvoReviewMediaActions::QvoReviewMediaActions(Bytes bytes, SystemOpener& opener, std::shared_ptr<TempFolders> folders,
                                             std::shared_ptr<AudioPlayers> players, QObject* parent)
    : QObject(parent), _bytes(std::move(bytes)), _opener(opener), _temp(std::move(folders)),
      _players(std::move(players)) {}

QvoReviewMediaActions::~QvoReviewMediaActions() {
    close();
}

// Takes effect once; a second call, such as the destructor's after an explicit close, returns at
// the first test. _closed is set before the cleanup, so an _open or _play that resumes later
// leaves without emitting. The audio folder is not in _folders and goes through _release.
void QvoReviewMediaActions::close() {
    if (_closed) {
        return;
    }
    _lifetime.end();
    _closed = true;
    ++_generation;
    _release();
    for (const QString& folder : _folders) {
        _temp->remove(folder);
    }
    _folders.clear();
}

void QvoReviewMediaActions::_release() {
    std::unique_ptr<AudioPlayer> player = std::move(_player);
    const std::optional<QString> folder = std::move(_audioFolder);
    _player.reset();
    // A moved-from optional still holds a value, so without this reset the next release would try
    // to remove a folder by a stale name.
    _audioFolder.reset();
    _playing.reset();
    if (player) {
        // The old player is cut off first, since its completed signal would otherwise clear
        // _playing when that may already name the next audio.
        QObject::disconnect(player.get(), nullptr, this, nullptr);
        (void)disposeOf(std::move(player));
    }
    if (folder) {
        _temp->remove(*folder);
    }
}

QString QvoReviewMediaActions::_write(const QString& folder, const QString& name, const QByteArray& bytes) {
    const QString path = folder + QLatin1Char('/') + name;
    QFile file(path);
    // write can store fewer bytes than asked, and flush pushes out QFile's buffer, so a full disk
    // shows up here and not after the path has been handed on. Empty bytes pass and give an empty
    // file.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush()) {
        throw DomainError("qvo_media_write", kMediaUnavailable);
    }
    file.close();
    return path;
}

QCoro::Task<> QvoReviewMediaActions::open(nlohmann::json media) {
    if (_busy || _closed) {
        co_return;
    }
    const std::uint64_t generation = ++_generation;
    _busy = true;
    _error.reset();
    Q_EMIT changed();
    co_await _lifetime.wait(_open(QPointer<QvoReviewMediaActions>(this), std::move(media), generation));
}

// Works through self because the object can be deleted during a wait; self is therefore tested
// again before its members are used.
QCoro::Task<> QvoReviewMediaActions::_open(QPointer<QvoReviewMediaActions> self, nlohmann::json media,
                                           std::uint64_t generation) {
    bool failed = false;
    try {
        // The file ending comes from the MIME type, not from the filename in the JSON. A type that
        // gives no ending skips the fetch and goes on to the link.
        const auto extension = qvoMediaExtension(text(media, "mime_type"));
        std::optional<QByteArray> bytes;
        if (extension) {
            bytes = co_await self->_lifetime.wait(bytesOf(self->_bytes, media));
        }
        if (self && self->_valid(generation)) {
            if (!bytes || !extension) {
                const QString link = text(media, "url");
                // A link that is empty or that qvoCommunityUrl turns down is thrown, so it ends in
                // the same message as a failed write.
                if (link.isEmpty() || !qvoCommunityUrl(link)) {
                    throw DomainError("qvo_link", kMediaUnavailable);
                }
                self->_opener.openLink(link);
            } else {
                const QString folder = self->_temp->make(filePrefix());
                // Recorded before the write, so the folder is removed by close even if the write
                // throws. Opened files stay until then, as the outside program may read them long
                // after openFile has returned.
                self->_folders.push_back(folder);
                const QString path = self->_write(folder, fileName(attachmentStem(), *extension), *bytes);
                self->_opener.openFile(path);
            }
        }
    } catch (...) {
        // This comes first so that a stop is passed on and not shown as a media failure.
        rethrowIfStopped();
        failed = true;
    }
    if (!self || self->_closed) {
        co_return;
    }
    if (failed) {
        self->_error = QString::fromUtf8(kMediaUnavailable);
    }
    self->_busy = false;
    Q_EMIT self->changed();
}

QCoro::Task<> QvoReviewMediaActions::play(nlohmann::json media) {
    if (_busy || _closed) {
        co_return;
    }
    const QString link = text(media, "url");
    const QString cacheKey = text(media, "cache_key");
    const QString key = cacheKey.isEmpty() ? link : cacheKey;
    // The link is required even when the bytes would be found under cache_key. Without an
    // acceptable one the call ends quietly and sets no error.
    if (link.isEmpty() || !qvoCommunityUrl(link)) {
        co_return;
    }
    // Pressing the playing audio again pauses it. _playing is cleared while the player is kept, so
    // the next press fails this test and takes the full path: the old player and file are released
    // and the audio is fetched and started anew.
    if (_playing && *_playing == key && _player) {
        _playing.reset();
        try {
            co_await _lifetime.wait(_player->pause());
        } catch (...) {
            rethrowIfStopped();
        }
        Q_EMIT changed();
        co_return;
    }
    const std::uint64_t generation = ++_generation;
    _busy = true;
    _error.reset();
    Q_EMIT changed();
    // The previous audio is let go before the new bytes are asked for, and it does not come back
    // if the new one fails.
    _release();
    co_await _lifetime.wait(_play(QPointer<QvoReviewMediaActions>(this), std::move(media), key, generation));
}

QCoro::Task<> QvoReviewMediaActions::_play(QPointer<QvoReviewMediaActions> self, nlohmann::json media, QString key,
                                           std::uint64_t generation) {
    bool failed = false;
    try {
        const std::optional<QByteArray> bytes = co_await self->_lifetime.wait(bytesOf(self->_bytes, media));
        if (self && self->_valid(generation)) {
            const auto extension = qvoMediaExtension(text(media, "mime_type"));
            if (!bytes || !extension) {
                throw DomainError("qvo_audio", kAudioUnavailable);
            }
            const QString folder = self->_temp->make(audioPrefix());
            // Noted before the write, so that the _release in the failure path below also removes
            // a half-written file.
            self->_audioFolder = folder;
            const QString path = self->_write(folder, fileName(audioStem(), *extension), *bytes);
            self->_player = self->_players->create();
            AudioPlayer* player = self->_player.get();
            // self is the connection's context object, so Qt drops the connection when it is
            // destroyed and the raw target pointer is not used after that.
            QObject::connect(player, &AudioPlayer::completed, self.data(), [target = self.data()] {
                target->_playing.reset();
                Q_EMIT target->changed();
            });
            co_await self->_lifetime.wait(player->play(path, text(media, "mime_type")));
            if (self && self->_valid(generation)) {
                // Set only after play has finished without an error, so the view does not show the
                // pause icon while the audio is still being fetched.
                self->_playing = key;
            }
        }
    } catch (...) {
        rethrowIfStopped();
        failed = true;
    }
    if (!self || self->_closed) {
        co_return;
    }
    if (failed) {
        // The audio message is shown whatever was thrown, even for a failed write, which carries
        // kMediaUnavailable.
        self->_error = QString::fromUtf8(kAudioUnavailable);
        self->_release();
    }
    self->_busy = false;
    Q_EMIT self->changed();
}

} // namespace tlr
