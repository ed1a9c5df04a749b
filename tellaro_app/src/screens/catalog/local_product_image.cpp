/*
 * Turns an image file picked by the user into a PNG small enough to store with a product.
 * pickLocalProductImage gets a path from the installed chooser or the system dialog, then hands it
 * to a worker thread, where the file is read, measured, scaled down and encoded again. A cancelled
 * choice comes back as an empty optional, while a file that cannot be used throws a DomainError
 * whose message is meant for the user. The chooser is one process-wide value, replaced through
 * setImageFileChooser.
 */
#include "tellaro_app/screens/catalog/local_product_image.h"

#include "base/dialog_wait.h"
#include "tellaro_controller/app_strings.h"

#include "tlr_domain/domain_error.h"
#include "tlr_domain/lifetime.h"

#include <QBuffer>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QImageReader>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <exception>

namespace tlr {

namespace {

// Ceiling for the encoded PNG, not for the chosen file. The final message of prepare() names the
// same limit in words, so change both together.
constexpr qint64 kMaxPngBytes = 1024 * 1024;
constexpr qint64 kChunk = 256 * 1024;

// The text states the limit in words while the checks use kMaxChosenImageBytes, so the two have to
// be changed together.
[[noreturn]] void tooLarge() {
    throw DomainError("image_too_large", TLR_TR("Choisissez une image de 15 Mo maximum."));
}

[[noreturn]] void unreadable() {
    throw DomainError("invalid_product_image",
                      TLR_TR("Impossible de lire cette image. Choisissez une image JPEG, PNG, WebP ou GIF valide."));
}

// Rounding could bring the short side of a very long image to 0, which is no valid size, hence the
// floor of 1. A 4000 x 1 image at scale 0.256 gives 1024 for the width, and round(0.256) = 0 is
// lifted to 1 for the height.
int scaledSide(int side, double scale) {
    return std::clamp(static_cast<int>(std::round(side * scale)), 1, 1024);
}

// The announced length refuses an oversized file before anything is read. It is not relied on
// afterwards: the loop below counts the bytes that really arrive.
ProductImageData prepare(QIODevice& device, qint64 length) {
    if (length > kMaxChosenImageBytes) {
        tooLarge();
    }
    QByteArray bytes;
    while (true) {
        // Never more than one byte past the limit is read, whatever the file has become since.
        const qint64 room = kMaxChosenImageBytes - bytes.size();
        // room cannot be negative, because a larger total has already thrown, so the request is
        // between 1 byte and kChunk. The extra byte is what tells a file of exactly the limit from
        // a longer one.
        const QByteArray chunk = device.read(std::min(kChunk, room + 1));
        if (chunk.isEmpty()) {
            break;
        }
        if (bytes.size() + chunk.size() > kMaxChosenImageBytes) {
            tooLarge();
        }
        bytes.append(chunk);
    }
    QBuffer source(&bytes);
    source.open(QIODevice::ReadOnly);
    QSize size;
    {
        // The probe asks for the dimensions without decoding the pixels, so the pixel limit is
        // checked before memory is spent on a full image. Its scope ends before the buffer is
        // rewound for the real readers.
        QImageReader probe(&source);
        size = probe.size();
        if (!size.isValid() && !probe.canRead()) {
            unreadable();
        }
    }
    if (!size.isValid()) {
        unreadable();
    }
    // The sides are multiplied in 64 bits, since the product of two large int values could
    // overflow before the comparison.
    if (size.width() < 1 || size.height() < 1 ||
        static_cast<qint64>(size.width()) * static_cast<qint64>(size.height()) > kMaxImagePixels) {
        throw DomainError("invalid_product_image", TLR_TR("Choisissez une image de 16 mégapixels maximum."));
    }
    // Tries smaller and smaller frames until the PNG fits. A 4000 x 3000 image is tried at 1024 x
    // 768, then 512 x 384, then 256 x 192. The scale is capped at 1, so a small image is never
    // enlarged.
    for (const int side : {1024, 512, 256}) {
        const double scale = std::clamp(double(side) / std::max(size.width(), size.height()), 0.0, 1.0);
        const QSize target(scaledSide(size.width(), scale), scaledSide(size.height(), scale));
        // The probe or the previous pass has moved the buffer's position, so it is rewound before
        // a new reader decodes from the start.
        source.seek(0);
        QImageReader reader(&source);
        reader.setScaledSize(target);
        QImage frame = reader.read();
        if (frame.isNull()) {
            unreadable();
        }
        // A decoder may return another size than the one requested. The frame is then brought to
        // the target, whose sides already carry the proportions, so the aspect ratio need not be
        // kept again.
        if (frame.size() != target) {
            frame = frame.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        }
        QByteArray png;
        QBuffer out(&png);
        out.open(QIODevice::WriteOnly);
        if (!frame.save(&out, "PNG")) {
            unreadable();
        }
        if (png.size() <= kMaxPngBytes) {
            return ProductImageData::fromBytes(png, "image/png");
        }
    }
    throw DomainError("image_too_large",
                      TLR_TR("L’image ne peut pas être réduite à 1 Mo. Choisissez une autre image."));
}

ProductImageData prepareFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        unreadable();
    }
    return prepareLocalProductImageFrom(file, file.size());
}

