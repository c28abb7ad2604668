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

  // A thread per two cores, at most two. Each thread runs a context of its
  // own (NetworkThreads), and a request whose public connection and tunnel
  // run on two threads costs a hand-over each way, so a connection runs on
  // its tunnel's thread: a tunnel's own ports from their accept, a caller of
  // the path relay or of a host name from its first request on (it begins on
  // the thread that accepted it and moves once that request has named the
  // tunnel). With the peers on the same 4 cores, two threads then carried
  // one tunnel's 100-byte answers as fast as one thread at the same server
  // CPU per request (16 to 17 µs, 27 to 28 with a new connection each), and
  // four tunnels 14 to 29 % faster. On 2 cores two threads are no faster for
  // one tunnel. Four threads never beat two: 4 tunnels on 8 cores and 8 on
  // 15 cores both went slower, at 35 to 50 % more CPU per request
  // (bench/RESULTS.md has the tables). The cores are those the process may
  // run on, not the machine's. TUNNEL_IO_THREADS overrides it (1 to 16): the
  // thread-sanitizer tests run several threads even on two cores.
  unsigned threads = std::clamp(usableCores() / 2, 1u, 2u);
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
