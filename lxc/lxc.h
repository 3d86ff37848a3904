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
inline constexpr const char* kKeyLogLevel = "lxc.loglevel";
inline constexpr const char* kKeyLogLevelCurrent = "lxc.log.level";
inline constexpr const char* kKeyLogFile = "lxc.logfile";
inline constexpr const char* kKeyLogFileCurrent = "lxc.log.file";
inline constexpr const char* kKeyMountEntry = "lxc.mount.entry";

// The container name of a task: "%s-%s" of its Name and AllocID.
std::string containerName(const drivers::TaskConfig& task);

// Refuses a task name or allocation ID that cannot safely form a container
// name (and so a path): empty, "." or "..", containing "/", NUL or any
// other control character. Texts: "invalid task name %q: ..." and
// "invalid allocation ID %q: ...".
common::Error validateTaskIdentity(const drivers::TaskConfig& task);

// Refuses a template name with "/" (liblxc would run it as a script path)
// or a control character; control characters in the distribution, release,
// architecture and every template argument (liblxc writes them into the
// container's configuration file, where a line break would add items); and
// template arguments that set the container's path, name, root file system
// or id mapping (--path, --name, --rootfs, --mapped-uid, --mapped-gid, their
// prefixes, "=value" and single-dash forms, short clusters with p or n), up
// to a "--".
common::Error validateTemplateOptions(const TemplateOptions& options);

// The template options that task start fills from the task's options.
TemplateOptions templateOptions(const lxc::TaskConfig& options);

// Refuses a mount, device or volume path holding NUL or any other control
// character: "invalid mount host path %q: ...", "invalid mount task path",
// "invalid device host path", "invalid device task path" and "invalid
// volume path" (the whole volume text).
common::Error validateTaskPaths(const drivers::TaskConfig& task, const lxc::TaskConfig& options);

// validateTaskIdentity, validateTemplateOptions of the task's options, then
// validateTaskPaths.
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

// MemoryMB mebibytes as bytes, or "memory of %d MB is out of range" for a
// negative size or one whose byte count does not fit in 64 bits.
common::Result<int64_t> memoryLimitBytes(int64_t memoryMB);

// Memory limit (MemoryMB mebibytes as bytes) then the CPU shares, under the
// item names and values of the container's cgroup version (cgroup.h).
// Failures:
// "unable to set memory limits: %v", "unable to set cpu shares: %v"; a task
// without its allocated or Linux resources fails as requireTaskResources
// (start.h) does, before anything is written.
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