// A function-local static, built on first use. The reference lets setImageFileChooser replace the
// value in place.
ImageFileChooser& chooser() {
    static ImageFileChooser current;
    return current;
}

QCoro::Task<std::optional<QString>> systemChooser(QPointer<QWidget> context) {
    QPointer<QFileDialog> dialog = new QFileDialog(context ? context->window() : nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilter(AppStrings::text("Image du produit") + QStringLiteral(" (*.jpg *.jpeg *.png *.webp *.gif)"));
    // The path lives outside the dialog, which deletes itself on close and may be gone when the
    // coroutine resumes.
    auto chosen = std::make_shared<QString>();
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [chosen](const QString& file) { *chosen = file; });
    // The wait is set up before open(), which returns at once and leaves the result to be reported
    // later.
    DialogWait wait(dialog.data());
    auto ended = qCoro(&wait, &DialogWait::ended);
    dialog->open();
    const int result = co_await unowned(std::move(ended));
    if (result != QDialog::Accepted || chosen->isEmpty()) {
        co_return std::nullopt;
    }
    co_return *chosen;
}

} // namespace

// Callers see one kind of failure: a DomainError passes with its own message, and anything else
// thrown while reading or decoding becomes the unreadable-image error.
ProductImageData prepareLocalProductImageFrom(QIODevice& device, qint64 length) {
    try {
        return prepare(device, length);
    } catch (const DomainError&) {
        throw;
    } catch (...) {
        unreadable();
    }
}

QCoro::Task<ProductImageData> prepareLocalProductImage(QString path) {
    auto future = QtConcurrent::run(&prepareFile, path);
    try {
        // QtConcurrent carries an exception that is not a QException across threads inside a
        // QUnhandledException. Unwrapping it gives the caller the DomainError thrown by the
        // worker, with its code and message.
        co_return co_await unowned(future);
    } catch (const QUnhandledException& wrapped) {
        if (wrapped.exception()) {
            std::rethrow_exception(wrapped.exception());
        }
        throw;
    }
}

// Setting an empty chooser brings the system dialog back.
void setImageFileChooser(ImageFileChooser value) {
    chooser() = std::move(value);
}

QCoro::Task<std::optional<ProductImageData>> pickLocalProductImage(QPointer<QWidget> context) {
    std::optional<QString> path;
    // The chooser is copied, so replacing it while this coroutine waits does not destroy the one
    // in use.
    if (const ImageFileChooser custom = chooser()) {
        path = co_await unowned(custom(context));
    } else {
        path = co_await unowned(systemChooser(context));
    }
    if (!path) {
        co_return std::nullopt;
    }
    ProductImageData image = co_await unowned(prepareLocalProductImage(*path));
    co_return image;
}

} // namespace tlr
