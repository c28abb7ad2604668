// moleway: the tunnel client. Publishes local services through a tunnel
// server, or ('moleway connect') reaches a port of a published machine.
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "client/console.h"
#include "client/options.h"
#include "client/publisher.h"
#include "client/visitor.h"
#include "client/ws_client.h"
#include "util/heap_tuning.h"

namespace {

// After a signal the run gets this long to say goodbye to the server.
constexpr auto kStopGrace = std::chrono::seconds(3);

std::optional<std::string> fromEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tunnel;
  using namespace tunnel::client;
  tuneHeapForBulkBuffers();
  // Writes to a closed pipe (a --stdio peer that went away) must fail, not
  // kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parseOptions(args, fromEnvironment);
  if (!parsed) {
    std::fprintf(stderr, "moleway: %s\nTry 'moleway --help'.\n", parsed.error().c_str());
    return 2;
  }
  const Options& opts = *parsed;
  if (opts.command == Command::kHelp || opts.command == Command::kVisitHelp) {
    const std::string text = opts.command == Command::kHelp ? helpText() : visitHelpText();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }

  // One thread: every message crosses the control connection, and a second
  // thread only added cross-core wake-ups to each hop (it halved TCP
  // throughput on two cores). It runs every handler and starts every socket
  // operation (the resolver's own thread only posts its result), so the
  // reactor's per-socket locks guard nothing here, and no connection needs
  // a strand.
  constexpr unsigned threads = 1;
  net::io_context ioc(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
  if (threads == 1) declareContextOnOneThread();
  std::function<void()> stop;
  std::function<awaitable<int>()> run;
  if (opts.command == Command::kPublish) {
    auto publisher = std::make_shared<Publisher>(ioc.get_executor(), opts.publish);
    stop = [publisher] { publisher->stop(); };
    run = [publisher] { return publisher->run(); };
  } else {
    auto visitor = std::make_shared<Visitor>(ioc.get_executor(), opts.visit);
    stop = [visitor] { visitor->stop(); };
    run = [visitor] { return visitor->run(); };
  }

  std::promise<int> done;
  bool finished = false;
  auto control = connectionStrand(ioc.get_executor());
  // On the control strand, like both of its callers.
  auto finish = [&](int status) {
    if (finished) return;
    finished = true;
    done.set_value(status);
  };
  net::signal_set signals(control, SIGINT, SIGTERM);
  net::steady_timer grace(control);
  bool signalled = false;
  // Later signals stay subscribed and are swallowed while the first one's
  // goodbye runs; the grace timer ends a goodbye that hangs.
  std::function<void(const boost::system::error_code&, int)> onSignal =
      [&](const boost::system::error_code& ec, int) {
        if (ec) return;
        if (!signalled) {
          signalled = true;
          stop();
          grace.expires_after(kStopGrace);
          grace.async_wait([&finish](const boost::system::error_code& ec) {
            if (!ec) finish(0);
          });
        }
        signals.async_wait(onSignal);
      };
  signals.async_wait(onSignal);

  net::co_spawn(control, run(), [&](std::exception_ptr e, int status) {
    if (e) {
      say("moleway stopped on an unexpected error");
      status = 1;
    }
    grace.cancel();
    finish(status);
  });

  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back([&ioc] {
      // A completion handler that throws leaves run(), which may be called
      // again: that costs the one operation, not the process. Tasks catch
      // their own; this is for plain handlers.
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          say("An operation ended on an unexpected error: {}", e.what());
        } catch (...) {
          say("An operation ended on an unexpected error");
        }
      }
    });
  }

  const int status = done.get_future().get();
  std::fflush(stdout);
  std::fflush(stderr);
  // Streams and requests still in flight end with the process.
  std::_Exit(status);
}
