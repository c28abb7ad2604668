/*
 * Turns a TOML configuration file into a ConfigFile and stops at the first mistake it meets.
 * loadConfigFile gets the text through the reader it is given, parses it and passes the root table
 * to a Checker, which goes through the keys and checks type and value before storing each one. The
 * caller thus gets either a full result or a single error. The same reader also fetches the key
 * file, so replacing it replaces both reads; readFileText is the one that goes to the disk.
 */
#include "client/config_file.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace tunnel::client {
namespace {

// A configuration or key file is a few hundred bytes; this only keeps a
// mistaken path such as /dev/zero from being read forever.
constexpr size_t kMaxFileSize = 1 << 20;

// Shown to the user when a key is unknown. It is kept in step by hand with the branches in
// Checker::check.
constexpr std::string_view kKnownKeys =
    "server, key, key_file, local, subdomain, http_port, tcp_default, allow_ports, [[tcp]]";

// The phrases are worded to follow "not" in wrongType, as in "http_port must be true or false, not
// a string".
std::string_view typeName(toml::node_type type) {
  switch (type) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "a whole number";
    case toml::node_type::floating_point:
      return "a decimal number";
    case toml::node_type::boolean:
      return "true or false";
    case toml::node_type::array:
      return "a list";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "a date or time";
    default:
      return "nothing";
  }
}

// Checks one file; every error names the line of the value at fault.
class Checker {
 public:
  Checker(const std::string& path, const ReadFile& readFile) : path_(path), readFile_(readFile) {}

  // A key that is absent leaves its field untouched. On an error the partly filled result is
  // dropped.
  Result<ConfigFile> check(const toml::table& root) {
    ConfigFile out;
    // Both set is a mistake whichever way round: one of them would be ignored.
    if (const toml::node* keyFile = root.get("key_file");
        keyFile != nullptr && root.contains("key"))
      return fail(*keyFile, "give key or key_file, not both");
    for (auto&& [key, node] : root) {
      const std::string_view name = key.str();
      Status status;
      if (name == "server") {
        status = readServer(node, out);
      } else if (name == "key") {
        status =
            readString(node, "key", [&](std::string v) { return setKey(node, std::move(v), out); });
      } else if (name == "key_file") {
        status =
            readString(node, "key_file", [&](std::string v) { return readKeyFile(node, v, out); });
      } else if (name == "local") {
        status = readLocal(node, out);
      } else if (name == "subdomain") {
        status = readString(node, "subdomain", [&](std::string v) {
          // Normalized before the test, so a text of which normalizing leaves nothing is refused
          // too.
          out.subdomain = normalizedSubdomain(v);
          if (out.subdomain->empty())
            return fail(node, "subdomain is empty; give a name or leave the line out");
          return Status();
        });
      } else if (name == "http_port") {
        status = readBool(node, "http_port", out.httpPort);
      } else if (name == "tcp_default") {
        status = readBool(node, "tcp_default", out.tcpDefault);
      } else if (name == "allow_ports") {
        status = readAllowPorts(node, out);
      } else if (name == "tcp") {
        status = readTcp(node, out);
      } else {
        // Built here rather than by fail(), because the line wanted is that of the key itself, not
        // of its value.
        status = Status::Error(fmt::format("{}:{}: unknown key '{}' (known keys: {})", path_,
                                           key.source().begin.line, name, kKnownKeys));
      }
      if (!status) return status;
    }
    return out;
  }

 private:
  Status fail(const toml::node& node, std::string_view why) const {
    return Status::Error(fmt::format("{}:{}: {}", path_, node.source().begin.line, why));
  }
  Status wrongType(const toml::node& node, std::string_view name, std::string_view wanted) const {
    return fail(node, fmt::format("{} must be {}, not {}", name, wanted, typeName(node.type())));
  }

  // Whatever `use` returns is passed on, so a value it refuses ends the check just as a wrong type
  // does.
  template <class Use>
  Status readString(const toml::node& node, std::string_view name, Use use) {
    const auto* s = node.as_string();
    if (s == nullptr) return wrongType(node, name, "a string in quotes");
    return use(s->get());
  }

  // Takes only a TOML boolean: 1 and "true" in quotes are refused. The optional keeps a given
  // false apart from a missing line.
  Status readBool(const toml::node& node, std::string_view name, std::optional<bool>& to) {
    const auto* b = node.as_boolean();
    if (b == nullptr) return wrongType(node, name, "true or false");
    to = b->get();
    return Status();
  }

  Result<uint16_t> readPort(const toml::node& node, std::string_view name) {
    const auto* n = node.as_integer();
    if (n == nullptr) return wrongType(node, name, "a port number");
    // Tested on the 64-bit value before it is narrowed; cast first, 70000 would pass as port 4464.
    if (n->get() < 1 || n->get() > 65535)
      return fail(node, fmt::format("{}: {} is not a port number (1-65535)", name, n->get()));
    return static_cast<uint16_t>(n->get());
  }

  Status readServer(const toml::node& node, ConfigFile& out) {
    return readString(node, "server", [&](std::string v) {
      auto address = parseServerAddress(v, "server");
      if (!address) return fail(node, address.error());
      out.server = *address;
      return Status();
    });
  }

  // The key is taken as written, spaces at its end included, unlike one from a key file.
  Status setKey(const toml::node& node, std::string key, ConfigFile& out) {
    if (key.empty()) return fail(node, "key is empty");
    out.key = std::move(key);
    return Status();
  }

