#include "core/network_threads.h"

#include "core/spawn.h"

namespace tunnel {

NetworkThreads::NetworkThreads(unsigned count) {
  if (count < 1) count = 1;
  for (unsigned i = 0; i < count; ++i) {
    // Concurrency hint 1: each context runs on its thread alone, so a
    // posted handler never needs another thread woken for it.
    contexts_.push_back(std::make_unique<net::io_context>(1));
    keepRunning_.push_back(net::make_work_guard(*contexts_.back()));
  }
  if (count == 1) {
    declareContextOnOneThread();
  } else {
    std::vector<net::io_context*> all;
    for (auto& ctx : contexts_) all.push_back(ctx.get());
    declareContextPerThread(all);
  }
}

NetworkThreads::~NetworkThreads() {
  keepRunning_.clear();
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_) t.join();
  declareContextPerThread({});
  gContextOnOneThread.store(false, std::memory_order_relaxed);
}

void NetworkThreads::start(const LoggerPtr& log) {
  for (auto& ctx : contexts_) threads_.emplace_back([ctx = ctx.get(), log] { runContained(*ctx, log); });
}

}  // namespace tunnel
