#include "client/http_forwarder.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "client/answer_parser.h"
#include "client/console.h"
#include "core/deadline.h"
#include "core/http_head.h"
#include "core/parsed_read.h"
#include "client/local_end.h"
#include "wire/flow_messages.h"
#include "util/ascii.h"
#include "util/decimal.h"

namespace tunnel::client {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

constexpr auto kConnectLimit = std::chrono::seconds(10);
// The server gives up on a request after 120 s without an answer, and on a
// streamed answer after 120 s without a piece; waiting longer is useless.
constexpr auto kAnswerLimit = std::chrono::seconds(120);
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kBodyReadRoom = 64 * 1024;
// What is read from the app but not yet parsed. Beast bounds the head by
// kHeaderLimit, but not a chunk's size line or the trailer fields: without
// this an app could grow the buffer without end.
constexpr size_t kReadBufferLimit = kHeaderLimit + kBodyReadRoom;
// Interim answers (103 Early Hints and the like) skipped before the real one.
constexpr int kMaxInterimAnswers = 8;
// Idle connections kept to the local app. Apps close idle connections after
// a few seconds (Node after 5), so ours are let go sooner than that. The
// cap is above what a busy tunnel has in flight at once: below it, every
// wave of requests closed the surplus and opened it again (a connect, an
// accept in the app and a close on each side, per surplus request).
constexpr size_t kMaxIdle = 256;
constexpr auto kIdleLife = std::chrono::seconds(4);
constexpr auto kFreshIdle = std::chrono::milliseconds(250);

// False when the app has closed the connection meanwhile (or, unasked,
// sent something, which leaves it unusable too).
bool stillOpen(tcp::socket& socket) {
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Headers that describe one connection, not the message, and so must not
// cross the tunnel in either direction.
bool connectionHeader(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "connection", "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization",
      "te",         "trailer",    "trailers",         "transfer-encoding",  "upgrade"};
  return std::any_of(std::begin(kNames), std::end(kNames), [&](std::string_view n) { return asciiIEquals(name, n); });
}

// Control bytes other than a tab; in a header value or the target they
// would end the line early or confuse the app's parser.
bool hasControl(std::string_view s, bool tabAllowed) {
  return std::any_of(s.begin(), s.end(), [&](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && !(tabAllowed && b == '\t')) || b == 0x7F;
  });
}

}  // namespace

std::optional<RequestFault> requestFault(const wire::RelayedRequest& r) {
  if (!isToken(r.method)) return RequestFault{400, "the method is not a valid HTTP method"};
  if (r.url.empty() || hasControl(r.url, false) || r.url.find(' ') != std::string::npos)
    return RequestFault{400, "the target contains bytes HTTP does not allow there"};
  for (const auto& [name, value] : r.headers) {
    if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes)
      return RequestFault{431, fmt::format("the header {} is longer than {} bytes", shown(name, 64), kMaxFieldBytes)};
    if (!isToken(name)) return RequestFault{400, fmt::format("the header name {} is not valid", shown(name, 64))};
    if (hasControl(value, true))
      return RequestFault{400, fmt::format("the value of header {} contains control characters", shown(name, 64))};
  }
  // Beast refuses to frame a TRACE that carries a body (HTTP forbids one).
  if ((!r.body.empty() || r.bodyStream) && r.method == "TRACE") return RequestFault{400, "a TRACE request cannot carry a body"};
  return std::nullopt;
}

