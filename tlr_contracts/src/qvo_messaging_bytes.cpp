#include "tlr_contracts/qvo_messaging_bytes.h"

#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <array>
#include <utility>

namespace tlr {

namespace {

[[noreturn]] void failBinary() {
    throw DomainError("qvo_chat_binary",
                      "Le fichier reçu est illisible. Actualisez après la mise à jour du connecteur du site.", true);
}

bool at(std::string_view bytes, std::size_t offset, std::string_view signature) {
    return bytes.size() >= offset + signature.size() && bytes.substr(offset, signature.size()) == signature;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string declaredType(std::optional<std::string_view> declared) {
    if (!declared) {
        return {};
    }
    const std::string_view head = declared->substr(0, declared->find(';'));
    const std::string type = toUtf8(trimmedText(toQString(head)).toLower());
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> aliases{{
        {"image/jpg", "image/jpeg"},
        {"image/pjpeg", "image/jpeg"},
        {"image/x-png", "image/png"},
        {"audio/x-wav", "audio/wav"},
        {"audio/x-m4a", "audio/mp4"},
        {"application/ogg", "audio/ogg"},
    }};
    for (const auto& [alias, type2] : aliases) {
        if (type == alias) {
            return std::string(type2);
        }
    }
    return type;
}

// The first signature row that matches, or empty.
std::string detectedType(std::string_view b, const std::string& declared) {
    if (at(b, 0, std::string_view("\x89PNG\r\n\x1a\n", 8)) && b.size() >= 24) {
        return "image/png";
    }
    if (at(b, 0, "\xFF\xD8\xFF") && b.size() >= 4) {
        return "image/jpeg";
    }
    if (at(b, 0, "GIF87a") || at(b, 0, "GIF89a")) {
        return "image/gif";
    }
    if (at(b, 0, "RIFF") && at(b, 8, "WEBP")) {
        return "image/webp";
    }
    if (at(b, 0, "RIFF") && at(b, 8, "WAVE")) {
        return "audio/wav";
    }
    if (at(b, 0, "OggS")) {
        return "audio/ogg";
    }
    if (at(b, 0, "#!AMR")) {
        return "audio/amr";
    }
    if (at(b, 4, "ftyp")) {
        return declared == "audio/3gpp" ? "audio/3gpp" : "audio/mp4";
    }
    if (at(b, 0, "\x1A\x45\xDF\xA3")) {
        return "audio/webm";
    }
    if (at(b, 0, "ADIF")) {
        return "audio/aac";
    }
    const bool mpegFrame =
        b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && (static_cast<unsigned char>(b[1]) & 0xE0) == 0xE0;
    if (at(b, 0, "ID3") || mpegFrame) {
        return declared == "audio/aac" ? "audio/aac" : "audio/mpeg";
    }
    return {};
}

std::string_view view(const QByteArray& bytes) {
    return std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

} // namespace

std::string qvoMessagingMime(std::string_view bytes, std::optional<std::string_view> declaredMime) {
    if (bytes.empty() || bytes.size() > kMaxMessagingBytes) {
        failBinary();
    }
    const std::string declared = declaredType(declaredMime);
    std::string detected = detectedType(bytes, declared);
    if (detected.empty()) {
        failBinary();
    }
    if (declared.empty() || declared == "application/octet-stream" || declared == "binary/octet-stream" ||
        declared == detected || (startsWith(declared, "image/") && startsWith(detected, "image/"))) {
        return detected;
    }
    failBinary();
}

std::string qvoMessagingMime(const QByteArray& bytes, std::optional<std::string_view> declaredMime) {
    return qvoMessagingMime(view(bytes), declaredMime);
}

bool qvoMessagingBytesValid(std::string_view bytes, bool image) {
    std::string type;
    try {
        type = qvoMessagingMime(bytes);
    } catch (const DomainError& e) {
        if (e.code() == "qvo_chat_binary") {
            return false;
        }
        throw;
    }
    return !image || startsWith(type, "image/");
}

bool qvoMessagingBytesValid(const QByteArray& bytes, bool image) {
    return qvoMessagingBytesValid(view(bytes), image);
}

} // namespace tlr
