// The data of one stream between the WebSocket's reader (producer) and the
// stream's writer to its local end (consumer), which run on different
// strands. Each side parks on a timer of its own strand; the other side
// wakes it by posting a cancel to that strand, which cannot overtake the
// park itself.
//
// Bounded in bytes. Under flow control the server never sends more than our
// window, so a piece that does not fit is the server's fault and is refused
// (tryPush). A base-protocol server cannot be asked to wait: its reader
// waits for room instead (push), but only so long, since every other stream
// on the connection waits with it.
#pragma once

#include <boost/asio/post.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/net.h"
#include "core/stream_flow.h"

namespace tunnel::client {

class StreamOutbox {
public:
  enum class Push { kQueued, kFull, kStalled, kEnded };

  explicit StreamOutbox(size_t capacity) : capacity_(capacity) {}

  // Queues a copy of `bytes` if it fits in what is left of the capacity;
  // kFull otherwise, with nothing queued.
  Push tryPush(std::string_view bytes) {
    if (auto refused = refusal(bytes.size())) return *refused;
    // Copied without the lock: the consumer goes on meanwhile.
    std::string piece = PieceRoom::shared().copy(bytes);
    std::lock_guard lock(mu_);
    if (auto refused = refusalLocked(piece.size())) {
      PieceRoom::shared().give(std::move(piece));
      return *refused;
    }
    queueLocked(std::move(piece));
    return Push::kQueued;
  }

  // Queues a copy of `bytes`, waiting for room as long as the consumer keeps
  // taking pieces at least every `stallLimit`; kStalled when it took none
  // for that long. A piece larger than the capacity is taken once the
  // queue is empty.
  awaitable<Push> push(std::string_view bytes, std::chrono::steady_clock::duration stallLimit) {
    auto ex = co_await net::this_coro::executor;
    auto until = std::chrono::steady_clock::now() + stallLimit;
    std::string piece = PieceRoom::shared().copy(bytes);
    for (;;) {
      std::shared_ptr<net::steady_timer> timer;
      {
        std::lock_guard lock(mu_);
        if (ended_) co_return Push::kEnded;
        if (bytes_ == 0 || bytes_ + piece.size() <= capacity_) {
          queueLocked(std::move(piece));
          co_return Push::kQueued;
        }
        // Progress, not room, is what the limit measures: a slow consumer
        // that keeps taking is not stalled.
        if (taken_ != takenAtPark_) {
          takenAtPark_ = taken_;
          until = std::chrono::steady_clock::now() + stallLimit;
        } else if (std::chrono::steady_clock::now() >= until) {
          co_return Push::kStalled;
        }
        timer = park(producer_, ex, until);
      }
      co_await timer->async_wait(as_tuple_awaitable);
    }
  }

  // The next piece; nullopt once ended (after the queue drained, when the
  // end was not an abort).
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
          ++taken_;
          wake(producer_);
          co_return out;
        }
        if (ended_) co_return std::nullopt;
        timer = park(consumer_, ex, net::steady_timer::time_point::max());
      }
      co_await timer->async_wait(as_tuple_awaitable);
    }
  }

  // A written piece's room, kept for the next pieces.
  void recycle(std::string piece) { PieceRoom::shared().give(std::move(piece)); }

  // No more pieces are taken; with `abort` those queued are dropped too.
  void end(bool abort) {
    std::lock_guard lock(mu_);
    ended_ = true;
    aborted_ = aborted_ || abort;
    if (aborted_) {
      items_.clear();
      bytes_ = 0;
    }
    wake(producer_);
    wake(consumer_);
  }

  size_t bufferedBytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  // Nothing queued, and not ended.
  bool idle() const {
    std::lock_guard lock(mu_);
    return items_.empty() && !ended_;
  }
  // Ended with its pieces dropped.
  bool aborted() const {
    std::lock_guard lock(mu_);
    return aborted_;
  }

private:
  struct Parked {
    net::any_io_executor ex;
    std::shared_ptr<net::steady_timer> timer;
  };

  std::optional<Push> refusal(size_t size) const {
    std::lock_guard lock(mu_);
    return refusalLocked(size);
  }
  std::optional<Push> refusalLocked(size_t size) const {
    if (ended_) return Push::kEnded;
    if (bytes_ + size > capacity_) return Push::kFull;
    return std::nullopt;
  }

  void queueLocked(std::string piece) {
    bytes_ += piece.size();
    items_.push_back(std::move(piece));
    wake(consumer_);
  }

  static std::shared_ptr<net::steady_timer> park(std::optional<Parked>& slot, net::any_io_executor ex,
                                                 net::steady_timer::time_point until) {
    auto timer = std::make_shared<net::steady_timer>(ex, until);
    slot = Parked{ex, timer};
    return timer;
  }

  static void wake(std::optional<Parked>& slot) {
    if (!slot) return;
    net::post(slot->ex, [t = slot->timer] { t->cancel(); });
    slot.reset();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  // A list: an empty deque would hold over half a kilobyte for every
  // stream, idle ones included.
  std::list<std::string> items_;
  size_t bytes_ = 0;
  uint64_t taken_ = 0;        // pieces the consumer took, ever
  uint64_t takenAtPark_ = 0;  // as the producer last saw it
  bool ended_ = false;
  bool aborted_ = false;
  std::optional<Parked> producer_;
  std::optional<Parked> consumer_;
};

}  // namespace tunnel::client
