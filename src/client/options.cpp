#include "client/options.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "client/config_file.h"
#include "util/ascii.h"

namespace tunnel::client {
namespace {

// The error messages and help texts below spell these names out again, so a renamed variable must
// be changed there too. --allow-port has no variable.
constexpr std::string_view kEnvServer = "MOLEWAY_SERVER";
constexpr std::string_view kEnvKey = "MOLEWAY_KEY";
constexpr std::string_view kEnvLocal = "MOLEWAY_LOCAL";
constexpr std::string_view kEnvTcp = "MOLEWAY_TCP";
constexpr std::string_view kEnvSubdomain = "MOLEWAY_SUBDOMAIN";
constexpr std::string_view kEnvHttpPort = "MOLEWAY_HTTP_PORT";
constexpr std::string_view kEnvTcpDefault = "MOLEWAY_TCP_DEFAULT";
constexpr std::string_view kEnvConfig = "MOLEWAY_CONFIG";

// Digits only, so "+22", " 22" and "22x" are refused rather than half-read.
std::optional<uint32_t> parseNumber(std::string_view s) {
  // Five digits are enough for 65535, and the largest text let through, "99999", cannot overflow
  // 32 bits. Leading zeros count as digits: "00022" gives 22, while "000022" is refused.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Port 0 is refused unless the caller allows it, which only the --listen path of parseOptions()
// does.
Result<uint16_t> parsePort(std::string_view s, bool allowZero = false) {
  const auto n = parseNumber(s);
  if (!n || *n > 65535 || (*n == 0 && !allowZero))
    return Result<uint16_t>::Error(fmt::format("'{}' is not a port number (1-65535)", s));
  return static_cast<uint16_t>(*n);
}

// The result points into the caller's text, so that text must outlive it. The casts matter because
// isspace() is undefined for negative char values.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An on/off environment value.
std::optional<bool> parseSwitch(std::string_view s) {
  s = trimmed(s);
  if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
  // An empty text means off, but fromEnv() already drops empty variables, so this is reached only
  // by a value made of blanks. Words are matched in lower case only, and anything else gives no
  // value, which switchFromEnv() reports as an error.
  if (s.empty() || s == "0" || s == "false" || s == "no" || s == "off") return false;
  return std::nullopt;
}

// Commas, spaces and tabs separate items, and runs of them yield no empty items. For "22:ssh,
// 5432" the comma at 6 ends the first item, the space at 7 gives an empty stretch that is skipped,
// and "5432" follows from 8. The items are views into `s`.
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
    // As for the server's address: the brackets hold one address. A host
    // of "[x" would be written back as "[x:PORT", which reads otherwise.
    if (host.find('[') != std::string_view::npos) return fail("bad IPv6 address");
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

}  // namespace

// Writes the form parseHostPort() reads: a host with a colon in it is an IPv6 address and gets its
// brackets back, as in "[::1]:8080".
std::string HostPort::text() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Port 80 is the default of plain HTTP and is left out of the header. Host "::1" gives "[::1]" on
// port 80 and "[::1]:6639" on port 6639.
std::string ServerAddress::hostHeader() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port == 80 ? h : fmt::format("{}:{}", h, port);
}

// TCP services are taken to be on the same machine as the web app; without a web app that is the
// loopback address.
std::string PublishOptions::tcpHost() const { return local ? local->host : "127.0.0.1"; }

// Decides by port number alone. A port is open if the web app uses it, a TCP service is published
// from it, or it was allowed by name; with none of these the answer is no.
bool PublishOptions::mayOpen(uint16_t port) const {
  if (local && local->port == port) return true;
  if (std::any_of(tcp.begin(), tcp.end(), [&](const auto& t) { return t.localPort == port; }))
    return true;
  return std::find(allowPorts.begin(), allowPorts.end(), port) != allowPorts.end();
}

// Splits the address by hand into host, port and base path. The scheme may be left out. `label`
// opens each error message, so that the user sees which setting the text came from.
Result<ServerAddress> parseServerAddress(std::string_view text, std::string_view label) {
  auto fail = [&](std::string_view why) {
    return Result<ServerAddress>::Error(fmt::format("{} '{}': {}", label, text, why));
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
  // With brackets the search starts at the closing one, so that colons inside the address are not
  // taken for the port's. In "[::1]:6639" the bracket closes at 4 and the colon is found at 5.
  // Without a port the result is npos, and the substr() below then takes the whole authority.
  const size_t colon = bracketed ? authority.find(':', close) : authority.rfind(':');
  std::string_view host = authority.substr(0, colon);
  if (bracketed) {
    // Only the port may follow the brackets, and they hold one address.
    if (close + 1 != authority.size() && colon != close + 1) return fail("bad IPv6 address");
    host = authority.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos) return fail("bad IPv6 address");
  } else if (host.find(':') != std::string_view::npos) {
    return fail("write an IPv6 address in brackets, as ws://[ADDRESS]:PORT");
  }
  if (host.empty()) return fail("the host is missing");
  addr.host = std::string(host);
  // Without a colon the port keeps the default of ServerAddress. A colon with nothing after it is
  // an error, because parsePort() refuses an empty text.
  if (colon != std::string_view::npos) {
    auto port = parsePort(authority.substr(colon + 1));
    if (!port) return fail(port.error());
    addr.port = *port;
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Stored without trailing slashes, because controlTarget() and visitorTarget() append a path
  // that begins with one. "/base//" becomes "/base", and "/" becomes empty.
  addr.basePath = std::string(path);
  return addr;
}

Result<HostPort> parseHostPort(std::string_view text, std::string_view defaultHost) {
  return parseHostPortImpl(text, defaultHost, false);
}

Result<TcpServiceOption> parseTcpService(std::string_view text) {
  // Splits at the first colon, so a name may contain further ones: "22:a:b" is port 22 with the
  // name "a:b". Without a colon the whole text is the port and the name stays empty, but "22:" is
  // refused.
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
  // The port follows the last colon. A colon at position 0 means that the tunnel's name is
  // missing.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0)
    return Result<VisitTarget>::Error(
        fmt::format("'{}' is not TUNNEL:PORT (a subdomain or tunnel code, then the port)", text));
  auto port = parsePort(text.substr(colon + 1));
  if (!port) return Result<VisitTarget>::Error(port.error());
  VisitTarget target;
  const std::string_view name = text.substr(0, colon);
  // Exactly one of the two fields is filled. The shape of the name decides: "ABCD1234" is taken as
  // a code, "abcd1234" as a subdomain.
  if (isTunnelCode(name)) {
    target.tunnelCode = std::string(name);
  } else {
    target.subdomain = std::string(name);
  }
  target.port = *port;
  return target;
}

// Text made only of blanks comes out empty, which parseOptions() reports as a missing name.
std::string normalizedSubdomain(std::string_view name) {
  return asciiLower(trimmed(name));
}

bool isTunnelCode(std::string_view s) {
  return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// Keeps the unreserved characters of URLs and writes each other byte as '%' and two hex digits:
// '/' (0x2F) becomes "%2F". It works on bytes, so a UTF-8 character of two bytes becomes two such
// groups.
std::string urlEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Plain char may be signed; without the cast a byte above 127 could give a negative index into
    // kHex.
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

// The key is encoded because a '&', '#' or '%' in it would otherwise change how the query is read.
std::string controlTarget(const ServerAddress& server, std::string_view key) {
  return server.basePath + "/ws?key=" + urlEncode(key);
}

std::string visitorTarget(const ServerAddress& server, std::string_view key) {
  return server.basePath + "/connect?key=" + urlEncode(key);
}

namespace {

// What the command line says, before the environment and the file fill in
// the rest. Both modes know every flag, so a flag of the other mode is named
// as such instead of being reported as unknown.
class CommandLine {
 public:
  CommandLine() {
    // The help texts are written by hand (helpText()); main prints them.
    app_.set_help_flag();
    // Unknown options and stray arguments come back in remaining(), to be
    // reported in our own words.
    app_.allow_extras();
    // Each option keeps a reference to the member it fills, so this object must stay in place once
    // it is built. The returned pointers are kept because their count() tells whether a flag was
    // given at all.
    server_ = value("-s,--server", server);
    key_ = value("-k,--key", key);
    local_ = value("-l,--local", local);
    config_ = value("-c,--config", config);
    subdomain_ = value("--subdomain", subdomain);
    listen_ = value("--listen", listen);
    tcp_ = list("-t,--tcp", tcp);
    allow_ = list("--allow-port", allow);
    // A flag alone sets true, and "--http-port=0" sets false. Both count as given, which lets the
    // command line turn off what the file turns on.
    httpPort_ = app_.add_flag("--http-port", httpPort);
    tcpDefault_ = app_.add_flag("--tcp-default", tcpDefault);
    stdio_ = app_.add_flag("--stdio", stdio);
    help_ = app_.add_flag("-h,--help", help);
  }

  // Fails with the message for the user.
  Status parse(std::vector<std::string> args) {
    // CLI11 takes the arguments last first.
    std::reverse(args.begin(), args.end());
    // ArgumentMismatch and ConversionError derive from ParseError, so their handlers must stand
    // before the general one or they would not be reached.
    try {
      app_.parse(args);
    } catch (const CLI::ArgumentMismatch& e) {
      // "--local: 1 required TEXT missing": the flag was last, or "--local=".
      if (auto name = optionNamedIn(e.what()))
        return Status::Error(fmt::format("{} needs a value (see --help)", *name));
      return Status::Error(fmt::format("{} (see --help)", e.what()));
    } catch (const CLI::ConversionError& e) {
      // "--http-port=maybe": only an on/off switch takes a value at all.
      if (auto name = optionNamedIn(e.what()))
        return Status::Error(
            fmt::format("{} is on or off: give {} alone, or {}=0 to turn it off", *name, *name, *name));
      return Status::Error(fmt::format("{} (see --help)", e.what()));
    } catch (const CLI::ParseError& e) {
      return Status::Error(fmt::format("{} (see --help)", e.what()));
    }
    for (const std::string& extra : app_.remaining()) {
      // A lone "-" is kept as a positional argument, since 'moleway connect' takes it as a request
      // for standard input and output. For "--foo=1" only "--foo" is named in the message.
      if (extra.size() > 1 && extra.front() == '-')
        return Status::Error(
            fmt::format("unknown option '{}' (see --help)", extra.substr(0, extra.find('='))));
      positional.push_back(extra);
    }
    return Status();
  }

  // The first flag given that belongs only to the other mode.
  std::optional<std::string> foreignFlag(bool visiting) const {
    // Flags that both modes accept, such as --server and --config, are in neither list. When
    // several wrong flags are given, the order here decides which one is named, not the order on
    // the command line. A new flag for one mode must be added to its list, or the other mode would
    // accept it.
    const std::vector<CLI::Option*> publishOnly = {local_, tcp_, allow_, subdomain_, httpPort_, tcpDefault_};
    const std::vector<CLI::Option*> visitOnly = {listen_, stdio_};
    for (const CLI::Option* opt : visiting ? publishOnly : visitOnly)
      if (opt->count() > 0) return opt->get_name();
    return std::nullopt;
  }

  // Keeps "not given" apart from "given but empty". parseOptions() depends on this: only a flag
  // that is absent lets the environment or the file supply the value.
  static std::optional<std::string> given(const CLI::Option* opt, const std::string& v) {
    if (opt->count() == 0) return std::nullopt;
    return v;
  }
  static std::optional<bool> given(const CLI::Option* opt, bool v) {
    if (opt->count() == 0) return std::nullopt;
    return v;
  }

  std::string server, key, local, config, subdomain, listen;
  std::vector<std::string> tcp, allow, positional;
  bool httpPort = false, tcpDefault = false, stdio = false, help = false;

  // Owned by app_; these pointers are valid only as long as it lives.
  CLI::Option *server_, *key_, *local_, *config_, *subdomain_, *listen_, *tcp_, *allow_;
  CLI::Option *httpPort_, *tcpDefault_, *stdio_, *help_;

 private:
  // CLI11 names the option only inside its message; the longest match, so
  // that "--tcp-default" is not taken for "--tcp".
  std::optional<std::string> optionNamedIn(std::string_view message) const {
    // For a message with "--tcp-default" in it both "--tcp" and "--tcp-default" match, and the
    // longer name replaces the shorter in whichever order they are listed.
    std::optional<std::string> found;
    for (const CLI::Option* opt : app_.get_options()) {
      const std::string name = opt->get_name();
      if (message.find(name) != std::string_view::npos && (!found || name.size() > found->size()))
        found = name;
    }
    return found;
  }

  // The last one wins when a flag is repeated, as with most tools.
  CLI::Option* value(const std::string& names, std::string& to) {
    return app_.add_option(names, to)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  // One value per occurrence: "--tcp 22 extra" leaves "extra" a stray argument.
  CLI::Option* list(const std::string& names, std::vector<std::string>& to) {
    return app_.add_option(names, to)->allow_extra_args(false)->multi_option_policy(
        CLI::MultiOptionPolicy::TakeAll);
  }

  CLI::App app_{"moleway"};
};

// An environment variable that is set and not empty.
std::optional<std::string> fromEnv(const Environment& env, std::string_view name) {
  auto value = env(name);
  // An empty variable counts as unset, so the file can still supply the value. A flag with an
  // empty value is different: it is kept and hides the other sources.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

Result<bool> switchFromEnv(std::string_view name, const std::string& value) {
  auto yes = parseSwitch(value);
  if (!yes) return Result<bool>::Error(fmt::format("{} '{}': use 1 or 0", name, value));
  return *yes;
}

}  // namespace

// Fills either opts.visit or opts.publish, as opts.command says; the other keeps its defaults. The
// first problem found ends the parse with its message.
Result<Options> parseOptions(const std::vector<std::string>& args, const Environment& env,
                             const ReadFile& readFile) {
  using R = Result<Options>;
  Options opts;
  // "connect" selects the mode only as the first argument. Further along it is an ordinary
  // positional argument, which publishing refuses.
  const bool visiting = !args.empty() && args[0] == "connect";
  opts.command = visiting ? Command::kVisit : Command::kPublish;

  CommandLine cl;
  if (auto parsed = cl.parse({args.begin() + (visiting ? 1 : 0), args.end()}); !parsed)
    return R::Error(parsed.error());
  // Comes before the checks for a server and a key, so that help can be shown without either.
  if (cl.help) {
    opts.command = visiting ? Command::kVisitHelp : Command::kHelp;
    return opts;
  }
  if (auto flag = cl.foreignFlag(visiting)) {
    if (visiting)
      return R::Error(fmt::format("{} is for publishing; 'moleway connect' does not take it", *flag));
    return R::Error(fmt::format("{} belongs to 'moleway connect'", *flag));
  }

  // Stays empty when no file is named, so that the fallbacks to it below find nothing to take.
  ConfigFile file;
  std::optional<std::string> configPath = CommandLine::given(cl.config_, cl.config);
  if (!configPath) configPath = fromEnv(env, kEnvConfig);
  if (configPath) {
    // Only an empty --config can get here, since fromEnv() drops an empty variable.
    if (configPath->empty()) return R::Error("--config needs a file name");
    auto loaded = loadConfigFile(*configPath, readFile);
    if (!loaded) return R::Error(loaded.error());
    file = std::move(*loaded);
  }

  // Flag, else environment, else file.
  std::optional<std::string> server = CommandLine::given(cl.server_, cl.server);
  if (!server) server = fromEnv(env, kEnvServer);
  // The file's address is held in parsed form already; a flag or variable replaces it whole and is
  // parsed here.
  std::optional<ServerAddress> address = file.server;
  if (server) {
    if (server->empty())
      return R::Error("no server given: use --server ws://HOST:PORT or set MOLEWAY_SERVER");
    auto parsed = parseServerAddress(*server);
    if (!parsed) return R::Error(parsed.error());
    address = *parsed;
  }
  if (!address)
    return R::Error(
        "no server given: use --server ws://HOST:PORT, set MOLEWAY_SERVER, or write "
        "server = \"ws://HOST:PORT\" in the --config file");
  std::optional<std::string> key = CommandLine::given(cl.key_, cl.key);
  if (!key) key = fromEnv(env, kEnvKey);
  if (!key) key = file.key;
  // An empty --key is an error even if the environment or the file has a key, because the flag
  // being present stopped the search.
  if (!key || key->empty())
    return R::Error(
        "no key given: use --key KEY, set MOLEWAY_KEY, or write key_file = \"FILE\" in the --config file");

  if (visiting) {
    VisitOptions& v = opts.visit;
    v.server = *address;
    v.key = *key;
    const auto& positional = cl.positional;
    if (positional.empty())
      return R::Error("say which tunnel port to reach: moleway connect SUBDOMAIN_OR_CODE:PORT");
    // At most two positional arguments are taken, the target and a "-", as in "myapp:22 -".
    if (positional.size() > 2 || (positional.size() == 2 && positional[1] != "-"))
      return R::Error(fmt::format("unexpected argument '{}'", positional.back()));
    auto target = parseVisitTarget(positional[0]);
    if (!target) return R::Error(target.error());
    v.target = *target;
    const std::optional<std::string> listen = CommandLine::given(cl.listen_, cl.listen);
    bool stdio = cl.stdio;
    // Brings the three spellings together: --stdio, "--listen -" and a "-" after the target. After
    // this only `stdio` needs to be looked at.
    if (positional.size() == 2 || (listen && *listen == "-")) stdio = true;
    // "--stdio --listen -" says the same thing twice and passes; "--stdio --listen 15432" names
    // two local sides and does not.
    if (stdio && listen && *listen != "-")
      return R::Error("--listen and --stdio exclude each other: one local side at a time");
    v.stdio = stdio;
    if (!stdio && listen) {
      // Port 0 is allowed here because binding to it lets the system choose a free port. Without
      // --listen, v.listen keeps its default.
      auto hp = parseHostPortImpl(*listen, "127.0.0.1", true);
      if (!hp) return R::Error("--listen " + hp.error());
      v.listen = *hp;
    }
    return opts;
  }

  if (!cl.positional.empty())
    return R::Error(fmt::format("unexpected argument '{}' (see --help)", cl.positional[0]));
  PublishOptions& p = opts.publish;
  p.server = *address;
  p.key = *key;

  std::optional<std::string> local = CommandLine::given(cl.local_, cl.local);
  if (!local) local = fromEnv(env, kEnvLocal);
  if (local) {
    // An empty --local leaves p.local unset and also keeps the file's value out, so it turns off a
    // web app that the file names.
    if (!local->empty()) {
      auto hp = parseHostPort(*local, "127.0.0.1");
      if (!hp) return R::Error("--local " + hp.error());
      p.local = *hp;
    }
  } else {
    p.local = file.local;
  }

  // A list from the command line or the environment replaces the file's whole list.
  std::vector<std::string> tcp = cl.tcp;
  // The variable is read only when no --tcp flag was given; the two lists are not joined.
  if (tcp.empty()) {
    if (auto list = fromEnv(env, kEnvTcp))
      for (auto item : splitList(*list)) tcp.emplace_back(item);
  }
  // The file's services are taken only when `tcp` is empty, and then the loop below has nothing to
  // do, so entries of the two sources cannot mix.
  if (tcp.empty() && file.tcp) p.tcp = *file.tcp;
  for (const auto& t : tcp) {
    auto svc = parseTcpService(t);
    if (!svc) return R::Error(svc.error());
    // Compares with the services accepted so far, by port alone: "22:ssh" and "22:other" clash
    // although their names differ.
    const bool dup =
        std::any_of(p.tcp.begin(), p.tcp.end(), [&](const auto& s) { return s.localPort == svc->localPort; });
    if (dup) return R::Error(fmt::format("--tcp: port {} is given twice", svc->localPort));
    p.tcp.push_back(*svc);
  }
  // Any --allow-port flag replaces the file's whole list.
  if (cl.allow.empty() && file.allowPorts) p.allowPorts = *file.allowPorts;
  for (const auto& a : cl.allow) {
    auto port = parsePort(a);
    if (!port) return R::Error("--allow-port: " + port.error());
    p.allowPorts.push_back(*port);
  }

  std::optional<std::string> subdomain = CommandLine::given(cl.subdomain_, cl.subdomain);
  if (!subdomain) subdomain = fromEnv(env, kEnvSubdomain);
  if (subdomain) {
    p.subdomain = normalizedSubdomain(*subdomain);
    // A flag or variable made only of blanks ends here as an error instead of falling back to the
    // file's name.
    if (p.subdomain.empty()) return R::Error("--subdomain needs a name, e.g. --subdomain myapp");
  } else if (file.subdomain) {
    p.subdomain = *file.subdomain;
  }

  // Tests whether the flag was given, not whether it is true, so --http-port=0 wins over the
  // environment and the file. An unreadable variable is an error, but it is looked at only when
  // the flag is absent.
  if (auto flag = CommandLine::given(cl.httpPort_, cl.httpPort)) {
    p.httpPort = *flag;
  } else if (auto value = fromEnv(env, kEnvHttpPort)) {
    auto yes = switchFromEnv(kEnvHttpPort, *value);
    if (!yes) return R::Error(yes.error());
    p.httpPort = *yes;
  } else {
    p.httpPort = file.httpPort.value_or(false);
  }
  // Follows the same steps as --http-port above; keep the two in line.
  if (auto flag = CommandLine::given(cl.tcpDefault_, cl.tcpDefault)) {
    p.tcpDefault = *flag;
  } else if (auto value = fromEnv(env, kEnvTcpDefault)) {
    auto yes = switchFromEnv(kEnvTcpDefault, *value);
    if (!yes) return R::Error(yes.error());
    p.tcpDefault = *yes;
  } else {
    p.tcpDefault = file.tcpDefault.value_or(false);
  }

  // This check and the two after it see the merged settings, so the parts may come from different
  // sources: --tcp-default on the command line is fine with a subdomain and services from the
  // file.
  if (p.tcpDefault && (p.subdomain.empty() || p.tcp.empty()))
    return R::Error(
        "--tcp-default makes this tunnel the default owner of its shared TCP ports: give --subdomain NAME "
        "and --tcp PORT too");
  // Also catches a file that turns http_port on when an empty --local has removed its web app.
  if (p.httpPort && !p.local)
    return R::Error("--http-port serves the web app of --local: give --local [HOST:]PORT too");
  // Allowed ports alone are not enough to start: there must be a web app or at least one TCP
  // service.
  if (!p.local && p.tcp.empty())
    return R::Error(
        "nothing to publish: give --local HOST:PORT for a web app and/or --tcp PORT for a TCP service");
  return opts;
}

// Written by hand, so a flag added to CommandLine, a changed default or a new environment variable
// must be entered here as well. The text begins right after the opening parenthesis, to avoid a
// blank first line, and must not contain a closing parenthesis followed by a double quote, which
// would end the literal.
std::string helpText() {
  return R"(moleway - publish services of this machine through a tunnel server

Usage:
  moleway --server URL --key KEY --local [HOST:]PORT [--subdomain NAME] [--http-port]
          [--tcp PORT[:NAME]]... [--tcp-default]
  moleway --config FILE [other options, which win over the file's]
  moleway connect TUNNEL:PORT --server URL --key KEY [--listen [HOST:]PORT | --stdio]

Publishing (the first form) keeps one connection open to the tunnel server.
Requests that reach your tunnel's public address are answered by the web app
given with --local; each --tcp service gets a public TCP port of its own, or,
with --subdomain, the public port of the same number, shared with other
tunnels and told apart by the TLS server name NAME.<subdomain base>.
moleway prints the public addresses, reconnects by itself when the
connection drops, and stops with Ctrl-C.

Options:
  -c, --config FILE       read the settings below from a TOML file (see
                          "Configuration file")           [env MOLEWAY_CONFIG]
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

Configuration file:
  The same settings in TOML, for a machine that publishes for months:

    server = "ws://tunnel.example.com:6639"
    key_file = "/etc/moleway/key"     # the key alone; or: key = "3f9c..."
    local = "127.0.0.1:3000"          # or a bare port: local = 3000
    subdomain = "myapp"
    http_port = true
    tcp_default = false
    allow_ports = [5900]

    [[tcp]]                           # one table per TCP service
    port = 22
    name = "ssh"                      # optional

  A flag wins over its environment variable, which wins over the file. A
  --tcp flag or MOLEWAY_TCP replaces all of the file's [[tcp]] services, and
  --allow-port its allow_ports; --http-port=0 and --tcp-default=0 turn off
  what the file turns on. A relative key_file is read from the file's own
  folder. A key the program does not know is an error, not ignored.

Exit status: 0 after Ctrl-C or SIGTERM; 1 when the server refuses the key,
the tunnel was deleted, or another client holds the tunnel; 2 for a usage
error.
)";
}

// Lists only what the connect mode accepts; the publishing flags are left out because
// foreignFlag() refuses them there. The exit status of 2 for a usage error is the value main()
// returns when parseOptions() fails.
std::string visitHelpText() {
  return R"(moleway connect - reach a port of a published machine through the tunnel server

Usage:
  moleway connect TUNNEL:PORT --server URL --key KEY [--listen [HOST:]PORT | --stdio]

TUNNEL is the tunnel's subdomain or its 8-character code (A-Z, 0-9); PORT is
a port on the published machine, which must publish it (--tcp) or allow it
(--allow-port). The key is the same tunnel's key. Every connection made to
the local listening port is carried to that port; with --stdio a single
connection is carried over standard input and output, and moleway ends once
standard input has ended and the far side has finished sending (or when the
far side closes).

Options:
  -s, --server URL        the tunnel server, e.g. ws://tunnel.example.com:6639
                                                           [env MOLEWAY_SERVER]
  -k, --key KEY           the tunnel's key                 [env MOLEWAY_KEY]
  -c, --config FILE       take the server and the key (key or key_file) from
                          moleway's configuration file    [env MOLEWAY_CONFIG]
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