Request localRequest(const wire::RelayedRequest& r, const HostPort& local) {
  http::request<http::string_body> req;
  req.version(11);
  req.method_string(r.method);
  req.target(r.url.front() == '/' ? r.url : "/" + r.url);
  // Compressed answers go back whole (see chooseReplyShape), which would
  // hold an event stream back until it ends: those are asked for plain.
  const bool eventStream = std::any_of(r.headers.begin(), r.headers.end(), [](const auto& h) {
    return asciiIEquals(h.first, "accept") && asciiIContains(h.second, "text/event-stream");
  });
  std::optional<uint64_t> declared;
  for (const auto& [name, value] : r.headers) {
    const bool length = asciiIEquals(name, "content-length");
    if (length) declared = decimal(value);
    // Host names the local app; the length is recomputed for the body we
    // hold; and the body is sent at once, so there is nothing to expect.
    if (length || connectionHeader(name) || asciiIEquals(name, "host") || asciiIEquals(name, "expect")) continue;
    if (eventStream && asciiIEquals(name, "accept-encoding")) continue;
    req.insert(name, value);
  }
  req.set(http::field::host, local.text());
  if (r.bodyStream) {
    // The body follows as the caller sends it: its length when the caller
    // declared one, chunked otherwise.
    if (declared) {
      req.content_length(*declared);
    } else {
      req.chunked(true);
    }
    return req;
  }
  req.body() = r.body;
  req.prepare_payload();
  return req;
}

namespace {

// The answer's headers as the control message carries them: one text per
// name, so repeated headers are joined as HTTP allows, except Set-Cookie,
// whose values cannot be joined and of which only the first survives.
// The length goes only with an answer to HEAD, which has no body to count
// it from: the length of the body it leaves out.
HeaderList replyHeaders(const std::vector<AnswerParser::Field>& fields, bool head) {
  HeaderList out;
  out.reserve(fields.size());
  for (const auto& field : fields) {
    const std::string_view name = field.name;
    if (connectionHeader(name) || (!head && asciiIEquals(name, "content-length"))) continue;
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& h) { return asciiIEquals(h.first, name); });
    if (same == out.end()) {
      out.emplace_back(std::string(name), std::string(field.value));
    } else if (!asciiIEquals(name, "set-cookie")) {
      same->second += ", ";
      same->second += field.value;
    }
  }
  return out;
}

ReplyTraits traitsOf(const AnswerParser& parser, bool head) {
  const unsigned status = parser.status();
  ReplyTraits t;
  t.bodyless = head || answerHasNoBody(status);
  if (auto n = parser.content_length()) t.contentLength = *n;
  t.chunked = parser.chunked();
  const std::string_view encoding = parser.value("content-encoding");
  t.encoded = !encoding.empty() && !asciiIEquals(encoding, "identity");
  t.charset = asciiIContains(parser.value("content-type"), "charset=");
  return t;
}

// Fills `piece` with the body bytes that are available now: it waits for
// the first, then tops up without waiting. A burst becomes one large piece
// (the server's per-request queue counts messages, not bytes), while a
// trickle, such as an event stream, still goes out byte for byte.
awaitable<boost::system::error_code> readPiece(tcp::socket& sock, beast::flat_buffer& buffer,
                                               AnswerParser& parser, std::span<char> piece,
                                               size_t& got) {
  auto& body = parser.body();
  got = 0;
  boost::system::error_code ec;
  for (;;) {
    body.data = piece.data() + got;
    body.size = piece.size() - got;
    ec = co_await readParsedSome(sock, buffer, parser);
    got = piece.size() - body.size;
    if (ec == http::error::need_buffer) ec = {};
    if (ec || parser.is_done() || got == piece.size()) break;
    boost::system::error_code ignored;
    if (buffer.size() == 0 && sock.available(ignored) == 0) break;
  }
  co_return ec;
}

// A body of declared length, read without the parser: the bytes it read
// past the head first, then straight from the socket into `piece`, one read
// per piece (a read that leaves room has emptied the socket). Spares the
// parser's copy of every byte and a readiness probe per piece.
awaitable<boost::system::error_code> readDeclaredPiece(tcp::socket& sock, beast::flat_buffer& buffer,
                                                       uint64_t& remaining, std::span<char> piece,
                                                       size_t& got) {
  got = 0;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), remaining));
  if (buffer.size() > 0) {
    got = std::min(want, buffer.size());
    net::buffer_copy(net::buffer(piece.data(), got), buffer.data());
    buffer.consume(got);
    remaining -= got;
    co_return boost::system::error_code{};
  }
  auto [ec, n] = co_await sock.async_read_some(net::buffer(piece.data(), want), as_tuple_awaitable);
  got = n;
  remaining -= n;
  // The app closed before the length it declared: a broken answer.
  if (ec == net::error::eof) ec = http::error::partial_message;
  co_return ec;
}

