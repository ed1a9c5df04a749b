/*
 * Stateless rules that turn community JSON and counts into what a screen shows or sends: plain
 * text, upload checks, media previews, id lists, dates and page buttons. Most functions stand
 * alone and read their input through member(). Where a type check fails, the result is an empty
 * text, a default, false or a skipped item.
 */
#include "tlr_workspace/qvo_community_rules.h"

#include "tellaro_controller/app_strings.h"
#include "tlr_domain/json_member.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <utility>

namespace tlr {

namespace {

QString text(const nlohmann::json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

} // namespace

// Tags are cut before entities are decoded, so decoded text is not searched for tags. An opening
// bracket with no closing one stays in the text.
QString qvoPlain(const nlohmann::json& value) {
    static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
    QString out = text(value);
    out.remove(tags);
    // Each entity once, in this order: "&amp;nbsp;" becomes "&nbsp;" and stays so.
    out.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
    out.replace(QStringLiteral("&#160;"), QStringLiteral(" "));
    out.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    out.replace(QStringLiteral("&quot;"), QStringLiteral("\""));
    out.replace(QStringLiteral("&#039;"), QStringLiteral("'"));
    return out;
}

QString qvoUploadFileName(const QString& path) {
    // Both separators count and the later one wins; a missing one gives -1 and loses. A path
    // mixing them, such as "C:\docs/a.pdf", gives "a.pdf", and a path ending in a separator gives
    // an empty name.
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return cut < 0 ? path : path.mid(cut + 1);
}

// The result lies between 1 and 8: 0 and -3 give 1, 20 gives 8, and a missing value or a fraction
// such as 2.5 gives 8.
int qvoFilesPerSection(const nlohmann::json& data) {
    const auto& limit = member(member(data, "limits"), "max_files_per_section");
    if (!limit.is_number_integer()) {
        return 8;
    }
    // Unsigned values are clamped in their own type; read as signed, a huge one could turn
    // negative and end up as 1 instead of 8.
    if (limit.is_number_unsigned()) {
        return int(std::clamp<std::uint64_t>(limit.get<std::uint64_t>(), 1, 8));
    }
    return int(std::clamp<std::int64_t>(limit.get<std::int64_t>(), 1, 8));
}

std::optional<QString> qvoUploadChoiceProblem(int limit, int placed, const std::vector<std::int64_t>& lengths,
                                              std::int64_t maxUploadBytes) {
    // With a limit of 8 and 6 files placed, 2 more pass and 3 are refused. The count is tested
    // before the sizes, so its message wins when both are wrong.
    if (std::int64_t(placed) + std::int64_t(lengths.size()) > limit) {
        return QString::fromUtf8(TLR_TR("Trop de justificatifs pour cette section."));
    }
    for (const std::int64_t length : lengths) {
        // A file of exactly the permitted size passes.
        if (length > maxUploadBytes) {
            return QString::fromUtf8(TLR_TR("Un justificatif dépasse la taille autorisée."));
        }
    }
    return std::nullopt;
}

// Seven media give 4 previews and "+3"; four give 4 previews and no extra mark; a negative count
// gives none.
QvoMediaStrip qvoMediaStrip(int count) {
    QvoMediaStrip strip;
    strip.previews = std::clamp(count, 0, 4);
    if (count > 4) {
        strip.more = QStringLiteral("+") + QString::number(count - 4);
    }
    return strip;
}

std::optional<QString> qvoMediaExtension(const QString& mimeType) {
    static const std::array<std::pair<const char*, const char*>, 15> table{{
        {"audio/mpeg", "mp3"},
        {"audio/mp4", "m4a"},
        {"audio/aac", "aac"},
        {"audio/wav", "wav"},
        {"audio/x-wav", "wav"},
        {"audio/ogg", "ogg"},
        {"audio/webm", "webm"},
        {"audio/amr", "amr"},
        {"audio/3gpp", "3gp"},
        {"video/mp4", "mp4"},
        {"video/webm", "webm"},
        {"video/quicktime", "mov"},
        {"application/pdf", "pdf"},
        {"application/msword", "doc"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    }};
    // The match is exact, so a type with parameters, such as "audio/ogg; codecs=opus", finds no
    // extension.
    for (const auto& [type, extension] : table) {
        if (mimeType == QLatin1String(type)) {
            return QString::fromLatin1(extension);
        }
    }
    return std::nullopt;
}

bool qvoMediaIsAudio(const nlohmann::json& media) {
    return text(member(media, "type")) == QLatin1String("audio") ||
           text(member(media, "mime_type")).startsWith(QLatin1String("audio/"));
}

nlohmann::json qvoSeenReviewIds(const nlohmann::json& items) {
    nlohmann::json ids = nlohmann::json::array();
    if (items.is_array()) {
        for (const auto& item : items) {
            // Only the boolean true marks an item as new. The id is copied with its JSON type, be
            // it number or text.
            if (member(item, "is_new") == true && !member(item, "id").is_null()) {
                ids.push_back(member(item, "id"));
            }
        }
    }
    return ids;
}

nlohmann::json qvoUnreadNotificationIds(const nlohmann::json& items) {
    nlohmann::json ids = nlohmann::json::array();
    if (items.is_array()) {
        for (const auto& item : items) {
            const auto& id = member(item, "id");
            // Stricter than qvoSeenReviewIds: the id must be non-empty text. The is_string test
            // has to come before get_ref, which throws on another type.
            if (member(item, "status") == "unread" && id.is_string() && !id.get_ref<const std::string&>().empty()) {
                ids.push_back(id);
            }
        }
    }
    return ids;
}

namespace {

QString textIn(const nlohmann::json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

} // namespace

// The first field that is not null decides, in this order. If it is not text the date is empty;
// the later fields are not tried.
QString qvoHistoryDate(const nlohmann::json& event) {
    if (const auto& display = member(event, "created_at_display"); !display.is_null()) {
        return textIn(display);
    }
    if (const auto& date = member(member(event, "date"), "display"); !date.is_null()) {
        return textIn(date);
    }
    const auto& created = member(event, "created_at");
    return created.is_object() ? textIn(member(created, "display")) : textIn(created);
}

QString qvoNotificationTitle(const nlohmann::json& notification) {
    const auto& text = member(notification, "text");
    // Only a null text falls back to the message; an empty one stays empty.
    return qvoPlain(text.is_null() ? member(notification, "message") : text);
}

bool qvoPreviousPageEnabled(int page, bool loading) {
    return !loading && page >= 2;
}

bool qvoNextPageEnabled(int page, bool loading, const nlohmann::json& data) {
    // Page 100 is the last one reachable, even when the answer announces more.
    return !loading && page < 100 && member(member(data, "pagination"), "has_more") == true;
}

} // namespace tlr
