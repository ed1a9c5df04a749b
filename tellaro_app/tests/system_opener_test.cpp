// Handing links and files to the system: the link check (https, port 443, no blank or control character),
// the encoded link as one argument of rundll32, and a file as its native path.

#include "tellaro_app/workspace/community/system_opener.h"
#include "tellaro_controller/platform_doubles.h"
#include "tlr_domain/domain_error.h"

#include "test_support/printers.h"

#include <QDir>
#include <gtest/gtest.h>

namespace tlr {
namespace {

// All nine links must make openLink throw a DomainError with the code "qvo_link". They are an
// empty string, plain http, ports 8443 and 444, a user name before the host, a blank, a double
// quote, DEL and a tab. When a call returns without throwing, ADD_FAILURE notes the link and the
// loop goes on to the next one.
TEST(SystemOpener, RefusedLinksOpenNothing) {
    RecordingSystemOpener opener;
    for (const char* link : {"", "http://shop.example/a", "https://shop.example:8443/a", "https://user@shop.example/a",
                             "https://shop.example/a b", "https://shop.example/a\"b", "https://shop.example/\x7f",
                             "https://shop.example/a\tb", "https://10.0.0.1:444/x"}) {
        try {
            opener.openLink(QString::fromUtf8(link));
            ADD_FAILURE() << link;
        } catch (const DomainError& error) {
            EXPECT_EQ(error.code(), "qvo_link") << link;
            EXPECT_EQ(QString::fromStdString(error.message()), "Lien indisponible.");
        }
    }
    // One opener serves the whole loop, so this single check covers all nine links.
    EXPECT_TRUE(opener.opened.empty());
}

TEST(SystemOpener, RundllGetsTheEncodedLinkOrTheNativePathAsOneArgument) {
    RecordingProcessLauncher launcher;
    RundllSystemOpener opener(launcher);
    // "é" is C3 A9 in UTF-8, hence %C3%A9 below, while the query ?x=1 keeps its characters.
    opener.openLink(QStringLiteral("https://shop.example/fichier/é.pdf?x=1"));
    ASSERT_EQ(launcher.calls.size(), 1u);
    EXPECT_TRUE(launcher.calls[0].program.endsWith(QStringLiteral("\\System32\\rundll32.exe")));
    EXPECT_EQ(launcher.calls[0].arguments,
              QStringList({QStringLiteral("url.dll,FileProtocolHandler"),
                           QStringLiteral("https://shop.example/fichier/%C3%A9.pdf?x=1")}));
    EXPECT_TRUE(launcher.calls[0].detached);

    opener.openFile(QStringLiteral("/tmp/tlr-review-file-x/piece-jointe.pdf"));
    ASSERT_EQ(launcher.calls.size(), 2u);
    // value(1) gives an empty string when the list is too short, so a missing argument fails the
    // comparison instead of reading past the end.
    EXPECT_EQ(launcher.calls[1].arguments.value(1),
              QDir::toNativeSeparators(QStringLiteral("/tmp/tlr-review-file-x/piece-jointe.pdf")));

    // The environment belongs to the whole process, so the old value is put back at the end for
    // later tests.
    const QByteArray saved = qgetenv("SystemRoot");
    qunsetenv("SystemRoot");
    EXPECT_EQ(RundllSystemOpener::program(), "C:\\Windows\\System32\\rundll32.exe");
    qputenv("SystemRoot", "D:\\Win");
    EXPECT_EQ(RundllSystemOpener::program(), "D:\\Win\\System32\\rundll32.exe");
    if (saved.isEmpty()) {
        qunsetenv("SystemRoot");
    } else {
        qputenv("SystemRoot", saved);
    }
}

} // namespace
} // namespace tlr
