/*
 * Lines are formatted before the shared lock is taken, so threads wait only for the write; sayLine
 * filters nothing, so outside text must pass through shown first.
 */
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

std::string shown(std::string_view text, size_t max) {
  const bool cut = text.size() > max;
  std::string out(text.substr(0, max));
  for (auto& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  // The dots come on top of `max`: 40 bytes with max 32 give 35.
  if (cut) out += "...";
  return out;
}

}  // namespace tunnel::client
