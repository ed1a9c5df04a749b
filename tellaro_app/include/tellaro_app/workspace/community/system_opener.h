#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace tlr {

class ProcessLauncher;

// Hands a link or a local file to the computer's default program, not waiting for it. Links are checked
// first (`checkedLink`): a refused link opens nothing and fails with the DomainError "qvo_link"
// "Lien indisponible.".
class SystemOpener {
public:
    virtual ~SystemOpener() = default;

    void openLink(const QString& link);
    void openFile(const QString& path);

    // The link as it is handed over: a non-empty text accepted by qvoCommunityUrl, without any character from
    // U+0000 to U+0020 or U+007F (a space or a quote would split or extend the command line of the system's
    // opener), fully encoded in strict mode. Anything else fails "qvo_link".
    static QString checkedLink(const QString& link);

protected:
    // `target` is the checked link or the file's native path.
    virtual void launch(const QString& target, bool file) = 0;
};

// Windows: "<SystemRoot>\System32\rundll32.exe" ("C:\Windows" without SystemRoot) with the two arguments
// "url.dll,FileProtocolHandler" and the target, one argument each, through the process launcher.
class RundllSystemOpener final : public SystemOpener {
public:
    explicit RundllSystemOpener(ProcessLauncher& launcher) : _launcher(launcher) {}
    static QString program();

protected:
    void launch(const QString& target, bool file) override;

private:
    ProcessLauncher& _launcher;
};

// Other systems: the desktop's own handler of the link or file.
class DesktopSystemOpener final : public SystemOpener {
protected:
    void launch(const QString& target, bool file) override;
};

// Records what it is handed, for tests.
class RecordingSystemOpener final : public SystemOpener {
public:
    struct Opened {
        QString target;
        bool file = false;
    };
    std::vector<Opened> opened;

protected:
    void launch(const QString& target, bool file) override { opened.push_back({target, file}); }
};

// The opener of this platform.
std::unique_ptr<SystemOpener> makeSystemOpener(ProcessLauncher& launcher);

} // namespace tlr
