/*
 * Builds the contact list query and its cache key, picks the known message ids to send and the
 * wait between polls, and folds a thread answer into the messages and thread fields already held.
 * qvoMergeThread folds into a new result, while qvoApplyThread does it in place and falls back to
 * qvoMergeThread when the kept list cannot be binary searched. Both work in the same order: drop
 * messages, add or replace items, trim to the limit, mark as read, then update the thread fields.
 * A rule changed in one has to be changed in the other for them to agree. The caller owns the
 * messages, the thread and the rolling offset; only constants live here between calls.
 */
#include "tlr_workspace/qvo_chat_threads.h"

#include <algorithm>
#include <map>
#include <set>

namespace tlr {
namespace {

// Returns 0 when the id is missing or not an integer, so messages without a usable id all count as
// the same message wherever they are matched by id.
std::int64_t idOf(const nlohmann::json& message) {
    const auto found = message.find("id");
    return found != message.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

// A missing key, a value that is no array and entries that are not integers are passed over, so a
// malformed list gives fewer ids and never an error.
std::set<std::int64_t> idSet(const nlohmann::json& answer, const char* key) {
    std::set<std::int64_t> ids;
    const auto found = answer.find(key);
    if (found != answer.end() && found->is_array()) {
        for (const auto& id : *found) {
            if (id.is_number_integer()) {
                ids.insert(id.get<std::int64_t>());
            }
        }
    }
    return ids;
}

// The lists an answer checks the kept messages with (the ids it checked, found deleted or read) tell about that
// answer only: they are applied to the kept messages and never held with the thread, so that a poll whose check
// window moved over unchanged messages changes nothing.
bool answerOnly(const std::string& key) {
    return key == "checked_ids" || key == "deleted_ids" || key == "read_ids";
}

// Has to name the same keys as answerOnly: this one strips a thread copied whole from an answer,
// the other skips the keys when an answer is copied field by field.
void dropAnswerOnly(nlohmann::json& thread) {
    thread.erase("checked_ids");
    thread.erase("deleted_ids");
    thread.erase("read_ids");
}

// Only a real boolean true counts; a missing field, the number 1 or the string "true" all give
// false.
bool flag(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// What an answer says was read: the ids it names and, from an answer older than sync protocol 2, the id up to
// which our own messages were read.
struct ReadMarks {
    std::set<std::int64_t> readIds;
    bool protocol2 = false;
    std::optional<std::int64_t> readThrough;

    // A named id counts whoever wrote the message. The read-through id reaches only messages
    // flagged "mine": with readThrough 40, our message 38 is covered, while another person's 38 is
    // not unless it is named.
    bool covers(const nlohmann::json& message) const {
        const auto id = idOf(message);
        return readIds.contains(id) || (!protocol2 && readThrough && flag(message, "mine") && id <= *readThrough);
    }
};

ReadMarks readMarksOf(const nlohmann::json& answer) {
    ReadMarks marks;
    marks.readIds = idSet(answer, "read_ids");
    const auto protocol = answer.find("sync_protocol");
    // Only the integer 2 switches the read-through rule off; a missing field or the string "2"
    // leaves it on.
    marks.protocol2 =
        protocol != answer.end() && protocol->is_number_integer() && protocol->get<std::int64_t>() == 2;
    // The id may arrive as a number or as text. Text that std::stoll cannot parse, or that is out
    // of range, leaves no mark, so the rest of the answer still applies.
    if (const auto through = answer.find("read_through_id"); through != answer.end()) {
        if (through->is_number_integer()) {
            marks.readThrough = through->get<std::int64_t>();
        } else if (through->is_string()) {
            try {
                marks.readThrough = std::stoll(through->get<std::string>());
            } catch (...) {
                marks.readThrough.reset();
            }
        }
    }
    return marks;
}

void formEncodeInto(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        // Bytes above 127 would be negative where char is signed, and the shift below would then
        // index outside the hex table. With the cast, the byte 0xC3 becomes "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
}

} // namespace

// The parameters are added in a fixed order, which matters because qvoContactsCacheKey follows the
// order of the query. A search of spaces alone adds no "q" and so shares the key of the unfiltered
// list.
QvoQuery qvoContactsQuery(const std::string& area, bool unreadOnly, const QString& search,
                          const std::optional<std::string>& before) {
    QvoQuery query{{"area", area}, {"filter", unreadOnly ? "unread" : "all"}};
    const QString trimmed = search.trimmed();
    if (!trimmed.isEmpty()) {
        query.emplace_back("q", trimmed.toStdString());
    }
    if (before) {
        query.emplace_back("before", *before);
    }
    return query;
}

// Encoding names and values keeps a "&" or "=" typed in a search apart from the separators. An
// unread query searching for "a&b" ends in "filter=unread&q=a%26b".
std::string qvoContactsCacheKey(const QvoQuery& query) {
    std::string key = "contacts:";
    bool first = true;
    for (const auto& [name, value] : query) {
        if (!first) {
            key.push_back('&');
        }
        first = false;
        formEncodeInto(key, name);
        key.push_back('=');
        formEncodeInto(key, value);
    }
    return key;
}

// Joins up to 50 ids with commas: the newest 25, newest first, then a window of 25 that moves on
// with each call so that older messages get their turn. With 60 ids and offset 50, the first part
// takes indexes 59 to 35, the window covers 50 to 59 and 0 to 14, of which only 0 to 14 are new,
// and offset becomes 15. An empty list returns empty text and leaves offset alone.
std::string qvoKnownIds(const std::vector<std::int64_t>& ascendingIds, std::int64_t& offset) {
    const auto n = static_cast<std::int64_t>(ascendingIds.size());
    if (n == 0) {
        return {};
    }
    std::vector<std::int64_t> chosen;
    std::set<std::int64_t> seen;
    for (std::int64_t i = n - 1; i >= 0 && n - i <= 25; --i) {
        chosen.push_back(ascendingIds[static_cast<std::size_t>(i)]);
        seen.insert(ascendingIds[static_cast<std::size_t>(i)]);
    }
    // Brings any offset into 0 to n - 1, even a negative one or one left from a longer list: with
    // n = 10, -3 becomes 7 and 25 becomes 5.
    const std::int64_t start = ((offset % n) + n) % n;
    for (std::int64_t i = 0; i < 25 && i < n; ++i) {
        const auto id = ascendingIds[static_cast<std::size_t>((i + start) % n)];
        // The window may overlap the newest ids, and an id already chosen is not sent twice.
        if (seen.insert(id).second) {
            chosen.push_back(id);
        }
    }
    offset = (start + 25) % n;
    std::string text;
    for (const auto id : chosen) {
        if (!text.empty()) {
            text.push_back(',');
        }
        text += std::to_string(id);
    }
    return text;
}

// Errors take precedence over empty polls and double the wait: 20, 40 and 80 seconds for one to
// three errors, then 120, since the 160 of the fourth step is capped. The clamp also keeps the
// shift small however high the error count grows. Without errors the wait is 5 seconds, or 10 from
// the third empty poll on.
std::chrono::milliseconds qvoPollDelay(std::int64_t pollErrors, std::int64_t emptyPolls) {
    if (pollErrors > 0) {
        const std::int64_t e = std::clamp<std::int64_t>(pollErrors, 1, 4);
        return std::chrono::seconds(std::min<std::int64_t>(10 * (std::int64_t{1} << e), 120));
    }
    return std::chrono::seconds(emptyPolls >= 3 ? 10 : 5);
}

// Leaves its inputs untouched and returns the merged messages in ascending id order, the new
// thread fields and the number of items that were not kept before. "full" lets the answer remove
// kept messages by leaving them out; "older" marks a page further back in the thread, which
// removes nothing that way.
QvoThreadMerge qvoMergeThread(const std::vector<nlohmann::json>& kept, const std::optional<nlohmann::json>& held,
                              const nlohmann::json& answer, bool full, bool older) {
    QvoThreadMerge result;
    const auto itemsField = answer.find("items");
    const std::vector<nlohmann::json> items = itemsField != answer.end() && itemsField->is_array()
                                                  ? itemsField->get<std::vector<nlohmann::json>>()
                                                  : std::vector<nlohmann::json>{};
    std::set<std::int64_t> answerIds;
    for (const auto& item : items) {
        answerIds.insert(idOf(item));
    }
    const auto deleted = idSet(answer, "deleted_ids");
    std::set<std::int64_t> keptIds;
    for (const auto& message : kept) {
        keptIds.insert(idOf(message));
    }
    std::map<std::int64_t, nlohmann::json> byId;
    for (const auto& message : kept) {
        const auto id = idOf(message);
        // A full answer speaks for everything from its first item on, so a kept message in that
        // span that it lacks is gone. With 5, 6, 7, 8 kept and items 6 and 8, 7 is dropped and 5
        // stays, being below the span. A full answer without items drops all kept messages. The
        // test takes the first item to have the lowest id.
        if (full && !older && !answerIds.contains(id) && (items.empty() || id >= idOf(items.front()))) {
            continue;
        }
        if (deleted.contains(id)) {
            continue;
        }
        byId[id] = message;
    }
    // Items go in after the deletions, so an item replaces the kept copy with its id, and stays
    // even if the same answer lists that id as deleted.
    for (const auto& item : items) {
        const auto id = idOf(item);
        if (!keptIds.contains(id)) {
            ++result.newCount;
        }
        byId[id] = item;
    }
    // The map is walked in id order, which is what makes the result ascending.
    for (auto& [id, message] : byId) {
        result.messages.push_back(std::move(message));
    }
    if (result.messages.size() > kQvoKeptMessages) {
        const auto extra = static_cast<std::ptrdiff_t>(result.messages.size() - kQvoKeptMessages);
        // Loading older messages cuts the newest end, or the page just fetched would be the first
        // to go; otherwise the oldest are cut.
        if (older) {
            result.messages.erase(result.messages.end() - extra, result.messages.end());
        } else {
            result.messages.erase(result.messages.begin(), result.messages.begin() + extra);
        }
    }
    // Marks come after the items are in, so they also reach messages this answer brought. They
    // only ever set "read" to true.
    const ReadMarks marks = readMarksOf(answer);
    for (auto& message : result.messages) {
        if (marks.covers(message)) {
            message["read"] = true;
        }
    }
    // A held position of the string "0" is treated like having no thread at all: the answer's
    // fields replace the held ones instead of being laid over them.
    const bool heldNextAfterZero = held && held->contains("next_after") && (*held)["next_after"] == nlohmann::json("0");
    if (older || !held || heldNextAfterZero) {
        result.thread = answer;
        dropAnswerOnly(result.thread);
        // A page of older messages must not move the forward position, so "next_after" stays as
        // held, and is removed if the held thread had none.
        if (older && held) {
            if (const auto after = held->find("next_after"); after != held->end()) {
                result.thread["next_after"] = *after;
            } else {
                result.thread.erase("next_after");
            }
        }
    } else {
        result.thread = *held;
        for (const auto& [key, value] : answer.items()) {
            // The held values of these two paging fields stay, because an answer that is not for
            // an older page does not tell how far back the thread has been loaded.
            if (key != "has_more" && key != "next_before" && !answerOnly(key)) {
                result.thread[key] = value;
            }
        }
    }
    result.thread["local_cache"] = false;
    result.thread["stale"] = flag(answer, "stale");
    return result;
}

bool qvoMergeChangesNothing(const std::vector<nlohmann::json>& kept, const std::optional<nlohmann::json>& held,
                            const QvoThreadMerge& merged) {
    if (!held || !held->is_object() || !merged.thread.is_object() || merged.messages != kept) {
        return false;
    }
    // "items" is left out of the count on both sides. With equal counts, finding each merged key
    // in the held thread is enough to prove that neither side has an extra key.
    if (held->size() - held->count("items") != merged.thread.size() - merged.thread.count("items")) {
        return false;
    }
    for (const auto& [key, value] : merged.thread.items()) {
        if (key == "items") {
            continue;
        }
        const auto found = held->find(key);
        if (found == held->end() || *found != value) {
            return false;
        }
    }
    return true;
}

namespace {

// Equal neighbours fail too, so duplicate ids, or two messages without an id, send qvoApplyThread
// to its fallback.
bool strictlyAscending(const std::vector<nlohmann::json>& messages) {
    for (std::size_t i = 1; i < messages.size(); ++i) {
        if (idOf(messages[i - 1]) >= idOf(messages[i])) {
            return false;
        }
    }
    return true;
}

// `thread[key] = value`, telling whether it changed anything.
bool setMember(nlohmann::json& thread, const std::string& key, const nlohmann::json& value) {
    const auto found = thread.find(key);
    if (found != thread.end() && *found == value) {
        return false;
    }
    thread[key] = value;
    return true;
}

// Whether two thread answers differ outside their "items".
bool differsBesideItems(const nlohmann::json& a, const nlohmann::json& b) {
    if (!a.is_object() || !b.is_object() || a.size() - a.count("items") != b.size() - b.count("items")) {
        return true;
    }
    for (const auto& [key, value] : a.items()) {
        if (key == "items") {
            continue;
        }
        const auto found = b.find(key);
        if (found == b.end() || *found != value) {
            return true;
        }
    }
    return false;
}

} // namespace

// Updates kept and held directly, without copying the whole list, and reports whether anything
// changed apart from the thread's "items".
QvoThreadApply qvoApplyThread(std::vector<nlohmann::json>& kept, std::optional<nlohmann::json>& held,
                              const nlohmann::json& answer, bool full, bool older) {
    QvoThreadApply result;
    // The binary searches below need strictly ascending ids, and the field updates need an object.
    // Otherwise the full merge runs, which also leaves kept in ascending order for the next call.
    if (!strictlyAscending(kept) || (held && !held->is_object())) {
        auto merged = qvoMergeThread(kept, held, answer, full, older);
        // The comparison needs the old kept and held, so it must come before the moves below.
        result.changed = !qvoMergeChangesNothing(kept, held, merged);
        result.newCount = merged.newCount;
        kept = std::move(merged.messages);
        held = std::move(merged.thread);
        return result;
    }
    const auto byId = [](const nlohmann::json& message, std::int64_t id) {
        return idOf(message) < id;
    };
    const auto findKept = [&](std::int64_t id) {
        const auto at = std::lower_bound(kept.begin(), kept.end(), id, byId);
        return at != kept.end() && idOf(*at) == id ? at : kept.end();
    };
    // Gives the reference below something lasting to point to when the answer has no items array,
    // so the items need not be copied.
    static const nlohmann::json kNoItems = nlohmann::json::array();
    const auto itemsField = answer.find("items");
    const nlohmann::json& items = itemsField != answer.end() && itemsField->is_array() ? *itemsField : kNoItems;
    // New items are counted before anything is removed from kept, as in qvoMergeThread; a message
    // dropped below was still known and must not count as new.
    for (const auto& item : items) {
        if (findKept(idOf(item)) == kept.end()) {
            ++result.newCount;
        }
    }
    std::set<std::int64_t> answerIds;
    for (const auto& item : items) {
        answerIds.insert(idOf(item));
    }
    const auto deleted = idSet(answer, "deleted_ids");
    const std::int64_t firstItem = items.empty() ? 0 : idOf(items.front());
    const auto dropped = std::remove_if(kept.begin(), kept.end(), [&](const nlohmann::json& message) {
        const auto id = idOf(message);
        return (full && !older && !answerIds.contains(id) && (items.empty() || id >= firstItem)) ||
               deleted.contains(id);
    });
    if (dropped != kept.end()) {
        kept.erase(dropped, kept.end());
        result.changed = true;
    }
    for (const auto& item : items) {
        const auto id = idOf(item);
        // The lower bound is both the place to look for the id and the place to insert it, so kept
        // stays strictly ascending even when the items come unsorted or repeated.
        const auto at = std::lower_bound(kept.begin(), kept.end(), id, byId);
        if (at != kept.end() && idOf(*at) == id) {
            if (*at != item) {
                *at = item;
                result.changed = true;
            }
        } else {
            kept.insert(at, item);
            result.changed = true;
        }
    }
    if (kept.size() > kQvoKeptMessages) {
        const auto extra = static_cast<std::ptrdiff_t>(kept.size() - kQvoKeptMessages);
        if (older) {
            kept.erase(kept.end() - extra, kept.end());
        } else {
            kept.erase(kept.begin(), kept.begin() + extra);
        }
        result.changed = true;
    }
    const ReadMarks marks = readMarksOf(answer);
    // Skips the walk over the kept messages when no mark could cover one.
    if (!marks.readIds.empty() || (!marks.protocol2 && marks.readThrough)) {
        static const nlohmann::json kRead = true;
        for (auto& message : kept) {
            if (marks.covers(message)) {
                // setMember stands first on purpose: with result.changed on the left, || would
                // skip the write once something had changed. The same holds for the thread fields
                // below.
                result.changed = setMember(message, "read", kRead) || result.changed;
            }
        }
    }
    const bool heldNextAfterZero = held && held->contains("next_after") && (*held)["next_after"] == nlohmann::json("0");
    if (older || !held || heldNextAfterZero) {
        nlohmann::json thread = answer;
        dropAnswerOnly(thread);
        if (older && held) {
            if (const auto after = held->find("next_after"); after != held->end()) {
                thread["next_after"] = *after;
            } else {
                thread.erase("next_after");
            }
        }
        thread["local_cache"] = false;
        thread["stale"] = flag(answer, "stale");
        // Compared while held still has the old thread, and after the cache marks are set, so that
        // they count in the comparison too.
        result.changed = result.changed || !held || differsBesideItems(thread, *held);
        held = std::move(thread);
    } else {
        nlohmann::json& thread = *held;
        for (const auto& [key, value] : answer.items()) {
            // The kept messages stand for the items wherever the thread is shown or stored; the cache marks
            // are set just below.
            if (key == "items") {
                // Stored without reporting a change, in line with the comparisons above, which
                // leave "items" out as well.
                thread[key] = value;
            } else if (key != "has_more" && key != "next_before" && key != "local_cache" && key != "stale" &&
                       !answerOnly(key)) {
                result.changed = setMember(thread, key, value) || result.changed;
            }
        }
        result.changed = setMember(thread, "local_cache", false) || result.changed;
        result.changed = setMember(thread, "stale", flag(answer, "stale")) || result.changed;
    }
    return result;
}

} // namespace tlr
