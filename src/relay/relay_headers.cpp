#include "relay/relay_headers.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "core/http_head.h"
#include "util/json_writer.h"
#include "util/ascii.h"
#include "util/decimal.h"

namespace tunnel {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string valueText(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  return toJSON(v);
}

std::string_view textOf(const boost::json::string& s) { return std::string_view(s.data(), s.size()); }

// Beyond what any caller's client would accept in one field; Beast's field
// container also throws past 64 KiB.
constexpr size_t kMaxHeaderName = 256;
constexpr size_t kMaxHeaderValue = 16 * 1024;

// `name` in canonical form ("content-type" -> "Content-Type"), written into
// `out`, which has room for it.
std::string_view canonicalInto(std::string_view name, char* out) {
  bool upper = true;
  for (size_t i = 0; i < name.size(); ++i) {
    out[i] = upper ? asciiUpper(name[i]) : asciiLower(name[i]);
    upper = out[i] == '-';
  }
  return std::string_view(out, name.size());
}

// A field a tunnel client may set on a public answer: a token for a name,
// neither of them oversized.
bool fieldAllowed(std::string_view name, std::string_view value) {
  return isToken(name) && name.size() <= kMaxHeaderName && value.size() <= kMaxHeaderValue;
}

constexpr std::string_view kDefaultContentType = "application/octet-stream";

// An oversized content type is left out like any oversized field, and an
// answer without one says what one whose app named none says.
std::string_view usableContentType(std::string_view value) {
  return fieldAllowed("Content-Type", value) ? value : kDefaultContentType;
}

// Header text from a tunnel client must not be able to end the header block:
// line breaks in values become blanks and names must be tokens. Oversized
// fields are left out. Answers come by the thousand per second: nothing is
// copied on the way unless a value needs mending.
void setHeader(http::fields& res, std::string_view name, std::string_view value) {
  if (!fieldAllowed(name, value)) return;
  char canonical[kMaxHeaderName];
  const std::string_view field = canonicalInto(name, canonical);
  // A plain loop: find_first_of calls memchr once for every byte.
  if (std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; })) {
    res.set(field, value);
    return;
  }
  std::string mended(value);
  for (auto& c : mended) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  res.set(field, mended);
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (isToken(name)) canonicalInto(name, out.data());
  return out;
}

bool isHopByHop(std::string_view lowerName) {
  static const std::unordered_set<std::string_view> kHopByHop = {
      "host", "connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
      "te", "trailers", "transfer-encoding", "upgrade"};
  return kHopByHop.contains(lowerName);
}

std::vector<std::pair<std::string, std::string>> forwardableHeaders(const http::fields& fields) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : fields) {
    std::string canonical = canonicalHeaderName(f.name_string());
    if (isHopByHop(asciiLower(canonical))) continue;
    bool seen = std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == canonical; });
    if (!seen) out.emplace_back(std::move(canonical), std::string(f.value()));
  }
  return out;
}

