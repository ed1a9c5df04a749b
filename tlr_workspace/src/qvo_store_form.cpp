/*
 * Holds the editable settings of a shop and turns the edits into a save request that carries just
 * the differences. The constructor spreads the received store over texts, flags, ids and address
 * parts and takes a snapshot with value(); the setters change that state and mark it dirty.
 * patch() calls value() again and compares it with the snapshot, so the trimming and comma
 * replacement done there apply to both sides and never count as an edit. problems() checks the
 * texts against the field table, and request() joins the patch with the revision that was loaded.
 */
#include "tlr_workspace/qvo_store_form.h"

#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

#include <QRegularExpression>
#include <QUrl>

namespace tlr {

namespace {

using nlohmann::json;

QString textOf(const json& value) {
    return value.is_string() ? toQString(value.get<std::string>()) : QString();
}

// An object whose id is null gives 0.
std::int64_t idOf(const json& object) {
    const json& id = member(object, "id");
    return id.is_null() ? 0 : qvoIntegerPart(id);
}

// Where each text value comes from in "store".
const char* sourceOf(const std::string& key) {
    if (key == "city" || key == "street_1" || key == "street_2" || key == "zip") {
        return "address";
    }
    if (key == "find_address" || key == "location") {
        return "map";
    }
    // Null means the value lies directly in the store object, not in one of its nested objects.
    if (key == "store_name" || key == "phone") {
        return nullptr;
    }
    return "options";
}

// Amounts may be typed with a decimal comma, and are sent with a point: " 12,50 " becomes "12.50".
QString sentOption(const QString& text) {
    QString copy = text.trimmed();
    copy.replace(QLatin1Char(','), QLatin1Char('.'));
    return copy;
}

} // namespace

// The keys are also the member names read from the received store and the keys of the text map, so
// renaming one changes what is loaded. find_address and location are loaded from the map object
// but left out of value(), so they are never part of a patch.
const std::vector<QvoStoreField>& qvoStoreFields() {
    static const std::vector<QvoStoreField> fields{
        {"store_name", TLR_TR("Nom du magasin"), 100, true, false, false},
        {"phone", TLR_TR("Téléphone du magasin"), 50, false, false, false},
        {"city", TLR_TR("Secteur / quartier"), 200, false, false, false},
        {"street_1", TLR_TR("Adresse"), 200, false, false, false},
        {"street_2", TLR_TR("Complément d’adresse"), 200, false, false, false},
        {"zip", TLR_TR("Code postal"), 30, false, false, false},
        {"find_address", TLR_TR("Adresse de localisation"), 0, false, false, true},
        {"location", TLR_TR("Latitude, longitude"), 0, false, false, true},
        {"setting_minimum_order_amount", TLR_TR("Montant minimum pour la remise"), 0, false, true, false},
        {"setting_order_percentage", TLR_TR("Remise sur commande (%)"), 0, false, true, false},
        {"whatsapp_number", TLR_TR("Numéro WhatsApp (facultatif)"), 50, false, false, false},
        {"min_cart_amount", TLR_TR("Montant minimum du panier"), 0, false, true, false},
        {"max_cart_amount", TLR_TR("Montant maximum du panier"), 0, false, true, false}};
    return fields;
}

// One to ten digits, then optionally a point or comma with one or two decimals: "12,5" passes,
// while "-1", ".5" and "1.234" do not.
bool qvoStoreAmount(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{1,10}(?:[.,][0-9]{1,2})?$"));
    return pattern.match(text).hasMatch();
}

bool qvoStoreImageUrlAllowed(const QString& url, const QStringList& hosts) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme() != QStringLiteral("https") || !parsed.userInfo().isEmpty() ||
        parsed.host().isEmpty()) {
        return false;
    }
    // The host must equal a listed one as a whole, so a subdomain of a listed host is refused.
    // QUrl gives the host in lower case, which the list has to match.
    return hosts.contains(parsed.host());
}

// Fails when the answer has no store object. The address, map and options go through
// qvoOptionalObject first, before their members are read.
QvoStoreForm::QvoStoreForm(json data) : _data(std::move(data)) {
    const json& s = member(_data, "store");
    if (!s.is_object()) {
        throw DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
    }
    const json& address = qvoOptionalObject(member(s, "address"));
    const json& map = qvoOptionalObject(member(s, "map"));
    const json& options = qvoOptionalObject(member(s, "options"));
    for (const QvoStoreField& f : qvoStoreFields()) {
        const char* source = sourceOf(f.key);
        const json& from = source == nullptr                  ? s
                           : std::string(source) == "address" ? address
                           : std::string(source) == "map"     ? map
                                                              : options;
        _fields[f.key] = textOf(member(from, f.key));
    }
    // A flag is on just for a JSON true; a missing member, a number or a text counts as off.
    _flags["show_email"] = member(s, "show_email") == true;
    for (const char* key : {"remove_add_to_cart_button", "show_min_order_discount", "live_chat"}) {
        _flags[key] = member(options, key) == true;
    }
    _categoryId = idOf(qvoOptionalObject(member(s, "store_category")));
    _bannerId = idOf(qvoOptionalObject(member(s, "banner")));
    _avatarId = idOf(qvoOptionalObject(member(s, "avatar")));
    _country = textOf(member(address, "country"));
    _state = textOf(member(address, "state"));
    const json& states = member(qvoOptionalObject(member(_data, "selectors")), "states");
    if (states.is_array()) {
        for (const json& entry : states) {
            if (entry.is_object()) {
                _states.push_back(entry);
            }
        }
    }
    // The snapshot has to be taken before live_chat is forced on. Taken afterwards, it would
    // already hold true, and patch() would find no difference to send.
    _initial = value();
    // The marketplace chat is always on for a shop the register manages: a shop whose chat is off opens changed,
    // and its first save switches it on.
    _flags["live_chat"] = true;
    _chatWasOff = member(options, "live_chat") != true;
    _dirty = _chatWasOff;
}

