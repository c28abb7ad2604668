// The flow-control extension of the tunnel protocol (docs/flow-control.md):
// its negotiation header and its messages. Pure text handling, shared by the
// server and moleway; a connection that did not negotiate it never sees any
// of this.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tunnel::wire {

// Sent by the client on the upgrade request and echoed, with the server's
// own window, on the 101 answer of a server that speaks the extension.
inline constexpr std::string_view kFlowHeader = "X-Tunnel-Flow";
// What a header that names no usable window stands for.
inline constexpr uint64_t kUnstatedWindow = 2u << 20;
// Windows outside this range are taken as unstated: a tiny one would turn
// every stream into a trickle of messages, a huge one into no limit.
inline constexpr uint64_t kMinWindow = 16u << 10;
inline constexpr uint64_t kMaxWindow = 64u << 20;
// The window we offer when nothing says otherwise (docs/flow-control.md,
// "Choosing the window").
inline constexpr uint64_t kBuiltInWindow = 4u << 20;
// The window this process offers per stream, and so buffers per stream:
// kBuiltInWindow, or TUNNEL_FLOW_WINDOW (bytes) from the environment for a
// path whose round trip needs more.
uint64_t offeredWindow();
// The window a TUNNEL_FLOW_WINDOW value sets: a whole number of bytes within
// [kMinWindow, kMaxWindow]; anything else (or no value: null) leaves the
// built-in window.
uint64_t windowSetting(const char* value);
// Read once, before main, by everything that offers a window.
inline const uint64_t kDefaultWindow = offeredWindow();

// "1; window=N"
std::string flowHeaderValue(uint64_t window);
// The window announced by a header value, or nullopt when the value does not
// announce version 1 of the extension (absent header: pass "").
std::optional<uint64_t> parseFlowHeader(std::string_view value);

inline constexpr std::string_view kTypeWindowUpdate = "window_update";  // both directions
inline constexpr std::string_view kTypeRequestCancel = "request_cancel";  // server to client

struct WindowUpdate {
  std::string id;
  uint64_t bytes = 0;
};
std::string encodeWindowUpdate(std::string_view id, uint64_t bytes);
// Ignored (nullopt) without a text "id" or with "bytes" missing, not a
// number, below 1 or above kMaxWindow.
std::optional<WindowUpdate> decodeWindowUpdate(const boost::json::object& msg);

std::string encodeRequestCancel(std::string_view id);
// The "id" of a request_cancel, or nullopt without one.
std::optional<std::string> decodeRequestCancel(const boost::json::object& msg);

}  // namespace tunnel::wire
