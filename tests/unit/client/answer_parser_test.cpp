// moleway's parser of the local app's answers against Beast's own
// response parser over the same bytes: the same outcome, status, fields
// (in order, duplicates and case kept) and body, whether the bytes come
// whole or a few at a time and whatever room the body is given.
#include "client/answer_parser.h"

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tunnel::client {
namespace {

struct Outcome {
  beast::error_code ec;
  bool headDone = false;
  bool done = false;
  bool keepAlive = false;
  bool chunked = false;
  std::optional<uint64_t> length;
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

// Feeds `wire` `step` bytes at a time (0: whole), with `room` bytes of body
// room given afresh whenever the parser asks for more, as moleway reads.
template <class Parser, class Room, class Fields>
Outcome feed(Parser& parser, Room room, Fields fields, const std::string& wire, size_t step, size_t roomBytes) {
  Outcome out;
  parser.header_limit(1024);
  std::string pending;
  std::vector<char> store(roomBytes);
  size_t offered = 0;
  auto& body = room(parser);
  body.data = store.data();
  body.size = store.size();
  auto collect = [&] {
    const size_t got = store.size() - body.size;
    out.body.append(store.data(), got);
    body.data = store.data();
    body.size = store.size();
  };
  // Bounded: a parser that stops taking bytes must not hang the test.
  for (int turn = 0; !parser.is_done(); ++turn) {
    if (turn > 100000) {
      ADD_FAILURE() << "the parser makes no progress";
      break;
    }
    if (offered < wire.size()) {
      const size_t take = step == 0 ? wire.size() - offered : std::min(step, wire.size() - offered);
      pending.append(wire, offered, take);
      offered += take;
    }
    beast::error_code ec;
    const size_t used = parser.put(net::buffer(pending), ec);
    pending.erase(0, used);
    collect();
    // The fields as they stand when the head is complete: what moleway
    // sends on. (Trailer fields come later, and are not relayed.)
    if (parser.is_header_done() && !out.headDone) {
      out.headDone = true;
      fields(parser, out);
    }
    if (ec == http::error::need_buffer) continue;
    if (ec == http::error::need_more || (!ec && used == 0)) {
      if (offered < wire.size()) continue;
      // Everything was sent: the app closed its end.
      parser.put_eof(ec);
      collect();
      out.ec = ec;
      break;
    }
    if (ec) {
      out.ec = ec;
      break;
    }
  }
  out.done = parser.is_done();
  if (out.headDone) {
    out.keepAlive = parser.keep_alive();
    out.chunked = parser.chunked();
    if (auto n = parser.content_length()) out.length = *n;
  }
  return out;
}

Outcome ours(const std::string& wire, size_t step, size_t roomBytes) {
  AnswerParser parser;
  return feed(
      parser, [](AnswerParser& p) -> AnswerParser::BodyRoom& { return p.body(); },
      [](AnswerParser& p, Outcome& out) {
        out.status = p.status();
        for (const auto& f : p.fields()) out.fields.emplace_back(f.name, f.value);
      },
      wire, step, roomBytes);
}

Outcome beasts(const std::string& wire, size_t step, size_t roomBytes) {
  http::response_parser<http::buffer_body> parser;
  return feed(
      parser, [](auto& p) -> http::buffer_body::value_type& { return p.get().body(); },
      [](auto& p, Outcome& out) {
        out.status = p.get().result_int();
        for (const auto& f : p.get()) out.fields.emplace_back(f.name_string(), f.value());
      },
      wire, step, roomBytes);
}

TEST(AnswerParser, EndsLikeBeastsParserOnTheSameBytes) {
  struct Case {
    const char* what;
    std::string wire;
  };
  const Case cases[] = {
      {"a small answer", "HTTP/1.1 200 OK\r\nServer: app\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"},
      {"repeated fields and odd case",
       "HTTP/1.1 201 Created\r\nset-cookie: a=1\r\nSet-Cookie: b=2\r\nX-Thing: one\r\nx-thing: two\r\n"
       "CONTENT-LENGTH: 3\r\n\r\nabc"},
      {"an empty value and folded spaces", "HTTP/1.1 204 No Content\r\nX-Empty:\r\nX-Spaced:   padded   \r\n\r\n"},
      {"chunked with a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n4\r\nWiki\r\n6;ext=1\r\npedia \r\n"
       "0\r\nX-Sum: 42\r\n\r\n"},
      {"closed by the app to end the body", "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\nuntil the end"},
      {"keep-alive on 1.0", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok"},
      {"closing on 1.1", "HTTP/1.1 500 Oops\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"an interim answer alone", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"},
      {"cut inside the head", "HTTP/1.1 200 OK\r\nContent-Le"},
      {"cut inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"},
      {"a head past the limit", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(2000, 'x') + "\r\n\r\n"},
      {"a malformed field", "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n"},
      {"a malformed status line", "HTTP/1.1 2000 OK\r\n\r\n"},
      {"a bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
      for (size_t room : {size_t{3}, size_t{64}}) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(step) + " bytes at a time, room " +
                     std::to_string(room));
        const Outcome want = beasts(c.wire, step, room);
        const Outcome got = ours(c.wire, step, room);
        EXPECT_EQ(got.ec, want.ec) << got.ec.message() << " / " << want.ec.message();
        EXPECT_EQ(got.headDone, want.headDone);
        EXPECT_EQ(got.done, want.done);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.fields, want.fields);
        EXPECT_EQ(got.body, want.body);
        EXPECT_EQ(got.keepAlive, want.keepAlive);
        EXPECT_EQ(got.chunked, want.chunked);
        EXPECT_EQ(got.length, want.length);
      }
    }
  }
}

TEST(AnswerParser, LooksUpTheFirstFieldOfANameInAnyCase) {
  AnswerParser parser;
  const std::string wire =
      "HTTP/1.1 200 OK\r\ncontent-TYPE: text/html; charset=utf-8\r\nContent-Type: text/plain\r\n"
      "Content-Encoding: gzip\r\nContent-Length: 0\r\n\r\n";
  beast::error_code ec;
  parser.put(net::buffer(wire), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(parser.is_done());
  EXPECT_EQ(parser.value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(parser.value("content-encoding"), "gzip");
  EXPECT_EQ(parser.value("ETag"), "");
}

}  // namespace
}  // namespace tunnel::client
