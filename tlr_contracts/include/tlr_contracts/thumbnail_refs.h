#pragma once

#include "tlr_contracts/product_image_data.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace tlr {

inline constexpr std::int64_t kMaxMarketplaceId = 9'999'999'999'999;

// The download query of one thumbnail: (name, value) pairs in this order.
using ThumbnailQuery = std::vector<std::pair<std::string, std::string>>;

// One small marketplace media image named by its content hash. The version is the lower-case hexadecimal
// SHA-256 of the image, so whatever is served under it can be checked byte for byte.
class MediaThumbnailRef {
public:
    static constexpr const char* errorCode = "invalid_media_thumbnail";
    static constexpr const char* errorMessage = "Miniature de média invalide.";

    MediaThumbnailRef(std::int64_t mediaId, std::string version, std::string mimeType);

    // {"media_id", "version", "mime_type"}. A value that is not an object fails "invalid_json"; a field that
    // breaks its rule fails "invalid_media_thumbnail". Neither is retryable.
    static MediaThumbnailRef fromJson(const nlohmann::json& value);
    nlohmann::json toJson() const;

    std::int64_t mediaId() const noexcept { return _mediaId; }
    // The id the caches file the reference under.
    std::int64_t id() const noexcept { return _mediaId; }
    const std::string& version() const noexcept { return _version; }
    const std::string& mimeType() const noexcept { return _mimeType; }

    // "media:<media id>:<version>"
    std::string key() const;
    // "media:<media id>:", the start of every key of this media.
    static std::string keyPrefix(std::int64_t mediaId);
    ThumbnailQuery query() const;

    // The image of a download reply that repeats "vendor_id" and every field of the reference; its hash must
    // be the version. Any difference fails "invalid_media_thumbnail".
    ProductImageData image(const nlohmann::json& reply, std::int64_t vendorId) const;

    friend bool operator==(const MediaThumbnailRef&, const MediaThumbnailRef&) = default;

private:
    std::int64_t _mediaId;
    std::string _version;
    std::string _mimeType;
};

// The thumbnail of a marketplace product's main picture.
class ProductThumbnailRef {
public:
    static constexpr const char* errorCode = "invalid_product_image";
    static constexpr const char* errorMessage = "Image produit invalide.";

    ProductThumbnailRef(std::int64_t productId, std::int64_t imageId, std::string version, std::string mimeType);

    // {"product_id", "image_id", "version", "mime_type"}; failures as for media, with "invalid_product_image".
    static ProductThumbnailRef fromJson(const nlohmann::json& value);
    nlohmann::json toJson() const;

    std::int64_t productId() const noexcept { return _productId; }
    std::int64_t id() const noexcept { return _productId; }
    std::int64_t imageId() const noexcept { return _imageId; }
    const std::string& version() const noexcept { return _version; }
    const std::string& mimeType() const noexcept { return _mimeType; }

    // "product:<product id>:<image id>:<version>"
    std::string key() const;
    static std::string keyPrefix(std::int64_t productId);
    ThumbnailQuery query() const;

    ProductImageData image(const nlohmann::json& reply, std::int64_t vendorId) const;

    friend bool operator==(const ProductThumbnailRef&, const ProductThumbnailRef&) = default;

private:
    std::int64_t _productId;
    std::int64_t _imageId;
    std::string _version;
    std::string _mimeType;
};

} // namespace tlr
