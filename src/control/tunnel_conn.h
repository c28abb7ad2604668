// A connected tunnel client's control channel. Every server-to-client write
// goes through these operations; each writes one whole message.
#pragma once

#include <boost/json/object.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "wire/flow_messages.h"
#include "control/ws_connection.h"

namespace tunnel {

// The direct addresses a tunnel's row holds ("p2p_info", "public_url"),
// which send path-relay callers elsewhere instead of through the tunnel.
struct DirectRoute {
  std::optional<std::string> p2pInfo;
  std::optional<std::string> publicUrl;
};

// The direct addresses of a stored tunnel record (text columns; NULL or
// anything else reads as absent).
inline DirectRoute directRouteOf(const boost::json::object& record) {
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    const auto* v = record.if_contains(name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
  };
  return DirectRoute{text("p2p_info"), text("public_url")};
}

class TunnelConn {
public:
  TunnelConn(std::string code, std::shared_ptr<WsConnection> conn)
      : Code(std::move(code)), Conn(std::move(conn)) {}

  // One text message holding an encoded JSON message (built by the wire
  // format, trailing line feed included).
  awaitable<boost::system::error_code> WriteJSON(std::string_view encoded) {
    return Conn->write(false, encoded);
  }
  // One data message; `tail` lets a frame header and its payload go out
  // without being copied together.
  awaitable<boost::system::error_code> WriteMessage(bool binary, std::string_view head,
                                                    std::string_view tail = {}) {
    return Conn->write(binary, head, tail);
  }
  awaitable<boost::system::error_code> WriteControl(WsControl kind, std::string_view payload,
                                                    std::chrono::steady_clock::duration limit,
                                                    uint16_t closeCode = 0) {
    return Conn->writeControl(kind, payload, limit, closeCode);
  }

  // Flow control (docs/flow-control.md), fixed when the client connected.
  // Without it the client speaks the base protocol and every stream falls
  // back to bounded buffers that hold the reader back.
  bool flow() const { return Conn->peerFlowWindow().has_value(); }
  // Answer pieces come as binary frames named by their request id.
  bool binaryBodies() const { return Conn->binaryBodies(); }
  bool wholeCharset() const { return Conn->wholeCharset(); }
  bool earlyData() const { return Conn->earlyData(); }
  bool halfClose() const { return Conn->halfClose(); }
  bool wsFrames() const { return Conn->wsFrames(); }
  bool requestFrames() const { return Conn->requestFrames(); }
  // A bulk TCP stream's frames may each carry up to wire::kBigFrameBytes.
  bool bigFrames() const { return Conn->bigFrames(); }
  // What the client takes per stream before it grants more.
  uint64_t sendWindow() const { return Conn->peerFlowWindow().value_or(0); }
  // What we take per stream from the client before we grant more.
  static inline const uint64_t kReceiveWindow = wire::offeredWindow();
  // Without flow control: how much one stream may hold before the reader
  // waits for it.
  static constexpr uint64_t kPlainStreamBytes = uint64_t{8} << 20;
  uint64_t receiveCapacity() const { return flow() ? kReceiveWindow : kPlainStreamBytes; }

  // While the tunnel is online its session is the only writer of these
  // columns, so the relay reads this copy instead of the row per request.
  DirectRoute directRoute() const {
    std::lock_guard lock(routeMu_);
    return route_;
  }
  void setDirectRoute(DirectRoute route) {
    std::lock_guard lock(routeMu_);
    route_ = std::move(route);
  }

  const std::string Code;
  const std::shared_ptr<WsConnection> Conn;

private:
  mutable std::mutex routeMu_;
  DirectRoute route_;
};

}  // namespace tunnel
