#pragma once

#include <QByteArray>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tlr {

inline constexpr qsizetype kMaxProductImageBytes = 1'048'576;
// The base64 length of 1 MiB.
inline constexpr std::size_t kMaxProductImageBase64 = 1'398'104;

// An image whose size, format signature and SHA-256 have been verified: whoever holds one can rely on the
// bytes being what the hash names. Media types: "image/png", "image/jpeg", "image/gif", "image/webp".
class ProductImageData {
public:
    // From {"hash", "mime_type", "bytes_base64"}. Fails "invalid_product_image" with "Image produit invalide."
    // (hash malformed or not the expected one, missing fields, base64 too long or not strict standard base64)
    // or "L’image reçue ne correspond pas à son empreinte ou à son format." (size outside 1 byte to 1 MiB,
    // unknown media type, wrong signature, hash not the bytes' SHA-256).
    static ProductImageData fromJson(const nlohmann::json& object,
                                     std::optional<std::string_view> expectedHash = std::nullopt);
    // Raw bytes, e.g. a picture chosen on this computer, through the same checks.
    static ProductImageData fromBytes(const QByteArray& bytes, std::string_view mimeType);

    nlohmann::json toJson() const;

    const std::string& hash() const noexcept { return _hash; }
    const std::string& mimeType() const noexcept { return _mimeType; }
    const QByteArray& bytes() const noexcept { return _bytes; }

private:
    ProductImageData(std::string hash, std::string mimeType, QByteArray bytes);

    std::string _hash;
    std::string _mimeType;
    QByteArray _bytes;
};

} // namespace tlr
