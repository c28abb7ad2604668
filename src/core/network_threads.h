// The server's network threads: a context of its own for each, or one
// context for a single thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>

#include <memory>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "core/net.h"

namespace tunnel {

// With several threads sharing one context, every handler posted from one
// connection's strand to another's went through the context's one queue and
// woke some other thread for it; with a context per thread a handler stays
// on the thread that runs its connection, and only a hand-over between two
// connections on different threads costs a wake-up. A connection runs on one
// thread's context at a time (the next in turn from connectionStrand, or
// beside the tunnel it serves), so its handlers run one at a time without a
// strand.
//
// Declares itself to connectionStrand at construction: one per process,
// made before any task starts.
class NetworkThreads {
public:
  explicit NetworkThreads(unsigned count);
  NetworkThreads(const NetworkThreads&) = delete;
  NetworkThreads& operator=(const NetworkThreads&) = delete;
  // Stops every context and joins its thread (the server itself ends with
  // the process instead).
  ~NetworkThreads();

  // Where the server's own tasks run.
  net::any_io_executor executor() { return contexts_.front()->get_executor(); }

  // A thread for each context, each running until the process ends.
  void start(const LoggerPtr& log);

private:
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keepRunning_;
  std::vector<std::thread> threads_;
};

}  // namespace tunnel
