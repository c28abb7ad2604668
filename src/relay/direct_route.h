// The direct addresses a tunnel client publishes (p2p_info), as its row
// keeps them: where a path-relay caller is sent instead of through the
// tunnel. Pure text handling; the stored text is read back here, whatever
// it holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tunnel {

// A direct address the client published is not used when it could break
// the Location line (control characters) or is longer than this.
inline constexpr size_t kMaxDirectAddress = 8 * 1024;

// The address to send a caller at `remoteAddr` ("host:port", an IPv6 host
// in brackets) to, or "" to relay. `p2pInfo` is the stored peer-to-peer
// text (JSON with a "urls" list of {"type","url"} entries: the "ipv6" one
// is preferred for IPv6 callers, the "upnp" one for the others, each the
// other's fall-back); without it, `publicUrl`. A stored text that is empty
// or does not name an address means "relay", as does an unusable address.
std::string directTarget(const std::optional<std::string>& p2pInfo,
                         const std::optional<std::string>& publicUrl, std::string_view remoteAddr);

}  // namespace tunnel
