// The client end of one WebSocket to the tunnel server ("/ws" or
// "/connect"). Beast's client templates are instantiated only in
// ws_client.cpp.
//
// Threading: the connection owns a strand. One task reads, on that strand;
// writes may come from any executor. A small message is framed into a
// queue at once, as long as what waits for the socket stays under a bound;
// the others are serialised whole-message by a lock, each producer awaiting
// its own write, so that a fast producer feels the server's back-pressure
// instead of piling up memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include "client/options.h"
#include "core/async_mutex.h"
#include "wire/body_messages.h"
#include "core/ws_frame.h"
#include "core/net.h"

namespace tunnel::client {

class WsClient;

// The largest message taken from the server on the control channel: a
// request carries a body of up to 100 MiB (the server's default cap), which
// base64 makes 134 MiB, plus its headers in JSON. A larger one fails the
// connection (close code 1009) and moleway connects again.
inline constexpr size_t kControlMessageLimit = 140 * 1024 * 1024;
// On the visitor channel: data frames of a quarter megabyte and short JSON.
inline constexpr size_t kVisitorMessageLimit = 16 * 1024 * 1024;

// Client frames are masked through a buffer of this size, and each fill
// becomes one socket write. Asio hands a socket at most 64 KiB per write, so
// the first fill (which follows the frame header) must leave room for it:
// otherwise every fill costs a second system call for a few bytes.
inline constexpr size_t kMaskedWriteBytes = 65536 - 64;
// Payload that fits `fills` whole socket writes, next to the frame header
// and a data frame's id header (at most 256 bytes).
constexpr size_t framePayloadFor(size_t fills) { return fills * kMaskedWriteBytes - 256; }

struct WsOpenResult {
  std::shared_ptr<WsClient> client;  // null when the connection failed
  unsigned httpStatus = 0;           // set when the server declined the upgrade
  std::string httpBody;              // its answer, trimmed, for the user
  std::string error;                 // why it failed, for the user
};

struct WsCloseInfo {
  uint16_t code = 0;  // 0: the connection ended without a close frame
  std::string reason;
};

class WsClient : public std::enable_shared_from_this<WsClient> {
public:
  struct Impl;

  // Resolves the server, connects and performs the handshake on a new strand
  // of `ex`, giving up after `limit`. Messages from the server larger than
  // `messageLimit` end the connection. With `flowWindow` non-zero the
  // upgrade offers flow control (docs/flow-control.md) with that receive
  // window; flowWindow() tells whether the server took it up. It asks for
  // the bodies tokens in `asked` (answer pieces as binary frames, whole
  // answers that keep their charset, a stream's first bytes with its
  // open, a stream's two ends apart, WebSocket messages as data frames);
  // binaryBodies(), wholeCharset(), earlyData(), halfClose() and wsFrames()
  // tell whether the server agreed to each.
  // Once open, a minute in which nothing at all arrives ends the connection
  // (the reader gets beast::error::timeout); startKeepAlive's pings keep a
  // quiet server heard.
  static awaitable<WsOpenResult> open(net::any_io_executor ex, const ServerAddress& server,
                                      std::string target, std::chrono::steady_clock::duration limit,
                                      size_t messageLimit, uint64_t flowWindow = 0,
                                      wire::BodiesTokens asked = {});

  // `serverWindow`: the window the server answered with, when it agreed to
  // flow control on our offer of `receiveWindow`.
  WsClient(std::unique_ptr<Impl> impl, std::optional<uint64_t> serverWindow = std::nullopt,
           uint64_t receiveWindow = 0, wire::BodiesTokens agreed = {});
  ~WsClient();

  // The connection's strand; the read loop runs here.
  net::any_io_executor executor() const;

  // With flow control agreed: what the server takes per stream before it
  // grants more (its window), and what we offered to take (ours). Without
  // it, the base protocol: nullopt.
  std::optional<uint64_t> flowWindow() const { return serverWindow_; }
  uint64_t receiveWindow() const { return receiveWindow_; }
  bool flow() const { return serverWindow_.has_value(); }
  bool binaryBodies() const { return agreed_.binary; }
  bool wholeCharset() const { return agreed_.charset; }
  // Whether the server may send a TCP stream's first bytes before we
  // confirm it.
  bool earlyData() const { return agreed_.early; }
  // Whether a TCP stream's directions end apart (tcp_shutdown).
  bool halfClose() const { return agreed_.halfClose; }
  // Whether a public WebSocket session's messages travel as data frames.
  bool wsFrames() const { return agreed_.wsFrames; }
  // Whether a streamed request body's pieces travel as data frames.
  bool requestFrames() const { return agreed_.requestFrames; }

  // Reads one whole message into `buffer` (cleared first). Only the read
  // loop calls it, on executor(). When the server closed the connection
  // with a close frame, closeInfo() tells its code.
  awaitable<boost::system::error_code> read(beast::flat_buffer& buffer, bool& binary);
  WsCloseInfo closeInfo() const;

  // One whole data message made of `head` and `tail`; both must stay valid
  // until the returned task completes.
  awaitable<boost::system::error_code> write(bool binary, std::string_view head,
                                             std::string_view tail = {});
  // Like write(), with a `tail` that may be overwritten: it is masked where
  // it lies, and a large message goes to the socket without being copied.
  awaitable<boost::system::error_code> writeOverwriting(bool binary, std::string_view head, std::span<char> tail);
  // On the connection's strand: whether a small message of `size` bytes
  // would be queued by queueNow(), and the queueing itself, which never
  // waits (false: not queued, and nothing changed).
  bool canQueueNow(size_t size) const;
  bool queueNow(bool binary, std::string_view message);

  // Pings the server every `interval`: the server drops a peer that stays
  // silent, and a visitor otherwise has nothing to say while idle.
  void startKeepAlive(std::chrono::steady_clock::duration interval);

  // A close frame with `code`, then the connection is dropped; bounded by
  // `limit` so that a dead server cannot hold the caller.
  awaitable<void> close(uint16_t code, std::chrono::steady_clock::duration limit);

  // Drops the TCP connection without a close frame; any thread, repeatable.
  void closeNetwork();
  bool isClosed() const { return closed_; }

private:
  awaitable<boost::system::error_code> doWriteOverwriting(bool binary, std::string_view head,
                                                          std::span<char> tail);
  awaitable<boost::system::error_code> doWrite(bool binary, std::string_view head,
                                               std::string_view tail);
  awaitable<void> doClose(uint16_t code, std::chrono::steady_clock::duration limit);
  awaitable<void> keepAlive(std::chrono::steady_clock::duration interval);
  // On the strand: checks the silence once `after` has passed.
  void watchIdle(std::chrono::steady_clock::duration after);
  // How long ago data last arrived; nullopt when the socket cannot tell.
  std::optional<std::chrono::milliseconds> quietFor();
  void closeOnStrand();
  // On the strand: frames a small message into queued_ when the bound
  // allows, and sees that it is drained.
  bool tryQueue(bool binary, std::string_view head, std::string_view tail);
  void drainQueued();
  void moveQueuedOut();

  std::unique_ptr<Impl> impl_;
  const std::optional<uint64_t> serverWindow_;
  const uint64_t receiveWindow_;
  const wire::BodiesTokens agreed_;
  AsyncMutex writeLock_;
  // Whole frames in the order they were written, handed to the socket once
  // per turn of the event loop; strand only.
  std::string queued_;
  bool drainPosted_ = false;
  MaskKeys maskKeys_;
  std::atomic<bool> closed_{false};
  bool timedOut_ = false;  // strand only: the silence ended the connection
};

}  // namespace tunnel::client
