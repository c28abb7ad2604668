#include "client/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tunnel::client {
namespace {

constexpr std::string_view kEnvServer = "MOLEWAY_SERVER";
constexpr std::string_view kEnvKey = "MOLEWAY_KEY";
constexpr std::string_view kEnvLocal = "MOLEWAY_LOCAL";
constexpr std::string_view kEnvTcp = "MOLEWAY_TCP";
constexpr std::string_view kEnvSubdomain = "MOLEWAY_SUBDOMAIN";
constexpr std::string_view kEnvHttpPort = "MOLEWAY_HTTP_PORT";
constexpr std::string_view kEnvTcpDefault = "MOLEWAY_TCP_DEFAULT";

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Digits only, so "+22", " 22" and "22x" are refused rather than half-read.
std::optional<uint32_t> parseNumber(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

Result<uint16_t> parsePort(std::string_view s, bool allowZero = false) {
  const auto n = parseNumber(s);
  if (!n || *n > 65535 || (*n == 0 && !allowZero))
    return Result<uint16_t>::Error(fmt::format("'{}' is not a port number (1-65535)", s));
  return static_cast<uint16_t>(*n);
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An on/off environment value.
std::optional<bool> parseSwitch(std::string_view s) {
  s = trimmed(s);
  if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
  if (s.empty() || s == "0" || s == "false" || s == "no" || s == "off") return false;
  return std::nullopt;
}

std::vector<std::string_view> splitList(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t j = s.find_first_of(", \t", i);
    const size_t end = j == std::string_view::npos ? s.size() : j;
    if (end > i) out.push_back(s.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

Result<HostPort> parseHostPortImpl(std::string_view text, std::string_view defaultHost,
                                   bool allowZero) {
  auto fail = [&](std::string_view why) {
    return Result<HostPort>::Error(fmt::format("'{}' is not HOST:PORT ({})", text, why));
  };
  if (text.empty()) return fail("empty");
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    auto port = parsePort(text, allowZero);
    if (!port) return Result<HostPort>::Error(port.error());
    return HostPort{std::string(defaultHost), *port};
  }
  std::string_view host, portText;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return fail("write an IPv6 address as [ADDRESS]:PORT");
    host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("the port is missing");
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      return fail("write an IPv6 address as [ADDRESS]:PORT");
  }
  if (host.empty()) return fail("the host is missing");
  auto port = parsePort(portText, allowZero);
  if (!port) return Result<HostPort>::Error(port.error());
  return HostPort{std::string(host), *port};
}

struct FlagInfo {
  std::string_view longName;
  std::string_view shortName;
  bool takesValue;
};

constexpr FlagInfo kFlags[] = {
    {"--server", "-s", true}, {"--key", "-k", true},        {"--local", "-l", true},
    {"--tcp", "-t", true},    {"--allow-port", "", true},   {"--listen", "", true},
    {"--stdio", "", false},   {"--help", "-h", false},      {"--subdomain", "", true},
    {"--http-port", "", false}, {"--tcp-default", "", false},
};

const FlagInfo* findFlag(std::string_view name) {
  for (const auto& f : kFlags)
    if (name == f.longName || (!f.shortName.empty() && name == f.shortName)) return &f;
  return nullptr;
}

// Flags that make sense in only one of the two modes.
bool publishOnly(std::string_view flag) {
  return flag == "--local" || flag == "--tcp" || flag == "--allow-port" || flag == "--subdomain" ||
         flag == "--http-port" || flag == "--tcp-default";
}
bool visitOnly(std::string_view flag) { return flag == "--listen" || flag == "--stdio"; }

}  // namespace

std::string HostPort::text() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string ServerAddress::hostHeader() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port == 80 ? h : fmt::format("{}:{}", h, port);
}

std::string PublishOptions::tcpHost() const { return local ? local->host : "127.0.0.1"; }

bool PublishOptions::mayOpen(uint16_t port) const {
  if (local && local->port == port) return true;
  if (std::any_of(tcp.begin(), tcp.end(), [&](const auto& t) { return t.localPort == port; }))
    return true;
  return std::find(allowPorts.begin(), allowPorts.end(), port) != allowPorts.end();
}

Result<ServerAddress> parseServerAddress(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Result<ServerAddress>::Error(fmt::format("--server '{}': {}", text, why));
  };
  std::string_view rest = text;
  if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    const std::string_view name = rest.substr(0, scheme);
    if (name == "wss" || name == "https")
      return fail("encrypted connections are not supported; give the server's plain ws:// address");
    if (name != "ws" && name != "http") return fail("use a ws:// address");
    rest = rest.substr(scheme + 3);
  }
  const size_t pathStart = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathStart);
  std::string_view path = pathStart == std::string_view::npos ? "" : rest.substr(pathStart);
  if (!path.empty() && path.front() != '/') return fail("query strings are not allowed");
  if (path.find_first_of("?#") != std::string_view::npos) return fail("query strings are not allowed");
  if (authority.find('@') != std::string_view::npos) return fail("user names are not allowed");
  if (authority.empty()) return fail("the host is missing");

  ServerAddress addr;
  const bool bracketed = authority.front() == '[';
  const size_t close = bracketed ? authority.find(']') : std::string_view::npos;
  if (bracketed && close == std::string_view::npos) return fail("unclosed '[' in the host");
  const size_t colon = bracketed ? authority.find(':', close) : authority.rfind(':');
  std::string_view host = authority.substr(0, colon);
  if (bracketed) {
    if (colon != std::string_view::npos && colon != close + 1) return fail("bad IPv6 address");
    host = authority.substr(1, close - 1);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("write an IPv6 address in brackets, as ws://[ADDRESS]:PORT");
  }
  if (host.empty()) return fail("the host is missing");
  addr.host = std::string(host);
  if (colon != std::string_view::npos) {
    auto port = parsePort(authority.substr(colon + 1));
    if (!port) return fail(port.error());
    addr.port = *port;
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  addr.basePath = std::string(path);
  return addr;
}

