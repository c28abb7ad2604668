// Command line, environment and configuration file of moleway, and the help a
// new user reads. No sockets, and files are read through a function the
// caller passes, so every rule here is checked by the unit tests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tunnel::client {

struct HostPort {
  std::string host;  // no brackets around an IPv6 literal
  uint16_t port = 0;
  // "host:port", bracketing an IPv6 literal.
  std::string text() const;
};

// Where the tunnel server listens. Only plain ws:// is spoken; a server
// behind a path prefix keeps that prefix in front of "/ws" and "/connect".
struct ServerAddress {
  std::string host;
  uint16_t port = 80;
  std::string basePath;  // "" or "/prefix", never a trailing slash
  // The value of the Host header: the port is left out when it is 80.
  std::string hostHeader() const;
};

struct TcpServiceOption {
  uint16_t localPort = 0;
  std::string name;  // "" lets the server name it "port-<local port>"
};

struct PublishOptions {
  ServerAddress server;
  std::string key;
  std::optional<HostPort> local;  // the local web app; absent = TCP only
  std::vector<TcpServiceOption> tcp;
  std::vector<uint16_t> allowPorts;  // reachable by visitors without a public port
  std::string subdomain;             // asked for after each connect; "" for none
  bool httpPort = false;             // ask for a public HTTP port of the tunnel's own
  bool tcpDefault = false;           // take shared-port connections that name no subdomain
  // Host of the local TCP services: the --local host, else loopback.
  std::string tcpHost() const;
  // Whether a stream the server opens may reach `port` on the local side.
  bool mayOpen(uint16_t port) const;
};

// What a visitor asks for: exactly one of subdomain and tunnelCode is set.
struct VisitTarget {
  std::string subdomain;
  std::string tunnelCode;
  uint16_t port = 0;
};

struct VisitOptions {
  ServerAddress server;
  std::string key;
  VisitTarget target;
  bool stdio = false;
  HostPort listen{"127.0.0.1", 0};  // port 0: any free port, printed at start
};

enum class Command { kPublish, kVisit, kHelp, kVisitHelp };

struct Options {
  Command command = Command::kHelp;
  PublishOptions publish;
  VisitOptions visit;
};

// Looks an environment variable up; nullopt when unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The whole content of a file, or an error saying why it cannot be read.
using ReadFile = std::function<Result<std::string>(const std::string& path)>;
Result<std::string> readFileText(const std::string& path);

// `args` without the program name. Flags win over the environment, which wins
// over the configuration file (--config or MOLEWAY_CONFIG). The error text is
// one sentence that names the offending flag or value, or the file and line.
Result<Options> parseOptions(const std::vector<std::string>& args, const Environment& env,
                             const ReadFile& readFile = readFileText);

std::string helpText();
std::string visitHelpText();

// The pieces, each with the error it reports. `label` names where the text
// came from in the message.
Result<ServerAddress> parseServerAddress(std::string_view text, std::string_view label = "--server");
// "PORT", "HOST:PORT" or "[V6]:PORT"; a bare port means `defaultHost`.
Result<HostPort> parseHostPort(std::string_view text, std::string_view defaultHost);
// "PORT" or "PORT:NAME".
Result<TcpServiceOption> parseTcpService(std::string_view text);
// "NAME:PORT", NAME a tunnel code or a subdomain.
Result<VisitTarget> parseVisitTarget(std::string_view text);

// The server compares subdomains trimmed and in lower case; so are they shown.
std::string normalizedSubdomain(std::string_view name);

// 8 characters of A-Z and 0-9.
bool isTunnelCode(std::string_view s);
// Percent-encoding of everything but the unreserved characters.
std::string urlEncode(std::string_view s);

// Request targets of the two WebSocket endpoints, key included.
std::string controlTarget(const ServerAddress& server, std::string_view key);
std::string visitorTarget(const ServerAddress& server, std::string_view key);

}  // namespace tunnel::client
