/*
 * Checks how a wait status becomes a task's exit result, using statuses from children that really
 * ended rather than hand-made numbers. A normal exit keeps its code with signal 0, and a death by
 * signal N gives code 128 + N.
 */
#include "lxc/exit_status.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace lxc {
namespace {

// A real wait status: a child that runs body and is reaped here.
template <typename Body>
int realWaitStatus(Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    // _exit skips the exit handlers and stream buffers copied from the test process, which must
    // not run twice.
    _exit(0);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

TEST(ExitStatusTest, MapsRealWaitStatuses) {
  struct Case {
    const char* name;
    int status;
    int64_t exitCode;
    int64_t signal;
  };
  const Case cases[] = {
      {"exit 0", realWaitStatus([] { _exit(0); }), 0, 0},
      {"exit 3", realWaitStatus([] { _exit(3); }), 3, 0},
      {"exit 255", realWaitStatus([] { _exit(255); }), 255, 0},
      {"SIGKILL", realWaitStatus([] { ::kill(getpid(), SIGKILL); }), 137, 9},
      {"SIGTERM", realWaitStatus([] { ::kill(getpid(), SIGTERM); }), 143, 15},
      {"SIGSEGV", realWaitStatus([] {
         // Restores the default action, since the child inherits any handler installed in the
         // parent.
         signal(SIGSEGV, SIG_DFL);
         ::raise(SIGSEGV);
       }),
       128 + SIGSEGV, SIGSEGV},
  };
  for (const Case& c : cases) {
    drivers::ExitResult r = exitResultFromWaitStatus(c.status);
    EXPECT_EQ(r.ExitCode, c.exitCode) << c.name;
    EXPECT_EQ(r.Signal, c.signal) << c.name;
    EXPECT_FALSE(r.OOMKilled) << c.name;
    EXPECT_TRUE(r.Err.ok()) << c.name;
  }
}

TEST(ExitStatusTest, StopReportIsNoExit) {
  // 0x137f: stopped by SIGSTOP, as waitpid with WUNTRACED reports it.
  drivers::ExitResult r = exitResultFromWaitStatus(0x137f);
  // The status is neither an exit nor a death by signal, so both fields stay 0.
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Signal, 0);
}

}  // namespace
}  // namespace lxc
