#include "lxc/monitor.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "lxc/cgroup.h"
#include "lxc/cgroup_leftovers.h"
#include "lxc/exit_record.h"
#include "lxc/exit_status.h"

namespace lxc {

namespace {

// The descriptor (a stream socket) the monitor reports its start-up
// failure on.
constexpr int kReportFd = 3;
constexpr const char* kStopHookKey = "lxc.hook.stop";
constexpr auto kStartPoll = std::chrono::milliseconds(25);
// Set in the monitor's environment.
constexpr const char* kMonitorEnvironment = "TARVO_LXC_CONTAINER_MONITOR";

void report(int fd, const std::string& text) {
  const std::string line = text + "\n";
  // Nobody may read any more (the plugin saw the container run and went
  // on); that must not raise SIGPIPE, and the failure does not matter. The
  // signal is not ignored instead: the container's init would inherit that.
  [[maybe_unused]] ssize_t n = send(fd, line.data(), line.size(), MSG_NOSIGNAL);
}

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A cgroup file's whole text; nullopt when it cannot be read.
std::optional<std::string> readCgroupFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The monitor proper, in the process the plugin spawned: detach, then run.
int monitorMode(const std::string& lxcPath, const std::string& name) {
  // The spawned process ends at once, so that the plugin reaps it and the
  // monitor, its child, is nobody's child but init's (or a subreaper's).
  const pid_t child = fork();
  if (child < 0) {
    report(kReportFd, std::string("cannot fork the monitor: ") + strerror(errno));
    return 1;
  }
  if (child > 0) _exit(0);
  setsid();
  fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
  const std::string stopHook =
      "/proc/" + std::to_string(getpid()) + "/exe " + kStopHookModeArgument;
  return runMonitor(*RealApi(), lxcPath, name, kReportFd, stopHook);
}

}  // namespace

bool isMonitorInvocation(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr) return false;
  const std::string mode = argv[1];
  if (mode == kMonitorModeArgument) return argc == 4;
  return mode == kStopHookModeArgument;
}

int monitorMain(int argc, char** argv) {
  if (!isMonitorInvocation(argc, argv)) return 2;
  if (std::string(argv[1]) == kMonitorModeArgument) return monitorMode(argv[2], argv[3]);
  // The stop hook: liblxc names the container's configuration file.
  const char* config = getenv("LXC_CONFIG_FILE");
  if (config == nullptr) return 0;
  std::string dir = config;
  const size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return 0;
  dir.resize(slash);
  runStopHook(static_cast<int>(getppid()), dir);
  // The container stops whatever the hook found.
  return 0;
}

