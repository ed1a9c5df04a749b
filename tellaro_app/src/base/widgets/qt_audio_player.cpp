/*
 * Plays audio through QMediaPlayer behind a coroutine interface, turning the player's signals into
 * one outcome per start. play and playAsset build a URL and hand it to start, which arms a time
 * limit, starts the player and waits for startSettled. Playback beginning, an error, invalid
 * media, the time limit or disposal can each call settle, which records the outcome and wakes that
 * wait. Once _disposed is set, player signals are no longer forwarded and the control methods do
 * nothing. The last functions choose between a host's audio players and the Qt ones.
 */
#include "tellaro_app/base/widgets/qt_audio_player.h"

#include "tellaro_app/base/host_providers.h"
#include "tlr_domain/domain_error.h"

#include <QAudioOutput>
#include <QCoro/QCoroSignal>
#include <QLoggingCategory>
#include <QMediaPlayer>
#include <QTimer>

#include <algorithm>

namespace tlr {

namespace {

Q_LOGGING_CATEGORY(audioLog, "tlr.ui")

const char* kUnplayable = "Ce fichier audio ne peut pas être ouvert.";

} // namespace

QtAudioPlayer::QtAudioPlayer(QObject* parent) : AudioPlayer(parent) {
    _player = new QMediaPlayer(this);
    _output = new QAudioOutput(this);
    _player->setAudioOutput(_output);
    _startLimit = new QTimer(this);
    _startLimit->setSingleShot(true);
    connect(_startLimit, &QTimer::timeout, this, [this] { settle(QStringLiteral("start time-out")); });
    connect(_player, &QMediaPlayer::durationChanged, this, [this](qint64 ms) {
        if (!_disposed) {
            Q_EMIT durationChanged(ms);
        }
    });
    connect(_player, &QMediaPlayer::positionChanged, this, [this](qint64 ms) {
        if (!_disposed) {
            Q_EMIT positionChanged(ms);
        }
    });
    connect(_player, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
        if (_disposed) {
            return;
        }
        // Reaching the playing state is what counts as a successful start; settle ignores it when
        // playback merely resumes later.
        if (state == QMediaPlayer::PlayingState) {
            settle(std::nullopt);
        }
        Q_EMIT playingChanged(state == QMediaPlayer::PlayingState);
    });
    connect(_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (_disposed) {
            return;
        }
        if (status == QMediaPlayer::InvalidMedia) {
            settle(QStringLiteral("invalid media"));
        } else if (status == QMediaPlayer::EndOfMedia) {
            Q_EMIT completed();
        }
    });
    connect(_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString& detail) {
        if (_disposed) {
            return;
        }
        // An error during a start reaches the caller as start's exception; one that comes later
        // has no waiting caller and goes out as failed.
        if (_starting) {
            settle(detail.isEmpty() ? QStringLiteral("player error") : detail);
        } else {
            Q_EMIT failed(detail);
        }
    });
}

// _disposed is raised before settle, so a start woken here sees it and throws instead of going on
// with the player.
QtAudioPlayer::~QtAudioPlayer() {
    _disposed = true;
    settle(QStringLiteral("disposed"));
}

// The first outcome wins: _starting is lowered at once, so an error followed by invalid media
// reports just the error. The outcome is stored before the signal, because the waiting start reads
// _startError when it resumes.
void QtAudioPlayer::settle(std::optional<QString> error) {
    if (!_starting) {
        return;
    }
    _starting = false;
    _startError = std::move(error);
    if (_startLimit != nullptr) {
        _startLimit->stop();
    }
    Q_EMIT startSettled();
}

QCoro::Task<> QtAudioPlayer::start(QUrl source, double volume) {
    if (_disposed || !_player) {
        throw DomainError("qvo_chat_audio", kUnplayable);
    }
    _output->setVolume(static_cast<float>(volume));
    // Must be set before setSource and play: settle drops an outcome that arrives while _starting
    // is false.
    _starting = true;
    _startError.reset();
    auto settled = qCoro(this, &QtAudioPlayer::startSettled);
    _startLimit->start(kStartLimitMs);
    _player->setSource(source);
    _player->play();
    // The destructor settles a pending start before the lifetime ends, so that start still fails as unplayable.
    co_await _lifetime.wait(std::move(settled));
    if (_disposed) {
        throw DomainError("qvo_chat_audio", kUnplayable);
    }
    if (_startError) {
        qCWarning(audioLog) << "audio start failed:" << *_startError;
        throw DomainError("qvo_chat_audio", kUnplayable);
    }
}

QCoro::Task<> QtAudioPlayer::play(QString path, QString mime) {
    (void)mime; // the backend finds the type from the bytes
    return start(QUrl::fromLocalFile(path), 1.0);
}

QCoro::Task<> QtAudioPlayer::playAsset(QString path, double volume) {
    // A resource path such as ":/a.wav" becomes the URL "qrc:/a.wav"; other paths are taken as
    // local files.
    const QUrl source =
        path.startsWith(QLatin1Char(':')) ? QUrl(QStringLiteral("qrc") + path) : QUrl::fromLocalFile(path);
    return start(source, std::clamp(volume, 0.0, 1.0));
}

QCoro::Task<> QtAudioPlayer::pause() {
    if (!_disposed && _player) {
        _player->pause();
    }
    co_return;
}

QCoro::Task<> QtAudioPlayer::resume() {
    if (!_disposed && _player) {
        _player->play();
    }
    co_return;
}

QCoro::Task<> QtAudioPlayer::seek(std::int64_t positionMs) {
    if (!_disposed && _player) {
        _player->setPosition(positionMs);
    }
    co_return;
}

// Can be called again without effect. A pending start is settled first and fails as unplayable;
// the empty source then makes the player let go of its media, and deleteLater leaves the deletion
// to the event loop.
QCoro::Task<> QtAudioPlayer::dispose() {
    if (_disposed) {
        co_return;
    }
    _disposed = true;
    settle(QStringLiteral("disposed"));
    if (_player) {
        _player->stop();
        _player->setSource(QUrl());
        _player->deleteLater();
    }
    if (_output) {
        _output->deleteLater();
    }
    co_return;
}

std::unique_ptr<AudioPlayer> QtAudioPlayers::create() {
    return std::make_unique<QtAudioPlayer>();
}

HostProviders& hostProviders() {
    static HostProviders providers;
    return providers;
}

std::shared_ptr<AudioPlayers> appAudioPlayers() {
    if (AudioPlayers* host = hostProviders().audioPlayers) {
        // The host keeps ownership, so the deleter does nothing; the host's object must outlive
        // the pointers handed out here.
        return std::shared_ptr<AudioPlayers>(host, [](AudioPlayers*) {});
    }
    return std::make_shared<QtAudioPlayers>();
}

} // namespace tlr
