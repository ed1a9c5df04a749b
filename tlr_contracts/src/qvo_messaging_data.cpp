#include "tlr_contracts/qvo_messaging_data.h"

#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_domain/json_member.h"

#include <set>
#include <utility>
#include <vector>

namespace tlr {
namespace {

using nlohmann::json;

const QvoRules& rules() {
    static const QvoRules instance("qvo_chat_response",
                                   "Les données de messagerie reçues sont invalides. Actualisez pour réessayer.");
    return instance;
}

bool present(const json& object, const char* key) {
    return !member(object, key).is_null();
}

std::vector<std::string> kindsOf(const std::string& area) {
    if (area == "client") {
        return {"client"};
    }
    if (area == "delivery") {
        return {"company", "platform"};
    }
    return {};
}

bool isKindOf(const std::string& area, const std::string& kind) {
    for (const auto& k : kindsOf(area)) {
        if (k == kind) {
            return true;
        }
    }
    return false;
}

void target(const std::string& area, const std::string& kind, const json& peer) {
    const auto& r = rules();
    const std::int64_t id = r.id(peer, true);
    r.require(qvoChatTarget(area, kind, id));
}

void avatarKey(const json& value) {
    const auto& r = rules();
    r.require(value.is_string());
    const auto& text = value.get_ref<const std::string&>();
    r.require(text.empty() || qvoIsHex64(std::string_view(text)));
}

const std::string& previewType(const json& value) {
    return rules().oneOf(value, {"text", "image", "audio", "product"});
}

void area(const json& value, const std::string& name) {
    const auto& r = rules();
    r.object(value);
    const bool authorized = r.boolean(member(value, "authorized"));
    const bool available = r.boolean(member(value, "available"));
    const bool canSend = r.boolean(member(value, "can_send"));
    r.require(!canSend || (authorized && available));
    const std::int64_t unread = r.count(member(value, "unread"));
    r.require(authorized || unread == 0);

    const json& newest = member(value, "newest_unread");
    if (!newest.is_null()) {
        r.object(newest);
        for (const auto& [kind, id] : newest.items()) {
            r.require(isKindOf(name, kind));
            r.count(id);
        }
    }
    const json& latest = member(value, "latest_unread");
    if (!latest.is_null()) {
        r.object(latest);
        r.require(latest.empty() || (authorized && available));
        for (const auto& [kind, contact] : latest.items()) {
            r.require(isKindOf(name, kind));
            r.object(contact);
            const json& k = member(contact, "kind");
            r.require(k.is_string() && k.get_ref<const std::string&>() == kind);
            target(name, kind, member(contact, "peer_id"));
            const std::int64_t id = r.id(member(contact, "id"));
            const json& newestOfKind = member(newest, kind.c_str());
            r.require(qvoIsInteger(newestOfKind) && newestOfKind.get<std::int64_t>() == id);
            r.text(member(contact, "name"), 320);
            r.text(member(contact, "preview"), 1000);
            previewType(member(contact, "preview_type"));
            if (present(contact, "avatar_key")) {
                avatarKey(member(contact, "avatar_key"));
            }
        }
    }
}

void cursor(const json& value) {
    const auto& r = rules();
    r.require(value.is_string());
    const auto& text = value.get_ref<const std::string&>();
    r.require(!text.empty() && text.size() <= 13);
    r.require(text == "0" || (text[0] >= '1' && text[0] <= '9'));
    for (char c : text) {
        r.require(c >= '0' && c <= '9');
    }
}

// The ids of an optional id list (empty when missing).
std::set<std::int64_t> idList(const json& value) {
    const auto& r = rules();
    std::set<std::int64_t> ids;
    if (value.is_null()) {
        return ids;
    }
    r.list(value, 50);
    for (const auto& id : value) {
        r.require(ids.insert(r.id(id)).second);
    }
    return ids;
}

void equalText(const json& value, const std::string& expected) {
    rules().require(value.is_string() && value.get_ref<const std::string&>() == expected);
}

} // namespace

bool qvoChatTarget(const std::string& area, const std::string& kind, std::int64_t peerId) noexcept {
    if (peerId < 0 || peerId > kQvoMaxId) {
        return false;
    }
    if (area == "client") {
        return kind == "client" && peerId >= 1;
    }
    if (area == "delivery") {
        return (kind == "company" && peerId >= 1) || (kind == "platform" && peerId == 0);
    }
    return false;
}

const json& qvoMessageCounts(const json& answer) {
    const auto& r = rules();
    r.object(answer);
    r.id(member(answer, "vendor_id"));
    const std::int64_t total = r.count(member(answer, "total"));
    if (present(answer, "sync_protocol")) {
        r.integer(member(answer, "sync_protocol"), 1, 2);
    }
    const json& areas = r.object(member(answer, "areas"));
    area(member(areas, "client"), "client");
    area(member(areas, "delivery"), "delivery");
    const std::int64_t sum = member(member(areas, "client"), "unread").get<std::int64_t>() +
                             member(member(areas, "delivery"), "unread").get<std::int64_t>();
    r.require(sum == total);
    return answer;
}

const json& qvoChatContacts(const json& answer, const std::string& expectedArea) {
    const auto& r = rules();
    r.object(answer);
    equalText(member(answer, "area"), expectedArea);
    r.require(!kindsOf(expectedArea).empty());
    r.id(member(answer, "vendor_id"));
    const json& items = r.list(member(answer, "items"), 25);
    std::set<std::pair<std::string, std::int64_t>> seen;
    for (const auto& contact : items) {
        r.object(contact);
        const json& kind = member(contact, "kind");
        r.require(kind.is_string());
        const auto& k = kind.get_ref<const std::string&>();
        target(expectedArea, k, member(contact, "peer_id"));
        r.text(member(contact, "name"), 320);
        r.text(member(contact, "preview"), 1000);
        if (present(contact, "preview_type")) {
            previewType(member(contact, "preview_type"));
        }
        r.text(member(contact, "last_at"), 64);
        if (present(contact, "avatar_key")) {
            avatarKey(member(contact, "avatar_key"));
        }
        r.count(member(contact, "unread"));
        r.require(seen.emplace(k, member(contact, "peer_id").get<std::int64_t>()).second);
    }
    if (present(answer, "next_before")) {
        r.text(member(answer, "next_before"), 100);
    }
    return answer;
}

const json& qvoChatMessage(const json& message) {
    const auto& r = rules();
    r.object(message);
    r.id(member(message, "id"));
    r.boolean(member(message, "mine"));
    r.boolean(member(message, "read"));
    r.boolean(member(message, "has_media"));
    r.oneOf(member(message, "type"), {"text", "image", "audio", "product"});
    r.text(member(message, "text"), 8000);
    r.text(member(message, "created_at"), 64);
    r.text(member(message, "mime"), 120);
    r.text(member(message, "product"), 400);
    return message;
}

const json& qvoChatThread(const json& answer, const std::string& expectedArea, const std::string& kind,
                          std::int64_t peerId) {
    const auto& r = rules();
    r.require(qvoChatTarget(expectedArea, kind, peerId));
    r.object(answer);
    equalText(member(answer, "area"), expectedArea);
    equalText(member(answer, "kind"), kind);
    const json& peer = member(answer, "peer_id");
    r.require(qvoIsInteger(peer) && peer.get<std::int64_t>() == peerId);
    r.id(member(answer, "vendor_id"));
    const json& items = r.list(member(answer, "items"), 50);
    std::int64_t last = 0;
    for (const auto& message : items) {
        qvoChatMessage(message);
        const std::int64_t id = member(message, "id").get<std::int64_t>();
        r.require(id > last);
        last = id;
    }
    r.boolean(member(answer, "has_more"));
    r.boolean(member(answer, "can_send"));
    r.boolean(member(answer, "can_delete"));
    r.boolean(member(answer, "can_upload"));
    r.count(member(answer, "read_through_id"));
    for (const char* key : {"next_before", "next_after"}) {
        if (present(answer, key)) {
            cursor(member(answer, key));
        }
    }
    const auto checked = idList(member(answer, "checked_ids"));
    const auto deleted = idList(member(answer, "deleted_ids"));
    const auto read = idList(member(answer, "read_ids"));
    if (member(answer, "checked_ids").is_array()) {
        for (const auto* ids : {&deleted, &read}) {
            for (const auto id : *ids) {
                r.require(checked.contains(id));
            }
        }
    }
    return answer;
}

const json& qvoStoredChatThread(const json& stored, const std::string& expectedArea, const std::string& kind,
                                std::int64_t peerId) {
    const auto& r = rules();
    r.object(stored);
    const json& items = r.list(member(stored, "items"), 500);
    json head = stored;
    auto& headItems = head["items"];
    if (headItems.size() > 50) {
        headItems.erase(headItems.begin() + 50, headItems.end());
    }
    qvoChatThread(head, expectedArea, kind, peerId);
    std::int64_t last = 0;
    for (const auto& message : items) {
        qvoChatMessage(message);
        const std::int64_t id = member(message, "id").get<std::int64_t>();
        r.require(id > last);
        last = id;
    }
    return stored;
}

} // namespace tlr
