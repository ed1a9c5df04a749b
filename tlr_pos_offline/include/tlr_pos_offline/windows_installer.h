#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

namespace tlr {

// An installer file opened once for reading in a way that lets nobody write, rename or delete it while it
// stays open, so that the bytes the register checked are the bytes the shell starts.
class HeldInstallerFile {
public:
    virtual ~HeldInstallerFile() = default;
    // The length of the held file, or -1 when it cannot be read.
    virtual std::int64_t size() = 0;
    // Up to `length` bytes from `offset`; fewer at the end or on a read failure.
    virtual QByteArray read(std::int64_t offset, std::int64_t length) = 0;
};

// The platform's part of starting an installer.
class InstallerShell {
public:
    virtual ~InstallerShell() = default;
    // Holds the file (on Windows: CreateFileW with GENERIC_READ and FILE_SHARE_READ only); none when it cannot
    // be opened.
    virtual std::unique_ptr<HeldInstallerFile> hold(const QString& absolutePath) = 0;
    // Starts the file with the shell's "open" verb and gives the shell's result: above 32 the shell started it.
    virtual std::intptr_t open(const QString& absolutePath) = 0;
};

// The platform's shell: the Win32 layer on Windows. Elsewhere it holds the file for reading and never starts
// anything (the shell's "no association" result), since only Windows installers are published.
std::shared_ptr<InstallerShell> systemInstallerShell();

// Starts the file with the shell's "open" verb; "update_launch" when the shell refuses (a result of 32 or less).
void launchWindowsInstaller(InstallerShell& shell, const QString& absolutePath);

} // namespace tlr
