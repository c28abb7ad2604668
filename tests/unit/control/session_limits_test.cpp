// Shows the fixed read deadline of the control channel with a shortened
// limit: a client that sends nothing is dropped without a close frame, and
// its tunnel goes offline.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "store/tunnels.h"
#include "support/live_server.h"
#include "support/ws_test_client.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;

TEST(ControlSession, SilentClientIsDroppedAtTheReadDeadline) {
  testing::LiveServer live({.controlReadDeadline = 300ms, .relayReply = 120'000ms});
  std::string code = live.createTunnel("silent-key");
  testing::WsTestClient client(live.port(), "/ws?key=silent-key");
  std::string msg, error;
  ASSERT_TRUE(client.read(msg, error)) << error;
  EXPECT_NE(msg.find("\"type\":\"connected\""), std::string::npos);

  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.read(msg, error));
  EXPECT_EQ(error.find("closed"), std::string::npos) << "no close frame is sent: " << error;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  std::string status;
  for (int i = 0; i < 200 && status != "offline"; ++i) {
    auto t = store::GetTunnel(*live.server().dbs, code);
    status = std::string((*t)->at("status").as_string());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, "offline");
}

TEST(ControlSession, EveryMessageExtendsTheReadDeadline) {
  testing::LiveServer live({.controlReadDeadline = 400ms, .relayReply = 120'000ms});
  live.createTunnel("chatty-key");
  testing::WsTestClient client(live.port(), "/ws?key=chatty-key");
  std::string msg, error;
  ASSERT_TRUE(client.read(msg, error)) << error;
  // Chatter for three deadlines' worth of time: the connection must survive.
  for (int i = 0; i < 12; ++i) {
    client.writeText(R"({"type":"chatter"})");
    std::this_thread::sleep_for(100ms);
  }
  std::shared_lock lock(live.server().mu);
  EXPECT_EQ(live.server().activeTunnels.size(), 1u);
}

}  // namespace
}  // namespace tunnel
