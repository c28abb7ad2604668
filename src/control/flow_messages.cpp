/*
 * Writes and reads the JSON messages for flow control and for request bodies sent in pieces, and
 * the header value in which a side states its window. The encoders build the text by hand, with
 * the keys in sorted order and a newline at the end. The decoders take a parsed object and return
 * nullopt when a required member is missing or unusable, so a caller must check before using the
 * result.
 */
#include "control/flow_messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "control/wire_format.h"
#include "util/base64.h"
#include "util/json_writer.h"

namespace tunnel::wire {
namespace {

// A window outside the limits is replaced by the default, not moved to the nearest limit.
uint64_t usableWindow(uint64_t w) { return w < kMinWindow || w > kMaxWindow ? kDefaultWindow : w; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // The result points into the caller's text and lives no longer than that.
  return s;
}

// Puts a comma first unless `out` holds only the opening brace, so it works for the first member
// as well as later ones. The key is written unescaped and must be a plain literal; the value is
// escaped.
void appendMember(std::string& out, std::string_view key, std::string_view value) {
  out += out.size() > 1 ? ",\"" : "\"";
  out += key;
  out += "\":";
  appendJSONString(out, value);
}

}  // namespace

std::string flowHeaderValue(uint64_t window) { return fmt::format("1; window={}", window); }

std::optional<uint64_t> parseFlowHeader(std::string_view value) {
  auto semi = value.find(';');
  // Another version means no flow control at all, unlike a bad window, which only falls back to
  // the default.
  if (trimmed(value.substr(0, semi)) != "1") return std::nullopt;
  uint64_t window = kDefaultWindow;
  // For "1; window=65536" the first pass cuts up to the semicolon, trims the rest to
  // "window=65536" and parses 65536. Unknown parameters are skipped, and if window is repeated the
  // last one counts.
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    semi = value.find(';');
    std::string_view param = trimmed(value.substr(0, semi));
    if (!param.starts_with("window=")) continue;
    param.remove_prefix(7);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(param.data(), param.data() + param.size(), n);
    // Digits must fill the whole parameter: "window=12x", an empty value, a minus sign or a number
    // too large for 64 bits all give the default.
    window = ec == std::errc() && end == param.data() + param.size() ? usableWindow(n) : kDefaultWindow;
  }
  return window;
}

std::string encodeWindowUpdate(std::string_view id, uint64_t bytes) {
  std::string out = "{\"bytes\":";
  appendJSONInt(out, static_cast<int64_t>(bytes));
  appendMember(out, "id", id);
  appendMember(out, "type", kTypeWindowUpdate);
  out += "}\n";
  return out;
}

std::optional<WindowUpdate> decodeWindowUpdate(const boost::json::object& msg) {
  auto id = getString(msg, "id");
  auto bytes = getNumber(msg, "bytes");
  // The range is checked before the cast to an integer, as a negative or huge number would not
  // survive it.
  if (!id || !bytes || *bytes < 1 || *bytes > static_cast<double>(kMaxWindow)) return std::nullopt;
  return WindowUpdate{std::string(*id), static_cast<uint64_t>(*bytes)};
}

std::string encodeStreamedRequest(std::string_view id, std::string_view method, std::string_view url,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  std::string_view routingMode) {
  // The base message with an empty body, plus the marker: every member
  // keeps its place in the sorted order ("body" < "body_stream" < "headers").
  std::string base = encodeRequest(id, method, url, headers, "", routingMode);
  constexpr std::string_view kEmptyBody = "{\"body\":\"\"";
  // The cut goes by length: the 10 characters of {"body":"" are replaced, and the rest begins with
  // the comma before the next member. This holds only while encodeRequest() writes "body" first
  // and without spaces.
  return std::string(kEmptyBody) + ",\"body_stream\":true" + base.substr(kEmptyBody.size());
}

bool isStreamedRequest(const boost::json::object& msg) { return getBool(msg, "body_stream").value_or(false); }

std::string encodeRequestChunk(std::string_view id, std::string_view data) {
  std::string out;
  out.reserve(32 + base64EncodedSize(data.size()) + jsonStringSize(id));
  out += "{\"chunk_b64\":\"";
  base64EncodeAppend(out, data);
  out += "\"";
  appendMember(out, "id", id);
  appendMember(out, "type", kTypeRequestChunk);
  out += "}\n";
  return out;
}

std::optional<RequestChunk> decodeRequestChunk(const boost::json::object& msg) {
  auto id = getString(msg, "id");
  if (!id) return std::nullopt;
  RequestChunk chunk{std::string(*id), {}};
  auto text = getString(msg, "chunk_b64");
  // An empty string is a valid chunk without data; a missing member or bad base64 is not.
  if (!text || (!text->empty() && !base64Decode(*text, chunk.data))) return std::nullopt;
  return chunk;
}

std::string encodeRequestEnd(std::string_view id, bool aborted) {
  std::string out = "{";
  // Left out for a normal end, which decodeRequestEnd() reads as false.
  if (aborted) out += "\"aborted\":true";
  appendMember(out, "id", id);
  appendMember(out, "type", kTypeRequestEnd);
  out += "}\n";
  return out;
}

std::optional<RequestEnd> decodeRequestEnd(const boost::json::object& msg) {
  auto id = getString(msg, "id");
  if (!id) return std::nullopt;
  return RequestEnd{std::string(*id), getBool(msg, "aborted").value_or(false)};
}

std::string encodeRequestCancel(std::string_view id) {
  std::string out = "{";
  appendMember(out, "id", id);
  appendMember(out, "type", kTypeRequestCancel);
  out += "}\n";
  return out;
}

std::optional<std::string> decodeRequestCancel(const boost::json::object& msg) {
  auto id = getString(msg, "id");
  if (!id) return std::nullopt;
  return std::string(*id);
}

}  // namespace tunnel::wire
