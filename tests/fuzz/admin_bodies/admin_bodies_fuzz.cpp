// One input is the body of an admin API request (login, setup, tunnel
// creation, traffic reset, domain and certificate settings). It is read the
// way each handler reads it, then judged the way the handler goes on.
//
// Checked: a body that decodes gives every named member, as the text it
// held (a member the caller sent as text comes back byte for byte); what the
// console sends for those values decodes to them again; a domain that passes
// the handler's checks is plain host[:port] text.
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "../fuzz_check.h"

#include "admin/request_body.h"
#include "relay/name_rules.h"
#include "util/json_writer.h"
#include "wire/wire_format.h"

namespace {

using namespace tunnel;
namespace json = boost::json;

void checkDecoding(std::string_view body, std::initializer_list<std::string_view> names) {
  const auto members = decodeStringMembers(body, names);
  boost::system::error_code ec;
  const json::value doc = json::parse(body, ec);
  if (!members) {
    // Refused: not JSON, not an object, or a named member of another type.
    if (ec || !doc.is_object()) return;
    FUZZ_CHECK(std::any_of(names.begin(), names.end(), [&](std::string_view n) {
      const json::value* v = doc.get_object().if_contains(n);
      return v != nullptr && !v->is_string() && !v->is_null();
    }));
    return;
  }
  FUZZ_CHECK(!ec && (doc.is_object() || doc.is_null()));
  FUZZ_CHECK(members->size() == names.size());
  json::object resent;
  for (std::string_view name : names) {
    const auto it = members->find(name);
    FUZZ_CHECK(it != members->end());
    const json::value* sent = doc.is_object() ? doc.get_object().if_contains(name) : nullptr;
    if (sent != nullptr && sent->is_string()) {
      FUZZ_CHECK(it->second == std::string_view(sent->get_string()));
    } else {
      FUZZ_CHECK(it->second.empty());
    }
    resent[name] = it->second;
  }
  // The console's request for the same values.
  const auto again = decodeStringMembers(toJSON(resent), names);
  FUZZ_CHECK(again && *again == *members);
}

// The domain of /api/config and /api/ssl, trimmed and checked as there.
void checkDomain(std::string_view body) {
  const auto members = decodeStringMembers(body, {"domain", "ali_key", "ali_secret"});
  if (!members) return;
  const std::string_view domain = wire::trimSpace(members->at("domain"));
  if (domain.empty() || !validateDomain(domain).valid) return;
  FUZZ_CHECK(std::all_of(domain.begin(), domain.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':';
  }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  checkDecoding(body, {"password"});
  checkDecoding(body, {"name", "description", "auth_token"});
  checkDecoding(body, {"code"});
  checkDecoding(body, {"domain"});
  checkDecoding(body, {"domain", "ali_key", "ali_secret"});
  checkDomain(body);
  return 0;
}
