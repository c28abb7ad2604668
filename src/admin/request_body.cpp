/*
 * Parses a JSON body and copies the requested string members into a map, giving up on the first
 * one of a wrong type.
 */
#include "admin/request_body.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace tunnel {

std::optional<StringMembers> decodeStringMembers(std::string_view body,
                                                 std::initializer_list<std::string_view> names) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(body, ec);
  if (ec) return std::nullopt;
  StringMembers out;
  // Every name goes in before the body is looked at, so callers may dereference find() for a
  // requested name without a test, even after a null body.
  for (auto name : names) out.emplace(std::string(name), std::string());
  if (doc.is_null()) return out;
  const auto* obj = doc.if_object();
  if (obj == nullptr) return std::nullopt;
  for (auto name : names) {
    const auto* member = obj->if_contains(name);
    if (member == nullptr || member->is_null()) continue;
    if (!member->is_string()) return std::nullopt;
    out.find(name)->second = std::string(member->get_string());
  }
  return out;
}

}  // namespace tunnel
