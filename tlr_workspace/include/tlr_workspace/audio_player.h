#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

namespace tlr {

// One platform audio player, for one file or one sound at a time. Its events arrive on the interface thread.
// Every operation may fail (a `DomainError` or the backend's own failure); after `dispose` it plays nothing
// more and emits nothing more.
class AudioPlayer : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Plays a local file of that MIME type; completes once it plays, fails when it cannot start.
    virtual QCoro::Task<> play(QString path, QString mime) = 0;
    // Plays an application sound (a file of the asset bundle) at a volume between 0 and 1.
    virtual QCoro::Task<> playAsset(QString path, double volume) = 0;
    virtual QCoro::Task<> pause() = 0;
    virtual QCoro::Task<> resume() = 0;
    virtual QCoro::Task<> seek(std::int64_t positionMs) = 0;
    virtual QCoro::Task<> dispose() = 0;

Q_SIGNALS:
    void durationChanged(qint64 durationMs);
    void positionChanged(qint64 positionMs);
    void playingChanged(bool playing);
    // The end of the file was reached.
    void completed();
    // The backend reported an error after playing started.
    void failed(QString detail);
};

// Makes the players: the app's own over Qt Multimedia, the host's when it brings one, a fake in tests.
class AudioPlayers {
public:
    virtual ~AudioPlayers() = default;
    virtual std::unique_ptr<AudioPlayer> create() = 0;
};

} // namespace tlr
