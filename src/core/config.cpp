/*
 * Turns environment variables into a Config and checks the text of a listen address. DefaultConfig
 * fetches each value through getEnvText or getEnvInt, and both treat an empty variable like an
 * unset one. Integers go through scanInt, which reports failure instead of wrapping, so a bad
 * number ends as the default. parseListenAddress stands apart from that path: it takes its text
 * from the caller and returns either the address or an error message.
 */
#include "core/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <limits>

namespace tunnel {
namespace {

std::string getEnvText(const char* name, const char* def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  return v;
}

// Accepts leading white space, an optional sign and at least one digit; stops
// at the first character that cannot continue the number. Overflow is a
// failed scan.
bool scanInt(const char* s, int64_t& out) {
  while (*s != '\0' && std::isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = (*s++ == '-');
  if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  // The negative side reaches one further: 2^63 after a minus sign, 2^63 - 1 otherwise, so the
  // smallest int64_t still scans.
  uint64_t limit = negative ? uint64_t{1} << 63 : std::numeric_limits<int64_t>::max();
  uint64_t value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*s)); ++s) {
    uint64_t digit = static_cast<uint64_t>(*s - '0');
    // Tested before multiplying, so value never passes limit. With limit 9223372036854775807 and
    // value 922337203685477580, digit 7 gives a bound of 922337203685477580 and passes; digit 8
    // gives 922337203685477579 and fails.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // Negated while still unsigned, where wraparound is defined; 2^63 has no positive signed form to
  // negate.
  out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

}  // namespace

int64_t getEnvInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  int64_t n = 0;
  if (!scanInt(v, n) || n == 0) return def;
  return n;
}

Config DefaultConfig() {
  Config c;
  c.DBPath = getEnvText("DB_PATH", "data/tunnel.db");
  c.ServerPort = getEnvInt("SERVER_PORT", 6639);
  c.SubdomainPort = getEnvInt("SUBDOMAIN_PORT", 6640);
  c.SubdomainBase = getEnvText("SUBDOMAIN_BASE", kDefaultSubdomainBase);
  c.HTTPPortStart = getEnvInt("HTTP_PORT_START", 7900);
  c.HTTPPortEnd = getEnvInt("HTTP_PORT_END", 7999);
  c.TCPPortStart = getEnvInt("TCP_PORT_START", 7800);
  c.TCPPortEnd = getEnvInt("TCP_PORT_END", 7899);
  c.LogDir = getEnvText("LOG_DIR", "../data");
  c.HeartbeatPingInterval = getEnvInt("HEARTBEAT_PING_INTERVAL", 30);
  c.HeartbeatPongTimeout = getEnvInt("HEARTBEAT_PONG_TIMEOUT", 120);
  c.DuplicateProbeTimeout = getEnvInt("DUPLICATE_PROBE_TIMEOUT", 10);
  c.MaxRequestBody = getEnvInt("MAX_REQUEST_BODY", kDefaultMaxRequestBody);
  // Zero cannot get here, since getEnvInt has already replaced it, so the limit ends up positive.
  if (c.MaxRequestBody < 0) c.MaxRequestBody = kDefaultMaxRequestBody;
  c.StreamStallTimeout = getEnvInt("STREAM_STALL_TIMEOUT", 30);
  if (c.StreamStallTimeout < 0) c.StreamStallTimeout = 30;
  c.HeaderReadTimeout = getEnvInt("HEADER_READ_TIMEOUT", kDefaultHeaderReadTimeout);
  if (c.HeaderReadTimeout < 0) c.HeaderReadTimeout = kDefaultHeaderReadTimeout;
  c.IdleTimeout = getEnvInt("IDLE_TIMEOUT", kDefaultIdleTimeout);
  if (c.IdleTimeout < 0) c.IdleTimeout = kDefaultIdleTimeout;
  c.MetricsAddr = getEnvText("METRICS_ADDR", "");
  return c;
}

Result<ListenAddress> parseListenAddress(std::string_view text) {
  // Split at the last colon, because IPv6 text has colons of its own: [::1]:9639 gives host [::1]
  // and port 9639.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Result<ListenAddress>::Error("want host:port, e.g. 127.0.0.1:9639");
  }
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);

  ListenAddress out;
  out.host = std::string(host);
  std::array<unsigned char, 16> raw{};
  if (!bracketed && inet_pton(AF_INET, out.host.c_str(), raw.data()) == 1) {
    out.loopback = raw[0] == 127;
  } else if (bracketed && inet_pton(AF_INET6, out.host.c_str(), raw.data()) == 1) {
    static constexpr std::array<unsigned char, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                 0, 0, 0, 0, 0, 0, 0, 1};
    out.loopback = raw == kLoopback6;
  } else {
    return Result<ListenAddress>::Error(
        "the host must be an IP address, IPv6 in brackets, e.g. 127.0.0.1:9639 or [::1]:9639");
  }

  int64_t number = 0;
  // Five digits at most keep stoll within 99999, so it cannot throw, and a sign or white space,
  // which stoll would accept, is refused here.
  const bool digitsOnly = !port.empty() && port.size() <= 5 &&
                          std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digitsOnly) number = std::stoll(std::string(port));
  if (!digitsOnly || number < 1 || number > 65535) {
    return Result<ListenAddress>::Error("the port must be a number from 1 to 65535");
  }
  out.port = static_cast<uint16_t>(number);
  return out;
}

}  // namespace tunnel
