#include "plugin/listener.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include "common/path.h"

namespace plugin {

namespace {

std::string ErrnoText(int err) { return strerror(err); }

// Nine decimal digits from the kernel's random source.
std::string RandomDigits() {
  // Each byte gives one digit through its remainder by 10, so 137 becomes '7'. getrandom may
  // return fewer bytes than asked, hence the loop that fills the rest.
  unsigned char bytes[9];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the random source, fall back to a weaker but still varying
      // value; uniqueness is enforced by the exclusive create anyway.
      for (size_t i = got; i < sizeof(bytes); ++i) bytes[i] = static_cast<unsigned char>(rand());
      break;
    }
    got += static_cast<size_t>(n);
  }
  std::string digits;
  for (unsigned char b : bytes) digits.push_back(static_cast<char>('0' + b % 10));
  return digits;
}

// Reserves a unique path: creates the file exclusively, closes and deletes it.
common::Result<std::string> ReservePath(const std::string& dir) {
  for (;;) {
    std::string path = common::JoinPath({dir, "plugin" + RandomDigits()});
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return common::Errorf("open %s: %s", path.c_str(), ErrnoText(errno).c_str());
    }
    if (close(fd) != 0) {
      int err = errno;
      unlink(path.c_str());
      return common::Errorf("close %s: %s", path.c_str(), ErrnoText(err).c_str());
    }
    if (unlink(path.c_str()) != 0) {
      return common::Errorf("remove %s: %s", path.c_str(), ErrnoText(errno).c_str());
    }
    return path;
  }
}

}  // namespace

rmListener::rmListener(int fd, std::string path) : Path(std::move(path)), fd_(fd) {}

rmListener::~rmListener() {
  std::lock_guard<std::mutex> lock(mu_);
  // After Close fd_ is -1, so nothing is closed or unlinked a second time.
  if (fd_ >= 0) {
    close(fd_);
    unlink(Path.c_str());
  }
}

int rmListener::Fd() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fd_;
}

common::Error rmListener::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) return common::Error::Msg("use of closed network connection");
    int fd = fd_;
    // Cleared before close is tried, so even a failed close is not repeated on a descriptor number
    // that may since have been reused.
    fd_ = -1;
    if (close(fd) != 0) {
      return common::Errorf("close unix %s: %s", Path.c_str(), ErrnoText(errno).c_str());
    }
  }
  if (unlink(Path.c_str()) != 0) {
    return common::Errorf("remove %s: %s", Path.c_str(), ErrnoText(errno).c_str());
  }
  return {};
}

std::string TempDir() {
  const char* dir = getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (dir != nullptr && dir[0] != '\0') return dir;
  return "/tmp";
}

common::Result<ListenerPtr> serverListener(const std::string& dir) {
  auto path = ReservePath(dir);
  if (!path.ok()) return path.error();

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path->size() >= sizeof(addr.sun_path)) {
    return common::Errorf("listen unix %s: bind: invalid argument", path->c_str());
  }
  memcpy(addr.sun_path, path->c_str(), path->size() + 1);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return common::Errorf("listen unix %s: socket: %s", path->c_str(), ErrnoText(errno).c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    close(fd);
    return common::Errorf("listen unix %s: bind: %s", path->c_str(), ErrnoText(err).c_str());
  }
  if (listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    close(fd);
    unlink(path->c_str());
    return common::Errorf("listen unix %s: listen: %s", path->c_str(), ErrnoText(err).c_str());
  }
  return ListenerPtr(std::make_shared<rmListener>(fd, *path));
}

}  // namespace plugin
