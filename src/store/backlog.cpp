#include "store/backlog.h"

#include "store/db.h"

namespace tunnel::store {

Backlog::Submitted Backlog::submit(Db& db, Write write) {
  Submitted out;
  // With mu_ held: the write waits in line, and the first one kept starts
  // the retries.
  auto keep = [&] {
    pending_.push_back(std::move(write));
    out.kept = true;
    out.startRetries = !retrying_;
    retrying_ = true;
  };
  // Queues behind kept records; the caller must not wait for a write in
  // progress only to be queued afterwards.
  auto queueBehind = [&]() -> bool {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return false;
    if (pending_.size() >= limit_) {
      out.error = "too many writes waiting";
    } else {
      keep();
    }
    out.waiting = pending_.size();
    return true;
  };
  if (queueBehind()) return out;
  std::lock_guard writing(writeMu_);
  if (queueBehind()) return out;

  Status status = write(db);
  if (status.ok()) {
    out.written = true;
    return out;
  }
  out.error = status.error();
  if (!isPassingFailure(lastFailureCode())) return out;
  std::lock_guard lock(mu_);
  // Nothing was kept when this write began and nothing can have been since
  // (the others wait for writeMu_), so it goes first.
  keep();
  out.waiting = pending_.size();
  return out;
}

Backlog::Drained Backlog::drain(Db& db) {
  Drained out;
  std::lock_guard writing(writeMu_);
  for (;;) {
    Write* next = nullptr;
    {
      std::lock_guard lock(mu_);
      if (pending_.empty()) break;
      // Only a drain removes records, and drains take turns under writeMu_,
      // so the front stays in place while it is written.
      next = &pending_.front();
    }
    Status status = (*next)(db);
    bool passing = !status.ok() && isPassingFailure(lastFailureCode());
    if (passing) break;
    std::lock_guard lock(mu_);
    pending_.pop_front();
    if (status.ok()) {
      ++out.written;
    } else {
      if (out.dropped++ == 0) out.error = status.error();
    }
  }
  out.left = size();
  return out;
}

bool Backlog::keepRetrying() {
  std::lock_guard lock(mu_);
  if (!pending_.empty()) return true;
  retrying_ = false;
  return false;
}

size_t Backlog::size() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

}  // namespace tunnel::store
