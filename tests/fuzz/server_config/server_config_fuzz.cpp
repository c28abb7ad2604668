// One input is the text of an environment variable the server reads at
// start: a whole number (ports, limits, timeouts) and METRICS_ADDR. An
// environment value ends at its first NUL, so the input does too.
//
// A number is read as C's strtoll reads a prefix, with zero, no digits and
// overflow falling back to the default; strtoll itself is the reference. An
// accepted listen address is an IP address and port that Asio reads the
// same way, loopback exactly when Asio says so, and written back it gives
// the same address again.
#include <boost/asio/ip/address.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../fuzz_check.h"

#include "core/config.h"

namespace {

using namespace tunnel;

constexpr const char* kVariable = "TUNNEL_FUZZ_NUMBER";
constexpr int64_t kDefault = 7;

// putenv keeps this buffer as the variable itself: setenv would copy every
// value and glibc never frees the copies.
char variable[4096];

void checkNumber(const std::string& value) {
  std::snprintf(variable, sizeof variable, "%s=%s", kVariable, value.c_str());
  putenv(variable);
  const int64_t got = getEnvInt(kVariable, kDefault);

  // The value as it was stored (cut to the buffer).
  const char* stored = std::getenv(kVariable);
  FUZZ_CHECK(stored != nullptr);
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(stored, &end, 10);
  const bool scanned = end != stored && errno != ERANGE && n != 0;
  FUZZ_CHECK(got == (scanned ? static_cast<int64_t>(n) : kDefault));
}

void checkListenAddress(const std::string& text) {
  auto parsed = parseListenAddress(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty());
    return;
  }
  const ListenAddress& a = *parsed;
  FUZZ_CHECK(a.port >= 1);
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(a.host, ec);
  FUZZ_CHECK(!ec);
  FUZZ_CHECK(a.loopback == ip.is_loopback());
  // The brackets say which family: an IPv6 address always has them.
  const bool bracketed = text.substr(0, text.rfind(':')).starts_with('[');
  FUZZ_CHECK(ip.is_v6() == bracketed);

  const std::string written = (ip.is_v6() ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
  auto again = parseListenAddress(written);
  FUZZ_CHECK(again && again->host == a.host && again->port == a.port && again->loopback == a.loopback);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string value(input.substr(0, input.find('\0')));
  checkNumber(value);
  checkListenAddress(value);
  return 0;
}
