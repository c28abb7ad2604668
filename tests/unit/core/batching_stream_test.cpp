// The write-gathering socket under the WebSocket streams: what it accepts
// must reach the peer whole and in order, a slow peer must still hold
// writers back, and a dead one must fail them instead of leaving them
// waiting.
#include "core/batching_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/ioctl.h>

#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "support/segments_in.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;

struct Pair {
  explicit Pair(net::io_context& ioc) : strand(net::make_strand(ioc)), peer(ioc) {
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(strand);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    stream.emplace(std::move(client));
  }
  net::any_io_executor strand;
  tcp::socket peer;
  std::optional<BatchingStream> stream;
};

// Runs `task` on the stream's strand until it finishes, with a bound so a
// hang fails the test instead of stalling the run.
void run(net::io_context& ioc, net::any_io_executor ex, awaitable<void> task) {
  bool done = false;
  net::co_spawn(ex, std::move(task), [&](std::exception_ptr e) {
    done = true;
    ioc.stop();  // other work (a held write) may stay pending
    if (e) std::rethrow_exception(e);
  });
  ioc.run_for(10s);
  ASSERT_TRUE(done) << "task did not finish";
  ioc.restart();
}

std::string pattern(size_t size, char seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i % 31);
  return s;
}

TEST(BatchingStreamTest, WritesArriveWholeAndInOrder) {
  net::io_context ioc;
  Pair p(ioc);
  // Small (copied), large (referenced) and empty writes interleaved, from
  // two producers at once, with multi-piece buffer sequences.
  const std::vector<std::string> pieces = {
      pattern(10, 'a'), pattern(BatchingStream::kCopyLimit + 1, 'b'), "", pattern(3000, 'c'),
      pattern(600 * 1024, 'd'), pattern(1, 'e'), pattern(BatchingStream::kCopyLimit, 'f')};
  std::string expected;
  for (int round = 0; round < 2; ++round)
    for (const auto& piece : pieces) expected += piece + piece;

  std::string received(expected.size(), '\0');
  net::async_read(p.peer, net::buffer(received), [](boost::system::error_code ec, size_t) {
    EXPECT_FALSE(ec) << ec.message();
  });
  int finished = 0;
  auto producer = [&]() -> awaitable<void> {
    for (const auto& piece : pieces) {
      std::array<net::const_buffer, 2> twice{net::buffer(piece), net::buffer(piece)};
      auto [ec, n] = co_await net::async_write(*p.stream, twice, as_tuple_awaitable);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(n, piece.size() * 2);
    }
    ++finished;
  };
  // Sequential rounds keep the expected order exact; the gathering still
  // mixes copied and referenced pieces within each round.
  run(ioc, p.strand, [&]() -> awaitable<void> {
    co_await producer();
    co_await producer();
    auto [ec] = co_await p.stream->async_flush(as_tuple_awaitable);
    EXPECT_FALSE(ec) << ec.message();
  }());
  ioc.run_for(2s);
  EXPECT_EQ(finished, 2);
  EXPECT_TRUE(received == expected) << "stream corrupted";
}

TEST(BatchingStreamTest, AStalledPeerHoldsWritersBackUntilItReads) {
  net::io_context ioc;
  Pair p(ioc);
  const std::string big = pattern(1 << 20, 'x');
  size_t written = 0;
  int issued = 0, completed = 0;
  bool stalled = false;
  // Nobody reads: socket buffers fill, and then a write must stay pending
  // rather than being taken on trust without bound.
  run(ioc, p.strand, [&]() -> awaitable<void> {
    net::steady_timer timer(p.strand);
    while (issued < 256 && !stalled) {
      ++issued;
      net::async_write(*p.stream, net::buffer(big), [&](boost::system::error_code ec, size_t n) {
        if (!ec) ++completed;
        written += n;
      });
      timer.expires_after(200ms);
      co_await timer.async_wait(as_tuple_awaitable);
      stalled = completed < issued;
    }
  }());
  ASSERT_TRUE(stalled) << "wrote " << written << " bytes to a peer that never read";
  EXPECT_LT(written, 256u << 20);

  // Once the peer reads, the held write completes and every byte arrives.
  std::vector<char> sink(1 << 20);
  const size_t total = written + big.size();
  size_t drained = 0;
  std::function<void()> drain = [&] {
    p.peer.async_read_some(net::buffer(sink), [&](boost::system::error_code ec, size_t n) {
      drained += n;
      if (!ec && drained < total) drain();
    });
  };
  drain();
  ioc.run_for(5s);
  EXPECT_EQ(drained, total);
  EXPECT_EQ(written, total) << "the held write never completed";
}

