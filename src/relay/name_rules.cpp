/*
 * Decides whether a domain or subdomain text is acceptable and splits a Host header into the
 * subdomain and its base. The validators stop at the first broken rule and return its message, so
 * the order of the tests decides what the user reads. The host lookup only classifies: it does not
 * apply the subdomain rules to what it finds.
 */
#include "relay/name_rules.h"

#include "wire/wire_format.h"

namespace tunnel {
namespace {

constexpr size_t kMaxDomainLength = 253;
constexpr size_t kMinSubdomainLength = 3;
constexpr size_t kMaxSubdomainLength = 63;
constexpr std::string_view kReservedSubdomains[] = {"www", "api", "admin", "mail", "ftp", "ns", "dns", "mx"};

// Plain ASCII ranges keep the answer independent of the locale and refuse every byte outside
// ASCII.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ^[a-zA-Z0-9]([a-zA-Z0-9.\-]*[a-zA-Z0-9])?$
bool matchesDomainPattern(std::string_view host) {
  // The empty test must come first, as front() and back() need at least one character. A single
  // letter or digit passes as both ends.
  if (host.empty() || !isAlnum(host.front()) || !isAlnum(host.back())) return false;
  for (char c : host) {
    if (!isAlnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[a-z0-9]([a-z0-9-]*[a-z0-9])?$
bool matchesSubdomainPattern(std::string_view name) {
  if (name.empty() || !isLowerAlnum(name.front()) || !isLowerAlnum(name.back())) return false;
  for (char c : name) {
    if (!isLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

NameCheck refuse(std::string message) { return NameCheck{false, std::move(message)}; }

}  // namespace

NameCheck validateDomain(std::string_view domain) {
  if (domain.empty()) return refuse("domain cannot be empty");
  if (domain.size() > kMaxDomainLength) return refuse("domain length exceeds 253 characters");
  std::string_view host = domain;
  std::string_view between;  // from the first colon to the last one
  if (auto colon = domain.find(':'); colon != std::string_view::npos) {
    // The port follows the last colon, the host ends at the first: "a.example:x:80" gives host
    // "a.example", port "80" and ":x" between them.
    std::string_view port = domain.substr(domain.rfind(':') + 1);
    if (port.empty()) return refuse("invalid port number");
    long value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return refuse("invalid port number");
      // Adding stops once the value is over 65535, so a long run of digits cannot overflow:
      // "99999999" stays at 99999 and is refused below. The remaining characters are still checked
      // to be digits.
      if (value <= 65535) value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return refuse("port must be 1-65535");
    host = domain.substr(0, colon);
    between = domain.substr(colon, domain.rfind(':') - colon);
  }
  if (host.find('.') == std::string_view::npos) return refuse("domain must contain at least one dot");
  if (!matchesDomainPattern(host)) return refuse("domain contains invalid characters");
  // Pieces between the host and the port are tolerated, as they always
  // were, but only of host characters: the domain goes into URLs, file
  // paths and the console page.
  for (char c : between) {
    if (!isAlnum(c) && c != '.' && c != '-' && c != ':') return refuse("domain contains invalid characters");
  }
  return NameCheck{true, {}};
}

NameCheck validateSubdomain(std::string_view name) {
  if (name.empty()) return refuse("subdomain cannot be empty");
  if (name.size() < kMinSubdomainLength) return refuse("subdomain must be at least 3 characters");
  if (name.size() > kMaxSubdomainLength) return refuse("subdomain cannot exceed 63 characters");
  if (!matchesSubdomainPattern(name)) {
    return refuse("subdomain can only contain lowercase letters, digits, and hyphens");
  }
  for (std::string_view reserved : kReservedSubdomains) {
    if (name == reserved) return refuse("subdomain '" + std::string(name) + "' is reserved");
  }
  return NameCheck{true, {}};
}

HostLookup lookUpHost(std::string_view hostHeader, std::string_view base) {
  HostLookup found;
  found.host = wire::toLower(hostHeader.substr(0, hostHeader.find(':')));
  const std::string suffix = "." + wire::toLower(base);
  // The leading dot in the suffix keeps "notexample.com" from matching the base "example.com". The
  // bare base does not match either and stays kForeign.
  if (!found.host.ends_with(suffix)) return found;
  if (found.host == suffix) {
    found.kind = HostLookup::Kind::kNoSubdomain;
    return found;
  }
  found.kind = HostLookup::Kind::kSubdomain;
  // For the base "example.com", "Shop.example.com:8443" gives "shop". Several labels stay
  // together, so "a.b.example.com" gives "a.b".
  found.subdomain = found.host.substr(0, found.host.size() - suffix.size());
  return found;
}

}  // namespace tunnel
