#include "lxc/console.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace lxc {

namespace {

// The loop's key for its wake-up descriptor; tasks get keys from 1 on.
constexpr uint64_t kWakeKey = 0;
// Read at most this much per task and wake-up, so that one busy console
// cannot starve the others.
constexpr size_t kChunkBytes = 64 * 1024;
constexpr int kChunksPerWake = 4;

std::string errnoText(int err) { return strerror(err); }

int openat2(int dirfd, const std::string& path, uint64_t flags, uint64_t mode, uint64_t resolve) {
  struct open_how how = {};
  how.flags = flags;
  how.mode = mode;
  how.resolve = resolve;
  for (;;) {
    const long fd = syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof(how));
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

// Reopens what an O_PATH descriptor names with the given flags: the same
// file, whatever happened to its path since.
int reopen(int pathFd, int flags) {
  const std::string self = "/proc/self/fd/" + std::to_string(pathFd);
  for (;;) {
    const int fd = open(self.c_str(), flags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Whether path lies inside dir, by their clean texts.
bool lexicallyInside(const std::string& path, const std::string& dir) {
  const std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  const std::filesystem::path d = std::filesystem::path(dir).lexically_normal();
  const std::filesystem::path rel = p.lexically_relative(d);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// Lets the process hold a descriptor pair for each of many tasks: the soft
// limit on open files is raised to the hard one.
void raiseOpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

uniqueFd& uniqueFd::operator=(uniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int uniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void uniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

common::Result<uniqueFd> openConsoleLog(const std::string& path, const std::string& allocDir,
                                        bool allowVolumes) {
  const std::string quoted = common::Quote(path);
  const auto outside = [&] {
    return common::Errorf("console log %s is outside the allocation directory", quoted.c_str());
  };
  const auto cannot = [&](int err) {
    return common::Errorf("cannot open console log %s: %s", quoted.c_str(), errnoText(err).c_str());
  };
  if (path.empty() || path[0] != '/') {
    return common::Errorf("console log %s is not an absolute path", quoted.c_str());
  }

  // Confined: resolved beneath the allocation directory, every link and
  // ".." included, so that nothing on the way can lead out of it.
  uniqueFd dir;
  std::string relative = path;
  uint64_t resolve = 0;
  if (!allowVolumes) {
    if (allocDir.empty() || allocDir[0] != '/' || !lexicallyInside(path, allocDir)) {
      return outside();
    }
    dir.reset(open(allocDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return cannot(errno);
    relative = std::filesystem::path(path)
                   .lexically_normal()
                   .lexically_relative(std::filesystem::path(allocDir).lexically_normal())
                   .string();
    resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  }
  const int dirFd = dir.valid() ? dir.get() : AT_FDCWD;

  uniqueFd found(openat2(dirFd, relative, O_PATH | O_CLOEXEC, 0, resolve));
  if (!found.valid()) {
    const int err = errno;
    if (err == EXDEV || err == ELOOP) return outside();
    if (err != ENOENT) return cannot(err);
    // Nothing there yet: a new file of the task's log. O_EXCL, so that a
    // file or link made meanwhile is not taken over.
    uniqueFd created(openat2(dirFd, relative,
                             O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0640,
                             resolve));
    if (!created.valid()) {
      const int createErr = errno;
      if (createErr == EXDEV || createErr == ELOOP) return outside();
      return cannot(createErr);
    }
    return created;
  }
  struct stat st;
  if (fstat(found.get(), &st) != 0) return cannot(errno);
  int flags = 0;
  if (S_ISFIFO(st.st_mode)) {
    flags = O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  } else if (S_ISREG(st.st_mode)) {
    flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY;
  } else {
    return common::Errorf("console log %s is not a FIFO or a regular file", quoted.c_str());
  }
  uniqueFd opened(reopen(found.get(), flags));
  if (!opened.valid()) return cannot(errno);
  return opened;
}

std::string consoleFifoPath(const std::string& lxcPath, const std::string& name) {
  return lxcPath + "/" + name + "/" + kConsoleFifoName;
}

common::Result<uniqueFd> makeConsoleFifo(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return common::Errorf("cannot replace console FIFO %s: %s", common::Quote(path).c_str(),
                          errnoText(errno).c_str());
  }
  if (mkfifo(path.c_str(), 0600) != 0) {
    return common::Errorf("cannot make console FIFO %s: %s", common::Quote(path).c_str(),
                          errnoText(errno).c_str());
  }
  return openConsoleFifo(path);
}

common::Result<uniqueFd> openConsoleFifo(const std::string& path) {
  uniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd.valid()) {
    return common::Errorf("cannot open console FIFO %s: %s", common::Quote(path).c_str(),
                          errnoText(errno).c_str());
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    return common::Errorf("console FIFO %s is not a FIFO", common::Quote(path).c_str());
  }
  // Room for what the console says while no plugin reads; the default
  // size stays when the kernel refuses.
  (void)fcntl(fd.get(), F_SETPIPE_SZ, kConsoleFifoBytes);
  return fd;
}

std::string lineEndings::Next(const char* data, size_t size) {
  std::string out;
  out.reserve(size + 1);
  size_t i = 0;
  if (heldCR_ && size > 0) {
    if (data[0] != '\n') out += '\r';
    heldCR_ = false;
  }
  for (; i < size; ++i) {
    const char c = data[i];
    if (c != '\r') {
      out += c;
      continue;
    }
    if (i + 1 == size) {
      heldCR_ = true;
    } else if (data[i + 1] != '\n') {
      out += '\r';
    }
  }
  return out;
}

struct consoleRelay::relayed {
  std::string taskID;
  uniqueFd source;
  uniqueFd target;
  lineEndings endings;
  uint64_t dropped = 0;
  bool dropping = false;  // the last write lost output
};

consoleRelay::consoleRelay(logging::LoggerPtr logger)
    : logger_(logger ? std::move(logger) : logging::Discard()) {}

consoleRelay::~consoleRelay() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (wake_.valid()) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(wake_.get(), &one, sizeof(one));
    }
  }
  if (thread_.joinable()) thread_.join();
}

void consoleRelay::startLocked() {
  if (thread_.joinable()) return;
  raiseOpenFileLimit();
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (!epoll_.valid() || !wake_.valid() ||
      epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) {
    logger_->Error("unable to start the console relay", {"error", errnoText(errno)});
    epoll_.reset();
    wake_.reset();
    return;
  }
  thread_ = std::thread([this] { loop(); });
}

void consoleRelay::Attach(const std::string& taskID, uniqueFd source, uniqueFd target) {
  std::lock_guard<std::mutex> lock(mu_);
  auto known = keys_.find(taskID);
  if (known != keys_.end()) closeLocked(relays_.find(known->second));
  startLocked();
  if (!epoll_.valid()) return;
  auto r = std::make_unique<relayed>();
  r->taskID = taskID;
  r->source = std::move(source);
  r->target = std::move(target);
  const uint64_t key = nextKey_++;
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.u64 = key;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, r->source.get(), &ev) != 0) {
    logger_->Warn("unable to relay the task's console",
                  {"task_id", taskID, "error", errnoText(errno)});
    return;
  }
  keys_[taskID] = key;
  relays_[key] = std::move(r);
}

void consoleRelay::Detach(const std::string& taskID) {
  std::lock_guard<std::mutex> lock(mu_);
  auto known = keys_.find(taskID);
  if (known == keys_.end()) return;
  closeLocked(relays_.find(known->second));
}

size_t consoleRelay::attachedCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return relays_.size();
}

uint64_t consoleRelay::droppedBytes(const std::string& taskID) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto known = keys_.find(taskID);
  if (known == keys_.end()) return 0;
  return relays_.at(known->second)->dropped;
}

