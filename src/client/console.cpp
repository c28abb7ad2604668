#include "client/console.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace tunnel::client {

void sayLine(std::string_view text) {
  static std::mutex mu;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  std::string line = fmt::format("{} {}\n", stamp, text);
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tunnel::client
