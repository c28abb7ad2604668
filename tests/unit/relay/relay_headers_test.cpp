// Shows which request headers travel to the tunnel client and how answer
// headers land on the public response.
#include "relay/relay_headers.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace tunnel {
namespace {

// The first letter and each letter after a hyphen become capitals and the others small. A name
// with a space in it is no valid token and comes back unchanged.
TEST(CanonicalHeaderName, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"}, {"X-CUSTOM-thing", "X-Custom-Thing"}, {"te", "Te"},
      {"a--b", "A--B"},                 {"bad name", "bad name"},             {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(canonicalHeaderName(in), want) << in;
}

// Field names are compared without regard to case, so accept and Accept are one header sent twice,
// and only the first value travels, under the canonical name. Host is dropped along with the
// connection-level fields, while Content-Length stays.
TEST(ForwardableHeaders, DropsHopByHopAndKeepsFirstValue) {
  http::fields f;
  f.insert("accept", "a");
  f.insert("Accept", "b");
  f.insert("Connection", "close");
  f.insert("Upgrade", "x");
  f.insert("TE", "trailers");
  f.insert("Proxy-Authorization", "p");
  f.insert("Host", "h");
  f.insert("Content-Length", "3");
  auto got = forwardableHeaders(f);
  std::vector<std::pair<std::string, std::string>> want{{"Accept", "a"}, {"Content-Length", "3"}};
  EXPECT_EQ(got, want);
}

// The same object goes through both functions. The whole form cuts the charset from Content-Type,
// skips the number 5 and keeps Content-Encoding; the streamed form keeps the charset, writes the
// number as text and drops Content-Encoding. Neither passes on the client's Content-Length here.
TEST(ResponseHeaders, WholeAndStreamedRulesDiffer) {
  auto headers = boost::json::parse(
                     R"({"content-type":"text/html; charset=utf-8","connection":"close","x-a":"1","x-n":5,)"
                     R"("content-encoding":"gzip","content-length":"9","x-bad":"a\r\nInjected: 1"})")
                     .as_object();
  http::fields whole;
  applyWholeResponseHeaders(&headers, whole);
  EXPECT_EQ(whole["Content-Type"], "text/html");
  EXPECT_EQ(whole["X-A"], "1");
  EXPECT_EQ(whole.count("X-N"), 0u);
  EXPECT_EQ(whole.count("Connection"), 0u);
  EXPECT_EQ(whole.count("Content-Length"), 0u);
  EXPECT_EQ(whole["Content-Encoding"], "gzip");
  // Carriage return and line feed each turn into one space, hence the two spaces, and the rest
  // stays part of the same value.
  EXPECT_EQ(whole["X-Bad"], "a  Injected: 1") << "line breaks cannot end the header block";

  http::fields streamed;
  applyStreamedResponseHeaders(&headers, streamed);
  EXPECT_EQ(streamed["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(streamed["X-N"], "5");
  EXPECT_EQ(streamed.count("Content-Encoding"), 0u);
  EXPECT_EQ(streamed.count("Content-Length"), 0u);

  // With no header object at all, the response still gets a content type.
  http::fields none;
  applyWholeResponseHeaders(nullptr, none);
  EXPECT_EQ(none["Content-Type"], "application/octet-stream");
}

TEST(ResponseHeaders, NamesAreMatchedInAnyCase) {
  auto headers = boost::json::parse(
                     R"({"CONTENT-TYPE":"Text/HTML; CharSet=utf-8","Connection":"close","KEEP-ALIVE":"5",)"
                     R"("Transfer-Encoding":"chunked","x-one":"1","X-ONE":"2","x y":"bad","x:y":"bad","ä":"bad"})")
                     .as_object();
  http::fields res;
  applyWholeResponseHeaders(&headers, res);
  EXPECT_EQ(res["Content-Type"], "Text/HTML") << "a charset is found in any case";
  EXPECT_EQ(res.count("Content-Type"), 1u);
  for (const char* dropped : {"Connection", "Keep-Alive", "Transfer-Encoding"}) EXPECT_EQ(res.count(dropped), 0u) << dropped;
  EXPECT_EQ(res.count("X-One"), 1u) << "names that differ in case only are one field";
  EXPECT_EQ(res["X-One"], "2") << "the later value stands";
  // Nine entries go in: three are connection-level and dropped, three have invalid names, and
  // x-one and X-ONE merge, which leaves Content-Type and X-One.
  EXPECT_EQ(std::distance(res.begin(), res.end()), 2) << "names that are not tokens are left out";
}

// The length survives only in answer to HEAD, and only as bare digits that fit the number type: a
// list, a sign, a leading space or an empty text is refused. The 20-digit value is larger than 64
// bits can hold, whose maximum is about 1.8e19.
TEST(ResponseHeaders, AnAnswerToHeadKeepsAPlainLength) {
  struct Case {
    const char* length;  // as the client sent it
    bool toHead;
    const char* kept;  // nullptr: no Content-Length set
  };
  const Case cases[] = {
      {"5000000", true, "5000000"}, {"5000000", false, nullptr}, {"0", true, "0"},
      {"12, 12", true, nullptr},    {"-1", true, nullptr},       {" 7", true, nullptr},
      {"", true, nullptr},          {"99999999999999999999", true, nullptr},
  };
  for (const auto& c : cases) {
    boost::json::object headers{{"Content-Length", c.length}};
    http::fields res;
    applyWholeResponseHeaders(&headers, res, c.toHead);
    // Reading an absent field yields an empty string, so absence is checked by count, which tells
    // a missing header from an empty one.
    if (c.kept) {
      EXPECT_EQ(res[http::field::content_length], c.kept) << c.length;
    } else {
      EXPECT_EQ(res.count(http::field::content_length), 0u) << c.length << (c.toHead ? " to HEAD" : "");
    }
  }
  boost::json::object number{{"content-length", 5}};
  http::fields res;
  applyWholeResponseHeaders(&number, res, true);
  EXPECT_EQ(res.count(http::field::content_length), 0u) << "only text values are taken";
}

}  // namespace
}  // namespace tunnel
