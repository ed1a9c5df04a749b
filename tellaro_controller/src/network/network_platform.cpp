/*
 * Gives the network code what it needs from the system: bounded file reads, the Windows system
 * folder, the bundled script and a lock that keeps two launches apart. Failures are partly plain
 * results, so callers must handle none, empty bytes and a null lock. The lock object owns a system
 * handle and releases it when destroyed.
 */
#include "tellaro_controller/network/network_platform.h"

#include "tellaro_controller/network/network_messages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include "launch_lock.h"
#include "system_folder.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace tlr {

// None stands for an absent file only. One that exists but cannot be opened throws, so it is not
// mistaken for a change without a state.
std::optional<QByteArray> SystemRecoveryFiles::read(const QString& windowsPath, std::int64_t limit) const {
    if (!QFileInfo::exists(windowsPath)) {
        return std::nullopt;
    }
    QFile file(windowsPath);
    if (!file.open(QIODevice::ReadOnly)) {
        throw networkError("network_invalid_file");
    }
    // The extra byte lets the caller tell a file that is too long from one exactly at the limit.
    return file.read(limit + 1);
}

std::optional<QString> platformSystemDirectory() {
#ifdef Q_OS_WIN
    const std::wstring folder = win32::SystemDirectory();
    if (folder.empty()) {
        return std::nullopt;
    }
    return QString::fromStdWString(folder);
#else
    return std::nullopt;
#endif
}

QByteArray bundledNetworkScript() {
    QFile file(QStringLiteral(":/assets/windows-network.ps1"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

// Does not wait: null means either that the lock is taken or that its file could not be opened.
std::unique_ptr<NetworkLaunchLock> NetworkLaunchLock::tryAcquire(const QString& path) {
#ifdef Q_OS_WIN
    auto* lock = new win32::ExclusiveAppendLock(QDir::toNativeSeparators(path).toStdWString());
    if (!lock->held()) {
        delete lock;
        return nullptr;
    }
    return std::unique_ptr<NetworkLaunchLock>(new NetworkLaunchLock(reinterpret_cast<std::intptr_t>(lock)));
#else
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    // flock belongs to the open file, not to the process: a second open of the same file here is refused too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<NetworkLaunchLock>(new NetworkLaunchLock(fd));
#endif
}

NetworkLaunchLock::~NetworkLaunchLock() {
#ifdef Q_OS_WIN
    delete reinterpret_cast<win32::ExclusiveAppendLock*>(_handle);
#else
    ::flock(int(_handle), LOCK_UN);
    ::close(int(_handle));
#endif
}

} // namespace tlr
