// Shows the relay's answer limits with shortened timers: no first answer
// gives 504, and a streamed answer that goes idle ends after what was sent,
// with its log line. Either way no pending entry is left behind, and the
// request is counted by how it ended (504, cut).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/live_server.h"
#include "support/ws_test_client.h"
#include "util/base64.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;

bool pendingEmptySoon(Server& server) {
  // The entry goes when the relay's task ends, just after the reply is out.
  for (int i = 0; i < 200; ++i) {
    {
      std::shared_lock lock(server.mu);
      if (server.pendingReqs.empty()) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// True once the one request counts as `outcome` and as nothing else.
bool outcomeCountedSoon(Server& server, RelayOutcome outcome) {
  const auto& counters = server.metrics.relayedRequests;
  for (int i = 0; i < 200; ++i) {
    if (counters[static_cast<size_t>(outcome)].value() == 1) break;
    std::this_thread::sleep_for(10ms);
  }
  uint64_t total = 0;
  for (const auto& c : counters) total += c.value();
  return counters[static_cast<size_t>(outcome)].value() == 1 && total == 1;
}

std::string requestId(const std::string& message) {
  auto at = message.find("\"id\":\"") + 6;
  return message.substr(at, message.find('"', at) - at);
}

TEST(RelayLimits, NoAnswerGives504) {
  testing::LiveServer live({.controlReadDeadline = 120'000ms, .relayReply = 300ms});
  std::string code = live.createTunnel("relay-key");
  testing::WsTestClient client(live.port(), "/ws?key=relay-key");
  std::string msg, error;
  ASSERT_TRUE(client.read(msg, error)) << error;

  auto res = testing::httpGet(live.port(), "/" + code + "/slow");
  EXPECT_EQ(res.status, 504u);
  EXPECT_EQ(res.contentType, "application/json");
  EXPECT_EQ(res.body, R"x({"error":"Gateway Timeout","message":"tunnel client response timeout (120s)"})x" "\n");
  EXPECT_TRUE(pendingEmptySoon(live.server()));
  EXPECT_TRUE(outcomeCountedSoon(live.server(), RelayOutcome::kGatewayTimeout));
}

TEST(RelayLimits, IdleStreamEndsAfterThePiecesSent) {
  testing::LiveServer live({.controlReadDeadline = 120'000ms, .relayReply = 300ms});
  std::string code = live.createTunnel("stream-key");
  testing::WsTestClient client(live.port(), "/ws?key=stream-key");
  std::string msg, error;
  ASSERT_TRUE(client.read(msg, error)) << error;

  std::thread answer([&] {
    std::string request, err;
    ASSERT_TRUE(client.read(request, err)) << err;
    std::string id = requestId(request);
    client.writeText(R"({"type":"response_start","id":")" + id + R"(","status_code":200,"headers":{}})");
    client.writeText(R"({"type":"response_chunk","id":")" + id + R"(","chunk_b64":")" + base64Encode("abc") + "\"}");
  });
  auto res = testing::httpGet(live.port(), "/" + code + "/stream");
  answer.join();
  EXPECT_EQ(res.status, 200u);
  EXPECT_TRUE(res.chunked);
  EXPECT_EQ(res.body, "abc");
  // Cut, not ended: the caller must not take the pieces for the whole answer.
  EXPECT_FALSE(res.complete);
  EXPECT_TRUE(live.waitForLog("Tunnel " + code + ": chunked response timeout for " + code + "--"));
  EXPECT_TRUE(pendingEmptySoon(live.server()));
  EXPECT_TRUE(outcomeCountedSoon(live.server(), RelayOutcome::kCut));
}

}  // namespace
}  // namespace tunnel
