#include "control/session_records.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "core/spawn.h"

namespace tunnel {
namespace {

using std::chrono::seconds;

// Soon after the trouble ends, without trying a locked file (each try holds
// a store worker for the busy timeout) more than every few seconds.
constexpr auto kFirstRetry = seconds(1);
constexpr auto kLongestRetry = seconds(8);

store::Backlog::Drained writeKept(store::Db& db) { return db.backlog().drain(db); }

// One at a time (the backlog hands out the turn); ends when nothing is kept.
awaitable<void> retryKeptRecords(Server& server) {
  auto delay = std::chrono::steady_clock::duration(kFirstRetry);
  size_t written = 0;
  for (;;) {
    net::steady_timer timer(server.ex, delay);
    co_await timer.async_wait(as_tuple_awaitable);
    try {
      store::Backlog::Drained drained = co_await server.store(&writeKept);
      written += drained.written;
      if (drained.dropped > 0) {
        server.log->printf("Store: %d kept writes dropped, they cannot succeed: %s", drained.dropped,
                           drained.error);
      }
      if (!server.dbs->backlog().keepRetrying()) break;
      delay = drained.written > 0 ? std::chrono::steady_clock::duration(kFirstRetry)
                                  : std::min<std::chrono::steady_clock::duration>(delay * 2, kLongestRetry);
    } catch (...) {
      // The turn must not be lost with the task, or kept records would
      // wait for a retrier that never comes.
      logTaskFailure(server.log, "Store retries", std::current_exception());
      delay = kLongestRetry;
    }
  }
  if (written > 0) server.log->printf("Store: %d delayed %s stored", written, written == 1 ? "write" : "writes");
}

}  // namespace

void noteRecord(Server& server, const store::Recorded& recorded) {
  const auto& outcome = recorded.outcome;
  if (outcome.written) return;
  if (!outcome.kept) {
    server.log->printf("Store: %s is lost: %s", recorded.what, outcome.error);
    return;
  }
  if (!outcome.error.empty()) {
    server.log->printf("Store: cannot write %s now (%s); kept to write later", recorded.what, outcome.error);
  } else {
    server.log->printf("Store: %s kept to write later, behind %d earlier", recorded.what, outcome.waiting - 1);
  }
  if (outcome.startRetries) spawnGuarded(server.ex, retryKeptRecords(server), server.log, "Store retries");
}

}  // namespace tunnel