Result<HostPort> parseHostPort(std::string_view text, std::string_view defaultHost) {
  return parseHostPortImpl(text, defaultHost, false);
}

Result<TcpServiceOption> parseTcpService(std::string_view text) {
  const size_t colon = text.find(':');
  auto port = parsePort(text.substr(0, colon));
  if (!port) return Result<TcpServiceOption>::Error(fmt::format("--tcp '{}': {}", text, port.error()));
  TcpServiceOption svc{*port, ""};
  if (colon != std::string_view::npos) {
    svc.name = std::string(text.substr(colon + 1));
    if (svc.name.empty())
      return Result<TcpServiceOption>::Error(fmt::format("--tcp '{}': the name after ':' is empty", text));
  }
  return svc;
}

Result<VisitTarget> parseVisitTarget(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0)
    return Result<VisitTarget>::Error(
        fmt::format("'{}' is not TUNNEL:PORT (a subdomain or tunnel code, then the port)", text));
  auto port = parsePort(text.substr(colon + 1));
  if (!port) return Result<VisitTarget>::Error(port.error());
  VisitTarget target;
  const std::string_view name = text.substr(0, colon);
  if (isTunnelCode(name)) {
    target.tunnelCode = std::string(name);
  } else {
    target.subdomain = std::string(name);
  }
  target.port = *port;
  return target;
}

