/*
 * Collects what is written to two FIFOs into two strings, using one background thread. Callers
 * change the descriptors and flags under mu_ and then write a byte to the wake_ pipe, which makes
 * the thread leave poll and look at the new state. The thread polls without the lock and takes it
 * again to read and append, so callers are not held up while it waits for data. Each pass ends by
 * notifying cv_, on which WaitForStdout sleeps.
 */
#include "testhost/logs.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testhost {

namespace {

common::Error MakeFifo(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so only a FIFO at the path itself is reused. Any other existing
  // file makes mkfifo fail with EEXIST.
  if (lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) return common::Error();
  if (mkfifo(path.c_str(), 0600) != 0) {
    return common::Errorf("mkfifo %s: %s", path.c_str(), strerror(errno));
  }
  return common::Error();
}

}  // namespace

common::Result<std::unique_ptr<LogCollector>> LogCollector::Create(const std::string& stdout_fifo,
                                                                   const std::string& stderr_fifo,
                                                                   bool open_reader) {
  for (const std::string& path : {stdout_fifo, stderr_fifo}) {
    common::Error err = MakeFifo(path);
    if (err) return err;
  }
  std::unique_ptr<LogCollector> c(new LogCollector());
  c->stdout_fifo_ = stdout_fifo;
  c->stderr_fifo_ = stderr_fifo;
  // Non-blocking at both ends: the thread can drain the pipe until it is empty, and a caller
  // holding mu_ never stalls on a full one. A wake-up lost to a full pipe does no harm, because
  // unread bytes already wake the poll.
  if (pipe2(c->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return common::Errorf("pipe: %s", strerror(errno));
  }
  if (open_reader) {
    common::Error err = c->OpenReader();
    if (err) return err;
  }
  // Started last, when the paths, the wake pipe and any open descriptors are in place. The raw
  // pointer stays valid because the destructor joins the thread.
  c->reader_ = std::thread([raw = c.get()] { raw->ReadLoop(); });
  return c;
}

LogCollector::~LogCollector() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  [[maybe_unused]] ssize_t n = write(wake_[1], "x", 1);
  // The thread must have ended before the descriptors are closed, as it polls them without holding
  // the lock.
  if (reader_.joinable()) reader_.join();
  CloseReader();
  close(wake_[0]);
  close(wake_[1]);
}

// Opens only what is closed, so a repeated call keeps the open ends. If one open fails, the other
// end stays open and the next call retries just the missing one.
common::Error LogCollector::OpenReader() {
  std::lock_guard<std::mutex> lock(mu_);
  // Non-blocking: a reader opens without waiting for the writer.
  if (stdout_fd_ < 0) stdout_fd_ = open(stdout_fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (stderr_fd_ < 0) stderr_fd_ = open(stderr_fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Saved before the write below, which may change errno.
  const int err = errno;
  [[maybe_unused]] ssize_t n = write(wake_[1], "x", 1);
  if (stdout_fd_ < 0 || stderr_fd_ < 0) return common::Errorf("open log pipe: %s", strerror(err));
  return common::Error();
}

void LogCollector::CloseReader() {
  std::lock_guard<std::mutex> lock(mu_);
  for (int* fd : {&stdout_fd_, &stderr_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  [[maybe_unused]] ssize_t n = write(wake_[1], "x", 1);
}

void LogCollector::Pause() {
  std::lock_guard<std::mutex> lock(mu_);
  paused_ = true;
  [[maybe_unused]] ssize_t n = write(wake_[1], "x", 1);
}

void LogCollector::Resume() {
  std::lock_guard<std::mutex> lock(mu_);
  paused_ = false;
  [[maybe_unused]] ssize_t n = write(wake_[1], "x", 1);
}

std::string LogCollector::Stdout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stdout_;
}

std::string LogCollector::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stderr_;
}

// The whole text collected so far is searched, so a match split over two reads is found, as is one
// that arrived before the call.
bool LogCollector::WaitForStdout(const std::string& text, std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return stdout_.find(text) != std::string::npos; });
}

void LogCollector::ReadLoop() {
  char buffer[65536];
  for (;;) {
    // poll ignores entries with descriptor -1. While paused or closed, both pipe entries keep that
    // value and just the wake pipe and the 100 ms limit end the wait.
    struct pollfd fds[3] = {{wake_[0], POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      if (!paused_) {
        fds[1].fd = stdout_fd_;
        fds[2].fd = stderr_fd_;
      }
    }
    if (poll(fds, 3, 100) < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      while (read(wake_[0], buffer, sizeof(buffer)) > 0) {
      }
    }
    // A writer that has gone shows as a hang-up until the next one opens:
    // look again after a moment instead of spinning on it.
    bool hungUp = false;
    // POLLHUP together with POLLIN means that data is still buffered after the writer left; that
    // is read without delay, and only a bare hang-up counts here.
    for (int i = 1; i < 3; ++i) hungUp |= (fds[i].revents & (POLLHUP | POLLIN)) == POLLHUP;
    if (hungUp) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return;
    for (int i = 1; i < 3; ++i) {
      // The pipes may have been paused, closed or reopened while poll ran unlocked, so a
      // descriptor is read only if it is still the current one.
      if (paused_ || fds[i].fd < 0 || fds[i].fd != (i == 1 ? stdout_fd_ : stderr_fd_)) continue;
      if (!(fds[i].revents & POLLIN)) continue;
      // One read per pipe and pass; anything beyond 65536 bytes stays in the pipe and makes the
      // next poll return at once.
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) (i == 1 ? stdout_ : stderr_).append(buffer, static_cast<size_t>(n));
    }
    cv_.notify_all();
  }
}

}  // namespace testhost
