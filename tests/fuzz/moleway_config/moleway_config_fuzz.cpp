// One input is what moleway is started with: the text of its configuration
// file, then, after a NUL, its command line, one argument per NUL-separated
// piece. A piece of the form MOLEWAY_NAME=VALUE is an environment variable
// instead. The file is /etc/moleway/moleway.toml unless --config names
// another path (every path reads the same text); a key_file "key" holds a
// key, any other key file is missing.
//
// Beyond "nothing escapes as an exception", every accepted start is one
// moleway can act on as its help describes (a server, a key, something to
// publish or exactly one tunnel to visit, ports 1-65535 without repeats,
// the switches' conditions met), and every address, service and target
// accepted from text is written back to text that reads as the same value.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "../fuzz_check.h"

#include "client/config_file.h"
#include "client/options.h"

namespace {

using namespace tunnel;
using namespace tunnel::client;

constexpr std::string_view kConfigPath = "/etc/moleway/moleway.toml";

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The authority of an accepted address is the host (bracketed as given)
// and at most a port: nothing in it is passed over.
void checkServerAddress(std::string_view text) {
  auto parsed = parseServerAddress(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty());
    return;
  }
  const ServerAddress& a = *parsed;
  FUZZ_CHECK(!a.host.empty());
  FUZZ_CHECK(a.port >= 1);
  FUZZ_CHECK(a.basePath.empty() || (a.basePath.front() == '/' && a.basePath.back() != '/'));

  std::string_view rest = text;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::string host = authority.starts_with('[') ? "[" + a.host + "]" : a.host;
  FUZZ_CHECK(authority.starts_with(host));
  const std::string_view after = authority.substr(host.size());
  FUZZ_CHECK(after.empty() || (after.front() == ':' && isDigits(after.substr(1))));

  // What moleway connects to and sends as Host reads back the same.
  auto again = parseServerAddress("ws://" + a.hostHeader() + a.basePath);
  FUZZ_CHECK(again && again->host == a.host && again->port == a.port && again->basePath == a.basePath);
}

void checkHostPort(std::string_view text) {
  auto parsed = parseHostPort(text, "127.0.0.1");
  if (!parsed) return;
  FUZZ_CHECK(!parsed->host.empty() && parsed->port >= 1);
  auto again = parseHostPort(parsed->text(), "unused");
  FUZZ_CHECK(again && again->host == parsed->host && again->port == parsed->port);
}

void checkPieces(std::string_view text) {
  checkServerAddress(text);
  checkHostPort(text);
  if (auto svc = parseTcpService(text)) {
    FUZZ_CHECK(svc->localPort >= 1);
    const std::string written = std::to_string(svc->localPort) + (svc->name.empty() ? "" : ":" + svc->name);
    auto again = parseTcpService(written);
    FUZZ_CHECK(again && again->localPort == svc->localPort && again->name == svc->name);
  }
  if (auto target = parseVisitTarget(text)) {
    FUZZ_CHECK(target->subdomain.empty() != target->tunnelCode.empty());
    FUZZ_CHECK(target->port >= 1);
    FUZZ_CHECK(target->tunnelCode.empty() || isTunnelCode(target->tunnelCode));
  }
  const std::string name = normalizedSubdomain(text);
  FUZZ_CHECK(normalizedSubdomain(name) == name);
  // The key goes into the request target: nothing but unreserved bytes
  // and escapes, and it decodes back to the key.
  const std::string encoded = urlEncode(text);
  std::string decoded;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~%").find(c) != std::string_view::npos);
    if (c != '%') {
      decoded += c;
      continue;
    }
    FUZZ_CHECK(i + 2 < encoded.size());
    decoded += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  FUZZ_CHECK(decoded == text);
}