TEST(BatchingStreamTest, AppendedBytesKeepTheirPlaceAndAreCountedUntilSent) {
  net::io_context ioc;
  Pair p(ioc);
  // Appended frames between copied and referenced writes, the first one
  // taken whole into an empty batch, the next ones after other bytes.
  const std::string a = pattern(50, 'a'), b = pattern(BatchingStream::kCopyLimit * 3, 'b'),
                    c = pattern(700, 'c'), d = pattern(20, 'd'), e = pattern(5000, 'e');
  const std::string expected = a + b + c + d + e + a;
  std::string received(expected.size(), '\0');
  net::async_read(p.peer, net::buffer(received), [](boost::system::error_code ec, size_t) {
    EXPECT_FALSE(ec) << ec.message();
  });
  run(ioc, p.strand, [&]() -> awaitable<void> {
    p.stream->append(std::string(a));
    EXPECT_EQ(p.stream->unsent(), a.size());
    std::optional<boost::system::error_code> referenced;
    net::async_write(*p.stream, net::buffer(b), [&](boost::system::error_code ec, size_t) { referenced = ec; });
    p.stream->append(std::string(c));
    auto [ec1, n1] = co_await net::async_write(*p.stream, net::buffer(d), as_tuple_awaitable);
    EXPECT_FALSE(ec1);
    p.stream->append(std::string(e));
    p.stream->append(std::string(a));
    auto [fec] = co_await p.stream->async_flush(as_tuple_awaitable);
    EXPECT_FALSE(fec);
    EXPECT_TRUE(referenced.has_value()) << "a referenced write outlived its flush";
    if (referenced) {
      EXPECT_FALSE(*referenced);
    }
    EXPECT_EQ(p.stream->unsent(), 0u) << "bytes on the socket still counted as unsent";
  }());
  ioc.run_for(2s);
  EXPECT_TRUE(received == expected) << "appended bytes out of place";
}

// Bytes put into a pipe from a socket, as a stream's payload is, ready to
// be placed between other bytes. Returns the runs, as many as the socket's
// reads took.
std::vector<PipedRun> fillPipe(SplicePipe& pipe, tcp::socket& from, size_t size, size_t offset) {
  std::vector<PipedRun> runs;
  from.non_blocking(true);  // as a connection's socket is
  for (int turns = 0; size > 0; ++turns) {
    if (turns == 100000) {
      ADD_FAILURE() << "the pipe took no more; " << size << " bytes left";
      break;
    }
    const long n = pipe.fillFrom(from.native_handle(), size);
    if (n == -EAGAIN) {
      pollfd readable{from.native_handle(), POLLIN, 0};
      ::poll(&readable, 1, 1000);
      continue;
    }
    EXPECT_GT(n, 0) << "splice failed: " << -n;
    if (n <= 0) break;
    runs.push_back({offset, static_cast<size_t>(n)});
    size -= static_cast<size_t>(n);
  }
  return runs;
}

std::vector<PipedRun> pipeThrough(SplicePipe& pipe, Pair& source, const std::string& payload, size_t offset) {
  std::jthread writer([&] {
    boost::system::error_code ec;
    net::write(source.stream->next_layer(), net::buffer(payload), ec);
  });
  auto runs = fillPipe(pipe, source.peer, payload.size(), offset);
  size_t moved = 0;
  for (const auto& run : runs) moved += run.size;
  boost::system::error_code ignored;
  if (moved < payload.size()) source.peer.close(ignored);  // fails the writer instead of leaving it stuck
  return runs;
}

