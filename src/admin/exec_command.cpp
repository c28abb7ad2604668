#include "admin/exec_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace tunnel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollStep = std::chrono::milliseconds(50);
// How long a tool may take to stop after SIGTERM before it gets SIGKILL.
constexpr auto kTerminateGrace = std::chrono::seconds(5);

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    std::string text = name != nullptr ? name : fmt::format("signal {}", WTERMSIG(status));
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return fmt::format("wait status {}", status);
}

// Releases the spawn attributes and file actions however spawning ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

void signalTool(pid_t pid, int sig) {
  ::kill(-pid, sig);  // the tool's own process group, helpers included
  ::kill(pid, sig);
}

// Reads what is available without blocking; false once the pipe is at its end.
bool drain(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

ExecResult execCommand(const std::string& program, const std::vector<std::string>& args,
                       const ExecOptions& options) {
  ExecResult result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.status = Status::Error(fmt::format("start {}: pipe: {}", program, errnoText(errno)));
    return result;
  }
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int spawned = 0;
  {
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 1);
    if (options.captureStderr) {
      posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // Its own process group, so a time-out reaches the tool's helpers too;
    // default signal handling and mask, whatever the server changed for itself.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(&setup.attr,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    spawned = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  }
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    result.status = Status::Error(fmt::format("start {}: {}", program, errnoText(spawned)));
    return result;
  }

  const auto deadline = Clock::now() + options.timeLimit;
  auto killAt = Clock::time_point::max();
  bool open = true;
  int status = 0;
  int waitError = 0;
  for (;;) {
    if (open) {
      pollfd p{fds[0], POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(kPollStep.count()));
      open = drain(fds[0], result.output);
    } else {
      std::this_thread::sleep_for(kPollStep);
    }
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0 && errno != EINTR) waitError = errno;
    if (r == pid || waitError != 0) break;
    auto now = Clock::now();
    if (!result.timedOut && now >= deadline) {
      result.timedOut = true;
      signalTool(pid, SIGTERM);
      killAt = now + kTerminateGrace;
    } else if (result.timedOut && now >= killAt) {
      signalTool(pid, SIGKILL);
      killAt = Clock::time_point::max();
    }
  }
  // What the tool wrote before it exited is still in the pipe; a helper it
  // left behind may keep the pipe open, so only what is there now is taken.
  if (open) drain(fds[0], result.output);
  ::close(fds[0]);

  if (result.timedOut) {
    result.status = Status::Error(fmt::format(
        "time limit of {} ms exceeded", options.timeLimit.count()));
  } else if (waitError != 0) {
    result.status = Status::Error(fmt::format("wait {}: {}", program, errnoText(waitError)));
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    result.status = Status::Error(exitText(status));
  }
  return result;
}

awaitable<ExecResult> runCommand(std::string program, std::vector<std::string> args, ExecOptions options) {
  auto ex = co_await net::this_coro::executor;
  auto initiate = [ex](auto handler, std::string prog, std::vector<std::string> argv, ExecOptions opts) {
    // The thread counts as work of the context until post() has returned:
    // the posted result may resume the caller, and the context be run out
    // and destroyed, while post() is still waking one of its threads.
    std::thread([handler = std::move(handler), work = net::make_work_guard(ex), prog = std::move(prog),
                 argv = std::move(argv), opts]() mutable {
      ExecResult result = execCommand(prog, argv, opts);
      net::post(work.get_executor(), [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
      work.reset();
    }).detach();
  };
  co_return co_await net::async_initiate<decltype(use_awaitable), void(ExecResult)>(
      initiate, use_awaitable, std::move(program), std::move(args), options);
}

}  // namespace tunnel
