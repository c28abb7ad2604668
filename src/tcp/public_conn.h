// A public TCP connection carried as a stream through a tunnel. The socket
// lives on its own strand: the connection's task reads on it, while writes
// (from the tunnel session's reader) and closes (from anywhere) are moved
// onto that strand.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/net.h"

namespace tunnel {

class PublicConn : public std::enable_shared_from_this<PublicConn> {
 public:
  // `socket` must have been opened on a strand of its own. `replay` holds
  // bytes already read from it (a shared port's peek); reads return them
  // before anything from the socket.
  explicit PublicConn(tcp::socket socket, std::string replay = {});

  net::any_io_executor executor() { return socket_.get_executor(); }

  // One read of at most `size` bytes; only the connection's own task calls
  // it, on the connection's strand. A read of 0 bytes is the peer's end.
  awaitable<std::pair<boost::system::error_code, size_t>> readSome(char* data, size_t size);
  // What readSome would return at once, without waiting: would_block when
  // nothing has arrived yet. Same caller and strand as readSome.
  std::pair<boost::system::error_code, size_t> tryReadNow(char* data, size_t size);
  // Completes once readSome would find data (or the end), without a buffer
  // held meanwhile. Same caller and strand as readSome.
  awaitable<boost::system::error_code> waitReadable();
  // waitReadable unless `stop` holds, and one that interruptWait() ends
  // early; both with operation_aborted. `stop` is asked once the wait can
  // be interrupted: whatever makes it hold and then calls interruptWait is
  // never missed. Same caller and strand as readSome.
  awaitable<boost::system::error_code> waitReadableUnless(const std::function<bool()>& stop);
  // Ends the waitReadableUnless pending now, if any; safe from any thread,
  // takes no lock, and touches nothing else.
  void interruptWait();
  // The socket's descriptor, for a read that bypasses readSome (splicing),
  // on the same strand and only while no replayed bytes are left.
  int nativeHandle() { return socket_.native_handle(); }
  bool replayPending() const { return replayed_ < replay_.size(); }
  // Writes all of `data` (nothing for an empty view). Callable from any
  // executor; `data` must stay valid until the write completes. With
  // `last`, the caller closes the connection right after the write, and the
  // bytes leave with the connection's end.
  awaitable<boost::system::error_code> write(std::string_view data, bool last = false);
  // Ends the caller's incoming direction (a FIN after what was written);
  // reads go on. Same strand as the writes.
  void shutdownSend();
  // Safe from any thread and repeatable; a pending read or write fails.
  void close();

 private:
  // Copies out up to `size` bytes of the replay; some must be left.
  size_t takeReplay(char* data, size_t size);
  awaitable<boost::system::error_code> writeOnStrand(std::string_view data, bool last);
  void closeOnStrand();

  tcp::socket socket_;
  std::string replay_;
  size_t replayed_ = 0;
  std::atomic<bool> closed_{false};
  // A waitReadableUnless is pending.
  std::atomic<bool> interruptible_{false};
};

}  // namespace tunnel