TEST(BatchingStreamTest, PipedBytesKeepTheirPlaceAmongOtherWrites) {
  net::io_context ioc;
  Pair p(ioc);
  Pair source(ioc);  // what the piped bytes are read from
  auto pipe = SplicePipe::open();
  ASSERT_TRUE(pipe);
  // Small socket buffers: the pipe must drain in several steps.
  p.stream->next_layer().set_option(net::socket_base::send_buffer_size(32 * 1024));
  p.peer.set_option(net::socket_base::receive_buffer_size(32 * 1024));
  // Piped runs of several sizes, alone and between appended frames, copied
  // and referenced writes; the big ones fill the socket, so the pipe drains
  // in steps as the peer reads.
  const std::string small = pattern(40, 'h'), big = pattern(BatchingStream::kCopyLimit * 3, 'r'),
                    piped1 = pattern(300, 'p'), piped2 = pattern(400 * 1024, 'q'),
                    piped3 = pattern(5, 's');
  const std::string expected = small + piped1 + small + big + small + piped2 + piped3 + small + big + piped1;
  std::string received(expected.size(), '\0');
  net::steady_timer later(ioc, 300ms);  // the peer starts late: the socket fills first
  later.async_wait([&](boost::system::error_code) {
    net::async_read(p.peer, net::buffer(received), [](boost::system::error_code ec, size_t) {
      EXPECT_FALSE(ec) << ec.message();
    });
  });
  // Writes the payload into the source socket, splices it into the pipe, and
  // returns the runs placing it at the end of `frames`.
  auto piped = [&](const std::string& payload, const std::string& frames) {
    return pipeThrough(*pipe, source, payload, frames.size());
  };
  std::optional<boost::system::error_code> referenced;
  run(ioc, p.strand, [&]() -> awaitable<void> {
    std::string frames = small;
    auto runs = piped(piped1, frames);
    frames += small;
    p.stream->append(std::move(frames), runs, pipe);
    auto [ec1, n1] = co_await net::async_write(*p.stream, net::buffer(big), as_tuple_awaitable);
    EXPECT_FALSE(ec1);
    frames = small;
    runs = piped(piped2, frames);
    for (auto& run : piped(piped3, frames)) runs.push_back(run);
    frames += small;
    p.stream->append(std::move(frames), runs, pipe);
    net::async_write(*p.stream, net::buffer(big), [&](boost::system::error_code ec, size_t) { referenced = ec; });
    p.stream->append(std::string(), piped(piped1, ""), pipe);
    EXPECT_EQ(p.stream->unsent(), expected.size() - 2 * small.size() - piped1.size() - big.size())
        << "piped bytes not counted as unsent";
    auto [fec] = co_await p.stream->async_flush(as_tuple_awaitable);
    EXPECT_FALSE(fec) << fec.message();
    EXPECT_TRUE(referenced.has_value() && !*referenced);
    EXPECT_EQ(p.stream->unsent(), 0u);
  }());
  ioc.run_for(2s);
  EXPECT_TRUE(received == expected) << "piped bytes out of place or lost";
}

// Under load the turns right after a write bring the writes of the other
// requests: those made in the turns that follow join its batch, and the
// peer gets them in one segment (one wake-up) instead of one each. The
// batch waits on past its three turns while every turn brings another
// write, but not for ever: with a write in every turn, the first batch has
// reached the peer twelve turns in. The writes made while it was on its
// way gather in the same way, instead of leaving a turn later.
TEST(BatchingStreamTest, WritesOfTheNextTurnsShareOneSegmentUpToALimit) {
  struct Case {
    size_t writes;  // one per turn
    size_t lookAt;  // the turn at which the peer's pending bytes are read (writes: after the last)
    uint32_t mostSegments;
  };
  for (const Case c : {Case{3, 3, 1}, Case{8, 8, 1}, Case{40, 13, 4}}) {
    SCOPED_TRACE(c.writes);
    net::io_context ioc;
    Pair p(ioc);
    std::vector<std::string> pieces;
    std::string expected;
    for (size_t i = 0; i < c.writes; ++i) {
      pieces.push_back(pattern(60 + i, static_cast<char>('a' + i % 26)));
      expected += pieces.back();
    }
    const uint32_t before = testing_support::segmentsIn(p.peer.native_handle());
    std::optional<int> pending;
    // Each write is made one turn after the one before it.
    std::function<void(size_t)> writeFrom = [&](size_t i) {
      if (i == c.lookAt) {
        int available = 0;
        ASSERT_EQ(::ioctl(p.peer.native_handle(), FIONREAD, &available), 0);
        pending = available;
      }
      if (i == pieces.size()) return;
      net::async_write(*p.stream, net::buffer(pieces[i]), [](boost::system::error_code ec, size_t) {
        EXPECT_FALSE(ec) << ec.message();
      });
      net::post(p.strand, [&, i] { writeFrom(i + 1); });
    };
    net::post(p.strand, [&] { writeFrom(0); });
    std::string received(expected.size(), '\0');
    net::async_read(p.peer, net::buffer(received), [](boost::system::error_code ec, size_t) {
      EXPECT_FALSE(ec) << ec.message();
    });
    ioc.run_for(2s);
    EXPECT_TRUE(received == expected) << "writes lost or out of order";
    ASSERT_TRUE(pending.has_value());
    if (c.lookAt == c.writes) {
      EXPECT_EQ(*pending, 0) << "the batch left while writes kept coming";
    } else {
      EXPECT_GT(*pending, 0) << "a batch kept waiting while writes kept coming";
    }
    EXPECT_LE(testing_support::segmentsIn(p.peer.native_handle()) - before, c.mostSegments)
        << "writes one turn apart left in batches of a turn or a few";
  }
}

