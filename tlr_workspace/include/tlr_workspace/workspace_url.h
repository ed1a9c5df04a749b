#pragma once

#include <QString>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tlr {

// Query parameters in the order they are sent.
using QvoQuery = std::vector<std::pair<std::string, std::string>>;

// The query as URI parameters in the caller's order: keys and values in UTF-8, every byte but the unreserved
// characters (letters, digits, "-", ".", "_", "~") percent-encoded (so a space is "%20", never "+"), "="
// between them and "&" between pairs.
std::string qvoEncodeQuery(const QvoQuery& query);

// The path of a marketplace workspace request: "/integrations/solbury/workspace/" and `path` unchanged (it may
// hold several segments), then "?" and the encoded query when there is one. The store client puts "/api/v1"
// in front.
QString _url(std::string_view path, const QvoQuery& query = {});

} // namespace tlr
