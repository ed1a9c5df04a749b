/*
 * Supplies a shell object that can hold an installer file for reading and start it, with one
 * implementation for Windows and one for other systems. hold returns null when the file cannot be
 * opened, and launchWindowsInstaller turns a refused start into an update failure. On Windows the
 * hold lasts as long as the returned object, so the caller must keep it while it relies on it.
 */
#include "tlr_pos_offline/windows_installer.h"

#include "tlr_contracts/software_update.h"

#include <QFile>

#ifdef _WIN32
#include "installer_shell_win32.h"
#include "tlr_pos_offline/win32/held_file.h"
#endif

namespace tlr {

namespace {

#ifdef _WIN32

class Win32HeldFile final : public HeldInstallerFile {
public:
    explicit Win32HeldFile(std::unique_ptr<win32::HeldFile> file) : _file(std::move(file)) {}
    std::int64_t size() override { return _file->size(); }
    QByteArray read(std::int64_t offset, std::int64_t length) override {
        // A negative length is clamped for the buffer alone; HeldFile still sees it and answers
        // -1. The array is then cut to what arrived: 100 bytes asked with 40 left gives 40, and -1
        // gives an empty array, just like the end of the file.
        QByteArray bytes(static_cast<qsizetype>(std::max<std::int64_t>(0, length)), '\0');
        const std::int64_t got = _file->read(offset, bytes.data(), length);
        bytes.resize(static_cast<qsizetype>(std::max<std::int64_t>(0, got)));
        return bytes;
    }

private:
    std::unique_ptr<win32::HeldFile> _file;
};

class SystemShell final : public InstallerShell {
public:
    std::unique_ptr<HeldInstallerFile> hold(const QString& path) override {
        auto file = std::make_unique<win32::HeldFile>(path.toStdWString());
        return file->held() ? std::make_unique<Win32HeldFile>(std::move(file)) : nullptr;
    }
    std::intptr_t open(const QString& path) override {
        // wchar_t has 16 bits on Windows, so the null-terminated UTF-16 of the QString passes
        // unconverted.
        return win32::shellOpen(reinterpret_cast<const wchar_t*>(path.utf16()));
    }
};

#else

// Without the Windows shell: the file is read through one open descriptor, and nothing is started.
class ReadOnlyHeldFile final : public HeldInstallerFile {
public:
    explicit ReadOnlyHeldFile(const QString& path) : _file(path) {}
    bool open() { return _file.open(QIODevice::ReadOnly); }
    std::int64_t size() override { return _file.size(); }
    QByteArray read(std::int64_t offset, std::int64_t length) override {
        if (offset < 0 || length < 0 || !_file.seek(offset)) {
            return {};
        }
        return _file.read(length);
    }

private:
    QFile _file;
};

class SystemShell final : public InstallerShell {
public:
    std::unique_ptr<HeldInstallerFile> hold(const QString& path) override {
        auto file = std::make_unique<ReadOnlyHeldFile>(path);
        if (!file->open()) {
            return nullptr;
        }
        return file;
    }
    // SE_ERR_NOASSOC: no program is associated with a Windows installer here.
    std::intptr_t open(const QString&) override { return 31; }
};

#endif

} // namespace

std::shared_ptr<InstallerShell> systemInstallerShell() {
    return std::make_shared<SystemShell>();
}

void launchWindowsInstaller(InstallerShell& shell, const QString& absolutePath) {
    // ShellExecute values up to 32 are errors, which also covers 0 for a failed copy and the 31 of
    // the other SystemShell.
    if (shell.open(absolutePath) <= 32) {
        throwUpdateFailure("update_launch");
    }
}

} // namespace tlr
