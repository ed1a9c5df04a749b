#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>

namespace tlr {

// Reads a JSON value that must be an object when present. Null, an empty list and an empty object give one
// shared, read-only empty object; an object is returned as it is (the same object, not a copy); anything
// else fails "invalid_json". The result may refer to `value`: keep `value` alive while using it, and copy
// the result before changing it.
const nlohmann::json& qvoOptionalObject(const nlohmann::json& value);

// The marketplace store settings as the store editor shows them: the answer of "store-settings" or the data of
// an applied "store.save". Returns a new object whose "store" has its six object members ("address", "map",
// "options", "store_category", "banner", "avatar") as objects and whose "selectors" has its three lists
// ("countries", "states", "store_categories") present and holding only objects; other keys pass unchanged.
// A wrong shape fails "invalid_json"; a wrong value "qvo_store_response" ("Les paramètres du magasin reçus
// sont invalides. Rechargez pour réessayer."). Neither is retryable; the input is not changed.
nlohmann::json qvoStoreSettingsForm(const nlohmann::json& value);

// An id the marketplace sends as a number, read as its integer part: a JSON integer, or a finite number within
// ±2^53 truncated toward zero. Anything else (a text, a non-finite or larger number, an integer beyond 64 bits)
// fails "invalid_json", never converting a value a 64-bit integer cannot hold.
std::int64_t qvoIntegerPart(const nlohmann::json& value);

} // namespace tlr
