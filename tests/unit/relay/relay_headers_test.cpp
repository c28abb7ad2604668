// Shows which request headers travel to the tunnel client and how answer
// headers land on the public response.
#include "relay/relay_headers.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/http_head.h"

namespace tunnel {
namespace {

// Each part between hyphens gets an upper-case first letter and lower-case rest, so
// "X-CUSTOM-thing" gives "X-Custom-Thing". The empty part in "a--b" is kept as it is. A name with
// a space in it comes back unchanged instead of being half converted.
TEST(CanonicalHeaderName, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"}, {"X-CUSTOM-thing", "X-Custom-Thing"}, {"te", "Te"},
      {"a--b", "A--B"},                 {"bad name", "bad name"},             {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(canonicalHeaderName(in), want) << in;
}

TEST(ForwardableHeaders, DropsHopByHopAndKeepsFirstValue) {
  // insert() adds a field even when one of that name is there, where set() would replace it. The
  // container therefore really holds two Accept values, and the choice between them is left to
  // forwardableHeaders.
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
  // Vectors compare in order, so this fixes the sequence as well as the content. The name "accept"
  // comes out in canonical form, its second value "b" is gone, and Host is dropped along with the
  // connection fields while Content-Length passes.
  std::vector<std::pair<std::string, std::string>> want{{"Accept", "a"}, {"Content-Length", "3"}};
  EXPECT_EQ(got, want);
}

TEST(ResponseHeaders, WholeAndStreamedRulesDiffer) {
  // The literals are raw, so the \r\n in x-bad reaches the parser as a JSON escape and becomes a
  // real CR and LF in the value. x-n is a JSON number on purpose: the two rule sets treat it
  // differently.
  auto headers = boost::json::parse(
                     R"({"content-type":"text/html; charset=utf-8","connection":"close","x-a":"1","x-n":5,)"
                     R"("content-encoding":"gzip","content-length":"9","x-bad":"a\r\nInjected: 1"})")
                     .as_object();
  http::fields whole;
  applyWholeResponseHeaders(&headers, whole);
  EXPECT_EQ(whole["Content-Type"], "text/html");
  EXPECT_EQ(whole["X-A"], "1");
  // Whole answers take text values only, so the number 5 is left out here, while the streamed
  // rules below write it as "5".
  EXPECT_EQ(whole.count("X-N"), 0u);
  EXPECT_EQ(whole.count("Connection"), 0u);
  EXPECT_EQ(whole.count("Content-Length"), 0u);
  EXPECT_EQ(whole["Content-Encoding"], "gzip");
  // CR and LF are each replaced by one space, hence the two spaces. The injected text stays inside
  // the value of X-Bad.
  EXPECT_EQ(whole["X-Bad"], "a  Injected: 1") << "line breaks cannot end the header block";

  http::fields streamed;
  applyStreamedResponseHeaders(&headers, streamed);
  EXPECT_EQ(streamed["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(streamed["X-N"], "5");
  // Content-Encoding survives in a whole answer but not in a streamed one; Content-Length is set
  // by neither call here.
  EXPECT_EQ(streamed.count("Content-Encoding"), 0u);
  EXPECT_EQ(streamed.count("Content-Length"), 0u);

  http::fields none;
  applyWholeResponseHeaders(nullptr, none);
  EXPECT_EQ(none["Content-Type"], "application/octet-stream");

  // For a client that asked to keep it, the charset stays, in the field
  // container's head and in the one written without it alike.
  http::fields kept;
  // The third argument says whether the answer is to a HEAD request, the fourth whether the
  // charset is kept.
  applyWholeResponseHeaders(&headers, kept, false, true);
  EXPECT_EQ(kept["Content-Type"], "text/html; charset=utf-8");
  std::string body = "b";
  // The line breaks on both sides of the searched text make it match one complete header line, so
  // a shortened value or one with something appended fails.
  EXPECT_NE(wholeAnswerHead(&headers, 200, 11, true, false, body, true).find("\r\nContent-Type: text/html; charset=utf-8\r\n"),
            std::string::npos);
}

TEST(ResponseHeaders, NamesAreMatchedInAnyCase) {
  // JSON keys are case-sensitive, so x-one and X-ONE arrive as two entries in this order. Merging
  // them is up to the header rules, not the parser.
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
  // Nine entries went in; only Content-Type and X-One may remain. Counting the whole container
  // also catches a bad name that was stored in some altered form.
  EXPECT_EQ(std::distance(res.begin(), res.end()), 2) << "names that are not tokens are left out";
}

// An oversized field is left out, and a content type left out is no content
// type: the answer says octet-stream, as when the app named none, rather
// than leaving the browser to guess.
TEST(ResponseHeaders, AnOversizedContentTypeFallsBackToTheDefault) {
  boost::json::object headers;
  // 9 + 16384 + 1 bytes, just over 16 KiB. The final "x" keeps the blanks from being trailing
  // ones, which trimming could remove and so bring the value back to a short "text/html".
  headers["Content-Type"] = "text/html" + std::string(16 * 1024, ' ') + "x";
  http::fields whole;
  applyWholeResponseHeaders(&headers, whole);
  EXPECT_EQ(whole.count("Content-Type"), 1u);
  EXPECT_EQ(whole["Content-Type"], "application/octet-stream");
  http::fields streamed;
  applyStreamedResponseHeaders(&headers, streamed);
  EXPECT_EQ(streamed.count("Content-Type"), 1u);
  EXPECT_EQ(streamed["Content-Type"], "application/octet-stream");
  std::string body = "b";
  const std::string head = wholeAnswerHead(&headers, 200, 11, true, false, body);
  EXPECT_NE(head.find("\r\nContent-Type: application/octet-stream\r\n"), std::string::npos) << head;
}

// A HEAD answer carries no body, so the length the client states is the only source for it. It is
// kept only as plain digits that fit: a list, a sign, a leading blank, an empty text and a
// twenty-digit number above the 64-bit range are all refused.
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


// The head written straight from the client's headers must be the bytes the
// field container gave: the rules applied to a response, framed as every
// whole answer is, and written out.
TEST(WholeAnswerHead, MatchesTheFieldContainersHead) {
  struct Case {
    const char* what;
    const char* headers;  // JSON; nullptr: none sent
    unsigned status;
    // In Beast's form, major times ten plus minor: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    unsigned version;
    bool keepAlive;
    bool toHead;
    std::string body;
  };
  // One byte over 16 KiB, and below it a name one character over 256. The short x-ok field placed
  // after them shows whether both writers carry on alike past an oversized field.
  const std::string big(16 * 1024 + 1, 'v');
  const std::string longName(257, 'n');
  // Case stores only a pointer to its JSON, so this string needs a name of its own to outlive the
  // table that points into it.
  const std::string oversized = R"({"x-big":")" + big + R"(",")" + longName + R"(":"1","x-ok":"fine"})";
  const Case cases[] = {
      {"a static file from nginx",
       R"({"Accept-Ranges":"bytes","Content-Length":"100","Content-Type":"text/plain","Date":"Sat, 02 Jan 2027 08:18:31 GMT",)"
       R"("Etag":"\"6b38b13d-64\"","Last-Modified":"Sat, 02 Jan 2027 08:11:41 GMT","Server":"nginx/1.22.1"})",
       200, 11, true, false, std::string(100, 'x')},
      {"names in any case, the later one last", R"({"x-a":"1","b":"2","X-A":"3","CONTENT-type":"a/b","content-TYPE":"c/d"})",
       201, 11, true, false, "body"},
      {"a charset and its parameters dropped", R"({"content-type":"text/html; charset=utf-8; x=y"})", 200, 11, true, false, "é"},
      {"framing and connection headers", R"({"Transfer-Encoding":"chunked","CONNECTION":"close","Keep-Alive":"5","Proxy-Connection":"x"})",
       200, 11, true, false, "b"},
      {"a length stated for HEAD", R"({"content-length":"1234","x":"y"})", 200, 11, true, true, ""},
      {"a length for HEAD that is no number", R"({"content-length":"12a"})", 200, 11, true, true, ""},
      {"a length not asked for", R"({"content-length":"1234"})", 200, 11, true, false, "12"},
      {"two lengths for HEAD", R"({"content-length":"10","Content-Length":"20"})", 200, 11, true, true, ""},
      {"204 with a body", R"({"x":"1"})", 204, 11, true, false, "dropped"},
      {"304 to HEAD with a length", R"({"content-length":"55"})", 304, 11, true, true, ""},
      {"204 to HEAD with a length", R"({"content-length":"55"})", 204, 11, true, true, ""},
      {"an interim status", R"({"link":"</a.css>"})", 103, 11, true, false, "x"},
      {"HTTP/1.0 kept alive", R"({"x":"1"})", 200, 10, true, false, "abc"},
      {"HTTP/1.0 closing", R"({"x":"1"})", 200, 10, false, false, "abc"},
      {"HTTP/1.1 closing", R"({"x":"1"})", 200, 11, false, false, "abc"},
      {"line breaks in values", R"({"x-bad":"a\r\nInjected: 1","x-nul":"a\u0000b","content-type":"t\r\nX: y"})", 200, 11,
       true, false, "a"},
      {"names that are not tokens and values that are not text", R"({"x y":"1","x:y":"2","ä":"3","x-n":5,"x-a":[1],"x-o":{}})",
       200, 11, true, false, "a"},
      {"oversized names and values", oversized.c_str(), 200, 11, true, false, "a"},
      {"a status without a name", R"({"x":"1"})", 599, 11, true, false, "a"},
      {"no headers at all", nullptr, 502, 11, true, false, "error"},
      {"an empty content type", R"({"content-type":""})", 200, 11, true, false, ""},
      {"blanks and breaks around values", R"({"x-a":"  padded\t ","x-b":"\r\n lead","x-c":" ","content-type":" a/b "})",
       200, 11, true, false, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::json::object headers;
    if (c.headers) headers = boost::json::parse(c.headers).as_object();
    // A null pointer and an empty object are different inputs. The case without headers passes
    // null to both writers.
    const boost::json::object* sent = c.headers ? &headers : nullptr;

    // The cast lets codes without an enumerator, such as 599, through as plain numbers.
    Response res{static_cast<http::status>(c.status), c.version};
    applyWholeResponseHeaders(sent, res, c.toHead);
    res.body() = c.body;
    // Framing comes after the body is set because it may empty it, as for a 204.
    frameWholeAnswer(res, c.version, c.keepAlive, c.toHead);
    const std::string want = wireHead(res.base());

    // A copy, because wholeAnswerHead takes the body by reference and clears it for statuses that
    // allow none.
    std::string body = c.body;
    // The comparison is byte for byte, so field order, name case and spacing count too. It proves
    // that the two writers agree, not that a rule is right; the tests above pin the rules
    // themselves.
    EXPECT_EQ(wholeAnswerHead(sent, c.status, c.version, c.keepAlive, c.toHead, body), want);
    EXPECT_EQ(body, res.body());
  }
  // No body for any 1xx code (103 and 199 too, which Beast has no name
  // for), 204 or 304: a caller would read it as the start of the next answer.
  for (unsigned status : {100u, 103u, 199u, 204u, 304u}) {
    std::string body = "x";
    // The returned head is ignored; only the effect on the body matters here.
    wholeAnswerHead(nullptr, status, 11, true, false, body);
    EXPECT_EQ(body, "") << status;
    // The container path is checked against the empty text as well, since two writers that both
    // kept the body would still agree with each other.
    Response res{static_cast<http::status>(status), 11};
    res.body() = "x";
    frameWholeAnswer(res, 11, true, false);
    EXPECT_EQ(res.body(), "") << status;
  }
}

}  // namespace
}  // namespace tunnel
