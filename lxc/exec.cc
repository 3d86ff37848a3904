// ExecTask: a command inside a running task's container.

#include "lxc/exec.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "lxc/driver.h"
#include "lxc/exec_helper.h"
#include "lxc/exit_status.h"
#include "lxc/handle.h"
#include "lxc/signals.h"
#include "lxc/state.h"

namespace lxc {

namespace {

using Clock = std::chrono::steady_clock;

// After the command has ended, how long output still held open by
// something it left running is read before the result goes back.
constexpr auto kDrainAfterExit = std::chrono::milliseconds(200);
// After a timeout, how long the helper gets to reap the killed command and
// end before it is killed too.
constexpr auto kHelperGrace = std::chrono::milliseconds(500);
// Rounds of killSession: a process may fork while its session is killed.
constexpr int kKillRounds = 20;

std::string durationText(common::Duration d) {
  using namespace std::chrono;
  if (d % seconds(1) == common::Duration::zero()) {
    return std::to_string(duration_cast<seconds>(d).count()) + "s";
  }
  if (d % milliseconds(1) == common::Duration::zero()) {
    return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
  }
  return std::to_string(d.count()) + "ns";
}

class ownedFd {
 public:
  ownedFd() = default;
  explicit ownedFd(int fd) : fd_(fd) {}
  ~ownedFd() { reset(); }
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  int get() const { return fd_; }
  void release() { fd_ = -1; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct pipePair {
  ownedFd read;
  ownedFd write;
};

common::Error makePipe(pipePair* p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return common::Errorf("unable to make a pipe: %s", strerror(errno));
  }
  p->read.reset(fds[0]);
  p->write.reset(fds[1]);
  return common::Error();
}

// The helper process; killed and reaped if still there when this goes.
class helperProcess {
 public:
  ~helperProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap(true);
    }
  }
  common::Error spawn(const execRequest& request, int envFd, int stdoutFd, int stderrFd,
                      int statusFd);
  // Reaps the helper (waiting for it when block); true once reaped.
  bool reap(bool block) {
    if (pid_ <= 0) return true;
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return false;
      // Reaped, or not our child any more (ECHILD): gone either way.
      pid_ = -1;
      return true;
    }
  }
  // Waits up to grace for the helper to end by itself, then kills it.
  void finish(std::chrono::milliseconds grace) {
    const auto until = Clock::now() + grace;
    while (!reap(false)) {
      if (Clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        reap(true);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  pid_t pid_ = -1;
};

common::Error helperProcess::spawn(const execRequest& request, int envFd, int stdoutFd,
                                   int stderrFd, int statusFd) {
  std::vector<std::string> args = {request.helperPath, kExecHelperArg, request.lxcPath,
                                   request.containerName};
  args.insert(args.end(), request.argv.begin(), request.argv.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // No environment: the helper needs none, and the plugin's is not the
  // container's business.
  char* envp[] = {nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, envFd, 0);
  posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
  posix_spawn_file_actions_adddup2(&actions, statusFd, kExecHelperStatusFd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Whatever this thread blocks or handles, the helper starts plain, in a
  // session of its own (away from signals meant for the plugin's group).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  const int rc = posix_spawn(&pid_, request.helperPath.c_str(), &actions, &attr, argv.data(), envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return common::Errorf("unable to start the exec helper: %s", strerror(rc));
  }
  return common::Error();
}

// What the helper said on its status pipe.
struct helperStatus {
  std::string pending;  // an unfinished line
  int commandPid = -1;
  std::optional<int> waitStatus;
  std::optional<std::string> error;

  void feed(const char* data, size_t size) {
    pending.append(data, size);
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.rfind("pid ", 0) == 0) {
        commandPid = std::atoi(line.c_str() + 4);
      } else if (line.rfind("exit ", 0) == 0) {
        waitStatus = std::atoi(line.c_str() + 5);
      } else if (line.rfind("error ", 0) == 0) {
        error = line.substr(6);
      }
    }
  }
};

// The environment entries, each ended by NUL, in an unnamed file read from
// its start: writing it never waits for the reader.
common::Result<int> environmentFile(const std::vector<std::string>& env) {
  ownedFd file(::memfd_create("tarvo-exec-env", MFD_CLOEXEC));
  if (file.get() < 0) {
    return common::Errorf("unable to pass the environment: %s", strerror(errno));
  }
  std::string text;
  for (const std::string& entry : env) text.append(entry).push_back('\0');
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(file.get(), data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return common::Errorf("unable to pass the environment: %s", strerror(errno));
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (::lseek(file.get(), 0, SEEK_SET) != 0) {
    return common::Errorf("unable to pass the environment: %s", strerror(errno));
  }
  const int fd = file.get();
  file.release();
  return fd;
}

// Reads what is there; false at end of file or on a read error.
bool drain(int fd, const std::function<void(const char*, size_t)>& sink) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Now plus timeout, saturated: the host may send centuries.
Clock::time_point deadlineAfter(common::Duration timeout) {
  const auto now = Clock::now();
  const auto room = Clock::time_point::max() - now;
  if (timeout >= std::chrono::duration_cast<common::Duration>(room))
    return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

int pollMillis(Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so that a wait never ends just before its time.
  return static_cast<int>(
      std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60000));
}

// The session of /proc/<pid>/stat and whether the process still runs (not
// a zombie or being reaped); nullopt when it cannot be read.
std::optional<int> liveSession(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The name in parentheses may hold anything; the fields follow the last
  // closing one: state, ppid, pgrp, session.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  char state = 0;
  int ppid = 0, pgrp = 0, session = 0;
  if (!(fields >> state >> ppid >> pgrp >> session)) return std::nullopt;
  if (state == 'Z' || state == 'X' || state == 'x') return std::nullopt;
  return session;
}

std::vector<int> processIds() {
  std::vector<int> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (struct dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
  }
  ::closedir(dir);
  return pids;
}

}  // namespace

void cappedOutput::append(const char* data, size_t size) {
  const size_t room = cap_ > kept_.size() ? cap_ - kept_.size() : 0;
  const size_t keep = std::min(room, size);
  kept_.append(data, keep);
  dropped_ += size - keep;
}

std::string cappedOutput::text() const {
  if (dropped_ == 0) return kept_;
  std::string out = kept_;
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += "[truncated " + std::to_string(dropped_) + " bytes]\n";
  return out;
}

int killSession(int sid) {
  // Session 0 and 1 would be the kernel's and the node's init's.
  if (sid <= 1) return 0;
  int signalled = 0;
  for (int round = 0; round < kKillRounds; ++round) {
    int found = 0;
    for (int pid : processIds()) {
      if (liveSession(pid) != sid) continue;
      ownedFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
      if (pidfd.get() < 0) {
        if (errno != ENOSYS) continue;  // gone meanwhile
        if (::kill(pid, SIGKILL) == 0) ++found;
        continue;
      }
      // Pinned: if it is still in the session, it is the process seen.
      if (liveSession(pid) != sid) continue;
      if (syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0) ++found;
    }
    signalled += found;
    if (found == 0) break;
    // Killed processes linger for a moment before they are reaped.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return signalled;
}

common::Result<std::shared_ptr<drivers::ExecTaskResult>> runExec(const execRequest& request) {
  pipePair out, err, status;
  for (pipePair* p : {&out, &err, &status}) {
    common::Error e = makePipe(p);
    if (e) return e;
  }
  common::Result<int> envFile = environmentFile(request.env);
  if (!envFile.ok()) return envFile.error();
  ownedFd env(*envFile);
  const auto deadline = deadlineAfter(request.timeout);
  helperProcess helper;
  common::Error spawned =
      helper.spawn(request, env.get(), out.write.get(), err.write.get(), status.write.get());
  if (spawned) return spawned;
  env.reset();
  out.write.reset();
  err.write.reset();
  status.write.reset();
  for (pipePair* p : {&out, &err, &status}) {
    ::fcntl(p->read.get(), F_SETFL, ::fcntl(p->read.get(), F_GETFL) | O_NONBLOCK);
  }

  cappedOutput stdoutText, stderrText;
  helperStatus said;
  bool outOpen = true, errOpen = true, statusOpen = true;
  std::optional<Clock::time_point> drainUntil;
  bool timedOut = false;
  while (outOpen || errOpen || statusOpen) {
    const auto now = Clock::now();
    // Once the helper has told the end, what is still unread gets a moment.
    if ((said.waitStatus || said.error) && !drainUntil) drainUntil = now + kDrainAfterExit;
    if (drainUntil && now >= *drainUntil) break;
    if (!drainUntil && now >= deadline) {
      timedOut = true;
      break;
    }
    pollfd fds[3];
    int count = 0;
    if (outOpen) fds[count++] = {out.read.get(), POLLIN, 0};
    if (errOpen) fds[count++] = {err.read.get(), POLLIN, 0};
    if (statusOpen) fds[count++] = {status.read.get(), POLLIN, 0};
    const auto until = drainUntil ? *drainUntil : deadline;
    const int ready = ::poll(fds, static_cast<nfds_t>(count), pollMillis(until));
    if (ready < 0 && errno != EINTR) {
      return common::Errorf("unable to read the command's output: %s", strerror(errno));
    }
    if (outOpen) {
      outOpen = drain(out.read.get(), [&](const char* d, size_t n) { stdoutText.append(d, n); });
    }
    if (errOpen) {
      errOpen = drain(err.read.get(), [&](const char* d, size_t n) { stderrText.append(d, n); });
    }
    if (statusOpen) {
      statusOpen = drain(status.read.get(), [&](const char* d, size_t n) { said.feed(d, n); });
    }
  }

  if (timedOut) {
    // The command and whatever it started share its session; once they are
    // gone the helper reports the end and exits.
    if (said.commandPid > 0) killSession(said.commandPid);
    helper.finish(kHelperGrace);
    return common::Errorf("command timed out after %s", durationText(request.timeout).c_str());
  }
  helper.finish(kHelperGrace);
  if (said.error) {
    std::string text = *said.error;
    if (said.commandPid <= 0) {
      // liblxc explains a failed attach on the helper's standard error.
      std::string why = stderrText.text();
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      if (why.size() > 512) why = why.substr(why.size() - 512);
      if (!why.empty()) text += ": " + why;
    }
    return common::Error::Msg(text);
  }
  if (!said.waitStatus) return common::Error::Msg("the exec helper ended without a result");

  auto result = std::make_shared<drivers::ExecTaskResult>();
  result->Stdout = stdoutText.text();
  result->Stderr = stderrText.text();
  result->ExitResult =
      std::make_shared<drivers::ExitResult>(exitResultFromWaitStatus(*said.waitStatus));
  return result;
}

common::Result<std::shared_ptr<drivers::ExecTaskResult>> Driver::ExecTask(
    const std::string& task_id, const std::vector<std::string>& cmd, common::Duration timeout) {
  std::shared_ptr<taskHandle> handle = tasks_->Get(task_id);
  if (!handle) return drivers::ErrTaskNotFound();
  if (cmd.empty() || cmd[0].empty()) return common::Error::Msg("command is empty");
  for (size_t i = 0; i < cmd.size(); ++i) {
    // A command line cannot carry one.
    if (cmd[i].find('\0') != std::string::npos) {
      return common::Errorf("command argument %zu contains a NUL byte", i);
    }
  }
  if (timeout <= common::Duration::zero()) {
    return common::Errorf("exec timeout must be positive, got %s", durationText(timeout).c_str());
  }
  if (!handle->IsRunning()) return common::Error::Msg(kTaskExitedText);
  const ContainerPtr& container = handle->container();
  execRequest request;
  request.lxcPath = container->Path();
  request.containerName = container->Name();
  request.argv = cmd;
  // What the task's init sees (its variables were checked at start).
  for (const auto& [name, value] : handle->taskConfig()->Env) {
    request.env.push_back(name + "=" + value);
  }
  request.timeout = timeout;
  handle->logger()->Debug("running command in task", {"task_id", task_id, "command", cmd[0]});
  return runExec(request);
}

}  // namespace lxc
