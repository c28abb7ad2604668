/*
 * Renders time points as fixed-width text with whole seconds, in UTC or in local time.
 */
#include "util/time_format.h"

#include <fmt/format.h>

#include <ctime>

namespace tunnel {

std::string formatUTC(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The _r variant fills the caller's tm, so threads share no static buffer.
  gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 125 and 1 print as 2025-02.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string nowUTCText() { return formatUTC(std::chrono::system_clock::now()); }

std::string formatLocalLogStamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace tunnel
