/*
 * Picks one address out of the stored peer-to-peer text or, when there is no such text, the public
 * URL, and gives "" whenever the caller has to be relayed. Parsing, family choice and the final
 * check run in that order, and no state is kept between calls.
 */
#include "relay/direct_route.h"

#include <algorithm>

#include "wire/wire_format.h"

namespace tunnel {
namespace {

// The first "url" text among the "urls" entries of the given type.
std::optional<std::string> candidateURL(const boost::json::array& urls, std::string_view type) {
  for (const auto& entry : urls) {
    const auto* obj = entry.if_object();
    if (obj == nullptr) continue;
    const auto* t = obj->if_contains("type");
    const auto* u = obj->if_contains("url");
    if (t != nullptr && t->is_string() && t->as_string() == type && u != nullptr && u->is_string()) {
      return std::string(u->as_string());
    }
  }
  return std::nullopt;
}

// A direct address the client published (UPnP or IPv6), preferring the one
// that matches the caller's address family.
std::string peerToPeerTarget(std::string_view p2pText, std::string_view remoteAddr) {
  const auto parsed = wire::parseStoredJSON(p2pText);
  if (!parsed || !parsed->is_object()) return "";
  const auto* urls = parsed->as_object().if_contains("urls");
  if (urls == nullptr || !urls->is_array() || urls->as_array().empty()) return "";
  std::string_view host = remoteAddr.substr(0, remoteAddr.rfind(':'));
  bool ipv6Caller = host.find(':') != std::string_view::npos;
  std::string_view preferred = ipv6Caller ? "ipv6" : "upnp";
  std::string_view fallback = ipv6Caller ? "upnp" : "ipv6";
  auto url = candidateURL(urls->as_array(), preferred);
  // An empty first match counts as missing, so the other family still gets its turn.
  if (!url || url->empty()) url = candidateURL(urls->as_array(), fallback);
  return url ? *url : "";
}

std::string usableAddress(std::string address) {
  // Taking bytes as unsigned keeps UTF-8 bytes from 0x80 up from comparing as negative, thus below
  // 0x20.
  bool control = std::any_of(address.begin(), address.end(),
                             [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  return control || address.size() > kMaxDirectAddress ? std::string() : address;
}

}  // namespace

std::string directTarget(const std::optional<std::string>& p2pInfo,
                         const std::optional<std::string>& publicUrl, std::string_view remoteAddr) {
  if (p2pInfo) {
    // Present but empty text ends here, without trying publicUrl.
    if (p2pInfo->empty()) return "";
    return usableAddress(peerToPeerTarget(*p2pInfo, remoteAddr));
  }
  if (publicUrl && !publicUrl->empty()) return usableAddress(*publicUrl);
  return "";
}

}  // namespace tunnel
