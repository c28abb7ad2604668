// The two halves of per-stream flow control, usable from any executor.
//
// StreamBuffer holds one stream's data between the control channel's
// reader, which must never wait for a single stream, and the stream's own
// writer task. It is bounded in bytes. A peer that honours our window never
// fills it (tryPush); a peer that cannot be asked to wait (the base
// protocol) makes its reader wait for room (push), and a stream that stays
// full past a limit is given up alone.
//
// CreditGate is the sending side: a stream's task takes credit before it
// reads its source, and the peer's window updates give credit back.
//
// PieceRoom keeps the memory of written pieces for the next ones.
#pragma once

#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async_queue.h"
#include "core/metrics.h"
#include "core/net.h"

namespace tunnel {

namespace detail {

// One task waiting on a condition guarded by the owner's mutex; woken by
// cancelling its timer on its own executor (timers are not thread-safe).
// The waiting task must run on a strand (or a one-thread context): then the
// posted cancel cannot run between arm() and the start of the wait, so no
// wake-up is lost. Every connection and stream task here runs on one.
class Waiter {
public:
  // Called with the owner's mutex held; the caller then waits on timer().
  void arm(net::any_io_executor ex, std::chrono::steady_clock::time_point until) {
    if (!timer_) timer_ = std::make_shared<net::steady_timer>(ex);
    ex_ = ex;
    until_ = until;
    armed_ = true;
  }
  void disarm() { armed_ = false; }
  // With the owner's mutex held.
  void wake() {
    if (!armed_) return;
    armed_ = false;
    net::post(ex_, [t = timer_] { t->cancel(); });
  }
  awaitable<void> wait() {
    auto t = timer_;
    t->expires_at(until_);
    co_await t->async_wait(as_tuple_awaitable);
  }

private:
  std::shared_ptr<net::steady_timer> timer_;
  net::any_io_executor ex_;
  std::chrono::steady_clock::time_point until_;
  bool armed_ = false;
};

}  // namespace detail

// A queue between one producer task and one consumer task on any
// executors, bounded in items and in bytes (each item's weight is given by
// the producer). The producer may refuse to wait (tryPush) or wait for room
// up to a stall limit (push); the consumer waits with or without a limit.
template <class T>
class BoundedQueue {
public:
  enum class Push { kQueued, kFull, kStalled, kClosed };

  // With `oversizedAlone`, an item heavier than the whole byte bound is
  // still taken when the queue is empty (a base-protocol peer cannot split
  // what it already sent).
  BoundedQueue(size_t maxItems, size_t maxBytes, bool oversizedAlone)
      : maxItems_(maxItems), maxBytes_(maxBytes), oversizedAlone_(oversizedAlone) {}

  Push tryPush(T item, size_t bytes) {
    std::lock_guard lock(mu_);
    return pushLocked(item, bytes);
  }

