// Rules for the names an administrator or a tunnel client may give: the
// server's public domain (optionally with a port) and the certificate's base
// domain are checked here before anything is stored or handed to a tool.
#pragma once

#include <string>
#include <string_view>

namespace tunnel {

struct NameCheck {
  bool valid = false;
  std::string message;  // empty when valid
};

// A host name with at least one dot, letters, digits, dots and hyphens only,
// beginning and ending with a letter or digit, optionally followed by ":"
// and a port from 1 to 65535; 253 bytes at most.
NameCheck validateDomain(std::string_view domain);

}  // namespace tunnel
