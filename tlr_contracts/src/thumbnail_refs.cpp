/*
 * Reads references to thumbnails of media and of products from JSON, derives their lookup keys and
 * request parameters, and checks the replies to those requests. The two reference types share the
 * template helpers, which take the error to raise from the type itself. A reference is read with
 * fromJson, sent as query(), and handed the reply through image(), which accepts it only if it
 * repeats the reference.
 */
#include "tlr_contracts/thumbnail_refs.h"

#include "contract_support.h"
#include "tlr_domain/domain_error.h"

#include <algorithm>

namespace tlr {

namespace {

// Each Ref type supplies its own code and text, so a shared helper fails with the error of the
// reference being read.
template <typename Ref> [[noreturn]] void failRef() {
    throw DomainError(Ref::errorCode, Ref::errorMessage);
}

bool isObject(const nlohmann::json& value) {
    return value.is_object();
}

// Unsigned values are compared as unsigned: read as int64, a number of 2^63 or more would turn
// negative. Floats are refused, even whole ones such as 5.0.
bool idInRange(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= kMaxMarketplaceId;
    }
    return value.is_number_integer() && value.get<std::int64_t>() >= 1 &&
           value.get<std::int64_t>() <= kMaxMarketplaceId;
}

bool isVersion(const nlohmann::json& value) {
    return detail::isLowerHex64(value);
}

// The comparison is exact, so "image/JPEG" or a type with parameters is refused.
bool isThumbnailMime(const nlohmann::json& value) {
    return value.is_string() && (value == "image/jpeg" || value == "image/png" || value == "image/webp");
}

template <typename Ref> std::int64_t readId(const nlohmann::json& object, const char* key) {
    const auto& value = detail::member(object, key);
    if (!idInRange(value)) {
        failRef<Ref>();
    }
    return value.get<std::int64_t>();
}

// Returns the version first and the MIME type second; the callers unpack the pair in that order.
template <typename Ref> std::pair<std::string, std::string> readVersionAndMime(const nlohmann::json& object) {
    const auto& version = detail::member(object, "version");
    if (!isVersion(version)) {
        failRef<Ref>();
    }
    const auto& mime = detail::member(object, "mime_type");
    if (!isThumbnailMime(mime)) {
        failRef<Ref>();
    }
    return {version.get<std::string>(), mime.get<std::string>()};
}

// The reply must repeat the vendor and every field of the reference, all as the same JSON values.
template <typename Ref>
ProductImageData replyImage(const Ref& ref, const nlohmann::json& reply, std::int64_t vendorId) {
    if (!isObject(reply)) {
        failRef<Ref>();
    }
    const auto& vendor = detail::member(reply, "vendor_id");
    // The type is tested before get, which would otherwise convert 7.0 or 7.9 to 7 and let it
    // equal vendor 7.
    if (!vendor.is_number_integer() || vendor.get<std::int64_t>() != vendorId) {
        failRef<Ref>();
    }
    const nlohmann::json fields = ref.toJson();
    // The loop runs over the reference's own JSON, so a field added to toJson() must then be
    // repeated by the reply as well. Extra fields in the reply do not matter here.
    for (const auto& [key, value] : fields.items()) {
        const auto& repeated = detail::member(reply, key.c_str());
        // The JSON library holds 5 and 5.0 to be equal, so floats are refused before the
        // comparison.
        if (repeated.is_number_float() || repeated != value) {
            failRef<Ref>();
        }
    }
    // Only a reply that matches the reference gets this far; the image itself is read by fromJson,
    // which is given the version.
    return ProductImageData::fromJson(reply, ref.version());
}

} // namespace

MediaThumbnailRef::MediaThumbnailRef(std::int64_t mediaId, std::string version, std::string mimeType)
    : _mediaId(mediaId), _version(std::move(version)), _mimeType(std::move(mimeType)) {}

// A value that is not an object raises the general format error, while a bad field raises this
// type's own error.
MediaThumbnailRef MediaThumbnailRef::fromJson(const nlohmann::json& value) {
    if (!isObject(value)) {
        detail::failFormat();
    }
    const std::int64_t mediaId = readId<MediaThumbnailRef>(value, "media_id");
    auto [version, mime] = readVersionAndMime<MediaThumbnailRef>(value);
    return MediaThumbnailRef(mediaId, std::move(version), std::move(mime));
}

nlohmann::json MediaThumbnailRef::toJson() const {
    return {{"media_id", _mediaId}, {"version", _version}, {"mime_type", _mimeType}};
}

// Media 7 gives "media:7:" followed by the version, so a new version gets a new key.
std::string MediaThumbnailRef::key() const {
    return keyPrefix(_mediaId) + _version;
}

// The closing colon keeps the prefix of media 1 from also matching the keys of media 12.
std::string MediaThumbnailRef::keyPrefix(std::int64_t mediaId) {
    return "media:" + std::to_string(mediaId) + ":";
}

// The MIME type is not sent, yet image() still requires the reply to repeat it.
ThumbnailQuery MediaThumbnailRef::query() const {
    return {{"media_id", std::to_string(_mediaId)}, {"version", _version}};
}

ProductImageData MediaThumbnailRef::image(const nlohmann::json& reply, std::int64_t vendorId) const {
    return replyImage(*this, reply, vendorId);
}

ProductThumbnailRef::ProductThumbnailRef(std::int64_t productId, std::int64_t imageId, std::string version,
                                         std::string mimeType)
    : _productId(productId), _imageId(imageId), _version(std::move(version)), _mimeType(std::move(mimeType)) {}

ProductThumbnailRef ProductThumbnailRef::fromJson(const nlohmann::json& value) {
    if (!isObject(value)) {
        detail::failFormat();
    }
    const std::int64_t productId = readId<ProductThumbnailRef>(value, "product_id");
    const std::int64_t imageId = readId<ProductThumbnailRef>(value, "image_id");
    auto [version, mime] = readVersionAndMime<ProductThumbnailRef>(value);
    return ProductThumbnailRef(productId, imageId, std::move(version), std::move(mime));
}

nlohmann::json ProductThumbnailRef::toJson() const {
    return {{"product_id", _productId}, {"image_id", _imageId}, {"version", _version}, {"mime_type", _mimeType}};
}

// Image 9 of product 3 gives "product:3:9:" and then the version.
std::string ProductThumbnailRef::key() const {
    return keyPrefix(_productId) + std::to_string(_imageId) + ":" + _version;
}

// Covers every image and version of one product, since the image id comes after this prefix.
std::string ProductThumbnailRef::keyPrefix(std::int64_t productId) {
    return "product:" + std::to_string(productId) + ":";
}

ThumbnailQuery ProductThumbnailRef::query() const {
    return {{"product_id", std::to_string(_productId)}, {"image_id", std::to_string(_imageId)}, {"version", _version}};
}

ProductImageData ProductThumbnailRef::image(const nlohmann::json& reply, std::int64_t vendorId) const {
    return replyImage(*this, reply, vendorId);
}

} // namespace tlr
