// A server-side WebSocket connection with the settings every endpoint
// shares (control channel, visitors, public pass-through). Beast's WebSocket
// templates are instantiated only in ws_connection.cpp.
//
// Threading: the connection lives on its HTTP connection's strand. Exactly
// one task reads (on that strand); writes may come from any executor and are
// serialised whole-message by an internal lock. A small message is framed
// into a queue at once and its writer goes on without a hand-over to the
// strand, while what is unsent stays below a bound; beyond it, and for large
// messages, each producer awaits its own write (back-pressure). One
// producer's messages keep their order. Control frames may overtake queued
// data writes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>

#include "core/async_mutex.h"
#include "core/http_server.h"
#include "core/splice_pipe.h"
#include "wire/body_messages.h"

namespace tunnel {

enum class WsControl { kPing, kPong, kClose };

class WsConnection : public std::enable_shared_from_this<WsConnection> {
public:
  struct Impl;
  using ControlHandler = std::function<void(WsControl kind, std::string_view payload)>;

  // Upgrades the exchange. A request that is no valid upgrade is answered
  // 405 (method other than GET) or 400 with "Sec-Websocket-Version: 13";
  // returns null and the reason in `error` on any failure. A message larger
  // than `maxMessageBytes` closes the connection with 1009, a frame that
  // breaks the protocol with 1002 (both reported by read()).
  //
  // With `flowWindow` non-zero, a client that asks for the flow-control
  // extension gets it: the answer carries our window, and peerFlowWindow()
  // then holds the client's. Of the bodies tokens `offered`, those the
  // client asks for are agreed to: bodies as binary frames
  // (binaryBodies() then tells), whole answers that keep their charset
  // (wholeCharset()), a stream's first bytes with its open (earlyData()),
  // a stream's two directions ending apart (halfClose()), a WebSocket
  // session's messages as data frames (wsFrames()), the pieces of a
  // streamed request body as data frames (requestFrames()), a bulk TCP
  // stream's frames larger than one read (bigFrames()).
  static awaitable<std::shared_ptr<WsConnection>> accept(HttpContext& ctx, std::string& error,
                                                         size_t maxMessageBytes,
                                                         uint64_t flowWindow = 0,
                                                         wire::BodiesTokens offered = {});

  // The largest messages each endpoint takes (docs/limits.md says why).
  static constexpr size_t kMaxTunnelMessage = size_t{64} << 20;
  static constexpr size_t kMaxVisitorMessage = size_t{16} << 20;

  explicit WsConnection(std::unique_ptr<Impl> impl);
  ~WsConnection();

  const std::string& remoteAddr() const { return remoteAddr_; }
  // Where the connection's handlers run.
  net::any_io_executor executor() const;
  // The window the client grants per stream, when the extension was agreed.
  std::optional<uint64_t> peerFlowWindow() const { return peerFlowWindow_; }
  bool binaryBodies() const { return binaryBodies_; }
  bool wholeCharset() const { return wholeCharset_; }
  // Whether a TCP stream's first bytes may follow its tcp_open before the
  // client confirms it.
  bool earlyData() const { return earlyData_; }
  // Whether a TCP stream's directions end apart (tcp_shutdown).
  bool halfClose() const { return halfClose_; }
  // Whether a public WebSocket session's messages travel as data frames.
  bool wsFrames() const { return wsFrames_; }
  bool requestFrames() const { return requestFrames_; }
  bool bigFrames() const { return bigFrames_; }

  // Reads one whole message into `buffer` (cleared first). Only the owning
  // task calls it, on the connection's executor.
  awaitable<boost::system::error_code> read(beast::flat_buffer& buffer, bool& binary);
  // Observes ping, pong and close frames seen by read(); pings are answered
  // with a pong by the library itself.
  void setControlHandler(ControlHandler handler);

  // One whole data message from `head` followed by `tail` (scatter-gather).
  awaitable<boost::system::error_code> write(bool binary, std::string_view head,
                                             std::string_view tail = {});
  // One binary data message from `head` followed by up to `max` bytes
  // taken straight from socket `from` (which must be non-blocking), queued
  // like a small message: the bytes move from socket to socket in the
  // kernel, never copied through this process. Only what is readable now is
  // taken.
  struct Spliced {
    enum Outcome {
      kMoved,      // `moved` bytes (at least one) are queued
      kEnd,        // the socket is at its peer's end
      kNotNow,     // nothing taken: nothing to read, or splicing is
                   // unavailable; read and write instead
      kNoRoom,     // nothing taken: the connection holds its bound of
                   // unsent bytes; waitSent() before trying again
      kFailed,     // reading the socket failed with `error`
    } outcome;
    std::size_t moved = 0;
    boost::system::error_code error;
  };
  Spliced trySplice(std::string_view head, int from, std::size_t max);
  // Completes once what was written before has reached the socket (or the
  // connection failed).
  awaitable<void> waitSent();
  // A ping, pong or close frame, abandoned (and the connection closed) when
  // not written within `limit`. For a close, `closeCode` and `payload` form
  // the frame.
  awaitable<boost::system::error_code> writeControl(WsControl kind, std::string_view payload,
                                                    std::chrono::steady_clock::duration limit,
                                                    uint16_t closeCode = 0);

  // The read fails once the deadline passes without a call that extends it.
  void setReadDeadline(std::chrono::steady_clock::duration fromNow);
  // Closes the TCP connection without a close frame; safe from any thread
  // and repeatable.
  void closeNetwork();
  bool isClosed() const { return closed_; }

private:
  awaitable<boost::system::error_code> doWrite(bool binary, std::string_view head,
                                               std::string_view tail);
  // Queues a small message as a whole frame when the bound allows; false
  // when the writer must take the awaited path.
  bool tryQueue(bool binary, std::string_view head, std::string_view tail);
  // On the strand: hands the queued frames to the socket's batch, once no
  // library write is under way (its holder does it before letting go).
  void drainQueued();
  void moveQueuedOut();  // with writeLock_ held
  awaitable<boost::system::error_code> doWriteControl(WsControl kind, std::string_view payload,
                                                      std::chrono::steady_clock::duration limit,
                                                      uint16_t closeCode);
  awaitable<void> waitSentOnStrand();
  awaitable<void> watchReadDeadline();
  void closeOnStrand();

  std::unique_ptr<Impl> impl_;
  std::string remoteAddr_;
  std::optional<uint64_t> peerFlowWindow_;
  bool binaryBodies_ = false;
  bool wholeCharset_ = false;
  bool earlyData_ = false;
  bool halfClose_ = false;
  bool wsFrames_ = false;
  bool requestFrames_ = false;
  bool bigFrames_ = false;
  AsyncMutex writeLock_;
  std::mutex queueMu_;  // guards queued_, piped_, queuedPiped_, pipe_, drainPosted_
  std::string queued_;  // whole frames, in the order they were written
  std::vector<PipedRun> piped_;  // payloads of queued_ that wait in pipe_
  std::size_t queuedPiped_ = 0;  // their bytes
  std::shared_ptr<SplicePipe> pipe_;
  bool spliceUnavailable_ = false;
  bool drainPosted_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadlineNs_{0};  // steady_clock ticks
  std::atomic<bool> watching_{false};
  std::unique_ptr<net::steady_timer> deadlineTimer_;  // on the strand
};

// Whether a read() failed on what the peer sent (a malformed frame, a
// message over the limit) rather than on the connection's end or loss.
bool isProtocolFailure(const boost::system::error_code& ec);

}  // namespace tunnel
