// Reading what openssl prints about a certificate, and the days left.
#include "admin/cert_renewal.h"

#include <gtest/gtest.h>

namespace tunnel {
namespace {

using namespace std::chrono;

// A key that appears twice keeps its last value, so the May date replaces the April one, and a
// line with neither key is passed over.
TEST(CertDates, LaterLinesWinAndMissingOnesStayEmpty) {
  auto d = parseCertDates("notBefore=Jan  1 00:00:00 2025 GMT\nnotAfter=Apr  1 00:00:00 2025 GMT\n"
                          "notAfter=May  1 00:00:00 2025 GMT\nsomething else\n");
  EXPECT_EQ(d.notBefore, "Jan  1 00:00:00 2025 GMT");
  EXPECT_EQ(d.notAfter, "May  1 00:00:00 2025 GMT");

  auto only = parseCertDates("notAfter=Apr  1 00:00:00 2025 GMT");  // no final line feed
  EXPECT_EQ(only.notBefore, "");
  EXPECT_EQ(only.notAfter, "Apr  1 00:00:00 2025 GMT");

  auto none = parseCertDates("");
  EXPECT_EQ(none.notBefore, "");
  EXPECT_EQ(none.notAfter, "");
}

TEST(CertDates, OpensslDateForm) {
  // Builds the expected instant: sys_days turns the calendar date into whole days since the epoch,
  // and the time of day is added on top, all in UTC.
  auto at = [](int y, unsigned m, unsigned d, int h, int mi, int s) {
    return sys_seconds(sys_days(year{y} / month{m} / day{d})) + hours(h) + minutes(mi) + seconds(s);
  };
  struct Case {
    const char* text;
    std::optional<sys_seconds> when;
  };
  // Accepted are one or two spaces before the day, a one-digit hour, and UTC as well as GMT.
  // Refused are days the calendar lacks (29 February exists in 2024 but not in 2025), hour 24,
  // missing seconds or zone, and even a trailing carriage return.
  const Case cases[] = {
      {"Mar  1 12:00:00 2026 GMT", at(2026, 3, 1, 12, 0, 0)},
      {"Mar 1 12:00:00 2026 GMT", at(2026, 3, 1, 12, 0, 0)},
      {"Dec 31 23:59:59 2025 UTC", at(2025, 12, 31, 23, 59, 59)},
      {"Feb 29 00:00:00 2024 GMT", at(2024, 2, 29, 0, 0, 0)},
      {"Jun  5 7:08:09 2027 GMT", at(2027, 6, 5, 7, 8, 9)},
      {"Feb 29 00:00:00 2025 GMT", std::nullopt},
      {"Mar 32 12:00:00 2026 GMT", std::nullopt},
      {"Mar  1 24:00:00 2026 GMT", std::nullopt},
      {"Mar  1 12:00 2026 GMT", std::nullopt},
      {"Mar  1 12:00:00 2026", std::nullopt},
      {"Mar  1 12:00:00 2026 GMT\r", std::nullopt},
      {"Foo  1 12:00:00 2026 GMT", std::nullopt},
      {"2026-03-01T12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCertDate(c.text), c.when) << "'" << c.text << "'";
}

TEST(CertDates, DaysLeftTruncatesTowardZero) {
  // Noon lets a case fall on either side of a whole day. 28 February 13:00 is 23 hours back, and
  // -23/24 truncates to 0 where rounding down would give -1; 27 February 11:00 is 49 hours back
  // and gives -2. Text that is no date also yields 0.
  sys_seconds now = sys_days(year{2025} / 3 / 1) + hours(12);
  struct Case {
    const char* notAfter;
    int64_t days;
  };
  const Case cases[] = {
      {"Mar 11 13:00:00 2025 GMT", 10},  // 10 days and an hour
      {"Mar 11 11:00:00 2025 GMT", 9},   // an hour short of 10 days
      {"Mar  1 12:00:00 2025 GMT", 0},
      {"Feb 28 13:00:00 2025 GMT", 0},   // expired 23 hours ago
      {"Feb 27 11:00:00 2025 GMT", -2},  // two days and an hour ago
      {"not a date", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(daysLeft(c.notAfter, now), c.days) << c.notAfter;
}

TEST(RenewalLog, KeepsTheLastTwoThousandBytes) {
  // 500 + 1999 + 1 makes 2500 bytes, so the kept 2000 begin exactly at the first 'b'; a cut one
  // byte off would change the size or let an 'a' in.
  std::string output(500, 'a');
  output += std::string(1999, 'b');
  output += 'z';
  std::string tail = renewalLogTail(output);
  EXPECT_EQ(tail.size(), 2000u);
  EXPECT_EQ(tail, output.substr(500));
  EXPECT_EQ(renewalLogTail("short"), "short");
}

}  // namespace
}  // namespace tunnel
