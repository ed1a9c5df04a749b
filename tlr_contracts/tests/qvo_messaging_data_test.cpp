// The messaging answer validators: each row breaks one rule of a valid answer (or stretches one to its limit)
// and says whether the answer must still pass.

#include "test_support/printers.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_messaging_data.h"
#include "tlr_domain/domain_error.h"

#include <gtest/gtest.h>

#include <functional>

using nlohmann::json;
using namespace tlr;

namespace {

// Has the form that qvoIsHex64 accepts: 64 lower-case hex digits. The upperCaseAvatarKey row shows
// that capitals are refused.
const std::string kAvatar(64, 'c');

// The passing counts answer. Its numbers depend on each other, so an edit to one often needs an
// edit to another: total 5 is the client's 3 unread plus delivery's 2, and each latest_unread id
// equals the newest_unread id of the same kind, 41 for client and 10 for platform. The company has
// a newest id but no latest entry, and the platform entry has no avatar_key; both are accepted.
json counts() {
    return json{{"vendor_id", 7},
                {"total", 5},
                {"sync_protocol", 2},
                {"cache_binding", std::string(64, 'a')},
                {"areas",
                 {{"client",
                   {{"authorized", true},
                    {"available", true},
                    {"can_send", true},
                    {"unread", 3},
                    {"newest_unread", {{"client", 41}}},
                    {"latest_unread",
                     {{"client",
                       {{"id", 41},
                        {"kind", "client"},
                        {"peer_id", 12},
                        {"name", "Awa"},
                        {"preview", "Bonjour"},
                        {"preview_type", "text"},
                        {"avatar_key", kAvatar}}}}}}},
                  {"delivery",
                   {{"authorized", true},
                    {"available", true},
                    {"can_send", false},
                    {"unread", 2},
                    {"newest_unread", {{"company", 9}, {"platform", 10}}},
                    {"latest_unread",
                     {{"platform",
                       {{"id", 10},
                        {"kind", "platform"},
                        {"peer_id", 0},
                        {"name", "Plateforme"},
                        {"preview", ""},
                        {"preview_type", "image"}}}}}}}}}};
}

json contact(std::int64_t peer, const char* kind = "company") {
    return {{"kind", kind},           {"peer_id", peer},
            {"name", "Transports"},   {"preview", "ok"},
            {"preview_type", "text"}, {"last_at", "2026-12-01T10:00:00Z"},
            {"avatar_key", ""},       {"unread", 0}};
}

// Peers run from 1 to n, all of kind company, so no pair of kind and peer repeats until a row
// makes one.
json contacts(int n = 2) {
    json items = json::array();
    for (int i = 1; i <= n; ++i) {
        items.push_back(contact(i));
    }
    return {{"area", "delivery"}, {"vendor_id", 7}, {"items", items}, {"next_before", "abc"}};
}

json message(std::int64_t id) {
    return {{"id", id},
            {"mine", false},
            {"read", true},
            {"has_media", false},
            {"type", "text"},
            {"text", "Oui"},
            {"created_at", "2026-12-01"},
            {"mime", ""},
            {"product", ""}};
}

// Message ids are 10, 20, 30 and so on, in the rising order that the validator demands. The
// cursors, read_through_id and the three id lists stay the same whatever n is. Both deleted id 20
// and read id 10 are among the checked ids 10 and 20, which the passing answer needs.
json thread(int n = 3) {
    json items = json::array();
    for (int i = 1; i <= n; ++i) {
        items.push_back(message(i * 10));
    }
    return {{"area", "client"},        {"kind", "client"},      {"peer_id", 12},       {"vendor_id", 7},
            {"items", items},          {"has_more", false},     {"can_send", true},    {"can_delete", true},
            {"can_upload", true},      {"read_through_id", 30}, {"next_before", "10"}, {"next_after", "0"},
            {"checked_ids", {10, 20}}, {"deleted_ids", {20}},   {"read_ids", {10}}};
}

// make builds the answer inside the test body. counts can be given by name, but contacts and
// thread need a lambda round them: their default argument is not part of the function type, so
// they can't be called without arguments through std::function.
struct Row {
    const char* name;
    std::function<json()> make;
    bool passes;
};

std::string rowName(const testing::TestParamInfo<Row>& row) {
    return row.param.name;
}

// gtest finds this through the namespace of Row and uses it when it prints a parameter. Without it
// a failure would show the raw bytes of the struct instead of the row's name.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// The messaging validators share one code, one message and no retry, so a refusal is checked here
// in full. Since each rule fails alike, a row proves its own rule only if the rest of its answer
// is valid.
void expectRefused(const std::function<void()>& run) {
    try {
        run();
        ADD_FAILURE() << "accepted";
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), "qvo_chat_response");
        EXPECT_EQ(e.message(), "Les données de messagerie reçues sont invalides. Actualisez pour réessayer.");
        EXPECT_FALSE(e.retryable());
    }
}

