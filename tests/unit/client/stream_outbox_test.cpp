// The per-stream buffer between moleway's WebSocket reader and a local end:
// under flow control a piece beyond the room is refused at once (the server
// overran our window); without it the reader waits for room, but gives the
// stream up only when its consumer took nothing for the stall limit.
#include "client/stream_outbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunnel::client {
namespace {

using Push = StreamOutbox::Push;
using namespace std::chrono_literals;

// Runs `task` on a strand of `io` (as moleway's tasks run) to completion,
// bounded so that a wait that never ends fails the test instead of hanging.
template <class T>
T runTask(net::io_context& io, awaitable<T> task) {
  std::optional<T> out;
  net::co_spawn(net::make_strand(io), std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  io.run_for(10s);
  io.restart();
  EXPECT_TRUE(out.has_value()) << "the task did not finish";
  return out.value_or(T{});
}

TEST(StreamOutbox, TryPushTakesOnlyWhatFitsTheRoom) {
  struct Step {
    size_t bytes;
    Push expect;
  };
  const std::vector<Step> steps = {
      {6, Push::kQueued}, {4, Push::kQueued},  // exactly full
      {1, Push::kFull},                        // not one byte more
      {0, Push::kQueued},                      // an empty piece takes no room
  };
  StreamOutbox box(10);
  for (const auto& step : steps) {
    EXPECT_EQ(box.tryPush(std::string(step.bytes, 'x')), step.expect) << "a piece of " << step.bytes;
  }
  EXPECT_EQ(box.bufferedBytes(), 10u);
  // A piece larger than the whole room is refused even when empty: under
  // flow control it can only be an overrun.
  StreamOutbox empty(10);
  EXPECT_EQ(empty.tryPush(std::string(11, 'x')), Push::kFull);
  empty.end(false);
  EXPECT_EQ(empty.tryPush("a"), Push::kEnded);
}

TEST(StreamOutbox, PushWaitsForRoomAndKeepsOrder) {
  net::io_context io;
  StreamOutbox box(8);
  std::string received;
  // A consumer that takes a piece every 20 ms; the producer has three
  // times the room to push and must neither stall nor lose or reorder.
  auto consumer = [&]() -> awaitable<void> {
    net::steady_timer pause(co_await net::this_coro::executor);
    while (auto piece = co_await box.pop()) {
      received += *piece;
      pause.expires_after(20ms);
      co_await pause.async_wait(use_awaitable);
    }
  };
  auto producer = [&]() -> awaitable<std::vector<Push>> {
    std::vector<Push> results;
    for (char c : std::string("abcdef")) results.push_back(co_await box.push(std::string(4, c), 200ms));
    box.end(false);
    co_return results;
  };
  net::co_spawn(net::make_strand(io), consumer(), net::detached);
  const auto results = runTask(io, producer());
  io.run_for(1s);
  EXPECT_EQ(results, std::vector<Push>(6, Push::kQueued));
  EXPECT_EQ(received, "aaaabbbbccccddddeeeeffff");
}

TEST(StreamOutbox, PushStallsWhenNothingIsTakenAndEndsOnAbort) {
  net::io_context io;
  StreamOutbox box(8);
  ASSERT_EQ(box.tryPush("12345678"), Push::kQueued);
  auto push = [&](std::chrono::milliseconds limit) -> awaitable<Push> {
    co_return co_await box.push("more", limit);
  };
  EXPECT_EQ(runTask(io, push(50ms)), Push::kStalled);
  EXPECT_EQ(box.bufferedBytes(), 8u) << "a stalled piece must not be queued";

  // An abort while the producer waits releases it at once and drops what
  // was queued: the consumer gets nothing more.
  auto abortSoon = [&]() -> awaitable<void> {
    net::steady_timer t(co_await net::this_coro::executor, 20ms);
    co_await t.async_wait(use_awaitable);
    box.end(true);
  };
  net::co_spawn(net::make_strand(io), abortSoon(), net::detached);
  EXPECT_EQ(runTask(io, push(std::chrono::milliseconds(5000))), Push::kEnded);
  auto pop = [&]() -> awaitable<std::optional<std::string>> { co_return co_await box.pop(); };
  EXPECT_EQ(runTask(io, pop()), std::nullopt);
}

TEST(StreamOutbox, FinishingEndLetsTheConsumerDrain) {
  net::io_context io;
  StreamOutbox box(100);
  ASSERT_EQ(box.tryPush("one"), Push::kQueued);
  ASSERT_EQ(box.tryPush("two"), Push::kQueued);
  box.end(false);
  auto drain = [&]() -> awaitable<std::string> {
    std::string all;
    while (auto piece = co_await box.pop()) all += *piece + ";";
    co_return all;
  };
  EXPECT_EQ(runTask(io, drain()), "one;two;");
}

}  // namespace
}  // namespace tunnel::client