// A request body arriving in pieces from the server, passed on to the app
// as they come; the server's credit returns as they are written.
struct StreamedBody {
  ReplyFlow& flow;
  WsClient& ws;
  std::string_view id;
  Deadline& deadline;
};

awaitable<boost::system::error_code> writeStreamedBody(tcp::socket& sock, bool chunked, StreamedBody& b) {
  WindowReturn returns(b.flow.bodyWindow());
  auto& body = b.flow.body();
  boost::system::error_code ec;
  for (;;) {
    auto piece = co_await body.pop();
    if (!piece) break;
    if (chunked) {
      std::tie(ec, std::ignore) =
          co_await net::async_write(sock, http::make_chunk(net::buffer(*piece)), as_tuple_awaitable);
    } else {
      std::tie(ec, std::ignore) = co_await net::async_write(sock, net::buffer(*piece), as_tuple_awaitable);
    }
    if (ec) {
      // The app stopped taking the body (it may have answered already);
      // what the server still sends is dropped.
      b.flow.endBody(true);
      co_return ec;
    }
    // An app that takes an upload slowly is still answering.
    b.deadline.extend(kAnswerLimit);
    const size_t written = piece->size();
    body.recycle(std::move(*piece));
    if (const uint64_t grant = returns.written(written)) {
      const std::string update = wire::encodeWindowUpdate(b.id, grant);
      co_await b.ws.write(false, update);
    }
  }
  if (b.flow.bodyAborted()) {
    // The caller's body broke off: the app must see a broken request, not
    // take what came for the whole.
    sock.shutdown(tcp::socket::shutdown_send, ec);
    co_return net::error::connection_aborted;
  }
  if (chunked) std::tie(ec, std::ignore) = co_await net::async_write(sock, http::make_chunk_last(), as_tuple_awaitable);
  co_return ec;
}

// Sends the request and reads the head of the real answer (interim 1xx
// answers are skipped).
awaitable<boost::system::error_code> exchange(tcp::socket& sock,
                                              const http::request<http::string_body>& req,
                                              beast::flat_buffer& buffer,
                                              std::optional<AnswerParser>& parser, bool& sent,
                                              StreamedBody* streamed) {
  boost::system::error_code wec;
  // A whole body is never chunked (its length is set), so the wire form is
  // the head and the body as they stand.
  const std::string head = wireHead(req.base());
  const std::array<net::const_buffer, 2> buffers{
      net::buffer(head), net::buffer(req.body().data(), streamed ? 0 : req.body().size())};
  std::tie(wec, std::ignore) = co_await net::async_write(sock, buffers, transfer_all_at_once, as_tuple_awaitable);
  sent = !wec;
  if (!wec && streamed) wec = co_await writeStreamedBody(sock, req.chunked(), *streamed);
  // The answer is read at once, not after a readiness wait: the reactor
  // tries no read on a socket the last read emptied until it reports new
  // data, while a wait re-arms the socket with a system call every time.
  boost::system::error_code ec;
  for (int interim = 0; interim <= kMaxInterimAnswers; ++interim) {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(std::numeric_limits<uint64_t>::max());
    if (req.method() == http::verb::head) parser->skip(true);
    ec = co_await readParsedHead(sock, buffer, *parser);
    if (ec) break;
    const unsigned status = parser->status();
    if (status / 100 != 1 || status == 101) break;
  }
  // A write error may still leave an answer to read (an app that refuses a
  // large upload early), so only the read decides.
  co_return ec;
}

// How far the reply to the public caller got, for a relay that fails
// halfway: before its start, after it, or already finished.
struct ReplyProgress {
  bool started = false;
  bool finished = false;
};

bool idempotent(http::verb method) {
  switch (method) {
    case http::verb::get: case http::verb::head: case http::verb::options:
    case http::verb::put: case http::verb::delete_: case http::verb::trace:
      return true;
    default:
      return false;
  }
}

