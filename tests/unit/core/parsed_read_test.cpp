// Our head and piece reads against Beast's own composed reads, on the same
// bytes arriving whole or a few at a time: the same outcome, the same bytes
// left in the buffer for what follows.
#include "core/parsed_read.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tunnel {
namespace {

// What one head read leaves behind, kept by value so that two runs over separate streams can be
// compared.
struct Outcome {
  boost::system::error_code ec;
  bool headDone = false;
  std::string left;  // what the buffer still holds
};

// Runs `read` over a stream that delivers `input` (`pieces` bytes per read,
// 0: all at once) and then ends.
Outcome readWith(const std::string& input, size_t pieces, size_t bufferLimit,
                 const std::function<awaitable<boost::system::error_code>(beast::test::stream&, beast::flat_buffer&,
                                                                          http::request_parser<http::empty_body>&)>& read) {
  net::io_context ioc;
  beast::test::stream conn(ioc, input);
  beast::test::stream peer(ioc);
  conn.connect(peer);
  // Ends the input once the bytes already queued are read. Without it a read that wants more than
  // `input` holds would wait, and the cases about an early end could not be told apart.
  conn.close_remote();
  if (pieces) conn.read_size(pieces);
  beast::flat_buffer buffer(bufferLimit);
  http::request_parser<http::empty_body> parser;
  // Low enough for a test head to pass it, and separate from the buffer's own limit, so each can
  // be reached without the other.
  parser.header_limit(256);
  Outcome out;
  // The coroutine works on locals by reference, which holds because run() below finishes it before
  // this function returns.
  net::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        out.ec = co_await read(conn, buffer, parser);
        out.headDone = parser.is_header_done();
      },
      [](std::exception_ptr e) {
        // Thrown from the completion handler, the exception comes out of ioc.run() and fails the
        // test instead of being lost.
        if (e) std::rethrow_exception(e);
      });
  ioc.run();
  out.left = beast::buffers_to_string(buffer.data());
  return out;
}

// Gives our read the same signature as the Beast one below, so that readWith can run either.
awaitable<boost::system::error_code> ours(beast::test::stream& s, beast::flat_buffer& b,
                                          http::request_parser<http::empty_body>& p) {
  co_return co_await readParsedHead(s, b, p);
}

awaitable<boost::system::error_code> beasts(beast::test::stream& s, beast::flat_buffer& b,
                                            http::request_parser<http::empty_body>& p) {
  // The error comes back as a value instead of an exception. The byte count is dropped, as our
  // read returns only the error.
  auto [ec, n] = co_await http::async_read_header(s, b, p, as_tuple_awaitable);
  co_return ec;
}

TEST(ParsedRead, HeadsAsBeastReadsThem) {
  struct Case {
    const char* what;
    std::string input;
    size_t bufferLimit;
    boost::system::error_code expected;
  };
  const std::string head = "GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n";
  // The 400-letter request is 418 bytes, over the parser's 256 but well within a 4096-byte buffer.
  // The 150-letter one is 168 bytes, under 256 but too big for a buffer of 64, so each row meets
  // just one limit. An empty error code means success.
  const Case cases[] = {
      {"a head and its body", head + "BODY", 4096, {}},
      {"a head and the next request", "GET / HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n", 4096, {}},
      {"nothing before the end", "", 4096, http::error::end_of_stream},
      {"the end inside the head", "GET /a HTTP/1.1\r\nHo", 4096, http::error::partial_message},
      {"a head past the parser's limit", "GET /" + std::string(400, 'a') + " HTTP/1.1\r\n\r\n", 4096,
       http::error::header_limit},
      {"a head past the buffer's room", "GET /" + std::string(150, 'a') + " HTTP/1.1\r\n\r\n", 64,
       http::error::buffer_overflow},
      {"a malformed head", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 4096, http::error::bad_field},
  };
  for (const auto& c : cases) {
    // One byte per read splits every line ending, and seven makes reads run past the end of a
    // head. The 18-byte first request takes three reads, 21 bytes, so "GET" of the next one must
    // stay in the buffer.
    for (size_t pieces : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(pieces) + " bytes per read");
      const Outcome mine = readWith(c.input, pieces, c.bufferLimit, ours);
      const Outcome theirs = readWith(c.input, pieces, c.bufferLimit, beasts);
      // Checked against a fixed value as well as against Beast, so the two agreeing on an
      // unexpected error would still fail.
      EXPECT_EQ(mine.ec, c.expected) << mine.ec.message();
      EXPECT_EQ(mine.ec, theirs.ec) << theirs.ec.message();
      EXPECT_EQ(mine.headDone, theirs.headDone);
      EXPECT_EQ(mine.left, theirs.left);
    }
  }
}

// An answer's body read into a piece smaller than it: the parser asks for a
// new buffer (need_buffer) once the piece is full, as through Beast.
TEST(ParsedRead, PiecesStopWhenTheBodyBufferIsFull) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
  for (bool viaBeast : {false, true}) {
    SCOPED_TRACE(viaBeast ? "Beast" : "ours");
    net::io_context ioc;
    beast::test::stream conn(ioc, answer);
    beast::test::stream peer(ioc);
    conn.connect(peer);
    conn.close_remote();
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    // Ten body bytes through four bytes of room arrive as pieces of at most four, so the buffer
    // has to be offered again several times.
    char piece[4];
    std::string body;
    boost::system::error_code last;
    net::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
          // Both passes read the head through Beast, so they differ only in how the body is read.
          auto [hec, hn] = co_await http::async_read_header(conn, buffer, parser, as_tuple_awaitable);
          last = hec;
          while (!last && !parser.is_done()) {
            // Set anew before every read, because the parser moves the pointer on and lowers the
            // size as it stores bytes.
            parser.get().body().data = piece;
            parser.get().body().size = sizeof piece;
            if (viaBeast) {
              std::tie(last, std::ignore) = co_await http::async_read_some(conn, buffer, parser, as_tuple_awaitable);
            } else {
              last = co_await readParsedSome(conn, buffer, parser);
            }
            // size now holds the room left, so the difference is what was stored: a last piece of
            // two bytes leaves 2, and 4 - 2 = 2 bytes are appended.
            body.append(piece, sizeof piece - parser.get().body().size);
            // A full piece is the normal case here and must not end the loop; any other error
            // does, and is checked after the run.
            if (last == http::error::need_buffer) last = {};
          }
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    ioc.run();
    EXPECT_FALSE(last) << last.message();
    EXPECT_EQ(body, "0123456789");
  }
}

}  // namespace
}  // namespace tunnel
