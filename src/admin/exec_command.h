// Starting the outside tools of the certificate renewal: always with an
// argument list, never through a shell, so a value such as a domain can only
// ever be one argument. Every run has a time limit, so a tool that hangs
// cannot hold a request (and its thread) forever.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/net.h"
#include "util/result.h"

namespace tunnel {

struct ExecOptions {
  // Standard error joins standard output in the order written; when false
  // it is discarded.
  bool captureStderr = true;
  // Past it the tool's process group gets SIGTERM, and SIGKILL a few seconds
  // later if it is still there.
  std::chrono::milliseconds timeLimit = std::chrono::minutes(10);
};

struct ExecResult {
  std::string output;
  // An error when the program could not be started, exited with a non-zero
  // status, was killed, or ran out of time.
  Status status;
  bool timedOut = false;
};

// Runs `program` (looked up in PATH when it has no slash) with `args` and
// the server's environment and working directory; standard input is empty.
// Blocks until the program has exited.
ExecResult execCommand(const std::string& program, const std::vector<std::string>& args,
                       const ExecOptions& options = {});

// execCommand on a thread of its own: a renewal can take minutes and must
// hold neither a network thread nor a worker of the store.
awaitable<ExecResult> runCommand(std::string program, std::vector<std::string> args,
                                 ExecOptions options = {});

}  // namespace tunnel
