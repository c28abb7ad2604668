// Rules for the names an administrator or a tunnel client may give: the
// server's public domain (optionally with a port), the certificate's base
// domain and a tunnel's subdomain are checked here before anything is stored
// or handed to a tool.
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

// A label under the subdomain base: 3 to 63 bytes of lower-case letters,
// digits and hyphens, beginning and ending with a letter or digit, and not
// one of the names kept for the base's own services (www, api, admin, mail,
// ftp, ns, dns, mx). Callers trim and lower-case first.
NameCheck validateSubdomain(std::string_view name);

// A Host header read against the subdomain base. The name compared is what
// precedes any ':' (the port), in lower case, as is the base; it is for a
// subdomain when it ends with "." and the base and something precedes.
struct HostLookup {
  enum class Kind { kForeign, kNoSubdomain, kSubdomain };
  Kind kind = Kind::kForeign;
  std::string host;       // the name compared
  std::string subdomain;  // kSubdomain: what precedes ".<base>"
};
HostLookup lookUpHost(std::string_view hostHeader, std::string_view base);

}  // namespace tunnel
