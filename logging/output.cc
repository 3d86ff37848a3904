// Line outputs: a file descriptor that never raises SIGPIPE, and memory.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "logging/logger.h"

namespace logging {

namespace {

// How long one line may wait for a full non-blocking descriptor before the
// rest of it is dropped.
constexpr std::chrono::milliseconds kFullPipeWait{1000};

// A descriptor of the writer's own (close-on-exec, numbered 3 or above so
// that it never lands on a standard stream that is later replaced). For a
// pipe it is a fresh open file description in non-blocking mode, so that a
// reader who stops reading cannot block the writer, while every other holder
// of the pipe (the process's children inherit its standard error) keeps the
// mode it had. Anything else is duplicated as it is.
int OwnDescriptor(int fd) {
  if (fd < 0) return -1;
  struct stat st;
  int own = -1;
  if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    own = open(path, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  }
  if (own < 0) return fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own >= 3) return own;
  const int high = fcntl(own, F_DUPFD_CLOEXEC, 3);
  close(own);
  return high;
}

class FdWriter : public Output {
 public:
  explicit FdWriter(int fd) : fd_(OwnDescriptor(fd)) {}
  ~FdWriter() override {
    if (fd_ >= 0) close(fd_);
  }
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  void Write(std::string_view bytes) override {
    if (fd_ < 0 || bytes.empty()) return;
    std::lock_guard<std::mutex> lock(mu_);
    // A line cut short earlier is ended first, so this one starts a line.
    if (broken_line_) {
      if (WriteAll("\n") != 1) return;
      broken_line_ = false;
    }
    const size_t written = WriteAll(bytes);
    broken_line_ = written != 0 && written != bytes.size();
  }

 private:
  // Writes with SIGPIPE blocked in this thread; a SIGPIPE raised by a write
  // to a closed reader is consumed before the mask is restored. Returns how
  // many bytes went out; the rest is dropped. A full descriptor is waited
  // for (bounded) only while the previous wait did not run out: once nobody
  // reads, a line that finds no room at all is dropped at once, so that
  // logging callers are not held up one after another.
  size_t WriteAll(std::string_view bytes) {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t old_set;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    // A SIGPIPE already waiting belongs to someone else; leave it alone.
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    size_t done = 0;
    bool broken_pipe = false;
    bool full = false;
    const auto deadline = std::chrono::steady_clock::now() + kFullPipeWait;
    while (done < bytes.size()) {
      const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        full = true;
        // A line partly out is finished if it can be, to keep lines whole.
        if (congested_ && done == 0) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        struct pollfd p = {fd_, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(left.count()));
        continue;
      }
      if (n < 0 && errno == EPIPE) broken_pipe = true;
      break;
    }

    congested_ = full && done < bytes.size();
    if (broken_pipe && !was_pending) {
      const struct timespec no_wait = {0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    return done;
  }

  const int fd_;
  std::mutex mu_;
  bool broken_line_ = false;
  bool congested_ = false;  // the last write found no room in time
};

}  // namespace

std::shared_ptr<Output> FdOutput(int fd) { return std::make_shared<FdWriter>(fd); }

void StringOutput::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  data_.append(bytes);
}

std::string StringOutput::Contents() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_;
}

std::vector<std::string> StringOutput::Lines() const {
  const std::string data = Contents();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    lines.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace logging
