// The file-descriptor output: closed readers, full pipes, replaced standard
// streams, close-on-exec.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "logging/logger.h"

namespace logging {
namespace {

// Owns both ends of a pipe for the length of a test; -1 marks an end that is already closed, and
// the destructor skips it.
struct Pipe {
  int r = -1, w = -1;
  Pipe() { EXPECT_EQ(pipe2(&r, O_CLOEXEC), 0); }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  // Leaves the write end without a reader, so the next write fails with EPIPE and raises SIGPIPE.
  // Resetting r matters: the number may be handed out again at once, and the destructor would then
  // close somebody else's descriptor.
  void CloseRead() {
    close(r);
    r = -1;
  }
};

// JSON lines let the tests tell a whole line from a cut one just by parsing it.
LoggerPtr JSONTo(std::shared_ptr<Output> out) {
  LoggerOptions o;
  o.output = std::move(out);
  o.JSONFormat = true;
  return New(o);
}

// Everything readable now, without waiting for more.
std::string ReadAvailable(int fd) {
  std::string data;
  char buf[65536];
  while (true) {
    struct pollfd p = {fd, POLLIN, 0};
    // A zero timeout makes poll answer at once. Without this check the read below would block on
    // an empty pipe whose write end is still open, as it is in these tests.
    if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// A signal shows as pending only while it is blocked; an unblocked SIGPIPE would be delivered
// instead and not be seen here.
bool SigpipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

TEST(FdOutputTest, ClosedReaderDoesNotEndTheProcess) {
  // In a child, so that a fault ends the child and not the test binary.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // An ignored SIGPIPE is inherited through fork, and with it the writes would merely fail with
    // EPIPE and the test would prove nothing.
    signal(SIGPIPE, SIG_DFL);
    int fds[2];
    if (pipe(fds) != 0) _exit(3);
    close(fds[0]);
    auto logger = JSONTo(FdOutput(fds[1]));
    for (int i = 0; i < 100; ++i) logger->Info("into the void", {"i", i});
    logger->Info("big", {"v", std::string(100000, 'x')});
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run and be flushed a second time.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FdOutputTest, SigpipeIsConsumedAndTheMaskRestored) {
  signal(SIGPIPE, SIG_DFL);
  Pipe p;
  p.CloseRead();
  auto logger = JSONTo(FdOutput(p.w));
  sigset_t before, after;
  // With a null new set the call changes nothing and just reports the current mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  logger->Error("lost");
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
  // Both ways of leaking the signal are covered: unblocked, it would have ended the process when
  // the mask came back; blocked, it would still be pending here.
  EXPECT_FALSE(SigpipePending());
}

TEST(FdOutputTest, ForeignPendingSigpipeIsLeftAlone) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // Blocked before it is raised, so that the SIGPIPE sent to this thread stays pending instead of
  // ending the process.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  pthread_kill(pthread_self(), SIGPIPE);
  ASSERT_TRUE(SigpipePending());
  Pipe p;
  p.CloseRead();
  // This write raises SIGPIPE again, but ordinary signals do not queue, so the two merge into one.
  // The output can therefore leave the earlier signal in place only by noticing it before it
  // writes.
  JSONTo(FdOutput(p.w))->Error("lost");
  EXPECT_TRUE(SigpipePending());
  const struct timespec no_wait = {0, 0};
  // Takes the signal off before the old mask returns, since unblocking it while pending would
  // deliver it.
  EXPECT_EQ(sigtimedwait(&pipe_set, nullptr, &no_wait), SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

TEST(FdOutputTest, FullNonBlockingPipeDropsTheRestAndTheNextLineIsWhole) {
  Pipe p;
  ASSERT_GE(fcntl(p.w, F_SETPIPE_SZ, 4096), 4096);
  // The kernel rounds the requested size up to whole pages, so the real capacity is read back and
  // the line length derived from it.
  const int capacity = fcntl(p.w, F_GETPIPE_SZ);
  ASSERT_EQ(fcntl(p.w, F_SETFL, fcntl(p.w, F_GETFL) | O_NONBLOCK), 0);
  auto logger = JSONTo(FdOutput(p.w));
  // Longer than the pipe holds: part of it goes out, the rest is dropped
  // after a bounded wait, since nobody reads.
  logger->Info("too long", {"v", std::string(static_cast<size_t>(capacity) * 2, 'x')});
  std::string data = ReadAvailable(p.r);
  EXPECT_GT(data.size(), 0u);
  EXPECT_LT(data.size(), static_cast<size_t>(capacity) * 2);
  logger->Info("next");
  // Added to the cut line's text on purpose: the check below needs to see how the two lines join.
  data += ReadAvailable(p.r);
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back(), '\n');
  data.pop_back();
  // With the final newline gone, the text after the last remaining one is the last line. Had the
  // cut line not been closed by a newline, this would be "...xxx{...}" and would not parse.
  const std::string last = data.substr(data.rfind('\n') + 1);
  EXPECT_EQ(nlohmann::json::parse(last)["@message"], "next");
}

TEST(FdOutputTest, AnUnreadBlockingPipeHoldsUpNoCallerAndLinesFlowOnceItIsRead) {
  // In a child, so that a writer that blocks is ended from here.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fds[2];
    if (pipe(fds) != 0) _exit(3);
    if (fcntl(fds[1], F_SETPIPE_SZ, 4096) < 4096) _exit(3);
    auto logger = JSONTo(FdOutput(fds[1]));
    // Far more than the pipe holds, and nobody reads.
    for (int i = 0; i < 200; ++i) logger->Info("unread", {"i", i, "v", std::string(100, 'x')});
    // The pipe itself keeps its mode for everyone else who holds it.
    if (fcntl(fds[1], F_GETFL) & O_NONBLOCK) _exit(4);
    // What did get in are whole lines.
    const std::string kept = ReadAvailable(fds[0]);
    if (kept.empty() || kept.back() != '\n') _exit(5);
    size_t start = 0;
    while (start < kept.size()) {
      // A newline is sure to be found, because the text was checked above to end in one.
      const size_t nl = kept.find('\n', start);
      if (nlohmann::json::parse(kept.substr(start, nl - start), nullptr, false).is_discarded()) {
        _exit(6);
      }
      start = nl + 1;
    }
    // Once read again, lines get through again.
    logger->Info("again");
    // The pipe was drained before, so this must be the one new line; parsing it as a single
    // document also rules out leftovers in front of it.
    const std::string after = ReadAvailable(fds[0]);
    if (after.empty() ||
        nlohmann::json::parse(after, nullptr, false).value("@message", "") != "again") {
      _exit(7);
    }
    _exit(0);
  }
  int status = 0;
  pid_t r = 0;
  // 600 rounds of 100 ms give the child about a minute, where a plain waitpid would hang along
  // with a blocked writer.
  for (int i = 0; i < 600 && r == 0; ++i) {
    r = waitpid(child, &status, WNOHANG);
    if (r == 0) usleep(100 * 1000);
  }
  if (r == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "logging into an unread pipe blocked the caller";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "4: the pipe became non-blocking; 5, 6: cut lines; 7: no "
                                       "line after the reader came back";
}

std::set<int> OpenFds() {
  std::set<int> fds;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  }
  closedir(d);
  return fds;
}

TEST(FdOutputTest, KeepsItsOwnCloseOnExecDuplicate) {
  Pipe a, b;
  // A number of its own, which can be pointed elsewhere without disturbing the ends that the Pipe
  // objects close.
  const int number = dup(a.w);
  ASSERT_GE(number, 0);
  const std::set<int> before = OpenFds();
  auto out = FdOutput(number);
  std::set<int> added;
  for (int fd : OpenFds()) {
    if (!before.count(fd)) added.insert(fd);
  }
  ASSERT_EQ(added.size(), 1u);
  const int copy = *added.begin();
  EXPECT_GE(copy, 3);
  EXPECT_TRUE(fcntl(copy, F_GETFD) & FD_CLOEXEC);

  // Point the original number elsewhere: lines still reach the first pipe.
  ASSERT_EQ(dup2(b.w, number), number);
  JSONTo(out)->Info("still here");
  close(number);
  const std::string data = ReadAvailable(a.r);
  EXPECT_EQ(nlohmann::json::parse(data)["@message"], "still here");
  EXPECT_EQ(ReadAvailable(b.r), "");
}

TEST(FdOutputTest, DefaultOutputIsStandardErrorAtCreation) {
  Pipe first, second;
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(first.w, STDERR_FILENO), STDERR_FILENO);
  LoggerOptions o;
  o.JSONFormat = true;
  auto logger = New(o);
  // Switched before the first line is logged, so the test tells a choice made at creation from one
  // made at the first write.
  ASSERT_EQ(dup2(second.w, STDERR_FILENO), STDERR_FILENO);
  logger->Info("to the first");
  ASSERT_EQ(dup2(saved, STDERR_FILENO), STDERR_FILENO);
  close(saved);
  EXPECT_EQ(nlohmann::json::parse(ReadAvailable(first.r))["@message"], "to the first");
  EXPECT_EQ(ReadAvailable(second.r), "");
}

}  // namespace
}  // namespace logging
