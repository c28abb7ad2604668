// One input is a name from outside: a subdomain a tunnel client asks for, a
// domain an administrator sets, the Host header of a request on the
// subdomain listener. After a line feed, the rest is the subdomain base the
// Host header is read against (else "tunnel.example").
//
// Checked: an accepted subdomain or domain has only the characters, lengths
// and shape its rules allow (written out here independently of the code);
// normalising a name twice changes nothing; and a subdomain the server
// accepts is reached by every Host header that names it below the base, in
// any letter case and with any port, and by no other subdomain.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../fuzz_check.h"
#include "../fuzz_text.h"

#include "relay/name_rules.h"
#include "wire/wire_format.h"

namespace {

using namespace tunnel;

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void checkSubdomainRules(std::string_view name) {
  const NameCheck check = validateSubdomain(name);
  FUZZ_CHECK(check.valid == check.message.empty());
  if (!check.valid) return;
  FUZZ_CHECK(name.size() >= 3 && name.size() <= 63);
  FUZZ_CHECK(std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  }));
  FUZZ_CHECK(name.front() != '-' && name.back() != '-');
  for (std::string_view kept : {"www", "api", "admin", "mail", "ftp", "ns", "dns", "mx"}) FUZZ_CHECK(name != kept);
  // Names are stored and compared as they arrive normalised: an accepted
  // one is already so.
  FUZZ_CHECK(wire::normalizeSubdomain(name) == name);
}

// host[:...:port]: a dotted host name of letters, digits, dots and hyphens
// that starts and ends with a letter or digit, and after the last colon a
// port of 1-65535. Between the first and the last colon (tolerated, as the
// console has always had it) only host characters.
void checkDomainRules(std::string_view domain) {
  const NameCheck check = validateDomain(domain);
  FUZZ_CHECK(check.valid == check.message.empty());
  if (!check.valid) return;
  FUZZ_CHECK(!domain.empty() && domain.size() <= 253);
  const size_t colon = domain.find(':');
  const std::string_view host = domain.substr(0, colon);
  FUZZ_CHECK(!host.empty() && host.find('.') != std::string_view::npos);
  FUZZ_CHECK(isAsciiAlnum(host.front()) && isAsciiAlnum(host.back()));
  FUZZ_CHECK(std::all_of(host.begin(), host.end(), [](char c) { return isAsciiAlnum(c) || c == '.' || c == '-'; }));
  if (colon != std::string_view::npos) {
    const std::string_view port = domain.substr(domain.rfind(':') + 1);
    FUZZ_CHECK(!port.empty() && port.size() <= 5 + port.find_first_not_of('0'));
    FUZZ_CHECK(std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }));
    const std::string_view between = domain.substr(colon, domain.size() - port.size() - colon);
    FUZZ_CHECK(std::all_of(between.begin(), between.end(),
                           [](char c) { return isAsciiAlnum(c) || c == '.' || c == '-' || c == ':'; }));
    const long value = std::stol(std::string(port));
    FUZZ_CHECK(value >= 1 && value <= 65535);
  }
}

void checkNormalisation(std::string_view raw) {
  const std::string once = wire::normalizeSubdomain(raw);
  FUZZ_CHECK(fuzz::isValidUtf8(once));
  FUZZ_CHECK(wire::trimSpace(once).size() == once.size());
  FUZZ_CHECK(wire::normalizeSubdomain(once) == once);
  // Plain ASCII is only trimmed of blanks and lowered.
  if (std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string_view t = raw;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    std::string lowered(t);
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(once == lowered);
  }
}

void checkHostHeader(std::string_view header, std::string_view base) {
  const HostLookup found = lookUpHost(header, base);
  const std::string suffix = "." + wire::toLower(base);
  FUZZ_CHECK(found.host == wire::toLower(header.substr(0, header.find(':'))));
  switch (found.kind) {
    case HostLookup::Kind::kForeign:
      FUZZ_CHECK(!found.host.ends_with(suffix));
      FUZZ_CHECK(found.subdomain.empty());
      break;
    case HostLookup::Kind::kNoSubdomain:
      FUZZ_CHECK(found.host == suffix && found.subdomain.empty());
      break;
    case HostLookup::Kind::kSubdomain:
      FUZZ_CHECK(!found.subdomain.empty());
      FUZZ_CHECK(found.subdomain + suffix == found.host);
      FUZZ_CHECK(found.subdomain.find(':') == std::string::npos);
      break;
  }
}

// A subdomain the server accepted, asked for by a caller: `caseBits` pick
// the letters written in upper case, `port` a port to add (0: none).
void checkRegisteredNameIsReached(const std::string& name, std::string_view base, uint64_t caseBits,
                                  unsigned port) {
  std::string header = name + "." + std::string(base);
  for (size_t i = 0; i < header.size(); ++i) {
    if ((caseBits >> (i % 64)) & 1) header[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(header[i])));
  }
  if (port != 0) header += ":" + std::to_string(port);
  const HostLookup found = lookUpHost(header, base);
  FUZZ_CHECK(found.kind == HostLookup::Kind::kSubdomain);
  FUZZ_CHECK(found.subdomain == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\n');
  const std::string_view name = input.substr(0, split);
  const std::string_view base = split == std::string_view::npos ? "tunnel.example" : input.substr(split + 1);

  checkSubdomainRules(name);
  checkDomainRules(name);
  checkNormalisation(name);
  checkHostHeader(name, base);

  // The way a tunnel client's name goes: normalised, checked, registered,
  // then asked for by callers under a base that is a valid domain without a
  // port (what the server's base is configured to).
  const std::string normalised = wire::normalizeSubdomain(name);
  if (validateSubdomain(normalised).valid && validateDomain(base).valid && base.find(':') == std::string_view::npos) {
    uint64_t bits = 0;
    for (size_t i = 0; i < input.size() && i < 8; ++i) bits = bits << 8 | static_cast<unsigned char>(input[i]);
    checkRegisteredNameIsReached(normalised, base, bits, static_cast<unsigned>(size % 3 == 0 ? 0 : 1 + bits % 65535));
  }
  return 0;
}
