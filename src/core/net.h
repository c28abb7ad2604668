// Namespace aliases and the few Asio/Beast types every networking unit uses.
// Asio and Beast are compiled once (asio_impl.cpp); this header pulls in
// declarations only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/empty_body.hpp>

#include <unistd.h>

#include <atomic>
#include <optional>
#include <vector>

namespace tunnel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

template <class T = void>
using awaitable = net::awaitable<T>;

inline constexpr auto use_awaitable = net::use_awaitable;
inline constexpr auto as_tuple_awaitable = net::as_tuple(net::use_awaitable);

// Set once, before any task starts, by a program whose context runs on one
// thread. Its handlers then run one at a time whatever executor they are
// given, and a strand would only add its queue, its lock and the reference
// counts of its every copy to each step.
inline std::atomic<bool> gContextOnOneThread{false};
inline void declareContextOnOneThread() { gContextOnOneThread.store(true, std::memory_order_relaxed); }

// Set once, before any task starts, by a program that runs a context per
// thread (NetworkThreads): the contexts new connections are spread over.
// Cleared only when they are gone.
struct ContextsPerThread {
  std::vector<net::io_context*> contexts;
  std::atomic<unsigned> next{0};
};
inline ContextsPerThread gContextsPerThread;
inline std::atomic<bool> gHasContextsPerThread{false};
inline void declareContextPerThread(const std::vector<net::io_context*>& contexts) {
  gHasContextsPerThread.store(false, std::memory_order_relaxed);
  gContextsPerThread.contexts = contexts;
  gHasContextsPerThread.store(!contexts.empty(), std::memory_order_release);
}

// Where one connection's handlers run one at a time: the next thread's own
// context in a program with a context per thread, the context's own
// executor in one that declared it runs on one thread, a new strand
// otherwise. A strand over the io_context's own executor fits inside
// any_io_executor; one over the type-erased executor does not, and every
// copy of it (each pending operation keeps one) would cost a heap
// allocation.
inline net::any_io_executor connectionStrand(const net::any_io_executor& ex) {
  if (gHasContextsPerThread.load(std::memory_order_acquire)) {
    auto& pool = gContextsPerThread;
    const unsigned turn = pool.next.fetch_add(1, std::memory_order_relaxed);
    return pool.contexts[turn % pool.contexts.size()]->get_executor();
  }
  const auto* io = ex.target<net::io_context::executor_type>();
  if (io && gContextOnOneThread.load(std::memory_order_relaxed)) return ex;
  if (io) return net::make_strand(*io);
  return net::make_strand(ex);
}

// The thread a new long-lived connection that serves many others (a
// tunnel's or a visitor's control channel) is handed to: each thread's
// context in turn, counted apart from every other placement so that these
// are spread evenly whatever else is placed between them. Null without a
// context per thread.
inline net::any_io_executor nextThreadForChannel() {
  static std::atomic<unsigned> turn{0};
  if (!gHasContextsPerThread.load(std::memory_order_acquire)) return {};
  auto& pool = gContextsPerThread;
  return pool.contexts[turn.fetch_add(1, std::memory_order_relaxed) % pool.contexts.size()]->get_executor();
}

// Where a new connection that works mostly with the one on `ex` should run:
// on the same thread, in a program with a context per thread, so that
// nothing passed between the two wakes another thread; elsewhere wherever
// connectionStrand(fallback) puts it.
inline net::any_io_executor sameThreadAs(const net::any_io_executor& ex, const net::any_io_executor& fallback) {
  if (gHasContextsPerThread.load(std::memory_order_acquire)) {
    if (const auto* io = ex.target<net::io_context::executor_type>()) return *io;
  }
  return connectionStrand(fallback);
}

// The thread's context a connection now on `here` would move to, to run
// beside the one on `near`; null when it runs there already or when the
// program has no context per thread (a strand cannot be moved off).
inline net::any_io_executor threadToJoin(const net::any_io_executor& here, const net::any_io_executor& near) {
  if (!gHasContextsPerThread.load(std::memory_order_acquire)) return {};
  const auto* from = here.target<net::io_context::executor_type>();
  const auto* to = near.target<net::io_context::executor_type>();
  if (from == nullptr || to == nullptr || &from->context() == &to->context()) return {};
  return *to;
}

// The same connection on the context `to`, usually another thread's: its
// socket leaves the reactor of the one it was on and joins that of `to`
// (which takes descriptors from any thread), with whatever it had received
// still to be read. None when that fails: a socket that could not be let go
// of stays where it was, one that could not join `to` is closed.
inline std::optional<tcp::socket> moveSocket(tcp::socket& socket, const net::any_io_executor& to, tcp protocol) {
  boost::system::error_code ec;
  const auto fd = socket.release(ec);
  if (ec) return std::nullopt;
  tcp::socket moved(to);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return moved;
}

// Whether the calling handler runs on `ex` (a strand, or the bare context),
// so that work meant for it can be done in place instead of handed over.
inline bool runningIn(const net::any_io_executor& ex) {
  if (const auto* s = ex.target<net::strand<net::io_context::executor_type>>()) return s->running_in_this_thread();
  if (const auto* io = ex.target<net::io_context::executor_type>()) return io->running_in_this_thread();
  return false;
}

// A completion condition for net::async_write that hands the socket all
// that is left in one call. The library's default stops each call at
// 64 KiB, so a quarter-megabyte buffer cost four system calls where the
// kernel takes it in one whenever its send buffer has room.
struct TransferAllAtOnce {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : std::size_t{64} << 20;
  }
};
inline constexpr TransferAllAtOnce transfer_all_at_once{};

// A socket whose writes are marked as followed by more (MSG_MORE): a tail
// short of a full segment stays in the kernel until the connection's
// shutdown and leaves with its FIN, one segment and one wake-up of the peer
// instead of two. Only for the last bytes on a connection, with the
// shutdown following at once: nothing else sends that tail.
class WritesBeforeTheEnd {
public:
  using executor_type = tcp::socket::executor_type;
  explicit WritesBeforeTheEnd(tcp::socket& socket) : socket_(socket) {}
  executor_type get_executor() { return socket_.get_executor(); }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_send(buffers, MSG_MORE, std::forward<Token>(token));
  }

private:
  tcp::socket& socket_;
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

}  // namespace tunnel
