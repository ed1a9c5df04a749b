#pragma once

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tlr {

// The marketplace store settings form without widgets: the values read from a checked store settings answer
// (`qvoStoreSettingsForm`), the field checks, the patch of the keys that changed since the form opened and the
// "store.save" request kept until its answer is final. The store editor draws it.

// One text value of the form: its key, label, character limit (0: none) and kind.
struct QvoStoreField {
    const char* key;
    const char* label;
    int limit;
    bool required;
    bool number;
    bool readOnly;
};
const std::vector<QvoStoreField>& qvoStoreFields();

// "^[0-9]{1,10}(?:[.,][0-9]{1,2})?$" on the text as typed (so spaces fail), ASCII digits only.
bool qvoStoreAmount(const QString& text);

// Whether a saved image URL may be fetched: https, no user information, and a host that is exactly one of
// `hosts`.
bool qvoStoreImageUrlAllowed(const QString& url, const QStringList& hosts);

class QvoStoreForm {
public:
    // `data` is a checked store settings answer. The chat is switched on: a shop whose chat is off opens changed.
    explicit QvoStoreForm(nlohmann::json data);

    const nlohmann::json& data() const { return _data; }
    const nlohmann::json& store() const { return _data.at("store"); }
    // The saved chat setting was off: the form shows why it opens changed.
    bool chatWasOff() const { return _chatWasOff; }

    QString field(const std::string& key) const;
    void setField(const std::string& key, const QString& text);
    bool flag(const std::string& key) const;
    void setFlag(const std::string& key, bool on);
    void setCategory(std::int64_t id);
    void setImage(bool banner, std::int64_t id);
    // A country chosen: the town or region and its list are emptied (the caller reads the new list).
    void setCountry(const QString& code);
    void setState(const QString& state);
    void setStates(std::vector<nlohmann::json> states) { _states = std::move(states); }

    std::int64_t categoryId() const { return _categoryId; }
    std::int64_t bannerId() const { return _bannerId; }
    std::int64_t avatarId() const { return _avatarId; }
    const QString& country() const { return _country; }
    const QString& state() const { return _state; }
    const std::vector<nlohmann::json>& states() const { return _states; }
    bool dirty() const { return _dirty; }

    // The form value and the changed part of it.
    nlohmann::json value() const;
    nlohmann::json patch() const;
    // Field messages (French) by key; empty when the form may be sent.
    std::map<std::string, QString> problems() const;
    // {"operation_id", "created_at", "revision", "patch"} from an identity `_operation` gave.
    nlohmann::json request(nlohmann::json identity) const;

private:
    nlohmann::json _data;
    std::map<std::string, QString> _fields;
    std::map<std::string, bool> _flags;
    std::int64_t _categoryId = 0;
    std::int64_t _bannerId = 0;
    std::int64_t _avatarId = 0;
    QString _country;
    QString _state;
    std::vector<nlohmann::json> _states;
    nlohmann::json _initial;
    bool _dirty = false;
    bool _chatWasOff = false;
};

} // namespace tlr
