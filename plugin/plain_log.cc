#include "plugin/plain_log.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/time.h"

namespace plugin {

namespace {

std::mutex& Mu() {
  // Never destroyed, so logging still works while static objects are torn down at exit.
  static auto* mu = new std::mutex;
  return *mu;
}
int g_fd = STDERR_FILENO;
bool g_owned = false;

// "2006/01/02 15:04:05" in the local zone, to the second.
constexpr common::TimeLayout kStampLayout{.date_separator = '/',
                                          .time_separator = ' ',
                                          .fraction_digits = 0,
                                          .zone = common::TimeLayout::Zone::kNone};

}  // namespace

void SetPlainLogFd(int fd) {
  std::lock_guard<std::mutex> lock(Mu());
  // Setting the current descriptor again must not close it.
  if (g_owned && g_fd != fd) close(g_fd);
  g_fd = fd;
  g_owned = true;
}

void PlainLogf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = common::StringVPrintf(format, args);
  va_end(args);

  std::string line = common::FormatTime(common::Time::Now(), kStampLayout);
  line += ' ';
  line += message;
  if (line.empty() || line.back() != '\n') line.push_back('\n');

  // A reader that went away must not end the process: SIGPIPE is held off
  // for this thread during the write and a pending one is consumed.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  bool broken = false;
  {
    std::lock_guard<std::mutex> lock(Mu());
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = write(g_fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broken = n < 0 && errno == EPIPE;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  if (broken && !sigismember(&old_set, SIGPIPE)) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

}  // namespace plugin