// The wait is for small messages only: a batch that already holds enough
// for a write of its own (a bulk stream's pieces) leaves at the next turn,
// where a small one is still gathering.
TEST(BatchingStreamTest, OnlyABatchTooSmallForAWriteOfItsOwnWaits) {
  struct Case {
    size_t pieces;  // copied writes of the copy limit each, made in one turn
    bool outAfterOneTurn;
  };
  const size_t enough = BatchingStream::kEnoughToSend;
  const size_t piece = BatchingStream::kCopyLimit;
  for (const Case c : {Case{1, false}, Case{enough / piece - 1, false}, Case{enough / piece, true}}) {
    SCOPED_TRACE(c.pieces);
    net::io_context ioc;
    Pair p(ioc);
    const std::string data = pattern(piece, 'k');
    std::optional<int> pendingAfterOneTurn;
    net::post(p.strand, [&] {
      for (size_t i = 0; i < c.pieces; ++i) {
        net::async_write(*p.stream, net::buffer(data), [](boost::system::error_code ec, size_t) {
          EXPECT_FALSE(ec) << ec.message();
        });
      }
      // Queued behind the stream's first turn.
      net::post(p.strand, [&] {
        int available = 0;
        ASSERT_EQ(::ioctl(p.peer.native_handle(), FIONREAD, &available), 0);
        pendingAfterOneTurn = available;
      });
    });
    std::string received(c.pieces * piece, '\0');
    net::async_read(p.peer, net::buffer(received), [](boost::system::error_code ec, size_t) {
      EXPECT_FALSE(ec) << ec.message();
    });
    ioc.run_for(2s);
    ASSERT_TRUE(pendingAfterOneTurn.has_value());
    EXPECT_EQ(*pendingAfterOneTurn > 0, c.outAfterOneTurn) << *pendingAfterOneTurn << " bytes after one turn";
    std::string expected;
    for (size_t i = 0; i < c.pieces; ++i) expected += data;
    EXPECT_TRUE(received == expected) << "writes lost or out of order";
  }
}

TEST(BatchingStreamTest, ADeadPeerFailsHeldAndLaterWrites) {
  net::io_context ioc;
  Pair p(ioc);
  p.peer.set_option(net::socket_base::linger(true, 0));
  p.peer.close();  // reset: the next writes fail
  const std::string small = pattern(100, 's');
  std::vector<boost::system::error_code> errors;
  run(ioc, p.strand, [&]() -> awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      auto [ec, n] = co_await net::async_write(*p.stream, net::buffer(small), as_tuple_awaitable);
      auto [fec] = co_await p.stream->async_flush(as_tuple_awaitable);
      errors.push_back(ec ? ec : fec);
      if (errors.back()) break;
    }
    // Once failed, it stays failed, for writes and flushes alike.
    auto [ec, n] = co_await net::async_write(*p.stream, net::buffer(small), as_tuple_awaitable);
    EXPECT_TRUE(ec);
    EXPECT_EQ(n, 0u);
    auto [fec] = co_await p.stream->async_flush(as_tuple_awaitable);
    EXPECT_TRUE(fec);
  }());
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(errors.back()) << "writes to a reset peer kept succeeding";
}

TEST(BatchingStreamTest, DestroyedStreamFailsGatheredWritersInsteadOfForgettingThem) {
  net::io_context ioc;
  Pair p(ioc);
  const std::string big = pattern(BatchingStream::kCopyLimit * 4, 'z');
  std::optional<boost::system::error_code> result;
  net::post(p.strand, [&] {
    // Referenced, so it completes only with its batch: the stream goes away
    // before that batch starts.
    net::async_write(*p.stream, net::buffer(big), [&](boost::system::error_code ec, size_t) { result = ec; });
    p.stream.reset();
  });
  ioc.run_for(2s);
  ASSERT_TRUE(result.has_value()) << "the writer was never told";
  EXPECT_EQ(*result, net::error::operation_aborted);
}

}  // namespace
}  // namespace tunnel
