#pragma once

#include "tlr_workspace/workspace_url.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tlr {

// The most messages a conversation keeps on screen.
inline constexpr std::size_t kQvoKeptMessages = 500;

// The contacts query of an area: "area", "filter", "q" (the search trimmed, only when not empty) and
// "before" (the page's cursor, only when there is one), in that order.
QvoQuery qvoContactsQuery(const std::string& area, bool unreadOnly, const QString& search,
                          const std::optional<std::string>& before);

// "contacts:" and the query as form parameters (UTF-8 percent-encoding, a blank as "+"): the key of a page in
// the sealed cache. Stored pages are found under it, so its form must not change.
std::string qvoContactsCacheKey(const QvoQuery& query);

// The kept messages' ids, ascending, as the text of "known_ids": the 25 newest, newest first, then up to 25
// more from position `offset` onward (wrapping round), none twice. The window then moves on by 25, so that
// successive polls go over every kept message. Without kept messages: an empty text and the offset unchanged.
std::string qvoKnownIds(const std::vector<std::int64_t>& ascendingIds, std::int64_t& offset);

// The wait before the next poll of a conversation: 20, 40, 80, then 120 s after failures in a row; otherwise
// 5 s, or 10 s once three polls in a row brought nothing new.
std::chrono::milliseconds qvoPollDelay(std::int64_t pollErrors, std::int64_t emptyPolls);

// The result of merging one thread answer into the kept messages.
struct QvoThreadMerge {
    // Ascending "id", at most kQvoKeptMessages.
    std::vector<nlohmann::json> messages;
    nlohmann::json thread;
    // Messages of the answer that were not kept before.
    std::int64_t newCount = 0;
};

// Merges a validated thread answer into the kept messages and the held thread answer. `full`: the answer
// covers everything from its oldest message on, so a kept message in that range that it lacks has gone.
// `older`: the answer is an older page.
QvoThreadMerge qvoMergeThread(const std::vector<nlohmann::json>& kept, const std::optional<nlohmann::json>& held,
                              const nlohmann::json& answer, bool full, bool older);

// Whether a merge leaves the conversation as it was: the same messages, and a thread answer that differs at
// most by the items of the last answer (which the kept messages replace wherever the thread is shown or
// stored). A poll that brought nothing then changes nothing on screen and writes nothing.
bool qvoMergeChangesNothing(const std::vector<nlohmann::json>& kept, const std::optional<nlohmann::json>& held,
                            const QvoThreadMerge& merged);

// What merging an answer in place did.
struct QvoThreadApply {
    // False when the conversation is as it was, in the sense of qvoMergeChangesNothing.
    bool changed = false;
    std::int64_t newCount = 0;
};

// Merges a validated thread answer into the kept messages and the held thread answer in place, with the result
// of qvoMergeThread, touching only what the answer changes: a poll that brought nothing copies no kept message
// (the whole copy of five hundred messages was most of a poll's cost). Kept messages out of ascending "id"
// order are merged through qvoMergeThread.
QvoThreadApply qvoApplyThread(std::vector<nlohmann::json>& kept, std::optional<nlohmann::json>& held,
                              const nlohmann::json& answer, bool full, bool older);

} // namespace tlr