  awaitable<Push> push(T item, size_t bytes, std::chrono::steady_clock::duration stallLimit) {
    auto until = std::chrono::steady_clock::now() + stallLimit;
    auto ex = co_await net::this_coro::executor;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        Push p = pushLocked(item, bytes);
        if (p != Push::kFull) {
          producer_.disarm();
          co_return p;
        }
        if (std::chrono::steady_clock::now() >= until) {
          producer_.disarm();
          co_return Push::kStalled;
        }
        producer_.arm(ex, until);
      }
      co_await producer_.wait();
    }
  }

  // The next item; kClosed once closed and drained (or aborted at once);
  // kTimeout when `until` passes first.
  awaitable<QueueStatus> pop(T& out, std::chrono::steady_clock::time_point until =
                                         std::chrono::steady_clock::time_point::max()) {
    auto ex = co_await net::this_coro::executor;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!items_.empty() && !aborted_) {
          out = std::move(items_.front().value);
          bytes_ -= items_.front().bytes;
          items_.pop_front();
          producer_.wake();
          consumer_.disarm();
          co_return QueueStatus::kItem;
        }
        if (closed_ || aborted_) {
          consumer_.disarm();
          co_return QueueStatus::kClosed;
        }
        if (std::chrono::steady_clock::now() >= until) {
          consumer_.disarm();
          co_return QueueStatus::kTimeout;
        }
        consumer_.arm(ex, until);
      }
      co_await consumer_.wait();
    }
  }

  // No more items will come; the consumer still gets what is queued.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    consumer_.wake();
    producer_.wake();
  }
  // Drops what is queued; the consumer and a waiting producer end now.
  void abort() {
    std::lock_guard lock(mu_);
    aborted_ = closed_ = true;
    items_.clear();
    bytes_ = 0;
    consumer_.wake();
    producer_.wake();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool aborted() const {
    std::lock_guard lock(mu_);
    return aborted_;
  }
  size_t bufferedBytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  // Whether a pop would return an item at once.
  bool hasItem() const {
    std::lock_guard lock(mu_);
    return !items_.empty() && !aborted_;
  }
  // Closed, with everything it held already taken.
  bool drained() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  size_t capacity() const { return maxBytes_; }

private:
  struct Entry {
    T value;
    size_t bytes;
  };

  Push pushLocked(T& item, size_t bytes) {
    if (closed_) return Push::kClosed;
    const bool alone = oversizedAlone_ && items_.empty();
    if (items_.size() >= maxItems_ || (!alone && bytes_ + bytes > maxBytes_)) return Push::kFull;
    bytes_ += bytes;
    items_.push_back(Entry{std::move(item), bytes});
    consumer_.wake();
    return Push::kQueued;
  }

  const size_t maxItems_;
  const size_t maxBytes_;
  const bool oversizedAlone_;
  mutable std::mutex mu_;
  // A list: an empty deque would hold over half a kilobyte for every
  // stream, idle ones included.
  std::list<Entry> items_;
  size_t bytes_ = 0;
  bool closed_ = false;
  bool aborted_ = false;
  detail::Waiter consumer_;
  detail::Waiter producer_;
};

// The memory of stream pieces that were written out, handed to the next
// pieces of any stream. A busy stream's pieces are a quarter megabyte each
// and up to a window of them wait at once: allocated fresh, each came from
// memory the allocator had just given back to the system, so every copy
// into it took page faults and missed the cache, and that cost more than the
// copy itself. The most recently written piece goes out first, while its
// lines are still cached. Bounded, so a burst does not keep its peak.
class PieceRoom {
public:
  // Pieces larger than this are left to the allocator.
  static constexpr size_t kLargestKept = size_t{1} << 20;

  explicit PieceRoom(size_t keptBytes) : keptBytes_(keptBytes) {}

  // The one room every stream of the process shares.
  static PieceRoom& shared() {
    static PieceRoom room(kSharedBytes);
    return room;
  }

  // An empty string holding room for `size` bytes, kept memory when some is.
  std::string take(size_t size) {
    std::string piece;
    {
      std::lock_guard lock(mu_);
      if (!kept_.empty()) {
        piece = std::move(kept_.back());
        kept_.pop_back();
        held_ -= piece.capacity();
      }
    }
    piece.clear();
    piece.reserve(size);
    return piece;
  }
  // A copy of `bytes` in kept memory.
  std::string copy(std::string_view bytes) {
    std::string piece = take(bytes.size());
    piece.assign(bytes);
    return piece;
  }
  // Gives a written piece's memory back.
  void give(std::string piece) {
    const size_t room = piece.capacity();
    if (room <= sizeof(std::string) || room > kLargestKept) return;  // inline or outsized
    std::lock_guard lock(mu_);
    if (held_ + room > keptBytes_) return;
    held_ += room;
    kept_.push_back(std::move(piece));
  }

  size_t keptBytes() const {
    std::lock_guard lock(mu_);
    return held_;
  }

private:
  // Enough for one stream at full speed to take all its pieces from here.
  static constexpr size_t kSharedBytes = size_t{8} << 20;

  const size_t keptBytes_;
  mutable std::mutex mu_;
  std::vector<std::string> kept_;
  size_t held_ = 0;
};

// The bytes of one stream, weighed by their size.
class StreamBuffer {
public:
  using Push = BoundedQueue<std::string>::Push;

  // Without `oversizedAlone` (a peer held to a window) a single piece
  // larger than the capacity never fits.
  explicit StreamBuffer(size_t capacity, bool oversizedAlone = true)
      : queue_(SIZE_MAX, capacity, oversizedAlone) {}

