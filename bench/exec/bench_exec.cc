// The cost of ExecTask's way into a container: side by side on one real
// busybox container, the same commands run through liblxc's attach from
// this (single-threaded) process, and through the driver's exec path, which
// starts the plugin binary as its helper and reads the output on pipes. The
// last column is each row's time per command against the direct attach of
// the same command.
//
// Usage: bench_exec [runs] [plugin binary]   (defaults: 30; the plugin of
// this build, found beside the bench as ../../main/tarvo-driver-lxc).
// Needs root, liblxc and the busybox template.

#include <fcntl.h>
#include <lxc/lxccontainer.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lxc/exec.h"

namespace {

using Clock = std::chrono::steady_clock;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// liblxc's attach_run_wait of argv, its output to /dev/null; the wait
// status or -1.
int AttachDirect(lxc_container* c, const std::vector<std::string>& argv, int devnull) {
  std::vector<std::string> copies(argv);
  std::vector<char*> array;
  for (std::string& a : copies) array.push_back(a.data());
  array.push_back(nullptr);
  lxc_attach_options_t options = LXC_ATTACH_OPTIONS_DEFAULT;
  options.env_policy = LXC_ATTACH_CLEAR_ENV;
  options.stdout_fd = devnull;
  options.stderr_fd = devnull;
  return c->attach_run_wait(c, &options, array[0], array.data());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  const std::string plugin = argc > 2
                                 ? argv[2]
                                 : (std::filesystem::canonical("/proc/self/exe").parent_path() /
                                    "../../main/tarvo-driver-lxc")
                                       .lexically_normal()
                                       .string();
  if (runs <= 0 || geteuid() != 0 || access(plugin.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "usage: bench_exec [runs] [plugin binary] (as root; plugin %s)\n",
                 plugin.c_str());
    return 2;
  }
  char dir[] = "/tmp/bench-exec-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string name = "bench-exec-" + std::to_string(getpid());
  lxc_container* c = lxc_container_new(name.c_str(), dir);
  int rc = 1;
  if (c != nullptr && c->create(c, "busybox", "dir", nullptr, LXC_CREATE_QUIET, nullptr) &&
      c->set_config_item(c, "lxc.net.0.type", "none") && c->start(c, 0, nullptr) &&
      c->wait(c, "RUNNING", 30)) {
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    struct Command {
      const char* label;
      std::vector<std::string> argv;
    };
    const std::vector<Command> commands = {
        {"true", {"true"}},
        {"1 MiB of output", {"head", "-c", "1048576", "/dev/zero"}},
    };
    std::printf("%d runs per row, container %s\n", runs, name.c_str());
    std::printf("%-18s %-26s %12s %10s\n", "command", "way", "ms/command", "ratio");
    rc = 0;
    for (const Command& command : commands) {
      Clock::time_point start = Clock::now();
      for (int i = 0; i < runs; ++i) {
        if (AttachDirect(c, command.argv, devnull) != 0) rc = 1;
      }
      const double direct = MillisSince(start) / runs;
      lxc::execRequest request;
      request.lxcPath = dir;
      request.containerName = name;
      request.argv = command.argv;
      request.timeout = std::chrono::seconds(60);
      request.helperPath = plugin;
      start = Clock::now();
      for (int i = 0; i < runs; ++i) {
        auto result = lxc::runExec(request);
        if (!result.ok() || (*result)->ExitResult->ExitCode != 0) rc = 1;
      }
      const double helper = MillisSince(start) / runs;
      std::printf("%-18s %-26s %12.2f %10.2f\n", command.label, "attach_run_wait (direct)", direct,
                  1.0);
      std::printf("%-18s %-26s %12.2f %10.2f\n", "", "ExecTask path (helper)", helper,
                  helper / direct);
    }
    if (rc != 0) std::fprintf(stderr, "some commands failed\n");
    close(devnull);
  } else {
    std::fprintf(stderr, "could not create and start the busybox container\n");
  }
  if (c != nullptr) {
    if (c->is_running(c)) c->stop(c);
    if (c->is_defined(c)) c->destroy(c);
    lxc_container_put(c);
  }
  std::filesystem::remove_all(dir);
  return rc;
}
