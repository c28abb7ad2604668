// Reservation of public ports from a configured range. Pure bookkeeping over
// the owner map and the scan cursor, so the rules can be tested without
// sockets; callers hold `Server::mu` exclusively around a call.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace tunnel {

struct PortRange {
  int64_t start = 0;
  int64_t end = 0;  // inclusive
};

// Reserves a port of `range` for `code` and returns it, or 0 (nothing
// changed) when every port is reserved for other tunnels. A port is usable
// when `owners` has no entry for it or names `code`; nothing else (running
// listeners, other processes) is consulted. `preferred` wins when it is
// usable and inside the range; otherwise the scan starts at `cursor` and
// wraps around. `cursor` moves past the port taken.
int64_t allocatePort(std::map<int64_t, std::string>& owners, int64_t& cursor, PortRange range,
                     const std::string& code, int64_t preferred);

}  // namespace tunnel
