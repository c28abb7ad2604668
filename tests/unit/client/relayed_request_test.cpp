// What moleway hands to the local web app from a request the server relayed:
// the server passes on what public callers send, so a request that cannot
// be written as HTTP must be refused, and one that passes must reach the app
// as exactly that one request.
#include "client/http_forwarder.h"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace tunnel::client {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Every request carries the same id and no check compares it, so cases differ only in the
// arguments passed here.
wire::RelayedRequest relayed(std::string method, std::string url, Headers headers, std::string body = "") {
  wire::RelayedRequest r;
  r.id = "AB12CD34--1";
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// The request as the app reads it off the wire.
http::request<http::string_body> asTheAppReadsIt(const wire::RelayedRequest& r) {
  std::ostringstream out;
  out << localRequest(r, HostPort{"127.0.0.1", 3000});
  const std::string wireText = out.str();
  http::request_parser<http::string_body> parser;
  // The limit has to exceed kMaxFieldBytes plus the rest of the header, or the longest value
  // allowed would fail in this reader instead of showing that it passes.
  parser.header_limit(1 << 20);
  // Without eager parsing, put() stops after the header, and a request with a body would not be
  // done after the single call below.
  parser.eager(true);
  boost::system::error_code ec;
  const size_t used = parser.put(net::buffer(wireText), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(parser.is_done());
  // A second request hidden in the text would parse as one complete message followed by leftover
  // bytes, so being done is not enough: the parser must also have consumed everything.
  EXPECT_EQ(used, wireText.size()) << "bytes beyond the one request";
  return parser.release();
}

TEST(RelayedRequest, FaultsAreRefusedWithTheirStatus) {
  // This pair pins the limit as inclusive: kMaxFieldBytes bytes pass, one more gives 431.
  const std::string atLimit(kMaxFieldBytes, 'v');
  const std::string overLimit(kMaxFieldBytes + 1, 'v');
  struct Case {
    std::string what;
    wire::RelayedRequest request;
    unsigned status;  // 0: passed on
  };
  // A value of "1\r\nX-Injected: 1" would be written as two header lines, hence the 400 for line
  // breaks in any part. The NUL case passes its length, 2, because a plain literal would end at
  // the NUL.
  const Case cases[] = {
      {"ordinary", relayed("GET", "/a?b=c", {{"Accept", "*/*"}}), 0},
      {"method the app may not know", relayed("PROPFIND", "/", {}), 0},
      {"method with a blank", relayed("GE T", "/", {}), 400},
      {"method with a line break", relayed("GET\r\nX-Injected: 1\r\n", "/", {}), 400},
      {"empty method", relayed("", "/", {}), 400},
      {"target with a line break", relayed("GET", "/a\r\nX-Injected: 1", {}), 400},
      {"target with a blank", relayed("GET", "/a b", {}), 400},
      {"target with DEL", relayed("GET", "/a\x7f", {}), 400},
      {"target with UTF-8", relayed("GET", "/caf\xc3\xa9", {}), 0},
      {"value with a line break", relayed("GET", "/", {{"X-A", "1\r\nX-Injected: 1"}}), 400},
      {"value with a NUL", relayed("GET", "/", {{"X-A", std::string("1\0", 2)}}), 400},
      {"value with a tab and UTF-8", relayed("GET", "/", {{"X-A", "a\tb \xc3\xa9"}}), 0},
      {"empty name", relayed("GET", "/", {{"", "1"}}), 400},
      {"name with a colon", relayed("GET", "/", {{"X:A", "1"}}), 400},
      {"name with a blank", relayed("GET", "/", {{"X A", "1"}}), 400},
      {"value as long as a field holds", relayed("GET", "/", {{"X-Big", atLimit}}), 0},
      {"value longer than a field holds", relayed("GET", "/", {{"X-Big", overLimit}}), 431},
      {"name longer than a field holds", relayed("GET", "/", {{std::string(kMaxFieldBytes + 1, 'n'), "1"}}), 431},
      {"TRACE", relayed("TRACE", "/", {}), 0},
      {"TRACE with a body", relayed("TRACE", "/", {}, "x"), 400},
      {"POST with a body", relayed("POST", "/", {{"Content-Type", "text/plain"}}, "x"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto fault = requestFault(c.request);
    if (c.status != 0) {
      // Must be fatal, since the fault is dereferenced next; a failure here also skips the
      // remaining cases.
      ASSERT_TRUE(fault);
      EXPECT_EQ(fault->status, c.status);
      EXPECT_FALSE(fault->text.empty());
      continue;
    }
    ASSERT_FALSE(fault) << fault->text;
    const auto got = asTheAppReadsIt(c.request);
    EXPECT_EQ(got.method_string(), c.request.method);
    EXPECT_EQ(got.target(), c.request.url);
    EXPECT_EQ(got.body(), c.request.body);
    EXPECT_EQ(got[http::field::host], "127.0.0.1:3000");
    // Values must arrive byte for byte, including the tab and the UTF-8 bytes. The lookup yields
    // one value per name, so a case should not repeat a header name.
    for (const auto& [name, value] : c.request.headers) EXPECT_EQ(got[name], value) << name;
  }
}

}  // namespace
}  // namespace tunnel::client
