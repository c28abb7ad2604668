// Starting a connection's or a stream's task so that what it throws is
// seen. With `net::detached` an escaping exception is dropped without a
// word, leaving its connection unanswered and uncleaned; here it ends the
// task with a log line. An exception thrown inside a library's completion
// handler (rather than in our coroutine) leaves io_context::run() instead,
// which would end the process: runContained() below catches those.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "core/logger.h"
#include "core/net.h"

namespace tunnel {

// Logs "%s ended by an unexpected error: %s" with `what` and the exception's
// text. A null logger keeps the task's end silent but still contained.
inline void logTaskFailure(const LoggerPtr& log, const std::string& what, std::exception_ptr e) {
  if (!e || !log) return;
  std::string text = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text = ex.what();
  } catch (...) {
  }
  log->printf("%s ended by an unexpected error: %s", what, text);
}

template <class Executor>
void spawnGuarded(Executor ex, awaitable<void> task, LoggerPtr log, std::string what) {
  net::co_spawn(std::move(ex), std::move(task),
                [log = std::move(log), what = std::move(what)](std::exception_ptr e) {
                  logTaskFailure(log, what, e);
                });
}

// Runs an io_context until it stops. Asio lets run() be called again after
// a handler threw, so an error that escaped some completion handler costs
// that operation, not the process.
inline void runContained(net::io_context& ioc, const LoggerPtr& log) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
      logTaskFailure(log, "network thread handler", std::current_exception());
    }
  }
}

}  // namespace tunnel
