// The LXC task driver: the one object that answers every base plugin and
// driver call of this plugin.
//
// Made once per process by NewLXCDriver and shared by std::shared_ptr; its
// background loops (waits, the event broadcaster) hold a reference to it,
// its fingerprint loop is its own; all end when the driver context ends
// (Shutdown) or their caller's context does. Every method may be called
// concurrently: the configuration is swapped whole under a lock and read
// once per operation, the task table has its own lock, and each container
// reference its own.
// The task operations live in files of their own beside driver.cc (start,
// wait, stop, signals, exec, stats, recover, driver_pre09).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "logging/logger.h"
#include "lxc/api.h"
#include "lxc/cgroup.h"
#include "lxc/cgroup_files.h"
#include "lxc/config.h"
#include "lxc/container.h"
#include "lxc/fingerprints.h"
#include "lxc/periods.h"
#include "plugins/base/base.h"
#include "plugins/drivers/driver.h"

namespace eventer {
class Eventer;
}

namespace lxc {

class taskStore;
class taskHandle;
class exitWatch;
class statsSampler;
class consoleRelay;

// The exit watch and the statistics sampler shared by all tasks of a driver
// (handle.h, stats.h).
std::shared_ptr<exitWatch> newExitWatch(const DriverPeriods& periods);
std::shared_ptr<statsSampler> newStatsSampler();

class Driver : public drivers::DriverPlugin, public std::enable_shared_from_this<Driver> {
 public:
  // Use NewLXCDriver; the constructor is public for std::make_shared.
  Driver(const logging::LoggerPtr& logger, std::shared_ptr<Api> api,
         const DriverPeriods& periods = DriverPeriods());
  ~Driver() override;

  // base::BasePlugin
  common::Result<veskspec::SpecPtr> ConfigSchema() override;
  common::Result<base::PluginInfoResponse> PluginInfo() override;
  // Swaps the configuration in, then removes the containers of starts that
  // an earlier plugin process did not live to finish (start_marker.h).
  common::Error SetConfig(const base::Config& config) override;

  // drivers::DriverPlugin
  common::Result<veskspec::SpecPtr> TaskConfigSchema() override;
  common::Result<drivers::Capabilities> Capabilities() override;
  common::Result<drivers::Stream<drivers::Fingerprint>> Fingerprint(
      const common::ContextPtr& ctx) override;
  common::Error RecoverTask(const std::shared_ptr<const drivers::TaskHandle>& handle) override;
  common::Result<
      std::pair<std::shared_ptr<drivers::TaskHandle>, std::shared_ptr<drivers::DriverNetwork>>>
  StartTask(const std::shared_ptr<drivers::TaskConfig>& config) override;
  common::Result<drivers::Stream<drivers::ExitResult>> WaitTask(
      const common::ContextPtr& ctx, const std::string& task_id) override;
  common::Error StopTask(const std::string& task_id, common::Duration timeout,
                         const std::string& signal) override;
  common::Error DestroyTask(const std::string& task_id, bool force) override;
  common::Result<std::shared_ptr<drivers::TaskStatus>> InspectTask(
      const std::string& task_id) override;
  common::Result<drivers::Stream<structs::TaskResourceUsage>> TaskStats(
      const common::ContextPtr& ctx, const std::string& task_id,
      common::Duration interval) override;
  common::Result<drivers::Stream<drivers::TaskEvent>> TaskEvents(
      const common::ContextPtr& ctx) override;
  common::Error SignalTask(const std::string& task_id, const std::string& signal) override;
  common::Result<std::shared_ptr<drivers::ExecTaskResult>> ExecTask(
      const std::string& task_id, const std::vector<std::string>& cmd,
      common::Duration timeout) override;

  // Ends the driver context: fingerprint loops, wait loops and the event
  // broadcaster stop. Containers and tasks are left alone. Never fails.
  common::Error Shutdown(const common::ContextPtr& ctx);

  // The configuration in force (never null); read it once per operation.
  std::shared_ptr<const Config> config() const;
  // The host agent's driver settings from the last SetConfig that had them.
  std::shared_ptr<const base::ClientDriverConfig> tarvoConfig() const;
  // The container directory: LXCPath when set, else liblxc's "lxc.lxcpath".
  std::string lxcPath() const;
  // One fingerprint from the configuration in force and liblxc's version.
  std::shared_ptr<drivers::Fingerprint> buildFingerprint() const;
  // liblxc's version, "-devel" shown as " (devel)".
  std::string lxcVersion() const;
  // The node's cgroup layout, detected under the cgroup root ("/") at the
  // first call and logged then; the same for the driver's life.
  const cgroupNode& cgroupLayout() const;

