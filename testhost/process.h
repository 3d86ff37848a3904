// A plugin child process and the relay of its output.
//
// Process::Spawn starts a program with a given environment, its standard
// input on /dev/null and its standard output and error on pipes. Two relay
// threads read the pipes: standard output is kept as lines (the first one is
// the handshake), standard error as lines parsed for the host's log (and as
// raw bytes), each stderr line also handed to an optional callback on the
// relay thread. Relays never wait for end-of-file to shut down, because a
// plugin's grandchildren (container monitors) may keep the pipes open.
//
// Like the scheduler's agent, the relay reads stderr lines of at most
// kMaxLogLineBytes (newline included). At the first longer line, where the
// agent would stop reading, the relay records a failure (StderrFailure) and
// hands out no further lines; it keeps draining the pipe, so that the
// plugin does not block on its log and a test can still end and report.
//
// The child is killed (SIGKILL) when the thread that spawned it ends, and by
// the destructor if still running. All methods may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "testhost/log_line.h"

namespace testhost {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::seconds;

// How a child ended.
struct ExitStatus {
  bool exited = false;  // normal exit with code
  int code = 0;
  int signal = 0;  // the terminating signal when !exited

  bool Success() const { return exited && code == 0; }
  std::string ToString() const;  // "exit status 0" / "killed by signal 9"
};

// The environment of a child: name to value.
using Environment = std::map<std::string, std::string>;
// The current process's environment.
Environment CurrentEnvironment();

struct SpawnOptions {
  std::string program;                                 // path of the executable
  std::vector<std::string> args;                       // arguments after argv[0]
  Environment env;                                     // the child's whole environment
  std::function<void(const LogLine&)> on_stderr_line;  // may be empty
  // The capacity of the stderr pipe in bytes (the kernel rounds it up to
  // whole pages); 0 keeps the system's default.
  int stderr_pipe_bytes = 0;
};

class Process {
 public:
  static common::Result<std::unique_ptr<Process>> Spawn(SpawnOptions options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // The first line of standard output (without its newline), waiting at
  // most timeout. Fails when the output ends first or the time runs out;
  // the failure text then names the exit status if the child has ended.
  common::Result<std::string> FirstStdoutLine(Clock::duration timeout);
  // Everything read from standard output so far.
  std::string StdoutText() const;

  // Stderr as parsed lines (a last unterminated piece counts as a line once
  // the pipe has closed; nothing from a too-long line on) and as the raw
  // bytes read so far.
  std::vector<LogLine> StderrLines() const;
  std::string StderrText() const;
  // Waits until some stderr line satisfies pred; true when one did. Gives
  // up early once no further line can come (the pipe has closed or a line
  // was too long).
  bool WaitForStderrLine(const std::function<bool(const LogLine&)>& pred,
                         Clock::duration timeout) const;
  // The failure of the stderr relay: a line longer than the host reads.
  // Success while every line has fitted.
  common::Error StderrFailure() const;
  // Waits until both pipes have reached end-of-file and every stderr
  // callback has run; true when they did.
  bool WaitOutputClosed(Clock::duration timeout) const;

  // A host that stops reading the plugin's stderr: from now on nothing more
  // is read, so the pipe fills up and stays full. What was read before stays
  // available. Returns once the relay has stopped reading.
  void HoldStderr();
  // A host that closes its end of the stderr pipe: the plugin's further
  // writes fail (EPIPE). The stream then counts as closed. Returns once the
  // pipe is closed.
  void CloseStderr();

  // Waits for the child to end and reaps it; nullopt when still running
  // after timeout. Once reaped, returns the same status at once.
  std::optional<ExitStatus> Wait(Clock::duration timeout);
  // Sends a signal (while the child has not been reaped).
  common::Error Signal(int signo);
  // SIGKILL and reap.
  ExitStatus Kill();

 private:
  Process() = default;
  void RelayLoop(int fd, bool is_stderr);
  void AddStdout(const char* data, size_t n);
  void AddStderr(const char* data, size_t n);
  void FinishStream(bool is_stderr);
  // Records the too-long stderr line (the number-th) that stops the relay
  // (mu_ held).
  void FailOverlongLine(size_t number, std::string_view line, bool terminated);

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int wake_read_ = -1;  // closed-on-shutdown pipe that wakes the relays
  int wake_write_ = -1;
  int stderr_ctl_read_ = -1;  // wakes the stderr relay when its mode changes
  int stderr_ctl_write_ = -1;
  std::function<void(const LogLine&)> on_stderr_line_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string stdout_text_;
  std::string stderr_text_;
  std::string stderr_partial_;
  std::vector<LogLine> stderr_lines_;
  common::Error stderr_failure_;
  bool stdout_closed_ = false;
  bool stderr_closed_ = false;
  enum class StderrMode { kRead, kHold, kClose };
  StderrMode stderr_mode_ = StderrMode::kRead;     // asked for (mu_)
  StderrMode stderr_applied_ = StderrMode::kRead;  // in force in the relay (mu_)
  std::optional<ExitStatus> status_;

  std::mutex wait_mu_;  // serialises waitpid
  std::thread stdout_relay_;
  std::thread stderr_relay_;
};

// The path of an executable found through PATH (or name itself when it
// contains a slash).
common::Result<std::string> FindExecutable(const std::string& name);

// Output and status of a finished command.
struct CommandResult {
  ExitStatus status;
  std::string output;  // stdout and stderr, in that order
};

// Runs a program (looked up in PATH) with the host's environment and waits
// for it at most timeout; a command still running then is killed and
// reported as an error.
common::Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                         Clock::duration timeout);

}  // namespace testhost
