// Reading one request from a connection under the server's limits, and the
// refusals for what cannot or must not be read: a head too large (431), a
// body larger than the route takes (413, before a byte of it is read), a
// malformed or ambiguous message (400), a version other than HTTP/1.x (505).
//
// A template over the stream so the fuzz target drives exactly this code
// over an in-memory stream; the server instantiates it for its sockets.
#pragma once

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <optional>
#include <string>

#include "core/http_server.h"
#include "core/parsed_read.h"

namespace tunnel {

struct RequestRefusal {
  http::status status;
  std::string title;    // the "error" member of the JSON answer
  std::string message;  // its "message"
};

enum class ReadStatus { kRequest, kGone, kRefused };

struct ReadOutcome {
  ReadStatus status = ReadStatus::kGone;
  RequestRefusal refusal{};  // set with kRefused
  // With kRequest: the body is left unread for the handler
  // (HttpLimits::streamBody), under this limit.
  bool bodyDeferred = false;
  uint64_t bodyLimit = 0;
};

using RequestParser = http::request_parser<http::string_body>;

inline constexpr size_t kShortestChunkedBody = 5;  // "0\r\n\r\n"

// What a connection may hold unparsed while it sends a request. Beast's
// parser needs a chunk's size line, and the trailer fields after the last
// chunk, whole before it takes them, and sets no bound on either: without
// this one a caller could make the server hold any amount, and a trailer
// field over 64 KiB made Beast's field container throw inside the read.
// Beyond it the request is refused as a head too large.
inline constexpr size_t kMaxBufferedRequestBytes = 64 * 1024;
// Even a bare trailer section ("0\r\n" "X:" value "\r\n\r\n") this large
// leaves the value within what a field can hold (65,533 bytes).
static_assert(kMaxBufferedRequestBytes - 9 <= 65533);

// The refusal for a failed read; nullopt when the caller simply went away
// (closed, reset, cut mid-message), which deserves no answer.
// `pending` is what the connection had buffered when the read failed.
std::optional<RequestRefusal> refusalForReadError(const boost::system::error_code& ec,
                                                  const HttpLimits& limits, uint64_t bodyLimit,
                                                  std::string_view pending);
// The refusal for a head read whole: its version and body framing.
std::optional<RequestRefusal> checkRequestHead(const RequestParser& parser, uint64_t bodyLimit);
uint64_t bodyLimitFor(const HttpLimits& limits, const Request& head);

inline std::string_view bufferedText(const beast::flat_buffer& buffer) {
  auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// Boost 1.81's parser asserts (builds without NDEBUG abort) when an empty
// chunked body reaches it as "0\r\n" and then one more byte (fixed upstream
// in 2024). Holding the body back until it has the five bytes of the
// shortest valid chunked body avoids that and delays no request.
template <class Stream, class Parser>
awaitable<boost::system::error_code> holdShortChunkedBody(Stream& stream, beast::flat_buffer& buffer,
                                                          const Parser& parser, size_t readRoom) {
  boost::system::error_code ec;
  size_t n = 0;
  while (parser.chunked() && !parser.is_done() && buffer.size() < kShortestChunkedBody) {
    const size_t room = beast::read_size(buffer, readRoom);
    if (room == 0) co_return http::error::buffer_overflow;
    std::tie(ec, n) = co_await stream.async_read_some(buffer.prepare(room), as_tuple_awaitable);
    if (ec) break;
    buffer.commit(n);
  }
  co_return ec;
}

// Reads the head, checks it, answers "100 Continue" where asked and the body
// will be taken, then reads the body under the route's limit (unless the
// route takes it in pieces itself).
template <class Stream>
awaitable<ReadOutcome> readRequest(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                   const HttpLimits& limits, size_t bodyReadRoom) {
  ReadOutcome out;
  auto refuse = [&out](std::optional<RequestRefusal> r) {
    if (r) {
      out.status = ReadStatus::kRefused;
      out.refusal = std::move(*r);
    } else {
      out.status = ReadStatus::kGone;
    }
    return out;
  };
  parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
  buffer.max_size(kMaxBufferedRequestBytes);
  // The route's limit is known only from the head; Beast's own default (1
  // MiB) would refuse a larger declared length before we get to choose.
  parser.body_limit(boost::none);
  boost::system::error_code ec = co_await readParsedHead(stream, buffer, parser);
  if (ec) co_return refuse(refusalForReadError(ec, limits, 0, bufferedText(buffer)));
  size_t n = 0;

  const uint64_t bodyLimit = bodyLimitFor(limits, parser.get());
  if (auto refusal = checkRequestHead(parser, bodyLimit)) co_return refuse(std::move(refusal));
  parser.body_limit(bodyLimit);
  if (!parser.is_done() && limits.streamBody && limits.streamBody(parser.get())) {
    out.status = ReadStatus::kRequest;
    out.bodyDeferred = true;
    out.bodyLimit = bodyLimit;
    co_return out;
  }

  auto& head = parser.get();
  if (head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue") &&
      !parser.is_done()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    std::tie(ec, n) = co_await net::async_write(stream, net::buffer(kContinue), as_tuple_awaitable);
    if (ec) co_return refuse(std::nullopt);
  }
  if (!parser.is_done()) {
    // A body is read in pieces the size of the buffer's free room, which
    // the head alone leaves at a few hundred bytes.
    buffer.reserve(bodyReadRoom);
    ec = co_await holdShortChunkedBody(stream, buffer, parser, bodyReadRoom);
    if (ec) co_return refuse(std::nullopt);
    std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, as_tuple_awaitable);
    if (ec) co_return refuse(refusalForReadError(ec, limits, bodyLimit, {}));
  }
  out.status = ReadStatus::kRequest;
  co_return out;
}

}  // namespace tunnel