// GCC 12 follows Asio's frame allocator into this coroutine's frame and
// reports a new/delete mismatch that is not there (both go through Asio's
// own allocate and deallocate).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<void> relay(std::shared_ptr<WsClient> ws, const wire::RelayedRequest& request,
                      LocalApp& app, ReplyFlow* flow, ReplyProgress& progress) {
  const std::string& id = request.id;
  const HostPort& local = app.address();
  auto ex = co_await net::this_coro::executor;
  // After the server's cancel nothing at all is sent for the request.
  auto cancelled = [flow] { return flow != nullptr && flow->cancelled(); };
  // Finishes the reply: nothing may be sent for it after this.
  auto send = [&](const std::string& text) -> awaitable<void> {
    progress.finished = true;
    if (cancelled()) co_return;
    co_await ws->write(false, text);
  };
  if (auto fault = requestFault(request)) {
    say("{} {}: not passed to the local service: {}", shown(request.method, 32), shown(request.url), fault->text);
    const std::string answer = errorAnswer(id, fault->status, "moleway: " + fault->text);
    co_await send(answer);
    co_return;
  }
  const auto req = localRequest(request, local);
  const std::string method = shown(request.method, 32);
  const std::string url = shown(request.url);

  std::optional<tcp::socket> sock;
  auto closeApp = [&sock] {
    boost::system::error_code ignored;
    if (sock) sock->close(ignored);
  };
  // A cancel ends whatever the relay waits for on the app at once.
  struct InterruptScope {
    ReplyFlow* flow;
    ~InterruptScope() {
      if (flow) flow->clearInterrupt();
    }
  } interruptScope{flow};
  if (flow) flow->setInterrupt(ex, closeApp);
  std::optional<Deadline> deadline;
  beast::flat_buffer buffer(kReadBufferLimit);
  std::optional<AnswerParser> parser;
  boost::system::error_code ec;
  for (int attempt = 0;; ++attempt) {
    deadline.reset();
    sock.reset();
    bool reused = false;
    // A body that comes in pieces cannot be sent twice, so its request
    // takes a kept connection only after a look that the app has not
    // closed it (as a request that may not be repeated does): a fresh
    // connection for every upload cost a handshake with the app each, and
    // left the kept ones to pile up unused.
    if (attempt == 0) {
      if (auto idle = app.takeIdle(idempotent(req.method()) && !request.bodyStream)) {
        sock.emplace(std::move(*idle));
        reused = true;
      }
    }
    if (!reused) {
      auto connection = co_await connectLocal(local.host, local.port, kConnectLimit);
      if (!connection.error.empty()) {
        say("{} {}: cannot reach the local service at {}: {}", method, url, local.text(), connection.error);
        const std::string answer = errorAnswer(
            id, 502, "moleway: cannot reach the local service at " + local.text() + ": " + connection.error);
        co_await send(answer);
        co_return;
      }
      sock.emplace(std::move(connection.socket));
    }
    deadline.emplace(ex, kAnswerLimit, closeApp);
    buffer.clear();
    bool sent = false;
    std::optional<StreamedBody> streamed;
    if (request.bodyStream && flow != nullptr && flow->bodyExpected())
      streamed.emplace(StreamedBody{*flow, *ws, id, *deadline});
    StreamedBody* body = streamed ? &*streamed : nullptr;
    ec = co_await exchange(*sock, req, buffer, parser, sent, body);
    if (cancelled()) co_return;
    if (!ec) break;
    // The app may have closed an idle connection just as it was taken: when
    // nothing came back, the request is safe to send once more on a new one
    // if none of it went out, or if it may be repeated and its body is
    // still whole (a body in pieces is gone once sent).
    const bool nothingBack = buffer.size() == 0 && !(parser && parser->got_some());
    const bool repeatable = idempotent(req.method()) && !request.bodyStream;
    if (reused && nothingBack && !deadline->expired() && (!sent || repeatable)) continue;
    const bool late = deadline->expired();
    const std::string why = late ? "no answer within 120 seconds" : ec.message();
    say("{} {}: the local service at {} failed: {}", method, url, local.text(), why);
    const std::string answer =
        errorAnswer(id, late ? 504 : 502, "moleway: the local service at " + local.text() + " failed: " + why);
    co_await send(answer);
    co_return;
  }

  const unsigned status = parser->status();
  const HeaderList headers = replyHeaders(parser->fields(), req.method() == http::verb::head);
  ReplyTraits traits = traitsOf(*parser, req.method() == http::verb::head);
  traits.charsetKept = ws->wholeCharset();
  const bool whole = chooseReplyShape(traits) == ReplyShape::kWhole;
  // A server that agreed takes the pieces as they are, named by the request
  // (a frame names at most 255 bytes; the server's ids are far shorter).
  const bool binaryPieces = ws->binaryBodies() && !id.empty() && id.size() <= 255;
  // Most answers are small: a piece buffer of the answer's own size spares
  // touching (and faulting in) a quarter megabyte per request.
  size_t pieceBytes = binaryPieces && !whole ? kBinaryReplyPieceBytes : kReplyPieceBytes;
  if (traits.contentLength) pieceBytes = std::clamp<uint64_t>(*traits.contentLength, 1, pieceBytes);
  const auto pieceStore = std::make_unique_for_overwrite<char[]>(pieceBytes);
  const std::span<char> piece(pieceStore.get(), pieceBytes);
  // A streamed answer of declared length is read without the parser; its
  // end is when the declared bytes have come.
  const bool declared = !whole && !parser->chunked() && parser->content_length().has_value() && !parser->is_done();
  uint64_t remaining = declared ? *parser->content_length() : 0;
  // Otherwise the body is read in pieces the size of the buffer's free
  // room, which the head alone leaves at a few hundred bytes.
  if (!declared && !parser->is_done()) buffer.reserve(kBodyReadRoom);
  auto bodyDone = [&] { return declared ? remaining == 0 : parser->is_done(); };
  // Hands the connection back for the next request once this answer has
  // been read to its end, and only then: bytes beyond it would be read as
  // the start of the next answer.
  auto keepConnection = [&] {
    if (!bodyDone() || !parser->keep_alive() || deadline->expired() || buffer.size() > 0) return;
    // Read to its declared length exactly, so whatever the app sent beyond
    // it is still in the socket, and would be taken for the next answer.
    if (declared && !stillOpen(*sock)) return;
    deadline.reset();
    app.putIdle(std::move(*sock));
  };

  if (whole) {
    // A compressed answer of unknown length is held whole too, so it gets
    // the same ceiling as one that declares its length.
    parser->body_limit(kWholeEncodedLimit);
    std::string body;
    // The declared length is the app's word only: room grows with what
    // actually arrives.
    if (traits.contentLength) body.reserve(std::min<uint64_t>(*traits.contentLength, kWholeReplyLimit));
    while (!parser->is_done()) {
      size_t got = 0;
      ec = co_await readPiece(*sock, buffer, *parser, piece, got);
      body.append(piece.data(), got);
      if (ec) break;
    }
    if (ec) {
      const bool tooLarge = ec == http::error::body_limit;
      say("{} {}: reading the answer failed: {}", method, url,
          tooLarge ? "a compressed answer larger than moleway holds" : ec.message());
      const std::string answer =
          errorAnswer(id, 502,
                      tooLarge ? fmt::format("moleway: the local service's compressed answer exceeds {} MiB",
                                             kWholeEncodedLimit >> 20)
                               : "moleway: the local service's answer broke off");
      co_await send(answer);
      co_return;
    }
    keepConnection();
    const std::string answer = wire::encodeResponse(id, status, headers, body);
    co_await send(answer);
    co_return;
  }

  const std::string start = wire::encodeResponseStart(id, status, headers);
  // The head waits for the first piece when that piece is here already (an
  // app that wrote both together): head, piece and often the end then
  // reach the server together, and the caller in one write instead of two.
  // A body still on its way (a slow page, an event stream) does not hold
  // the head back, nor does a window with no credit to read it.
  bool startSent = false;
  // Sends the head unless it went already; false once the connection is gone.
  auto sendStart = [&]() -> awaitable<bool> {
    if (startSent) co_return true;
    startSent = true;
    progress.started = true;
    const auto failed = co_await ws->write(false, start);
    co_return !failed;
  };
  {
    boost::system::error_code ignored;
    const bool bodyHere = buffer.size() > 0 || sock->available(ignored) > 0;
    if (!bodyHere || (flow && flow->credit().exhausted())) {
      if (!co_await sendStart()) co_return;
    }
  }
  const std::string pieceHeader = binaryPieces ? wire::frameHeader(id) : std::string();
  while (!bodyDone()) {
    // Under flow control the app is read only as far as the server's
    // credit for this answer goes. Waiting for credit is waiting on the
    // public caller, not the app, so the app's time limit starts over once
    // credit comes.
    std::span<char> room = piece;
    if (flow) {
      deadline.reset();
      const uint64_t credit = co_await flow->credit().acquire(piece.size());
      if (credit == 0) co_return;  // cancelled, or the connection is gone
      deadline.emplace(ex, kAnswerLimit, closeApp);
      room = piece.first(static_cast<size_t>(credit));
    }
    size_t got = 0;
    if (declared) {
      ec = co_await readDeclaredPiece(*sock, buffer, remaining, room, got);
    } else {
      ec = co_await readPiece(*sock, buffer, *parser, room, got);
    }
    if (flow && got < room.size()) flow->credit().refund(room.size() - got);
    if (cancelled()) co_return;
    // With whatever the first read found, even framing alone.
    if (!co_await sendStart()) co_return;
    if (got > 0) {
      deadline->extend(kAnswerLimit);
      const std::string_view bytes(piece.data(), got);
      if (!pieceHeader.empty()) {
        if (co_await ws->writeOverwriting(true, pieceHeader, piece.first(got))) co_return;
      } else {
        const std::string chunk = wire::encodeResponseChunk(id, bytes);
        if (co_await ws->write(false, chunk)) co_return;
      }
    }
    if (ec) {
      // The public caller's answer ends here; the server has no way to
      // mark it as broken.
      say("{} {}: the local service's answer broke off: {}", method, url,
          deadline->expired() ? "nothing new within 120 seconds" : ec.message());
      break;
    }
  }
  if (!ec) keepConnection();
  if (!cancelled()) {
    // Still unsent when no piece came (an empty body, or one that broke
    // off at once).
    if (!co_await sendStart()) co_return;
  }
  const std::string end = wire::encodeResponseEnd(id);
  co_await send(end);
}
#pragma GCC diagnostic pop

}  // namespace

