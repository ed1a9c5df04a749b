// Sizes are given to Qt in logical units and Qt scales them by the screen's DPI. A screen scale can only be
// chosen before the application starts, so each scale runs this test binary again as a child process.
#include "probe_root.h"

#include "tellaro_host/run_host.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>

namespace tlr {
namespace {

// Marks the child process: the parent sets it to the scale factor, the child test skips without it
// and the parent test skips with it.
constexpr char scaleVariable[] = "TLR_EXPECTED_SCALE";

// The physical sizes are the logical ones times the factor: at 1.25, 1280 x 800 becomes 1600 x
// 1000.
struct ScaleRow {
    const char* name;
    const char* factor; // QT_SCALE_FACTOR: 1.25 is a 120 DPI screen, 1.5 a 144 DPI one
    QSize registerPhysical;
    QSize networkPhysical;
};

// GoogleTest finds this by overload and prints the row's name in messages instead of its raw
// bytes.
void PrintTo(const ScaleRow& row, std::ostream* os) {
    *os << row.name;
}

// The cast cuts off fractions. The rows here give whole numbers, such as 760 * 1.25 = 950 and 720
// * 1.5 = 1080.
QSize physical(const QSize& logical, qreal ratio) {
    return QSize(static_cast<int>(logical.width() * ratio), static_cast<int>(logical.height() * ratio));
}

// Runs inside the child only.
TEST(DpiScalingChild, WindowsKeepTheirLogicalSizeAndScaleWithTheScreen) {
    if (!qEnvironmentVariableIsSet(scaleVariable)) {
        GTEST_SKIP() << "run by DpiScaling with a screen scale";
    }
    const qreal expected = qEnvironmentVariable(scaleVariable).toDouble();
    // A variable that is missing or not a number reads as 0, which then fails the size comparison.
    const QSize registerPhysical(qEnvironmentVariableIntValue("TLR_REGISTER_WIDTH"),
                                 qEnvironmentVariableIntValue("TLR_REGISTER_HEIGHT"));
    const QSize networkPhysical(qEnvironmentVariableIntValue("TLR_NETWORK_WIDTH"),
                                qEnvironmentVariableIntValue("TLR_NETWORK_HEIGHT"));
    const struct {
        QStringList arguments;
        QSize logical;
        QSize physical;
    } roles[] = {{{}, QSize(1280, 800), registerPhysical}, {{"--tlr-network"}, QSize(760, 720), networkPhysical}};
    for (const auto& role : roles) {
        // A new record for each role, so `shown` starts false and nothing carries over from the
        // previous window.
        auto record = std::make_shared<test::ProbeRecord>();
        // runHost returns because ProbeRoot closes its window by default once it has been shown.
        ASSERT_EQ(runHost(role.arguments,
                          [&](const QStringList& args, const PlatformServices& services) {
                              return new test::ProbeRoot(record, args, services);
                          }),
                  hostExitNormal);
        ASSERT_TRUE(record->shown);
        EXPECT_DOUBLE_EQ(record->devicePixelRatio, expected);
        // Qt reports geometry in logical units, so it must be the same at every scale. A host that
        // also multiplied by 1.5 would give 1920 x 1200 here instead of 1280 x 800.
        EXPECT_EQ(record->geometry.size(), role.logical) << "scaled twice?";
        EXPECT_EQ(physical(record->geometry.size(), record->devicePixelRatio), role.physical);
    }
}

class DpiScaling : public ::testing::TestWithParam<ScaleRow> {};

TEST_P(DpiScaling, WindowSizesFollowTheScreenScale) {
    if (qEnvironmentVariableIsSet(scaleVariable)) {
        GTEST_SKIP() << "already the child";
    }
    const ScaleRow& row = GetParam();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A screen large enough for both windows at every scale: their sizes are not cut to fit it.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString config = folder.filePath(QStringLiteral("screens.json"));
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The screen's own ratio is 1, so QT_SCALE_FACTOR alone sets the scale. At 1.5 the screen
    // still measures 2560 x 1600 logical units, enough for 1280 x 800.
    file.write(R"({"screens": [{"name": "large", "x": 0, "y": 0, "width": 3840, "height": 2400,
                   "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    // Closing flushes the buffered text, so the child reads a complete file.
    file.close();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + config);
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QLatin1String(row.factor));
    // The same text goes to Qt and to the child's expectation, so the two cannot differ.
    environment.insert(QLatin1String(scaleVariable), QLatin1String(row.factor));
    environment.insert(QStringLiteral("TLR_REGISTER_WIDTH"), QString::number(row.registerPhysical.width()));
    environment.insert(QStringLiteral("TLR_REGISTER_HEIGHT"), QString::number(row.registerPhysical.height()));
    environment.insert(QStringLiteral("TLR_NETWORK_WIDTH"), QString::number(row.networkPhysical.width()));
    environment.insert(QStringLiteral("TLR_NETWORK_HEIGHT"), QString::number(row.networkPhysical.height()));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The filter selects the child test alone, so the parent test does not start further
    // processes.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=DpiScalingChild.*"), QStringLiteral("--gtest_brief=1")});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // A skipped test also exits with 0, so the exit code alone would not show that the child
    // measured anything.
    EXPECT_FALSE(output.contains("SKIPPED")) << output.toStdString();
}

// The names become test name suffixes, such as "Dpi120", and GoogleTest needs them unique and
// without spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Screens, DpiScaling,
                         ::testing::Values(ScaleRow{"Dpi96", "1", QSize(1280, 800), QSize(760, 720)},
                                           ScaleRow{"Dpi120", "1.25", QSize(1600, 1000), QSize(950, 900)},
                                           ScaleRow{"Dpi144", "1.5", QSize(1920, 1200), QSize(1140, 1080)}),
                         [](const ::testing::TestParamInfo<ScaleRow>& row) { return std::string(row.param.name); });

} // namespace
} // namespace tlr
