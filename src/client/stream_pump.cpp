#include "client/stream_pump.h"

#include <boost/asio/post.hpp>

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "client/console.h"
#include "client/guarded_spawn.h"
#include "control/wire_format.h"

namespace tunnel::client {

// The frames of one stream between the WebSocket's reader (producer) and the
// local end's writer (consumer), which run on different strands. Each side
// parks on a timer of its own strand; the other side wakes it by posting a
// cancel to that strand, which cannot overtake the park itself.
class StreamPump::Outbox {
public:
  explicit Outbox(size_t limit) : limit_(limit) {}

  awaitable<bool> push(std::string_view bytes) {
    auto ex = co_await net::this_coro::executor;
    for (;;) {
      std::shared_ptr<net::steady_timer> timer;
      {
        std::lock_guard lock(mu_);
        if (ended_) co_return false;
        if (bytes_ < limit_) {
          bytes_ += bytes.size();
          // Into the room of a piece already written when there is one: a
          // fresh quarter-megabyte block per frame costs page faults.
          std::string piece;
          if (!spare_.empty()) {
            piece = std::move(spare_.back());
            spare_.pop_back();
          }
          piece.assign(bytes);
          items_.push_back(std::move(piece));
          wake(consumer_);
          co_return true;
        }
        timer = park(producer_, ex);
      }
      co_await timer->async_wait(as_tuple_awaitable);
    }
  }

  // The next piece; nullopt once ended (after the queue drained, when the
  // end was a finish).
  awaitable<std::optional<std::string>> pop() {
    auto ex = co_await net::this_coro::executor;
    for (;;) {
      std::shared_ptr<net::steady_timer> timer;
      {
        std::lock_guard lock(mu_);
        if (!items_.empty() && !aborted_) {
          std::string out = std::move(items_.front());
          items_.pop_front();
          bytes_ -= out.size();
          wake(producer_);
          co_return out;
        }
        if (ended_) co_return std::nullopt;
        timer = park(consumer_, ex);
      }
      co_await timer->async_wait(as_tuple_awaitable);
    }
  }

  // A written piece's room, kept for the next pieces.
  void recycle(std::string piece) {
    std::lock_guard lock(mu_);
    if (spare_.size() < kSpares) spare_.push_back(std::move(piece));
  }

  void end(bool abort) {
    std::lock_guard lock(mu_);
    ended_ = true;
    aborted_ = aborted_ || abort;
    wake(producer_);
    wake(consumer_);
  }

private:
  struct Parked {
    net::any_io_executor ex;
    std::shared_ptr<net::steady_timer> timer;
  };

  static std::shared_ptr<net::steady_timer> park(std::optional<Parked>& slot, net::any_io_executor ex) {
    auto timer = std::make_shared<net::steady_timer>(ex, net::steady_timer::time_point::max());
    slot = Parked{ex, timer};
    return timer;
  }

  static void wake(std::optional<Parked>& slot) {
    if (!slot) return;
    net::post(slot->ex, [t = slot->timer] { t->cancel(); });
    slot.reset();
  }

  static constexpr size_t kSpares = 2;
  const size_t limit_;
  std::mutex mu_;
  std::deque<std::string> items_;
  std::vector<std::string> spare_;
  size_t bytes_ = 0;
  bool ended_ = false;
  bool aborted_ = false;
  std::optional<Parked> producer_;
  std::optional<Parked> consumer_;
};

StreamPump::StreamPump(std::unique_ptr<LocalEnd> local, std::shared_ptr<WsClient> ws,
                       std::string streamId, std::string endMessage,
                       std::function<void(StreamPump&)> onDone)
    : local_(std::move(local)),
      ws_(std::move(ws)),
      streamId_(std::move(streamId)),
      header_(wire::frameHeader(streamId_)),
      endMessage_(std::move(endMessage)),
      onDone_(std::move(onDone)),
      outbox_(std::make_unique<Outbox>(kQueueLimitBytes)) {}

StreamPump::~StreamPump() = default;

void StreamPump::start() {
  net::dispatch(local_->executor(), [self = shared_from_this()] {
    self->running_ = 2;
    spawnGuarded(self->local_->executor(), self->contained(true), "A stream");
    spawnGuarded(self->local_->executor(), self->contained(false), "A stream");
  });
}

awaitable<bool> StreamPump::deliver(std::string_view bytes) {
  co_return co_await outbox_->push(bytes);
}

void StreamPump::finish() {
  remoteEnded_ = true;
  outbox_->end(false);
}

void StreamPump::abort() {
  remoteEnded_ = true;
  outbox_->end(true);
  net::dispatch(local_->executor(), [self = shared_from_this()] { self->closeLocal(); });
}

awaitable<void> StreamPump::contained(bool outward) {
  auto self = shared_from_this();
  std::string failure;
  try {
    if (outward) {
      co_await pumpOut();
    } else {
      co_await pumpIn();
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) co_return;
  // Ends the stream both ways, as a direction that stopped would, so that
  // neither end waits for it.
  say("Stream {} ended on an unexpected error: {}", shown(streamId_, 64), failure);
  outbox_->end(true);
  closeLocal();
  if (!remoteEnded_.exchange(true)) co_await ws_->write(false, endMessage_);
  directionDone();
}

awaitable<void> StreamPump::pumpOut() {
  auto self = shared_from_this();
  auto buffer = std::make_unique<char[]>(kReadBufferBytes);
  for (;;) {
    auto [ec, n] = co_await local_->readSome(net::buffer(buffer.get(), kReadBufferBytes));
    if (ec || n == 0) break;
    // Awaiting the write is the back-pressure: the next read waits until
    // the server has taken this frame.
    auto wec = co_await ws_->write(true, header_, std::string_view(buffer.get(), n));
    if (wec) {
      remoteEnded_ = true;  // nobody is left to tell
      break;
    }
  }
  if (!remoteEnded_.exchange(true)) {
    co_await ws_->write(false, endMessage_);
  }
  // What the far side sent before it learnt of the end is still written;
  // the writer closes the local end when the queue is empty.
  outbox_->end(false);
  directionDone();
}

awaitable<void> StreamPump::pumpIn() {
  auto self = shared_from_this();
  for (;;) {
    auto piece = co_await outbox_->pop();
    if (!piece) break;
    auto ec = co_await local_->writeAll(net::buffer(*piece));
    if (ec) {
      outbox_->end(true);
      break;
    }
    outbox_->recycle(std::move(*piece));
  }
  // Also ends the reader, which then reports the end unless the far side
  // ended first.
  closeLocal();
  directionDone();
}

void StreamPump::closeLocal() { local_->close(); }

void StreamPump::directionDone() {
  if (--running_ > 0) return;
  if (onDone_) {
    auto done = std::move(onDone_);
    done(*this);
  }
}

}  // namespace tunnel::client
