#pragma once

#include <string>
#include <string_view>

namespace tlr::sim {

// Lower-case hex SHA-256 of the DER bytes of the first certificate of a PEM file: the register's pin.
std::string certificateFingerprint(const std::string& certPath);

// Salted PBKDF2-HMAC-SHA256 of a password, as "iterations$salt_hex$hash_hex".
std::string hashPassword(std::string_view password);
bool checkPassword(std::string_view password, std::string_view stored);

// A random text of `length` characters from an alphabet without look-alike characters.
std::string readableSecret(std::size_t length);

} // namespace tlr::sim
