// Decoding of the admin API's small JSON request bodies: an object of
// string members, where a missing member (or null) is the empty string and a
// member of another type makes the whole body undecodable, as the console's
// requests have always been read.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tunnel {

using StringMembers = std::map<std::string, std::string, std::less<>>;

// The named members of the body, every one present in the result; nullopt
// when the body is not one JSON object (or null), or a named member is not a
// string. Other members are ignored.
std::optional<StringMembers> decodeStringMembers(std::string_view body,
                                                 std::initializer_list<std::string_view> names);

}  // namespace tunnel
