// The pure rules of the messaging screen: message dates and day runs, contacts queries and their cache keys,
// the merge of thread answers, the known-ids window and the poll delays.

#include "test_support/printers.h"
#include "tlr_workspace/qvo_chat_threads.h"
#include "tlr_workspace/qvo_message_dates.h"

#include <gtest/gtest.h>

#include <numeric>

namespace tlr {
namespace {

using nlohmann::json;

const QTimeZone kZone("Africa/Lagos"); // UTC+1 all year

// local is compared only when readable is true, so the rows for rejected texts leave it empty.
struct DateCase {
    const char* name;
    const char* text;
    bool readable;
    const char* local; // expected local time, "yyyy-MM-ddTHH:mm:ss"
};

class MessageDate : public testing::TestWithParam<DateCase> {};

// The result must carry kZone whatever zone the text was written in: 09:15:30.250 at +03:00 is
// 06:15:30 UTC and so 07:15:30 local. The compared format stops at seconds, so a fraction has to
// be accepted but its value is not checked.
TEST_P(MessageDate, ReadsOnlyRealDaysAndTimes) {
    const auto& c = GetParam();
    const auto date = qvoMessageDate(c.text, kZone);
    ASSERT_EQ(date.has_value(), c.readable);
    if (date) {
        EXPECT_EQ(date->toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")), QString::fromLatin1(c.local));
        EXPECT_EQ(date->timeZone(), kZone);
    }
}

// 2024 has a 29 February, 2023 has none and no year has a 30th, so a day must be checked against
// the calendar of its own year. A text without a zone is taken as local time, while Z or an offset
// is converted to it.
INSTANTIATE_TEST_SUITE_P(
    Texts, MessageDate,
    testing::Values(DateCase{"ThirtiethOfFebruary", "2024-02-30 10:00", false, ""},
                    DateCase{"TwentyNinthInACommonYear", "2023-02-29", false, ""},
                    DateCase{"LeapDayIsLocalMidnight", "2024-02-29", true, "2024-02-29T00:00:00"},
                    DateCase{"ZoneIsConvertedFromUtc", "2024-03-01T09:15:00Z", true, "2024-03-01T10:15:00"},
                    DateCase{"SpaceAndNoZoneIsLocal", "2024-03-01 09:15", true, "2024-03-01T09:15:00"},
                    DateCase{"OffsetAndFraction", "2024-03-01T09:15:30.250+03:00", true, "2024-03-01T07:15:30"},
                    DateCase{"HourTwentyFour", "2024-03-01 24:00", false, ""},
                    DateCase{"MinuteSixty", "2024-03-01 10:60", false, ""},
                    DateCase{"YearZero", "0000-01-01", false, ""}, DateCase{"Garbage", "hier", false, ""},
                    DateCase{"Empty", "", false, ""}),
    [](const testing::TestParamInfo<DateCase>& row) { return std::string(row.param.name); });

// createdAt is stored unparsed, so "x" or "bad" gives a message without a readable date. Equal
// arguments give equal JSON, which the tests for "nothing changed" depend on.
json message(std::int64_t id, const std::string& createdAt, bool mine = false, bool read = false) {
    return {{"id", id}, {"created_at", createdAt}, {"mine", mine}, {"read", read}, {"type", "text"}, {"text", "t"}};
}

// dayOf maps each id to the first id of its run. Message 2 opens 2 March and 3 joins it; 4 and 5
// cannot be read and share one run named after 4, which is missing from starts. Message 6 is on 2
// March again, yet it opens a new run because the unreadable one came between.
TEST(MessageDays, StartsARunAtEachNewDayAndGivesUnreadableRunsNoLabel) {
    const std::vector<json> messages = {message(1, "2024-03-01 23:59"), message(2, "2024-03-02 00:01"),
                                        message(3, "2024-03-02 08:00"), message(4, "bad"),
                                        message(5, "2024-02-30"),       message(6, "2024-03-02 09:00")};
    const QvoMessageDays days(messages, kZone);
    EXPECT_EQ(days.starts.size(), 3u);
    EXPECT_TRUE(days.starts.contains(1));
    EXPECT_TRUE(days.starts.contains(2));
    EXPECT_FALSE(days.starts.contains(4)); // an unreadable run has no label
    EXPECT_TRUE(days.starts.contains(6));  // a readable date after unreadable ones starts again
    const std::map<std::int64_t, std::int64_t> dayOf = {{1, 1}, {2, 2}, {3, 2}, {4, 4}, {5, 4}, {6, 6}};
    EXPECT_EQ(days.dayOf, dayOf);
}

// The distance goes from the first date to the second and counts changes of calendar day, not
// spans of 24 hours: 23:50 to 00:05 is fifteen minutes but gives 1, and going from 3 March back to
// 2 March gives -1.
TEST(MessageDays, DistanceCountsCalendarDays) {
    const auto lateYesterday = *qvoMessageDate("2024-03-01 23:50", kZone);
    const auto justAfterMidnight = *qvoMessageDate("2024-03-02 00:05", kZone);
    EXPECT_EQ(qvoMessageDayDistance(lateYesterday, justAfterMidnight), 1);
    EXPECT_EQ(qvoMessageDayDistance(*qvoMessageDate("2024-03-03 00:00", kZone), justAfterMidnight), -1);
    EXPECT_EQ(qvoMessageDayKey(lateYesterday), "2024-03-01");
}

// The cache key and the request write the same query differently: the key turns a blank into +,
// the request into %20. The search text is trimmed at both ends, and one made only of blanks adds
// no q at all, so it shares its cache entry with the unsearched list.
TEST(ContactsQuery, CacheKeysFollowThePageAndIgnoreBlankSearches) {
    const auto first = qvoContactsQuery("client", false, QString(), std::nullopt);
    EXPECT_EQ(qvoContactsCacheKey(first), "contacts:area=client&filter=all");
    EXPECT_EQ(qvoContactsCacheKey(qvoContactsQuery("client", false, QStringLiteral("  \t "), std::nullopt)),
              qvoContactsCacheKey(first));
    const auto second = qvoContactsQuery("client", true, QStringLiteral(" Awa Traoré "), std::string("c 25"));
    EXPECT_EQ(qvoContactsCacheKey(second), "contacts:area=client&filter=unread&q=Awa+Traor%C3%A9&before=c+25");
    // The request itself writes a blank as %20.
    EXPECT_EQ(qvoEncodeQuery(second), "area=client&filter=unread&q=Awa%20Traor%C3%A9&before=c%2025");
}

// The order is kept, so comparing the result also checks how the messages are sorted.
std::vector<std::int64_t> ids(const std::vector<json>& messages) {
    std::vector<std::int64_t> found;
    for (const auto& m : messages) {
        found.push_back(m["id"].get<std::int64_t>());
    }
    return found;
}

// Both ends are included, so run(1, 490) holds 490 messages. Messages with the same id are equal
// across runs, so an overlapping run brings no edits.
std::vector<json> run(std::int64_t from, std::int64_t to) {
    std::vector<json> messages;
    for (std::int64_t id = from; id <= to; ++id) {
        messages.push_back(message(id, "2024-03-01 10:00"));
    }
    return messages;
}

// Stands for a live protocol 2 answer with no further page, and also serves as the held thread
// state. Keys in extra replace the defaults; without them there are no cursors, deletions or read
// marks.
json answer(const std::vector<json>& items, json extra = json::object()) {
    json a = {{"items", items}, {"has_more", false}, {"sync_protocol", 2}, {"stale", false}};
    a.update(extra);
    return a;
}

// Both halves reach 520 messages, 20 over the limit. A newer load drops from the oldest end,
// leaving 21 to 520; an older page drops from the newest end, leaving 1 to 500, since the reader
// is scrolling that way.
TEST(ThreadMerge, KeepsTheNewestOrOldestFiveHundred) {
    const auto kept = run(1, 490);
    // has_more is true here and false in the answers below, so the checks on it show which side
    // the merge took it from: the held state for a newer load, the answer for an older page.
    const json held = answer({}, {{"next_after", "490"}, {"has_more", true}, {"next_before", "1"}});
    const auto newer = qvoMergeThread(kept, held, answer(run(491, 520)), false, false);
    ASSERT_EQ(newer.messages.size(), 500u);
    EXPECT_EQ(ids(newer.messages).front(), 21);
    EXPECT_EQ(ids(newer.messages).back(), 520);
    EXPECT_EQ(newer.newCount, 30);
    // A newer load keeps the held cursors of the oldest end.
    EXPECT_EQ(newer.thread["has_more"], true);
    EXPECT_EQ(newer.thread["next_before"], "1");

    const auto older = qvoMergeThread(run(31, 520), held, answer(run(1, 30)), false, true);
    ASSERT_EQ(older.messages.size(), 500u);
    EXPECT_EQ(ids(older.messages).front(), 1);
    EXPECT_EQ(ids(older.messages).back(), 500);
    EXPECT_EQ(older.thread["next_after"], "490"); // an older page keeps the newest cursor
    EXPECT_EQ(older.thread["has_more"], false);
}

TEST(ThreadMerge, FullAnswersDropWhatTheyNoLongerHold) {
    const auto kept = run(1, 10);
    // A full answer without items means the conversation is empty, so all ten kept messages go.
    EXPECT_TRUE(qvoMergeThread(kept, answer({}), answer({}), true, false).messages.empty());

    std::vector<json> items = run(5, 10);
    items.erase(items.begin() + 2); // 7 has gone on the server
    // The answer reaches back only to 5, so it says nothing about 1 to 4 and they stay. 7 lies
    // inside its range and is absent, so it is dropped.
    const auto merged = qvoMergeThread(kept, answer({}), answer(items), true, false);
    EXPECT_EQ(ids(merged.messages), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 8, 9, 10}));

