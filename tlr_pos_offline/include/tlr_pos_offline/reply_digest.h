#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tlr {

// What a reply's body says, leaving out the one member that changes on every reply while the data does not: the
// envelope's top-level "server_time". Two bodies with the same digest are the same bytes outside that member, which
// sits at the same place in both.
struct ReplyDigest {
    // SHA-256, 32 bytes.
    std::string digest;
    // The raw text of the "server_time" value left out (a JSON string, quotes included); empty when nothing was
    // left out (no such member, or its value is no string).
    std::string_view serverTime;
};

// Nothing when the body is not one JSON object whose top-level members can be told apart, or when it holds
// "server_time" more than once at its top level: such a body is only ever parsed (and refused as it deserves).
// The scan follows strings (their escapes) and nesting, so a "server_time" inside a string or a nested object is
// digested like any other text.
std::optional<ReplyDigest> replyDigest(std::string_view body);

} // namespace tlr
