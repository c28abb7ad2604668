/*
 * Runs the renewal tools one after another for the stored domain and reports what they printed.
 * The handler checks the method, the session and the domain before it starts anything, then tries
 * certbot, falls back to acme.sh and reloads nginx. After a renewal, openssl prints the
 * certificate's dates, which are parsed into days left and passed to the store with the end of the
 * tool output. Requests refused before the tools start get an error status; later results are sent
 * as 200 with a success flag.
 */
#include "admin/cert_renewal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "admin/auth.h"
#include "admin/exec_command.h"
#include "admin/replies.h"
#include "core/json_reply.h"
#include "relay/name_rules.h"
#include "store/ssl_config.h"

namespace tunnel {
namespace {

constexpr std::string_view kAcmeScript = "/root/.acme.sh/acme.sh";

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ASCII only, so the process locale cannot change how month names compare.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// A small cursor over the date text.
struct Scanner {
  // The text still to be read. A method that matches cuts its match off the front; one that fails
  // leaves this as it was, though number overwrites its output even then.
  std::string_view s;

  bool blanks() {
    if (s.empty() || s.front() != ' ') return false;
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return true;
  }
  // Stops at maxDigits and leaves further digits unread: with limits 2 and 2, "123" gives 12 and
  // the "3" makes the caller's next step fail. Callers ask for at most 4 digits, so the int cannot
  // overflow.
  bool number(size_t minDigits, size_t maxDigits, int& out) {
    size_t n = 0;
    out = 0;
    while (n < s.size() && n < maxDigits && isDigit(s[n])) out = out * 10 + (s[n++] - '0');
    if (n < minDigits) return false;
    s.remove_prefix(n);
    return true;
  }
  bool literal(char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  }
};

// Must match all the remaining text, so it also rejects anything after the zone. "GMT" and "CEST"
// pass; "GMTX", "gmt" and an empty text do not.
bool isZoneAbbreviation(std::string_view z) {
  for (char c : z) {
    if (!isUpper(c)) return false;
  }
  if (z.size() == 3) return true;
  return (z.size() == 4 || z.size() == 5) && z.back() == 'T';
}

// The month must be 1 to 12, as it indexes the table. Century years are leap years only when
// divisible by 400: February has 29 days in 2000 and 28 in 1900.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// --force-renewal makes certbot renew even when the certificate is not yet near its expiry.
std::vector<std::string> certbotArgs(const std::string& domain) {
  return {"certbot", "renew", "--cert-name", domain, "--force-renewal"};
}

// Asks for the wildcard name, such as "*.example.com". execCommand starts programs without a
// shell, so the star reaches the tool unexpanded.
std::vector<std::string> acmeArgs(const std::string& domain) {
  return {std::string(kAcmeScript), "--renew", "-d", "*." + domain, "--dns", "dns_ali", "--force"};
}

std::vector<std::string> nginxReloadArgs() { return {"systemctl", "reload", "nginx"}; }

// -noout leaves out the certificate itself, so only the date lines are printed.
std::vector<std::string> certDatesArgs(const std::string& certFile) {
  return {"x509", "-in", certFile, "-noout", "-startdate", "-enddate"};
}

// Carries the whole output, while the store is given only its tail.
boost::json::object failedObject(const std::string& output) {
  boost::json::object o;
  o["success"] = false;
  o["error"] = "renewal failed";
  o["output"] = output;
  return o;
}

boost::json::object renewedObject(int64_t days, const std::string& output) {
  boost::json::object o = successObject();
  o["message"] = "SSL renewal successful";
  o["days_left"] = days;
  o["output"] = output;
  return o;
}

// Only logs: execCommand already turns a time-out into an error status, so callers need to test
// status alone.
void noteTimeLimit(Server& server, std::string_view tool, const ExecResult& result) {
  if (result.timedOut) {
    server.log->printf("SSL renewal: %s exceeded its time limit and was stopped", std::string(tool));
  }
}

// `tool` is the name for the log and `program` is what gets started; for certbot the latter is
// sudo. Both are views, so their text must last until the tool has ended.
awaitable<ExecResult> runTool(Server& server, std::string_view tool, std::string_view program,
                              std::vector<std::string> args, ExecOptions options) {
  std::string name(program);
  ExecResult result = co_await runCommand(std::move(name), std::move(args), options);
  noteTimeLimit(server, tool, result);
  co_return result;
}

}  // namespace

CertDates parseCertDates(std::string_view output) {
  CertDates dates;
  while (!output.empty()) {
    auto nl = output.find('\n');
    // On a last line without a newline, nl is npos and substr takes all that is left.
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (line.starts_with("notBefore=")) {
      // 10 is the length of "notBefore="; the 9 below is that of "notAfter=".
      dates.notBefore = std::string(line.substr(10));
    } else if (line.starts_with("notAfter=")) {
      dates.notAfter = std::string(line.substr(9));
    }
  }
  return dates;
}

std::optional<std::chrono::sys_seconds> parseCertDate(std::string_view text) {
  Scanner in{text};
  // The month comparison reads three characters without further checks.
  if (in.s.size() < 3) return std::nullopt;
  int month = 0;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    bool same = true;
    for (size_t k = 0; k < 3; ++k) same = same && lower(in.s[k]) == lower(kMonths[i][k]);
    if (same) month = static_cast<int>(i) + 1;
  }
  if (month == 0) return std::nullopt;
  in.s.remove_prefix(3);
  int day = 0, hour = 0, minute = 0, second = 0, year = 0;
  // Blanks may repeat, so a padded one-digit day such as "Mar  1" is read like "Mar 12".
  if (!in.blanks() || !in.number(1, 2, day) || !in.blanks()) return std::nullopt;
  if (!in.number(1, 2, hour) || !in.literal(':') || !in.number(2, 2, minute) || !in.literal(':') ||
      !in.number(2, 2, second)) {
    return std::nullopt;
  }
  if (!in.blanks() || !in.number(4, 4, year) || !in.blanks()) return std::nullopt;
  if (!isZoneAbbreviation(in.s)) return std::nullopt;
  // Checked before the conversion because sys_days does not reject a day past the month's end: 30
  // February would quietly become a date in March.
  if (day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  using namespace std::chrono;
  sys_days date = year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                 std::chrono::day{static_cast<unsigned>(day)}};
  return sys_seconds(date) + hours(hour) + minutes(minute) + seconds(second);
}

