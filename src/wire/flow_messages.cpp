/*
 * Negotiates the per-stream window and handles the window_update and request_cancel messages. Both
 * the environment setting and a peer's header pass through the same range check, but fall back to
 * different defaults. Encoders write keys in sorted order, and decoders refuse a message without a
 * text "id".
 */
#include "wire/flow_messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "wire/wire_format.h"
#include "util/base64.h"
#include "util/decimal.h"
#include "util/json_writer.h"

namespace tunnel::wire {
namespace {

bool usable(uint64_t w) { return w >= kMinWindow && w <= kMaxWindow; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void appendMember(std::string& out, std::string_view key, std::string_view value) {
  // A size of 1 means only the opening brace is there, so no comma is due. The key is written
  // unescaped.
  out += out.size() > 1 ? ",\"" : "\"";
  out += key;
  out += "\":";
  appendJSONString(out, value);
}

}  // namespace

uint64_t windowSetting(const char* value) {
  // Building a string_view from null is undefined, hence the empty view.
  auto n = decimal(value != nullptr ? std::string_view(value) : std::string_view());
  return n && usable(*n) ? *n : kBuiltInWindow;
}

uint64_t offeredWindow() {
  static const uint64_t window = windowSetting(std::getenv("TUNNEL_FLOW_WINDOW"));
  return window;
}

std::string flowHeaderValue(uint64_t window) { return fmt::format("1; window={}", window); }

std::optional<uint64_t> parseFlowHeader(std::string_view value) {
  auto semi = value.find(';');
  if (trimmed(value.substr(0, semi)) != "1") return std::nullopt;
  uint64_t window = kUnstatedWindow;
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    // Finding the next semicolon before the parameter is examined lets the continue below move on
    // instead of looping forever.
    semi = value.find(';');
    std::string_view param = trimmed(value.substr(0, semi));
    if (!param.starts_with("window=")) continue;
    param.remove_prefix(7);
    auto n = decimal(param);
    // The last window parameter wins: "1; window=65536" gives 65536, while "1; window=5" is below
    // kMinWindow and gives kUnstatedWindow.
    window = n && usable(*n) ? *n : kUnstatedWindow;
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
  // The range is checked while the value is still a double, so the cast below cannot overflow; 1.9
  // becomes 1.
  if (!id || !bytes || *bytes < 1 || *bytes > static_cast<double>(kMaxWindow)) return std::nullopt;
  return WindowUpdate{std::string(*id), static_cast<uint64_t>(*bytes)};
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
