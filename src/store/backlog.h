// Writes that record what has already happened (a tunnel went on or off
// line, the traffic it carried, its log rows) cannot be refused the way an
// admin request can: nobody is waiting for an answer, and a row not written
// is gone for good. When the file cannot take them for a while (its disk is
// full, another process holds it locked) they are kept here and written
// later, in the order they happened: while any are kept, newer ones queue
// behind them rather than overtake them.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "util/result.h"

namespace tunnel::store {

class Db;

class Backlog {
 public:
  using Write = std::function<Status(Db&)>;

  // Writes kept at most; beyond, a record is lost (and said so) rather than
  // memory growing for as long as the trouble lasts.
  static constexpr size_t kDefaultLimit = 10000;

  explicit Backlog(size_t limit = kDefaultLimit) : limit_(limit) {}
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  struct Submitted {
    bool written = false;
    // Not written yet, kept for later.
    bool kept = false;
    // Kept, and nobody is retrying yet: the caller is to start the retries
    // (drain, then keepRetrying, until that says no).
    bool startRetries = false;
    // Why it was not written now, when it was tried ("" when it only
    // queued behind earlier ones); for a record neither written nor kept,
    // why it is lost.
    std::string error;
    size_t waiting = 0;  // kept writes, this one included
  };

  // Writes `write` now unless earlier ones are waiting; keeps it when the
  // failure is one that passes.
  Submitted submit(Db& db, Write write);

  struct Drained {
    size_t written = 0;
    size_t left = 0;
    // Dropped for a failure that will not pass; the first one's reason.
    size_t dropped = 0;
    std::string error;
  };

  // Writes kept records in order, stopping at the first that still fails.
  Drained drain(Db& db);

  // Asked by the retrier after each drain: true while records are left;
  // false once none are, which ends its turn (the next kept record starts
  // a new one).
  bool keepRetrying();

  size_t size() const;

 private:
  const size_t limit_;
  mutable std::mutex mu_;  // guards pending_ and retrying_
  std::deque<Write> pending_;
  bool retrying_ = false;
  // Held while anything of this backlog is being written, so that records
  // reach the file in the order they were submitted.
  std::mutex writeMu_;
};

}  // namespace tunnel::store
