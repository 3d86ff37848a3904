// Everything the driver knows about cgroups: which layout the node has, the
// item names of each cgroup version, the limit writes, and the reads and
// parsers of the statistics.
//
// Limits, statistics and device permissions ask this component for names
// and values; none of them names a cgroup item itself. Everything here is
// stateless and may be called from any thread. Detection reads the node's
// mount table under a root directory (normally "/"), so that a fixture
// tree can stand in for the node. The statistics read item texts through a
// cgroupItemSource, so that where the texts come from (liblxc today) can
// change without touching the parsers, which take text only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/structs/structs.h"
#include "common/error.h"
#include "logging/logger.h"

namespace lxc {

// How the node mounts its cgroups.
enum class CgroupLayout {
  kNone,     // no usable cgroup hierarchy found
  kLegacy,   // v1 controllers only
  kHybrid,   // v1 controllers, plus a cgroup2 hierarchy (without them)
  kUnified,  // cgroup2 only, mounted at /sys/fs/cgroup
};

// The item names in use: v1 for the legacy and hybrid layouts, v2 for the
// unified one.
enum class CgroupVersion { kV1, kV2 };

// "none", "legacy", "hybrid", "unified".
const char* cgroupLayoutName(CgroupLayout layout);
// kV2 for kUnified, kV1 otherwise.
CgroupVersion cgroupVersionOf(CgroupLayout layout);
// "v1" or "v2", as the fingerprint publishes it.
const char* cgroupVersionName(CgroupVersion version);

// What detection found: the layout, and which of the controllers the
// driver needs (memory, cpu and, on v1, cpuacct) the node lacks.
struct cgroupNode {
  CgroupLayout layout = CgroupLayout::kNone;
  std::vector<std::string> missingControllers;
};

// The layout of a mount table in /proc/<pid>/mountinfo form. v1 counts when
// a "cgroup" mount carries the memory controller; unified when a "cgroup2"
// mount sits at /sys/fs/cgroup and no v1 hierarchy has the memory
// controller. controllers(mount point) gives the text of that cgroup2
// mount's cgroup.controllers, nullopt when it cannot be read.
cgroupNode parseCgroupMounts(
    const std::string& mountinfo,
    const std::function<std::optional<std::string>(const std::string& mount_point)>& controllers);

// parseCgroupMounts of root/proc/self/mountinfo, reading each cgroup2
// mount's controllers under root too. An unreadable mount table gives
// kNone.
cgroupNode detectCgroupLayout(const std::string& root);

// One cgroup hierarchy of a mount table: where it is mounted, the path
// within the hierarchy that the mount shows (its root), whether it is a
// cgroup2 mount and, for v1, the controllers it carries.
struct cgroupHierarchy {
  std::string mountPoint;
  std::string root;
  bool unified = false;
  std::vector<std::string> controllers;
};
// The cgroup and cgroup2 mounts of a mount table in /proc/<pid>/mountinfo
// form, in its order.
std::vector<cgroupHierarchy> parseCgroupHierarchies(const std::string& mountinfo);

// The directories of one process's cgroups: on v1 one per controller, on
// v2 the one directory of every item.
struct cgroupDirs {
  CgroupVersion version = CgroupVersion::kV1;
  std::vector<std::pair<std::string, std::string>> byController;  // v1: controller, directory
  std::string unified;                                            // v2
  // The directory that holds item: on v1 the one of the controller that
  // the item's name begins with ("memory.stat": memory); empty when none.
  std::string dirOf(const std::string& item) const;
};
// The directories of the process whose /proc/<pid>/cgroup text is given.
// v1 resolves the memory, cpu and cpuacct controllers through the
// hierarchy that carries each; v2 resolves the "0::/path" line through the
// first cgroup2 mount. Fails ("no %s cgroup in %q") when a needed line or
// mount is missing or its path lies outside the mount's root.
common::Result<cgroupDirs> resolveCgroupDirs(const std::vector<cgroupHierarchy>& hierarchies,
                                             CgroupVersion version, const std::string& procCgroup);

// ---------------------------------------------------------------------------
// Item names and limits

// The names one cgroup version uses.
struct cgroupItemNames {
  const char* memoryLimit;  // memory.limit_in_bytes | memory.max
  const char* cpuWeight;    // cpu.shares | cpu.weight
  // An item that only a cgroup of this version has: what liblxc answers for
  // it tells a container's version.
  const char* probe;
  // The container configuration key of device permission lines.
  const char* devicesAllowKey;  // lxc.cgroup.devices.allow | lxc.cgroup2.devices.allow
  // The out-of-memory counters ("oom_kill N" among their lines).
  const char* oomEvents;  // memory.oom_control | memory.events
};
const cgroupItemNames& cgroupItems(CgroupVersion version);

// One item written with its value.
struct cgroupWrite {
  std::string item;
  std::string value;
  bool operator==(const cgroupWrite& other) const {
    return item == other.item && value == other.value;
  }
};

// The container configuration key that sets item in the container's cgroup
// before it starts: "lxc.cgroup.<item>" on v1, "lxc.cgroup2.<item>" on v2.
std::string cgroupConfigKey(CgroupVersion version, const std::string& item);

// The reserved cores and memory nodes, the same items on both versions.
inline constexpr const char* kCpusetCpus = "cpuset.cpus";
inline constexpr const char* kCpusetMems = "cpuset.mems";

// The memory limit in bytes (already checked to be in range).
cgroupWrite memoryLimitWrite(CgroupVersion version, int64_t bytes);
// The CPU shares as v1's cpu.shares, or as v2's cpu.weight by the OCI
// runtimes' conversion.
cgroupWrite cpuSharesWrite(CgroupVersion version, int64_t shares);
// weight = 1 + ((shares - 2) * 9999) / 262142, with the shares clamped to
// 2..262144 first, so the weight stays within 1..10000.
int64_t cpuWeightFromShares(int64_t shares);

// The default period of a hard CPU limit, in microseconds.
inline constexpr int64_t kDefaultCpuPeriod = 100000;
// A hard CPU limit of quota microseconds per period (kDefaultCpuPeriod
// when 0): v1's cpu.cfs_period_us then cpu.cfs_quota_us, v2's cpu.max
// "QUOTA PERIOD". No writes when quota <= 0 (no limit).
std::vector<cgroupWrite> cpuLimitWrites(CgroupVersion version, int64_t quota, int64_t period);

// A CPU or memory node list in the kernel's list format ("0-3,6"): the
// numbers it names, or a failure ("expected a list of numbers and ranges
// such as \"0-3,6\"") for anything else, an empty list included.
common::Result<std::vector<int>> parseCpuList(const std::string& text);

// ---------------------------------------------------------------------------
// Reading items

// Where the statistics read item texts from: one container's cgroup.
// Implementations say whether they may be called concurrently.
class cgroupItemSource {
 public:
  virtual ~cgroupItemSource() = default;
  // The item's whole text; nullopt when it cannot be read (the kernel lacks
  // it, or the container is gone).
  virtual std::optional<std::string> read(const std::string& item) const = 0;
};

// How often an item that answers with nothing is read in all (liblxc
// answers nothing transiently).
inline constexpr int kCgroupReadAttempts = 3;

// A text trimmed of surrounding white space and split at "\n"; nothing but
// white space gives one empty line.
std::vector<std::string> cgroupLines(const std::string& text);
// An item that every cgroup of the version has: its lines, read again
// while nothing comes back; one empty line when nothing ever did.
std::vector<std::string> readRequiredItem(const cgroupItemSource& source, const std::string& item);
// An item that some kernels lack: its lines from one read, or nullopt.
std::optional<std::vector<std::string>> readOptionalItem(const cgroupItemSource& source,
                                                         const std::string& item);

// ---------------------------------------------------------------------------
// Parsers

// Decimal parsers with the failure texts of the number parser the host
// knows: "strconv.ParseInt: parsing %q: invalid syntax" or
// "...: value out of range".
common::Result<int64_t> parseInt64(const std::string& text);
common::Result<uint64_t> parseUint64(const std::string& text);

// One "key value" line of a flat keyed file: the line split at every single
// space must give exactly two parts ("line isn't a k/v pair" otherwise);
// the value is parsed as an unsigned decimal. On a parse failure the key is
// still returned, with value 0, beside the error.
struct keyValue {
  std::string key;
  uint64_t value = 0;
  common::Error err;
};
keyValue keysToVal(const std::string& line);

// The "user" and "system" tick counts of v1's cpuacct.stat lines. An empty
// first line gives 0 and 0; a layout without "user " first and "system "
// second is a failure.
struct cpuTicks {
  int64_t user = 0;
  int64_t system = 0;
};
common::Result<cpuTicks> parseCpuacctStat(const std::vector<std::string>& lines);
// v1's cpuacct.usage in nanoseconds; an empty value is 0.
common::Result<int64_t> parseCpuacctUsage(const std::vector<std::string>& lines);

// A container's CPU time in the units of v1: user and system in clock ticks
// (USER_HZ), the total in nanoseconds.
struct cgroupCpu {
  cpuTicks ticks;
  int64_t totalNanos = 0;
};
// v2's cpu.stat: usage_usec, user_usec and system_usec converted to v1's
// units with ticksPerSecond. Empty text gives zeros; a line that is not
// "key value" ("unexpected cpu.stat line %q"), a value that is not a
// number, or a missing one of the three ("cpu.stat has no %s line") fails.
common::Result<cgroupCpu> parseCpuStat(const std::vector<std::string>& lines,
                                       int64_t ticksPerSecond);
// The node's USER_HZ.
int64_t clockTicksPerSecond();

// The "oom_kill" count of v1's memory.oom_control or v2's memory.events;
// 0 when the line is absent.
common::Result<uint64_t> parseOomKillCount(const std::vector<std::string>& lines);

// ---------------------------------------------------------------------------
// Statistics

// The CPU part of a sample, or the failure together with the message it is
// logged under ("failed to get container cpu stats" or "... cpu time").
struct cgroupCpuRead {
  cgroupCpu cpu;
  common::Error err;
  const char* failure = nullptr;
};
// v1: cpuacct.stat, then cpuacct.usage. v2: cpu.stat.
cgroupCpuRead readCgroupCpu(CgroupVersion version, const cgroupItemSource& source);

// The memory part of a sample, with its Measured list. Lines and values
// that do not parse are logged and skipped.
// v1: memory.stat (rss, cache, swap), memory.max_usage_in_bytes,
// memory.kmem.usage_in_bytes and memory.kmem.max_usage_in_bytes; the
// Measured list is the fixed v1 list.
// v2: memory.stat (anon as RSS, file as Cache, kernel as the kernel usage,
// or kernel_stack + slab where the kernel has no "kernel"),
// memory.current as the usage, memory.peak as the max usage and
// memory.swap.current as the swap where the kernel has them. Measured
// names only what was read.
structs::MemoryStats readCgroupMemory(CgroupVersion version, const cgroupItemSource& source,
                                      const logging::LoggerPtr& logger);

// The fixed Measured lists of v1 (and the CPU list of both versions).
const std::vector<std::string>& LXCMeasuredCpuStats();
const std::vector<std::string>& LXCMeasuredMemStats();

}  // namespace lxc
