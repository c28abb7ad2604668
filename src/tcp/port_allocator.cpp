#include "tcp/port_allocator.h"

namespace tunnel {
namespace {

bool usable(const std::map<int64_t, std::string>& owners, int64_t port, const std::string& code) {
  auto it = owners.find(port);
  return it == owners.end() || it->second == code;
}

}  // namespace

int64_t allocatePort(std::map<int64_t, std::string>& owners, int64_t& cursor, PortRange range,
                     const std::string& code, int64_t preferred) {
  const int64_t count = range.end - range.start + 1;
  if (count <= 0) return 0;
  auto take = [&](int64_t port) {
    owners[port] = code;
    cursor = port + 1 > range.end ? range.start : port + 1;
    return port;
  };
  if (preferred > 0 && preferred >= range.start && preferred <= range.end &&
      usable(owners, preferred, code)) {
    return take(preferred);
  }
  // The cursor may lie outside the range (a restored port from an older,
  // wider range); the non-negative remainder brings it back in.
  const int64_t offset = ((cursor - range.start) % count + count) % count;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t candidate = range.start + (offset + i) % count;
    if (usable(owners, candidate, code)) return take(candidate);
  }
  return 0;
}

}  // namespace tunnel