  Status readKeyFile(const toml::node& node, const std::string& name, ConfigFile& out) {
    if (name.empty()) return fail(node, "key_file is empty");
    std::filesystem::path keyPath(name);
    // A relative name counts from the folder of the configuration file, not from the working
    // directory: "k.txt" named in /etc/t/client.toml means /etc/t/k.txt.
    if (keyPath.is_relative()) keyPath = std::filesystem::path(path_).parent_path() / keyPath;
    auto text = readFile_(keyPath.string());
    if (!text)
      return fail(node,
                  fmt::format("key_file '{}' cannot be read: {}", keyPath.string(), text.error()));
    // Editors and `echo KEY > file` leave a line end that is no part of the key.
    std::string key = std::move(*text);
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
    // Tested after the trimming, so a file of nothing but blanks and line ends counts as empty.
    if (key.empty()) return fail(node, fmt::format("key_file '{}' is empty", keyPath.string()));
    out.key = std::move(key);
    return Status();
  }

  Status readLocal(const toml::node& node, ConfigFile& out) {
    std::string text;
    if (const auto* n = node.as_integer()) {
      text = std::to_string(n->get());
    } else if (const auto* s = node.as_string()) {
      text = s->get();
    } else {
      return wrongType(node, "local", "\"HOST:PORT\" or a port number");
    }
    auto hp = parseHostPort(text, "127.0.0.1");
    if (!hp) return fail(node, "local: " + hp.error());
    out.local = *hp;
    return Status();
  }

  // An empty list is accepted and stored as such, and repeated ports are kept. The ports are
  // gathered apart, so a bad item leaves `out` unchanged.
  Status readAllowPorts(const toml::node& node, ConfigFile& out) {
    const auto* list = node.as_array();
    if (list == nullptr)
      return wrongType(node, "allow_ports", "a list of port numbers, e.g. [5432]");
    std::vector<uint16_t> ports;
    for (const auto& item : *list) {
      auto port = readPort(item, "allow_ports");
      if (!port) return port.status();
      ports.push_back(*port);
    }
    out.allowPorts = std::move(ports);
    return Status();
  }

  Status readTcp(const toml::node& node, ConfigFile& out) {
    const auto* list = node.as_array();
    if (list == nullptr || !list->is_array_of_tables())
      return fail(node,
                  "write each TCP service as a [[tcp]] table with port = PORT and, if you like, "
                  "name = \"NAME\"");
    std::vector<TcpServiceOption> services;
    for (const auto& item : *list) {
      // Each item is known to be a table from the test above, so as_table() cannot return null
      // here.
      const auto& table = *item.as_table();
      TcpServiceOption svc;
      // The keys can come in any order and the port may be missing, which shows only after the
      // whole table has been read.
      bool hasPort = false;
      for (auto&& [key, value] : table) {
        const std::string_view name = key.str();
        if (name == "port") {
          auto port = readPort(value, "port");
          if (!port) return port.status();
          svc.localPort = *port;
          hasPort = true;
        } else if (name == "name") {
          const auto* s = value.as_string();
          if (s == nullptr) return wrongType(value, "name", "a string in quotes");
          if (s->get().empty())
            return fail(value, "name is empty; leave the line out to let the server name it");
          svc.name = s->get();
        } else {
          return Status::Error(
              fmt::format("{}:{}: unknown key '{}' in [[tcp]] (known keys: port, name)", path_,
                          key.source().begin.line, name));
        }
      }
      if (!hasPort) return fail(item, "[[tcp]] needs port = PORT, the local port of the service");
      // Compares with the services accepted so far: for ports 22, 80 and 22 the third is refused,
      // and the error names its line. The port is known to be present by now, so looking it up for
      // the message cannot give null.
      const bool dup = std::any_of(services.begin(), services.end(),
                                   [&](const auto& s) { return s.localPort == svc.localPort; });
      if (dup)
        return fail(*table.get("port"),
                    fmt::format("port {} is given twice in [[tcp]]", svc.localPort));
      services.push_back(std::move(svc));
    }
    out.tcp = std::move(services);
    return Status();
  }

  // Both are references to the caller's objects, which must outlive the checker. The path also
  // serves as the base for a relative key_file.
  const std::string& path_;
  const ReadFile& readFile_;
};

}  // namespace

Result<std::string> readFileText(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return Result<std::string>::Error(std::strerror(errno));
  std::string text;
  char buffer[8192];
  for (;;) {
    const size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    // Tested after each piece, so an endless source is given up at most one buffer past the limit;
    // a file of exactly 1 MiB still passes.
    if (text.size() > kMaxFileSize) return Result<std::string>::Error("it is larger than 1 MiB");
    // A short read means either the end of the file or an error; the test after the loop tells
    // them apart.
    if (n < sizeof buffer) break;
  }
  // A folder opens but fails on the first read (EISDIR).
  if (std::ferror(file.get())) return Result<std::string>::Error(std::strerror(errno));
  return text;
}

// Failures of the reader and of the parser both come back as an error in the result. `root` is
// declared outside the try block because the checker still needs its nodes, with their line
// numbers, after parsing.
Result<ConfigFile> loadConfigFile(const std::string& path, const ReadFile& readFile) {
  auto text = readFile(path);
  if (!text)
    return Result<ConfigFile>::Error(
        fmt::format("configuration file {} cannot be read: {}", path, text.error()));
  toml::table root;
  try {
    // toml::parse reports bad syntax by throwing, so the exception is caught here and does not
    // reach the caller.
    root = toml::parse(std::string_view(*text), std::string_view(path));
  } catch (const toml::parse_error& e) {
    return Result<ConfigFile>::Error(fmt::format("{}:{}:{}: not valid TOML: {}", path,
                                                 e.source().begin.line, e.source().begin.column,
                                                 e.description()));
  }
  return Checker(path, readFile).check(root);
}

}  // namespace tunnel::client
