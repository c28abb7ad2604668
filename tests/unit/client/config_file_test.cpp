/*
 * Settings for the client can come from flags, environment variables and a TOML file, and these
 * tests pin down how the three are merged and how mistakes in the file are reported. Most of them
 * go through one helper that hands the option parser a map of variables and a map of file
 * contents, so neither the real environment nor the disk plays a part. The result is then either a
 * set of publish or visit options or an error text naming file and line. The last test leaves the
 * maps behind and runs the real file reader in a temporary directory.
 */
#include "client/config_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "client/options.h"

namespace tunnel::client {
namespace {

using Files = std::map<std::string, std::string>;
using Env = std::map<std::string, std::string>;

// The directory matters: a relative key_file is looked up beside this file.
constexpr const char* kPath = "/etc/moleway/moleway.toml";

// Several values are deliberately untidy, such as the trailing slash and the spaces and capitals
// in the subdomain, to show that the file's values get cleaned up too. The [[tcp]] tables have to
// come last, since in TOML a key after a table header belongs to that table.
const char* const kComplete = R"(# every setting
server = "ws://tun.example.com:6639/base/"
key_file = "key"
local = "[::1]:3000"
subdomain = " MyApp "
http_port = true
tcp_default = true
allow_ports = [5900, 5901]

[[tcp]]
port = 22
name = "ssh"

[[tcp]]
port = 5432
)";

// Runs the parser with both lookups replaced. A variable missing from the map is nullopt, which is
// not the same as one set to an empty string. A missing file gives an error text that the parser
// puts at the end of its own message. The lambdas hold copies of the maps.
Result<Options> parseWith(std::vector<std::string> args, Env env, Files files) {
  return parseOptions(
      args,
      [env](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      [files](const std::string& path) -> Result<std::string> {
        auto it = files.find(path);
        if (it == files.end()) return Result<std::string>::Error("No such file or directory");
        return it->second;
      });
}

// Turns the services into plain pairs, which can be compared with == in one go.
std::vector<std::pair<uint16_t, std::string>> services(const PublishOptions& p) {
  std::vector<std::pair<uint16_t, std::string>> out;
  for (const auto& t : p.tcp) out.emplace_back(t.localPort, t.name);
  return out;
}

// A file holding every setting gives the same options as the flags would.
TEST(ConfigFile, CompleteFileGivesEverySetting) {
  auto r = parseWith({"--config", kPath}, {},
                     {{kPath, kComplete}, {"/etc/moleway/key", "s3cret-key\r\n"}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->command, Command::kPublish);
  const auto& p = r->publish;
  EXPECT_EQ(p.server.host, "tun.example.com");
  EXPECT_EQ(p.server.port, 6639);
  // The slash at the end is dropped, so a path can be appended directly.
  EXPECT_EQ(p.server.basePath, "/base");
  // The relative name "key" became /etc/moleway/key, and the line ending in that file, here CR LF,
  // is not part of the key.
  EXPECT_EQ(p.key, "s3cret-key");
  ASSERT_TRUE(p.local.has_value());
  EXPECT_EQ(p.local->text(), "[::1]:3000");
  EXPECT_EQ(p.subdomain, "myapp");
  EXPECT_TRUE(p.httpPort);
  EXPECT_TRUE(p.tcpDefault);
  EXPECT_EQ(services(p), (std::vector<std::pair<uint16_t, std::string>>{{22, "ssh"}, {5432, ""}}));
  EXPECT_EQ(p.allowPorts, (std::vector<uint16_t>{5900, 5901}));
  // TCP services go to the host of local, here without the brackets that text() puts around an
  // IPv6 address.
  EXPECT_EQ(p.tcpHost(), "::1");
}

// Flags win over the environment, which wins over the file; a list given
// outside the file replaces the file's whole list.
TEST(ConfigFile, FlagsAndEnvironmentOverrideTheFile) {
  // Sets a value for nearly everything the cases below override, so a setting that was not
  // overridden is seen to fall through.
  const std::string file = R"(server = "ws://file:1"
key = "filekey"
local = 3000
subdomain = "filesub"
http_port = true
allow_ports = [5900]
[[tcp]]
port = 22
name = "ssh"
)";
  struct Case {
    std::string what;
    std::vector<std::string> args;
    Env env;
    std::string host, key, local, subdomain;
    bool httpPort;
    std::vector<std::pair<uint16_t, std::string>> tcp;
    std::vector<uint16_t> allow;
  };
  const std::vector<std::string> config = {"--config", "/c.toml"};
  // Puts --config in front of a case's own flags, so the file is always in play.
  auto plus = [&](std::vector<std::string> more) {
    more.insert(more.begin(), config.begin(), config.end());
    return more;
  };
  // Lists are replaced, not joined: with -t 2222:alt the file's port 22 is gone. Switches can also
  // be turned off from outside, with --http-port=0 or a variable set to 0. Each setting is settled
  // by itself, so one case takes the server from a flag, the key from the environment and local
  // from the file. A variable set to nothing counts as not set.
  const Case cases[] = {
      {"file alone",
       config,
       {},
       "file",
       "filekey",
       "127.0.0.1:3000",
       "filesub",
       true,
       {{22, "ssh"}},
       {5900}},
      {"flags",
       plus({"-s", "ws://flag:2", "-k", "flagkey", "-l", "4000", "--subdomain", "FlagSub",
             "--http-port=0", "-t", "2222:alt", "--allow-port", "6000"}),
       {},
       "flag",
       "flagkey",
       "127.0.0.1:4000",
       "flagsub",
       false,
       {{2222, "alt"}},
       {6000}},
      {"environment",
       config,
       {{"MOLEWAY_SERVER", "ws://env:3"},
        {"MOLEWAY_KEY", "envkey"},
        {"MOLEWAY_LOCAL", "5000"},
        {"MOLEWAY_SUBDOMAIN", "envsub"},
        {"MOLEWAY_HTTP_PORT", "0"},
        {"MOLEWAY_TCP", "23, 24:b"}},
       "env",
       "envkey",
       "127.0.0.1:5000",
       "envsub",
       false,
       {{23, ""}, {24, "b"}},
       {5900}},
      {"flags over environment over file",
       plus({"--server", "ws://flag:2", "--tcp", "25"}),
       {{"MOLEWAY_SERVER", "ws://env:3"}, {"MOLEWAY_KEY", "envkey"}, {"MOLEWAY_TCP", "23"}},
       "flag",
       "envkey",
       "127.0.0.1:3000",
       "filesub",
       true,
       {{25, ""}},
       {5900}},
      {"empty variables leave the file's values",
       config,
       {{"MOLEWAY_SERVER", ""},
        {"MOLEWAY_KEY", ""},
        {"MOLEWAY_TCP", ""},
        {"MOLEWAY_HTTP_PORT", ""}},
       "file",
       "filekey",
       "127.0.0.1:3000",
       "filesub",
       true,
       {{22, "ssh"}},
       {5900}},
      {"MOLEWAY_CONFIG names the file",
       {},
       {{"MOLEWAY_CONFIG", "/c.toml"}},
       "file",
       "filekey",
       "127.0.0.1:3000",
       "filesub",
       true,
       {{22, "ssh"}},
       {5900}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parseWith(c.args, c.env, {{"/c.toml", file}});
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& p = r->publish;
    EXPECT_EQ(p.server.host, c.host);
    EXPECT_EQ(p.key, c.key);
    ASSERT_TRUE(p.local.has_value());
    EXPECT_EQ(p.local->text(), c.local);
    EXPECT_EQ(p.subdomain, c.subdomain);
    EXPECT_EQ(p.httpPort, c.httpPort);
    EXPECT_EQ(services(p), c.tcp);
    EXPECT_EQ(p.allowPorts, c.allow);
  }
  // --config wins over MOLEWAY_CONFIG: the other file is not even read.
  auto r = parseWith(config, {{"MOLEWAY_CONFIG", "/broken.toml"}},
                     {{"/c.toml", file}, {"/broken.toml", "x ="}});
  // "x =" is not valid TOML, so success here proves that the second file was left alone.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->publish.server.host, "file");
}

// A visitor takes only the server and the key from the file.
TEST(ConfigFile, VisitorTakesServerAndKey) {
  // The local setting in this file means nothing to a visitor, yet it is no mistake: one file can
  // serve both commands.
  auto r = parseWith({"connect", "myapp:22", "-c", "/c.toml"}, {},
                     {{"/c.toml", "server = \"ws://file:7\"\nkey_file = \"/k\"\nlocal = 3000\n"},
                      {"/k", "vkey\n"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->command, Command::kVisit);
  EXPECT_EQ(r->visit.server.host, "file");
  EXPECT_EQ(r->visit.server.port, 7);
  EXPECT_EQ(r->visit.key, "vkey");
}

// Each mistake is reported with the file and the line at fault.
TEST(ConfigFile, MistakesNameTheLine) {
  const std::string head = "server = \"ws://h:1\"\nkey = \"k\"\n";  // lines 1 and 2
  struct Case {
    std::string what;
    std::string text;
    // Begins with file and line in each case, so a right message on the wrong line still fails.
    std::string error;  // a part of the message
  };
  // The line is that of the item at fault: a bad list element has its own line, 6 and not the 4
  // where the list opens, and a port given twice is reported at the second one. A missing port has
  // no line, so the [[tcp]] header stands in. Syntax errors add a column: "subdomain = " is 12
  // characters, so the value is missed at column 13.
  const Case cases[] = {
      {"syntax", head + "local = 3000\nsubdomain = \n", "/c.toml:4:13: not valid TOML: "},
      {"unclosed string", head + "local = \"3000\n", "/c.toml:3:"},
      {"key twice", head + "local = 1\nlocal = 2\n", "/c.toml:4:"},
      {"string expected", head + "local = 3000\nsubdomain = 7\n",
       "/c.toml:4: subdomain must be a string in quotes, not a whole number"},
      {"bool expected", head + "local = 3000\nhttp_port = \"yes\"\n",
       "/c.toml:4: http_port must be true or false, not a string"},
      {"server as a table", "key = \"k\"\nlocal = 3000\n[server]\nhost = \"h\"\n",
       "/c.toml:3: server must be a string"},
      {"local of the wrong type", head + "local = 3.5\n",
       "/c.toml:3: local must be \"HOST:PORT\" or a port number, not a decimal number"},
      {"unknown key", head + "\nlocl = 3000\n",
       "/c.toml:4: unknown key 'locl' (known keys: server,"},
      {"unknown key in [[tcp]]", head + "[[tcp]]\nport = 22\nnmae = \"ssh\"\n",
       "/c.toml:5: unknown key 'nmae' in [[tcp]]"},
      {"port out of range", head + "[[tcp]]\nport = 70000\n",
       "/c.toml:4: port: 70000 is not a port number (1-65535)"},
      {"port zero in a list", head + "local = 3000\nallow_ports = [\n  22,\n  0,\n]\n",
       "/c.toml:6: allow_ports: 0 is not a port number"},
      {"port as text", head + "[[tcp]]\nport = \"22\"\n",
       "/c.toml:4: port must be a port number, not a string"},
      {"bad local", head + "local = \"host:99999\"\n",
       "/c.toml:3: local: '99999' is not a port number"},
      {"bad server", "key = \"k\"\nlocal = 3000\nserver = \"wss://h\"\n",
       "/c.toml:3: server 'wss://h': encrypted connections are not supported"},
      {"tcp not a table", head + "tcp = [22]\n",
       "/c.toml:3: write each TCP service as a [[tcp]] table"},
      {"tcp without a port", head + "[[tcp]]\nname = \"ssh\"\n",
       "/c.toml:3: [[tcp]] needs port = PORT"},
      {"tcp port twice", head + "[[tcp]]\nport = 22\n[[tcp]]\nport = 22\n",
       "/c.toml:6: port 22 is given twice"},
      {"empty subdomain", head + "local = 3000\nsubdomain = \"  \"\n",
       "/c.toml:4: subdomain is empty"},
      {"key and key_file", "server = \"ws://h:1\"\nkey = \"k\"\nkey_file = \"/k\"\n",
       "/c.toml:3: give key or key_file, not both"},
      {"missing key file", "server = \"ws://h:1\"\nkey_file = \"nokey\"\n",
       "/c.toml:2: key_file '/nokey' cannot be read: No such file or directory"},
      {"empty key file", "server = \"ws://h:1\"\nkey_file = \"/empty\"\n",
       "/c.toml:2: key_file '/empty' is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // /empty holds just a newline, and nothing is left once that is stripped. "nokey" is not in
    // the map and shows up as /nokey, because /c.toml lies in the root directory.
    auto r = parseWith({"--config", "/c.toml"}, {}, {{"/c.toml", c.text}, {"/empty", "\n"}});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  // A file named by the variable has to exist; it is not skipped quietly. With nothing parsed
  // there is no line to give.
  auto missing = parseWith({}, {{"MOLEWAY_CONFIG", "/nowhere.toml"}}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "configuration file /nowhere.toml cannot be read: No such file or directory");
}

// The real reader, on real files: contents whole, and the system's reason
// when a file cannot be read.
TEST(ReadFileText, ReadsFilesAndSaysWhyNot) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("moleway-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "moleway.toml";
  std::string big(20000, 'x');  // more than one read
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read back.
  std::ofstream(file) << big;
  auto read = readFileText(file.string());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, big);
  EXPECT_EQ(readFileText((dir / "absent").string()).error(), "No such file or directory");
  // On Linux a directory can be opened for reading and fails only at the read, so checking the
  // open alone would not be enough.
  EXPECT_FALSE(readFileText(dir.string()).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tunnel::client