// value is a copy, and edit must take it by reference, or its changes would be lost before the
// return.
template <typename F> json edited(json value, F&& edit) {
    edit(value);
    return value;
}

} // namespace

class CountsRows : public testing::TestWithParam<Row> {};

TEST_P(CountsRows, Validate) {
    // Held in a named variable because the accepted case compares addresses: the validator must
    // hand back a reference to this very object and not a copy.
    const json answer = GetParam().make();
    if (GetParam().passes) {
        EXPECT_EQ(&qvoMessageCounts(answer), &answer);
    } else {
        expectRefused([&] { qvoMessageCounts(answer); });
    }
}

// A count must be a JSON integer: floatTotal sends 5.0, equal to the right sum, and is still
// refused. Each area also has its own kinds, so a company entry under client is refused. Rows that
// touch linked values correct the others by hand, so that one broken rule is left.
INSTANTIATE_TEST_SUITE_P(
    Counts, CountsRows,
    testing::Values(
        Row{"valid", counts, true},
        Row{"contextWithoutOptionalMembers",
            [] {
                // The two unread maps go together. Removing newest_unread alone would leave latest
                // entries without a newest id of their kind, which is refused in a row below.
                return edited(counts(), [](json& c) {
                    c.erase("sync_protocol");
                    for (auto* a : {"client", "delivery"}) {
                        c["areas"][a].erase("newest_unread");
                        c["areas"][a].erase("latest_unread");
                    }
                });
            },
            true},
        Row{"totalIsNotTheSum", [] { return edited(counts(), [](json& c) { c["total"] = 4; }); }, false},
        Row{"floatTotal", [] { return edited(counts(), [](json& c) { c["total"] = 5.0; }); }, false},
        Row{"syncProtocol3", [] { return edited(counts(), [](json& c) { c["sync_protocol"] = 3; }); }, false},
        Row{"vendorZero", [] { return edited(counts(), [](json& c) { c["vendor_id"] = 0; }); }, false},
        Row{"unauthorizedWithUnread",
            [] {
                // Three unread here plus the client's 3 make 6, so total is raised to match. The
                // sum rule holds, and the unread count of an unauthorised area is what remains
                // wrong.
                return edited(counts(), [](json& c) {
                    auto& d = c["areas"]["delivery"];
                    d = {{"authorized", false}, {"available", false}, {"can_send", false}, {"unread", 3}};
                    c["total"] = 6;
                });
            },
            false},
        Row{"unavailableCanSend",
            [] {
                // can_send stays true while available turns false. latest_unread is removed
                // because it is refused on its own in an unavailable area, as
                // latestWhileUnavailable shows.
                return edited(counts(), [](json& c) {
                    c["areas"]["client"]["available"] = false;
                    c["areas"]["client"].erase("latest_unread");
                });
            },
            false},
        Row{"latestIdIsNotNewest",
            [] { return edited(counts(), [](json& c) { c["areas"]["client"]["newest_unread"]["client"] = 42; }); },
            false},
        Row{"latestWithoutNewestOfItsKind",
            [] { return edited(counts(), [](json& c) { c["areas"]["delivery"]["newest_unread"].erase("platform"); }); },
            false},
        Row{"platformPeerNotZero",
            [] {
                return edited(counts(),
                              [](json& c) { c["areas"]["delivery"]["latest_unread"]["platform"]["peer_id"] = 1; });
            },
            false},
        Row{"companyPeerZero",
            [] {
                // Starts from the platform entry and corrects its kind and its id, 9 being the
                // newest company id. What is left wrong is the peer_id of 0, which suits a
                // platform but not a company.
                return edited(counts(), [](json& c) {
                    auto& d = c["areas"]["delivery"];
                    d["latest_unread"]["company"] = d["latest_unread"]["platform"];
                    d["latest_unread"]["company"]["kind"] = "company";
                    d["latest_unread"]["company"]["id"] = 9;
                });
            },
            false},
        Row{"kindOfTheOtherArea",
            [] { return edited(counts(), [](json& c) { c["areas"]["client"]["newest_unread"]["company"] = 1; }); },
            false},
        Row{"name320",
            [] {
                // Length is counted in UTF-16 units: 318 letters plus one unit each for the two
                // last characters make 320, the limit. The same text takes 323 bytes in UTF-8, so
                // a limit in bytes would refuse it.
                return edited(counts(), [](json& c) {
                    c["areas"]["client"]["latest_unread"]["client"]["name"] = std::string(318, 'a') + "é€";
                });
            },
            true},
        Row{"name321",
            [] {
                // The emoji takes two UTF-16 units, so 319 plus 2 make 321. Counted as characters
                // it would be 320 and pass, so this row and the one before it pin down the unit.
                return edited(counts(), [](json& c) {
                    c["areas"]["client"]["latest_unread"]["client"]["name"] = std::string(319, 'a') + "😀";
                });
            },
            false},
        Row{"preview1000",
            [] {
                return edited(counts(), [](json& c) {
                    c["areas"]["client"]["latest_unread"]["client"]["preview"] = std::string(1000, 'p');
                });
            },
            true},
        Row{"preview1001",
            [] {
                return edited(counts(), [](json& c) {
                    c["areas"]["client"]["latest_unread"]["client"]["preview"] = std::string(1001, 'p');
                });
            },
            false},
        Row{"upperCaseAvatarKey",
            [] {
                return edited(counts(), [](json& c) {
                    c["areas"]["client"]["latest_unread"]["client"]["avatar_key"] = std::string(64, 'C');
                });
            },
            false},
        Row{"latestWhileUnavailable",
            [] { return edited(counts(), [](json& c) { c["areas"]["delivery"]["available"] = false; }); }, false}),
    rowName);

