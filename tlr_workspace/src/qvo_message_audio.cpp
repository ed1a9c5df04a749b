/*
 * Plays one voice message at a time: fetches its bytes through the hub, writes them to a temporary
 * folder and gives the file to a new player. Each new playback and each stop raises _ticket. A
 * Playback keeps the ticket, session stamp and area it began with, so valid() can drop results and
 * signals of an earlier one. toggle sets the visible state and runs start, which first releases
 * the previous player. stop and dispose also go through _release, which takes the player and its
 * folder out of the fields before it waits.
 */
#include "tlr_workspace/qvo_message_audio.h"

#include "tlr_domain/domain_error.h"
#include "tlr_workspace/qvo_message_hub.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>

#include <exception>
#include <utility>

namespace tlr {

namespace {

Q_LOGGING_CATEGORY(audioLog, "tlr.workspace")

[[noreturn]] void throwUnplayable() {
    throw DomainError("qvo_chat_audio", "Ce fichier audio ne peut pas être ouvert.");
}

// A missing or non-integer id gives 0.
std::int64_t messageId(const nlohmann::json& message) {
    const auto found = message.find("id");
    return found != message.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

std::string mimeOf(const nlohmann::json& message) {
    const auto found = message.find("mime");
    return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Writes the whole file, flushed; fails as the player's own failure would.
void writeWhole(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // A short write counts as a failure, and the flush matters because the player opens the file
    // by its path.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush()) {
        throw DomainError("qvo_chat_audio", "Ce fichier audio ne peut pas être ouvert.");
    }
    file.close();
}

// Runs a release nobody waits for; its failure only goes to the log.
QCoro::Task<> releaseQuietly(QCoro::Task<> release) {
    try {
        co_await unowned(std::move(release));
    } catch (...) {
        qCDebug(audioLog) << "voice player release failed";
    }
}

} // namespace

QvoMessageAudio::QvoMessageAudio(QvoMessageHub& hub, std::shared_ptr<AudioPlayers> players,
                                 std::shared_ptr<TempFolders> folders, QObject* parent)
    : QObject(parent), _hub(&hub), _players(std::move(players)),
      _folders(folders ? std::move(folders) : std::make_shared<TempFolders>()), _stamp(hub.sessionStamp()) {
    // The connection is kept so that dispose can cut it before the release begins.
    _hubListener = connect(&hub, &QvoMessageHub::changed, this, [this] { _check(); });
}

QvoMessageAudio::~QvoMessageAudio() {
    dispose();
}

std::string QvoMessageAudio::keyOf(const std::string& area, const std::string& kind, std::int64_t peer,
                                   const nlohmann::json& message) {
    // _check cuts the area back out of this key at the first ":", so the key must begin with the
    // area and the area must not contain a colon.
    return QvoMessageHub::chatKey(area, kind, peer) + ":" + std::to_string(messageId(message));
}

std::optional<QString> QvoMessageAudio::extensionFor(const std::string& mime) {
    static const std::vector<std::pair<std::string, const char*>> table = {
        {"audio/mpeg", "mp3"},  {"audio/mp4", "m4a"},   {"audio/aac", "aac"},
        {"audio/wav", "wav"},   {"audio/x-wav", "wav"}, {"audio/ogg", "ogg"},
        {"audio/webm", "webm"}, {"audio/amr", "amr"},   {"audio/3gpp", "3gp"},
    };
    for (const auto& [type, extension] : table) {
        if (type == mime) {
            return QString::fromLatin1(extension);
        }
    }
    return std::nullopt;
}

// Has to be asked again after every wait, since a stop, another toggle or a change of session may
// have come in between. The null test on the hub must precede the calls on it.
bool QvoMessageAudio::valid(const Playback& playback) const {
    return !_disposed && _ticket == playback.ticket && _hub && _hub->sessionStamp() == playback.stamp &&
           _hub->canShow() && _hub->supported() && _hub->authorized(playback.area);
}

void QvoMessageAudio::_changed() {
    if (!_disposed) {
        Q_EMIT changed();
    }
}

// Runs on every hub change and stops playback once the session differs, the hub can no longer show
// messages or the active area has lost its authorization. With no active message there is no area
// to test.
void QvoMessageAudio::_check() {
    if (_disposed || !_hub) {
        return;
    }
    std::optional<std::string> area;
    if (_activeKey) {
        area = _activeKey->substr(0, _activeKey->find(':'));
    }
    if (_stamp == _hub->sessionStamp() && _hub->canShow() && _hub->supported() && (!area || _hub->authorized(*area))) {
        return;
    }
    // Taken over before the stop, so the next hub change is compared with the new session and does
    // not stop playback again.
    _stamp = _hub->sessionStamp();
    (void)stop();
}

QCoro::Task<> QvoMessageAudio::toggle(std::string area, std::string kind, std::int64_t peer, nlohmann::json message) {
    const std::string key = keyOf(area, kind, peer, message);
    if (_disposed || !_hub || !_hub->canShow() || !_hub->supported() || !_hub->authorized(area)) {
        co_return;
    }
    // The message already loaded is paused or resumed in place. While it is still loading this
    // test fails, and the toggle begins a fresh playback that outdates the first.
    if (_activeKey == key && _player && !_loading) {
        if (_playing) {
            co_await _lifetime.wait(pause());
        } else {
            co_await _lifetime.wait(_player->resume());
        }
        co_return;
    }
    // The raised ticket makes a start that is still waiting give up at its next valid() check.
    Playback playback{area, ++_ticket, _hub->sessionStamp()};
    // The state is set before the first wait, so views show the new message as loading at once.
    _activeKey = key;
    _loading = true;
    _playing = false;
    _duration = 0;
    _position = 0;
    _changed();
    co_await _lifetime.wait(start(key, std::move(playback), std::move(kind), peer, std::move(message)));
}

// Each handler holds its own copy of the playback, so a late signal is measured against the
// playback it belongs to. The connections are collected for _release to cut.
void QvoMessageAudio::subscribe(AudioPlayer* player, const Playback& playback) {
    _subscriptions.push_back(connect(player, &AudioPlayer::durationChanged, this, [this, playback](qint64 ms) {
        if (valid(playback)) {
            _duration = ms;
            _changed();
        }
    }));
    _subscriptions.push_back(connect(player, &AudioPlayer::positionChanged, this, [this, playback](qint64 ms) {
        if (valid(playback)) {
            _position = ms;
            _changed();
        }
    }));
    _subscriptions.push_back(connect(player, &AudioPlayer::playingChanged, this, [this, playback](bool value) {
        if (valid(playback)) {
            _playing = value;
            _changed();
        }
    }));
    _subscriptions.push_back(connect(player, &AudioPlayer::completed, this, [this, playback] {
        if (valid(playback)) {
            _playing = false;
            // Shows the end as reached, whatever the last position signal said.
            _position = _duration;
            _changed();
        }
    }));
    _subscriptions.push_back(connect(player, &AudioPlayer::failed, this, [this, playback](const QString&) {
        // While loading, a failure is left to start, which handles what play throws and does the
        // stop itself.
        if (valid(playback) && !_loading) {
            (void)stop();
        }
    }));
}

QCoro::Task<> QvoMessageAudio::start(std::string key, Playback playback, std::string kind, std::int64_t peer,
                                     nlohmann::json message) {
    (void)key;
    // Local copies, so that the code after a wait does not need the fields for the hub and the
    // folders.
    QPointer<QvoMessageHub> hub = _hub;
    const std::shared_ptr<TempFolders> folders = _folders;
    QString made;
    bool handed = false;
    std::exception_ptr failure;
    try {
        // The previous player and its folder go before anything is fetched for the new message.
        co_await _lifetime.wait(_release());
        if (!hub || !valid(playback)) {
            co_return;
        }
        const QByteArray bytes = co_await _lifetime.wait(hub->media(playback.area, kind, peer, messageId(message)));
        if (!valid(playback)) {
            co_return;
        }
        const std::string mime = mimeOf(message);
        const std::optional<QString> extension = extensionFor(mime);
        if (!extension) {
            throwUnplayable();
        }
        made = folders->make(QString::fromLatin1(kFolderPrefix));
        const QString file = made + QStringLiteral("/message.") + *extension;
        writeWhole(file, bytes);
        if (!valid(playback)) {
            folders->remove(made);
            co_return;
        }
        std::unique_ptr<AudioPlayer> created = _players->create();
        AudioPlayer* player = created.get();
        QPointer<AudioPlayer> playerGuard(player);
        _player = std::move(created);
        _directory = made;
        // From here the folder belongs to _release; until then the failure path below has to
        // remove it.
        handed = true;
        // Connected before play, so that signals sent while it starts are not missed.
        subscribe(player, playback);
        co_await _lifetime.wait(player->play(file, QString::fromStdString(mime)));
        // Nothing is cleaned here: a newer toggle or a stop has already taken the player and
        // folder through _release.
        if (!valid(playback)) {
            co_return;
        }
        _loading = false;
        _changed();
    } catch (...) {
        // No wait lies between the folder's making and its handing to the player: a player gone with its owner
        // took the folder with it.
        rethrowIfStopped();
        // Kept for later because C++ does not allow co_await inside a catch block, and the stop
        // below has to be awaited.
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    if (!handed && !made.isEmpty()) {
        folders->remove(made);
    }
    // A failure of an outdated playback is dropped. For the current one the state is reset first,
    // then the error goes on to the caller of toggle.
    if (valid(playback)) {
        co_await _lifetime.wait(stop());
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> QvoMessageAudio::pause() {
    // Pausing a message that is still loading cancels it, as there is no sound to pause yet.
    if (_loading) {
        co_await _lifetime.wait(stop());
        co_return;
    }
    if (!_player || !_playing) {
        co_return;
    }
    const std::int64_t ticket = _ticket;
    co_await _lifetime.wait(_player->pause());
    // If the ticket moved during the wait, the fields describe another playback or none and must
    // not be written.
    if (_ticket != ticket) {
        co_return;
    }
    _playing = false;
    _changed();
}

QCoro::Task<> QvoMessageAudio::seek(std::int64_t positionMs) {
    if (!_player || _loading) {
        co_return;
    }
    const std::int64_t ticket = _ticket;
    co_await _lifetime.wait(_player->seek(positionMs));
    if (_ticket != ticket) {
        co_return;
    }
    // The new position is shown only after the player's seek has finished without an error.
    _position = positionMs;
    _changed();
}

QCoro::Task<> QvoMessageAudio::stop() {
    // Raised first, so that waiting starts and late signals are already outdated when the fields
    // are cleared. Views see the stopped state before the release is awaited.
    ++_ticket;
    _activeKey.reset();
    _playing = false;
    _loading = false;
    _duration = 0;
    _position = 0;
    _changed();
    try {
        // The release finishes even when its owner went meanwhile; nothing of the owner is read after it.
        co_await unowned(_release());
    } catch (...) {
        qCDebug(audioLog) << "voice player release failed";
    }
}

// Everything it needs is taken from the fields before the first wait, so it may finish after its owner.
QCoro::Task<> QvoMessageAudio::_release() {
    // Emptying the fields at once means that a second release finds nothing, and that a new
    // playback can fill them while this one still waits.
    std::unique_ptr<AudioPlayer> player = std::move(_player);
    const QString directory = std::exchange(_directory, QString());
    const std::vector<QMetaObject::Connection> subscriptions = std::exchange(_subscriptions, {});
    const std::shared_ptr<TempFolders> folders = _folders;
    // Cut before the player is disposed, so that signals it sends while closing no longer arrive
    // here.
    for (const QMetaObject::Connection& subscription : subscriptions) {
        disconnect(subscription);
    }
    std::exception_ptr failure;
    if (player) {
        // Ownership leaves the unique_ptr here and ends with deleteLater below. The guard turns
        // null if the player is deleted during the wait.
        QPointer<AudioPlayer> guard(player.release());
        try {
            co_await unowned(guard->dispose());
        } catch (...) {
            failure = std::current_exception();
        }
        if (guard) {
            guard->deleteLater();
        }
    }
    // Comes after the player is disposed, so its file is not removed under it, and also runs when
    // disposing failed. The error is rethrown last for that reason.
    if (!directory.isEmpty()) {
        folders->remove(directory);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// May be called more than once; the destructor calls it too. Setting _disposed first silences
// changed and makes every valid() check fail. The release is started but not awaited, which works
// because _release has taken what it needs from the fields.
void QvoMessageAudio::dispose() {
    if (_disposed) {
        return;
    }
    _disposed = true;
    ++_ticket;
    disconnect(_hubListener);
    (void)releaseQuietly(_release());
}

} // namespace tlr
