// A kernel pipe through which bytes move from one socket to another without
// passing through this process: splice() hands over references to the
// sender's pages instead of copying them in and out of a buffer of ours.
// A control channel uses one to carry raw TCP streams: each stream's bytes
// enter the pipe when read and leave it, in the same order, when their
// frame's turn on the channel's socket comes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>

namespace tunnel {

// Puts a pipe's next `size` bytes at `offset` of a run of bytes to send.
struct PipedRun {
  std::size_t offset;
  std::size_t size;
};

class SplicePipe {
public:
  // Null when the system refuses a pipe (out of descriptors): the caller
  // then copies as before.
  static std::shared_ptr<SplicePipe> open() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
    // Room for what a connection may hold unsent; the default 64 KiB would
    // cut every large read into several. Refused above the system's limit,
    // where the default still works, only in smaller steps.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kCapacity));
    return std::shared_ptr<SplicePipe>(new SplicePipe(fds[0], fds[1]));
  }
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  ~SplicePipe() {
    ::close(read_);
    ::close(write_);
  }

  // Moves up to `max` bytes from socket `from` into the pipe without
  // waiting. Bytes moved, 0 at the peer's end, or -errno (-EAGAIN: nothing
  // to read, or the pipe is full).
  long fillFrom(int from, std::size_t max) {
    const ssize_t n = ::splice(from, nullptr, write_, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    return n >= 0 ? static_cast<long>(n) : -errno;
  }
  // Moves up to `max` bytes from the pipe into socket `to` (non-blocking).
  // Bytes moved or -errno (-EAGAIN: the socket is full).
  long drainTo(int to, std::size_t max) {
    const ssize_t n = ::splice(read_, nullptr, to, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    return n >= 0 ? static_cast<long>(n) : -errno;
  }

  // What the pipe is asked to hold.
  static constexpr std::size_t kCapacity = std::size_t{1} << 20;

private:
  SplicePipe(int read, int write) : read_(read), write_(write) {}
  int read_;
  int write_;
};

}  // namespace tunnel
