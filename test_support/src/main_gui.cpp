#include "test_support/test_application.h"
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Tests find the sources (fixtures, assets) and the build folder (artifacts) through these.
    if (qEnvironmentVariableIsEmpty("TLR_SOURCE_DIR")) {
        qputenv("TLR_SOURCE_DIR", TLR_TEST_SOURCE_DIR);
    }
    if (qEnvironmentVariableIsEmpty("TLR_BINARY_DIR")) {
        qputenv("TLR_BINARY_DIR", TLR_TEST_BINARY_DIR);
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    tlr::test::TestApplication<QApplication> app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
