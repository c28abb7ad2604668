// One input is a p2p_info message from a tunnel client, and also a
// peer-to-peer text as a tunnel's row may hold it (written by any earlier
// version, or by hand).
//
// The message becomes the text the store keeps; that text, read back for a
// path-relay caller, must send the caller to the address the client named
// for the caller's address family (or relay when there is none), and never
// to anything that could not stand in a Location header. Any stored text at
// all is read without harm, and an address is only ever one it holds.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "../fuzz_check.h"
#include "../fuzz_text.h"

#include "relay/direct_route.h"
#include "wire/wire_format.h"

namespace {

using namespace tunnel;
namespace json = boost::json;
using fuzz::isValidUtf8;

constexpr std::string_view kIpv4Caller = "203.0.113.9:51000";
constexpr std::string_view kIpv6Caller = "[2001:db8::9]:51000";

bool fitsLocation(std::string_view address) {
  return address.size() <= kMaxDirectAddress && std::none_of(address.begin(), address.end(), [](char c) {
           auto u = static_cast<unsigned char>(c);
           return u < 0x20 || u == 0x7f;
         });
}

// The "url" of the first entry of `type` that has a text one.
std::optional<std::string> firstOfType(const json::array& urls, std::string_view type) {
  for (const auto& entry : urls) {
    const auto* obj = entry.if_object();
    if (obj == nullptr) continue;
    const auto* t = obj->if_contains("type");
    const auto* u = obj->if_contains("url");
    if (t && t->is_string() && t->get_string() == type && u && u->is_string()) return std::string(u->get_string());
  }
  return std::nullopt;
}

// Where the client's own list sends a caller: its entry for the caller's
// family, else the other family's.
std::string expectedTarget(const json::array& urls, bool ipv6Caller) {
  auto url = firstOfType(urls, ipv6Caller ? "ipv6" : "upnp");
  if (!url || url->empty()) url = firstOfType(urls, ipv6Caller ? "upnp" : "ipv6");
  const std::string address = url.value_or("");
  return fitsLocation(address) ? address : "";
}

bool textIsUtf8(const json::value& v) {
  if (const auto* s = v.if_string()) return isValidUtf8(*s);
  if (const auto* a = v.if_array()) return std::all_of(a->begin(), a->end(), [](const auto& e) { return textIsUtf8(e); });
  if (const auto* o = v.if_object()) {
    return std::all_of(o->begin(), o->end(), [](const auto& kv) { return isValidUtf8(kv.key()) && textIsUtf8(kv.value()); });
  }
  return true;
}

void checkStoredText(std::string_view text) {
  const std::optional<std::string> stored{std::string(text)};
  for (std::string_view caller : {kIpv4Caller, kIpv6Caller}) {
    const std::string target = directTarget(stored, std::nullopt, caller);
    FUZZ_CHECK(fitsLocation(target));
    // An address is the "url" of an "upnp" or "ipv6" entry of the text.
    if (!target.empty()) {
      const auto parsed = wire::parseStoredJSON(text);
      FUZZ_CHECK(parsed && parsed->is_object());
      const json::value* urls = parsed->get_object().if_contains("urls");
      FUZZ_CHECK(urls != nullptr && urls->is_array());
      FUZZ_CHECK(firstOfType(urls->get_array(), "upnp") == target ||
                 firstOfType(urls->get_array(), "ipv6") == target);
    }
    // A row whose peer-to-peer text is empty relays; without one, the
    // public URL decides.
    FUZZ_CHECK(directTarget(std::string(), std::string(text), caller).empty());
    const std::string viaPublic = directTarget(std::nullopt, std::string(text), caller);
    FUZZ_CHECK(viaPublic == (fitsLocation(text) ? std::string(text) : std::string()));
  }
}

void checkMessage(const json::object& msg) {
  const auto info = wire::decodeP2PInfo(msg);
  FUZZ_CHECK(info.has_value());
  FUZZ_CHECK(info->publicUrl == wire::trimSpace(wire::getString(msg, "public_url").value_or("")));
  const json::array* sent = wire::getArray(msg, "urls");
  FUZZ_CHECK(sent ? info->urls == *sent : info->urls.empty());

  const auto record = wire::p2pRecord(*info);
  if (!record) {
    FUZZ_CHECK(info->urls.empty() && info->publicUrl.empty());
    return;
  }
  FUZZ_CHECK(record->legacy == info->urls.empty());
  FUZZ_CHECK(isValidUtf8(record->p2pText));
  // Read back as the direct route reads it.
  const auto stored = wire::parseStoredJSON(record->p2pText);
  FUZZ_CHECK(stored && stored->is_object());
  const json::object& kept = stored->get_object();
  FUZZ_CHECK(kept.size() == 2 && kept.contains("mode") && kept.contains("urls"));
  FUZZ_CHECK(kept.at("mode").is_string() && kept.at("urls").is_array());

  json::array urls = info->urls;
  if (record->legacy) {
    FUZZ_CHECK(record->publicUrl == info->publicUrl);
    FUZZ_CHECK(kept.at("mode").get_string() == "upnp");
    urls = json::array{json::object{{"type", "upnp"}, {"url", info->publicUrl}}};
  } else {
    std::string first;
    if (const auto* obj = info->urls.front().if_object()) first = std::string(wire::getString(*obj, "url").value_or(""));
    FUZZ_CHECK(record->publicUrl == first);
    if (isValidUtf8(info->mode)) FUZZ_CHECK(kept.at("mode").get_string() == info->mode);
  }

  // The stored text sends callers where the client's list does.
  const bool exact = textIsUtf8(json::value(urls));
  for (bool ipv6 : {false, true}) {
    const std::string target = directTarget(record->p2pText, record->publicUrl, ipv6 ? kIpv6Caller : kIpv4Caller);
    FUZZ_CHECK(fitsLocation(target));
    if (exact) FUZZ_CHECK(target == expectedTarget(urls, ipv6));
    if (record->legacy && exact) {
      FUZZ_CHECK(target == (fitsLocation(info->publicUrl) ? info->publicUrl : std::string()));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkStoredText(text);
  if (auto msg = wire::parseMessage(text)) checkMessage(*msg);
  return 0;
}
