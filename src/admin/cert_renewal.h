// One-click renewal of the wildcard certificate that the front web server
// presents: certbot first, acme.sh with the Aliyun DNS plug-in when certbot
// fails, then an nginx reload and a look at the new certificate's dates.
// The tools run through sudo with fixed argument lists; the domain is only
// ever one whole argument, and is validated before any tool sees it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_server.h"
#include "core/server.h"

namespace tunnel {

// Bytes of tool output kept as the stored renewal log.
inline constexpr size_t kRenewLogTail = 2000;

struct CertDates {
  std::string notBefore;
  std::string notAfter;
};

// The "notBefore=" and "notAfter=" lines of `openssl x509 -startdate
// -enddate`; a later line wins, a missing one leaves its date empty.
CertDates parseCertDates(std::string_view output);

// openssl's date form, e.g. "Mar  1 12:00:00 2026 GMT" (any run of blanks
// between the fields; every zone abbreviation is read as UTC).
std::optional<std::chrono::sys_seconds> parseCertDate(std::string_view text);

// Whole days from `now` until `notAfter`, truncated toward zero (negative for
// a certificate expired a day or more ago); 0 when the date does not parse.
int64_t daysLeft(std::string_view notAfter, std::chrono::system_clock::time_point now);

// The last kRenewLogTail bytes of `output` (all of it when shorter).
std::string renewalLogTail(std::string_view output);

awaitable<void> sslRenewHandler(Server& server, HttpContext& ctx);

}  // namespace tunnel
