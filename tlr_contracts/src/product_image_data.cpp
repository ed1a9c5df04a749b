/*
 * Holds a product image whose bytes have been checked against their SHA-256 hash and their
 * declared format. fromJson does all the checking, in order of cost: field shapes, encoded size,
 * decoding, then signature and hash. fromBytes builds the same JSON and passes through it, so both
 * entries obey the same rules, and toJson writes the form that fromJson reads.
 */
#include "tlr_contracts/product_image_data.h"

#include "contract_support.h"
#include "tlr_contracts/crypto.h"
#include "tlr_domain/domain_error.h"

#include <algorithm>

namespace tlr {

namespace {

[[noreturn]] void failInvalid() {
    throw DomainError("invalid_product_image", "Image produit invalide.");
}

[[noreturn]] void failMismatch() {
    throw DomainError("invalid_product_image", "L’image reçue ne correspond pas à son empreinte ou à son format.");
}

// A signature at an offset fails when the bytes end before it does.
bool at(const crypto::Bytes& bytes, std::size_t offset, std::string_view signature) {
    // The length is tested first, so std::equal never reads past the end of the bytes.
    return bytes.size() >= offset + signature.size() &&
           std::equal(signature.begin(), signature.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char s, std::uint8_t b) { return static_cast<std::uint8_t>(s) == b; });
}

bool signatureMatches(const std::string& mimeType, const crypto::Bytes& bytes) {
    if (mimeType == "image/png") {
        // The length is given explicitly so that all eight bytes are compared.
        return at(bytes, 0, std::string_view("\x89PNG\r\n\x1a\n", 8));
    }
    if (mimeType == "image/jpeg") {
        return at(bytes, 0, "\xFF\xD8\xFF");
    }
    if (mimeType == "image/gif") {
        return at(bytes, 0, "GIF87a") || at(bytes, 0, "GIF89a");
    }
    if (mimeType == "image/webp") {
        // Bytes 4 to 7 hold the RIFF size, which varies from file to file and is left out of the
        // comparison.
        return at(bytes, 0, "RIFF") && at(bytes, 8, "WEBP");
    }
    // Any other type is refused, so supporting a new format means adding its signature above.
    return false;
}

} // namespace

ProductImageData::ProductImageData(std::string hash, std::string mimeType, QByteArray bytes)
    : _hash(std::move(hash)), _mimeType(std::move(mimeType)), _bytes(std::move(bytes)) {}

ProductImageData ProductImageData::fromJson(const nlohmann::json& object,
                                            std::optional<std::string_view> expectedHash) {
    const auto& hash = detail::member(object, "hash");
    if (!detail::isLowerHex64(hash)) {
        failInvalid();
    }
    const auto& hashText = hash.get_ref<const std::string&>();
    // Lets a caller who asked for one particular image refuse another, even if that other image is
    // consistent in itself.
    if (expectedHash && hashText != *expectedHash) {
        failInvalid();
    }
    const auto& mime = detail::member(object, "mime_type");
    const auto& base64 = detail::member(object, "bytes_base64");
    if (!mime.is_string() || !base64.is_string() ||
        base64.get_ref<const std::string&>().size() > kMaxProductImageBase64) {
        failInvalid();
    }
    crypto::Bytes bytes;
    if (!crypto::base64Decode(base64.get_ref<const std::string&>(), bytes)) {
        failInvalid();
    }
    const auto& mimeText = mime.get_ref<const std::string&>();
    const bool sizeOk = !bytes.empty() && bytes.size() <= static_cast<std::size_t>(kMaxProductImageBytes);
    // Evaluation stops at the first failure, so the hash is computed only for bytes of acceptable
    // size with the right signature.
    if (!sizeOk || !signatureMatches(mimeText, bytes) ||
        crypto::toHex(crypto::sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) !=
            hashText) {
        failMismatch();
    }
    return ProductImageData(
        hashText, mimeText,
        QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
}

ProductImageData ProductImageData::fromBytes(const QByteArray& bytes, std::string_view mimeType) {
    const std::string_view view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    const crypto::Bytes raw(view.begin(), view.end());
    // The hash is computed from these same bytes, so what can still fail is their size or their
    // declared type.
    return fromJson(nlohmann::json{{"hash", crypto::toHex(crypto::sha256(view))},
                                   {"mime_type", std::string(mimeType)},
                                   {"bytes_base64", crypto::base64Encode(raw)}});
}

nlohmann::json ProductImageData::toJson() const {
    const std::string_view view(_bytes.constData(), static_cast<std::size_t>(_bytes.size()));
    return nlohmann::json{{"hash", _hash},
                          {"mime_type", _mimeType},
                          {"bytes_base64", crypto::base64Encode(crypto::Bytes(view.begin(), view.end()))}};
}

} // namespace tlr
