// The configuration record: read once from the environment at start and
// shared read-only for the life of the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tunnel {

// Host name part of the default base domain: every *.localhost name resolves
// to loopback in browsers, so subdomain routing works out of the box locally.
inline constexpr const char* kDefaultSubdomainBase = "localhost";

struct Config {
  std::string DBPath;
  int64_t ServerPort = 0;
  int64_t SubdomainPort = 0;
  std::string SubdomainBase;
  int64_t HTTPPortStart = 0;
  int64_t HTTPPortEnd = 0;
  int64_t TCPPortStart = 0;
  int64_t TCPPortEnd = 0;
  std::string LogDir;
  int64_t HeartbeatPingInterval = 0;  // seconds
  int64_t HeartbeatPongTimeout = 0;   // seconds
  int64_t DuplicateProbeTimeout = 0;  // seconds
  // The largest request body relayed to a tunnel; larger ones get 413.
  int64_t MaxRequestBody = 0;  // bytes
  // A stream of a base-protocol client whose buffer stays full this long is
  // ended alone.
  int64_t StreamStallTimeout = 0;  // seconds
  // An HTTP connection must deliver a whole request head within this long
  // of our starting to wait for it, and a kept-alive one must start its next
  // request within IdleTimeout; either kind of sitting is closed. Neither
  // bounds a body, a streamed answer or an upgraded connection.
  int64_t HeaderReadTimeout = 0;  // seconds
  int64_t IdleTimeout = 0;        // seconds
  // Where /metrics is also served without a session, "host:port"; empty:
  // nowhere but the main port. Checked by parseListenAddress at start.
  std::string MetricsAddr;
};

struct ListenAddress {
  std::string host;  // an IP address, IPv6 without brackets
  uint16_t port = 0;
  bool loopback = false;
};

// "127.0.0.1:9639" or "[::1]:9639": an IP address (a name would have to be
// resolved at start) and a port from 1 to 65535; the error says what is wrong.
Result<ListenAddress> parseListenAddress(std::string_view text);

inline constexpr int64_t kDefaultMaxRequestBody = int64_t{100} << 20;
inline constexpr int64_t kDefaultHeaderReadTimeout = 30;
inline constexpr int64_t kDefaultIdleTimeout = 120;

// Reads every variable once, in field order. Unset or empty variables give
// the defaults; bad integers fall back silently.
Config DefaultConfig();

// Scans the value like C's strtoll on a prefix ("8080abc" gives 8080); an
// unset, empty, unparsable or zero value gives `def`.
int64_t getEnvInt(const char* name, int64_t def);

}  // namespace tunnel
