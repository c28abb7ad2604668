// Which requests the HTTP-port and host-name routes hand to the WebSocket
// pass-through instead of the request relay.
#include "relay/ws_passthrough.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tunnel {
namespace {

// The fields are a list of pairs and not a map, because some cases need the same name twice and in
// a fixed order.
struct UpgradeCase {
  const char* what;
  std::vector<std::pair<const char*, const char*>> fields;
  bool want;
};

// The two headers are matched differently: the first Upgrade value must be websocket as a whole,
// so "websocket, h2c" fails, while the first Connection value is a list in which upgrade may be
// one token among others. Both must match, in any letter case.
TEST(IsWebSocketUpgrade, Table) {
  const UpgradeCase cases[] = {
      {"plain upgrade", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, true},
      {"any letter case", {{"upgrade", "WebSocket"}, {"connection", "UPGRADE"}}, true},
      {"upgrade among other tokens", {{"Upgrade", "websocket"}, {"Connection", "keep-alive, Upgrade"}}, true},
      {"only Upgrade", {{"Upgrade", "websocket"}}, false},
      {"only Connection", {{"Connection", "Upgrade"}}, false},
      {"another protocol", {{"Upgrade", "h2c"}, {"Connection", "Upgrade"}}, false},
      {"websocket with more text", {{"Upgrade", "websocket, h2c"}, {"Connection", "Upgrade"}}, false},
      {"connection without upgrade", {{"Upgrade", "websocket"}, {"Connection", "keep-alive"}}, false},
      // Only the first value of each counts.
      {"second Upgrade ignored", {{"Upgrade", "h2c"}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, false},
      {"second Connection ignored",
       {{"Upgrade", "websocket"}, {"Connection", "close"}, {"Connection", "Upgrade"}},
       false},
      {"first of two taken", {{"Upgrade", "WEBSOCKET"}, {"Upgrade", "h2c"}, {"Connection", "upgrade"}}, true},
      {"no headers", {}, false},
  };
  for (const auto& c : cases) {
    Request req{http::verb::get, "/chat", 11};
    // insert adds a further field when the name is already there, where set would replace it, so
    // the cases with repeated headers really carry both values.
    for (auto [name, value] : c.fields) req.insert(name, value);
    EXPECT_EQ(isWebSocketUpgrade(req), c.want) << c.what;
  }
}

}  // namespace
}  // namespace tunnel
