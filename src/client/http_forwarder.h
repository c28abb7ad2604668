// Answers one relayed HTTP request by asking the local web app and sending
// its answer back over the control channel, whole or in pieces.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "client/options.h"
#include "client/stream_outbox.h"
#include "client/ws_client.h"
#include "wire/wire_format.h"
#include "core/stream_flow.h"

namespace tunnel::client {

// Answers below this size with a declared length go back as one message;
// everything else is streamed.
inline constexpr uint64_t kWholeReplyLimit = 256 * 1024;
// The largest piece of a streamed answer; a piece goes out as soon as the
// local app has written it. In base64 inside JSON (a server that did not
// agree to binary bodies) a piece is about 64 KiB: such a server may hold
// 64 of them per request before the tunnel waits for that caller, and
// parses each as one text message. As binary frames a piece is a quarter
// megabyte: a 1 MiB answer takes a quarter of the frames, socket calls and
// wake-ups on both sides (50 such answers at once: server + moleway from
// about 2.1 to 1.4 CPU-s per GB, and 1.3 times the answers per second).
// That holds with the heap settings of util/heap_tuning.cpp; without them
// buffers of this size fault their pages in afresh and cost the server
// three times as much. Either size, with its headers, is made of whole
// socket writes here.
inline constexpr size_t kReplyPieceBytes = framePayloadFor(1);
inline constexpr size_t kBinaryReplyPieceBytes = framePayloadFor(4);
// Compressed answers are kept whole up to this size (see chooseReplyShape).
inline constexpr uint64_t kWholeEncodedLimit = 64 * 1024 * 1024;

struct ReplyTraits {
  bool bodyless = false;  // HEAD, 1xx, 204, 304
  std::optional<uint64_t> contentLength;
  bool chunked = false;
  bool encoded = false;  // a Content-Encoding other than identity
  bool charset = false;  // the Content-Type names a charset
  bool charsetKept = false;  // the server keeps it in whole answers (it agreed to)
};

enum class ReplyShape { kWhole, kStreamed };

// Whole or streamed. Beyond size, two quirks of the server's relay decide:
// it drops Content-Encoding from streamed answers (so a compressed body
// must go whole, or the caller could not decode it), and it strips the
// charset from the content type of whole answers (so a text answer that
// names its charset goes streamed, or non-ASCII text would be misread,
// unless the server agreed to keep it).
ReplyShape chooseReplyShape(const ReplyTraits& traits);

// The most bytes Beast keeps in one header name or value (it throws beyond).
inline constexpr size_t kMaxFieldBytes = 65535 - 2;

// Why a relayed request cannot be handed to the local app as it stands: the
// status and text to answer with. The server passes on what public callers
// send, so the method, target and headers are checked here before they
// reach Beast, which throws on a field it cannot hold and would otherwise
// write line breaks in a value straight into the app's request.
struct RequestFault {
  unsigned status = 400;
  std::string text;
};
std::optional<RequestFault> requestFault(const wire::RelayedRequest& request);

// The request as sent to the local app at `local`. Only for a request
// without a fault.
Request localRequest(const wire::RelayedRequest& request, const HostPort& local);

// A whole answer made by moleway itself, in plain text.
std::string errorAnswer(std::string_view id, unsigned status, std::string_view text);

// The local web app and the connections to it that stay open between
// requests, so that a busy tunnel does not pay a connect per request.
class LocalApp : public std::enable_shared_from_this<LocalApp> {
public:
  LocalApp(net::any_io_executor ex, HostPort address) : address_(std::move(address)), pruneTimer_(ex) {}
  const HostPort& address() const { return address_; }

  // An idle connection that still looks alive, if there is one. With
  // `retryable` (the request may be sent again if the connection turns out
  // closed), one that was in use a moment ago is taken without a check.
  std::optional<tcp::socket> takeIdle(bool retryable = false);
  // A connection whose last answer was complete and which the app keeps open.
  void putIdle(tcp::socket socket);

private:
  struct Idle {
    std::chrono::steady_clock::time_point since;
    tcp::socket socket;
  };
  // Lets go of connections past their life while no request comes to take
  // one. Touched only under mu_, and only by whoever set pruneArmed_.
  void armPrune();
  void prune();

  const HostPort address_;
  std::mutex mu_;
  std::deque<Idle> idle_;
  net::steady_timer pruneTimer_;
  bool pruneArmed_ = false;
};

// One relayed request on a connection with flow control: the server's
// credit for its streamed answer, and the server's cancel when the public
// caller went away. Shared between the control channel's reader, which
// grants and cancels, and the task answering the request.
class ReplyFlow : public std::enable_shared_from_this<ReplyFlow> {
public:
  explicit ReplyFlow(uint64_t window) : credit_(window) {}

  CreditGate& credit() { return credit_; }
  void grant(uint64_t bytes) { credit_.grant(bytes); }

  // A request whose body follows in pieces: the control channel's reader
  // offers them, the relay writes them to the app and returns the credit.
  // Called before the flow is shared; `window` is what we granted the server.
  void expectBody(uint64_t window);
  bool bodyExpected() const { return body_ != nullptr; }
  uint64_t bodyWindow() const { return bodyWindow_; }
  StreamOutbox& body() { return *body_; }
  // False when the piece does not fit in the window (the server broke the
  // protocol): the body is then ended as broken.
  bool offerBody(std::string_view bytes);
  // The server's request_end; `aborted` when the caller's body broke off.
  void endBody(bool aborted);
  bool bodyAborted() const;

  // The server wants nothing more for this request; any thread. Ends a
  // wait for credit at once, and runs the interrupt, if one is set.
  void cancel();
  bool cancelled() const;

  // While set, a cancel runs `interrupt` on `ex`, which must be the strand
  // of whatever it touches. clearInterrupt() must run on that strand too:
  // after it, the interrupt can no longer run, so it may refer to the
  // caller's locals.
  void setInterrupt(net::any_io_executor ex, std::function<void()> interrupt);
  void clearInterrupt();

private:
  void runInterrupt();

  CreditGate credit_;
  std::unique_ptr<StreamOutbox> body_;
  uint64_t bodyWindow_ = 0;
  mutable std::mutex mu_;
  bool cancelled_ = false;
  bool bodyAborted_ = false;
  net::any_io_executor ex_;
  std::function<void()> interrupt_;
};

// Relays `request` to `app` and answers on `ws`; `app` null answers 502.
// Runs on a strand of its own; never throws. A failure to reach the app is
// answered 502 (504 when it did not answer in time), so the public caller
// learns at once what went wrong instead of waiting for the server's limit.
// With `flow` (the connection agreed on flow control) a streamed answer is
// read from the app only as far as the server's credit goes, and a cancel
// stops it: nothing more is sent, and the app's connection is closed.
awaitable<void> forwardRequest(std::shared_ptr<WsClient> ws, wire::RelayedRequest request,
                               std::shared_ptr<LocalApp> app, std::shared_ptr<ReplyFlow> flow = nullptr);

}  // namespace tunnel::client