std::string errorAnswer(std::string_view id, unsigned status, std::string_view text) {
  return wire::encodeResponse(id, status, HeaderList{{"Content-Type", "text/plain"}},
                              std::string(text) + "\n");
}

ReplyShape chooseReplyShape(const ReplyTraits& t) {
  if (t.bodyless) return ReplyShape::kWhole;
  if (t.encoded) {
    const bool fits = !t.contentLength || *t.contentLength <= kWholeEncodedLimit;
    return fits ? ReplyShape::kWhole : ReplyShape::kStreamed;
  }
  if (t.charset && !t.charsetKept) return ReplyShape::kStreamed;
  if (!t.chunked && t.contentLength && *t.contentLength < kWholeReplyLimit) return ReplyShape::kWhole;
  return ReplyShape::kStreamed;
}

std::optional<tcp::socket> LocalApp::takeIdle(bool retryable) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  while (!idle_.empty()) {
    Idle item = std::move(idle_.back());
    idle_.pop_back();
    if (now - item.since >= kIdleLife) continue;
    // A request that may be sent again on a fresh connection skips the
    // check on a connection that was busy a moment ago: under load that
    // check is a system call per request, and the rare app that closed it
    // meanwhile costs one retry.
    if (retryable && now - item.since < kFreshIdle) return std::move(item.socket);
    if (stillOpen(item.socket)) return std::move(item.socket);
  }
  return std::nullopt;
}

