#pragma once

#include "tlr_contracts/product_image_data.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QIODevice;

namespace tlr {

// Limits of a picture chosen on this computer.
inline constexpr qint64 kMaxChosenImageBytes = 15 * 1024 * 1024;
inline constexpr qint64 kMaxImagePixels = 16'000'000;

// Turns a chosen picture file into a small PNG (longest side 1024, else 512, else 256, never enlarged; first
// frame only) of at most 1 MiB. The file is read in chunks against the 15 MiB limit, so a file that grows
// after its size was checked still fails and no more is ever held; the picture is decoded at its target size,
// never whole. Runs as a background job. Fails with the DomainError of the case (size, pixels, reduction,
// unreadable picture).
QCoro::Task<ProductImageData> prepareLocalProductImage(QString path);

// The same over an open device whose length was `length` when checked (synchronous; tests and the job).
ProductImageData prepareLocalProductImageFrom(QIODevice& device, qint64 length);

// The file dialog's seam: the chosen path, none when cancelled. GUI tests replace it.
using ImageFileChooser = std::function<QCoro::Task<std::optional<QString>>(QPointer<QWidget>)>;
void setImageFileChooser(ImageFileChooser chooser);

// Opens the file dialog ("Image du produit": jpg, jpeg, png, webp, gif) and prepares the chosen picture; none
// when cancelled. Failures of the preparation reach the caller.
QCoro::Task<std::optional<ProductImageData>> pickLocalProductImage(QPointer<QWidget> context);

} // namespace tlr
