#pragma once

#include "tlr_domain/lifetime.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace tlr {

class AudioPlayer;
class AudioPlayers;
class SystemOpener;
class TempFolders;

// What the media list of one review does besides drawing: opening a video or a file with the computer's
// default program, and playing one audio at a time, each from its own temporary folder. Bytes come from the
// given source (the review cache, else the screen's own media fetcher), never from a player reading a link.
// Closing stops the player and deletes every folder it made.
class QvoReviewMediaActions : public QObject {
    Q_OBJECT

public:
    // The bytes of one media (its original), none when they cannot be had.
    using Bytes = std::function<QCoro::Task<std::optional<QByteArray>>(nlohmann::json media)>;

    QvoReviewMediaActions(Bytes bytes, SystemOpener& opener, std::shared_ptr<TempFolders> folders,
                          std::shared_ptr<AudioPlayers> players, QObject* parent = nullptr);
    ~QvoReviewMediaActions() override;

    // Writes the file into a new "tlr-review-file-" folder as "piece-jointe.<extension>" and opens it; a type
    // outside the extension table, or no bytes, opens the media's link instead. "Média indisponible." on failure.
    QCoro::Task<> open(nlohmann::json media);
    // Plays the audio, or pauses it when it is the one playing; the previous audio's player and folder go
    // first. "Lecture audio indisponible." when there are no bytes, the type is unknown or the player fails.
    QCoro::Task<> play(nlohmann::json media);
    void close();

    bool busy() const { return _busy; }
    const std::optional<QString>& error() const { return _error; }
    const std::optional<QString>& playing() const { return _playing; }
    const std::vector<QString>& folders() const { return _folders; }
    const std::optional<QString>& audioFolder() const { return _audioFolder; }

Q_SIGNALS:
    void changed();

private:
    static QCoro::Task<> _open(QPointer<QvoReviewMediaActions> self, nlohmann::json media, std::uint64_t generation);
    static QCoro::Task<> _play(QPointer<QvoReviewMediaActions> self, nlohmann::json media, QString key,
                               std::uint64_t generation);
    bool _valid(std::uint64_t generation) const { return !_closed && generation == _generation; }
    void _release();
    QString _write(const QString& prefix, const QString& name, const QByteArray& bytes);

    Bytes _bytes;
    SystemOpener& _opener;
    std::shared_ptr<TempFolders> _temp;
    std::shared_ptr<AudioPlayers> _players;
    std::unique_ptr<AudioPlayer> _player;
    std::optional<QString> _audioFolder;
    std::vector<QString> _folders;
    std::optional<QString> _playing;
    std::optional<QString> _error;
    bool _busy = false;
    bool _closed = false;
    std::uint64_t _generation = 0;
    Lifetime _lifetime;
};

} // namespace tlr
