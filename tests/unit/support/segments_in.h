// How many TCP segments a socket has received: tests that care whether
// bytes travelled together (one write, one wake-up of the reader) count them.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace tunnel::testing_support {

// tcpi_segs_in of the kernel's struct tcp_info (linux/tcp.h), past the end
// of the C library's copy of the struct. 0 when the kernel does not say.
inline uint32_t segmentsIn(int fd) {
  constexpr size_t kSegsInOffset = 140;
  unsigned char info[256] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &len) != 0 || len < kSegsInOffset + 4) return 0;
  uint32_t segs;
  std::memcpy(&segs, info + kSegsInOffset, sizeof segs);
  return segs;
}

}  // namespace tunnel::testing_support
