// The program's safety net: an exception that leaves an event handler is logged with the event and the
// receiver's class (never the exception's text), announced to the application root, and the program goes on.
#include "test_support/printers.h"

#include <QProcess>
#include <gtest/gtest.h>

namespace tlr {
namespace {

TEST(EventNet, AFailedHandlerIsLoggedAnnouncedAndTheProgramGoesOn) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(TLR_EVENT_NET_PROBE), {});
    ASSERT_TRUE(process.waitForFinished(60000)) << "the probe did not end";
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QString log = QString::fromUtf8(process.readAllStandardError());
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << log.toStdString();
    EXPECT_EQ(process.exitCode(), 0) << log.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("announced=User,"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("Thrower"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("survived=1"))) << out.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("An event handler failed: User sent to"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("std::runtime_error"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("secret-token-1234"))) << "the exception's text reached the log";
}

} // namespace
} // namespace tlr
