#pragma once

#include <QString>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

// Small rules of the community screen (reviews, verification uploads, review media) that hold no state.
namespace tlr {

// A review or product text without its markup: the value when it is a text (else empty), every "<…>" tag
// removed, then "&nbsp;" and "&#160;" as a space, "&amp;" as "&", "&quot;" as '"' and "&#039;" as "'", in that
// order and in one pass each; no other entity is decoded ("&amp;nbsp;" gives "&nbsp;").
QString qvoPlain(const nlohmann::json& value);

// The name an uploaded file is sent under: the part of its path after the last "/" or "\" (Qt's paths use
// "/"; sending the part behind the last backslash only would send the whole local path), the whole text
// when it holds neither.
QString qvoUploadFileName(const QString& path);

// How many documents one verification section may hold: "limits"."max_files_per_section" of the
// verification data, 8 when absent or not an integer, kept between 1 and 8.
int qvoFilesPerSection(const nlohmann::json& data);
// Why a choice of files cannot be uploaded to a section, as the French message; none when it can. Too many
// files (those chosen plus those placed above the limit) is checked first, then any file larger than
// `maxUploadBytes`: one refused file refuses the whole choice.
std::optional<QString> qvoUploadChoiceProblem(int limit, int placed, const std::vector<std::int64_t>& lengths,
                                              std::int64_t maxUploadBytes);

// The compact media strip of a review: previews of the first 4 media, then "+N" for the others.
struct QvoMediaStrip {
    int previews = 0;
    std::optional<QString> more;
};
QvoMediaStrip qvoMediaStrip(int count);

// The file extension a review media of that content type is written with; none for a type outside the table
// (such a file opens from its link, such an audio cannot be played from the cache).
std::optional<QString> qvoMediaExtension(const QString& mimeType);
// Whether a review media is an audio: "type" "audio" or a "mime_type" beginning "audio/".
bool qvoMediaIsAudio(const nlohmann::json& media);

// The review ids "reviews.seen" sends: those of the shown reviews whose "is_new" is true, in order.
nlohmann::json qvoSeenReviewIds(const nlohmann::json& items);
// The notification ids "reviews.notifications_read" sends: those of the shown notifications whose "status" is
// "unread" and whose "id" is a non-empty text, in order.
nlohmann::json qvoUnreadNotificationIds(const nlohmann::json& items);
// The date of a report history event: the first of "created_at_display", "date"."display" and "created_at"
// that is present (the "display" of "created_at" when it is an object); a value that is not a text reads as
// the empty text.
QString qvoHistoryDate(const nlohmann::json& event);
// The title of a review notification: `qvoPlain` of its "text", or of its "message" when "text" is null or
// absent.
QString qvoNotificationTitle(const nlohmann::json& notification);

// The page row of the followers and reviews lists: previous from page 2 on, next below page 100 while the
// answer's "pagination" has "has_more" true; neither while a load runs.
bool qvoPreviousPageEnabled(int page, bool loading);
bool qvoNextPageEnabled(int page, bool loading, const nlohmann::json& data);

} // namespace tlr
