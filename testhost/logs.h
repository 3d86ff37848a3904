// The host's log collector of one task.
//
// LogCollector makes the task's two log pipes (FIFOs) as the agent does
// before a start, and reads them on a thread of its own, keeping what
// arrives, the way the agent's collector feeds the task's log files. The
// tests can make the reader misbehave: Pause stops reading (the pipe fills
// up), Resume reads on, CloseReader closes the reading ends (the reader has
// gone) and OpenReader opens them again. All methods may be called from any
// thread; the destructor stops the thread and closes the pipes (the FIFOs
// stay on disk).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"

namespace testhost {

class LogCollector {
 public:
  // Makes the FIFOs (an existing FIFO is taken as it is). With open_reader
  // the reading ends are opened at once; otherwise only by OpenReader.
  static common::Result<std::unique_ptr<LogCollector>> Create(const std::string& stdout_fifo,
                                                              const std::string& stderr_fifo,
                                                              bool open_reader = true);
  ~LogCollector();
  LogCollector(const LogCollector&) = delete;
  LogCollector& operator=(const LogCollector&) = delete;

  common::Error OpenReader();
  void CloseReader();
  void Pause();
  void Resume();

  // What arrived on each pipe so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the standard output holds text; false on timeout.
  bool WaitForStdout(const std::string& text, std::chrono::nanoseconds timeout) const;

 private:
  LogCollector() = default;
  void ReadLoop();

  std::string stdout_fifo_;
  std::string stderr_fifo_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int stdout_fd_ = -1;  // guarded by mu_
  int stderr_fd_ = -1;
  bool paused_ = false;
  bool stop_ = false;
  std::string stdout_;
  std::string stderr_;
  int wake_[2] = {-1, -1};  // wakes the reader when the pipes change
  std::thread reader_;
};

}  // namespace testhost
