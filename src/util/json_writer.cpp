#include "util/json_writer.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace tunnel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that can be copied into a JSON string as they are. Everything else
// is either escaped or, at 0x80 and above, checked for valid UTF-8 first.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}();

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

constexpr uint64_t anyZeroByte(uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// True when any of the 8 bytes is not plain ASCII text (see kPlain). Base64
// payloads of several megabytes pass through here, so they are skipped a
// word at a time instead of byte by byte.
inline bool wordNeedsCare(uint64_t x) {
  uint64_t hit = x & kHighs;                      // >= 0x80
  hit |= (x - kOnes * 0x20) & ~x & kHighs;        // < 0x20
  hit |= anyZeroByte(x ^ (kOnes * '"'));
  hit |= anyZeroByte(x ^ (kOnes * '\\'));
  hit |= anyZeroByte(x ^ (kOnes * '<'));
  hit |= anyZeroByte(x ^ (kOnes * '>'));
  hit |= anyZeroByte(x ^ (kOnes * '&'));
  return hit != 0;
}

inline uint64_t load64(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

inline bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence starting at p (first byte >= 0x80), or
// 0 when it is not one. Same acceptance as Go's utf8.DecodeRune: no overlong
// forms, no surrogates, nothing above U+10FFFF.
size_t utf8SequenceLength(const unsigned char* p, size_t avail) {
  unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return (avail >= 2 && isCont(p[1])) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    return (p[1] >= lo && p[1] <= hi && isCont(p[2])) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return (p[1] >= lo && p[1] <= hi && isCont(p[2]) && isCont(p[3])) ? 4 : 0;
  }
  return 0;
}

// U+2028 and U+2029 are valid JSON but break JavaScript string literals.
inline bool isLineOrParagraphSeparator(const unsigned char* p) {
  return p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

// Walks `s` once, calling plain(begin, end) for each run that is copied
// verbatim and escape(text) for each replacement. Shared by the writer and
// the size computation so that they can never disagree.
template <class Plain, class Escape>
void scanString(std::string_view s, Plain&& plain, Escape&& escape) {
  const char* data = s.data();
  const auto* u = reinterpret_cast<const unsigned char*>(data);
  const size_t n = s.size();
  size_t i = 0;
  size_t runStart = 0;
  auto flush = [&](size_t end) {
    if (end > runStart) plain(data + runStart, data + end);
  };
  while (i < n) {
    if (n - i >= 8 && !wordNeedsCare(load64(data + i))) {
      i += 8;
      continue;
    }
    unsigned char c = u[i];
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = utf8SequenceLength(u + i, n - i);
      if (len == 3 && isLineOrParagraphSeparator(u + i)) {
        flush(i);
        escape(u[i + 2] == 0xA8 ? std::string_view("\\u2028") : std::string_view("\\u2029"));
        i += 3;
        runStart = i;
      } else if (len == 0) {
        flush(i);
        escape("\\ufffd");
        i += 1;
        runStart = i;
      } else {
        i += len;
      }
      continue;
    }
    flush(i);
    switch (c) {
      case '"': escape("\\\""); break;
      case '\\': escape("\\\\"); break;
      case '\n': escape("\\n"); break;
      case '\r': escape("\\r"); break;
      case '\t': escape("\\t"); break;
      default: {
        // Control characters (\b and \f included, as Go writes them) and
        // the HTML-sensitive < > &.
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        escape(std::string_view(esc, 6));
      }
    }
    ++i;
    runStart = i;
  }
  flush(n);
}

void appendValue(std::string& out, const boost::json::value& v);

void appendObject(std::string& out, const boost::json::object& obj) {
  if (obj.empty()) {
    out += "{}";
    return;
  }
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(obj.size());
  for (const auto& kv : obj) members.push_back(&kv);
  // std::string_view compares as unsigned bytes (char_traits<char> is
  // memcmp), which is the order Go sorts map keys in.
  auto key = [](const boost::json::key_value_pair* kv) {
    return std::string_view(kv->key().data(), kv->key().size());
  };
  std::sort(members.begin(), members.end(),
            [&](const auto* a, const auto* b) { return key(a) < key(b); });
  out += '{';
  bool first = true;
  for (const auto* kv : members) {
    if (!first) out += ',';
    first = false;
    appendJSONString(out, key(kv));
    out += ':';
    appendValue(out, kv->value());
  }
  out += '}';
}

void appendValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: appendJSONInt(out, v.get_int64()); break;
    case boost::json::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      break;
    }
    case boost::json::kind::double_: appendJSONDouble(out, v.get_double()); break;
    case boost::json::kind::string: {
      const auto& str = v.get_string();
      appendJSONString(out, std::string_view(str.data(), str.size()));
      break;
    }
    case boost::json::kind::array: {
      const auto& arr = v.get_array();
      out += '[';
      bool first = true;
      for (const auto& e : arr) {
        if (!first) out += ',';
        first = false;
        appendValue(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: appendObject(out, v.get_object()); break;
  }
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  // Room for the common case (nothing to escape); escapes grow it as needed.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  scanString(
      s, [&](const char* b, const char* e) { out.append(b, e); },
      [&](std::string_view esc) { out.append(esc); });
  out += '"';
}

size_t jsonStringSize(std::string_view s) {
  size_t total = 2;
  scanString(
      s, [&](const char* b, const char* e) { total += static_cast<size_t>(e - b); },
      [&](std::string_view esc) { total += esc.size(); });
  return total;
}

void appendJSONInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendJSONDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits come from the scientific form; Go then lays
  // them out in plain decimal inside [1e-6, 1e21) and pads with zeros rather
  // than printing the exact binary value (1.2345678901234568e20 is written
  // 123456789012345680000, not ...683968).
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view text(sci, static_cast<size_t>(r.ptr - sci));
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Go writes e-7 where C writes e-07 (positive exponents here have at
    // least two digits already).
    size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      sci[n - 2] = sci[n - 1];
      --n;
    }
    out.append(sci, n);
    return;
  }
  size_t pos = 0;
  if (text[0] == '-') {
    out += '-';
    pos = 1;
  }
  const size_t ePos = text.find('e');
  int exp = 0;
  std::from_chars(text.data() + ePos + 1 + (text[ePos + 1] == '+'), text.data() + text.size(),
                  exp);
  char digits[24];
  size_t nd = 0;
  for (size_t i = pos; i < ePos; ++i) {
    if (text[i] != '.') digits[nd++] = text[i];
  }
  if (nd == 1 && digits[0] == '0') {
    out += '0';
    return;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
  } else if (static_cast<size_t>(exp) + 1 >= nd) {
    out.append(digits, nd);
    out.append(static_cast<size_t>(exp) + 1 - nd, '0');
  } else {
    out.append(digits, static_cast<size_t>(exp) + 1);
    out += '.';
    out.append(digits + exp + 1, nd - static_cast<size_t>(exp) - 1);
  }
}

void appendJSON(std::string& out, const boost::json::value& v) { appendValue(out, v); }

std::string toJSON(const boost::json::value& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

}  // namespace tunnel