common::Error launchMonitor(const std::string& lxcPath, const std::string& name,
                            const std::function<bool()>& running) {
  // An executable that does not serve the monitor mode would run as
  // itself again, and could start containers of its own in turn.
  if (getenv(kMonitorEnvironment) != nullptr) {
    return common::Error::Msg("a container monitor does not start containers");
  }
  // A socket rather than a pipe, so that the monitor's late report to a
  // plugin that no longer reads raises no SIGPIPE.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return common::Errorf("cannot make the monitor's report socket: %s", strerror(errno));
  }
  int readEnd = fds[0];
  int writeEnd = fds[1];
  if (writeEnd == kReportFd) {
    // dup2 onto itself would keep the close-on-exec flag.
    writeEnd = fcntl(fds[1], F_DUPFD_CLOEXEC, kReportFd + 1);
    close(fds[1]);
    if (writeEnd < 0) {
      close(readEnd);
      return common::Errorf("cannot make the monitor's report socket: %s", strerror(errno));
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd, kReportFd);
  // Whatever the plugin holds without close-on-exec stays with it.
  posix_spawn_file_actions_addclosefrom_np(&actions, kReportFd + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = {"tarvo-lxc-monitor", kMonitorModeArgument, lxcPath, name};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The host's handshake settings are none of the monitor's business.
  std::string path = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::string mark = std::string(kMonitorEnvironment) + "=1";
  char* envp[] = {path.data(), mark.data(), nullptr};

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(writeEnd);
  if (spawned != 0) {
    close(readEnd);
    return common::Errorf("cannot start the container monitor: %s", strerror(spawned));
  }
  // The spawned process forks the monitor and ends at once.
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  const std::string dir = containerDirectory(lxcPath, name);
  const auto deadline = std::chrono::steady_clock::now() + kMonitorStartTimeout;
  std::string reported;
  common::Error result;
  for (;;) {
    if (running()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result = common::Errorf(
          "the container did not run within %llds",
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::seconds>(kMonitorStartTimeout).count()));
      break;
    }
    struct pollfd p = {readEnd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(kStartPoll.count()));
    if (ready <= 0) continue;
    char buffer[1024];
    const ssize_t n = read(readEnd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      reported.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // The monitor has ended.
    while (!reported.empty() && reported.back() == '\n') reported.pop_back();
    if (!reported.empty()) {
      result = common::Error::Msg(reported);
    } else if (!running() && !fileExists(dir + "/" + kExitRecordFile)) {
      result = common::Error::Msg("the container monitor ended without starting the container");
    }
    break;
  }
  close(readEnd);
  return result;
}

int runMonitor(Api& api, const std::string& lxcPath, const std::string& name, int reportFd,
               const std::string& stopHook) {
  const std::string dir = containerDirectory(lxcPath, name);
  const std::string startConfig = dir + "/" + kStartConfigFile;
  removeMonitorFiles(dir);
  std::unique_ptr<ContainerApi> container = api.NewContainer(name, lxcPath);
  if (!container) {
    report(reportFd, "the monitor cannot open the container");
    return 1;
  }
  const bool loaded = container->ReplaceConfig(startConfig);
  unlink(startConfig.c_str());
  if (!loaded) {
    report(reportFd, "the monitor cannot load the container's configuration");
    return 1;
  }
  if (!container->SetConfigItem(kStopHookKey, stopHook)) {
    report(reportFd, "the monitor cannot set the container's stop hook");
    return 1;
  }
  common::Error err = writeMonitorPid(dir, static_cast<int>(getpid()));
  if (err) {
    report(reportFd, "the monitor cannot record itself: " + err.message());
    return 1;
  }
  int lxcStatus = 0;
  if (!container->StartForeground(&lxcStatus)) {
    unlink((dir + "/" + kMonitorPidFile).c_str());
    report(reportFd, "liblxc could not start the container");
    return 1;
  }
  ExitRecord record;
  record.waitStatus = waitStatusFromLxcStatus(lxcStatus);
  record.oomKills = readOomKills(dir);
  err = writeExitRecord(dir, record);
  unlink((dir + "/" + kOomKillsFile).c_str());
  unlink((dir + "/" + kMonitorPidFile).c_str());
  return err ? 1 : 0;
}

std::optional<uint64_t> readOomKillCount(const std::string& cgroupDir) {
  // A hybrid node has both kinds of directory; only a memory cgroup has the
  // file.
  for (CgroupVersion version : {CgroupVersion::kV1, CgroupVersion::kV2}) {
    std::optional<std::string> text =
        readCgroupFile(cgroupDir + "/" + cgroupItems(version).oomEvents);
    if (!text) continue;
    common::Result<uint64_t> kills = parseOomKillCount(cgroupLines(*text));
    if (kills.ok()) return *kills;
  }
  return std::nullopt;
}

void runStopHook(int monitorPid, const std::string& dir) {
  const std::string fdDir = "/proc/" + std::to_string(monitorPid) + "/fd";
  DIR* entries = opendir(fdDir.c_str());
  if (entries == nullptr) return;
  std::optional<uint64_t> kills;
  while (struct dirent* entry = readdir(entries)) {
    if (entry->d_name[0] == '.') continue;
    const std::string link = fdDir + "/" + entry->d_name;
    char target[4096];
    const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    const std::string path(target);
    const size_t slash = path.rfind('/');
    if (path.rfind(std::string(kCgroupTree) + "/", 0) != 0 || slash == std::string::npos) continue;
    if (path.compare(slash + 1, strlen(kPayloadCgroupPrefix), kPayloadCgroupPrefix) != 0) continue;
    // The descriptor's own path reaches the directory even if its name
    // in the tree cannot be trusted.
    if (std::optional<uint64_t> count = readOomKillCount(link)) {
      kills = std::max(kills.value_or(0), *count);
    }
  }
  closedir(entries);
  if (kills) writeOomKills(dir, *kills);
}

}  // namespace lxc