  // initializeContainer (lxc.h) under lxcPath() with the driver's liblxc;
  // the container learns the node's cgroup version.
  common::Result<ContainerPtr> initializeContainer(const drivers::TaskConfig& task,
                                                   const lxc::TaskConfig& options) const;
  // Opens an existing container by name under lxcPath(), telling it the
  // node's cgroup version.
  common::Result<ContainerPtr> openContainer(const std::string& name) const;
  // The cgroup files of the task whose init is pid, for its statistics;
  // null for a driver without a cgroup tree (a fake liblxc) or when they
  // cannot be found (logged; the task's samples then ask liblxc).
  std::shared_ptr<cgroupFileSource> cgroupFilesFor(int pid) const;
  // Removes the empty cgroups a destroyed container left (logged at debug).
  void removeCgroupsOf(const std::string& name) const;

  const common::ContextPtr& ctx() const { return ctx_; }
  const logging::LoggerPtr& logger() const { return logger_; }
  const std::shared_ptr<Api>& api() const { return api_; }

  // Tests only, before the first use of the layout: the directory that
  // stands in for "/" when the cgroup layout is detected.
  void setCgroupRootForTesting(std::string root) { cgroupRoot_ = std::move(root); }

 private:
  // StartTask's steps; StartTask emits the failure of any of them.
  common::Result<
      std::pair<std::shared_ptr<drivers::TaskHandle>, std::shared_ptr<drivers::DriverNetwork>>>
  startTask(const std::shared_ptr<drivers::TaskConfig>& config);
  // Relays the console of a started or recovered task to its log when the
  // host gave one (console.h); failures are logged, never returned.
  void relayConsole(const drivers::TaskConfig& task, const std::string& containerName);
  // Publishes a task event for the task (never waits; see Eventer::Publish).
  void emitTaskEvent(const drivers::TaskConfig& task, const std::string& message,
                     const common::Error& err = common::Error());
  // RecoverTask of a handle written by the pre-plugin task runner.
  common::Error recoverPre09Task(const std::shared_ptr<const drivers::TaskHandle>& handle);

  const std::shared_ptr<Api> api_;
  const DriverPeriods periods_;
  common::ContextPtr ctx_;
  common::CancelFunc signalShutdown_;
  logging::LoggerPtr logger_;
  std::shared_ptr<eventer::Eventer> eventer_;
  std::shared_ptr<taskStore> tasks_;

  mutable std::mutex configLock_;  // guards config_ and tarvoConfig_
  std::shared_ptr<const Config> config_;
  std::shared_ptr<const base::ClientDriverConfig> tarvoConfig_;

  // Set once by NewLXCDriverWithApi.
  std::string cgroupTree_;
  friend std::shared_ptr<Driver> NewLXCDriverWithApi(const logging::LoggerPtr&,
                                                     std::shared_ptr<Api>, std::string,
                                                     const DriverPeriods&);

  std::string cgroupRoot_ = "/";
  mutable std::once_flag cgroupDetected_;
  mutable cgroupNode cgroupNode_;                           // written once, under cgroupDetected_
  mutable std::vector<cgroupHierarchy> cgroupHierarchies_;  // written with cgroupNode_

  // Declared last, so they stop first when the driver goes away.
  std::unique_ptr<fingerprintLoop> fingerprints_ =
      std::make_unique<fingerprintLoop>([this] { return buildFingerprint(); });
  std::shared_ptr<exitWatch> exits_ = newExitWatch(periods_);
  std::shared_ptr<statsSampler> sampler_ = newStatsSampler();
  // Relays every task's console to its log (console.h).
  std::shared_ptr<consoleRelay> consoles_;
};

// The driver with the real liblxc. Tests may shorten its periods.
std::shared_ptr<Driver> NewLXCDriver(const logging::LoggerPtr& logger,
                                     const DriverPeriods& periods = DriverPeriods());
// The driver with the given liblxc seam (tests pass a fake). cgroupTree is
// where the cgroup hierarchies are mounted, in which destroyed containers'
// empty cgroups are removed (cgroup_leftovers.h); empty: none are.
std::shared_ptr<Driver> NewLXCDriverWithApi(const logging::LoggerPtr& logger,
                                            std::shared_ptr<Api> api, std::string cgroupTree = "",
                                            const DriverPeriods& periods = DriverPeriods());

}  // namespace lxc
