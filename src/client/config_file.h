// moleway's configuration file: TOML holding what the publishing flags say,
// for a machine that publishes the same services for months. Every value is
// checked here, where its line is still known; the command line and the
// environment then override what the file gives (options.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/options.h"
#include "util/result.h"

namespace tunnel::client {

// What the file sets; an absent value leaves the default, or the flag's.
struct ConfigFile {
  std::optional<ServerAddress> server;
  std::optional<std::string> key;  // from `key`, or the contents of `key_file`
  std::optional<HostPort> local;
  std::optional<std::string> subdomain;  // normalized
  std::optional<bool> httpPort;
  std::optional<bool> tcpDefault;
  std::optional<std::vector<TcpServiceOption>> tcp;
  std::optional<std::vector<uint16_t>> allowPorts;
};

// Reads and checks the file at `path`; a relative `key_file` is taken from
// the file's own folder. Errors start with "PATH:LINE: ".
Result<ConfigFile> loadConfigFile(const std::string& path, const ReadFile& readFile);

}  // namespace tunnel::client
