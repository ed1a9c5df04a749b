#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <optional>

namespace tlr {

// The software update state that the update button and dialog watch; owned by the StoreController.
//
// This holds the life cycle the controller drives (one initialisation, the automatic update site, disposal);
// the update client itself (release discovery, download, verification, installer launch) plugs in here.
// Nothing here ever fails outward: a failure stays in `error` and is notified.
class DesktopUpdates : public QObject {
    Q_OBJECT

public:
    // The platform whose releases the update client asks for.
    static constexpr const char* platform = "windows-x64";

    explicit DesktopUpdates(QObject* parent = nullptr);

    // Runs once, and not after disposal: sets the given site as the automatic one, schedules the checks and
    // notifies. The controller starts it at the end of its start-up without waiting for it.
    QCoro::Task<> initialize(std::optional<QString> site);
    // Does nothing for none or after disposal; before initialisation it initialises with the site; otherwise
    // it makes the site the automatic one and, when that changed the site, forgets what was downloaded and
    // schedules the checks again.
    QCoro::Task<> useAutomaticSite(std::optional<QString> site);
    // Marks it disposed and cancels its checks; nothing notifies afterwards.
    void dispose();

    bool initialized() const { return _initialized; }
    bool disposed() const { return _disposed; }
    const std::optional<QString>& automaticSite() const { return _automaticSite; }
    const std::optional<QString>& error() const { return _error; }
    // Raised each time the checks are (re)scheduled.
    int checkSchedule() const { return _checkSchedule; }

Q_SIGNALS:
    void changed();

private:
    void notifyListeners();
    void scheduleChecks();

    bool _initialized = false;
    bool _disposed = false;
    std::optional<QString> _automaticSite;
    std::optional<QString> _error;
    int _checkSchedule = 0;
};

} // namespace tlr
