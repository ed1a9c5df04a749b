#pragma once

#include <QByteArray>
#include <optional>
#include <string>
#include <string_view>

namespace tlr {

inline constexpr std::size_t kMaxMessagingBytes = 16'777'216;

// The type of chat media or avatar bytes, decided by their signature (PNG, JPEG, GIF, WebP, WAV, Ogg, AMR,
// MP4/3GPP, WebM, AAC, MPEG audio), checked against the type the reply declared (parameters after ";"
// dropped, case ignored, common aliases such as "image/jpg" mapped). A declared type that is empty, an
// octet stream, the detected type, or another image type for an image is accepted. Empty bytes, more than
// 16 MiB, an unknown signature or a contradicting declared type fail with the retryable DomainError
// "qvo_chat_binary".
std::string qvoMessagingMime(std::string_view bytes, std::optional<std::string_view> declaredMime = std::nullopt);
std::string qvoMessagingMime(const QByteArray& bytes, std::optional<std::string_view> declaredMime = std::nullopt);

// Whether the bytes have a known signature (and, with `image`, an image one).
bool qvoMessagingBytesValid(std::string_view bytes, bool image);
bool qvoMessagingBytesValid(const QByteArray& bytes, bool image);

} // namespace tlr
