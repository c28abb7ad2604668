#include "client/options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tunnel::client {
namespace {

using Env = std::map<std::string, std::string>;

// Leaves out the file reader, as no case here gets as far as reading a configuration file. A
// variable that is not in the map is reported as unset, not as empty.
Result<Options> parse(std::vector<std::string> args, Env env = {}) {
  return parseOptions(args, [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// ----- Whole command lines.

TEST(ParseOptions, PublishingFlagsAndEnvironment) {
  struct Case {
    std::string what;
    std::vector<std::string> args;
    Env env;
    std::string host;
    uint16_t port;
    std::string key;
    // Nullopt when no local address was given, which is fine as long as a TCP service is
    // published.
    std::optional<std::string> local;  // HostPort::text()
    std::vector<std::pair<uint16_t, std::string>> tcp;
  };
  // A server without a port gets 80, and a bare local port gets the host 127.0.0.1. The variable
  // for TCP takes a comma-separated list, spaces allowed, where the flag is repeated. In the mixed
  // case --tcp 2222 replaces the variable's 22 entirely, while local, which no flag sets, still
  // comes from the variable.
  const Case cases[] = {
      {"flags",
       {"--server", "ws://tun.example.com:6639", "--key", "k1", "--local", "3000"},
       {},
       "tun.example.com", 6639, "k1", "127.0.0.1:3000", {}},
      {"short flags and = forms",
       {"-s", "ws://h", "-k", "k2", "--local=localhost:8080", "-t", "22:ssh", "--tcp=5432"},
       {},
       "h", 80, "k2", "localhost:8080", {{22, "ssh"}, {5432, ""}}},
      {"environment only",
       {},
       {{"MOLEWAY_SERVER", "http://10.0.0.1:7000/"}, {"MOLEWAY_KEY", "envkey"},
        {"MOLEWAY_LOCAL", "[::1]:81"}, {"MOLEWAY_TCP", "22:ssh, 5432"}},
       "10.0.0.1", 7000, "envkey", "[::1]:81", {{22, "ssh"}, {5432, ""}}},
      {"flags win over the environment",
       {"--key", "flagkey", "--tcp", "2222", "--server", "ws://flag:1"},
       {{"MOLEWAY_SERVER", "ws://env:2"}, {"MOLEWAY_KEY", "envkey"}, {"MOLEWAY_TCP", "22"},
        {"MOLEWAY_LOCAL", "9000"}},
       "flag", 1, "flagkey", "127.0.0.1:9000", {{2222, ""}}},
      {"TCP only",
       {"--server", "ws://h:1", "--key", "k", "--tcp", "22"},
       {},
       "h", 1, "k", std::nullopt, {{22, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse(c.args, c.env);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->command, Command::kPublish);
    const auto& p = r->publish;
    EXPECT_EQ(p.server.host, c.host);
    EXPECT_EQ(p.server.port, c.port);
    EXPECT_EQ(p.key, c.key);
    // Has to hold before either optional is read; otherwise a missing address would be
    // dereferenced below.
    ASSERT_EQ(p.local.has_value(), c.local.has_value());
    if (c.local) {
      EXPECT_EQ(p.local->text(), *c.local);
    }
    std::vector<std::pair<uint16_t, std::string>> tcp;
    for (const auto& t : p.tcp) tcp.emplace_back(t.localPort, t.name);
    EXPECT_EQ(tcp, c.tcp);
  }
}

TEST(ParseOptions, VisitingForms) {
  struct Case {
    std::vector<std::string> args;
    std::string subdomain, code;
    uint16_t port;
    bool stdio;
    std::string listen;
  };
  const std::vector<std::string> base = {"--server", "ws://h:1", "--key", "k"};
  const Case cases[] = {
      {{"connect", "myapp:22"}, "myapp", "", 22, false, "127.0.0.1:0"},
      {{"connect", "AB12CD34:5432", "--listen", "15432"}, "", "AB12CD34", 5432, false, "127.0.0.1:15432"},
      {{"connect", "--listen", "0.0.0.0:2000", "ab12cd34:80"}, "ab12cd34", "", 80, false, "0.0.0.0:2000"},
      {{"connect", "my-app:22", "--stdio"}, "my-app", "", 22, true, "127.0.0.1:0"},
      {{"connect", "my-app:22", "-"}, "my-app", "", 22, true, "127.0.0.1:0"},
      {{"connect", "my-app:22", "--listen", "-"}, "my-app", "", 22, true, "127.0.0.1:0"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // The shared flags go at the end so that "connect" stays the first argument. It also shows
    // that flags may follow the target.
    args.insert(args.end(), base.begin(), base.end());
    SCOPED_TRACE(args[1]);
    auto r = parse(args);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->command, Command::kVisit);
    EXPECT_EQ(r->visit.target.subdomain, c.subdomain);
    EXPECT_EQ(r->visit.target.tunnelCode, c.code);
    EXPECT_EQ(r->visit.target.port, c.port);
    EXPECT_EQ(r->visit.stdio, c.stdio);
    EXPECT_EQ(r->visit.listen.text(), c.listen);
    EXPECT_EQ(r->visit.key, "k");
  }
}

TEST(ParseOptions, HelpWinsOverEverythingElse) {
  EXPECT_EQ(parse({"--help"})->command, Command::kHelp);
  // The server address is unusable, yet help is still shown: asking for help must work while the
  // rest of the line is wrong. No server or key is needed either.
  EXPECT_EQ(parse({"--server", "bad://", "-h"})->command, Command::kHelp);
  // "connect" has a help text of its own, and so a command value of its own.
  EXPECT_EQ(parse({"connect", "--help"})->command, Command::kVisitHelp);
  EXPECT_NE(helpText().find("--local"), std::string::npos);
  EXPECT_NE(visitHelpText().find("--stdio"), std::string::npos);
}

TEST(ParseOptions, MistakesAreNamed) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string error;  // a part of the message
  };
  const Env ok = {{"MOLEWAY_SERVER", "ws://h:1"}, {"MOLEWAY_KEY", "k"}};
  const Case cases[] = {
      {{"--local", "3000"}, {{"MOLEWAY_KEY", "k"}}, "no server given"},
      {{"--local", "3000"}, {{"MOLEWAY_SERVER", "ws://h"}}, "no key given"},
      {{"--local", "3000", "--key", ""}, {{"MOLEWAY_SERVER", "ws://h"}}, "no key given"},
      {{}, ok, "nothing to publish"},
      {{"--local"}, ok, "--local needs a value"},
      {{"--lokal", "3000"}, ok, "unknown option '--lokal'"},
      {{"--local", "70000"}, ok, "'70000' is not a port number"},
      {{"--local", "::1:80"}, ok, "IPv6"},
      {{"--local", "[[::1]:80"}, ok, "bad IPv6 address"},
      {{"--local", "host:"}, ok, "is not a port number"},
      {{"--tcp", "22", "--tcp", "22:again"}, ok, "port 22 is given twice"},
      {{"--tcp", "22:"}, ok, "name after ':' is empty"},
      {{"--tcp", "ssh"}, ok, "'ssh' is not a port number"},
      {{"--local", "80", "--allow-port", "0"}, ok, "--allow-port"},
      {{"--local", "80", "extra"}, ok, "unexpected argument 'extra'"},
      {{"--local", "80", "--stdio"}, ok, "--stdio belongs to 'moleway connect'"},
      {{"--local", "80", "--stdio=1"}, ok, "--stdio belongs"},
      {{"--local", "80", "--server", "wss://h"}, ok, "encrypted connections are not supported"},
      {{"--local", "80", "--server", "ftp://h"}, ok, "use a ws:// address"},
      {{"connect"}, ok, "say which tunnel port to reach"},
      {{"connect", "myapp"}, ok, "is not TUNNEL:PORT"},
      {{"connect", ":22"}, ok, "is not TUNNEL:PORT"},
      {{"connect", "myapp:22", "--tcp", "22"}, ok, "--tcp is for publishing"},
      {{"connect", "myapp:22", "--stdio", "--listen", "5000"}, ok, "exclude each other"},
      {{"connect", "myapp:22", "other"}, ok, "unexpected argument 'other'"},
      {{"--tcp", "22", "--http-port"}, ok, "--http-port serves the web app of --local"},
      {{"--local", "80", "--subdomain", "  "}, ok, "--subdomain needs a name"},
      {{"--local", "80"}, {{"MOLEWAY_SERVER", "ws://h"}, {"MOLEWAY_KEY", "k"}, {"MOLEWAY_HTTP_PORT", "maybe"}},
       "MOLEWAY_HTTP_PORT 'maybe'"},
      {{"connect", "myapp:22", "--subdomain", "x"}, ok, "--subdomain is for publishing"},
      {{"--tcp", "22", "--tcp-default"}, ok, "--tcp-default makes this tunnel the default owner"},
      {{"--local", "80", "--subdomain", "x", "--tcp-default"}, ok, "give --subdomain NAME and --tcp PORT"},
      {{"--tcp", "22", "--subdomain", "x"},
       {{"MOLEWAY_SERVER", "ws://h"}, {"MOLEWAY_KEY", "k"}, {"MOLEWAY_TCP_DEFAULT", "yes please"}},
       "MOLEWAY_TCP_DEFAULT 'yes please'"},
      {{"connect", "myapp:22", "--tcp-default"}, ok, "--tcp-default is for publishing"},
      {{"--local", "80", "--http-port=maybe"}, ok, "--http-port is on or off"},
      {{"--local", "80", "--config"}, ok, "--config needs a value"},
      {{"--local", "80", "--tcp", "22", "--tcp", "23", "-t"}, ok, "--tcp needs a value"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto r = parse(c.args, c.env);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

// Names go as the server compares them; the environment fills in what the
// flags leave out.
TEST(ParseOptions, SubdomainAndHttpPort) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string subdomain;
    bool httpPort;
    // The default lets the cases that do not concern this switch leave it out.
    bool tcpDefault = false;
  };
  const Env base = {{"MOLEWAY_SERVER", "ws://h:1"}, {"MOLEWAY_KEY", "k"}};
  // Adds the server and key to a case's own variables. insert() does not overwrite, so a variable
  // the case sets itself would be kept.
  auto with = [&](Env extra) {
    extra.insert(base.begin(), base.end());
    return extra;
  };
  // " MyApp " is trimmed and put in lower case. The variables for both switches take 1 for on, and
  // a subdomain may go with TCP services alone, without --local.
  const Case cases[] = {
      {{"--local", "3000"}, base, "", false},
      {{"--local", "3000", "--subdomain", " MyApp ", "--http-port"}, base, "myapp", true},
      {{"--local", "3000"}, with({{"MOLEWAY_SUBDOMAIN", "env-app"}, {"MOLEWAY_HTTP_PORT", "1"}}), "env-app", true},
      {{"--local", "3000", "--subdomain", "flag"}, with({{"MOLEWAY_SUBDOMAIN", "env"}, {"MOLEWAY_HTTP_PORT", "0"}}),
       "flag", false},
      {{"--tcp", "22", "--subdomain", "db"}, base, "db", false},
      {{"--tcp", "22", "--subdomain", "db", "--tcp-default"}, base, "db", false, true},
      {{"--tcp", "22", "--subdomain", "db"}, with({{"MOLEWAY_TCP_DEFAULT", "1"}}), "db", false, true},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args, c.env);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->publish.subdomain, c.subdomain);
    EXPECT_EQ(r->publish.httpPort, c.httpPort);
    EXPECT_EQ(r->publish.tcpDefault, c.tcpDefault);
  }
}

// ----- The pieces.

TEST(ParseServerAddress, SchemesHostsPortsAndPrefixes) {
  struct Case {
    std::string text;
    std::string host;
    uint16_t port;
    std::string basePath;
    std::string hostHeader;
  };
  // The host is kept without brackets, ready for connecting, and hostHeader() puts them back for
  // IPv6. It also leaves out port 80 and names any other. All slashes at the end of the path go,
  // so "/tunnel//" becomes "/tunnel" and "/" becomes empty. An address without a scheme is
  // accepted.
  const Case cases[] = {
      {"ws://example.com", "example.com", 80, "", "example.com"},
      {"http://example.com:6639", "example.com", 6639, "", "example.com:6639"},
      {"example.com:6639", "example.com", 6639, "", "example.com:6639"},
      {"ws://[::1]:6639/", "::1", 6639, "", "[::1]:6639"},
      {"ws://[::1]", "::1", 80, "", "[::1]"},
      {"ws://h/tunnel//", "h", 80, "/tunnel", "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseServerAddress(c.text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->basePath, c.basePath);
    EXPECT_EQ(r->hostHeader(), c.hostHeader);
  }
  // An IPv6 address needs one well-formed pair of brackets, or its colons could not be told from
  // the port's. User names and query strings are refused, not dropped.
  for (const char* bad : {"", "ws://", "ws://h:0", "ws://h:x", "ws://::1:80", "ws://[::1", "ws://[::1]x",
                          "ws://[::1]x:80", "ws://[[::1]", "[[h]:80", "ws://u@h",
                          "ws://h/ws?key=1", "https://h"}) {
    EXPECT_FALSE(parseServerAddress(bad).ok()) << bad;
  }
}

TEST(ControlTargets, KeyIsPercentEncodedAfterThePrefix) {
  auto server = parseServerAddress("ws://h/base").value();
  // Letters, digits and ~ . _ - stay as they are, and everything else is written byte by byte: é
  // is two bytes in UTF-8 and becomes %C3%A9. Without this an & in the key would end the parameter
  // early.
  EXPECT_EQ(controlTarget(server, "a b&c=d/é~._-Z9"), "/base/ws?key=a%20b%26c%3Dd%2F%C3%A9~._-Z9");
  server.basePath.clear();
  // With no prefix the target starts at the root. The plus sign must be encoded, since many
  // servers read a bare + in a query as a space.
  EXPECT_EQ(visitorTarget(server, "k+1"), "/connect?key=k%2B1");
}

TEST(VisitTarget, CodesAreEightUpperCaseLettersOrDigits) {
  struct Case {
    std::string text;
    bool code;
  };
  // Seven or nine characters, a hyphen or lower case make it a subdomain; eight digits alone are
  // still a code.
  const Case cases[] = {
      {"AB12CD34:1", true},  {"12345678:1", true},  {"ab12cd34:1", false},
      {"AB12CD3:1", false},  {"AB12CD345:1", false}, {"AB12-D34:1", false},
      {"my.app:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseVisitTarget(c.text);
    ASSERT_TRUE(t.ok()) << t.error();
    // Cuts off the last two characters, the ":1" that every case ends in.
    const std::string name = c.text.substr(0, c.text.size() - 2);
    EXPECT_EQ(t->tunnelCode, c.code ? name : "");
    // Just one of the two fields is filled, so an empty one tells the caller which kind of target
    // it has.
    EXPECT_EQ(t->subdomain, c.code ? "" : name);
  }
}

TEST(PublishOptions, VisitorsReachPublishedAndAllowedPortsOnly) {
  auto r = parse({"--server", "ws://h", "--key", "k", "--local", "192.168.1.5:3000", "--tcp", "22",
                  "--allow-port", "5900"});
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& p = r->publish;
  EXPECT_EQ(p.tcpHost(), "192.168.1.5");
  // Three sources open a port: the one in --local, each --tcp and each --allow-port. A port in
  // none of them is refused, even a common one like 80.
  for (uint16_t port : {3000, 22, 5900}) EXPECT_TRUE(p.mayOpen(port)) << port;
  for (uint16_t port : {21, 80, 5432}) EXPECT_FALSE(p.mayOpen(port)) << port;
  // Without --local there is no host to borrow, and the services are looked for on the loopback
  // address.
  EXPECT_EQ(parse({"--server", "ws://h", "--key", "k", "--tcp", "22"})->publish.tcpHost(), "127.0.0.1");
}

}  // namespace
}  // namespace tunnel::client