QString QvoStoreForm::field(const std::string& key) const {
    const auto found = _fields.find(key);
    return found == _fields.end() ? QString() : found->second;
}

void QvoStoreForm::setField(const std::string& key, const QString& text) {
    // An unknown key is ignored, and setting the same text again does not make the form dirty.
    if (_fields.contains(key) && _fields[key] != text) {
        _fields[key] = text;
        _dirty = true;
    }
}

bool QvoStoreForm::flag(const std::string& key) const {
    const auto found = _flags.find(key);
    return found != _flags.end() && found->second;
}

void QvoStoreForm::setFlag(const std::string& key, bool on) {
    // The chat stays as the constructor set it, so a request to change it is dropped without
    // marking the form dirty.
    if (key == "live_chat") {
        return;
    }
    _flags[key] = on;
    _dirty = true;
}

void QvoStoreForm::setCategory(std::int64_t id) {
    _categoryId = id;
    _dirty = true;
}

void QvoStoreForm::setImage(bool banner, std::int64_t id) {
    (banner ? _bannerId : _avatarId) = id;
    _dirty = true;
}

// The state and the list of states belong to the former country, so both are emptied; otherwise
// the old state would be sent with the new country.
void QvoStoreForm::setCountry(const QString& code) {
    _country = code;
    _state.clear();
    _states.clear();
    _dirty = true;
}

void QvoStoreForm::setState(const QString& state) {
    _state = state;
    _dirty = true;
}

// Builds the whole form in the shape that is sent. The snapshot and the later comparison both come
// from here, so a member added here is compared and sent without a change in patch().
json QvoStoreForm::value() const {
    json out = json::object();
    out["store_name"] = toUtf8(field("store_name").trimmed());
    out["phone"] = toUtf8(field("phone").trimmed());
    out["show_email"] = flag("show_email");
    json address = json::object();
    for (const char* key : {"street_1", "street_2", "city", "zip"}) {
        address[key] = toUtf8(field(key).trimmed());
    }
    address["country"] = toUtf8(_country);
    address["state"] = toUtf8(_state);
    out["address"] = address;
    json options = json::object();
    for (const char* key : {"remove_add_to_cart_button", "show_min_order_discount", "live_chat"}) {
        options[key] = flag(key);
    }
    for (const char* key : {"setting_minimum_order_amount", "setting_order_percentage", "whatsapp_number",
                            "min_cart_amount", "max_cart_amount"}) {
        options[key] = toUtf8(sentOption(field(key)));
    }
    out["options"] = options;
    out["store_category_id"] = _categoryId;
    out["banner_id"] = _bannerId;
    out["avatar_id"] = _avatarId;
    return out;
}

// Compares two levels deep: editing just the zip gives {"address": {"zip": "..."}}, without the
// other address parts. An edit that was undone leaves the patch empty, although the dirty mark
// stays.
json QvoStoreForm::patch() const {
    const json now = value();
    json out = json::object();
    for (auto it = now.begin(); it != now.end(); ++it) {
        const json& before = member(_initial, it.key().c_str());
        if (it.value().is_object()) {
            json changed = json::object();
            for (auto inner = it.value().begin(); inner != it.value().end(); ++inner) {
                if (inner.value() != member(before, inner.key().c_str())) {
                    changed[inner.key()] = inner.value();
                }
            }
            // A nested object without differences is left out entirely, not sent as an empty
            // object.
            if (!changed.empty()) {
                out[it.key()] = changed;
            }
        } else if (it.value() != before) {
            out[it.key()] = it.value();
        }
    }
    return out;
}

// Gives one message per field key, and an empty map when nothing is wrong. A required text made of
// spaces counts as missing, while an amount left empty passes.
std::map<std::string, QString> QvoStoreForm::problems() const {
    std::map<std::string, QString> out;
    for (const QvoStoreField& f : qvoStoreFields()) {
        const QString text = field(f.key);
        if (f.required && text.trimmed().isEmpty()) {
            out[f.key] = QString::fromUtf8(TLR_TR("Ce champ est obligatoire."));
        } else if (f.number && !text.isEmpty() && !qvoStoreAmount(text)) {
            out[f.key] = QString::fromUtf8(TLR_TR("Saisissez un nombre positif."));
        }
    }
    return out;
}

json QvoStoreForm::request(json identity) const {
    // The revision goes back as it was loaded with the data the patch was computed from. Other
    // members of identity are kept.
    identity["revision"] = member(_data, "revision");
    identity["patch"] = patch();
    return identity;
}

} // namespace tlr
