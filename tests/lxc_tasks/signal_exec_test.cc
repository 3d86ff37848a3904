// SignalTask and ExecTask against the scripted liblxc: signal names, the
// delivery to the init process the handle holds (a real child process
// stands in for it) and every refusal, the checks before a command runs,
// the exec helper's reports when liblxc cannot attach, the output cap, and
// the session kill on real processes. Commands in real containers:
// tests/e2e_lxc.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "lxc/exec.h"
#include "lxc/exec_helper.h"
#include "lxc/signals.h"
#include "tests/lxc_tasks/fixture.h"

// SpawnSession passes this to posix_spawn, so the shells it starts run with the test's own
// environment.
extern char** environ;

namespace lxctest {
namespace {

using support::FakeContainer;

// The driver names a container after the task's name and allocation, so "web" with "1b2c" gives
// this one. Tests that change the fake's container through this constant depend on StartTask
// keeping its default allocation.
constexpr const char* kContainer = "web-1b2c";

// A child that waits for a signal; its end is read with WaitStatus, and it
// is killed only while it has not been reaped, so no other PID is hit.
class PausedChild {
 public:
  PausedChild() {
    // A failed fork leaves -1 here, which the destructor takes as nothing to clean up.
    pid_ = ::fork();
    if (pid_ == 0) {
      // Ends with the test even if the test crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The child must not leave this loop, since pause returns after a handled signal and a child
      // that left the constructor would run the rest of the test a second time.
      for (;;) ::pause();
    }
  }
  ~PausedChild() {
    // The check for a positive PID matters because kill with -1 signals every process the user may
    // signal. The wait after the kill leaves no zombie behind.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would make two owners of one PID, and the second destructor would signal a number that
  // is already free for reuse.
  PausedChild(const PausedChild&) = delete;
  PausedChild& operator=(const PausedChild&) = delete;

  int pid() const { return pid_; }
  // Whether it still runs (not ended, not reaped).
  bool Alive() {
    if (reaped_) return false;
    int status = 0;
    // With WNOHANG, waitpid answers 0 while the child has not ended. Once it has ended this same
    // call reaps it, so the status is kept for a later WaitStatus, which could no longer ask the
    // kernel for it.
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    reaped_ = true;
    status_ = status;
    return false;
  }
  // Waits for its end; its wait status.
  int WaitStatus() {
    // Blocks on the first call only. After Alive or an earlier call has reaped the child, the
    // stored status is the answer.
    if (!reaped_) {
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  // Set by whichever of Alive and WaitStatus collects the child. From then on the PID may belong
  // to someone else, so nothing here signals it again.
  bool reaped_ = false;
  int status_ = 0;
};

// Ties a driver task to a real process: the fake reports the child as the container's init, and
// the tests then read from the child whether a signal arrived.
class SignalExecTest : public DriverFixture {
 protected:
  // Starts task id (container kContainer) with child as its init.
  void StartTask(const std::string& id, PausedChild& child, const std::string& alloc = "1b2c") {
    // Has to come before the start, because the start is what gives the container its init PID.
    api_->SetStartPid(child.pid());
    auto started = driver_->StartTask(Task(id, "web", alloc));
    // ASSERT_TRUE leaves by a plain return, so a helper that uses it must return void.
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  bool Exited(const std::string& id) {
    auto status = driver_->InspectTask(id);
    // A failed inspection counts as not exited, so a WaitFor around this keeps polling instead of
    // passing on an error.
    return status.ok() && (*status)->State == drivers::kTaskStateExited;
  }
};

TEST(SignalNames, TheHostsNamesAndNothingElse) {
  struct Case {
    std::string name;
    int number;  // 0: refused
  };
  // Three rows are second names for one number: SIGIOT for SIGABRT, SIGCLD for SIGCHLD and SIGPOLL
  // for SIGIO. The refused rows pin an exact match: a missing prefix, lower case, a trailing
  // blank, a bare number and the real-time name SIGRTMIN are all unknown.
  const std::vector<Case> cases = {
      {"SIGHUP", SIGHUP},
      {"SIGINT", SIGINT},
      {"SIGQUIT", SIGQUIT},
      {"SIGKILL", SIGKILL},
      {"SIGUSR1", SIGUSR1},
      {"SIGUSR2", SIGUSR2},
      {"SIGTERM", SIGTERM},
      {"SIGSTOP", SIGSTOP},
      {"SIGCONT", SIGCONT},
      {"SIGWINCH", SIGWINCH},
      {"SIGPWR", SIGPWR},
      {"SIGSYS", SIGSYS},
      {"SIGIOT", SIGABRT},
      {"SIGCLD", SIGCHLD},
      {"SIGPOLL", SIGIO},
      {"SIGFOO", 0},
      {"", 0},
      {"TERM", 0},
      {"sigterm", 0},
      {"15", 0},
      {"SIGTERM ", 0},
      {"SIGRTMIN", 0},
      {"SIG", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::Result<int> number = lxc::signalNumber(c.name);
    if (c.number != 0) {
      ASSERT_TRUE(number.ok()) << number.error().message();
      EXPECT_EQ(*number, c.number);
    } else {
      ASSERT_FALSE(number.ok());
      // The name is quoted in the text, so the empty name and the trailing blank in "SIGTERM "
      // stay visible to the reader.
      EXPECT_EQ(number.error().message(), "unknown signal " + common::Quote(c.name));
    }
  }
}

TEST_F(SignalExecTest, SignalReachesTheInitProcessAsNamed) {
  // By default each of these signals ends a process that has no handler for it, so the child's
  // wait status can name the signal that arrived.
  const std::vector<std::pair<std::string, int>> cases = {
      {"SIGTERM", SIGTERM}, {"SIGKILL", SIGKILL}, {"SIGUSR1", SIGUSR1}, {"SIGHUP", SIGHUP}};
  int n = 0;
  for (const auto& [name, number] : cases) {
    SCOPED_TRACE(name);
    PausedChild init;
    const std::string id = "t" + std::to_string(++n);
    StartTask(id, init);
    common::Error err = driver_->SignalTask(id, name);
    EXPECT_FALSE(err) << err.message();
    // Blocks until the signal has taken effect, so no polling is needed between sending and
    // checking.
    const int status = init.WaitStatus();
    ASSERT_TRUE(WIFSIGNALED(status)) << "init ended with status " << status;
    EXPECT_EQ(WTERMSIG(status), number);
    // Every round uses the container web-1b2c, and create refuses a name that is still defined, so
    // the task has to go before the next round.
    ASSERT_FALSE(driver_->DestroyTask(id, true));
  }
}

TEST_F(SignalExecTest, SignalRefusalsSignalNothing) {
  struct Case {
    const char* name;
    // Runs after the task has started and before the signal is sent. Null leaves the task as
    // started.
    std::function<void(const std::string& id, PausedChild& init)> setup;
    std::string task;  // empty: the started task
    std::string signal;
    std::string message;
    bool initEnds = false;  // the set-up ends the init process itself
  };
  // Outlives all the cases, so a signal that went astray in any of them shows up in the check at
  // the end of that round.
  PausedChild other;
  const std::vector<Case> cases = {
      {"unknown task", nullptr, "never-started", "SIGTERM", "task not found for given id"},
      {"unknown signal", nullptr, "", "SIGFOO", "unknown signal \"SIGFOO\""},
      {"no prefix", nullptr, "", "KILL", "unknown signal \"KILL\""},
      {"init PID now another process's",
       [&](const std::string&, PausedChild&) {
         // The task was started with init's PID and liblxc now answers with another live one.
         // Trusting the new number would kill a process that isn't the task's.
         api_->Mutate(kContainer, [&](FakeContainer& c) { c.initPid = other.pid(); });
       },
       "", "SIGKILL", "task has already exited"},
      {"container no longer running",
       [&](const std::string&, PausedChild&) {
         // Only the running flag changes. The init PID is still right and its process still lives,
         // so the flag alone has to cause the refusal.
         api_->Mutate(kContainer, [](FakeContainer& c) { c.running = false; });
       },
       "", "SIGKILL", "task has already exited"},
      {"task marked exited",
       [&](const std::string& id, PausedChild& init) {
         // liblxc's answer is stale here: only the task's state refuses.
         ::kill(init.pid(), SIGKILL);
         // Reaps the child so that its PID is really gone before the wait for the exited state
         // begins. A zombie would still hold it.
         init.WaitStatus();
         ASSERT_TRUE(WaitFor([&] { return Exited(id); }));
       },
       "", "SIGKILL", "task has already exited", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PausedChild init;
    const std::string id = "r" + std::to_string(++n);
    // Started even for the unknown-task row, so there is an init process that can prove nothing
    // was signalled.
    StartTask(id, init);
    if (c.setup) c.setup(id, init);
    common::Error err = driver_->SignalTask(c.task.empty() ? id : c.task, c.signal);
    EXPECT_EQ(err.message(), c.message);
    // Where the set-up killed the init itself, its being dead says nothing about SignalTask.
    if (!c.initEnds) {
      EXPECT_TRUE(init.Alive()) << "the init process was signalled";
    }
    EXPECT_TRUE(other.Alive()) << "another process was signalled";
    ASSERT_FALSE(driver_->DestroyTask(id, true));
  }
}

TEST_F(SignalExecTest, ExecRefusalsComeBeforeAnyCommand) {
  PausedChild init, ended;
  StartTask("t1", init);
  // The second allocation gives the container another name, web-2c3d, so both tasks can exist side
  // by side.
  StartTask("gone", ended, "2c3d");
  // "gone" has exited by the exit watch's account.
  ::kill(ended.pid(), SIGKILL);
  ended.WaitStatus();
  ASSERT_TRUE(WaitFor([&] { return Exited("gone"); }));

  struct Case {
    const char* name;
    std::string task;
    std::vector<std::string> command;
    common::Duration timeout;
    std::string message;
  };
  // Arguments are counted from 0, so the NUL in the word after "echo" is reported as argument 1.
  // That string is built with its length of 3, because a plain literal would stop at the NUL and
  // pass as "a".
  const std::vector<Case> cases = {
      {"unknown task", "never-started", {"true"}, 5s, "task not found for given id"},
      {"no arguments", "t1", {}, 5s, "command is empty"},
      {"empty program", "t1", {"", "x"}, 5s, "command is empty"},
      {"NUL byte",
       "t1",
       {"echo", std::string("a\0b", 3)},
       5s,
       "command argument 1 contains a NUL byte"},
      {"zero timeout", "t1", {"true"}, 0s, "exec timeout must be positive, got 0s"},
      {"negative timeout", "t1", {"true"}, -1500ms, "exec timeout must be positive, got -1500ms"},
      {"exited task", "gone", {"true"}, 5s, "task has already exited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = driver_->ExecTask(c.task, c.command, c.timeout);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.message);
  }
  EXPECT_TRUE(init.Alive());
}

// What the exec helper writes on its status pipe for the command, and its
// exit status.
std::pair<std::string, int> RunHelper(lxc::Api& api, const std::vector<std::string>& command) {
  int fds[2];
  // Close-on-exec keeps the write end out of any program started meanwhile, which would otherwise
  // hold the pipe open and leave the read loop below waiting.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The helper runs in this process and nothing reads until it returns, so its report must fit in
  // the pipe's buffer. The one-line reports expected here do.
  const int rc = lxc::runExecHelper(api, "/srv/lxc", kContainer, command, {"A=1"}, fds[1]);
  ::close(fds[1]);
  std::string text;
  char buf[256];
  // Read returns 0 only when no write end is open, which is why the test's own end is closed
  // first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(fds[0]);
  return {text, rc};
}

TEST(ExecHelper, ReportsWhyNothingRan) {
  struct Case {
    const char* name;
    std::function<void(support::FakeApi&)> setup;
    std::string report;
    bool attached;  // whether liblxc was asked to attach
  };
  // The rows follow the helper's steps: get the container object, see that it runs, attach. Only
  // the last one gets as far as an attach call.
  const std::vector<Case> cases = {
      {"no container object", [](support::FakeApi& api) { api.FailNewContainer(); },
       "error allocating the container failed\n", false},
      {"container not running", [](support::FakeApi&) {},
       "error container is not running: \"web-1b2c\"\n", false},
      {"attach fails",
       [](support::FakeApi& api) {
         // Marking the container as running takes the helper past its second check, and the fake's
         // attach then fails without further scripting.
         api.Mutate(kContainer, [](FakeContainer& c) { c.running = true; });
       },
       "error unable to attach to the container\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto api = support::FakeApi::Make();
    c.setup(*api);
    auto [report, rc] = RunHelper(*api, {"/bin/sh", "-c", "exit 0"});
    EXPECT_EQ(report, c.report);
    EXPECT_EQ(rc, 1);
    auto attaches = api->CallsOf(support::kOpAttach);
    // Fatal on a mismatch, because the checks below index the first call.
    ASSERT_EQ(attaches.size(), c.attached ? 1u : 0u);
    if (c.attached) {
      EXPECT_EQ(attaches[0].args, (std::vector<std::string>{"/bin/sh", "-c", "exit 0"}));
      EXPECT_EQ(api->CallsOf(support::kOpNew)[0].args,
                (std::vector<std::string>{kContainer, "/srv/lxc"}));
    }
  }
}

TEST(ExecHelper, ReadsTheEnvironmentAsNulEndedEntries) {
  struct Case {
    std::string file;
    std::vector<std::string> entries;
  };
  // The lengths count the NULs that a plain literal would lose: "A=1" and "B=x y" with their ends
  // are 4 + 6 = 10 bytes. An entry without its ending NUL is dropped, not returned cut short. The
  // 70000-byte value is longer than 64 KiB, so an entry may not be limited to a buffer of that
  // size.
  const std::vector<Case> cases = {
      {"", {}},
      {std::string("A=1\0B=x y\0", 10), {"A=1", "B=x y"}},
      {std::string("A=1\0unended", 11), {"A=1"}},
      {std::string(70000, 'v') + std::string("\0", 1), {std::string(70000, 'v')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.size());
    // mkstemp writes the chosen name into this array, so it must be writable and fresh for each
    // case.
    char path[] = "/tmp/exec-env-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    ASSERT_EQ(::write(fd, c.file.data(), c.file.size()), static_cast<ssize_t>(c.file.size()));
    // Writing left the offset at the end, where readEnvironment would find nothing.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(lxc::readEnvironment(fd), c.entries);
    ::close(fd);
  }
}

TEST(ExecOutput, KeepsTheFirstMebibyteAndShowsTheCut) {
  struct Case {
    const char* name;
    size_t cap;
    std::vector<std::string> pieces;
    std::string text;
    size_t dropped;
  };
  // For the cut inside a piece, 6 bytes of "abcdef" leave room for 2, so "gh" is kept and "ij"
  // counts as 2 dropped. The note starts on a new line, and a newline is added only if the kept
  // text doesn't already end in one, as "abc\n" does. Later pieces still add to the count: "c" and
  // "de" make 3.
  const std::vector<Case> cases = {
      {"nothing", 8, {}, "", 0},
      {"under the cap", 8, {"abc", "de"}, "abcde", 0},
      {"exactly the cap", 8, {"abcd", "efgh"}, "abcdefgh", 0},
      {"cut inside a piece", 8, {"abcdef", "ghij"}, "abcdefgh\n[truncated 2 bytes]\n", 2},
      {"cut after a newline", 4, {"abc\n", "def"}, "abc\n[truncated 3 bytes]\n", 3},
      {"pieces after the cap", 2, {"ab", "c", "de"}, "ab\n[truncated 3 bytes]\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lxc::cappedOutput out(c.cap);
    for (const std::string& p : c.pieces) out.append(p.data(), p.size());
    EXPECT_EQ(out.text(), c.text);
    EXPECT_EQ(out.dropped(), c.dropped);
  }
  EXPECT_EQ(lxc::kExecOutputCap, 1u << 20);
}

TEST(ExecRun, AHelperThatCannotServeIsAnError) {
  struct Case {
    const char* helper;
    common::Duration timeout;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/helper", 30s, "unable to start the exec helper: No such file or directory"},
      // A program that ends without the helper's report.
      {"/bin/true", 30s, "the exec helper ended without a result"},
      // The longest timeout the host can send does not wrap into the past.
      {"/bin/true", common::Duration::max(), "the exec helper ended without a result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helper);
    lxc::execRequest request;
    request.lxcPath = "/srv/lxc";
    request.containerName = kContainer;
    request.argv = {"true"};
    request.timeout = c.timeout;
    // Other programs take the helper's place here, so each failure comes from starting or running
    // the helper and not from liblxc.
    request.helperPath = c.helper;
    auto result = lxc::runExec(request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// Processes of session sid that still run (not zombies).
std::vector<int> LiveMembers(int sid) {
  std::vector<int> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only all-digit names under /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // A process can end between the listing and this read. It is skipped, as it no longer runs.
    if (!std::getline(in, stat)) continue;
    // The program name sits in parentheses and may itself hold blanks or parentheses, so parsing
    // starts after the last one. From "812 (sh) S 1 812 812" that leaves state S, parent 1, group
    // 812 and session 812.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0;
    // A killed leader stays a zombie until the test waits for it, so counting zombies would keep
    // the session from ever looking empty.
    if (fields >> state >> ppid >> pgrp >> session && session == sid && state != 'Z') {
      members.push_back(std::stoi(name));
    }
  }
  return members;
}

// Starts sh -c script in a session of its own; its PID (the session's).
pid_t SpawnSession(const std::string& script) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The new process leads its own session, which makes its PID the session ID that killSession and
  // LiveMembers take.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns its error number directly. The cast only fits its parameter type, as it
  // doesn't change the strings.
  int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

TEST(ExecKill, KillsTheWholeSessionAndNothingElse) {
  // The leader, a background child that outlives nobody's wait and a
  // grandchild; the bystander is a session of its own.
  const pid_t sid = SpawnSession("sleep 30 & (sleep 31 &) ; exec sleep 32");
  const pid_t bystander = SpawnSession("exec sleep 33");
  ASSERT_GT(sid, 0);
  ASSERT_GT(bystander, 0);
  // The shells need a moment to settle. In the end three sleeps remain: 30 in the background, 31
  // whose subshell has ended and left it orphaned, and 32, which replaced the leading shell and so
  // kept its PID.
  ASSERT_TRUE(WaitFor([&] { return LiveMembers(sid).size() == 3; }))
      << LiveMembers(sid).size() << " processes in the session";

  EXPECT_GE(lxc::killSession(sid), 3);
  // Killed processes are gone once the kernel has torn them down.
  EXPECT_TRUE(WaitFor([&] { return LiveMembers(sid).empty(); }));
  int status = 0;
  // Of the session only the leader is a child of this test, so it is the only member whose wait
  // status can be read here.
  ASSERT_EQ(::waitpid(sid, &status, 0), sid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // A result of 0 means the bystander has not ended.
  EXPECT_EQ(::waitpid(bystander, &status, WNOHANG), 0) << "the bystander was killed";
  EXPECT_EQ(LiveMembers(bystander).size(), 1u);
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
}

}  // namespace
}  // namespace lxctest