  // Queues `data` if it fits; kFull otherwise (nothing queued).
  Push tryPush(std::string data) {
    const size_t n = data.size();
    return queue_.tryPush(std::move(data), n);
  }
  // Queues a copy of `data`, made in kept memory, if it fits.
  Push tryPush(std::string_view data) { return tryPush(PieceRoom::shared().copy(data)); }
  // Queues `data`, waiting for room up to `stallLimit`.
  awaitable<Push> push(std::string data, std::chrono::steady_clock::duration stallLimit) {
    const size_t n = data.size();
    return queue_.push(std::move(data), n, stallLimit);
  }
  awaitable<Push> push(std::string_view data, std::chrono::steady_clock::duration stallLimit) {
    return push(PieceRoom::shared().copy(data), stallLimit);
  }
  // The next piece, or nullopt once closed and drained (or aborted). A
  // piece that was written out goes back with recycle().
  awaitable<std::optional<std::string>> pop() {
    std::string out;
    if (co_await queue_.pop(out) != QueueStatus::kItem) co_return std::nullopt;
    co_return out;
  }
  static void recycle(std::string piece) { PieceRoom::shared().give(std::move(piece)); }
  void close() { queue_.close(); }
  void abort() { queue_.abort(); }
  bool aborted() const { return queue_.aborted(); }
  bool hasPiece() const { return queue_.hasItem(); }
  // Nothing left to pop, and nothing more will come.
  bool drained() const { return queue_.drained(); }
  size_t bufferedBytes() const { return queue_.bufferedBytes(); }
  size_t capacity() const { return queue_.capacity(); }

private:
  BoundedQueue<std::string> queue_;
};

class CreditGate {
public:
  // `waits`, when given, counts each time a taker finds no credit left.
  explicit CreditGate(uint64_t initial, EventCounter* waits = nullptr) : credit_(initial), waits_(waits) {}

  // Takes up to `want` bytes of credit, waiting while there is none; 0 once
  // the gate is closed.
  awaitable<uint64_t> acquire(uint64_t want) {
    auto ex = co_await net::this_coro::executor;
    bool waited = false;  // a wake-up without credit is still the same wait
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) {
          waiter_.disarm();
          co_return 0;
        }
        if (credit_ > 0) {
          uint64_t got = std::min(want, credit_);
          credit_ -= got;
          waiter_.disarm();
          co_return got;
        }
        waiter_.arm(ex, std::chrono::steady_clock::time_point::max());
      }
      if (waits_ != nullptr && !waited) waits_->add();
      waited = true;
      co_await waiter_.wait();
    }
  }

  // Takes up to `want` bytes of credit that are there now; 0 when none are
  // (or the gate is closed), without waiting.
  uint64_t tryAcquire(uint64_t want) {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    const uint64_t got = std::min(want, credit_);
    credit_ -= got;
    return got;
  }

  // Gives back credit taken but not used.
  void refund(uint64_t n) { grant(n); }
  // True when acquire would wait now: a taker lets go of what it holds
  // for the next read (its buffer) before it waits, maybe for long.
  bool exhausted() {
    std::lock_guard lock(mu_);
    return credit_ == 0 && !closed_;
  }

  void grant(uint64_t n) {
    std::lock_guard lock(mu_);
    credit_ += n;
    waiter_.wake();
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiter_.wake();
  }

private:
  std::mutex mu_;
  uint64_t credit_;
  bool closed_ = false;
  detail::Waiter waiter_;
  EventCounter* const waits_;
};

// The receiving side's bookkeeping of what it has written out and not yet
// granted back: an update is due once a quarter of the window is written.
class WindowReturn {
public:
  explicit WindowReturn(uint64_t window) : threshold_(std::max<uint64_t>(window / 4, 1)) {}
  // The bytes to grant now (0: not yet).
  // Whether writing `n` more would make an update due.
  bool dueAfter(uint64_t n) const { return pending_ + n >= threshold_; }
  uint64_t written(uint64_t n) {
    pending_ += n;
    if (pending_ < threshold_) return 0;
    uint64_t out = pending_;
    pending_ = 0;
    return out;
  }

private:
  uint64_t threshold_;
  uint64_t pending_ = 0;
};

}  // namespace tunnel
