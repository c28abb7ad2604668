// Process entry: configuration from the environment, the logger, the
// console page, signal handling, and the server's run.
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "app/routes.h"
#include "core/config.h"
#include "core/logger.h"
#include "core/network_threads.h"
#include "core/server.h"
#include "util/heap_tuning.h"
#include "util/usable_cores.h"

namespace tunnel {
extern const std::string_view kIndexHTML;
}

int main() {
  using namespace tunnel;
  tuneHeapForBulkBuffers();
  auto cfg = std::make_shared<const Config>(DefaultConfig());
  auto logger = std::make_shared<Logger>();
  logger->printf("Starting Tunnel Server (%s)...", implementationTag());
  std::string page(kIndexHTML);

  // A thread per four cores: a relayed byte crosses two connections'
  // strands, and when those run on different threads every hop is a
  // wake-up on another core. On two cores one thread moved TCP 2.5 times
  // faster than two (bench/RESULTS.md). With the peers on the same machine,
  // 100-byte answers through one tunnel cost the server 17 µs each on one
  // thread, 30 on two and 52 on four, at the same rate or less. More
  // threads paid off only with several busy tunnels and many cores: 4
  // tunnels on 8 cores carried 43,000 requests/s on one thread, 72,000 on
  // two, 56,000 on four; 8 tunnels on 15 cores 15 % more on four threads
  // than on two, at 40 % more CPU per request. The cores are those the
  // process may run on, not the machine's. TUNNEL_IO_THREADS overrides it
  // (1 to 16): the thread-sanitizer tests run several threads even on two
  // cores.
  unsigned threads = std::clamp(usableCores() / 4, 1u, 4u);
  if (const int64_t wanted = getEnvInt("TUNNEL_IO_THREADS", 0); wanted >= 1 && wanted <= 16) {
    threads = static_cast<unsigned>(wanted);
  }
  NetworkThreads network(threads);
  Server server(network.executor(), cfg, logger, std::move(page));

  auto control = connectionStrand(network.executor());
  net::steady_timer stopped(control, net::steady_timer::time_point::max());
  net::signal_set signals(control, SIGINT, SIGTERM);
  bool signalled = false;
  // Later signals stay subscribed and are swallowed, so a second Ctrl-C
  // does not cut the graceful stop short.
  std::function<void(const boost::system::error_code&, int)> onSignal =
      [&](const boost::system::error_code& ec, int sig) {
        if (ec) return;
        if (!signalled) {
          signalled = true;
          logger->printf("Received signal: %s, shutting down...",
                         sig == SIGINT ? "interrupt" : "terminated");
          stopped.cancel();
        }
        signals.async_wait(onSignal);
      };
  signals.async_wait(onSignal);

  std::promise<Status> done;
  net::co_spawn(control, server.Start(stopped), [&done](std::exception_ptr e, Status status) {
    if (e) status = Status::Error("unexpected failure");
    done.set_value(std::move(status));
  });

  network.start(logger);

  Status result = done.get_future().get();
  if (!result) logger->printf("Server stopped: %s", result.error());
  logger->print("Server exited.");
  std::fflush(stdout);
  // Tunnels, listeners and streams end with the process; nothing live is saved.
  std::_Exit(0);
}
