/*
 * Puts stamp, prefix and message together before taking the lock, then passes the whole line to
 * the sink or, without one, to standard output.
 */
#include "core/logger.h"

#include <cstdio>

#include "util/time_format.h"

namespace tunnel {

Logger::Logger(std::string prefix, bool prefixFirst)
    : prefix_(std::move(prefix)), prefixFirst_(prefixFirst) {}

void Logger::setSinkForTest(Sink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void Logger::print(std::string_view message) {
  std::string stamp = formatLocalLogStamp(std::chrono::system_clock::now());
  std::string line;
  line.reserve(stamp.size() + prefix_.size() + message.size() + 2);
  if (prefixFirst_) {
    line += prefix_;
    line += stamp;
    line += ' ';
  } else {
    line += stamp;
    line += ' ';
    line += prefix_;
  }
  line += message;
  // The line is never empty here, even for an empty message: a space was added above.
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  if (sink_) {
    // Runs with mu_ held, so a sink must not log through this logger.
    sink_(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tunnel
