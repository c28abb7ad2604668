// The local side of a carried stream: a TCP connection (to a published
// service, or from a program using 'moleway connect'), or this process's
// standard input and output.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/net.h"

namespace tunnel::client {

class LocalEnd {
public:
  virtual ~LocalEnd() = default;
  // The end's own strand; every call below is made on it.
  virtual net::any_io_executor executor() = 0;
  virtual awaitable<std::pair<boost::system::error_code, size_t>> readSome(
      net::mutable_buffer buffer) = 0;
  virtual awaitable<boost::system::error_code> writeAll(net::const_buffer buffer) = 0;
  // What a read would find right now, without reading it or waiting.
  enum class Ready { kNothingYet, kData, kEnd };
  virtual Ready readyNow() { return Ready::kNothingYet; }
  // Reads what has arrived already, up to `size` bytes, without waiting:
  // how many (0 for nothing yet, and at the end or on an error, which the
  // next read reports).
  virtual size_t takeArrived(char* data, size_t size) { return 0; }
  // Writes what the local end takes right now, without waiting: how many
  // bytes (0 when it takes none yet, and on an error, which the next write
  // reports). Not while a writeAll is under way.
  virtual size_t writeNow(std::string_view bytes) { return 0; }
  // Ends what goes to the local end (its reader sees the end after the
  // last bytes written); reading goes on.
  virtual void shutdownSend() = 0;
  // Ends pending reads and writes; repeatable.
  virtual void close() = 0;
};

// `socket` must live on a strand of its own.
std::unique_ptr<LocalEnd> socketEnd(tcp::socket socket);
// Standard input and output, on `strand`. Null when they cannot be used
// asynchronously (a regular file, for instance), with the reason in `error`.
std::unique_ptr<LocalEnd> stdioEnd(net::any_io_executor strand, std::string& error);

struct LocalConnection {
  tcp::socket socket;
  std::string error;  // empty on success
};

// Connects to a local service within `limit`, trying every address `host`
// resolves to, with TCP_NODELAY on. Runs on, and binds the socket to, the
// calling coroutine's executor, which must be a strand.
awaitable<LocalConnection> connectLocal(std::string host, uint16_t port,
                                        std::chrono::steady_clock::duration limit);

}  // namespace tunnel::client
