// The one process-wide logger. Every line is "YYYY/MM/DD HH:MM:SS [tunnel] "
// followed by the message; call sites pass printf-style formats so the exact
// message texts stay greppable. A whole line is written under one lock, so
// lines from concurrent tasks never interleave.
#pragma once

#include <fmt/printf.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tunnel {

class Logger {
public:
  using Sink = std::function<void(std::string_view line)>;

  // prefixFirst: the prefix stands before the date (the form a Server makes
  // for itself when given no logger).
  explicit Logger(std::string prefix = "[tunnel] ", bool prefixFirst = false);
  // Tests capture lines instead of writing to standard output.
  void setSinkForTest(Sink sink);

  void print(std::string_view message);

  template <class... Args>
  void printf(std::string_view format, const Args&... args) {
    print(fmt::sprintf(format, args...));
  }

private:
  std::string prefix_;
  bool prefixFirst_;
  std::mutex mu_;
  Sink sink_;
};

using LoggerPtr = std::shared_ptr<Logger>;

}  // namespace tunnel
