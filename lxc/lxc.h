// Container preparation for a task: input validation, the container's name,
// log settings, network, mount entries, device permissions and limits.
//
// Functions here are stateless apart from the container reference they are
// given (whose own lock serialises liblxc calls) and may run concurrently
// for different tasks. Nothing here keeps a reference to its arguments.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "logging/logger.h"
#include "lxc/api.h"
#include "lxc/config.h"
#include "lxc/container.h"
#include "plugins/drivers/driver.h"

namespace lxc {

// Configuration item keys. Where liblxc renamed an item, the legacy name is
// tried first and the current one when liblxc refuses the legacy name.
inline constexpr const char* kKeyNetworkType = "lxc.network.type";
inline constexpr const char* kKeyNetworkTypeCurrent = "lxc.net.0.type";
inline constexpr const char* kKeyTtyMax = "lxc.tty.max";
inline constexpr const char* kKeyLogLevel = "lxc.loglevel";
inline constexpr const char* kKeyLogLevelCurrent = "lxc.log.level";
inline constexpr const char* kKeyLogFile = "lxc.logfile";
inline constexpr const char* kKeyLogFileCurrent = "lxc.log.file";
inline constexpr const char* kKeyMountEntry = "lxc.mount.entry";
inline constexpr const char* kKeyConsoleLogFile = "lxc.console.logfile";
inline constexpr const char* kKeyEnvironment = "lxc.environment";
inline constexpr const char* kKeyOomScoreAdj = "lxc.proc.oom_score_adj";

// Where the node lists its online CPUs and memory nodes.
inline constexpr const char* kOnlineCpusFile = "/sys/devices/system/cpu/online";
inline constexpr const char* kOnlineMemsFile = "/sys/devices/system/node/online";

// The container name of a task: "%s-%s" of its Name and AllocID.
std::string containerName(const drivers::TaskConfig& task);

// Refuses a task name or allocation ID that cannot safely form a container
// name (and so a path): empty, "." or "..", containing "/", NUL or any
// other control character. Texts: "invalid task name %q: must not be
// empty", "... must not be \".\" or \"..\"", "... must not contain \"/\"",
// "... must not contain a control character", and the same after "invalid
// allocation ID %q:".
common::Error validateTaskIdentity(const drivers::TaskConfig& task);

// Refuses a stored container name (from a task handle) by the same rule and
// with the same texts after "invalid container name %q:", since the name
// becomes a path under the container directory.
common::Error validateContainerName(const std::string& name);

// The template options that task start fills from the task's options.
TemplateOptions templateOptions(const lxc::TaskConfig& options);

// Refuses a mount, device or volume path holding NUL or any other control
// character: "invalid mount host path %q: ...", "invalid mount task path",
// "invalid device host path", "invalid device task path" and "invalid
// volume path" (the whole volume text); an empty mount or device host path
// ("... must not be empty"); and device permissions with anything but r, w
// and m ("invalid device permissions %q: ...").
common::Error validateTaskPaths(const drivers::TaskConfig& task, const lxc::TaskConfig& options);

// Refuses an environment the container's configuration file cannot hold:
// a variable name that is empty or holds "=" or a control character
// ("invalid environment variable name %q: ..."), a value with a line break
// or a NUL ("invalid value of environment variable %q: must not contain a
// line break" or "... a NUL byte").
common::Error validateTaskEnvironment(const drivers::TaskConfig& task);

// Refuses Linux resources that cannot be applied: a CPU or memory node set
// that is not a list ("invalid cpuset_cpus %q: expected ...") or names a
// CPU or node that is not online here ("invalid cpuset_cpus %q: CPU %d is
// not online (online: %s)"; the lists are read from the files online_cpus
// and online_mems, a missing memory node list counting as node 0 only), an
// OOM adjustment outside -1000..1000, and for a hard CPU limit a quota
// under 1000 or a period outside 1000..1000000 microseconds. Tasks without
// Linux resources pass.
common::Error validateTaskResources(const drivers::TaskConfig& task,
                                    const std::string& online_cpus = kOnlineCpusFile,
                                    const std::string& online_mems = kOnlineMemsFile);

// validateTaskIdentity, validateTemplateOptions (container.h) of the task's
// options, validateTaskPaths, validateTaskEnvironment, then
// validateTaskResources.
common::Error validateTaskInput(const drivers::TaskConfig& task, const lxc::TaskConfig& options);

// Validates the input (above), opens the container reference for the task
// under lxc_path, sets its creation verbosity, log level and log file.
// Failures: the validation's text; "failed to initialize container: %v";
// the verbosity and log level texts. Log level and log file failures are
// ignored.
common::Result<ContainerPtr> initializeContainer(Api& api, const std::string& lxc_path,
                                                 const drivers::TaskConfig& task,
                                                 const lxc::TaskConfig& options);

// Gives the container no network of its own ("none").
common::Error configureContainerNetwork(Container& container);

// The ttys a container gets besides its console.
inline constexpr int kContainerTtys = 1;
// Gives the container kContainerTtys ttys. Each tty and the console is a
// pseudo-terminal from the node's pool (kernel.pty.max minus
// kernel.pty.reserve, shared by every container); the busybox template asks
// for five, of which its init uses only tty1, so that about 500 containers
// would drain the pool.
common::Error configureTerminals(Container& container);

// What the container's processes get before it starts: each variable of
// the task's environment as an "lxc.environment" item (in name order), a
// non-zero OOM adjustment as "lxc.proc.oom_score_adj", and non-empty CPU
// and memory node sets under the cpuset keys of the container's cgroup
// version (cgroup.h). Failures: "error setting environment variable %q:
// %v", "error setting oom_score_adj: %v", "error setting cpuset cpus: %v",
// "error setting cpuset mems: %v". The input is validated before
// (validateTaskInput).
common::Error configureTaskProcesses(Container& container, const drivers::TaskConfig& task);

// Refuses a task description without its allocated task resources or its
// Linux resources: "task resources missing: ...".
common::Error requireTaskResources(const drivers::TaskConfig& task);

// MemoryMB mebibytes as bytes, or "memory of %d MB is out of range" for a
// negative size or one whose byte count does not fit in 64 bits.
common::Result<int64_t> memoryLimitBytes(int64_t memoryMB);

// Memory limit (MemoryMB mebibytes as bytes), the CPU shares, then a hard
// CPU limit when the quota is positive, under the item names and values of
// the container's cgroup version (cgroup.h). Failures: "unable to set cpu
// limit: %v", "unable to set memory limits: %v", "unable to set cpu shares:
// %v"; a task without its allocated or Linux resources fails as
// requireTaskResources does, before anything is written.
common::Error setResourceLimits(Container& container, const drivers::TaskConfig& task);

// fstab-escapes a mount entry field: space \040, tab \011, newline \012,
// backslash \134.
std::string escapeMountField(const std::string& field);

// One mount entry line "source target none rw|ro,bind,create=dir|file".
// The type is looked up on the host path (following links); a failed lookup
// logs a warning and gives "dir". The target must stay inside the container
// and not name its root.
common::Result<std::string> formatMount(const std::string& host_path, const std::string& task_path,
                                        bool read_only, const logging::LoggerPtr& logger);
common::Result<std::vector<std::string>> formatTaskMounts(
    const std::vector<std::shared_ptr<drivers::MountConfig>>& mounts,
    const logging::LoggerPtr& logger);
common::Result<std::vector<std::string>> formatTaskDevices(
    const std::vector<std::shared_ptr<drivers::DeviceConfig>>& devices,
    const logging::LoggerPtr& logger);

// The ordered mount entry lines: local, alloc, secrets, mounts, devices,
// volumes.
common::Result<std::vector<std::string>> mountEntries(const drivers::TaskConfig& task,
                                                      const lxc::TaskConfig& options,
                                                      bool allow_volumes,
                                                      const logging::LoggerPtr& logger);

// The ordered device permission lines ("c 1:3 rwm") of the task's devices.
common::Result<std::vector<std::string>> devicesCgroupEntries(const drivers::TaskConfig& task);

// Builds every line first, then applies the mount entries and the device
// lines in order, stopping at the first failure. The device lines go under
// the device key of the container's cgroup version (cgroup.h).
common::Error mountVolumes(Container& container, const drivers::TaskConfig& task,
                           const lxc::TaskConfig& options, bool allow_volumes,
                           const logging::LoggerPtr& logger);

}  // namespace lxc
