// Reading an HTTP message through Beast's parser from a buffered stream,
// with the behaviour and errors of Beast's http::async_read_some and
// http::async_read_header, written as loops in the caller's coroutine.
//
// Beast builds those two as composed operations, one inside the other, each
// with its own state, work guards and handler hops; and a read that finds
// its bytes already buffered completes through a post. For a relayed
// request that machinery cost more than parsing the head it read (about a
// fifth of the server's instructions per request). Here bytes already
// buffered are parsed at once, and the stream is read only when the parser
// needs more.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <tuple>

#include "core/net.h"

namespace tunnel {

// Parses what `buffer` holds, reading from `stream` while the parser needs
// more; returns after the parser made progress. Errors: the parser's own
// (need_buffer included), end_of_stream when the stream ends before any
// byte of the message, partial_message when it ends inside one,
// buffer_overflow when the buffer is full, and the stream's.
template <class Stream, bool isRequest>
awaitable<boost::system::error_code> readParsedSome(Stream& stream, beast::flat_buffer& buffer,
                                                    http::basic_parser<isRequest>& parser) {
  boost::system::error_code ec;
  bool parseFirst = buffer.size() > 0;
  for (;;) {
    if (parseFirst) {
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec != http::error::need_more) co_return ec;
      ec = {};
    }
    parseFirst = true;
    const size_t room = beast::read_size(buffer, 65536);
    if (room == 0) co_return http::error::buffer_overflow;
    size_t n = 0;
    std::tie(ec, n) = co_await stream.async_read_some(buffer.prepare(room), as_tuple_awaitable);
    buffer.commit(n);
    if (ec == net::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

// Reads until the parser holds the whole head; the bytes after it stay in
// `buffer` for the body.
template <class Stream, bool isRequest>
awaitable<boost::system::error_code> readParsedHead(Stream& stream, beast::flat_buffer& buffer,
                                                    http::basic_parser<isRequest>& parser) {
  parser.eager(false);
  boost::system::error_code ec;
  while (!parser.is_header_done()) {
    ec = co_await readParsedSome(stream, buffer, parser);
    if (ec) break;
  }
  co_return ec;
}

}  // namespace tunnel