void checkPublish(const PublishOptions& p) {
  FUZZ_CHECK(!p.server.host.empty() && p.server.port >= 1);
  FUZZ_CHECK(!p.key.empty());
  FUZZ_CHECK(p.local || !p.tcp.empty());
  if (p.local) FUZZ_CHECK(!p.local->host.empty() && p.local->port >= 1);
  std::set<uint16_t> ports;
  for (const auto& t : p.tcp) {
    FUZZ_CHECK(t.localPort >= 1);
    FUZZ_CHECK(ports.insert(t.localPort).second);
    FUZZ_CHECK(p.mayOpen(t.localPort));
  }
  for (uint16_t a : p.allowPorts) FUZZ_CHECK(a >= 1 && p.mayOpen(a));
  if (p.local) FUZZ_CHECK(p.mayOpen(p.local->port));
  FUZZ_CHECK(normalizedSubdomain(p.subdomain) == p.subdomain);
  if (p.tcpDefault) FUZZ_CHECK(!p.subdomain.empty() && !p.tcp.empty());
  if (p.httpPort) FUZZ_CHECK(p.local.has_value());
  // The request target of the control channel keeps the server's prefix.
  FUZZ_CHECK(controlTarget(p.server, p.key).starts_with(p.server.basePath + "/ws?key="));
}

void checkVisit(const VisitOptions& v) {
  FUZZ_CHECK(!v.server.host.empty() && !v.key.empty());
  FUZZ_CHECK(v.target.subdomain.empty() != v.target.tunnelCode.empty());
  FUZZ_CHECK(v.target.port >= 1);
  if (!v.stdio) FUZZ_CHECK(!v.listen.host.empty());
  FUZZ_CHECK(visitorTarget(v.server, v.key).starts_with(v.server.basePath + "/connect?key="));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t fileEnd = input.find('\0');
  const std::string file(input.substr(0, fileEnd));

  std::vector<std::string> args;
  std::map<std::string, std::string, std::less<>> env{{"MOLEWAY_CONFIG", std::string(kConfigPath)}};
  if (fileEnd != std::string_view::npos) {
    std::string_view rest = input.substr(fileEnd + 1);
    for (;;) {
      const size_t end = rest.find('\0');
      const std::string_view piece = rest.substr(0, end);
      const size_t eq = piece.find('=');
      if (piece.starts_with("MOLEWAY_") && eq != std::string_view::npos) {
        env[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
      } else {
        args.emplace_back(piece);
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  const Environment environment = [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  const ReadFile readFile = [&file](const std::string& path) -> Result<std::string> {
    if (path.ends_with("/key")) return std::string("key-from-file\n");
    if (path.ends_with(".toml") || path == std::string(kConfigPath)) return file;
    return Result<std::string>::Error("No such file or directory");
  };

  // The file alone.
  auto loaded = loadConfigFile(std::string(kConfigPath), readFile);
  if (loaded) {
    if (loaded->key) FUZZ_CHECK(!loaded->key->empty());
    if (loaded->subdomain) FUZZ_CHECK(!loaded->subdomain->empty() && normalizedSubdomain(*loaded->subdomain) == *loaded->subdomain);
    if (loaded->tcp) {
      std::set<uint16_t> ports;
      for (const auto& t : *loaded->tcp) FUZZ_CHECK(t.localPort >= 1 && ports.insert(t.localPort).second);
    }
    if (loaded->allowPorts) {
      for (uint16_t p : *loaded->allowPorts) FUZZ_CHECK(p >= 1);
    }
  } else {
    FUZZ_CHECK(loaded.error().starts_with(std::string(kConfigPath) + ":"));
  }

  // The whole start.
  auto opts = parseOptions(args, environment, readFile);
  if (opts) {
    if (opts->command == Command::kPublish) checkPublish(opts->publish);
    if (opts->command == Command::kVisit) checkVisit(opts->visit);
  } else {
    FUZZ_CHECK(!opts.error().empty());
  }

  // Each argument as the texts the pieces read.
  for (const auto& a : args) checkPieces(a);
  return 0;
}