class ContactsRows : public testing::TestWithParam<Row> {};

TEST_P(ContactsRows, Validate) {
    // The area is passed to the validator as well as being part of the answer, and the two must
    // match; the otherArea row sends client where delivery was asked for.
    const json answer = GetParam().make();
    if (GetParam().passes) {
        EXPECT_EQ(&qvoChatContacts(answer, "delivery"), &answer);
    } else {
        expectRefused([&] { qvoChatContacts(answer, "delivery"); });
    }
}

// A page holds up to 25 contacts, and next_before up to 100 characters. repeatedKindAndPeer gives
// the second company the first one's peer, 1. An avatar_key may be an empty string or null, but a
// number is refused.
INSTANTIATE_TEST_SUITE_P(
    Contacts, ContactsRows,
    testing::Values(
        Row{"valid", [] { return contacts(); }, true}, Row{"twentyFive", [] { return contacts(25); }, true},
        Row{"twentySix", [] { return contacts(26); }, false},
        Row{"otherArea", [] { return edited(contacts(), [](json& c) { c["area"] = "client"; }); }, false},
        Row{"repeatedKindAndPeer", [] { return edited(contacts(), [](json& c) { c["items"][1]["peer_id"] = 1; }); },
            false},
        Row{"samePeerOtherKind",
            [] { return edited(contacts(), [](json& c) { c["items"].push_back(contact(0, "platform")); }); }, true},
        Row{"nextBefore100",
            [] { return edited(contacts(), [](json& c) { c["next_before"] = std::string(100, 'x'); }); }, true},
        Row{"nextBefore101",
            [] { return edited(contacts(), [](json& c) { c["next_before"] = std::string(101, 'x'); }); }, false},
        Row{"avatarKeyNotText", [] { return edited(contacts(), [](json& c) { c["items"][0]["avatar_key"] = 5; }); },
            false},
        Row{"avatarKeyNull", [] { return edited(contacts(), [](json& c) { c["items"][0]["avatar_key"] = nullptr; }); },
            true}),
    rowName);

