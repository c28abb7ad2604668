#include "wire/wire_format.h"

#include "util/base64.h"
#include "util/json_pool.h"
#include "util/json_writer.h"
#include "util/random.h"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

namespace tunnel::wire {
namespace {

// Deep enough for anything a client sends (p2p url lists are the deepest, at
// three levels), shallow enough that the recursive encoder and the value
// destructors stay far from the end of a small thread stack.
constexpr size_t kMaxJSONDepth = 256;

constexpr std::string_view kLineEnd = "\n";

// ----- UTF-8 helpers for the Go-compatible trimming and lowering.

constexpr char32_t kReplacement = 0xFFFD;

// One decoded code point and the number of input bytes it used. For an invalid byte that is 1,
// although U+FFFD itself takes three bytes when written, so callers must advance by size and not
// by the encoded length of cp.
struct Rune {
  char32_t cp;
  size_t size;
};

// Decodes one code point at the start of `s` (non-empty) with the rules of
// Go's utf8.DecodeRune: an invalid or truncated sequence is U+FFFD of size 1.
Rune decodeRune(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char c = p[0];
  // Tests that byte i exists and lies in the allowed range. The length test comes first, so a
  // sequence cut off by the end of the text fails here instead of reading past it.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (c < 0x80) return {c, 1};
  // C0 and C1 are left out because they could only start overlong forms. C3 89 gives 3 << 6 | 9 =
  // 0xC9, the letter É.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {char32_t(c & 0x1F) << 6 | (p[1] & 0x3F), 2};
  if (c >= 0xE0 && c <= 0xEF) {
    // After E0 the second byte starts at A0, which bars overlong forms; after ED it stops at 9F,
    // which bars the surrogates D800 to DFFF.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2))
      return {char32_t(c & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F), 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // F0 needs at least 90 to bar overlong forms, and F4 at most 8F to stay within U+10FFFF.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3))
      return {char32_t(c & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 |
                  char32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F),
              4};
  }
  return {kReplacement, 1};
}

// The reverse of decodeRune for one code point, with the length chosen by its size: U+00E9 is
// below 0x800 and becomes C3 A9. The value itself is not checked.
void appendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Unicode White_Space, as Go's unicode.IsSpace.
bool isSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+FFFD is not in the set, so an invalid byte counts as text and stops the trimming.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The C library knows the Unicode case tables through a UTF-8 locale; the
// process locale is left alone. Without one, only ASCII is lowered.
locale_t unicodeLocale() {
  // Built on first use, under the lock C++ gives local statics, and kept for the life of the
  // process. A failure is remembered too: when neither name can be loaded, the null is returned on
  // later calls without another attempt.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

char32_t lowerRune(char32_t cp) {
  // ASCII is settled before the locale is needed, so its result does not depend on which locales
  // are installed.
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  const locale_t loc = unicodeLocale();
  if (!loc) return cp;
  // The C library maps one code point to exactly one, so a lower-case form that needs several
  // cannot come out of this.
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

// ----- Received JSON.

// Go decodes every JSON number into a float64 and rejects numbers that do
// not fit one; storing doubles here gives handlers, and anything we echo back
// (p2p url lists), the same values.
bool numbersToDouble(boost::json::value& root) {
  // Walks the tree with its own stack instead of recursion. The stored pointers stay valid because
  // only scalars are overwritten in place, and no array or object is resized during the walk.
  std::vector<boost::json::value*> pending{&root};
  while (!pending.empty()) {
    boost::json::value* v = pending.back();
    pending.pop_back();
    switch (v->kind()) {
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      case boost::json::kind::int64: *v = static_cast<double>(v->get_int64()); break;
      case boost::json::kind::uint64: *v = static_cast<double>(v->get_uint64()); break;
      case boost::json::kind::double_:
        // One non-finite number anywhere in the tree makes parseMessage refuse the whole message.
        if (!std::isfinite(v->get_double())) return false;
        break;
      case boost::json::kind::array:
        for (auto& e : v->get_array()) pending.push_back(&e);
        break;
      case boost::json::kind::object:
        for (auto& kv : v->get_object()) pending.push_back(&kv.value());
        break;
      default: break;
    }
  }
  return true;
}

const boost::json::value* member(const boost::json::object& msg, std::string_view key) {
  // Null when the key is absent. The pointer leads into msg and is good only as long as msg lives
  // unchanged, and so are the views and pointers the getters derive from it.
  return msg.if_contains(boost::json::string_view(key.data(), key.size()));
}

std::string stringOr(const boost::json::object& msg, std::string_view key,
                     std::string_view fallback = {}) {
  // The fallback covers a missing member and one that is not text. A present but empty string is
  // returned as it is, so callers that want a default for "" test for it themselves.
  return std::string(getString(msg, key).value_or(fallback));
}

// The base64 text of a member decoded with the relay's partial rule.
std::string decodePartial(const boost::json::object& msg, std::string_view key) {
  std::string out;
  // The result of the decoding is ignored on purpose of the partial rule: what was decoded before
  // a malformed spot is kept. decodeResponseChunk makes the opposite choice.
  if (auto text = getString(msg, key); text && !text->empty()) base64Decode(*text, out);
  return out;
}

// ----- Building messages.

// Appends members of one object whose keys are known, ASCII and given in
// sorted order (checked in debug builds), so the result matches what the
// generic encoder would write for the same object.
class ObjectBuilder {
public:
  explicit ObjectBuilder(size_t sizeHint) {
    // The hint covers the caller's texts and keys, the extra 16 the braces and line feed. Too low
    // a value costs another allocation and does not change the result.
    out_.reserve(sizeHint + 16);
    out_ += '{';
  }

  ObjectBuilder& text(std::string_view key, std::string_view value) {
    appendKey(key);
    appendJSONString(out_, value);
    return *this;
  }
  ObjectBuilder& integer(std::string_view key, int64_t value) {
    appendKey(key);
    appendJSONInt(out_, value);
    return *this;
  }
  // `json` is already encoded.
  ObjectBuilder& raw(std::string_view key, std::string_view json) {
    appendKey(key);
    // Goes in without escaping or checks, so the caller must pass one complete JSON value, such as
    // the output of headersJSON, object() or a literal true.
    out_ += json;
    return *this;
  }

  // The object followed by the line feed of WriteJSON.
  std::string line() {
    out_ += '}';
    out_ += kLineEnd;
    // The buffer is moved out, so the builder is used up: line() or object() may be called once,
    // as the last step.
    return std::move(out_);
  }
  std::string object() {
    out_ += '}';
    return std::move(out_);
  }

private:
  void appendKey(std::string_view key) {
    // The comparison is strict, so a repeated key trips it as well as a wrong order. When adding a
    // member to an encoder, put it at its sorted place: "local_host" before "local_port", for
    // instance.
    assert(last_.empty() || last_ < key);
    last_ = key;
    // Only the opening brace is there before the first member, so a longer text means a comma is
    // due.
    if (out_.size() > 1) out_ += ',';
    out_ += '"';
    // Keys are copied without escaping, which is why they must be plain ASCII without quotes or
    // backslashes.
    out_ += key;
    out_ += "\":";
  }

  // Holds the object built so far, from the opening brace on; the closing brace is added by line()
  // or object().
  std::string out_;
  // A view of the latest key and not a copy, so keys must outlive the builder. Literals and
  // constants do.
  std::string_view last_;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Headers in key order, one entry per name (the first one given).
std::vector<const std::pair<std::string, std::string>*> sortedHeaders(const HeaderList& headers) {
  // The result points into `headers`, which must stay alive and unchanged until the pointers have
  // been used.
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(headers.size());
  for (const auto& h : headers) sorted.push_back(&h);
  // Stability matters: equal names keep the order they were given in, and unique then keeps the
  // first of each run. The list b=1, a=2, b=3 comes out as a=2, b=1. Names are compared byte by
  // byte, so "Accept" and "accept" remain two entries.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  sorted.erase(std::unique(sorted.begin(), sorted.end(),
                           [](const auto* a, const auto* b) { return a->first == b->first; }),
               sorted.end());
  return sorted;
}

// The room a text takes in a JSON message: exact (one more pass over it)
// where the message carries a large body, which an estimate too small would
// copy once more; otherwise its size as it stands, and a text that needs
// escapes costs the message a second allocation.
constexpr size_t kExactRoomBody = 64 * 1024;

// The 2 is for the quotes. For a"b the quick form counts 5, although the escaped text needs 6.
size_t jsonRoom(std::string_view s, bool exact) { return exact ? jsonStringSize(s) : s.size() + 2; }

size_t headersJSONSize(const std::vector<const std::pair<std::string, std::string>*>& sorted, bool exact = true) {
  size_t size = 2;  // {}
  // The 1 is the colon. A single header a with value b gives 2 + 3 + 1 + 3 = 9, the length of
  // {"a":"b"}.
  for (const auto* h : sorted) size += jsonRoom(h->first, exact) + 1 + jsonRoom(h->second, exact);
  if (!sorted.empty()) size += sorted.size() - 1;  // commas
  return size;
}

void appendHeaders(std::string& out,
                   const std::vector<const std::pair<std::string, std::string>*>& sorted) {
  out += '{';
  // A flag is needed here because `out` may already hold the start of a message, so its size does
  // not tell whether a header has been written.
  bool first = true;
  for (const auto* h : sorted) {
    if (!first) out += ',';
    first = false;
    appendJSONString(out, h->first);
    out += ':';
    appendJSONString(out, h->second);
  }
  out += '}';
}

std::string headersJSON(const HeaderList& headers) {
  // Sorted once for both the size and the text, so the room reserved matches the entries written
  // after duplicates are gone.
  const auto sorted = sortedHeaders(headers);
  std::string out;
  out.reserve(headersJSONSize(sorted));
  appendHeaders(out, sorted);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string subdomainTakenMessage(std::string_view subdomain) {
  return fmt::format("subdomain '{}' is taken by another tunnel", subdomain);
}

std::string tunnelNotFoundMessage(std::string_view subdomain, std::string_view code) {
  return fmt::format("tunnel not found or offline (subdomain={}, code={})", subdomain, code);
}

std::string accessDeniedMessage(std::string_view code) {
  return fmt::format("access denied: auth_token does not match tunnel {}", code);
}

std::string connectionTimeoutMessage(int64_t port) {
  return fmt::format("connection timeout - local service may not be available on port {}", port);
}

// ---------------------------------------------------------------------------

std::optional<boost::json::object> parseMessage(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxJSONDepth;
  // Bytes are kept as sent; whatever we echo is sanitised by the encoder.
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  boost::json::value v =
      boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, pooledJsonStorage(), opts);
  if (ec || !v.is_object()) return std::nullopt;
  if (!numbersToDouble(v)) return std::nullopt;
  return std::move(v.get_object());
}

std::optional<boost::json::value> parseStoredJSON(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxJSONDepth;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, opts);
  if (ec) return std::nullopt;
  return v;
}

std::string_view messageType(const boost::json::object& msg) {
  // A missing or non-text "type" looks the same as an empty one. The view points into msg.
  return getString(msg, "type").value_or(std::string_view{});
}

std::optional<std::string_view> getString(const boost::json::object& msg, std::string_view key) {
  const auto* v = member(msg, key);
  // No conversion takes place: a number under this key counts as absent, just as "80" in quotes is
  // absent to getNumber.
  if (!v || !v->is_string()) return std::nullopt;
  const auto& s = v->get_string();
  return std::string_view(s.data(), s.size());
}

std::optional<double> getNumber(const boost::json::object& msg, std::string_view key) {
  const auto* v = member(msg, key);
  if (!v) return std::nullopt;
  // After parseMessage only the double case occurs for numbers. The integer cases serve objects
  // built in other ways, where whole numbers keep their own kind.
  switch (v->kind()) {
    case boost::json::kind::int64: return static_cast<double>(v->get_int64());
    case boost::json::kind::uint64: return static_cast<double>(v->get_uint64());
    case boost::json::kind::double_: return v->get_double();
    default: return std::nullopt;
  }
}

std::optional<int64_t> getInt(const boost::json::object& msg, std::string_view key) {
  const auto d = getNumber(msg, key);
  // NaN has to go first: it fails both comparisons below, and casting it to an integer is
  // undefined.
  if (!d || std::isnan(*d)) return std::nullopt;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  // Converting an out-of-range double is undefined, so the limits are applied before the cast:
  // 1e19 gives the largest int64.
  if (*d >= kLimit) return std::numeric_limits<int64_t>::max();
  // Strictly below, because -2^63 itself fits an int64 and may go on to the cast.
  if (*d < -kLimit) return std::numeric_limits<int64_t>::min();
  // 80.9 becomes 80 and -0.5 becomes 0, so a fraction is not an error to the decoders that read
  // ports.
  return static_cast<int64_t>(*d);  // truncates toward zero
}

std::optional<bool> getBool(const boost::json::object& msg, std::string_view key) {
  const auto* v = member(msg, key);
  // Only true and false count; 1 or "true" is treated as absent.
  if (!v || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

const boost::json::object* getObject(const boost::json::object& msg, std::string_view key) {
  const auto* v = member(msg, key);
  // Null stands for both a missing member and one of another kind, so callers need a single test.
  // The object still belongs to msg.
  return v ? v->if_object() : nullptr;
}

const boost::json::array* getArray(const boost::json::object& msg, std::string_view key) {
  const auto* v = member(msg, key);
  // As in getObject, a JSON null ends up as a null pointer too, which lets decodeTcpRegistered
  // read "services":null as an empty list.
  return v ? v->if_array() : nullptr;
}

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  // Steps by whole code points, since a space may take several bytes: U+3000 takes three.
  while (begin < s.size()) {
    const Rune r = decodeRune(s.substr(begin));
    if (!isSpace(r.cp)) break;
    begin += r.size;
  }
  // Scans forward and remembers the end of the last code point that is not a space, because
  // decodeRune cannot step backwards. For " a b " begin is 1, end moves to 2 and then 4, and the
  // result is "a b". Text made only of spaces leaves both at the end and gives an empty view.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    const Rune r = decodeRune(s.substr(i));
    i += r.size;
    if (!isSpace(r.cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string toLower(std::string_view s) {
  std::string out;
  // A first guess, not a limit: an invalid byte is written back as the three bytes of U+FFFD, so
  // the result can be longer than the input.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s.substr(i));
    i += r.size;
    appendRune(out, lowerRune(r.cp));
  }
  return out;
}

// Applied both to registrations and to connect requests, so " MyApp " and "myapp" name the same
// subdomain. A change here must keep the two sides alike.
std::string normalizeSubdomain(std::string_view s) { return toLower(trimSpace(s)); }

// ---------------------------------------------------------------------------

std::optional<ClientInfo> decodeClientInfo(const boost::json::object& msg) {
  // The port is the one member that must be there; its range is not checked here. A host that is
  // missing, empty or not text becomes "localhost".
  const auto port = getInt(msg, "local_port");
  if (!port) return std::nullopt;
  ClientInfo info;
  info.localPort = *port;
  info.localHost = std::string(getString(msg, "local_host").value_or(""));
  if (info.localHost.empty()) info.localHost = "localhost";
  return info;
}

std::optional<P2PInfo> decodeP2PInfo(const boost::json::object& msg) {
  // Yields a value for any object, with defaults for what is missing. The entries of urls are
  // copied unchecked; p2pRecord looks at their form.
  P2PInfo info;
  if (const auto* urls = getArray(msg, "urls")) info.urls = *urls;
  info.mode = stringOr(msg, "mode");
  info.publicUrl = std::string(trimSpace(getString(msg, "public_url").value_or("")));
  return info;
}

std::optional<P2PRecord> p2pRecord(const P2PInfo& info) {
  P2PRecord rec;
  // A list of urls takes precedence, and public_url is then not consulted.
  if (!info.urls.empty()) {
    boost::json::object p2p;
    p2p["mode"] = info.mode;
    p2p["urls"] = info.urls;
    rec.p2pText = toJSON(p2p);
    // Only the first entry supplies the public address. An object without a text "url" gives an
    // empty one.
    if (const auto* first = info.urls.front().if_object()) rec.publicUrl = stringOr(*first, "url");
    return rec;
  }
  // With neither a list nor an address there is nothing to record.
  if (info.publicUrl.empty()) return std::nullopt;
  // Wraps the lone address in the shape of the list form, a "mode" with one entry under "urls", so
  // readers of p2pText need just one format. The legacy flag keeps the origin visible.
  boost::json::object entry;
  entry["type"] = "upnp";
  entry["url"] = info.publicUrl;
  boost::json::object p2p;
  p2p["mode"] = "upnp";
  p2p["urls"] = boost::json::array{std::move(entry)};
  rec.p2pText = toJSON(p2p);
  rec.publicUrl = info.publicUrl;
  rec.legacy = true;
  return rec;
}

std::optional<TcpRegister> decodeTcpRegister(const boost::json::object& msg) {
  TcpRegister reg;
  const auto* services = getArray(msg, "services");
  // A missing list is an empty registration and not an error, so the caller still gets a value.
  if (!services) return reg;
  for (const auto& element : *services) {
    const auto* svc = element.if_object();
    if (!svc) continue;
    // Zero stands for a missing port, one that is not a number and a fraction such as 0.5; the
    // entry is skipped while the others are kept.
    const int64_t local = getInt(*svc, "local_port").value_or(0);
    if (local == 0) continue;
    std::string name = stringOr(*svc, "name");
    // An unnamed service on 8080 is called "port-8080".
    if (name.empty()) name = fmt::format("port-{}", local);
    reg.services.push_back({local, std::move(name)});
  }
  return reg;
}

std::optional<HttpPortRegister> decodeHttpPortRegister(const boost::json::object& msg) {
  const auto port = getInt(msg, "local_port");
  if (!port) return std::nullopt;
  return HttpPortRegister{*port};
}

std::optional<SubdomainRegister> decodeSubdomainRegister(const boost::json::object& msg) {
  SubdomainRegister reg;
  // Nothing is mandatory here: a missing subdomain comes out as "" and a missing port as 0, and
  // the caller has to tell these from real values.
  reg.subdomain = normalizeSubdomain(getString(msg, "subdomain").value_or(""));
  reg.localPort = getInt(msg, "local_port").value_or(0);
  reg.tcpDefault = getBool(msg, "tcp_default").value_or(false);
  return reg;
}

std::optional<ConnectRequest> decodeConnectRequest(const boost::json::object& msg) {
  ConnectRequest req;
  req.subdomain = normalizeSubdomain(getString(msg, "subdomain").value_or(""));
  req.tunnelCode = stringOr(msg, "tunnel_code");
  req.port = getInt(msg, "port").value_or(0);
  req.reqSeq = stringOr(msg, "req_seq");
  req.earlyB64 = stringOr(msg, "early_b64");
  return req;
}

std::optional<ConnectClose> decodeConnectClose(const boost::json::object& msg) {
  const auto id = getString(msg, "stream_id");
  // An empty id is refused here, whereas decodeTcpOpened and decodeTcpClose pass it on as "".
  if (!id || id->empty()) return std::nullopt;
  return ConnectClose{std::string(*id)};
}

std::optional<StreamMessage> decodeTcpOpened(const boost::json::object& msg) {
  // The optional is always filled; a message without an id yields an empty streamId.
  return StreamMessage{stringOr(msg, "stream_id")};
}

std::optional<StreamMessage> decodeTcpClose(const boost::json::object& msg) {
  return StreamMessage{stringOr(msg, "stream_id")};
}

std::optional<StreamMessage> decodeTcpShutdown(const boost::json::object& msg) { return decodeTcpClose(msg); }

std::optional<WsData> decodeWsData(const boost::json::object& msg) {
  WsData data;
  data.streamId = stringOr(msg, "stream_id");
  data.msgType = getInt(msg, "msg_type").value_or(0);
  // A payload with a malformed spot is passed on up to that spot, and a missing one becomes empty.
  data.payload = decodePartial(msg, "data");
  return data;
}

std::optional<Response> decodeResponse(const boost::json::object& msg) {
  const auto id = getString(msg, "id");
  if (!id) return std::nullopt;
  Response r;
  r.id = std::string(*id);
  // A response that states no usable status counts as 200. The id must be text but may be empty.
  r.statusCode = getInt(msg, "status_code").value_or(200);
  if (const auto* h = getObject(msg, "headers")) r.headers = *h;
  r.body = decodePartial(msg, "body");
  return r;
}

std::optional<ResponseStart> decodeResponseStart(const boost::json::object& msg) {
  const auto id = getString(msg, "id");
  if (!id) return std::nullopt;
  // The same reading as decodeResponse but without a body, which arrives separately in
  // response_chunk messages.
  ResponseStart r;
  r.id = std::string(*id);
  r.statusCode = getInt(msg, "status_code").value_or(200);
  if (const auto* h = getObject(msg, "headers")) r.headers = *h;
  return r;
}

std::optional<ResponseChunk> decodeResponseChunk(const boost::json::object& msg) {
  const auto id = getString(msg, "id");
  if (!id) return std::nullopt;
  ResponseChunk r;
  r.id = std::string(*id);
  // Unlike a whole body, a chunk that does not decode cleanly is dropped.
  if (auto text = getString(msg, "chunk_b64"); text && !text->empty()) {
    // Clears what base64Decode had written before it failed. The chunk itself is still returned,
    // with its id and empty data.
    if (!base64Decode(*text, r.data)) r.data.clear();
  }
  return r;
}

std::optional<ResponseEnd> decodeResponseEnd(const boost::json::object& msg) {
  const auto id = getString(msg, "id");
  if (!id) return std::nullopt;
  return ResponseEnd{std::string(*id)};
}

// ---------------------------------------------------------------------------

std::string encodeLine(const boost::json::value& v) {
  // The route for values built as JSON trees; the other encoders write their text directly and
  // skip the tree.
  std::string out = toJSON(v);
  out += kLineEnd;
  return out;
}

std::string encodeConnected(std::string_view tunnelCode, std::string_view publicUrl,
                            std::string_view clientIp) {
  // The pattern of the encoders below: a fixed allowance for keys and punctuation plus the lengths
  // of the texts, then the members in sorted order.
  return ObjectBuilder(64 + tunnelCode.size() + publicUrl.size() + clientIp.size())
      .text("client_ip", clientIp)
      .text("public_url", publicUrl)
      .text("tunnel_code", tunnelCode)
      .text("type", kTypeConnected)
      .line();
}

std::string encodePing() { return ObjectBuilder(16).text("type", kTypePing).line(); }

std::string encodeRequest(std::string_view id, std::string_view method, std::string_view url,
                          const HeaderList& headers, std::string_view body,
                          std::string_view routingMode, bool bodyStream) {
  // Written out by hand instead of through ObjectBuilder, so that the body is encoded straight
  // into the message without a temporary base64 string. The key order must therefore be kept by
  // eye.
  const auto sorted = sortedHeaders(headers);
  constexpr std::string_view kBody = "{\"body\":\"";
  // "body_stream" sorts between "body" and "headers", so it is folded into this piece. It is left
  // out when false, which decodeRequest reads as false.
  const std::string_view kHeaders = bodyStream ? "\",\"body_stream\":true,\"headers\":" : "\",\"headers\":";
  constexpr std::string_view kId = ",\"id\":";
  constexpr std::string_view kMethod = ",\"method\":";
  constexpr std::string_view kRouting = ",\"routing_mode\":";
  constexpr std::string_view kType = ",\"type\":\"request\",\"url\":";
  constexpr std::string_view kEnd = "}\n";
  // Base64 text never needs escaping, so the size is known in advance and
  // a multi-megabyte body costs one allocation and one encoding pass.
  const bool exact = body.size() >= kExactRoomBody;
  // One term for each append below. A piece added there needs its term here, or the assert at the
  // end fails for bodies of 64 KiB and more.
  const size_t total = kBody.size() + base64EncodedSize(body.size()) + kHeaders.size() +
                       headersJSONSize(sorted, exact) + kId.size() + jsonRoom(id, exact) +
                       kMethod.size() + jsonRoom(method, exact) + kRouting.size() +
                       jsonRoom(routingMode, exact) + kType.size() + jsonRoom(url, exact) +
                       kEnd.size();
  std::string out;
  out.reserve(total);
  out += kBody;
  base64EncodeAppend(out, body);
  out += kHeaders;
  appendHeaders(out, sorted);
  out += kId;
  appendJSONString(out, id);
  out += kMethod;
  appendJSONString(out, method);
  out += kRouting;
  appendJSONString(out, routingMode);
  out += kType;
  appendJSONString(out, url);
  out += kEnd;
  // Counted exactly for a large body; a guess otherwise.
  assert(!exact || out.size() == total);
  return out;
}

std::string encodeWsUpgrade(std::string_view streamId, std::string_view method,
                            std::string_view url, const HeaderList& headers,
                            std::string_view host, std::string_view routingMode) {
  // Encoded first, because the finished text goes in through raw() and its length feeds the size
  // hint.
  const std::string headerText = headersJSON(headers);
  return ObjectBuilder(96 + headerText.size() + streamId.size() + method.size() + url.size() +
                       host.size())
      .raw("headers", headerText)
      .text("host", host)
      .text("method", method)
      .text("routing_mode", routingMode)
      .text("stream_id", streamId)
      .text("type", kTypeWsUpgrade)
      .text("url", url)
      .line();
}

std::string encodeWsData(std::string_view streamId, int64_t msgType, std::string_view payload) {
  constexpr std::string_view kData = "{\"data\":\"";
  constexpr std::string_view kMsgType = "\",\"msg_type\":";
  constexpr std::string_view kStream = ",\"stream_id\":";
  // No line feed follows the closing brace, unlike the messages built with line().
  constexpr std::string_view kTail = ",\"type\":\"ws_data\"}";
  std::string out;
  // 20 characters hold any int64: the lowest one has a sign and 19 digits.
  out.reserve(kData.size() + base64EncodedSize(payload.size()) + kMsgType.size() + 20 +
              kStream.size() + jsonStringSize(streamId) + kTail.size());
  out += kData;
  base64EncodeAppend(out, payload);
  out += kMsgType;
  appendJSONInt(out, msgType);
  out += kStream;
  appendJSONString(out, streamId);
  out += kTail;
  return out;
}

std::string encodeTcpOpen(std::string_view streamId, int64_t localPort) {
  return ObjectBuilder(64 + streamId.size())
      .integer("local_port", localPort)
      .text("stream_id", streamId)
      .text("type", kTypeTcpOpen)
      .line();
}

std::string encodeTcpClose(std::string_view streamId) {
  return ObjectBuilder(48 + streamId.size())
      .text("stream_id", streamId)
      .text("type", kTypeTcpClose)
      .line();
}

std::string encodeTcpShutdown(std::string_view streamId) {
  return ObjectBuilder(48 + streamId.size())
      .text("stream_id", streamId)
      .text("type", kTypeTcpShutdown)
      .line();
}

// The members of one entry in encodeTcpRegistered as a JSON object instead of text, for callers
// that build a larger tree. They are inserted in another order than the encoder writes them.
boost::json::object tcpServiceObject(const TcpService& service) {
  boost::json::object obj;
  obj["local_port"] = service.localPort;
  obj["public_port"] = service.publicPort;
  obj["name"] = service.name;
  obj["routing"] = service.routing;
  return obj;
}

std::string encodeTcpRegistered(const std::vector<TcpService>& services,
                                std::string_view subdomainHost) {
  std::string list;
  if (services.empty()) {
    // An empty list is written as null and not as []. encodeTcpRegister, for the other direction,
    // does write [].
    list = "null";
  } else {
    list += '[';
    for (const auto& s : services) {
      // A list longer than its opening bracket already has an entry, so a comma is needed.
      if (list.size() > 1) list += ',';
      list += ObjectBuilder(64 + s.name.size())
                  .integer("local_port", s.localPort)
                  .text("name", s.name)
                  .integer("public_port", s.publicPort)
                  .text("routing", s.routing)
                  .object();
    }
    list += ']';
  }
  return ObjectBuilder(64 + list.size() + subdomainHost.size())
      .raw("services", list)
      .text("subdomain_host", subdomainHost)
      .text("type", kTypeTcpRegistered)
      .line();
}

std::string encodeHttpPortRegistered(int64_t localPort, int64_t publicPort,
                                     std::string_view httpUrl) {
  return ObjectBuilder(96 + httpUrl.size())
      .text("http_url", httpUrl)
      .integer("local_port", localPort)
      .integer("public_port", publicPort)
      .text("type", kTypeHttpPortRegistered)
      .line();
}

std::string encodeHttpPortRegisterError(std::string_view error) {
  // Carries the same type as the success message. The receiver tells them apart by "error", which
  // decodeHttpPortRegistered leaves empty when the member is absent.
  return ObjectBuilder(64 + error.size())
      .text("error", error)
      .text("type", kTypeHttpPortRegistered)
      .line();
}

std::string encodeSubdomainRegistered(std::string_view subdomain, int64_t localPort,
                                      std::string_view subdomainUrl) {
  return ObjectBuilder(96 + subdomain.size() + subdomainUrl.size())
      .integer("local_port", localPort)
      .text("subdomain", subdomain)
      .text("subdomain_url", subdomainUrl)
      .text("type", kTypeSubdomainRegistered)
      .line();
}

std::string encodeSubdomainError(std::string_view message) {
  return ObjectBuilder(48 + message.size())
      .text("message", message)
      .text("type", kTypeSubdomainError)
      .line();
}

std::string encodeConnectWelcome() {
  return ObjectBuilder(64)
      .text("message", kConnectWelcomeText)
      .text("type", kTypeConnectWelcome)
      .line();
}

namespace {
std::string encodeConnectStream(std::string_view type, std::string_view streamId, int64_t port,
                                std::string_view reqSeq) {
  ObjectBuilder b(64 + streamId.size() + reqSeq.size());
  b.integer("port", port);
  if (!reqSeq.empty()) b.text("req_seq", reqSeq);
  b.text("stream_id", streamId).text("type", type);
  return b.line();
}
}  // namespace

std::string encodeConnectReady(std::string_view streamId, int64_t port, std::string_view reqSeq) {
  return encodeConnectStream(kTypeConnectReady, streamId, port, reqSeq);
}

std::string encodeConnectPending(std::string_view streamId, int64_t port, std::string_view reqSeq) {
  return encodeConnectStream(kTypeConnectPending, streamId, port, reqSeq);
}

std::string encodeConnectError(std::string_view message, std::string_view reqSeq,
                               std::optional<std::string_view> streamId) {
  ObjectBuilder b(64 + message.size() + reqSeq.size() + (streamId ? streamId->size() : 0));
  if (!message.empty()) b.text("message", message);
  if (!reqSeq.empty()) b.text("req_seq", reqSeq);
  // Here presence decides and not content: an empty id that was given is written, while an empty
  // message or req_seq is left out.
  if (streamId) b.text("stream_id", *streamId);
  b.text("type", kTypeConnectError);
  return b.line();
}

std::string encodeConnectClose(std::string_view streamId, std::string_view message) {
  ObjectBuilder b(64 + streamId.size() + message.size());
  // The text is extra information; decodeConnectClose reads just the stream id.
  if (!message.empty()) b.text("message", message);
  b.text("stream_id", streamId).text("type", kTypeConnectClose);
  return b.line();
}

// ---------------------------------------------------------------------------

std::optional<Frame> parseFrame(std::string_view bytes) {
  // A frame is one length byte, the id and then the payload. 03 "abc" "hi" splits into the id
  // "abc" and the payload "hi". Both are views into `bytes`, so the buffer must outlive the Frame.
  if (bytes.size() < 2) return std::nullopt;
  // Where char is signed, a length of 128 or more would turn negative without this cast.
  const size_t idLen = static_cast<unsigned char>(bytes[0]);
  // Equality passes: the frame then has an id and an empty payload. The check also keeps substr
  // from being given a start past the end, which would throw.
  if (bytes.size() < 1 + idLen) return std::nullopt;
  return Frame{bytes.substr(1, idLen), bytes.substr(1 + idLen)};
}

std::string frameHeader(std::string_view streamId) {
  assert(streamId.size() <= 255);
  // In builds without asserts a longer id is cut, so the length byte still matches the bytes that
  // follow; 256 would otherwise wrap to 0.
  streamId = streamId.substr(0, 255);
  std::string header;
  header.reserve(1 + streamId.size());
  header += static_cast<char>(static_cast<unsigned char>(streamId.size()));
  header += streamId;
  return header;
}

std::string buildFrame(std::string_view streamId, std::string_view payload) {
  // The header sits in front of the payload in one string, in the layout parseFrame splits again.
  std::string frame = frameHeader(streamId);
  frame.reserve(frame.size() + payload.size());
  frame += payload;
  return frame;
}

// ---------------------------------------------------------------------------

std::string newStreamID() { return fmt::format("{:08x}", randomUint31()); }

// The "v" is no hex digit, so these ids cannot collide with those of newStreamID. The 7 is a
// minimum width: a value above 0xfffffff prints eight digits.
std::string newVisitorStreamID() { return fmt::format("v{:07x}", randomUint31()); }

std::string newRequestID(std::string_view tunnelCode, std::string_view routeTag) {
  // The number is in hex without padding: code "abc", tag "p" and the value 255 give "abc-p-ff".
  return fmt::format("{}-{}-{:x}", tunnelCode, routeTag, randomUint63());
}

// ---------------------------------------------------------------------------

std::optional<RelayedRequest> decodeRequest(const boost::json::object& msg) {
  const auto id = getString(msg, "id");
  if (!id) return std::nullopt;
  RelayedRequest r;
  r.id = std::string(*id);
  r.method = stringOr(msg, "method");
  // Applies to a missing method and to an empty one, as does the "/" for the url below.
  if (r.method.empty()) r.method = "GET";
  r.url = stringOr(msg, "url");
  if (r.url.empty()) r.url = "/";
  if (const auto* headers = getObject(msg, "headers")) {
    r.headers.reserve(headers->size());
    for (const auto& kv : *headers) {
      // Headers whose value is not text are skipped without failing the request.
      if (const auto* v = kv.value().if_string())
        r.headers.emplace_back(std::string(kv.key()), std::string(v->data(), v->size()));
    }
  }
  r.body = decodePartial(msg, "body");
  r.routingMode = stringOr(msg, "routing_mode");
  r.bodyStream = getBool(msg, "body_stream").value_or(false);
  return r;
}

std::optional<Connected> decodeConnected(const boost::json::object& msg) {
  // Missing members become empty strings, so the result alone does not show whether the server
  // sent them.
  return Connected{stringOr(msg, "tunnel_code"), stringOr(msg, "public_url"),
                   stringOr(msg, "client_ip")};
}

std::optional<TcpOpen> decodeTcpOpen(const boost::json::object& msg) {
  TcpOpen open;
  open.streamId = stringOr(msg, "stream_id");
  open.localPort = getInt(msg, "local_port").value_or(0);
  // Stricter than the other tcp decoders: without an id there is no stream to answer for, and a
  // port outside 1 to 65535 cannot be dialled. A missing port was read as 0 and fails here too.
  if (open.streamId.empty() || open.localPort < 1 || open.localPort > 65535) return std::nullopt;
  return open;
}

std::optional<TcpRegistered> decodeTcpRegistered(const boost::json::object& msg) {
  TcpRegistered reg;
  reg.subdomainHost = stringOr(msg, "subdomain_host");
  const auto* services = getArray(msg, "services");
  if (!services) return reg;
  for (const auto& element : *services) {
    const auto* svc = element.if_object();
    if (!svc) continue;
    const auto publicPort = getInt(*svc, "public_port");
    // An entry without a public port is skipped, while a missing local port only becomes 0.
    if (!publicPort) continue;
    reg.services.push_back({getInt(*svc, "local_port").value_or(0), *publicPort,
                            stringOr(*svc, "name"), stringOr(*svc, "routing")});
  }
  return reg;
}

std::optional<WsUpgrade> decodeWsUpgrade(const boost::json::object& msg) {
  WsUpgrade up;
  up.streamId = stringOr(msg, "stream_id");
  // The id is mandatory. The method stays empty when it is missing, unlike in decodeRequest, while
  // an empty url becomes "/" here as well.
  if (up.streamId.empty()) return std::nullopt;
  up.method = stringOr(msg, "method");
  up.url = stringOr(msg, "url");
  if (up.url.empty()) up.url = "/";
  if (const auto* headers = getObject(msg, "headers")) {
    for (const auto& kv : *headers) {
      if (const auto* v = kv.value().if_string())
        up.headers.emplace_back(std::string(kv.key()), std::string(v->data(), v->size()));
    }
  }
  up.host = stringOr(msg, "host");
  up.routingMode = stringOr(msg, "routing_mode");
  return up;
}

std::optional<HttpPortRegistered> decodeHttpPortRegistered(const boost::json::object& msg) {
  // Reads success and failure alike: on failure the ports are 0 and the url is empty, so look at
  // the error first.
  return HttpPortRegistered{getInt(msg, "local_port").value_or(0), getInt(msg, "public_port").value_or(0),
                            stringOr(msg, "http_url"), stringOr(msg, "error")};
}

std::optional<SubdomainRegistered> decodeSubdomainRegistered(const boost::json::object& msg) {
  return SubdomainRegistered{stringOr(msg, "subdomain"), getInt(msg, "local_port").value_or(0),
                             stringOr(msg, "subdomain_url")};
}

std::string decodeSubdomainError(const boost::json::object& msg) { return stringOr(msg, "message"); }

std::optional<ConnectReady> decodeConnectReady(const boost::json::object& msg) {
  ConnectReady ready;
  ready.streamId = stringOr(msg, "stream_id");
  // Without a stream id the answer cannot be tied to a stream, so it is refused; port and req_seq
  // may be missing.
  if (ready.streamId.empty()) return std::nullopt;
  ready.port = getInt(msg, "port").value_or(0);
  ready.reqSeq = stringOr(msg, "req_seq");
  return ready;
}

std::optional<ConnectError> decodeConnectError(const boost::json::object& msg) {
  // A stream_id that was left out and one sent empty both arrive as "".
  return ConnectError{stringOr(msg, "message"), stringOr(msg, "req_seq"),
                      stringOr(msg, "stream_id")};
}

std::string encodePong() { return ObjectBuilder(16).text("type", kTypePong).line(); }

std::string encodeClientInfo(int64_t localPort, std::string_view localHost) {
  return ObjectBuilder(64 + localHost.size())
      .text("local_host", localHost)
      .integer("local_port", localPort)
      .text("type", kTypeClientInfo)
      .line();
}

std::string encodeHttpPortRegister(int64_t localPort) {
  return ObjectBuilder(64).integer("local_port", localPort).text("type", kTypeHttpPortRegister).line();
}

std::string encodeSubdomainRegister(std::string_view subdomain, int64_t localPort, bool tcpDefault) {
  ObjectBuilder b(96 + subdomain.size());
  b.integer("local_port", localPort).text("subdomain", subdomain);
  // Written only when true, since decodeSubdomainRegister takes its absence for false.
  if (tcpDefault) b.raw("tcp_default", "true");
  return b.text("type", kTypeSubdomainRegister).line();
}

std::string encodeTcpRegister(const std::vector<ServiceRequest>& services) {
  // Each service becomes an object of its own, and the finished array goes in through raw().
  std::string list = "[";
  for (const auto& s : services) {
    if (list.size() > 1) list += ',';
    list += ObjectBuilder(32 + s.name.size())
                .integer("local_port", s.localPort)
                .text("name", s.name)
                .object();
  }
  list += ']';
  return ObjectBuilder(32 + list.size())
      .raw("services", list)
      .text("type", kTypeTcpRegister)
      .line();
}

std::string encodeTcpOpened(std::string_view streamId) {
  return ObjectBuilder(48 + streamId.size())
      .text("stream_id", streamId)
      .text("type", kTypeTcpOpened)
      .line();
}

std::string encodeResponse(std::string_view id, int64_t statusCode, const HeaderList& headers,
                           std::string_view body) {
  const auto sorted = sortedHeaders(headers);
  constexpr std::string_view kBody = "{\"body\":\"";
  constexpr std::string_view kHeaders = "\",\"headers\":";
  constexpr std::string_view kId = ",\"id\":";
  constexpr std::string_view kStatus = ",\"status_code\":";
  constexpr std::string_view kTail = ",\"type\":\"response\"}\n";
  // As for requests: a whole body of any size costs one allocation.
  std::string out;
  const bool exact = body.size() >= kExactRoomBody;
  // The status code gets room for the longest int64, so this is an upper bound for large bodies
  // and cannot be asserted as equal, as encodeRequest does.
  out.reserve(kBody.size() + base64EncodedSize(body.size()) + kHeaders.size() +
              headersJSONSize(sorted, exact) + kId.size() + jsonRoom(id, exact) + kStatus.size() + 20 +
              kTail.size());
  out += kBody;
  base64EncodeAppend(out, body);
  out += kHeaders;
  appendHeaders(out, sorted);
  out += kId;
  appendJSONString(out, id);
  out += kStatus;
  appendJSONInt(out, statusCode);
  out += kTail;
  return out;
}

std::string encodeResponseStart(std::string_view id, int64_t statusCode,
                                const HeaderList& headers) {
  // Headers are sorted and stripped of repeated names here as in encodeResponse, so both ways of
  // answering send the same header object.
  const std::string headerText = headersJSON(headers);
  return ObjectBuilder(64 + headerText.size() + id.size())
      .raw("headers", headerText)
      .text("id", id)
      .integer("status_code", statusCode)
      .text("type", kTypeResponseStart)
      .line();
}

std::string encodeResponseChunk(std::string_view id, std::string_view data) {
  constexpr std::string_view kChunk = "{\"chunk_b64\":\"";
  constexpr std::string_view kId = "\",\"id\":";
  constexpr std::string_view kTail = ",\"type\":\"response_chunk\"}\n";
  std::string out;
  // The id is measured with its escapes, so the sum covers each piece appended below and has to
  // change with them.
  out.reserve(kChunk.size() + base64EncodedSize(data.size()) + kId.size() + jsonStringSize(id) +
              kTail.size());
  out += kChunk;
  base64EncodeAppend(out, data);
  out += kId;
  appendJSONString(out, id);
  out += kTail;
  return out;
}

std::string encodeResponseEnd(std::string_view id) {
  return ObjectBuilder(48 + id.size()).text("id", id).text("type", kTypeResponseEnd).line();
}

std::string encodeConnectRequest(std::string_view subdomain, std::string_view tunnelCode,
                                 int64_t port, std::string_view reqSeq, std::string_view early) {
  ObjectBuilder b(96 + subdomain.size() + tunnelCode.size() + reqSeq.size() + base64EncodedSize(early.size()));
  if (!early.empty()) b.text("early_b64", base64Encode(early));
  b.integer("port", port);
  if (!reqSeq.empty()) b.text("req_seq", reqSeq);
  if (!subdomain.empty()) b.text("subdomain", subdomain);
  if (!tunnelCode.empty()) b.text("tunnel_code", tunnelCode);
  b.text("type", kTypeConnectRequest);
  return b.line();
}

}  // namespace tunnel::wire
