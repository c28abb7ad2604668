// Stream buffers copy what the control channel's reader hands them (its
// read buffer is reused for the next message at once), and the memory of
// written pieces is kept for the next ones, but only up to a bound.
#include "core/stream_flow.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tunnel {
namespace {

using namespace std::chrono_literals;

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

TEST(PieceRoom, HandsBackTheLatestPieceAndKeepsNoMoreThanItsBound) {
  PieceRoom room(1000);
  std::string a(400, 'a'), b(400, 'b');
  const char* aRoom = a.data();
  const char* bRoom = b.data();
  room.give(std::move(a));
  room.give(std::move(b));
  EXPECT_GE(room.keptBytes(), 800u);

  // The latest first, emptied, with room for what is asked.
  std::string first = room.take(10);
  EXPECT_EQ(first.data(), bRoom);
  EXPECT_TRUE(first.empty());
  std::string second = room.copy("hello");
  EXPECT_EQ(second.data(), aRoom);
  EXPECT_EQ(second, "hello");
  EXPECT_EQ(room.keptBytes(), 0u);

  // Nothing kept: fresh memory, same contract.
  std::string fresh = room.take(50);
  EXPECT_TRUE(fresh.empty());
  EXPECT_GE(fresh.capacity(), 50u);
}

TEST(PieceRoom, RefusesWhatWouldPassItsBound) {
  struct Case {
    const char* what;
    size_t size;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"small inline string", 3, false},  // no heap memory to keep
      {"piece that fits", 600, true},
      {"piece beyond what is left", 600, false},
      {"piece that fills the rest", 300, true},
      {"piece beyond the largest kept", PieceRoom::kLargestKept + 1, false},
  };
  PieceRoom room(1000);
  size_t before = room.keptBytes();
  for (const auto& c : cases) {
    room.give(std::string(c.size, 'x'));
    EXPECT_EQ(room.keptBytes() > before, c.kept) << c.what;
    EXPECT_LE(room.keptBytes(), 1000u) << c.what;
    before = room.keptBytes();
  }
  PieceRoom big(8u << 20);
  big.give(std::string(PieceRoom::kLargestKept + 1, 'x'));
  EXPECT_EQ(big.keptBytes(), 0u);
}

// The reader's buffer changes as soon as the push returns, and a push that
// waits for room must not read it later.
TEST(StreamBuffer, CopiesViewsAtOnceAndKeepsTheirOrder) {
  net::io_context io;
  StreamBuffer buffer(8, /*oversizedAlone=*/true);
  std::string reader = "abcd";
  EXPECT_EQ(buffer.tryPush(std::string_view(reader)), StreamBuffer::Push::kQueued);
  reader = "efgh";
  EXPECT_EQ(buffer.tryPush(std::string_view(reader)), StreamBuffer::Push::kQueued);
  reader = "ijkl";
  // Full: this one waits for room, which comes when a piece leaves.
  auto waiting = buffer.push(std::string_view(reader), 5s);
  reader = "zzzz";
  std::optional<StreamBuffer::Push> pushed;
  auto produce = [&](awaitable<StreamBuffer::Push> push) -> awaitable<void> { pushed = co_await std::move(push); };
  net::co_spawn(net::make_strand(io), produce(std::move(waiting)), net::detached);
  io.poll();
  EXPECT_FALSE(pushed.has_value()) << "pushed into a full buffer";

  auto drain = [&]() -> awaitable<std::string> {
    std::string all;
    for (int i = 0; i < 3; ++i) {
      auto piece = co_await buffer.pop();
      if (!piece) break;
      all += *piece;
      StreamBuffer::recycle(std::move(*piece));
    }
    co_return all;
  };
  EXPECT_EQ(runTask(io, drain()), "abcdefghijkl");
  EXPECT_EQ(pushed, StreamBuffer::Push::kQueued);
}

TEST(StreamBuffer, AnOversizedViewFitsOnlyAnEmptyBaseProtocolBuffer) {
  struct Case {
    const char* what;
    bool oversizedAlone;
    StreamBuffer::Push expect;
  };
  const std::vector<Case> cases = {
      {"a peer held to a window overran it", false, StreamBuffer::Push::kFull},
      {"a base-protocol peer cannot split what it sent", true, StreamBuffer::Push::kQueued},
  };
  const std::string big(20, 'x');
  for (const auto& c : cases) {
    StreamBuffer buffer(10, c.oversizedAlone);
    EXPECT_EQ(buffer.tryPush(std::string_view(big)), c.expect) << c.what;
  }
}

}  // namespace
}  // namespace tunnel
