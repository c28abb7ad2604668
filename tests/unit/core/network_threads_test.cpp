#include "core/network_threads.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <map>
#include <mutex>
#include <set>

namespace tunnel {
namespace {

// The thread each executor's handlers ran on, `rounds` handlers each,
// posted from the test's thread while the network threads run.
std::vector<std::set<std::thread::id>> threadsOf(const std::vector<net::any_io_executor>& executors, int rounds) {
  std::mutex m;
  std::vector<std::set<std::thread::id>> seen(executors.size());
  std::vector<std::future<void>> done;
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < executors.size(); ++i) {
      auto ran = std::make_shared<std::promise<void>>();
      done.push_back(ran->get_future());
      net::post(executors[i], [&, i, ran] {
        std::lock_guard lock(m);
        seen[i].insert(std::this_thread::get_id());
        ran->set_value();
      });
    }
  }
  for (auto& f : done) EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return seen;
}

TEST(NetworkThreads, ConnectionsAreSpreadOverThreadsAndEachStaysOnOne) {
  NetworkThreads network(3);
  network.start(nullptr);
  std::vector<net::any_io_executor> connections;
  for (int i = 0; i < 6; ++i) connections.push_back(connectionStrand(network.executor()));
  const auto seen = threadsOf(connections, 20);

  std::map<std::thread::id, int> connectionsPerThread;
  for (const auto& threads : seen) {
    ASSERT_EQ(threads.size(), 1u) << "a connection's handlers ran on more than one thread";
    ++connectionsPerThread[*threads.begin()];
  }
  ASSERT_EQ(connectionsPerThread.size(), 3u);
  for (const auto& [thread, count] : connectionsPerThread) EXPECT_EQ(count, 2);
  // The server's own tasks run on one of them, not on a fourth.
  const auto own = threadsOf({network.executor()}, 1);
  EXPECT_TRUE(connectionsPerThread.contains(*own[0].begin()));

  // A connection placed beside another (a tunnel's port beside its control
  // channel) shares its thread, whichever is next in turn: one more
  // connection first, so that the turn no longer comes back to each one's
  // own thread in step.
  connectionStrand(network.executor());
  for (const auto& other : connections) {
    const auto near = threadsOf({other, sameThreadAs(other, network.executor())}, 5);
    EXPECT_EQ(near[0], near[1]);
  }
}

TEST(NetworkThreads, ControlChannelsAreSpreadWhateverIsPlacedBetweenThem) {
  NetworkThreads network(3);
  network.start(nullptr);
  // Two ordinary connections between each pair of channels would put every
  // channel on one thread if both shared a single turn.
  std::vector<net::any_io_executor> channels;
  for (int i = 0; i < 6; ++i) {
    channels.push_back(nextThreadForChannel());
    ASSERT_TRUE(channels.back());
    connectionStrand(network.executor());
    connectionStrand(network.executor());
  }
  std::map<std::thread::id, int> channelsPerThread;
  for (const auto& threads : threadsOf(channels, 3)) {
    ASSERT_EQ(threads.size(), 1u);
    ++channelsPerThread[*threads.begin()];
  }
  ASSERT_EQ(channelsPerThread.size(), 3u);
  for (const auto& [thread, count] : channelsPerThread) EXPECT_EQ(count, 2);

  // Joining another connection's thread: a move only when it is another.
  const auto& here = channels[0];
  EXPECT_FALSE(threadToJoin(here, here));
  const auto moved = threadToJoin(here, channels[1]);
  ASSERT_TRUE(moved);
  EXPECT_EQ(threadsOf({moved, channels[1]}, 3)[0], threadsOf({channels[1]}, 1)[0]);
}

TEST(NetworkThreads, WithoutAContextPerThreadNothingIsHandedOver) {
  NetworkThreads network(1);
  network.start(nullptr);
  EXPECT_FALSE(nextThreadForChannel());
  net::io_context other;
  EXPECT_FALSE(threadToJoin(network.executor(), other.get_executor()));
}

TEST(NetworkThreads, OneThreadNeedsNoStrandsAndGoingAwayUndeclaresTheThreads) {
  {
    NetworkThreads network(1);
    network.start(nullptr);
    const auto connection = connectionStrand(network.executor());
    EXPECT_EQ(connection, network.executor());
    EXPECT_EQ(threadsOf({connection, network.executor()}, 5)[0].size(), 1u);
  }
  {
    NetworkThreads network(2);
    network.start(nullptr);
    EXPECT_NE(connectionStrand(network.executor()).target<net::io_context::executor_type>(), nullptr);
  }
  // Without either, a connection of another context gets a strand of it,
  // and one placed beside it a strand of its own, not one inside that one.
  net::io_context other;
  const auto connection = connectionStrand(other.get_executor());
  EXPECT_NE(connection.target<net::strand<net::io_context::executor_type>>(), nullptr);
  const auto beside = sameThreadAs(connection, other.get_executor());
  ASSERT_NE(beside.target<net::strand<net::io_context::executor_type>>(), nullptr);
  EXPECT_NE(beside, connection);
}

}  // namespace
}  // namespace tunnel
