// Shared steps of the end-to-end tests that run real busybox containers
// through the real plugin binary.
//
// LxcTaskFixture extends PluginFixture (e2e/plugin_fixture.h) with what every
// such test needs around the one thing it checks: a private container
// directory (lxc_path) per test, plugins launched with generous container
// deadlines and configured for that directory, busybox tasks with fresh
// allocation directories and log FIFOs, their start, the stop, wait and
// destroy at the end with the check that nothing of the container is left
// (no definition, no cgroup), and recovery by a new plugin process. Every
// container a task may get is recorded when its StartTask message is made
// and removed at the end of the test whatever happened to it. It also reads
// liblxc's own view of a container, so that a test can compare what the
// plugin says with what is there.
//
// The tests skip themselves unless they run as root. One test uses one
// fixture; NewTaskWith, StartTasksAtOnce, StopAndDestroy, Look and the
// other reads may be called from several threads of that test at once
// (gtest assertions are thread-safe); the rest from the test's thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/plugin_fixture.h"
#include "testhost/host.h"
#include "testhost/task.h"

namespace e2e {

// Runs body(i) for every i in [0, n) on threads of its own and waits for
// them all.
template <typename Body>
void ForEachAtOnce(size_t n, Body body) {
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (size_t i = 0; i < n; ++i) threads.emplace_back([&body, i] { body(i); });
  for (std::thread& t : threads) t.join();
}

// Runs a program with the given arguments (no shell, stdin from /dev/null)
// and waits for it; its exit code, or -1 when it did not exit normally.
int RunTool(const std::vector<std::string>& args);

// Starts such a program without waiting; its pid (the caller reaps it), or
// -1.
pid_t SpawnTool(const std::vector<std::string>& args);

// The whole content of a file; empty when it cannot be read.
std::string ReadText(const std::string& path);

// Every cgroup directory, in the unified tree or in any hierarchy under
// /sys/fs/cgroup, whose name holds name (container names are unique to a
// test).
std::vector<std::string> CgroupsOf(const std::string& name);

// The container has left no cgroup behind; its monitor ends a moment after
// the container has gone, hence the wait.
void ExpectNoCgroupsOf(const std::string& name);

// What liblxc itself says about a container.
struct ContainerView {
  bool defined = false;
  bool running = false;
  pid_t init_pid = -1;  // only while it runs
};

// A task as the host keeps it once started.
struct StartedTask {
  testhost::driverpb::TaskConfig config;
  testhost::driverpb::TaskHandle handle;
  std::string container;
  std::string pid;  // the "pid" attribute right after the start
};

class LxcTaskFixture : public PluginFixture {
 protected:
  static constexpr std::chrono::seconds kContainerDeadline{300};

  void SetUp() override;
  // Removes every recorded container first: they must go even when the test
  // failed midway.
  void TearDown() override;

  // The plugin configuration for this test's container directory, with the
  // given settings added.
  nlohmann::json PluginConfig(const nlohmann::json& extra = nlohmann::json::object()) const;

  // A launched, healthy plugin with its broker stream open, configured with
  // PluginConfig(extra); null (the failure added) when a step fails.
  testhost::PluginHost* StartPlugin(testhost::LaunchOptions options,
                                    const nlohmann::json& extra = nlohmann::json::object());
  testhost::PluginHost* StartPlugin(const nlohmann::json& extra = nlohmann::json::object()) {
    return StartPlugin(Options(), extra);
  }

  // A busybox task of job and group "e2e" in a new allocation whose id
  // starts with alloc_prefix.
  static testhost::TaskDescription Busybox(const std::string& alloc_prefix = "e2e");

  // The task's driver options, encoded with the plugin's task schema; empty
  // (the failure added) when that does not work.
  std::string EncodeOptions(testhost::PluginHost* host, const nlohmann::json& options);

  // The StartTask message of task in a fresh allocation directory (kept in
  // *dir when given), its options encoded with the plugin's schema. The
  // container it gets is recorded for removal.
  testhost::driverpb::TaskConfig NewTask(testhost::PluginHost* host,
                                         const testhost::TaskDescription& task,
                                         testhost::AllocDir* dir = nullptr);
  // The same with options already encoded.
  testhost::driverpb::TaskConfig NewTaskWith(const testhost::TaskDescription& task,
                                             const std::string& encoded_options,
                                             testhost::AllocDir* dir = nullptr);

  // Records a container to remove at the end of the test.
  void Track(const std::string& container);

  // Starts the task; its handle, or nullopt with the failure (and the
  // plugin's standard error) added.
  std::optional<testhost::driverpb::TaskHandle> Start(testhost::PluginHost* host,
                                                      const testhost::driverpb::TaskConfig& task);

  // Starts n busybox tasks at once, each in its own allocation; those whose
  // start succeeded, with the pid the plugin reported right after it.
  std::vector<StartedTask> StartTasksAtOnce(testhost::PluginHost* host, size_t n,
                                            const std::string& alloc_prefix);

  // The exit result WaitTask delivers (with no error text), or nullopt with
  // the failure added.
  std::optional<testhost::driverpb::ExitResult> WaitExit(testhost::PluginHost* host,
                                                         const std::string& id,
                                                         std::chrono::seconds deadline);

  // Polls InspectTask until the task has the state; its last status, or
  // nullopt when it never had it.
  std::optional<testhost::driverpb::InspectTaskResponse> WaitForState(
      testhost::PluginHost* host, const std::string& id, testhost::driverpb::TaskState state,
      std::chrono::seconds timeout = std::chrono::seconds(180));

  // Stops the task (outright after a second: busybox ignores the halt
  // request), waits for its end and destroys it, then expects it forgotten
  // and its container gone with its cgroups.
  void StopAndDestroy(testhost::PluginHost* host, const std::string& id,
                      const std::string& container);
  // The last part of that: destroys the task (with force: also a running
  // one) and expects it forgotten and its container gone with its cgroups.
  void DestroyAndExpectNothingLeft(testhost::PluginHost* host, const std::string& id,
                                   const std::string& container, bool force = false);

  // Kills the plugin outright (no shutdown: every call's state dies with it)
  // and waits for it; its exit status, or nullopt with the failure added.
  std::optional<testhost::ExitStatus> KillPlugin(testhost::PluginHost* host);
  // Hands the task's handle to a plugin, as a host does after a restart.
  testhost::RpcResult<testhost::driverpb::RecoverTaskResponse> Recover(
      testhost::PluginHost* host, const std::string& id,
      const testhost::driverpb::TaskHandle& handle);
  // Shuts the plugin down through its controller and expects a clean exit.
  void ExpectCleanShutdown(testhost::PluginHost* host);

  // liblxc's view of a container of this test's directory.
  ContainerView Look(const std::string& container) const;
  // One cgroup item of the running container as liblxc reads it, trailing
  // white space cut; empty when it cannot be read.
  std::string CgroupValue(const std::string& container, const char* item) const;
  // A configuration item of the running container, asked of its monitor
  // (the plugin sets items in memory only, so the file does not have them).
  std::string RunningConfigItem(const std::string& container, const char* key) const;
  // lxc-attach's arguments that run command inside the container.
  std::vector<std::string> Attach(const std::string& container,
                                  const std::vector<std::string>& command) const;

  std::string lxc_path_;

 private:
  std::mutex mu_;
  std::vector<std::string> containers_;  // guarded by mu_
};

}  // namespace e2e
