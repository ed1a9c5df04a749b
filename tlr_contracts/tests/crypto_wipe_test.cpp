#include "tlr_contracts/crypto.h"

#include "test_support/printers.h"

#include <QByteArray>
#include <QString>
#include <gtest/gtest.h>

#include <array>

using namespace tlr;

namespace {

TEST(Wipe, OverwritesTheBufferAndEmptiesTheSecret) {
    std::array<char, 8> buffer{'1', '2', '3', '4', 'x', 'y', 'z', 'w'};
    crypto::wipeBytes(buffer.data(), 4);
    EXPECT_EQ(std::string(buffer.data(), 8), std::string("\0\0\0\0xyzw", 8));

    std::string code = "1234";
    crypto::wipe(code);
    EXPECT_TRUE(code.empty());
    crypto::Bytes bytes{1, 2, 3};
    crypto::wipe(bytes);
    EXPECT_TRUE(bytes.empty());
    QString pin = QStringLiteral("9876");
    crypto::wipe(pin);
    EXPECT_TRUE(pin.isEmpty());
}

TEST(Wipe, AQtBufferSharedWithAnotherCopyLeavesThatCopyAlone) {
    QByteArray body = QByteArrayLiteral("{\"withdraw_pin\":\"1234\"}");
    const QByteArray kept = body; // the same shared buffer
    crypto::wipe(body);
    EXPECT_TRUE(body.isEmpty());
    EXPECT_EQ(kept, QByteArrayLiteral("{\"withdraw_pin\":\"1234\"}"));

    QByteArray own(24, 'k');
    char* bytes = own.data();
    crypto::wipeBytes(bytes, std::size_t(own.size()));
    EXPECT_EQ(own, QByteArray(24, '\0')) << "an unshared buffer is overwritten in place";
}

} // namespace