namespace {

// The rules of a whole answer's headers, in the order the client sent them:
// `set(name, value)` for each field that stays (a later one of the same name
// replaces it), names not yet canonical and values not yet mended. `length`
// holds the text of a length kept for HEAD.
template <class Set>
void wholeAnswerFields(const boost::json::object* headers, bool toHead, bool keepCharset, std::string& length,
                       Set&& set) {
  std::string_view contentType = kDefaultContentType;
  if (headers != nullptr) {
    for (const auto& [key, value] : *headers) {
      const auto* text = value.if_string();
      if (asciiIEquals(key, "content-type")) {
        contentType = text ? textOf(*text) : std::string_view();
        if (!keepCharset && asciiIContains(contentType, "charset=")) {
          contentType = trim(contentType.substr(0, contentType.find(';')));
        }
      } else if (asciiIEquals(key, "content-length")) {
        const auto n = toHead && text ? decimal(textOf(*text)) : std::nullopt;
        if (n) {
          length = std::to_string(*n);
          set("Content-Length", length);
        }
      } else if (asciiIEquals(key, "transfer-encoding") || asciiIEquals(key, "connection") ||
                 asciiIEquals(key, "keep-alive")) {
        continue;
      } else if (text && fieldAllowed(key, textOf(*text))) {
        set(key, textOf(*text));
      }
    }
  }
  set("Content-Type", usableContentType(contentType));
}

bool breaksLine(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// The fields of one answer as views, with the field container's rule that
// setting a name replaces every field of that name (in any case) and goes
// last.
class HeadFields {
public:
  explicit HeadFields(size_t expected) { fields_.reserve(expected); }
  void set(std::string_view name, std::string_view value) {
    std::erase_if(fields_, [&](const Field& f) { return asciiIEquals(f.name, name); });
    fields_.push_back(Field{name, trimmed(value)});
  }
  bool has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return asciiIEquals(f.name, name); });
  }
  size_t size() const {
    size_t n = 2;
    for (const auto& f : fields_) n += f.name.size() + f.value.size() + 4;
    return n;
  }
  // Canonical names, line breaks in values as blanks, the blank line last.
  void appendTo(std::string& out) const {
    for (const auto& f : fields_) {
      const size_t at = out.size();
      out += f.name;
      canonicalInto(f.name, out.data() + at);
      out += ": ";
      const size_t valueAt = out.size();
      out += f.value;
      if (std::any_of(f.value.begin(), f.value.end(), breaksLine)) {
        std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(valueAt), out.end(), breaksLine, ' ');
      }
      out += "\r\n";
    }
    out += "\r\n";
  }

private:
  struct Field {
    std::string_view name;
    std::string_view value;
  };
  // The container drops blanks and tabs around a value, line breaks among
  // them once they are mended into blanks.
  static std::string_view trimmed(std::string_view v) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || breaksLine(c); };
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    return v;
  }
  std::vector<Field> fields_;
};

}  // namespace

void applyWholeResponseHeaders(const boost::json::object* headers, http::fields& res, bool toHead, bool keepCharset) {
  std::string length;
  wholeAnswerFields(headers, toHead, keepCharset, length,
                    [&](std::string_view name, std::string_view value) { setHeader(res, name, value); });
}

std::string wholeAnswerHead(const boost::json::object* headers, unsigned status, unsigned version, bool keepAlive,
                            bool toHead, std::string& body, bool keepCharset) {
  HeadFields fields(headers != nullptr ? headers->size() + 3 : 3);
  std::string headLength;
  wholeAnswerFields(headers, toHead, keepCharset, headLength,
                    [&](std::string_view name, std::string_view value) { fields.set(name, value); });
  // As frameWholeAnswer frames a response: the connection, no body where
  // there is none, and the body's length unless HEAD states another.
  if (answerHasNoBody(status)) body.clear();
  if (version < 11 && keepAlive) fields.set("Connection", "keep-alive");
  if (version >= 11 && !keepAlive) fields.set("Connection", "close");
  std::string bodyLength;
  if (!keepsStatedLength(status, toHead, body.empty(), fields.has("content-length"))) {
    bodyLength = std::to_string(body.size());
    fields.set("Content-Length", bodyLength);
  }
  std::string out;
  out.reserve(48 + fields.size());
  appendStatusLine(out, status, version);
  fields.appendTo(out);
  return out;
}

void applyStreamedResponseHeaders(const boost::json::object* headers, http::fields& res) {
  std::string contentType(kDefaultContentType);
  if (headers != nullptr) {
    for (const auto& [key, value] : *headers) {
      if (asciiIEquals(key, "content-length") || asciiIEquals(key, "content-encoding") ||
          asciiIEquals(key, "transfer-encoding")) {
        continue;
      }
      if (asciiIEquals(key, "content-type")) contentType = value.is_string() ? valueText(value) : std::string();
      setHeader(res, key, valueText(value));
    }
  }
  setHeader(res, "Content-Type", usableContentType(contentType));
  res.erase(http::field::content_length);
}

}  // namespace tunnel
