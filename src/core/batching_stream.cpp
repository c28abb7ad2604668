#include "core/batching_stream.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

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
    bool piped = false;  // `size` bytes from the pipe instead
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
    // Names `size` copied bytes at `offset`, which follow the bytes copied
    // before them: a copied segment just before grows instead.
    void addCopied(std::size_t offset, std::size_t size) {
      if (size == 0) return;
      if (!segments.empty() && segments.back().outside == nullptr && !segments.back().piped) {
        segments.back().size += size;
      } else {
        segments.push_back({nullptr, offset, size});
      }
    }
  };

  State(executor_type ex, std::atomic<std::size_t>& unsent) : ex(std::move(ex)), unsent(&unsent) {}

  executor_type ex;
  std::atomic<std::size_t>* unsent;  // the stream's; null once it is gone
  std::size_t sendingBytes = 0;
  tcp::socket* next = nullptr;  // null once the stream is gone
  Batch gathering;
  Batch sending;
  std::vector<net::const_buffer> gather;
  std::shared_ptr<SplicePipe> pipe;
  bool inFlight = false;
  bool scheduled = false;
  boost::system::error_code failed;

  // A batch waits three turns of the loop before it leaves, unless it
  // already holds enough to fill a write of its own. Under load every turn
  // runs the handlers of one poll of the sockets, and the other requests'
  // messages they make join the batch: each write saved is a wake-up of the
  // peer saved (measured: 5 % less CPU per relayed small request, 5 % more
  // of them per second on two cores). An idle connection pays two empty
  // polls, about a microsecond, per message.
  //
  // While the turns keep bringing messages it waits on, up to twelve in
  // all: a turn that added nothing says the poll found no more work, and
  // the batch leaves. (Side by side, 100-byte answers on two cores, 6
  // rounds: 2 % more per second through the path relay, moleway 6 % less
  // CPU per request; through a range port, 4 rounds, 7 % more, about what
  // rounds of one build vary by here. One or four callers at a time: no
  // change, as no turn adds anything there.)
  static constexpr int kTurnsToWait = 3;
  static constexpr int kMostTurnsToWait = 12;
  int turnsWaited = 0;
  std::size_t sizeAtLastTurn = 0;

  std::size_t unsentNow() const { return unsent == nullptr ? 0 : unsent->load(std::memory_order_relaxed); }

  void schedule() {
    if (inFlight || scheduled || next == nullptr) return;
    scheduled = true;
    turnsWaited = 0;
    sizeAtLastTurn = unsentNow();
    waitOneTurn();
  }

  void waitOneTurn() {
    net::post(ex, [self = shared_from_this()] { self->turnPassed(); });
  }

  void turnPassed() {
    // A waiting batch is never in flight, so what the stream has not sent
    // yet is what this batch holds.
    const std::size_t size = unsentNow();
    const bool enough = unsent == nullptr || size >= kEnoughToSend;
    const bool grew = size != sizeAtLastTurn;
    sizeAtLastTurn = size;
    ++turnsWaited;
    const bool waitMore = turnsWaited < kTurnsToWait || (grew && turnsWaited < kMostTurnsToWait);
    if (waitMore && !enough && next != nullptr) return waitOneTurn();
    scheduled = false;
    start();
  }

  void start() {
    if (inFlight || gathering.empty() || next == nullptr) return;
    std::swap(gathering, sending);
    gathering.copied.clear();
    gathering.segments.clear();
    sendingBytes = 0;
    bool piped = false;
    for (const auto& s : sending.segments) {
      sendingBytes += s.size;
      piped = piped || s.piped;
    }
    inFlight = true;
    if (piped) {
      sendFrom(0);
      return;
    }
    gather.clear();
    for (const auto& s : sending.segments) gather.emplace_back(segmentData(s), s.size);
    net::async_write(*next, gather, transfer_all_at_once, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      self->finished(ec);
    });
  }

  const char* segmentData(const Segment& s) const {
    return s.outside != nullptr ? s.outside : sending.copied.data() + s.offset;
  }

  // A batch with piped bytes goes out in turns: the bytes up to the next
  // piped run in one write, then the run straight from the pipe.
  void sendFrom(std::size_t index) {
    if (next == nullptr) return finished(net::error::operation_aborted);
    gather.clear();
    const auto& segments = sending.segments;
    while (index < segments.size() && !segments[index].piped) {
      gather.emplace_back(segmentData(segments[index]), segments[index].size);
      ++index;
    }
    const std::size_t pipedSize = index < segments.size() ? segments[index].size : 0;
    if (gather.empty()) return drainPipe(index, pipedSize);
    // Usually the socket takes these bytes (a frame's header, the small
    // frames gathered before it) at once. Told that more follows, it sends
    // them together with the piped payload instead of as a packet of their
    // own; and no round through the event loop is spent.
    boost::system::error_code ec;
    std::size_t sent = sendNow(index < segments.size(), ec);
    if (ec) return finished(ec);
    while (!gather.empty() && sent >= gather.front().size()) {
      sent -= gather.front().size();
      gather.erase(gather.begin());
    }
    if (gather.empty()) return drainPipe(index, pipedSize);
    gather.front() += sent;
    net::async_write(*next, gather, transfer_all_at_once,
                     [self = shared_from_this(), index, pipedSize](boost::system::error_code ec, std::size_t) {
                       if (ec) return self->finished(ec);
                       self->drainPipe(index, pipedSize);
                     });
  }

  // One non-blocking send of `gather`; what the socket took (0 when full).
  std::size_t sendNow(bool more, boost::system::error_code& ec) {
    if (gather.size() > 64) return 0;  // rare; the library's write copes
    iovec iov[64];
    for (std::size_t i = 0; i < gather.size(); ++i) {
      iov[i].iov_base = const_cast<void*>(gather[i].data());
      iov[i].iov_len = gather[i].size();
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = gather.size();
    for (;;) {
      const ssize_t n = ::sendmsg(next->native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  void drainPipe(std::size_t index, std::size_t remaining) {
    const auto& segments = sending.segments;
    for (;;) {
      if (index == segments.size()) return finished({});
      if (next == nullptr) return finished(net::error::operation_aborted);
      if (!segments[index].piped) return sendFrom(index);
      while (remaining > 0) {
        const long n = pipe->drainTo(next->native_handle(), remaining);
        if (n > 0) {
          remaining -= static_cast<std::size_t>(n);
        } else if (n == -EAGAIN) {
          next->async_wait(tcp::socket::wait_write,
                           [self = shared_from_this(), index, remaining](boost::system::error_code ec) {
                             if (ec) return self->finished(ec);
                             self->drainPipe(index, remaining);
                           });
          return;
        } else if (n != -EINTR) {
          // 0 would mean the pipe lost bytes it was said to hold.
          return finished(n == 0 ? net::error::make_error_code(net::error::broken_pipe)
                                 : boost::system::error_code(static_cast<int>(-n), boost::system::system_category()));
        }
      }
      ++index;
      if (index < segments.size()) remaining = segments[index].size;
    }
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
    } else if (!gathering.empty()) {
      // What was gathered meanwhile waits its turns like any batch, unless
      // it already fills a write of its own. Under load a write completes
      // in the turn after it left, and going at once made every batch but
      // the first one turn deep. (Side by side on two cores, 100-byte
      // answers, 6 rounds: through the path relay 33,281 -> 36,824 req/s,
      // server 14.7 -> 13.2 and moleway 14.9 -> 14.0 µs per request;
      // through a range port 36,813 -> 38,386 req/s, within the noise, at
      // 5 % less CPU in each process. One or four callers, 1 MiB answers
      // and TCP streams: no change.)
      if (unsentNow() < kEnoughToSend) {
        schedule();
      } else {
        start();
      }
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
    batch.addCopied(offset, p.size());
  }
  unsent_.fetch_add(total, std::memory_order_relaxed);
  if (copy) {
    s.completeLater(std::move(handler), boost::system::error_code{}, total);
  } else {
    batch.writers.push_back({std::move(handler), total});
  }
  s.schedule();
}

void BatchingStream::append(std::string&& bytes) { append(std::move(bytes), {}, nullptr); }

void BatchingStream::append(std::string&& bytes, const std::vector<PipedRun>& piped,
                            std::shared_ptr<SplicePipe> pipe) {
  State& s = *state_;
  if (s.failed || (bytes.empty() && piped.empty())) return;
  if (pipe && !s.pipe) {
    // A splice into a blocking socket would wait for room in the kernel,
    // stalling every connection on this thread.
    int on = 1;
    ::ioctl(next_.native_handle(), FIONBIO, &on);
  }
  if (pipe) s.pipe = std::move(pipe);
  std::size_t total = bytes.size();
  for (const auto& run : piped) total += run.size;
  unsent_.fetch_add(total, std::memory_order_relaxed);
  auto& batch = s.gathering;
  const std::size_t base = batch.copied.size();
  if (batch.copied.empty()) {
    // Usually the first thing gathered in this turn: taken without a copy.
    batch.copied = std::move(bytes);
  } else {
    batch.copied.append(bytes);
  }
  std::size_t done = 0;
  for (const auto& run : piped) {
    batch.addCopied(base + done, run.offset - done);
    batch.segments.push_back({nullptr, 0, run.size, true});
    done = run.offset;
  }
  batch.addCopied(base + done, batch.copied.size() - base - done);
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
