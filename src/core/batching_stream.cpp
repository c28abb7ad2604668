#include "core/batching_stream.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tunnel {
namespace {
constexpr std::size_t kKeptCopyRoom = 4096;
}  // namespace

// Kept apart from the stream so that a write in flight when the stream is
// destroyed still finds its bookkeeping when it completes.
struct BatchingStream::State : std::enable_shared_from_this<State> {
  struct Segment {
    const char* outside;  // null: `size` bytes at `offset` of the copied bytes
    std::size_t offset;
    std::size_t size;
  };
  struct Waiter {
    WriteHandler handler;
    std::size_t size;
  };
  // The batch being gathered, and the one on its way to the socket.
  struct Batch {
    std::string copied;
    std::vector<Segment> segments;
    std::vector<Waiter> writers;
    std::vector<FlushHandler> flushers;
    bool empty() const { return segments.empty(); }
  };

  State(executor_type ex, std::atomic<std::size_t>& unsent) : ex(std::move(ex)), unsent(&unsent) {}

  executor_type ex;
  std::atomic<std::size_t>* unsent;  // the stream's; null once it is gone
  std::size_t sendingBytes = 0;
  tcp::socket* next = nullptr;  // null once the stream is gone
  Batch gathering;
  Batch sending;
  std::vector<net::const_buffer> gather;
  bool inFlight = false;
  bool scheduled = false;
  boost::system::error_code failed;

  void schedule() {
    if (inFlight || scheduled || next == nullptr) return;
    scheduled = true;
    net::post(ex, [self = shared_from_this()] {
      self->scheduled = false;
      self->start();
    });
  }

  void start() {
    if (inFlight || gathering.empty() || next == nullptr) return;
    std::swap(gathering, sending);
    gathering.copied.clear();
    gathering.segments.clear();
    gather.clear();
    sendingBytes = 0;
    for (const auto& s : sending.segments) {
      const char* data = s.outside != nullptr ? s.outside : sending.copied.data() + s.offset;
      gather.emplace_back(data, s.size);
      sendingBytes += s.size;
    }
    inFlight = true;
    net::async_write(*next, gather, transfer_all_at_once, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      self->finished(ec);
    });
  }

  void finished(boost::system::error_code ec) {
    inFlight = false;
    if (unsent != nullptr) unsent->fetch_sub(sendingBytes, std::memory_order_relaxed);
    sendingBytes = 0;
    if (ec && !failed) failed = ec;
    if (next == nullptr && !failed) failed = net::error::operation_aborted;
    auto writers = std::move(sending.writers);
    auto flushers = std::move(sending.flushers);
    sending.writers.clear();
    sending.flushers.clear();
    if (failed) {
      // Nothing gathered can reach the peer any more.
      for (auto& w : gathering.writers) writers.push_back(std::move(w));
      for (auto& f : gathering.flushers) flushers.push_back(std::move(f));
      gathering.writers.clear();
      gathering.flushers.clear();
      gathering.segments.clear();
      gathering.copied.clear();
      if (unsent != nullptr) unsent->store(0, std::memory_order_relaxed);
    } else {
      // What was gathered meanwhile goes out now, in one write.
      start();
    }
    if (!inFlight && sending.copied.capacity() <= kKeptCopyRoom) {
      // A quiet connection keeps no copy room; a busy one reuses its own.
      std::string().swap(sending.copied);
      std::vector<net::const_buffer>().swap(gather);
    }
    // Every user of the stream runs on its strand, and so does this
    // completion: the handlers can run in place.
    for (auto& w : writers) std::move(w.handler)(failed, failed ? 0 : w.size);
    for (auto& f : flushers) std::move(f)(failed);
  }

  // For a completion decided inside the initiating call, which must not
  // run the handler itself.
  template <class Handler, class... Args>
  void completeLater(Handler handler, Args... args) {
    net::post(ex, [h = std::move(handler), args...]() mutable { std::move(h)(args...); });
  }

  // The stream is going away with nothing on its way to the socket: the
  // gathered writers learn it now rather than never.
  void abandon() {
    next = nullptr;
    unsent = nullptr;
    if (inFlight) return;  // finished() fails them
    failed = net::error::operation_aborted;
    for (auto& w : gathering.writers) completeLater(std::move(w.handler), failed, std::size_t{0});
    for (auto& f : gathering.flushers) completeLater(std::move(f), failed);
    gathering = Batch{};
  }
};

void BatchingStream::init() {
  state_ = std::make_shared<State>(next_.get_executor(), unsent_);
  state_->next = &next_;
  lifetime_ = std::make_shared<int>(0);
}

BatchingStream::~BatchingStream() { state_->abandon(); }

void BatchingStream::write(const std::vector<net::const_buffer>& pieces, WriteHandler handler) {
  State& s = *state_;
  if (s.failed) {
    s.completeLater(std::move(handler), s.failed, std::size_t{0});
    return;
  }
  std::size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  if (total == 0) {
    s.completeLater(std::move(handler), boost::system::error_code{}, std::size_t{0});
    return;
  }
  const bool copy = total <= kCopyLimit && s.gathering.copied.size() + total <= kHeldLimit;
  auto& batch = s.gathering;
  for (const auto& p : pieces) {
    if (p.size() == 0) continue;
    const char* data = static_cast<const char*>(p.data());
    if (!copy) {
      batch.segments.push_back({data, 0, p.size()});
      continue;
    }
    const std::size_t offset = batch.copied.size();
    batch.copied.append(data, p.size());
    if (!batch.segments.empty() && batch.segments.back().outside == nullptr) {
      batch.segments.back().size += p.size();  // contiguous with the copy before it
    } else {
      batch.segments.push_back({nullptr, offset, p.size()});
    }
  }
  unsent_.fetch_add(total, std::memory_order_relaxed);
  if (copy) {
    s.completeLater(std::move(handler), boost::system::error_code{}, total);
  } else {
    batch.writers.push_back({std::move(handler), total});
  }
  s.schedule();
}

void BatchingStream::append(std::string&& bytes) {
  State& s = *state_;
  if (s.failed || bytes.empty()) return;
  unsent_.fetch_add(bytes.size(), std::memory_order_relaxed);
  auto& batch = s.gathering;
  if (batch.copied.empty()) {
    // Usually the first thing gathered in this turn: taken without a copy.
    const std::size_t size = bytes.size();
    batch.copied = std::move(bytes);
    batch.segments.push_back({nullptr, 0, size});
  } else {
    const std::size_t offset = batch.copied.size();
    batch.copied.append(bytes);
    if (!batch.segments.empty() && batch.segments.back().outside == nullptr) {
      batch.segments.back().size += bytes.size();
    } else {
      batch.segments.push_back({nullptr, offset, bytes.size()});
    }
  }
  s.schedule();
}

void BatchingStream::flush(FlushHandler handler) {
  State& s = *state_;
  if (s.failed || (s.gathering.empty() && !s.inFlight)) {
    s.completeLater(std::move(handler), s.failed);
    return;
  }
  if (s.gathering.empty()) {
    s.sending.flushers.push_back(std::move(handler));
  } else {
    s.gathering.flushers.push_back(std::move(handler));
  }
}

void teardown(beast::role_type role, BatchingStream& stream, boost::system::error_code& ec) {
  beast::websocket::teardown(role, stream.next_layer(), ec);
}

}  // namespace tunnel