void LocalApp::putIdle(tcp::socket socket) {
  std::deque<Idle> gone;
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  while (!idle_.empty() && (idle_.size() >= kMaxIdle || now - idle_.front().since >= kIdleLife)) {
    gone.push_back(std::move(idle_.front()));
    idle_.pop_front();
  }
  idle_.push_back(Idle{now, std::move(socket)});
  if (!pruneArmed_) armPrune();
}

void LocalApp::armPrune() {
  // The oldest is at the front: takeIdle takes the newest.
  pruneArmed_ = true;
  pruneTimer_.expires_at(idle_.front().since + kIdleLife);
  pruneTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->prune();
  });
}

// Without this a connection outlives its life until the next request: an
// app with a thread per connection keeps a thread for each, up to the cap,
// after every busy moment.
void LocalApp::prune() {
  std::deque<Idle> gone;  // closed once the lock is let go
  std::lock_guard lock(mu_);
  pruneArmed_ = false;
  const auto now = std::chrono::steady_clock::now();
  while (!idle_.empty() && now - idle_.front().since >= kIdleLife) {
    gone.push_back(std::move(idle_.front()));
    idle_.pop_front();
  }
  if (!idle_.empty()) armPrune();
}

void ReplyFlow::cancel() {
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    if (interrupt_) net::post(ex_, [self = shared_from_this()] { self->runInterrupt(); });
  }
  credit_.close();
  if (body_) endBody(true);
}

