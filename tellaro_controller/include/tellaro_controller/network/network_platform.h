#pragma once

// What the network change needs of the platform, behind seams that tests replace: the system folder, the
// files under the script's recovery root, the bundled script, and the lock that serialises the preparation
// of requests between processes.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

namespace tlr {

// The files under the recovery root, named by Windows paths ("C:\…\Tellaro-NetworkRecovery\<id>\state.json").
class NetworkRecoveryFiles {
public:
    virtual ~NetworkRecoveryFiles() = default;
    // At most limit + 1 bytes of the file (so that a longer file shows as such), or none when there is no
    // such file. A file that exists but cannot be read fails with network_invalid_file.
    virtual std::optional<QByteArray> read(const QString& windowsPath, std::int64_t limit) const = 0;
};

// The platform's own files: the path is used as it stands.
class SystemRecoveryFiles final : public NetworkRecoveryFiles {
public:
    std::optional<QByteArray> read(const QString& windowsPath, std::int64_t limit) const override;
};

// The folder of the system's own programs ("C:\Windows\system32"), as the platform reports it, not as an
// inherited environment variable says; none where there is no such folder (anything but Windows).
std::optional<QString> platformSystemDirectory();

// The network script bundled with the application (":/assets/windows-network.ps1"); empty when missing.
QByteArray bundledNetworkScript();

// An exclusive lock on a file opened for appending (created when missing), taken without waiting. A second
// open file of the same file, in this process or another, cannot take it while it is held.
class NetworkLaunchLock {
public:
    // None when the file cannot be opened or the lock is held elsewhere.
    static std::unique_ptr<NetworkLaunchLock> tryAcquire(const QString& path);
    ~NetworkLaunchLock();
    NetworkLaunchLock(const NetworkLaunchLock&) = delete;
    NetworkLaunchLock& operator=(const NetworkLaunchLock&) = delete;

private:
    explicit NetworkLaunchLock(std::intptr_t handle) : _handle(handle) {}
    std::intptr_t _handle;
};

} // namespace tlr
