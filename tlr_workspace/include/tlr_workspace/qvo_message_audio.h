#pragma once

#include "tlr_domain/lifetime.h"
#include "tlr_workspace/audio_player.h"
#include "tlr_workspace/temp_folders.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tlr {

class QvoMessageHub;

// Plays the voice messages of the chats, one at a time for the whole messaging screen. A message's bytes
// come from the hub and are written into a private temporary folder of their own, since the platform player
// plays files; the folder goes as soon as the playback is replaced, stopped or the player disposed. Every
// playback carries a ticket and the hub's session stamp: a late step of an older playback changes nothing.
// It stops by itself when the playing area is no longer authorised or the hub's identity changes.
class QvoMessageAudio : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kFolderPrefix = "tlr-chat-voice-";

    // `folders`: where the message folders are made (default: the system's temporary folder).
    QvoMessageAudio(QvoMessageHub& hub, std::shared_ptr<AudioPlayers> players,
                    std::shared_ptr<TempFolders> folders = nullptr, QObject* parent = nullptr);
    ~QvoMessageAudio() override;

    bool loading() const { return _loading; }
    bool playing() const { return _playing; }
    const std::optional<std::string>& activeKey() const { return _activeKey; }
    std::int64_t positionMs() const { return _position; }
    std::int64_t durationMs() const { return _duration; }
    bool disposed() const { return _disposed; }
    bool hasPlayer() const { return _player != nullptr; }
    // The folder of the current message's file (empty without one).
    const QString& directory() const { return _directory; }

    // The playback key of a message: its chat key, ":" and its "id".
    static std::string keyOf(const std::string& area, const std::string& kind, std::int64_t peer,
                             const nlohmann::json& message);
    // The file extension of a playable "mime"; none for any other.
    static std::optional<QString> extensionFor(const std::string& mime);

    // Starts the message, or pauses or resumes it when it is the current one. Fails for the control to show.
    QCoro::Task<> toggle(std::string area, std::string kind, std::int64_t peer, nlohmann::json message);
    QCoro::Task<> pause();
    QCoro::Task<> seek(std::int64_t positionMs);
    // Never fails.
    QCoro::Task<> stop();
    // Ends the player for good.
    void dispose();

Q_SIGNALS:
    void changed();

private:
    struct Playback {
        std::string area;
        std::int64_t ticket = 0;
        std::int64_t stamp = 0;
    };

    bool valid(const Playback& playback) const;
    void _changed();
    void _check();
    QCoro::Task<> _release();
    QCoro::Task<> start(std::string key, Playback playback, std::string kind, std::int64_t peer,
                        nlohmann::json message);
    void subscribe(AudioPlayer* player, const Playback& playback);

    QPointer<QvoMessageHub> _hub;
    std::shared_ptr<AudioPlayers> _players;
    std::shared_ptr<TempFolders> _folders;
    std::unique_ptr<AudioPlayer> _player;
    QString _directory;
    std::vector<QMetaObject::Connection> _subscriptions;
    QMetaObject::Connection _hubListener;
    bool _disposed = false;
    bool _loading = false;
    bool _playing = false;
    std::optional<std::string> _activeKey;
    std::int64_t _position = 0;
    std::int64_t _duration = 0;
    std::int64_t _ticket = 0;
    std::int64_t _stamp = 0;
    Lifetime _lifetime;
};

} // namespace tlr
