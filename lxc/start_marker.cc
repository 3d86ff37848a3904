#include "lxc/start_marker.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "lxc/container.h"

namespace lxc {

namespace {

// How long a template run left behind by a dead process may take to end,
// and how long a stopped container may take to be reported stopped.
constexpr auto kTemplateWait = std::chrono::seconds(60);
constexpr auto kStopWait = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(100);

// The start time of live process pid in clock ticks since boot (field 22
// of /proc/<pid>/stat), which tells it from a later process that got the
// same pid; none for a process that has ended (a zombie included).
std::optional<unsigned long long> processStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses; it ends at the last ")".
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(end + 1));
  std::string state, field;
  if (!(fields >> state) || state == "Z" || state == "X") return std::nullopt;
  // Fields 4 to 21, then the start time.
  for (int i = 4; i <= 21; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  unsigned long long start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

struct markOwner {
  pid_t pid = 0;
  unsigned long long startTime = 0;
};

std::optional<markOwner> readMark(const std::string& path) {
  std::ifstream in(path);
  markOwner owner;
  long long pid = 0;
  if (!(in >> pid >> owner.startTime) || pid <= 0) return std::nullopt;
  owner.pid = static_cast<pid_t>(pid);
  return owner;
}

bool ownerAlive(const markOwner& owner) {
  if (kill(owner.pid, 0) != 0 && errno == ESRCH) return false;
  std::optional<unsigned long long> start = processStartTime(owner.pid);
  return start && *start == owner.startTime;
}

// Whether some process still runs with an argument naming the container's
// directory or a path inside it, as a template run does (--path, --rootfs).
bool templateStillRuns(const std::string& container_dir) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (!found) {
    struct dirent* e = readdir(proc);
    if (e == nullptr) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
    std::string arg;
    while (std::getline(in, arg, '\0')) {
      if (arg == container_dir || arg.rfind(container_dir + "/", 0) == 0) {
        found = true;
        break;
      }
    }
  }
  closedir(proc);
  return found;
}

bool pathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Stops and destroys the container name; success once it is gone.
common::Error removeContainer(Api& api, const std::string& lxc_path, const std::string& name) {
  const std::string dir = lxc_path + "/" + name;
  const auto deadline = std::chrono::steady_clock::now() + kTemplateWait;
  while (templateStillRuns(dir) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
  }
  // Opening it also lets liblxc remove what an unfinished creation left.
  common::Result<ContainerPtr> opened = Container::Open(api, name, lxc_path);
  if (!opened.ok()) return opened.error();
  Container& container = **opened;
  if (container.Running()) {
    const StopResult stop = container.Stop();
    if (!stop.notRunning()) return stop.error;
    if (!waitUntilStopped(container, kStopWait)) {
      return common::Errorf("container %s still running after stop", common::Quote(name).c_str());
    }
  }
  if (container.Defined()) {
    common::Error err = container.Destroy();
    if (err) return err;
  }
  if (container.Defined() || pathExists(dir)) {
    return common::Errorf("container %s still there", common::Quote(name).c_str());
  }
  return common::Error();
}

}  // namespace

std::string startMarkerDir(const std::string& lxc_path) { return lxc_path + "/.starting"; }

startMarker::startMarker(const std::string& lxc_path, const std::string& name,
                         const logging::LoggerPtr& logger) {
  const std::string dir = startMarkerDir(lxc_path);
  const std::string path = dir + "/" + name;
  const std::string temp = dir + "/." + name + ".new";
  std::optional<unsigned long long> start = processStartTime(getpid());
  auto fail = [&](const std::string& what) {
    if (logger) {
      logger->Warn(
          "failed to mark a start in progress",
          {"path", path, "error", common::Errorf("%s: %s", what.c_str(), strerror(errno))});
    }
  };
  if (!start) {
    fail("reading this process's start time");
    return;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    fail("mkdir " + dir);
    return;
  }
  const std::string text = std::to_string(getpid()) + " " + std::to_string(*start) + "\n";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    fail("open " + temp);
    return;
  }
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written || rename(temp.c_str(), path.c_str()) != 0) {
    fail("write " + path);
    unlink(temp.c_str());
    return;
  }
  path_ = path;
}

startMarker::~startMarker() {
  if (!path_.empty()) unlink(path_.c_str());
}

void removeInterruptedStarts(Api& api, const std::string& lxc_path,
                             const logging::LoggerPtr& logger,
                             const std::function<void(const std::string&)>& removed) {
  const std::string dir = startMarkerDir(lxc_path);
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      // Hidden entries are marks being written (or "." and "..").
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    std::optional<markOwner> owner = readMark(path);
    if (owner && ownerAlive(*owner)) continue;
    common::Error err = removeContainer(api, lxc_path, name);
    if (err) {
      if (logger) {
        logger->Warn("failed to remove the container of an interrupted start",
                     {"container", name, "error", err});
      }
      continue;
    }
    unlink(path.c_str());
    if (removed) removed(name);
    if (logger) logger->Info("removed the container of an interrupted start", {"container", name});
  }
}

}  // namespace lxc
