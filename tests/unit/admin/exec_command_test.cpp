// Starting outside tools: argument lists reach the program untouched (no
// shell), both output streams are captured in order, failures and the time
// limit are reported.
#include "admin/exec_command.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace tunnel {
namespace {

TEST(ExecCommand, ArgumentsReachTheProgramUntouched) {
  auto r = execCommand("printf", {"[%s]", "a b", "$(echo hi)", ";reboot", "*", "", "'q'"});
  ASSERT_TRUE(r.status.ok()) << r.status.error();
  EXPECT_EQ(r.output, "[a b][$(echo hi)][;reboot][*][]['q']");
}

TEST(ExecCommand, BothStreamsInTheOrderWritten) {
  const std::string script = "echo one; echo two >&2; echo three";
  auto r = execCommand("sh", {"-c", script});
  ASSERT_TRUE(r.status.ok()) << r.status.error();
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");

  ExecOptions stdoutOnly;
  stdoutOnly.captureStderr = false;
  auto out = execCommand("sh", {"-c", script}, stdoutOnly);
  EXPECT_EQ(out.output, "one\nthree\n");
}

TEST(ExecCommand, FailuresKeepTheOutput) {
  auto exit3 = execCommand("sh", {"-c", "echo partial; exit 3"});
  EXPECT_FALSE(exit3.status.ok());
  EXPECT_EQ(exit3.status.error(), "exit status 3");
  EXPECT_EQ(exit3.output, "partial\n");
  EXPECT_FALSE(exit3.timedOut);

  auto missing = execCommand("no-such-tool-anywhere", {"--version"});
  EXPECT_FALSE(missing.status.ok());
  EXPECT_EQ(missing.status.error(), "start no-such-tool-anywhere: no such file or directory");
  EXPECT_EQ(missing.output, "");

  auto killed = execCommand("sh", {"-c", "kill -9 $$"});
  EXPECT_EQ(killed.status.error(), "signal: killed");
}

TEST(ExecCommand, StandardInputIsEmpty) {
  ExecOptions guard;
  guard.timeLimit = std::chrono::seconds(20);
  auto r = execCommand("cat", {}, guard);
  EXPECT_TRUE(r.status.ok()) << r.status.error();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.output, "");
}

TEST(ExecCommand, TimeLimitStopsTheToolAndItsChildren) {
  ExecOptions limit;
  limit.timeLimit = std::chrono::milliseconds(300);
  // The sleep is a child of the shell and holds the output pipe open: only
  // signalling the whole group lets the call return.
  auto r = execCommand("sh", {"-c", "echo started; sleep 60; echo never"}, limit);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error(), "time limit of 300 ms exceeded");
  EXPECT_EQ(r.output, "started\n");
}

TEST(ExecCommand, LargeOutputIsReadWhole) {
  auto r = execCommand("sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' x"});
  ASSERT_TRUE(r.status.ok()) << r.status.error();
  EXPECT_EQ(r.output, std::string(300000, 'x'));
}

TEST(RunCommand, ResumesTheCallerWithTheResult) {
  boost::asio::io_context io;
  ExecResult got;
  bool done = false;
  // Built outside the coroutine: GCC 12 miscompiles braced lists inside one.
  std::vector<std::string> args{"-c", "echo async; exit 2"};
  auto task = [&]() -> awaitable<void> {
    got = co_await runCommand("sh", std::move(args));
    done = true;
  };
  net::co_spawn(io, task(), net::detached);
  io.run();
  ASSERT_TRUE(done);
  EXPECT_EQ(got.output, "async\n");
  EXPECT_EQ(got.status.error(), "exit status 2");
}

}  // namespace
}  // namespace tunnel