class ThreadRows : public testing::TestWithParam<Row> {};

TEST_P(ThreadRows, Validate) {
    // The last three arguments name the conversation that was asked for. An answer about another
    // one is refused even if it is valid in itself, as the otherPeer row shows with 13 in place of
    // 12.
    const json answer = GetParam().make();
    if (GetParam().passes) {
        EXPECT_EQ(&qvoChatThread(answer, "client", "client", 12), &answer);
    } else {
        expectRefused([&] { qvoChatThread(answer, "client", "client", 12); });
    }
}

// Ids must rise strictly, so 10, 20, 20 is refused, and so is a first id of 0. A cursor is a
// number written as text: "0" is accepted, "01" is not, and 13 digits pass where 14 fail. A page
// holds up to 50 messages here, against 500 in a stored thread.
INSTANTIATE_TEST_SUITE_P(
    Thread, ThreadRows,
    testing::Values(
        Row{"valid", [] { return thread(); }, true}, Row{"fifty", [] { return thread(50); }, true},
        Row{"fiftyOne", [] { return thread(51); }, false},
        Row{"idsNotAscending", [] { return edited(thread(), [](json& page) { page["items"][2]["id"] = 20; }); }, false},
        Row{"firstIdZero", [] { return edited(thread(), [](json& page) { page["items"][0]["id"] = 0; }); }, false},
        Row{"otherPeer", [] { return edited(thread(), [](json& page) { page["peer_id"] = 13; }); }, false},
        Row{"cursorZero", [] { return edited(thread(), [](json& page) { page["next_after"] = "0"; }); }, true},
        Row{"cursorLeadingZero", [] { return edited(thread(), [](json& page) { page["next_after"] = "01"; }); }, false},
        Row{"cursorThirteenDigits",
            [] { return edited(thread(), [](json& page) { page["next_after"] = "9999999999999"; }); }, true},
        Row{"cursorFourteenDigits",
            [] { return edited(thread(), [](json& page) { page["next_after"] = "10000000000000"; }); }, false},
        Row{"readIdOutsideChecked", [] { return edited(thread(), [](json& page) { page["read_ids"] = {30}; }); },
            false},
        Row{"deletedIdOutsideChecked", [] { return edited(thread(), [](json& page) { page["deleted_ids"] = {30}; }); },
            false},
        Row{"readIdsWithoutChecked",
            [] {
                // The rule that read ids must be among the checked ones applies only when
                // checked_ids is there. With it removed, 30 and 40 pass, though 30 was refused in
                // a row above.
                return edited(thread(), [](json& page) {
                    page.erase("checked_ids");
                    page["read_ids"] = {30, 40};
                });
            },
            true},
        Row{"repeatedReadId", [] { return edited(thread(), [](json& page) {
                                       // The repeated id is in checked_ids. The edit also takes 20
                                       // out of that list, while deleted_ids still names it.
                                       page["checked_ids"] = {10, 10};
                                   }); },
            false},
        Row{"messageTextTooLong",
            [] { return edited(thread(), [](json& page) { page["items"][0]["text"] = std::string(8001, 't'); }); },
            false},
        Row{"messageTypeUnknown",
            [] { return edited(thread(), [](json& page) { page["items"][0]["type"] = "video"; }); }, false},
        Row{"hasMediaNotBool", [] { return edited(thread(), [](json& page) { page["items"][0]["has_media"] = 1; }); },
            false}),
    rowName);

