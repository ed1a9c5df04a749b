#pragma once

// Audio players for tests: they record what they were asked and emit the player's events on command. Header
// only: the tests that include it link the workspace library, where the seam lives.

#include "tlr_domain/domain_error.h"
#include "tlr_workspace/audio_player.h"

#include <QPointer>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tlr::test {

class FakeAudioPlayer final : public AudioPlayer {
public:
    QCoro::Task<> play(QString path, QString mime) override {
        calls.push_back("play");
        playedPath = path;
        playedMime = mime;
        if (failPlay) {
            throw DomainError("qvo_chat_audio", "Ce fichier audio ne peut pas être ouvert.");
        }
        playing = true;
        Q_EMIT playingChanged(true);
        co_return;
    }
    QCoro::Task<> playAsset(QString path, double volume) override {
        calls.push_back("asset");
        playedPath = path;
        assetVolume = volume;
        co_return;
    }
    QCoro::Task<> pause() override {
        calls.push_back("pause");
        playing = false;
        Q_EMIT playingChanged(false);
        co_return;
    }
    QCoro::Task<> resume() override {
        calls.push_back("resume");
        playing = true;
        Q_EMIT playingChanged(true);
        co_return;
    }
    QCoro::Task<> seek(std::int64_t positionMs) override {
        calls.push_back("seek");
        seekedTo = positionMs;
        if (failSeek) {
            throw DomainError("qvo_chat_audio", "Ce fichier audio ne peut pas être ouvert.");
        }
        co_return;
    }
    QCoro::Task<> dispose() override {
        calls.push_back("dispose");
        disposed = true;
        co_return;
    }

    // The backend's events, as a test plays them.
    void emitDuration(qint64 ms) { Q_EMIT durationChanged(ms); }
    void emitPosition(qint64 ms) { Q_EMIT positionChanged(ms); }
    void emitPlaying(bool value) { Q_EMIT playingChanged(value); }
    void emitCompleted() { Q_EMIT completed(); }
    void emitFailed(const QString& detail) { Q_EMIT failed(detail); }

    std::vector<std::string> calls;
    QString playedPath;
    QString playedMime;
    double assetVolume = 0;
    std::optional<std::int64_t> seekedTo;
    bool playing = false;
    bool disposed = false;
    bool failPlay = false;
    bool failSeek = false;
};

// Makes fake players and keeps a pointer to each (null once the player was deleted).
class FakeAudioPlayers final : public AudioPlayers {
public:
    std::unique_ptr<AudioPlayer> create() override {
        auto player = std::make_unique<FakeAudioPlayer>();
        player->failPlay = failNextPlay;
        failNextPlay = false;
        made.emplace_back(player.get());
        return player;
    }
    FakeAudioPlayer* last() const { return made.empty() ? nullptr : made.back().data(); }
    // Players not yet deleted.
    int alive() const {
        int count = 0;
        for (const auto& player : made) {
            count += player ? 1 : 0;
        }
        return count;
    }

    std::vector<QPointer<FakeAudioPlayer>> made;
    bool failNextPlay = false;
};

} // namespace tlr::test
