/*
 * Hands the same message to wireHead and to Beast's serializer and requires both to give identical
 * bytes for the head. Each table row fills in a fresh message through its build function, and
 * libraryHead then drives the serializer by hand just far enough to collect the head. Bodies
 * matter here only through the header fields they cause.
 */
#include "core/http_head.h"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <string>
#include <vector>

namespace tunnel {
namespace {

// What the library's own serializer writes for the head of `msg`.
template <bool isRequest>
std::string libraryHead(http::message<isRequest, http::string_body>& msg) {
  http::serializer<isRequest, http::string_body> sr(msg);
  // Splitting makes the serializer hand out the head apart from the body; otherwise body bytes
  // could come in the same buffers and end up in the result.
  sr.split(true);
  std::string out;
  boost::system::error_code ec;
  while (!sr.is_header_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      out += beast::buffers_to_string(buffers);
      // The serializer advances only when told what was consumed, so without this the loop would
      // get the same buffers again and never finish. The bytes are copied out first.
      sr.consume(beast::buffer_bytes(buffers));
    });
    if (ec) break;
  }
  return out;
}

TEST(WireHeadTest, ResponsesMatchTheLibrarySerializer) {
  struct Case {
    const char* what;
    std::function<void(http::response<http::string_body>&)> build;
  };
  const std::vector<Case> cases = {
      {"plain 200 with fields in their order",
       [](auto& r) {
         r.result(http::status::ok);
         r.set("Zeta", "1");
         r.set(http::field::content_type, "text/plain");
         // insert keeps both cookies as separate lines, where a second set would replace the
         // first.
         r.insert("Set-Cookie", "a=1");
         r.insert("Set-Cookie", "b=2");
         r.body() = "hello";
         // Adds the length field for the five-byte body, so the head gains a Content-Length of 5.
         r.prepare_payload();
       }},
      {"status the library does not name", [](auto& r) { r.result(599); }},
      {"own reason text", [](auto& r) {
         r.result(http::status::not_found);
         r.reason("Nothing Here");
       }},
      {"HTTP/1.0, no fields", [](auto& r) {
         r.version(10);
         r.result(http::status::no_content);
       }},
      {"empty field value", [](auto& r) {
         r.result(http::status::ok);
         r.set("X-Empty", "");
       }},
  };
  for (const auto& c : cases) {
    http::response<http::string_body> res;
    // Set before build runs, so that a row can still replace it, as the HTTP/1.0 one does.
    res.version(11);
    c.build(res);
    EXPECT_EQ(wireHead(res.base()), libraryHead(res)) << c.what;
  }
}

TEST(WireHeadTest, RequestsMatchTheLibrarySerializer) {
  struct Case {
    const char* what;
    std::function<void(http::request<http::string_body>&)> build;
  };
  const std::vector<Case> cases = {
      {"GET with host",
       [](auto& r) {
         r.method(http::verb::get);
         r.target("/small?x=1");
         r.set(http::field::host, "127.0.0.1:8080");
       }},
      {"method the library does not know",
       [](auto& r) {
         r.method_string("PURGE");
         r.target("/cache");
       }},
      {"POST with a body", [](auto& r) {
         r.method(http::verb::post);
         r.target("/api");
         r.set("X-Many", "a, b");
         r.body() = "{\"k\":1}";
         r.prepare_payload();
       }},
  };
  for (const auto& c : cases) {
    http::request<http::string_body> req;
    req.version(11);
    c.build(req);
    EXPECT_EQ(wireHead(req.base()), libraryHead(req)) << c.what;
  }
}

}  // namespace
}  // namespace tunnel
