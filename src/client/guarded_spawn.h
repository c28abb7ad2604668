// Starting a task nobody awaits. With `net::detached`, an exception that
// escapes the task is dropped without a word, leaving its request
// unanswered or its stream open; here it ends the task with a line for the
// user. The bounds on what comes from outside are
// what keeps tasks from throwing; this is for whatever they missed.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "client/console.h"
#include "core/net.h"

namespace tunnel::client {

inline void reportTaskFailure(const std::string& what, std::exception_ptr e) {
  if (!e) return;
  std::string text = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text = ex.what();
  } catch (...) {
  }
  say("{} ended on an unexpected error: {}", what, text);
}

template <class Executor>
void spawnGuarded(Executor ex, awaitable<void> task, std::string what) {
  net::co_spawn(std::move(ex), std::move(task),
                [what = std::move(what)](std::exception_ptr e) { reportTaskFailure(what, e); });
}

}  // namespace tunnel::client
