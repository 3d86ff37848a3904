/*
 * Checks a task's configuration and translates it into the settings of its liblxc container.
 * initializeContainer runs validateTaskInput first and only then opens the container object, which
 * the configure functions, mountVolumes and setResourceLimits then work on through its setters.
 * Mounts are gathered as text before anything is set: formatMount and VolumeEntry make one
 * fstab-style line each, mountEntries puts the lines in order, and mountVolumes hands them to the
 * container. These later steps rely on the earlier checks, since they join names, variables and
 * paths into line-based text without looking for control characters again. The functions keep no
 * state between calls apart from one constant error, and they report the first failure they meet.
 */
#include "lxc/lxc.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/path.h"

namespace lxc {

namespace {

using common::CleanPath;
using common::HasControlCharacter;
using common::JoinPath;

// Refuses a text that must be one plain path element, as every part of a
// container name must.
common::Error ValidateNamePart(const char* what, const std::string& value) {
  // The first case that matches gives the message, and a null problem at the end means the value
  // passed. Only the two whole names "." and ".." are refused for their dots: "a.b" and "..a" are
  // ordinary path elements.
  const char* problem = nullptr;
  if (value.empty()) {
    problem = "must not be empty";
  } else if (value == "." || value == "..") {
    problem = "must not be \".\" or \"..\"";
  } else if (value.find('/') != std::string::npos) {
    problem = "must not contain \"/\"";
  } else if (HasControlCharacter(value)) {
    problem = "must not contain a control character";
  }
  if (problem == nullptr) return common::Error();
  return common::Errorf("invalid %s %s: %s", what, common::Quote(value).c_str(), problem);
}

// Compares text only, so both paths must already be clean and, where links matter, resolved. The
// character after the prefix must be a slash: "/t/ab" starts with "/t/a" but is not inside it,
// while "/t/a/b" is. The root needs its own case because its slash is already part of the prefix.
bool IsWithin(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

// The clean absolute path with every symbolic link of its existing prefix
// resolved; the part that does not exist yet is appended as it is.
common::Result<std::string> ResolveExisting(const std::string& clean_path) {
  // Moves trailing elements from prefix to rest until prefix names something that exists. For
  // "/t/a/b/c" with only "/t/a" present, prefix ends as "/t/a" and rest as "b/c".
  std::string prefix = clean_path;
  std::string rest;
  for (;;) {
    struct stat st;
    // lstat counts a dangling link as existing. The walk then stops at the link and realpath fails
    // on it, rather than the link being taken for a directory still to be created.
    if (lstat(prefix.c_str(), &st) == 0) break;
    if (prefix == "/") break;
    const size_t slash = prefix.rfind('/');
    const std::string last = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    rest = rest.empty() ? last : last + "/" + rest;
    if (slash == std::string::npos) {
      // A relative path with no slash left falls back to the current directory, which ends the
      // walk at the next lstat.
      prefix = ".";
    } else {
      prefix = slash == 0 ? "/" : prefix.substr(0, slash);
    }
  }
  char resolved[PATH_MAX];
  if (realpath(prefix.c_str(), resolved) == nullptr) {
    return common::Errorf("cannot resolve %s: %s", common::Quote(prefix).c_str(), strerror(errno));
  }
  return JoinPath({resolved, rest});
}

// A target path inside the container, relative to its root file system.
std::string StripLeadingSlashes(const std::string& path) {
  // liblxc places a relative mount target under the container's root file system, so "/data"
  // becomes "data". A path of slashes alone would give an empty field; ValidateContainerTarget has
  // to refuse it beforehand.
  const size_t first = path.find_first_not_of('/');
  return first == std::string::npos ? "" : path.substr(first);
}

// Refuses a container path that climbs out with ".." or names the root.
common::Error ValidateContainerTarget(const std::string& path) {
  bool has_component = false;
  size_t i = 0;
  // The bound includes path.size() so that an empty path, or the empty part after a trailing
  // slash, still gets its turn; i then moves past the end and the loop stops.
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(i, end - i);
    i = end + 1;
    // Only a whole element counts: "/a/../b" is refused, "/a/..b" is not. The climb is refused
    // even where the path as a whole would stay inside the container.
    if (part == "..") {
      return common::Errorf("invalid container path %s: must not contain \"..\"",
                            common::Quote(path).c_str());
    }
    // Empty and "." elements name no place of their own, so "", "/" and "/./" all end without a
    // component and are refused as the container root.
    if (!part.empty() && part != ".") has_component = true;
  }
  if (!has_component) {
    return common::Errorf("invalid container path %s: must not be the container root",
                          common::Quote(path).c_str());
  }
  return common::Error();
}

// The system's text for errno, as a lower-case phrase.
std::string ErrnoText(int err) {
  std::string text = strerror(err);
  // Only a capital followed by something other than a capital is lowered: "No such file or
  // directory" starts with "no" afterwards, while a text that begins with an acronym such as "RPC"
  // keeps it.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// One shared error for every way a volume can be refused while volumes are disabled: an absolute
// host path, a path that leaves the task directory by its text or through a link, and a path that
// cannot be resolved. It is built on the first call, which the language makes thread-safe for a
// local static.
const common::Error& ErrVolumesDisabled() {
  static const common::Error kErr =
      common::Error::Msg("absolute bind-mount volume in config but volumes are disabled");
  return kErr;
}

// Turns "host:container" into a read-write bind mount line. With task directory "/t", the volume
// "data:/srv/x" gives "/t/data srv/x none rw,bind,create=dir". An absolute host path needs
// allow_volumes; a relative one is taken from the task directory and, when volumes are disabled,
// has to stay inside it.
common::Result<std::string> VolumeEntry(const std::string& volume, const std::string& task_dir,
                                        bool allow_volumes) {
  const size_t colon = volume.find(':');
  if (colon == std::string::npos) {
    return common::Errorf(
        "invalid volume %s: expected a host path and a container path separated by \":\"",
        common::Quote(volume).c_str());
  }
  std::string host_path = volume.substr(0, colon);
  // The container path runs up to a second colon if there is one, so neither path can itself
  // contain a colon.
  const size_t second = volume.find(':', colon + 1);
  // A third part (such as ro) changes nothing: volumes are read-write.
  const std::string container_path = volume.substr(
      colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1);
  if (container_path.empty()) {
    return common::Errorf("invalid volume %s: the container path is empty",
                          common::Quote(volume).c_str());
  }
  // An empty host path, as in ":/data", is handled as a relative one and joined to the task
  // directory.
  if (host_path.empty() || host_path[0] != '/') {
    host_path = JoinPath({task_dir, host_path});
    if (!allow_volumes) {
      // Inside the task directory by its text and after every link of the
      // existing part is followed.
      const std::string dir = CleanPath(task_dir);
      if (!IsWithin(host_path, dir)) return ErrVolumesDisabled();
      common::Result<std::string> real_path = ResolveExisting(host_path);
      // The task directory is resolved as well, because it may itself be reached through a link.
      // Comparing a resolved path with an unresolved directory would then refuse volumes that do
      // lie inside it.
      common::Result<std::string> real_dir = ResolveExisting(dir);
      if (!real_path.ok() || !real_dir.ok() || !IsWithin(*real_path, *real_dir)) {
        return ErrVolumesDisabled();
      }
    }
  } else if (!allow_volumes) {
    return ErrVolumesDisabled();
  }
  common::Error bad_target = ValidateContainerTarget(container_path);
  if (bad_target) return bad_target;
  // Both paths are escaped one by one, before the separating spaces are added; escaping the
  // finished line would destroy its field boundaries.
  return escapeMountField(host_path) + " " + escapeMountField(StripLeadingSlashes(container_path)) +
         " none rw,bind,create=dir";
}

}  // namespace

// Joins task name and allocation ID with a dash: "web" and "1234" give "web-1234". The parts are
// formatted as C strings, so a NUL in either would cut it short; validateTaskIdentity must have
// accepted the task first.
std::string containerName(const drivers::TaskConfig& task) {
  return common::StringPrintf("%s-%s", task.Name.c_str(), task.AllocID.c_str());
}

// The parts are checked separately because the joined name can hide a bad one: an empty task name
// with the ID "1234" gives "-1234", which would pass as a whole.
common::Error validateTaskIdentity(const drivers::TaskConfig& task) {
  common::Error err = ValidateNamePart("task name", task.Name);
  if (err) return err;
  return ValidateNamePart("allocation ID", task.AllocID);
}

// For a name that is already joined. The container's directory is lxc_path/<name>, so a slash or
// ".." here would point outside lxc_path.
common::Error validateContainerName(const std::string& name) {
  return ValidateNamePart("container name", name);
}

// TemplateArgs becomes ExtraArgs and the other options keep their names. validateTaskInput checks
// the options in this translated form.
TemplateOptions templateOptions(const lxc::TaskConfig& options) {
  TemplateOptions t;
  t.Template = options.Template;
  t.Distro = options.Distro;
  t.Release = options.Release;
  t.Arch = options.Arch;
  t.FlushCache = options.FlushCache;
  t.DisableGPGValidation = options.DisableGPGValidation;
  t.ExtraArgs = options.TemplateArgs;
  return t;
}

common::Error validateTaskPaths(const drivers::TaskConfig& task, const lxc::TaskConfig& options) {
  // A NUL would cut the mount entry short inside liblxc (losing its type and
  // "ro"); other control bytes have no place in a path either.
  auto check = [](const char* what, const std::string& path) {
    if (!HasControlCharacter(path)) return common::Error();
    return common::Errorf("invalid %s %s: must not contain a control character", what,
                          common::Quote(path).c_str());
  };
  // An empty source would leave the mount entry's first field empty, and
  // liblxc would read the target as the source.
  auto check_host = [&check](const char* what, const std::string& path) {
    if (path.empty()) return common::Errorf("invalid %s \"\": must not be empty", what);
    return check(what, path);
  };
  // Null entries are skipped here just as the formatting functions skip them. An empty task path
  // passes this check and is refused later, when formatMount finds that it names the container
  // root.
  for (const auto& m : task.Mounts) {
    if (!m) continue;
    common::Error err = check_host("mount host path", m->HostPath);
    if (!err) err = check("mount task path", m->TaskPath);
    if (err) return err;
  }
  for (const auto& d : task.Devices) {
    if (!d) continue;
    common::Error err = check_host("device host path", d->HostPath);
    if (!err) err = check("device task path", d->TaskPath);
    if (err) return err;
    // The permissions end the device's "lxc.cgroup.devices.allow" line as
    // they are; only r, w and m mean anything there.
    if (d->Permissions.find_first_not_of("rwm") != std::string::npos) {
      return common::Errorf("invalid device permissions %s: must be made of r, w and m",
                            common::Quote(d->Permissions).c_str());
    }
  }
  // A volume is still one unsplit string here; VolumeEntry deals with a missing colon or an empty
  // container path when the mount lines are built.
  for (const std::string& volume : options.Volumes) {
    common::Error err = check("volume path", volume);
    if (err) return err;
  }
  return common::Error();
}

common::Error validateTaskEnvironment(const drivers::TaskConfig& task) {
  for (const auto& [name, value] : task.Env) {
    const char* problem = nullptr;
    // configureTaskProcesses joins name and value with "=", so the first "=" has to be the
    // separator. A variable named "A=B" with the value "c" would come out as "A" with the value
    // "B=c".
    if (name.empty()) {
      problem = "must not be empty";
    } else if (name.find('=') != std::string::npos) {
      problem = "must not contain \"=\"";
    } else if (HasControlCharacter(name)) {
      problem = "must not contain a control character";
    }
    if (problem != nullptr) {
      return common::Errorf("invalid environment variable name %s: %s", common::Quote(name).c_str(),
                            problem);
    }
    // liblxc writes each variable as one line of the configuration file,
    // and hands it on as a C string.
    const char* problem_value = nullptr;
    // Values are held to less than names: a tab or another control character is allowed, and only
    // a line break or a NUL byte is refused.
    if (value.find_first_of("\n\r") != std::string::npos) {
      problem_value = "must not contain a line break";
    } else if (value.find('\0') != std::string::npos) {
      problem_value = "must not contain a NUL byte";
    }
    if (problem_value != nullptr) {
      return common::Errorf("invalid value of environment variable %s: %s",
                            common::Quote(name).c_str(), problem_value);
    }
  }
  return common::Error();
}

namespace {

// Refuses a CPU or memory node set that is not a list or names a number
// the node does not have online.
common::Error ValidateCpuset(const char* what, const char* unit, const std::string& set,
                             const std::string& online_file, const char* fallback) {
  // The set has to parse before the node is consulted, so a malformed list is refused even where
  // the online list is not available.
  common::Result<std::vector<int>> wanted = parseCpuList(set);
  if (!wanted.ok()) {
    return common::Errorf("invalid %s %s: %s", what, common::Quote(set).c_str(),
                          wanted.error().message().c_str());
  }
  // The fallback stays in place when the file cannot be opened; otherwise the first line of the
  // file replaces it.
  std::string online = fallback;
  std::ifstream in(online_file);
  if (in) std::getline(in, online);
  common::Result<std::vector<int>> available = parseCpuList(online);
  if (!available.ok()) return common::Error();  // nothing to compare with
  for (int n : *wanted) {
    // The binary search needs the online numbers in ascending order, as parseCpuList has to return
    // them. The first wanted number that is missing is reported: asking for CPUs 2 and 5 with 0 to
    // 3 online fails at 5.
    if (!std::binary_search(available->begin(), available->end(), n)) {
      return common::Errorf("invalid %s %s: %s %d is not online (online: %s)", what,
                            common::Quote(set).c_str(), unit, n, online.c_str());
    }
  }
  return common::Error();
}

}  // namespace

common::Error validateTaskResources(const drivers::TaskConfig& task, const std::string& online_cpus,
                                    const std::string& online_mems) {
  // Missing resources pass this check, since there is nothing to compare. setResourceLimits does
  // need them and refuses such a task through requireTaskResources.
  if (!task.Resources || !task.Resources->LinuxResources) return common::Error();
  const drivers::LinuxResources& r = *task.Resources->LinuxResources;
  if (!r.CpusetCPUs.empty()) {
    common::Error err = ValidateCpuset("cpuset_cpus", "CPU", r.CpusetCPUs, online_cpus, "");
    if (err) return err;
  }
  if (!r.CpusetMems.empty()) {
    // Without NUMA support the kernel has no node list: node 0 only.
    common::Error err =
        ValidateCpuset("cpuset_mems", "memory node", r.CpusetMems, online_mems, "0");
    if (err) return err;
  }
  // The limits are those the kernel accepts for a process's oom_score_adj; both ends are valid
  // values.
  if (r.OOMScoreAdj < -1000 || r.OOMScoreAdj > 1000) {
    return common::Errorf("invalid oom_score_adj %lld: must be within -1000..1000",
                          static_cast<long long>(r.OOMScoreAdj));
  }
  // A quota of zero or less skips both checks, so the period is looked at only together with a
  // positive quota. Quota and period are in microseconds: 50000 in a period of 100000 is half of
  // one CPU.
  if (r.CPUQuota > 0) {
    // The kernel's bounds for the bandwidth controller.
    if (r.CPUQuota < 1000) {
      return common::Errorf("invalid cpu_quota %lld: must be at least 1000 microseconds",
                            static_cast<long long>(r.CPUQuota));
    }
    // A period of 0 counts as not given and is let through to cpuLimitWrites.
    if (r.CPUPeriod != 0 && (r.CPUPeriod < 1000 || r.CPUPeriod > 1000000)) {
      return common::Errorf("invalid cpu_period %lld: must be within 1000..1000000 microseconds",
                            static_cast<long long>(r.CPUPeriod));
    }
  }
  return common::Error();
}

// Runs the checks that need no container and returns the first failure. The identity comes first,
// and the resources are compared with the node's default online lists.
common::Error validateTaskInput(const drivers::TaskConfig& task, const lxc::TaskConfig& options) {
  common::Error err = validateTaskIdentity(task);
  if (err) return err;
  err = validateTemplateOptions(templateOptions(options));
  if (err) return err;
  err = validateTaskPaths(task, options);
  if (err) return err;
  err = validateTaskEnvironment(task);
  if (err) return err;
  return validateTaskResources(task);
}

// Opens the container object for a task and applies its verbosity and log settings. Bad input is
// refused before Container::Open, so it does not reach liblxc. An unknown verbosity or log level
// fails the call after opening, whereas a log setting that liblxc rejects does not.
common::Result<ContainerPtr> initializeContainer(Api& api, const std::string& lxc_path,
                                                 const drivers::TaskConfig& task,
                                                 const lxc::TaskConfig& options) {
  common::Error invalid = validateTaskInput(task, options);
  if (invalid) return invalid;
  // liblxc writes the log path into the container's configuration file.
  const std::string task_dir = task.TaskDir().Dir;
  // validateTaskInput does not cover the task directory. A line break in it would end the log
  // path's line in the configuration file and begin another one.
  if (HasControlCharacter(task_dir)) {
    return common::Errorf("invalid task directory %s: must not contain a control character",
                          common::Quote(task_dir).c_str());
  }

  common::Result<ContainerPtr> opened = Container::Open(api, containerName(task), lxc_path);
  if (!opened.ok()) return common::Wrap("failed to initialize container", opened.error());
  ContainerPtr container = *opened;

  // The lookup gives no value for an unknown word, which is reported as a configuration error
  // rather than replaced by a default.
  std::optional<int> verbosity = LookupVerbosity(options.Verbosity);
  if (!verbosity) {
    return common::Error::Msg("lxc driver config 'verbosity' can only be either quiet or verbose");
  }
  container->SetVerbosity(*verbosity);

  std::optional<int> priority = LookupLogLevel(options.LogLevel);
  if (!priority) {
    return common::Error::Msg(
        "lxc driver config 'log_level' can only be trace, debug, info, warn or error");
  }
  // Failures of the log settings leave the container without its log; the
  // task can still run.
  (void)container->SetConfigItemWithFallback(kKeyLogLevel, kKeyLogLevelCurrent,
                                             LogPriorityName(*priority));
  // The log lies in the task directory and carries the task's name: a task "web" in "/t" logs to
  // "/t/web-lxc.log". validateTaskIdentity has already ruled out a slash in the name, so the file
  // stays in that directory.
  const std::string log_file =
      JoinPath({task_dir, common::StringPrintf("%s-lxc.log", task.Name.c_str())});
  (void)container->SetConfigItemWithFallback(kKeyLogFile, kKeyLogFileCurrent, log_file);
  return container;
}

// With the network type "none", liblxc gives the container no network namespace of its own: it
// shares the host's interfaces and ports. The setting is passed under two key names, and unlike
// the log settings a failure here is returned.
common::Error configureContainerNetwork(Container& container) {
  common::Error err =
      container.SetConfigItemWithFallback(kKeyNetworkType, kKeyNetworkTypeCurrent, "none");
  if (err) return common::Wrap("error setting network type configuration", err);
  return common::Error();
}

// The terminal count is a constant, the same for every task, and liblxc takes it as decimal text.
common::Error configureTerminals(Container& container) {
  common::Error err = container.SetConfigItem(kKeyTtyMax, std::to_string(kContainerTtys));
  if (err) return common::Wrap("error setting the terminal count", err);
  return common::Error();
}

// Sets what the container's processes start with: environment, OOM score and CPU sets.
// validateTaskEnvironment and validateTaskResources must have accepted the task, because the
// values are passed on here without another check.
common::Error configureTaskProcesses(Container& container, const drivers::TaskConfig& task) {
  // Each variable is a configuration item of its own, and liblxc adds repeated environment items
  // to the list instead of replacing the earlier ones.
  for (const auto& [name, value] : task.Env) {
    common::Error err = container.SetConfigItem(kKeyEnvironment, name + "=" + value);
    if (err) {
      return common::Errorf("error setting environment variable %s: %s",
                            common::Quote(name).c_str(), err.message().c_str());
    }
  }
  // The variables are already set at this point, so a task without Linux resources still gets its
  // environment.
  if (!task.Resources || !task.Resources->LinuxResources) return common::Error();
  const drivers::LinuxResources& r = *task.Resources->LinuxResources;
  // Zero sets nothing, which leaves the container's init with the score it inherits.
  if (r.OOMScoreAdj != 0) {
    common::Error err = container.SetConfigItem(kKeyOomScoreAdj, std::to_string(r.OOMScoreAdj));
    if (err) return common::Wrap("error setting oom_score_adj", err);
  }
  // Set before the container starts, so its init never runs on other cores.
  const CgroupVersion version = container.CgroupItemVersion();
  // The table holds pointers to the task's own strings and to the item constants. The error text
  // below can therefore be chosen by comparing pointers, as item is the same pointer that was
  // stored here.
  const std::pair<const std::string*, const char*> sets[] = {{&r.CpusetCPUs, kCpusetCpus},
                                                             {&r.CpusetMems, kCpusetMems}};
  for (const auto& [set, item] : sets) {
    // An empty set means no restriction was asked for, so the item is left alone rather than set
    // to an empty list.
    if (set->empty()) continue;
    common::Error err = container.SetConfigItem(cgroupConfigKey(version, item), *set);
    if (err) {
      return common::Wrap(
          item == kCpusetCpus ? "error setting cpuset cpus" : "error setting cpuset mems", err);
    }
  }
  return common::Error();
}

// Converts mebibytes to bytes: 512 gives 536870912, and 0 gives 0.
common::Result<int64_t> memoryLimitBytes(int64_t memoryMB) {
  constexpr int64_t kMebibyte = 1024 * 1024;
  // The limit is divided rather than the input multiplied, because a signed overflow would be
  // undefined behaviour. The largest accepted value is 8796093022207; one more would make 2^63
  // bytes, which int64_t cannot hold.
  if (memoryMB < 0 || memoryMB > std::numeric_limits<int64_t>::max() / kMebibyte) {
    return common::Errorf("memory of %lld MB is out of range", static_cast<long long>(memoryMB));
  }
  return memoryMB * kMebibyte;
}

// setResourceLimits follows all three pointers without testing them again, so each one gets its
// own check and message here.
common::Error requireTaskResources(const drivers::TaskConfig& task) {
  if (!task.Resources) return common::Error::Msg("task resources missing: no resources");
  if (!task.Resources->TarvoResources) {
    return common::Error::Msg("task resources missing: no allocated task resources");
  }
  if (!task.Resources->LinuxResources) {
    return common::Error::Msg("task resources missing: no Linux resources");
  }
  return common::Error();
}

// Applies the memory limit, then the CPU shares, then the CPU quota, with item names and values
// chosen for the container's cgroup version. The first failure ends the call and the limits
// written before it stay in force, so a caller that gets an error may have a partly limited
// container.
common::Error setResourceLimits(Container& container, const drivers::TaskConfig& task) {
  common::Error err = requireTaskResources(task);
  if (err) return err;
  common::Result<int64_t> bytes = memoryLimitBytes(task.Resources->TarvoResources->Memory.MemoryMB);
  if (!bytes.ok()) return common::Wrap("unable to set memory limits", bytes.error());
  const CgroupVersion version = container.CgroupItemVersion();
  const cgroupWrite memory = memoryLimitWrite(version, *bytes);
  err = container.SetMemoryLimit(memory.item, memory.value);
  if (err) return common::Wrap("unable to set memory limits", err);
  const cgroupWrite shares = cpuSharesWrite(version, task.Resources->LinuxResources->CPUShares);
  err = container.SetCgroupItem(shares.item, shares.value);
  if (err) return common::Wrap("unable to set cpu shares", err);
  const drivers::LinuxResources& r = *task.Resources->LinuxResources;
  // Quota and period are handed over together, because how they are split into writes depends on
  // the cgroup version. The writes are made in the order cpuLimitWrites returns them.
  for (const cgroupWrite& write : cpuLimitWrites(version, r.CPUQuota, r.CPUPeriod)) {
    err = container.SetCgroupItem(write.item, write.value);
    if (err) return common::Wrap("unable to set cpu limit", err);
  }
  return common::Error();
}

// Mount entries have the fstab format, where blanks separate the fields and a backslash with three
// octal digits stands for a character. "/my dir" becomes "/my\040dir"; left as it is, "dir" would
// be read as the mount target.
std::string escapeMountField(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  for (char c : field) {
    switch (c) {
      case ' ':
        out += "\\040";
        break;
      case '\t':
        out += "\\011";
        break;
      case '\n':
        out += "\\012";
        break;
      // The backslash has to be escaped too: a directory whose name really contains "\040" would
      // otherwise be decoded to a space and name a different path.
      case '\\':
        out += "\\134";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Builds one bind mount line: host "/srv/a b" and task path "/data", read-only, give "/srv/a\040b
// data none ro,bind,create=dir". The create option tells liblxc which kind of mount point to make
// when the target is missing.
common::Result<std::string> formatMount(const std::string& host_path, const std::string& task_path,
                                        bool read_only, const logging::LoggerPtr& logger) {
  common::Error bad_target = ValidateContainerTarget(task_path);
  if (bad_target) return bad_target;
  std::string type = "dir";
  struct stat st;
  // stat follows links, so a link to a directory counts as a directory. A host path that cannot be
  // examined is not an error here: the type stays "dir" and a warning is logged if there is a
  // logger.
  if (stat(host_path.c_str(), &st) != 0) {
    // errno is saved at once, since the calls that build and write the warning may change it.
    const int err = errno;
    if (logger) {
      logger->Warn("failed to find mount host path type, defaulting to dir type",
                   {"path", host_path, "error",
                    common::Errorf("stat %s: %s", host_path.c_str(), ErrnoText(err).c_str())});
    }
  } else if (!S_ISDIR(st.st_mode)) {
    // Everything that is not a directory, device nodes and sockets included, is bound over a plain
    // file.
    type = "file";
  }
  return common::StringPrintf("%s %s none %s,bind,create=%s", escapeMountField(host_path).c_str(),
                              escapeMountField(StripLeadingSlashes(task_path)).c_str(),
                              read_only ? "ro" : "rw", type.c_str());
}

// Keeps the order of the task's mounts, which matters when one target lies beneath another. One
// invalid mount fails the whole list.
common::Result<std::vector<std::string>> formatTaskMounts(
    const std::vector<std::shared_ptr<drivers::MountConfig>>& mounts,
    const logging::LoggerPtr& logger) {
  std::vector<std::string> lines;
  for (const auto& m : mounts) {
    if (!m) continue;
    common::Result<std::string> line = formatMount(m->HostPath, m->TaskPath, m->Readonly, logger);
    if (!line.ok()) return line.error();
    lines.push_back(*line);
  }
  return lines;
}

common::Result<std::vector<std::string>> formatTaskDevices(
    const std::vector<std::shared_ptr<drivers::DeviceConfig>>& devices,
    const logging::LoggerPtr& logger) {
  std::vector<std::string> lines;
  for (const auto& d : devices) {
    if (!d) continue;
    // The mount is writable only if the permissions contain w: "rw" gives a read-write bind, "r"
    // and "rm" a read-only one. Access to the device itself is granted separately by the lines of
    // devicesCgroupEntries.
    const bool read_only = d->Permissions.find('w') == std::string::npos;
    common::Result<std::string> line = formatMount(d->HostPath, d->TaskPath, read_only, logger);
    if (!line.ok()) return line.error();
    lines.push_back(*line);
  }
  return lines;
}

// Collects the lines of a task in the order liblxc mounts them: the three task directories, then
// mounts, devices and volumes. Because the directories come first, a task mount at "/local/x"
// lands on top of "local"; in the reverse order it would be hidden beneath it. No container is
// touched here.
common::Result<std::vector<std::string>> mountEntries(const drivers::TaskConfig& task,
                                                      const lxc::TaskConfig& options,
                                                      bool allow_volumes,
                                                      const logging::LoggerPtr& logger) {
  const drivers::TaskDir dirs = task.TaskDir();
  std::vector<std::string> lines = {
      common::StringPrintf("%s local none rw,bind,create=dir",
                           escapeMountField(dirs.LocalDir).c_str()),
      common::StringPrintf("%s alloc none rw,bind,create=dir",
                           escapeMountField(dirs.SharedAllocDir).c_str()),
      common::StringPrintf("%s secrets none rw,bind,create=dir",
                           escapeMountField(dirs.SecretsDir).c_str()),
  };
  common::Result<std::vector<std::string>> mounts = formatTaskMounts(task.Mounts, logger);
  if (!mounts.ok()) return mounts.error();
  lines.insert(lines.end(), mounts->begin(), mounts->end());
  common::Result<std::vector<std::string>> devices = formatTaskDevices(task.Devices, logger);
  if (!devices.ok()) return devices.error();
  lines.insert(lines.end(), devices->begin(), devices->end());
  for (const std::string& volume : options.Volumes) {
    common::Result<std::string> line = VolumeEntry(volume, dirs.Dir, allow_volumes);
    if (!line.ok()) return line.error();
    lines.push_back(*line);
  }
  return lines;
}

// Makes one device cgroup rule per device. "/dev/null", which is character device 1:3 on Linux,
// gives "c 1:3 rw" with the permissions "rw". Unlike in formatMount, a host path that cannot be
// examined is an error, because the rule needs its device numbers.
common::Result<std::vector<std::string>> devicesCgroupEntries(const drivers::TaskConfig& task) {
  std::vector<std::string> lines;
  for (const auto& d : task.Devices) {
    if (!d) continue;
    struct stat st;
    // lstat looks at the path itself, so a link is not followed to the device it points to.
    if (lstat(d->HostPath.c_str(), &st) != 0) return common::Error::Msg(ErrnoText(errno));
    const unsigned int major_number = major(st.st_rdev);
    const unsigned int minor_number = minor(st.st_rdev);
    // An ordinary file or directory has no device number and reads as major 0, so it is refused.
    // This makes the choice below between block and character type sufficient.
    if (major_number == 0) return common::Error::Msg("not a device node");
    const char type = S_ISBLK(st.st_mode) ? 'b' : 'c';
    lines.push_back(common::StringPrintf("%c %u:%u %s", type, major_number, minor_number,
                                         d->Permissions.c_str()));
  }
  return lines;
}

// Prepares both lists completely before the first item is set, so an invalid path or device leaves
// the container's configuration as it was. A failure while setting items does not undo those
// already set.
common::Error mountVolumes(Container& container, const drivers::TaskConfig& task,
                           const lxc::TaskConfig& options, bool allow_volumes,
                           const logging::LoggerPtr& logger) {
  common::Result<std::vector<std::string>> mounts =
      mountEntries(task, options, allow_volumes, logger);
  if (!mounts.ok()) return mounts.error();
  common::Result<std::vector<std::string>> cgroup_lines = devicesCgroupEntries(task);
  if (!cgroup_lines.ok()) return cgroup_lines.error();
  // Each line is added to the container's list of mounts, so the order built by mountEntries
  // carries over.
  for (const std::string& line : *mounts) {
    common::Error err = container.SetConfigItem(kKeyMountEntry, line);
    if (err) {
      return common::Errorf("error setting bind mount %s error: %s", common::Quote(line).c_str(),
                            err.message().c_str());
    }
  }
  // The key for device rules differs between the cgroup versions, while the rule text is the same
  // for both.
  const char* devicesKey = cgroupItems(container.CgroupItemVersion()).devicesAllowKey;
  for (const std::string& line : *cgroup_lines) {
    common::Error err = container.SetConfigItem(devicesKey, line);
    if (err) {
      return common::Errorf("error setting cgroup permission %s error: %s",
                            common::Quote(line).c_str(), err.message().c_str());
    }
  }
  return common::Error();
}

}  // namespace lxc
