#include "relay/relay_headers.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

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

// Header text from a tunnel client must not be able to end the header block:
// line breaks in values become blanks and names must be tokens. Oversized
// fields are left out. Answers come by the thousand per second: nothing is
// copied on the way unless a value needs mending.
void setHeader(http::fields& res, std::string_view name, std::string_view value) {
  if (!isToken(name) || name.size() > kMaxHeaderName || value.size() > kMaxHeaderValue) return;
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

void applyWholeResponseHeaders(const boost::json::object* headers, http::fields& res, bool toHead) {
  std::string_view contentType = "application/octet-stream";
  if (headers != nullptr) {
    for (const auto& [key, value] : *headers) {
      const auto* text = value.if_string();
      if (asciiIEquals(key, "content-type")) {
        contentType = text ? textOf(*text) : std::string_view();
        if (asciiIContains(contentType, "charset=")) contentType = trim(contentType.substr(0, contentType.find(';')));
      } else if (asciiIEquals(key, "content-length")) {
        const auto length = toHead && text ? decimal(textOf(*text)) : std::nullopt;
        if (length) res.set(http::field::content_length, std::to_string(*length));
      } else if (asciiIEquals(key, "transfer-encoding") || asciiIEquals(key, "connection") ||
                 asciiIEquals(key, "keep-alive")) {
        continue;
      } else if (text) {
        setHeader(res, key, textOf(*text));
      }
    }
  }
  setHeader(res, "Content-Type", contentType);
}

void applyStreamedResponseHeaders(const boost::json::object* headers, http::fields& res) {
  std::string contentType = "application/octet-stream";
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
  setHeader(res, "Content-Type", contentType);
  res.erase(http::field::content_length);
}

}  // namespace tunnel