int64_t daysLeft(std::string_view notAfter, std::chrono::system_clock::time_point now) {
  auto end = parseCertDate(notAfter);
  if (!end) return 0;
  using namespace std::chrono;
  double left = duration<double>(*end - now).count();
  // A duration saturates at about 292 years, as the dates of the tools' own
  // runtime do.
  constexpr double kLimit = 9223372036.854775807;
  left = std::clamp(left, -kLimit, kLimit);
  // 36 hours ahead gives 1, 36 hours past gives -1, and 12 hours either way gives 0.
  return static_cast<int64_t>(std::trunc(left / 3600.0 / 24.0));
}

std::string renewalLogTail(std::string_view output) {
  // Of 2500 bytes the first 500 are dropped, as the end of the output tells how the run finished.
  if (output.size() > kRenewLogTail) output.remove_prefix(output.size() - kRenewLogTail);
  return std::string(output);
}

awaitable<void> sslRenewHandler(Server& server, HttpContext& ctx) {
  if (ctx.req().method() != http::verb::post) {
    co_await replyMethodNotAllowed(ctx);
    co_return;
  }
  if (!checkSession(server, ctx.req())) {
    co_await replyNotLoggedIn(ctx);
    co_return;
  }
  auto stored = co_await server.store(&store::GetSSLConfig);
  // A failed query, a missing row and an empty domain all get the same answer. The order matters:
  // each test makes the next access valid.
  bool configured = stored.ok() && stored->has_value() && !(*stored)->Domain.empty();
  if (!configured) {
    co_await replyError(ctx, 400, "please configure domain first");
    co_return;
  }
  std::string domain = (*stored)->Domain;
  std::string certPath = (*stored)->CertPath;
  // The domain also becomes part of a file path below, so this test must stay ahead of both uses.
  NameCheck check = validateDomain(domain);
  if (!check.valid) {
    std::string error = "invalid domain: " + check.message;
    co_await replyError(ctx, 400, error);
    co_return;
  }

  const ExecOptions merged;
  std::vector<std::string> args = certbotArgs(domain);
  ExecResult certbot = co_await runTool(server, "certbot", "sudo", std::move(args), merged);
  bool renewed = certbot.status.ok();
  std::string output = std::move(certbot.output);
  if (!renewed) {
    args = acmeArgs(domain);
    ExecResult acme = co_await runTool(server, "acme.sh", "sudo", std::move(args), merged);
    output = std::move(acme.output);
  }
  args = nginxReloadArgs();
  // The result is not looked at, so a failed reload does not change the reply.
  co_await runTool(server, "systemctl", "sudo", std::move(args), merged);

  std::string now = nowISO();
  std::string tail = renewalLogTail(output);
  if (!renewed) {
    co_await server.store(&store::UpdateSSLRenewInfo, tail, now);
    boost::json::value reply = failedObject(output);
    co_await writeJSON(ctx, 200, reply);
    co_return;
  }

  std::string certFile = certPath;
  // With no stored path, certbot's usual place for the domain's live certificate is used.
  if (certFile.empty()) certFile = fmt::format("/etc/letsencrypt/live/{}/fullchain.pem", domain);
  ExecOptions stdoutOnly;
  // Keeps openssl's warnings out of the text that is parsed for dates.
  stdoutOnly.captureStderr = false;
  args = certDatesArgs(certFile);
  ExecResult query = co_await runTool(server, "openssl", "openssl", std::move(args), stdoutOnly);
  std::string datesText;
  // If openssl fails, the text stays empty and days_left becomes 0; the reply still reports
  // success, since the renewal itself is done.
  if (query.status.ok()) datesText = std::move(query.output);
  CertDates dates = parseCertDates(datesText);
  co_await server.store(&store::UpdateSSLCertInfo, dates.notBefore, dates.notAfter, tail);
  int64_t days = daysLeft(dates.notAfter, std::chrono::system_clock::now());
  boost::json::value reply = renewedObject(days, output);
  co_await writeJSON(ctx, 200, reply);
}

}  // namespace tunnel
