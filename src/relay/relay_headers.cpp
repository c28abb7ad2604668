#include "relay/relay_headers.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "util/json_writer.h"
#include "util/ascii.h"
#include "util/decimal.h"

namespace tunnel {
namespace {

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string valueText(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  return toJSON(v);
}

// Beyond what any caller's client would accept in one field; Beast's field
// container also throws past 64 KiB.
constexpr size_t kMaxHeaderName = 256;
constexpr size_t kMaxHeaderValue = 16 * 1024;

// Header text from a tunnel client must not be able to end the header block:
// line breaks in values become blanks and names must be tokens. Oversized
// fields are left out.
void setHeader(http::fields& res, std::string_view name, std::string value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); })) return;
  if (name.size() > kMaxHeaderName || value.size() > kMaxHeaderValue) return;
  for (auto& c : value) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  res.set(canonicalHeaderName(name), value);
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); })) {
    return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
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
  std::string contentType = "application/octet-stream";
  if (headers != nullptr) {
    for (const auto& [key, value] : *headers) {
      std::string name = asciiLower(key);
      if (name == "content-type") {
        contentType = value.is_string() ? std::string(value.as_string()) : std::string();
        if (asciiLower(contentType).find("charset=") != std::string::npos) {
          contentType = std::string(trim(std::string_view(contentType).substr(0, contentType.find(';'))));
        }
      } else if (name == "content-length") {
        const auto* text = value.if_string();
        const auto length = toHead && text ? decimal(std::string_view(text->data(), text->size())) : std::nullopt;
        if (length) res.set(http::field::content_length, std::to_string(*length));
      } else if (name == "transfer-encoding" || name == "connection" || name == "keep-alive") {
        continue;
      } else if (value.is_string()) {
        setHeader(res, key, std::string(value.as_string()));
      }
    }
  }
  setHeader(res, "Content-Type", std::move(contentType));
}

void applyStreamedResponseHeaders(const boost::json::object* headers, http::fields& res) {
  std::string contentType = "application/octet-stream";
  if (headers != nullptr) {
    for (const auto& [key, value] : *headers) {
      std::string name = asciiLower(key);
      if (name == "content-length" || name == "content-encoding" || name == "transfer-encoding") continue;
      if (name == "content-type") contentType = value.is_string() ? std::string(value.as_string()) : std::string();
      setHeader(res, key, valueText(value));
    }
  }
  setHeader(res, "Content-Type", std::move(contentType));
  res.erase(http::field::content_length);
}

}  // namespace tunnel