// Which peer is possible depends on the kind: a platform has exactly peer 0, while a client or a
// company can't have 0. qvoChatTarget answers this with a bool, and qvoChatThread throws for the
// same kind of target.
TEST(QvoChatThread, AnImpossibleTargetIsRefusedBeforeTheAnswerIsRead) {
    const json page = thread();
    expectRefused([&] { qvoChatThread(page, "client", "client", 0); });
    expectRefused([&] { qvoChatThread(page, "delivery", "platform", 1); });
    EXPECT_TRUE(qvoChatTarget("delivery", "platform", 0));
    EXPECT_FALSE(qvoChatTarget("delivery", "company", 0));
}

// A stored thread may hold ten times as many messages as one answer. It passes here without the
// three id lists, so they are not required.
TEST(QvoStoredChatThread, FiveHundredMessagesKeepTheirOrderAndEveryMessageIsChecked) {
    json stored = thread(500);
    stored.erase("checked_ids");
    stored.erase("deleted_ids");
    stored.erase("read_ids");
    EXPECT_EQ(&qvoStoredChatThread(stored, "client", "client", 12), &stored);
    EXPECT_EQ(stored["items"].size(), 500u);

    json tooMany = thread(501);
    expectRefused([&] { qvoStoredChatThread(tooMany, "client", "client", 12); });

    // Index 50 is the 51st message, the first one past the size of a single answer. This would
    // catch a check that stops after 50.
    json broken51st = stored;
    broken51st["items"][50]["mine"] = "no";
    expectRefused([&] { qvoStoredChatThread(broken51st, "client", "client", 12); });

    json descending = stored;
    // Index 300 held id 3010, after 3000. An id of 5 breaks the rising order far behind the first
    // messages.
    descending["items"][300]["id"] = 5;
    expectRefused([&] { qvoStoredChatThread(descending, "client", "client", 12); });
}

// The rules object carries the code and message it was built with, so other validators can share
// the checks and still fail with errors of their own.
TEST(QvoJsonRules, FailWithTheCallersCode) {
    const QvoRules rules("qvo_delivery_response", "Réponse invalide.");
    try {
        rules.id(json(1.5));
        ADD_FAILURE();
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), "qvo_delivery_response");
        EXPECT_EQ(e.message(), "Réponse invalide.");
    }
    // The second argument allows zero, the value that a platform peer has.
    EXPECT_EQ(rules.id(json(0), true), 0);
    // The upper bound is included: kQvoMaxId itself passes and one more throws.
    EXPECT_EQ(rules.count(json(kQvoMaxId)), kQvoMaxId);
    EXPECT_THROW(rules.count(json(kQvoMaxId + 1)), DomainError);
    EXPECT_THROW(rules.count(json(-1)), DomainError);
    // This number fits in an unsigned 64-bit integer but not in a signed one, where a plain cast
    // would turn it negative. It has to be refused as too large before any such conversion.
    EXPECT_THROW(rules.count(json(std::uint64_t{18'000'000'000'000'000'000u})), DomainError);
    // The stored JSON type decides, not the value: 2.0 is a floating-point number even though it
    // has no fraction.
    EXPECT_FALSE(qvoIsInteger(json(2.0)));
    EXPECT_TRUE(qvoIsHex64(json(std::string(64, 'f'))));
    // One digit short, and on the next line the right length with a letter outside a to f: both
    // the length and the characters are checked.
    EXPECT_FALSE(qvoIsHex64(json(std::string(63, 'f'))));
    EXPECT_FALSE(qvoIsHex64(json(std::string(64, 'g'))));
    // Four UTF-8 bytes, two UTF-16 units.
    EXPECT_TRUE(qvoTextFits(json("😀"), 2));
    EXPECT_FALSE(qvoTextFits(json("😀"), 1));
    // Null is not text, so it doesn't fit however large the limit is.
    EXPECT_FALSE(qvoTextFits(json(nullptr), 10));
}
