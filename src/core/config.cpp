#include "core/config.h"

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
  uint64_t limit = negative ? uint64_t{1} << 63 : std::numeric_limits<int64_t>::max();
  uint64_t value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*s)); ++s) {
    uint64_t digit = static_cast<uint64_t>(*s - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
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
  if (c.MaxRequestBody < 0) c.MaxRequestBody = kDefaultMaxRequestBody;
  c.StreamStallTimeout = getEnvInt("STREAM_STALL_TIMEOUT", 30);
  if (c.StreamStallTimeout < 0) c.StreamStallTimeout = 30;
  return c;
}

}  // namespace tunnel
