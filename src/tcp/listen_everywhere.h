// Binding a public TCP port on every local address (IPv6 too where the host
// has it), with SO_REUSEADDR so a port whose last connections linger in
// TIME_WAIT can be listened on again at once. Connections accepted from it
// have TCP_NODELAY on.
#pragma once

#include <cstdint>

#include "core/net.h"
#include "util/result.h"

namespace tunnel {

// On failure the acceptor is closed and the error reads like
// "listen tcp 0.0.0.0:7800: bind: address already in use", or "listen tcp:
// address 70000: invalid port" for a number outside 1-65535. Without
// `withIPv6` only IPv4 addresses are bound.
Status listenEverywhere(tcp::acceptor& acceptor, int64_t port, bool withIPv6 = true);

}  // namespace tunnel
