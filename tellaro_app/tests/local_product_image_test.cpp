// A picture chosen on this computer made into a small PNG: the size and pixel limits, the scaled decode, the
// unreadable file, and a stream that grows past the limit while it is read.

#include "tellaro_app/screens/catalog/local_product_image.h"

#include "test_support/await_task.h"
#include "test_support/domain_failure.h"
#include "test_support/temp_dir.h"

#include "tlr_contracts/crypto.h"
#include "tlr_domain/domain_error.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <gtest/gtest.h>

namespace tlr {
namespace {

// Feeds generated pictures, plain bytes and an endless stream to the image preparation, then
// checks the resulting PNG or the message of the error it throws. Most cases go through a
// QIODevice with a length stated separately, which lets a test state a length the stream does not
// keep to. Two cases write a real file and await the task that prepares it from its path.
QByteArray encoded(int width, int height, const char* format = "PNG") {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(0x2a, 0x7f, 0xd4));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// Bytes that do not decode give a null image of size 0×0, so a bad result fails the size
// comparison instead of crashing.
QSize sizeOf(const ProductImageData& image) {
    return QImage::fromData(image.bytes(), "PNG").size();
}

// Only a DomainError becomes a message; any other exception escapes and fails the test. "none"
// means that the picture was accepted.
std::string failureOf(QIODevice& device, qint64 length) {
    try {
        (void)prepareLocalProductImageFrom(device, length);
    } catch (const DomainError& error) {
        return error.message();
    }
    return "none";
}

// A stream that keeps giving bytes: the file grew after its size was checked.
class GrowingDevice : public QIODevice {
public:
    explicit GrowingDevice(QByteArray head) : _head(std::move(head)) {
        // Unbuffered keeps QIODevice from reading ahead into a buffer of its own, which would make
        // the count of given bytes larger than what the reader asked for.
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    qint64 given() const { return _given; }

protected:
    qint64 readData(char* data, qint64 max) override {
        // The head comes first, then 'x' without end: every request is filled whole, so the reader
        // never meets an end of stream and has to stop by itself.
        for (qint64 i = 0; i < max; ++i) {
            data[i] = _given + i < _head.size() ? _head[_given + i] : 'x';
        }
        _given += max;
        return max;
    }
    qint64 writeData(const char*, qint64) override { return -1; }
    bool isSequential() const override { return true; }

private:
    QByteArray _head;
    qint64 _given = 0;
};

class LocalProductImageTest : public test::TempDirTest {};

TEST_F(LocalProductImageTest, ThePngIsScaledDownAtDecodeAndHashedOverItsOwnBytes) {
    struct Case {
        int width, height;
        QSize expected;
    } cases[] = {
        {20000, 50, QSize(1024, 3)}, // 50 × 0.0512 = 2.56 → 3
        {3000, 2000, QSize(1024, 683)},
        {1, 1, QSize(1, 1)},
        {4000, 4000, QSize(1024, 1024)}, // exactly 16 megapixels is accepted
    };
    // The longer side is brought down to 1024 and the other follows in proportion: for 3000×2000,
    // 2000 × 1024 / 3000 = 682.67, rounded to 683. The 1×1 picture keeps its size.
    for (const Case& c : cases) {
        const QByteArray bytes = encoded(c.width, c.height);
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        const ProductImageData image = prepareLocalProductImageFrom(buffer, bytes.size());
        EXPECT_EQ(sizeOf(image), c.expected) << c.width << "×" << c.height;
        EXPECT_EQ(image.mimeType(), "image/png");
        // The hash is that of the PNG handed back, not of the source bytes.
        EXPECT_EQ(image.hash(), crypto::toHex(crypto::sha256(
                                    std::string_view(image.bytes().constData(), std::size_t(image.bytes().size())))));
    }
}

TEST_F(LocalProductImageTest, ThePixelAndSizeLimitsAndAnUnreadableFileFailWithTheirMessages) {
    // 4001 × 4000 is 16,004,000 pixels, just over the 16,000,000 accepted above. One flat colour
    // compresses well, so the byte limit is not what refuses it.
    const QByteArray big = encoded(4001, 4000);
    QBuffer tooMany;
    tooMany.setData(big);
    tooMany.open(QIODevice::ReadOnly);
    EXPECT_EQ(failureOf(tooMany, big.size()), "Choisissez une image de 16 mégapixels maximum.");

    // Exactly the limit passes the size checks (and then fails as what it is: no picture).
    QByteArray limit(kMaxChosenImageBytes, 'a');
    QBuffer atLimit;
    atLimit.setData(limit);
    atLimit.open(QIODevice::ReadOnly);
    EXPECT_EQ(failureOf(atLimit, limit.size()),
              "Impossible de lire cette image. Choisissez une image JPEG, PNG, WebP ou GIF valide.");
    limit.append('a');
    QBuffer overLimit;
    overLimit.setData(limit);
    overLimit.open(QIODevice::ReadOnly);
    EXPECT_EQ(failureOf(overLimit, limit.size()), "Choisissez une image de 15 Mo maximum.");

    const QString text = path("notes.png");
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("ceci n'est pas une image\n");
    // Closing flushes the text to disk before the task opens the same path.
    file.close();
    const auto failure = test::domainFailureOf([&] { (void)test::awaitTask(prepareLocalProductImage(text)); });
    EXPECT_EQ(failure.code, "invalid_product_image");
    EXPECT_EQ(failure.message, "Impossible de lire cette image. Choisissez une image JPEG, PNG, WebP ou GIF valide.");
}

TEST_F(LocalProductImageTest, AStreamThatGrowsWhileReadFailsWithTheSizeMessageAndNoMoreIsHeld) {
    GrowingDevice growing(encoded(10, 10));
    // The stated 1000 bytes pass the size check, so only a count kept during the read can stop
    // this stream.
    EXPECT_EQ(failureOf(growing, 1000), "Choisissez une image de 15 Mo maximum.");
    // The one byte past the limit is what tells a stream that is too long from one that ends
    // exactly at it.
    EXPECT_LE(growing.given(), kMaxChosenImageBytes + 1);
}

TEST_F(LocalProductImageTest, AFileOnDiskIsPreparedInTheBackground) {
    const QString file = path("photo.jpg");
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(encoded(800, 600, "JPG"));
    out.close();
    const ProductImageData image = test::awaitTask(prepareLocalProductImage(file));
    EXPECT_EQ(sizeOf(image), QSize(800, 600)) << "a smaller picture is never enlarged";
}

} // namespace
} // namespace tlr