bool isTunnelCode(std::string_view s) {
  return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

std::string urlEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string controlTarget(const ServerAddress& server, std::string_view key) {
  return server.basePath + "/ws?key=" + urlEncode(key);
}

std::string visitorTarget(const ServerAddress& server, std::string_view key) {
  return server.basePath + "/connect?key=" + urlEncode(key);
}

Result<Options> parseOptions(const std::vector<std::string>& args, const Environment& env) {
  using R = Result<Options>;
  Options opts;
  size_t i = 0;
  const bool visiting = !args.empty() && args[0] == "connect";
  if (visiting) i = 1;
  opts.command = visiting ? Command::kVisit : Command::kPublish;

  std::optional<std::string> server, key, local, listen, subdomain;
  bool httpPort = false;
  bool tcpDefault = false;
  std::vector<std::string> tcp, allow, positional;
  bool stdio = false;

  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "-" || !startsWith(arg, "-")) {
      positional.emplace_back(arg);
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string> inlineValue;
    if (startsWith(arg, "--")) {
      if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        inlineValue = std::string(arg.substr(eq + 1));
      }
    }
    const FlagInfo* flag = findFlag(name);
    if (!flag) return R::Error(fmt::format("unknown option '{}' (see --help)", name));
    const std::string_view canonical = flag->longName;
    if (canonical == "--help") {
      opts.command = visiting ? Command::kVisitHelp : Command::kHelp;
      return opts;
    }
    if (visiting && publishOnly(canonical))
      return R::Error(fmt::format("{} is for publishing; 'moleway connect' does not take it", canonical));
    if (!visiting && visitOnly(canonical))
      return R::Error(fmt::format("{} belongs to 'moleway connect'", canonical));
    std::string value;
    if (flag->takesValue) {
      if (inlineValue) {
        value = *inlineValue;
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return R::Error(fmt::format("{} needs a value (see --help)", canonical));
      }
    } else if (inlineValue) {
      return R::Error(fmt::format("{} takes no value", canonical));
    }
    if (canonical == "--server") server = value;
    else if (canonical == "--key") key = value;
    else if (canonical == "--local") local = value;
    else if (canonical == "--tcp") tcp.push_back(value);
    else if (canonical == "--allow-port") allow.push_back(value);
    else if (canonical == "--listen") listen = value;
    else if (canonical == "--stdio") stdio = true;
    else if (canonical == "--subdomain") subdomain = value;
    else if (canonical == "--http-port") httpPort = true;
    else if (canonical == "--tcp-default") tcpDefault = true;
  }

  if (!server) server = env(kEnvServer);
  if (!key) key = env(kEnvKey);
  if (!server || server->empty())
    return R::Error("no server given: use --server ws://HOST:PORT or set MOLEWAY_SERVER");
  if (!key || key->empty()) return R::Error("no key given: use --key KEY or set MOLEWAY_KEY");
  auto address = parseServerAddress(*server);
  if (!address) return R::Error(address.error());

  if (visiting) {
    VisitOptions& v = opts.visit;
    v.server = *address;
    v.key = *key;
    if (positional.empty())
      return R::Error("say which tunnel port to reach: moleway connect SUBDOMAIN_OR_CODE:PORT");
    if (positional.size() > 2 || (positional.size() == 2 && positional[1] != "-"))
      return R::Error(fmt::format("unexpected argument '{}'", positional.back()));
    auto target = parseVisitTarget(positional[0]);
    if (!target) return R::Error(target.error());
    v.target = *target;
    if (positional.size() == 2 || (listen && *listen == "-")) stdio = true;
    if (stdio && listen && *listen != "-")
      return R::Error("--listen and --stdio exclude each other: one local side at a time");
    v.stdio = stdio;
    if (!stdio && listen) {
      auto hp = parseHostPortImpl(*listen, "127.0.0.1", true);
      if (!hp) return R::Error("--listen " + hp.error());
      v.listen = *hp;
    }
    return opts;
  }

  if (!positional.empty()) return R::Error(fmt::format("unexpected argument '{}' (see --help)", positional[0]));
  PublishOptions& p = opts.publish;
  p.server = *address;
  p.key = *key;
  if (!local) local = env(kEnvLocal);
  if (local && !local->empty()) {
    auto hp = parseHostPort(*local, "127.0.0.1");
    if (!hp) return R::Error("--local " + hp.error());
    p.local = *hp;
  }
  if (tcp.empty()) {
    if (auto fromEnv = env(kEnvTcp))
      for (auto item : splitList(*fromEnv)) tcp.emplace_back(item);
  }
  for (const auto& t : tcp) {
    auto svc = parseTcpService(t);
    if (!svc) return R::Error(svc.error());
    const bool dup = std::any_of(p.tcp.begin(), p.tcp.end(),
                                 [&](const auto& s) { return s.localPort == svc->localPort; });
    if (dup) return R::Error(fmt::format("--tcp: port {} is given twice", svc->localPort));
    p.tcp.push_back(*svc);
  }
  for (const auto& a : allow) {
    auto port = parsePort(a);
    if (!port) return R::Error("--allow-port: " + port.error());
    p.allowPorts.push_back(*port);
  }
  if (!subdomain) subdomain = env(kEnvSubdomain);
  if (subdomain) {
    // The server compares names trimmed and in lower case; so is the name shown.
    std::string name(trimmed(*subdomain));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name.empty()) return R::Error("--subdomain needs a name, e.g. --subdomain myapp");
    p.subdomain = std::move(name);
  }
  if (!httpPort) {
    if (auto fromEnv = env(kEnvHttpPort)) {
      auto yes = parseSwitch(*fromEnv);
      if (!yes) return R::Error(fmt::format("MOLEWAY_HTTP_PORT '{}': use 1 or 0", *fromEnv));
      httpPort = *yes;
    }
  }
  p.httpPort = httpPort;
  if (!tcpDefault) {
    if (auto fromEnv = env(kEnvTcpDefault)) {
      auto yes = parseSwitch(*fromEnv);
      if (!yes) return R::Error(fmt::format("MOLEWAY_TCP_DEFAULT '{}': use 1 or 0", *fromEnv));
      tcpDefault = *yes;
    }
  }
  p.tcpDefault = tcpDefault;
  if (p.tcpDefault && (p.subdomain.empty() || p.tcp.empty()))
    return R::Error(
        "--tcp-default makes this tunnel the default owner of its shared TCP ports: give --subdomain NAME "
        "and --tcp PORT too");
  if (p.httpPort && !p.local)
    return R::Error("--http-port serves the web app of --local: give --local [HOST:]PORT too");
  if (!p.local && p.tcp.empty())
    return R::Error(
        "nothing to publish: give --local HOST:PORT for a web app and/or --tcp PORT for a TCP service");
  return opts;
}

