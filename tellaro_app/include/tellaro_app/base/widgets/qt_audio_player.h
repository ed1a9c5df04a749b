#pragma once

#include "tlr_domain/lifetime.h"
#include "tlr_workspace/audio_player.h"

#include <QPointer>
#include <QUrl>

#include <memory>
#include <optional>

class QAudioOutput;
class QMediaPlayer;
class QTimer;

namespace tlr {

// The app's audio player: Qt Multimedia's player and audio output on the system's default output device.
class QtAudioPlayer final : public AudioPlayer {
    Q_OBJECT

public:
    // How long a start may take before it counts as failed.
    static constexpr int kStartLimitMs = 15'000;

    explicit QtAudioPlayer(QObject* parent = nullptr);
    ~QtAudioPlayer() override;

    QCoro::Task<> play(QString path, QString mime) override;
    QCoro::Task<> playAsset(QString path, double volume) override;
    QCoro::Task<> pause() override;
    QCoro::Task<> resume() override;
    QCoro::Task<> seek(std::int64_t positionMs) override;
    QCoro::Task<> dispose() override;

Q_SIGNALS:
    // The start under way ended, played or failed (`_startError`).
    void startSettled();

private:
    QCoro::Task<> start(QUrl source, double volume);
    void settle(std::optional<QString> error);

    QPointer<QMediaPlayer> _player;
    QPointer<QAudioOutput> _output;
    QTimer* _startLimit = nullptr;
    bool _starting = false;
    bool _disposed = false;
    std::optional<QString> _startError;
    Lifetime _lifetime;
};

class QtAudioPlayers final : public AudioPlayers {
public:
    std::unique_ptr<AudioPlayer> create() override;
};

} // namespace tlr