    // An answer that is not full removes only the ids it lists; its empty items do not clear the
    // conversation as they did above.
    const auto deletions = qvoMergeThread(kept, answer({}), answer({}, {{"deleted_ids", {2, 3}}}), false, false);
    EXPECT_EQ(ids(deletions.messages), (std::vector<std::int64_t>{1, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(deletions.newCount, 0);
}

// Under protocol 1, read_through_id marks the user's own messages up to and including that id.
// Under protocol 2, the default of answer(), the same field marks nothing and only read_ids
// counts: 1 becomes read and 2 does not.
TEST(ThreadMerge, ReadMarksFollowTheProtocol) {
    const std::vector<json> kept = {message(1, "x", true), message(2, "x", true), message(3, "x", false)};
    const auto v1 =
        qvoMergeThread(kept, answer({}), answer({}, {{"sync_protocol", 1}, {"read_through_id", 2}}), false, false);
    EXPECT_EQ(v1.messages[0]["read"], true);
    EXPECT_EQ(v1.messages[1]["read"], true); // the id equal to read_through_id counts
    EXPECT_EQ(v1.messages[2]["read"], false);
    const auto v2 =
        qvoMergeThread(kept, answer({}), answer({}, {{"read_through_id", 2}, {"read_ids", {1}}}), false, false);
    EXPECT_EQ(v2.messages[0]["read"], true);
    EXPECT_EQ(v2.messages[1]["read"], false);
    // Neither input has local_cache, so the merge itself must write it as false.
    EXPECT_EQ(v2.thread["local_cache"], false);
}

// Whether a poll's answer leaves the conversation as it was (and so nothing is laid out or stored again).
struct MergeChange {
    const char* name;
    json answer;
    bool full;
    // Turns the held state into a stale local copy before the merge. Even an answer without news
    // then counts as a change, because it clears those flags.
    bool cachedCopyHeld;
    bool unchanged;
};

class ThreadMergeChange : public ::testing::TestWithParam<MergeChange> {};

TEST_P(ThreadMergeChange, OnlyAnAnswerThatBringsNothingChangesNothing) {
    const auto& row = GetParam();
    // The starting conversation comes from a real full merge onto nothing, so that held has the
    // very fields a merge writes. A state written by hand could differ in one of them and make
    // each row look changed.
    const auto first = qvoMergeThread({}, std::nullopt,
                                      answer(run(1, 10), {{"next_after", "10"}, {"checked_ids", {1, 2, 3}}}), true, false);
    json held = first.thread;
    if (row.cachedCopyHeld) {
        held["local_cache"] = true;
        held["stale"] = true;
    }
    const auto merged = qvoMergeThread(first.messages, held, row.answer, row.full, false);
    EXPECT_EQ(qvoMergeChangesNothing(first.messages, held, merged), row.unchanged);
}

// The rows with no change are an empty delta with the same cursor, a full poll of the same ten
// messages, and a check window that moves from 1-3 to 4-6. A cursor going from 10 to 12 is a
// change even without messages, since the next poll must start from it.
INSTANTIATE_TEST_SUITE_P(
    Polls, ThreadMergeChange,
    ::testing::Values(
        MergeChange{"AnEmptyDeltaPoll", answer({}, {{"next_after", "10"}}), false, false, true},
        MergeChange{"AFullPollOfTheSameMessages", answer(run(1, 10), {{"next_after", "10"}}), true, false, true},
        MergeChange{"ANewMessage", answer(run(11, 11), {{"next_after", "11"}}), false, false, false},
        MergeChange{"TheCheckWindowMovedOverUnchangedMessages",
                    answer({}, {{"next_after", "10"}, {"checked_ids", {4, 5, 6}}}), false, false, true},
        MergeChange{"AReadMark", answer({}, {{"next_after", "10"}, {"read_ids", {3}}}), false, false, false},
        MergeChange{"ADeletion", answer({}, {{"next_after", "10"}, {"deleted_ids", {2}}}), false, false, false},
        MergeChange{"AMovedCursor", answer({}, {{"next_after", "12"}}), false, false, false},
        MergeChange{"AStaleAnswer", answer({}, {{"next_after", "10"}, {"stale", true}}), false, false, false},
        MergeChange{"TheFirstLiveAnswerOverTheCachedCopy", answer({}, {{"next_after", "10"}}), false, true, false}),
    [](const ::testing::TestParamInfo<MergeChange>& row) { return std::string(row.param.name); });

// The in-place merge the screen uses gives what the plain merge gives, and says "changed" exactly when the plain
// merge changes something, whatever the answer does to the conversation.
struct InPlaceCase {
    const char* name;
    std::vector<json> kept;
    // Empty before the first answer has arrived.
    std::optional<json> held;
    json answer;
    // When true, kept messages missing from the range the answer covers are dropped.
    bool full;
    // When true, the limit trims the newest end instead of the oldest.
    bool older;
};

class ThreadApplyInPlace : public ::testing::TestWithParam<InPlaceCase> {};

// The plain merge is the reference, so a new row needs no expected result. The in-place call
// rewrites its first two arguments and therefore works on copies, leaving the row intact for the
// last check. That check fails on a change reported without need as well as on a missed one.
TEST_P(ThreadApplyInPlace, MatchesThePlainMerge) {
    const auto& row = GetParam();
    const auto expected = qvoMergeThread(row.kept, row.held, row.answer, row.full, row.older);
    std::vector<json> kept = row.kept;
    std::optional<json> held = row.held;
    const auto applied = qvoApplyThread(kept, held, row.answer, row.full, row.older);
    EXPECT_EQ(kept, expected.messages);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(*held, expected.thread);
    EXPECT_EQ(applied.newCount, expected.newCount);
    EXPECT_EQ(applied.changed, !qvoMergeChangesNothing(row.kept, row.held, expected));
}

// std::nullopt removes the read field altogether, a state message() cannot give because it writes
// true or false.
json withRead(json message, bool mine, std::optional<bool> read) {
    message["mine"] = mine;
    if (read) {
        message["read"] = *read;
    } else {
        message.erase("read");
    }
    return message;
}

// at is a position in the list, not a message id, and must be below its size: edited(run(9, 9), 0,
// ...) changes message 9.
std::vector<json> edited(std::vector<json> messages, std::size_t at, const char* text) {
    messages[at]["text"] = text;
    return messages;
}

// Gives the ids 1, 5, 3, 4, 2, 6, 3: out of order, and with 3 twice under different dates. The
// in-place merge must still agree with the plain one when the kept list is not sorted and unique.
std::vector<json> unordered() {
    auto messages = run(1, 6);
    std::swap(messages[1], messages[4]);
    messages.push_back(message(3, "2024-03-02 10:00"));
    return messages;
}

// An answer with items 8 to 10, next_after "10" and read_through_id 0 repeats what is held here,
// as the row for a full poll of the same newest messages does.
const json kHeld = answer(
    run(8, 10),
    {{"next_after", "10"}, {"has_more", true}, {"next_before", "1"}, {"local_cache", false}, {"read_through_id", 0}});

// The rows stress what an in-place edit could get wrong: id 12 twice in one answer with different
// dates and 11 after it, a deletion of 40 and a read mark for 9 that match no kept message, and
// 480 to 520 arriving over 1 to 490, which overlaps and passes the limit together. read_through_id
// comes both as a number and as the text "4".
INSTANTIATE_TEST_SUITE_P(
    Answers, ThreadApplyInPlace,
    ::testing::Values(
        InPlaceCase{"AnEmptyDelta", run(1, 10), kHeld, answer({}, {{"next_after", "10"}, {"read_through_id", 0}}),
                    false, false},
        InPlaceCase{"AFullPollOfTheSameNewest", run(1, 10), kHeld,
                    answer(run(8, 10), {{"next_after", "10"}, {"read_through_id", 0}}), true, false},
        InPlaceCase{"AnEditedMessage", run(1, 10), kHeld, answer(edited(run(9, 9), 0, "corrigé")), false, false},
        InPlaceCase{"NewMessagesTwiceInOneAnswer", run(1, 10), kHeld,
                    answer({message(12, "2024-03-01 11:00"), message(11, "x"), message(12, "2024-03-01 12:00")}), false,
                    false},
        InPlaceCase{"AFullAnswerMissingOne", run(1, 10), kHeld, answer({message(6, "x"), message(10, "x")}), true,
                    false},
        InPlaceCase{"AnEmptyFullAnswer", run(1, 10), kHeld, answer({}), true, false},
        InPlaceCase{"Deletions", run(1, 10), kHeld, answer({}, {{"deleted_ids", {2, 3, 40}}}), false, false},
        InPlaceCase{"ACheckWindowOverUnchangedMessages", run(1, 10), kHeld, answer({}, {{"checked_ids", {4, 5}}}),
                    false, false},
        InPlaceCase{"ACheckWindowOnTheFirstAnswer", {}, std::nullopt,
                    answer(run(1, 3), {{"checked_ids", {1}}, {"read_ids", {2}}}), true, false},
        InPlaceCase{"PastTheKeptLimit", run(1, 490), kHeld, answer(run(480, 520)), false, false},
        InPlaceCase{"AnOlderPagePastTheLimit", run(31, 520), kHeld, answer(run(1, 30)), false, true},
        InPlaceCase{"ReadMarksOfTheFirstProtocol",
                    {withRead(message(1, "x"), true, false), withRead(message(2, "x"), true, std::nullopt),
                     withRead(message(3, "x"), false, false), withRead(message(4, "x"), true, true)},
                    kHeld,
                    answer({}, {{"sync_protocol", 1}, {"read_through_id", "4"}}),
                    false,
                    false},
        InPlaceCase{"ReadMarksAlreadyThere",
                    {withRead(message(1, "x"), true, true), withRead(message(2, "x"), true, true)},
                    kHeld,
                    answer({}, {{"sync_protocol", 1}, {"read_through_id", 2}, {"read_ids", {1}}}),
                    false,
                    false},
        InPlaceCase{"ReadIdsOfTheSecondProtocol", run(1, 5), kHeld, answer({}, {{"read_ids", {2, 9}}}), false, false},
        InPlaceCase{"TheFirstAnswer", {}, std::nullopt, answer(run(1, 5), {{"next_after", "5"}}), true, false},
        InPlaceCase{"OverAHeldZeroCursor", run(1, 3), answer({}, {{"next_after", "0"}}),
                    answer({}, {{"next_after", "0"}}), false, false},
        InPlaceCase{"ACachedCopyMadeLive", run(1, 3), answer({}, {{"local_cache", true}, {"stale", true}}), answer({}),
                    false, false},
        InPlaceCase{"AMovedCursor", run(1, 10), kHeld, answer({}, {{"next_after", "12"}, {"read_through_id", 0}}),
                    false, false},
        InPlaceCase{"KeptOutOfOrder", unordered(), kHeld, answer(run(5, 6)), false, false}),
    [](const ::testing::TestParamInfo<InPlaceCase>& row) { return std::string(row.param.name); });

// The text lists the newest 25 ids, highest first, then a window of 25 that begins at offset in
// the ascending list. With 60 ids the first call gives 60 to 36, then 1 to 25, and moves offset to
// 25, so that repeated calls reach the older messages too.
TEST(KnownIds, SendsTheNewestAndARotatingWindow) {
    std::vector<std::int64_t> kept(60);
    std::iota(kept.begin(), kept.end(), 1);
    std::int64_t offset = 0;
    const auto first = qvoKnownIds(kept, offset);
    std::string expected;
    for (int id = 60; id >= 36; --id) {
        expected += std::to_string(id) + ",";
    }
    for (int id = 1; id <= 25; ++id) {
        expected += std::to_string(id) + (id == 25 ? "" : ",");
    }
    EXPECT_EQ(first, expected);
    EXPECT_EQ(offset, 25);
    // The window now spans 26 to 50, but only 26 to 35 are added; offset still moves by the full
    // 25.
    const auto second = qvoKnownIds(kept, offset);
    EXPECT_TRUE(second.ends_with(",26,27,28,29,30,31,32,33,34,35")); // 36.. are among the newest already
    EXPECT_EQ(offset, 50);
    // The window takes 51 to 60 and goes on with 1 to 15: 50 + 25 = 75, less the 60 ids, is 15.
    qvoKnownIds(kept, offset);
    EXPECT_EQ(offset, 15); // wraps round

    // With no ids there is nothing to rotate through, so offset must keep its value.
    std::int64_t untouched = 7;
    EXPECT_EQ(qvoKnownIds({}, untouched), "");
    EXPECT_EQ(untouched, 7);
    std::vector<std::int64_t> few = {4, 9};
    std::int64_t small = 0;
    // Both ids are among the newest, so the window has nothing to add and neither is sent twice.
    EXPECT_EQ(qvoKnownIds(few, small), "9,4");
}

TEST(PollDelay, BacksOffAfterFailuresAndSlowsWhenQuiet) {
    using std::chrono::seconds;
    // The second argument slows the polling only from 3 on: 2 still gives 5 seconds, 3 gives 10.
    EXPECT_EQ(qvoPollDelay(0, 0), seconds(5));
    EXPECT_EQ(qvoPollDelay(0, 2), seconds(5));
    EXPECT_EQ(qvoPollDelay(0, 3), seconds(10));
    // With the second argument at 5, the delay starts from the slower 10 seconds and doubles with
    // each error: 20, 40, 80. The fourth would be 160 and is held at 120, as is the fifth.
    const std::vector<seconds> backOff = {seconds(20), seconds(40), seconds(80), seconds(120), seconds(120)};
    for (std::int64_t errors = 1; errors <= 5; ++errors) {
        EXPECT_EQ(qvoPollDelay(errors, 5), backOff[static_cast<std::size_t>(errors - 1)]) << errors;
    }
}

} // namespace
} // namespace tlr
