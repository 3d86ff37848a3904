/*
 * Forks and execs a child, then collects its output on two relay threads that append to buffers
 * guarded by mu_ and signal cv_ at each change. Readers copy from those buffers or wait on cv_;
 * they never touch the pipes. Reaping is serialised by wait_mu_, which is taken before mu_
 * wherever both are needed. Spawn returns an object only after exec has succeeded. Shutdown has a
 * fixed order: end the child, wake and join the relays, then close the descriptors they were
 * using.
 */
#include "testhost/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testhost {

namespace {

// Resetting to -1 makes a second call a no-op, so close_all and the destructor may run over
// descriptors that are already closed.
void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// A status that is neither an exit nor a signal leaves the defaults, which ToString reports as an
// unknown status.
ExitStatus StatusFromWait(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void ExecChild(int stdin_fd, int stdout_fd, int stderr_fd, int error_fd, pid_t parent,
                            const char* path, char* const* argv, char* const* envp) {
  // Die with the launching thread, so a crashed host leaves no plugin behind.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died between fork and prctl, the death signal would never come; the changed
  // parent pid reveals that case.
  if (getppid() != parent) _exit(127);

  // dup2 copies do not inherit close-on-exec, so streams 0 to 2 survive the exec although the
  // pipes were opened with that flag.
  if (dup2(stdin_fd, 0) < 0 || dup2(stdout_fd, 1) < 0 || dup2(stderr_fd, 2) < 0) {
    int err = errno;
    (void)!write(error_fd, &err, sizeof(err));
    _exit(127);
  }
  // Nothing of the host leaks into the plugin but the three streams and the
  // error pipe (which is close-on-exec).
  for (int fd = 3; fd < 1024; ++fd) {
    // error_fd has to stay open, as it is the only way to report a failing execve to Spawn.
    if (fd != error_fd) close(fd);
  }

  // The plugin starts with default signal handling and nothing blocked,
  // whatever the host itself ignores or blocks.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  // Ignored signals stay ignored across exec, so each one is reset here. SIGKILL and SIGSTOP are
  // skipped because their handling cannot be changed.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // Returns only on failure. On success the kernel closes error_fd, and Spawn's read sees
  // end-of-file instead of an errno.
  execve(path, argv, envp);
  int err = errno;
  (void)!write(error_fd, &err, sizeof(err));
  // _exit rather than exit: the host's atexit handlers and buffered output, copied by fork, must
  // not run or be flushed a second time.
  _exit(127);
}

}  // namespace

std::string ExitStatus::ToString() const {
  if (exited) return common::StringPrintf("exit status %d", code);
  if (signal == 0) return "ended with an unknown status";
  return common::StringPrintf("killed by signal %d (%s)", signal, strsignal(signal));
}

Environment CurrentEnvironment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    // Splits at the first equals sign, so "A=b=c" becomes A with value "b=c". Entries without one
    // are dropped.
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// Sets up pipes, forks, and waits for the child's exec to succeed or fail before starting the
// relays. A program that cannot be executed is thus an error here, not a process that exits at
// once.
common::Result<std::unique_ptr<Process>> Process::Spawn(SpawnOptions options) {
  // Everything the child needs is built before fork.
  std::vector<std::string> arg_strings;
  arg_strings.push_back(options.program);
  for (auto& a : options.args) arg_strings.push_back(a);
  std::vector<std::string> env_strings;
  for (auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  // These pointers refer to the strings' own buffers, so arg_strings and env_strings must be
  // complete by now; growing them later could move the text.
  std::vector<char*> argv, envp;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, exec_pipe[2] = {-1, -1},
      wake_pipe[2] = {-1, -1}, ctl_pipe[2] = {-1, -1};
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Usable at any stage of the setup, since descriptors not yet opened or already closed hold -1.
  auto close_all = [&] {
    for (int* p : {out_pipe, err_pipe, exec_pipe, wake_pipe, ctl_pipe}) {
      CloseFd(&p[0]);
      CloseFd(&p[1]);
    }
    CloseFd(&null_fd);
  };
  // Only the control pipe is non-blocking: the relay drains it until it is empty, and its writers
  // hold mu_ and must not get stuck.
  if (null_fd < 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(exec_pipe, O_CLOEXEC) != 0 || pipe2(wake_pipe, O_CLOEXEC) != 0 ||
      pipe2(ctl_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Saved first, because the close calls in close_all may overwrite errno.
    int err = errno;
    close_all();
    return common::Errorf("creating pipes for the plugin: %s", strerror(err));
  }
  if (options.stderr_pipe_bytes > 0 &&
      fcntl(err_pipe[0], F_SETPIPE_SZ, options.stderr_pipe_bytes) < 0) {
    int err = errno;
    close_all();
    return common::Errorf("sizing the plugin's stderr pipe: %s", strerror(err));
  }

  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close_all();
    return common::Errorf("starting %s: fork: %s", options.program.c_str(), strerror(err));
  }
  if (pid == 0) {
    ExecChild(null_fd, out_pipe[1], err_pipe[1], exec_pipe[1], parent, argv[0], argv.data(),
              envp.data());
  }

  // The parent must give up its write ends. With them open, the read below would not see
  // end-of-file after a successful exec, nor would the relays when the child ends.
  CloseFd(&out_pipe[1]);
  CloseFd(&err_pipe[1]);
  CloseFd(&exec_pipe[1]);
  CloseFd(&null_fd);
  int exec_errno = 0;
  ssize_t n;
  // Blocks until exec settles: 0 bytes mean it succeeded, while a failed child sends the errno.
  do {
    n = read(exec_pipe[0], &exec_errno, sizeof(exec_errno));
  } while (n < 0 && errno == EINTR);
  CloseFd(&exec_pipe[0]);
  if (n > 0) {
    int status = 0;
    // The failed child is about to exit; reaping it here leaves no zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return common::Errorf("starting %s: %s", options.program.c_str(), strerror(exec_errno));
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->stdout_fd_ = out_pipe[0];
  p->stderr_fd_ = err_pipe[0];
  p->wake_read_ = wake_pipe[0];
  p->wake_write_ = wake_pipe[1];
  p->stderr_ctl_read_ = ctl_pipe[0];
  p->stderr_ctl_write_ = ctl_pipe[1];
  p->on_stderr_line_ = std::move(options.on_stderr_line);
  // The threads keep the object's address, which does not change when the unique_ptr moves. The
  // fields they use are set before they start, and the destructor joins them before the object
  // goes away.
  Process* raw = p.get();
  p->stdout_relay_ = std::thread([raw] { raw->RelayLoop(raw->stdout_fd_, false); });
  p->stderr_relay_ = std::thread([raw] { raw->RelayLoop(raw->stderr_fd_, true); });
  return p;
}

Process::~Process() {
  // The zero timeout makes one check that reaps a child that has already ended; otherwise it is
  // killed.
  if (!Wait(Seconds(0))) Kill();
  // Closing the write end wakes both relays even if a grandchild still
  // holds the plugin's pipes open.
  CloseFd(&wake_write_);
  // Both joins come before the remaining closes, as a relay still in poll or read could otherwise
  // meet a descriptor number reused for something else.
  if (stdout_relay_.joinable()) stdout_relay_.join();
  if (stderr_relay_.joinable()) stderr_relay_.join();
  CloseFd(&wake_read_);
  CloseFd(&stderr_ctl_read_);
  CloseFd(&stderr_ctl_write_);
  CloseFd(&stdout_fd_);
  CloseFd(&stderr_fd_);
}

// Body of both relay threads. Each round applies the requested stderr mode, then sleeps in poll
// until there is output, shutdown or a mode change. Every way out of the loop ends in
// FinishStream, so waiters are released even after an error.
void Process::RelayLoop(int fd, bool is_stderr) {
  char buf[65536];
  while (true) {
    StderrMode mode = StderrMode::kRead;
    if (is_stderr) {
      char drained[16];
      // Drained before the mode is read: a request arriving in between is either seen below or
      // leaves its byte to wake the next poll. In the opposite order a request could be lost.
      while (read(stderr_ctl_read_, drained, sizeof(drained)) > 0) {
      }
      std::lock_guard<std::mutex> lock(mu_);
      mode = stderr_mode_;
      if (mode == StderrMode::kClose) {
        // Resets the member under mu_, so the destructor does not close the same number again.
        CloseFd(&stderr_fd_);
        fd = -1;
      }
      // Tells a waiting HoldStderr that no further read will follow under the old mode.
      stderr_applied_ = mode;
      cv_.notify_all();
    }
    if (mode == StderrMode::kClose) break;
    // poll ignores negative descriptors. This stops reading during a hold and leaves the control
    // slot unused for stdout; during a hold, end-of-file goes unnoticed too.
    struct pollfd fds[3] = {{mode == StderrMode::kHold ? -1 : fd, POLLIN, 0},
                            {wake_read_, POLLIN, 0},
                            {is_stderr ? stderr_ctl_read_ : -1, POLLIN, 0}};
    int r = poll(fds, 3, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Closing the write end reports a hang-up here even though only POLLIN was asked for. It is
    // tested before the data, so shutdown does not wait for a stream that keeps producing.
    if (fds[1].revents != 0) break;  // shutting down
    if (fds[0].revents == 0) continue;
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (is_stderr) {
      AddStderr(buf, static_cast<size_t>(n));
    } else {
      AddStdout(buf, static_cast<size_t>(n));
    }
  }
  FinishStream(is_stderr);
}

void Process::AddStdout(const char* data, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  stdout_text_.append(data, n);
  cv_.notify_all();
}

// Splits the bytes into lines while holding mu_, and runs the callbacks after releasing it, so a
// callback can use the accessors that lock mu_. Lines are stored before their callbacks run.
void Process::AddStderr(const char* data, size_t n) {
  std::vector<LogLine> fresh;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stderr_text_.append(data, n);
    if (!stderr_failure_) {
      stderr_partial_.append(data, n);
      // start walks over the complete lines, and the rest waits for more data: "ab\ncd" yields
      // "ab" and keeps "cd", and a following "e\n" then completes "cde".
      size_t start = 0;
      while (true) {
        size_t nl = stderr_partial_.find('\n', start);
        if (nl == std::string::npos) break;
        size_t length = nl - start;
        // The added 1 is the newline, so the longest accepted text is kMaxLogLineBytes - 1 bytes.
        if (length + 1 > kMaxLogLineBytes) {
          FailOverlongLine(stderr_lines_.size() + fresh.size() + 1,
                           std::string_view(stderr_partial_).substr(start, length), true);
          break;
        }
        fresh.push_back(ParseLogLine(std::string_view(stderr_partial_).substr(start, length)));
        start = nl + 1;
      }
      if (!stderr_failure_) {
        stderr_partial_.erase(0, start);
        // Without its newline the piece already fills the host's buffer.
        if (stderr_partial_.size() >= kMaxLogLineBytes) {
          FailOverlongLine(stderr_lines_.size() + fresh.size() + 1, stderr_partial_, false);
        }
      }
    }
    for (const LogLine& l : fresh) stderr_lines_.push_back(l);
    // Cleared only now, because the view passed to FailOverlongLine pointed into this buffer.
    if (stderr_failure_) stderr_partial_.clear();
    cv_.notify_all();
  }
  if (on_stderr_line_) {
    for (const LogLine& l : fresh) on_stderr_line_(l);
  }
}

void Process::FailOverlongLine(size_t number, std::string_view line, bool terminated) {
  stderr_failure_ = common::Errorf(
      "plugin stderr line %zu has %zu bytes %s; a host reads lines of at most %zu bytes, newline "
      "included, and stops reading the plugin's stderr there (the line starts %s)",
      number, line.size(), terminated ? "before its newline" : "and no newline yet",
      kMaxLogLineBytes, common::Quote(line.substr(0, 80)).c_str());
}

void Process::FinishStream(bool is_stderr) {
  if (is_stderr) {
    std::optional<LogLine> last;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!stderr_failure_ && !stderr_partial_.empty()) {
        last = ParseLogLine(stderr_partial_);
        stderr_lines_.push_back(*last);
      }
      stderr_partial_.clear();
    }
    // Before the stream counts as closed, so that a caller who waited for
    // the close has seen every callback.
    if (last && on_stderr_line_) on_stderr_line_(*last);
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (is_stderr) {
    stderr_closed_ = true;
  } else {
    stdout_closed_ = true;
  }
  cv_.notify_all();
}

// Has an effect only in kRead, so it does not undo a close. It waits for the relay thread to
// acknowledge, so a call from on_stderr_line would wait for itself.
void Process::HoldStderr() {
  std::unique_lock<std::mutex> lock(mu_);
  if (stderr_mode_ != StderrMode::kRead) return;
  stderr_mode_ = StderrMode::kHold;
  (void)!write(stderr_ctl_write_, "h", 1);
  cv_.wait(lock, [this] { return stderr_applied_ != StderrMode::kRead || stderr_closed_; });
}

void Process::CloseStderr() {
  std::unique_lock<std::mutex> lock(mu_);
  stderr_mode_ = StderrMode::kClose;
  (void)!write(stderr_ctl_write_, "c", 1);
  // Also satisfied when the stream had already ended by itself.
  cv_.wait(lock, [this] { return stderr_closed_; });
}

// Does not consume the line, so later calls return the same one.
common::Result<std::string> Process::FirstStdoutLine(Clock::duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  bool ready = cv_.wait_for(lock, timeout, [this] {
    return stdout_text_.find('\n') != std::string::npos || stdout_closed_;
  });
  size_t nl = stdout_text_.find('\n');
  if (nl != std::string::npos) return stdout_text_.substr(0, nl);
  std::string partial = stdout_text_;
  // Wait locks mu_ itself, and the mutex is not recursive.
  lock.unlock();
  // Closed output suggests the child is exiting, so it gets up to 5 seconds to yield a status;
  // after a timeout a single check is enough.
  std::optional<ExitStatus> st = Wait(ready ? Seconds(5) : Seconds(0));
  std::string why = ready ? "plugin closed its standard output before the handshake"
                          : "timeout while waiting for the plugin's handshake line";
  if (st) why += " (" + st->ToString() + ")";
  if (!partial.empty()) why += "; output so far: " + common::Quote(partial);
  return common::Error::Msg(why);
}

std::string Process::StdoutText() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stdout_text_;
}

std::vector<LogLine> Process::StderrLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stderr_lines_;
}