std::string helpText() {
  return R"(moleway - publish services of this machine through a tunnel server

Usage:
  moleway --server URL --key KEY --local [HOST:]PORT [--subdomain NAME] [--http-port]
          [--tcp PORT[:NAME]]... [--tcp-default]
  moleway connect TUNNEL:PORT --server URL --key KEY [--listen [HOST:]PORT | --stdio]

Publishing (the first form) keeps one connection open to the tunnel server.
Requests that reach your tunnel's public address are answered by the web app
given with --local; each --tcp service gets a public TCP port of its own, or,
with --subdomain, the public port of the same number, shared with other
tunnels and told apart by the TLS server name NAME.<subdomain base>.
moleway prints the public addresses, reconnects by itself when the
connection drops, and stops with Ctrl-C.

Options:
  -s, --server URL        the tunnel server, e.g. ws://tunnel.example.com:6639
                          (ws:// or http://, plain connections only)
                          [env MOLEWAY_SERVER]
  -k, --key KEY           your tunnel's key (its auth token, shown in the
                          server's console)                [env MOLEWAY_KEY]
  -l, --local [HOST:]PORT the local web app, e.g. 3000 or 127.0.0.1:3000
                          (a bare port means 127.0.0.1)    [env MOLEWAY_LOCAL]
  -t, --tcp PORT[:NAME]   also publish the local TCP service on PORT (on the
                          --local host), e.g. --tcp 22:ssh; repeat for more
                          [env MOLEWAY_TCP, e.g. "22:ssh,5432"]
      --allow-port PORT   let visitors ('moleway connect') reach this local
                          port without a public port; published ports are
                          always reachable; repeat for more
      --subdomain NAME    also serve the web app at NAME under the server's
                          subdomain base, e.g. https://NAME.example.com
                                                        [env MOLEWAY_SUBDOMAIN]
      --http-port         also serve the web app on a public port of its own
                                                   [env MOLEWAY_HTTP_PORT=1]
      --tcp-default       with --subdomain: connections to your shared TCP
                          ports that name no subdomain (plain TCP such as
                          ssh, TLS without a server name) come to this
                          tunnel                         [env MOLEWAY_TCP_DEFAULT=1]
  -h, --help              this help ('moleway connect --help' for visiting)

Example:
  moleway --server ws://tunnel.example.com:6639 --key 3f9c... --local 3000 --tcp 22:ssh

Exit status: 0 after Ctrl-C or SIGTERM; 1 when the server refuses the key,
the tunnel was deleted, or another client holds the tunnel; 2 for a usage
error.
)";
}

std::string visitHelpText() {
  return R"(moleway connect - reach a port of a published machine through the tunnel server

Usage:
  moleway connect TUNNEL:PORT --server URL --key KEY [--listen [HOST:]PORT | --stdio]

TUNNEL is the tunnel's subdomain or its 8-character code (A-Z, 0-9); PORT is
a port on the published machine, which must publish it (--tcp) or allow it
(--allow-port). The key is the same tunnel's key. Every connection made to
the local listening port is carried to that port; with --stdio a single
connection is carried over standard input and output, and moleway ends when
standard input ends (or the far side closes).

Options:
  -s, --server URL        the tunnel server, e.g. ws://tunnel.example.com:6639
                                                           [env MOLEWAY_SERVER]
  -k, --key KEY           the tunnel's key                 [env MOLEWAY_KEY]
      --listen [HOST:]PORT where to accept local connections (default
                          127.0.0.1 on a free port, printed at start)
      --stdio             carry one connection over stdin/stdout instead
                          (also: '--listen -', or '-' after TUNNEL:PORT)
  -h, --help              this help

Examples:
  moleway connect myapp:5432 --server ws://tunnel.example.com:6639 --key 3f9c... --listen 15432
  ssh -o ProxyCommand='moleway connect myapp:22 --stdio --server ws://tunnel.example.com:6639 --key 3f9c...' me@myapp

Exit status: 0 after Ctrl-C, SIGTERM or the end of the --stdio stream; 1 when
the server refuses the key or the stream cannot be opened; 2 for a usage
error.
)";
}

}  // namespace tunnel::client