void consoleRelay::closeLocked(std::map<uint64_t, std::unique_ptr<relayed>>::iterator it) {
  if (it == relays_.end()) return;
  // Closing the descriptor also takes it out of the epoll set; the explicit
  // removal keeps that true should it have been duplicated.
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second->source.get(), nullptr);
  keys_.erase(it->second->taskID);
  relays_.erase(it);
}

bool consoleRelay::pump(relayed& r) {
  std::vector<char> buffer(kChunkBytes);
  for (int chunk = 0; chunk < kChunksPerWake; ++chunk) {
    const ssize_t n = read(r.source.get(), buffer.data(), buffer.size());
    if (n == 0) return false;  // the monitor has closed its end
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN;
    }
    const std::string text = r.endings.Next(buffer.data(), static_cast<size_t>(n));
    size_t written = 0;
    while (written < text.size()) {
      const ssize_t w = write(r.target.get(), text.data() + written, text.size() - written);
      if (w > 0) {
        written += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      break;  // full (EAGAIN) or broken: what is left is dropped
    }
    if (written < text.size()) {
      r.dropped += text.size() - written;
      if (!r.dropping) {
        logger_->Warn("console output dropped: the task's log does not take it",
                      {"task_id", r.taskID});
      }
      r.dropping = true;
    } else {
      r.dropping = false;
    }
    if (static_cast<size_t>(n) < buffer.size()) return true;
  }
  return true;
}

void consoleRelay::loop() {
  constexpr int kMaxEvents = 64;
  struct epoll_event events[kMaxEvents];
  for (;;) {
    const int n = epoll_wait(epoll_.get(), events, kMaxEvents, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      logger_->Error("console relay stopped", {"error", errnoText(errno)});
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = 0; i < n; ++i) {
      // epoll_event is packed: copy the key out rather than bind a
      // reference to a misaligned field.
      const uint64_t key = events[i].data.u64;
      if (key == kWakeKey) return;
      auto it = relays_.find(key);
      if (it == relays_.end()) continue;  // detached meanwhile
      if (!pump(*it->second)) closeLocked(it);
    }
  }
}

}  // namespace lxc