std::string Process::StderrText() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stderr_text_;
}

// pred runs with mu_ held and must not call methods of this Process that lock it.
bool Process::WaitForStderrLine(const std::function<bool(const LogLine&)>& pred,
                                Clock::duration timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  size_t checked = 0;
  bool found = false;
  // checked survives wakeups, so each line is tested once. Lines come before the closed test, so a
  // final line still counts; the result is found, since the wait also succeeds on closure.
  cv_.wait_for(lock, timeout, [&] {
    for (; checked < stderr_lines_.size(); ++checked) {
      if (pred(stderr_lines_[checked])) {
        found = true;
        return true;
      }
    }
    return stderr_closed_ || static_cast<bool>(stderr_failure_);
  });
  return found;
}

common::Error Process::StderrFailure() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stderr_failure_;
}

bool Process::WaitOutputClosed(Clock::duration timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return stdout_closed_ && stderr_closed_; });
}

// Polls every 20 ms with wait_mu_ held throughout, so concurrent Wait and Signal calls take turns.
// The deadline is tested after waitpid, so a zero timeout still makes one check.
std::optional<ExitStatus> Process::Wait(Clock::duration timeout) {
  std::lock_guard<std::mutex> wait_lock(wait_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (status_) return status_;
  }
  Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      std::lock_guard<std::mutex> lock(mu_);
      status_ = StatusFromWait(status);
      return status_;
    }
    if (r < 0 && errno == ECHILD) {
      // Reaped behind our back (SIGCHLD ignored): the child is gone, its
      // status unknown.
      std::lock_guard<std::mutex> lock(mu_);
      status_ = ExitStatus{};
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Holding wait_mu_ keeps Wait from reaping the child between the check and kill, after which the
// pid could belong to another process.
common::Error Process::Signal(int signo) {
  std::lock_guard<std::mutex> wait_lock(wait_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (status_) return common::Error::Msg("process has already ended");
  }
  // Not yet reaped, so the pid still names our child (at worst a zombie).
  if (kill(pid_, signo) != 0) return common::Errorf("kill: %s", strerror(errno));
  return common::Error();
}

// Signal's error is ignored: if the child was already reaped, Wait returns the stored status at
// once.
ExitStatus Process::Kill() {
  (void)Signal(SIGKILL);
  // SIGKILL cannot be caught; the child ends as soon as the kernel runs it.
  while (true) {
    std::optional<ExitStatus> st = Wait(Seconds(60));
    if (st) return *st;
  }
}

common::Result<std::string> FindExecutable(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // For "/a:/b" start goes 0, 3, 6 and the loop ends past size 5. Empty entries are skipped, not
  // taken as the current directory.
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string dir = dirs.substr(start, colon - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = colon + 1;
  }
  return common::Errorf("%s not found in PATH", name.c_str());
}

common::Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                         Clock::duration timeout) {
  if (argv.empty()) return common::Error::Msg("empty command");
  common::Result<std::string> program = FindExecutable(argv[0]);
  if (!program.ok()) return program.error();
  SpawnOptions spawn;
  spawn.program = *program;
  spawn.args.assign(argv.begin() + 1, argv.end());
  spawn.env = CurrentEnvironment();
  common::Result<std::unique_ptr<Process>> proc = Process::Spawn(std::move(spawn));
  if (!proc.ok()) return proc.error();
  // The relays read meanwhile, so a command with much output does not block on a full pipe.
  std::optional<ExitStatus> st = (*proc)->Wait(timeout);
  if (!st) {
    (*proc)->Kill();
    return common::Errorf("%s did not finish in time", argv[0].c_str());
  }
  // A command's daemonised children may keep the pipes; take what is there.
  (*proc)->WaitOutputClosed(Seconds(5));
  return CommandResult{*st, (*proc)->StdoutText() + (*proc)->StderrText()};
}

}  // namespace testhost