void ReplyFlow::expectBody(uint64_t window) {
  bodyWindow_ = window;
  body_ = std::make_unique<StreamOutbox>(window);
}

bool ReplyFlow::offerBody(std::string_view bytes) {
  if (!body_) return true;
  if (body_->tryPush(bytes) != StreamOutbox::Push::kFull) return true;
  endBody(true);
  return false;
}

void ReplyFlow::endBody(bool aborted) {
  if (!body_) return;
  {
    std::lock_guard lock(mu_);
    bodyAborted_ = bodyAborted_ || aborted;
  }
  body_->end(aborted);
}

bool ReplyFlow::bodyAborted() const {
  std::lock_guard lock(mu_);
  return bodyAborted_;
}

bool ReplyFlow::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void ReplyFlow::setInterrupt(net::any_io_executor ex, std::function<void()> interrupt) {
  std::lock_guard lock(mu_);
  ex_ = std::move(ex);
  interrupt_ = std::move(interrupt);
  if (cancelled_) net::post(ex_, [self = shared_from_this()] { self->runInterrupt(); });
}

void ReplyFlow::clearInterrupt() {
  std::lock_guard lock(mu_);
  interrupt_ = nullptr;
}

void ReplyFlow::runInterrupt() {
  // On the interrupt's strand, where it is also cleared: taken out of the
  // lock, it cannot be cleared while it runs.
  std::function<void()> interrupt;
  {
    std::lock_guard lock(mu_);
    interrupt = interrupt_;
  }
  if (interrupt) interrupt();
}

awaitable<void> forwardRequest(std::shared_ptr<WsClient> ws, wire::RelayedRequest request,
                               std::shared_ptr<LocalApp> app, std::shared_ptr<ReplyFlow> flow) {
  if (!app) {
    const std::string answer =
        errorAnswer(request.id, 502, "moleway: this tunnel publishes no web app (start moleway with --local)");
    co_await ws->write(false, answer);
    co_return;
  }
  // The bounds above keep the relay from throwing; should something still
  // escape, this one request is answered and the rest carry on.
  ReplyProgress progress;
  std::string failure;
  try {
    co_await relay(ws, request, *app, flow.get(), progress);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty() || progress.finished || (flow && flow->cancelled())) co_return;
  say("{} {}: relaying failed on an unexpected error: {}", shown(request.method, 32), shown(request.url), failure);
  if (progress.started) {
    const std::string end = wire::encodeResponseEnd(request.id);
    co_await ws->write(false, end);
  } else {
    const std::string answer = errorAnswer(request.id, 502, "moleway: relaying the request failed: " + failure);
    co_await ws->write(false, answer);
  }
}

}  // namespace tunnel::client
