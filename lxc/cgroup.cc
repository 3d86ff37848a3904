/*
 * Bridges the v1 and v2 cgroup interfaces: it works out which of them a node mounts, maps a
 * process to its cgroup directories, translates limits into item writes and parses item text into
 * statistics. Layout and directory lookup both work on mountinfo text. Statistics flow from the
 * caller's cgroupItemSource through readRequiredItem or readOptionalItem into lines, and from
 * there through the number parsers into CPU or memory figures. A CPU item that does not parse ends
 * the read with an error, while a bad memory line is logged and skipped.
 */
#include "lxc/cgroup.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string_view>

namespace lxc {

namespace {

using common::Error;

// The v1 controllers a "cgroup" mount may carry in its options; named
// hierarchies ("name=systemd") and mount flags are not controllers.
const std::set<std::string>& v1ControllerNames() {
  static const std::set<std::string> kNames = {
      "blkio",  "cpu",  "cpuacct", "cpuset",   "devices",    "freezer", "hugetlb",
      "memory", "misc", "net_cls", "net_prio", "perf_event", "pids",    "rdma"};
  return kNames;
}

constexpr std::string_view kUnifiedMountPoint = "/sys/fs/cgroup";

// Gives at least one part: empty text yields one empty string, and neighbouring separators yield
// empty parts ("a,,b" gives "a", "", "b"). Callers rely on this to reject malformed lines by their
// field count.
std::vector<std::string> splitOn(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t pos = text.find(separator, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// The kernel writes a space, tab, newline or backslash of a mount point as
// a three-digit octal escape.
std::string unescapeMountField(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // The bound makes sure three characters follow the backslash. "/mnt/a\040b" becomes "/mnt/a
    // b"; a backslash without three octal digits after it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // Inserting an empty buffer sets the fail bit of text, not of in, so an empty file gives an
  // empty string and not nullopt.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

Error syntaxError(const char* fn, const std::string& text) {
  return common::Errorf("strconv.%s: parsing %s: invalid syntax", fn, common::Quote(text).c_str());
}

Error rangeError(const char* fn, const std::string& text) {
  return common::Errorf("strconv.%s: parsing %s: value out of range", fn,
                        common::Quote(text).c_str());
}

// Digits only, accumulated with an overflow check; *overflow is set when the
// number does not fit in limit.
bool parseDigits(const std::string& text, size_t from, uint64_t limit, uint64_t* out,
                 bool* overflow) {
  if (from >= text.size()) return false;
  uint64_t value = 0;
  *overflow = false;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests value * 10 + digit <= limit without computing the product, which could wrap. With
    // limit 9223372036854775807, value 922337203685477580 and digit 8, the quotient is
    // 922337203685477579, so the digit overflows; with digit 7 it still fits.
    if (*overflow || value > (limit - digit) / 10) {
      *overflow = true;
      // A later non-digit must still make the call return false, so that "99999999999999999999x"
      // is a syntax error and not a range error. After an overflow *out holds only a prefix, so
      // callers test the flag before using it.
      continue;  // keep checking the syntax of the rest
    }
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

// Recognises the single empty line that cgroupLines returns for blank text, as well as no lines at
// all.
bool nothingRead(const std::vector<std::string>& lines) {
  return lines.empty() || (lines.size() == 1 && lines[0].empty());
}

// Microseconds as clock ticks, cut off as the kernel's own conversion does.
int64_t usecToTicks(uint64_t usec, int64_t ticksPerSecond) {
  constexpr uint64_t kMicro = 1000000;
  const uint64_t hz = static_cast<uint64_t>(std::max<int64_t>(ticksPerSecond, 1));
  // Whole seconds and the remainder are scaled apart, because usec * hz could overflow for large
  // counters. At 100 ticks per second, 1234567 us gives 100 + 23 = 123 ticks.
  const uint64_t ticks = (usec / kMicro) * hz + (usec % kMicro) * hz / kMicro;
  return static_cast<int64_t>(std::min<uint64_t>(ticks, std::numeric_limits<int64_t>::max()));
}

int64_t usecToNanos(uint64_t usec) {
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000;
  // Saturates at the largest int64_t when the multiplication by 1000 would not fit.
  if (usec > kLimit) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(usec * 1000);
}

// The lines of a single-value item as one number; logs failure and leaves
// *field as it was when a line does not parse. Returns whether a value was
// taken.
bool readValueLines(const std::vector<std::string>& lines, const char* failure,
                    const logging::LoggerPtr& logger, uint64_t* field) {
  // With several lines, the last one that parses wins. An item that could not be read arrives as
  // one empty line, which fails to parse, so it is logged here and the field keeps its value.
  bool taken = false;
  for (const std::string& line : lines) {
    common::Result<uint64_t> value = parseUint64(line);
    if (!value.ok()) {
      logger->Error(failure, {"error", value.error()});
      continue;
    }
    *field = *value;
    taken = true;
  }
  return taken;
}

// Calls take(key, value) for every line of a flat keyed item that parses;
// logs the others under "failed to get stat".
template <typename Take>
void forEachStatLine(const std::vector<std::string>& lines, const logging::LoggerPtr& logger,
                     Take take) {
  for (const std::string& line : lines) {
    keyValue kv = keysToVal(line);
    if (kv.err) {
      logger->Error("failed to get stat", {"line", line, "error", kv.err});
      continue;
    }
    take(kv.key, kv.value);
  }
}

structs::MemoryStats readMemoryV1(const cgroupItemSource& source,
                                  const logging::LoggerPtr& logger) {
  structs::MemoryStats memory;
  // Keys other than the three below are ignored. An unreadable memory.stat arrives as one empty
  // line and costs one logged error, leaving the three fields at their defaults.
  forEachStatLine(readRequiredItem(source, "memory.stat"), logger,
                  [&](const std::string& key, uint64_t value) {
                    if (key == "rss") {
                      memory.RSS = value;
                    } else if (key == "cache") {
                      memory.Cache = value;
                    } else if (key == "swap") {
                      memory.Swap = value;
                    }
                  });
  readValueLines(readRequiredItem(source, "memory.max_usage_in_bytes"),
                 "failed to get max memory usage", logger, &memory.MaxUsage);
  readValueLines(readRequiredItem(source, "memory.kmem.usage_in_bytes"),
                 "failed to get kernel memory usage", logger, &memory.KernelUsage);
  readValueLines(readRequiredItem(source, "memory.kmem.max_usage_in_bytes"),
                 "failed tog get max kernel memory usage", logger, &memory.KernelMaxUsage);
  memory.Measured = LXCMeasuredMemStats();
  return memory;
}

structs::MemoryStats readMemoryV2(const cgroupItemSource& source,
                                  const logging::LoggerPtr& logger) {
  structs::MemoryStats memory;
  // These flags record which figures were really read, so that a value of zero can be told apart
  // from a missing one when Measured is filled.
  bool rss = false, cache = false, kernel = false, kernelStack = false, slab = false;
  uint64_t kernelStackBytes = 0, slabBytes = 0;
  forEachStatLine(readRequiredItem(source, "memory.stat"), logger,
                  [&](const std::string& key, uint64_t value) {
                    if (key == "anon") {
                      memory.RSS = value;
                      rss = true;
                    } else if (key == "file") {
                      memory.Cache = value;
                      cache = true;
                    } else if (key == "kernel") {
                      memory.KernelUsage = value;
                      kernel = true;
                    } else if (key == "kernel_stack") {
                      kernelStackBytes = value;
                      kernelStack = true;
                    } else if (key == "slab") {
                      slabBytes = value;
                      slab = true;
                    }
                  });
  // Kernels before 5.18 have no "kernel" line: its two largest parts stand
  // in for it.
  if (!kernel && kernelStack && slab) {
    // Taken only when both parts were seen, since one alone would understate the figure:
    // kernel_stack 16384 and slab 1048576 give 1064960.
    memory.KernelUsage = kernelStackBytes + slabBytes;
    kernel = true;
  }
  bool swap = false, usage = false, maxUsage = false;
  // Read as optional because a kernel may not offer this file, for example without swap
  // accounting. Its absence is not logged and only leaves swap out of Measured; memory.peak below
  // is treated the same way.
  if (std::optional<std::vector<std::string>> lines =
          readOptionalItem(source, "memory.swap.current")) {
    swap = readValueLines(*lines, "failed to get swap usage", logger, &memory.Swap);
  }
  usage = readValueLines(readRequiredItem(source, "memory.current"), "failed to get memory usage",
                         logger, &memory.Usage);
  if (std::optional<std::vector<std::string>> lines = readOptionalItem(source, "memory.peak")) {
    maxUsage = readValueLines(*lines, "failed to get max memory usage", logger, &memory.MaxUsage);
  }
  const std::pair<bool, const char*> measured[] = {
      {rss, structs::kMeasuredRSS},           {cache, structs::kMeasuredCache},
      {swap, structs::kMeasuredSwap},         {usage, structs::kMeasuredUsage},
      {maxUsage, structs::kMeasuredMaxUsage}, {kernel, structs::kMeasuredKernelUsage},
  };
  // Measured lists just the figures whose flag was set, in the order of the table. The kernel
  // maximum is not in the table because this reader has no source for it.
  for (const auto& [read, name] : measured) {
    if (read) memory.Measured.emplace_back(name);
  }
  return memory;
}

}  // namespace

// ---------------------------------------------------------------------------
// Layout

const char* cgroupLayoutName(CgroupLayout layout) {
  switch (layout) {
    case CgroupLayout::kLegacy:
      return "legacy";
    case CgroupLayout::kHybrid:
      return "hybrid";
    case CgroupLayout::kUnified:
      return "unified";
    // Named in place of a default label, so that the compiler can warn when a new layout is added
    // without a name.
    case CgroupLayout::kNone:
      break;
  }
  return "none";
}

// Hybrid counts as v1, because parseCgroupMounts reports it only when v1 controllers are to be
// used. kNone also maps to v1, so the version alone does not show that a usable layout was found.
CgroupVersion cgroupVersionOf(CgroupLayout layout) {
  return layout == CgroupLayout::kUnified ? CgroupVersion::kV2 : CgroupVersion::kV1;
}

const char* cgroupVersionName(CgroupVersion version) {
  return version == CgroupVersion::kV2 ? "v2" : "v1";
}

cgroupNode parseCgroupMounts(
    const std::string& mountinfo,
    const std::function<std::optional<std::string>(const std::string& mount_point)>& controllers) {
  std::set<std::string> v1;
  std::vector<std::string> cgroup2Mounts;
  for (const std::string& line : splitOn(mountinfo, '\n')) {
    const std::vector<std::string> fields = splitOn(line, ' ');
    // id parent major:minor root mount-point options [optional...] - type
    // source super-options
    auto dash = std::find(fields.begin(), fields.end(), "-");
    // A variable number of optional fields precedes the "-", so the type and super-options are
    // found relative to it. These bounds keep dash + 3 inside the vector and also drop the empty
    // last line and lines without a dash. The shortest accepted form is "36 25 0:31 /
    // /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory".
    if (fields.size() < 10 || dash - fields.begin() < 6 || fields.end() - dash < 4) continue;
    const std::string mountPoint = unescapeMountField(fields[4]);
    const std::string& type = *(dash + 1);
    if (type == "cgroup") {
      // Controllers mounted together share one line: "rw,cpu,cpuacct" adds both cpu and cpuacct,
      // and "rw" is passed over.
      for (const std::string& option : splitOn(*(dash + 3), ',')) {
        if (v1ControllerNames().count(option)) v1.insert(option);
      }
    } else if (type == "cgroup2") {
      cgroup2Mounts.push_back(mountPoint);
    }
  }
  const bool unifiedAtRoot = std::find(cgroup2Mounts.begin(), cgroup2Mounts.end(),
                                       std::string(kUnifiedMountPoint)) != cgroup2Mounts.end();

  cgroupNode node;
  // A v1 memory controller decides for v1 even beside a cgroup2 mount. Without it, v1 is chosen
  // only if cgroup2 is not mounted at /sys/fs/cgroup: a node with cgroup2 there and just net_cls
  // on v1 is unified.
  if (!v1.empty() && (v1.count("memory") || !unifiedAtRoot)) {
    node.layout = cgroup2Mounts.empty() ? CgroupLayout::kLegacy : CgroupLayout::kHybrid;
    for (const char* needed : {"memory", "cpu", "cpuacct"}) {
      if (!v1.count(needed)) node.missingControllers.emplace_back(needed);
    }
    return node;
  }
  // A cgroup2 mount at some other place, without v1 controllers, is not enough: the node is
  // returned as constructed.
  if (!unifiedAtRoot) return node;
  node.layout = CgroupLayout::kUnified;
  std::set<std::string> available;
  // When the callback gives nothing, available stays empty and both controllers below are reported
  // missing. The layout remains unified.
  if (std::optional<std::string> text = controllers(std::string(kUnifiedMountPoint))) {
    std::istringstream words(*text);
    for (std::string word; words >> word;) available.insert(word);
  }
  // cpuacct is not asked for here, because v2 has no such controller and CPU times come from
  // cpu.stat.
  for (const char* needed : {"memory", "cpu"}) {
    if (!available.count(needed)) node.missingControllers.emplace_back(needed);
  }
  return node;
}

std::vector<cgroupHierarchy> parseCgroupHierarchies(const std::string& mountinfo) {
  std::vector<cgroupHierarchy> hierarchies;
  for (const std::string& line : splitOn(mountinfo, '\n')) {
    const std::vector<std::string> fields = splitOn(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), "-");
    // Same bounds as in parseCgroupMounts; they keep fields[3], fields[4] and dash + 3 valid.
    if (fields.size() < 10 || dash - fields.begin() < 6 || fields.end() - dash < 4) continue;
    const std::string& type = *(dash + 1);
    if (type != "cgroup" && type != "cgroup2") continue;
    cgroupHierarchy h;
    // The part of the hierarchy that this mount shows. It is "/" for a full mount and a deeper
    // path for a bind mount or a mount seen from another cgroup namespace; dirUnderMount takes it
    // off process paths.
    h.root = unescapeMountField(fields[3]);
    h.mountPoint = unescapeMountField(fields[4]);
    h.unified = type == "cgroup2";
    if (!h.unified) {
      for (const std::string& option : splitOn(*(dash + 3), ',')) {
        if (v1ControllerNames().count(option)) h.controllers.push_back(option);
      }
    }
    // Mount order is kept, and resolveCgroupDirs takes the first match, so the earliest mount of a
    // controller wins.
    hierarchies.push_back(std::move(h));
  }
  return hierarchies;
}

std::string cgroupDirs::dirOf(const std::string& item) const {
  if (version == CgroupVersion::kV2) return unified;
  // The controller is the text before the first dot: "memory.limit_in_bytes" looks up "memory". A
  // controller that was not resolved gives an empty directory, which callers have to expect.
  const std::string controller = item.substr(0, item.find('.'));
  for (const auto& [name, dir] : byController) {
    if (name == controller) return dir;
  }
  return "";
}

namespace {

// The directory of path (a cgroup path from /proc/<pid>/cgroup) under a
// mount of its hierarchy; empty when the mount does not show that path.
std::string dirUnderMount(const cgroupHierarchy& h, const std::string& path) {
  std::string rest = path;
  if (h.root != "/") {
    // The added slash makes the prefix end at a path component, so root "/lxc" covers "/lxc/web"
    // but not "/lxc2".
    if (path != h.root && path.rfind(h.root + "/", 0) != 0) return "";
    rest = path.substr(h.root.size());
  }
  // Avoids a trailing slash for the hierarchy's top. With root "/lxc" mounted at
  // /sys/fs/cgroup/memory, path "/lxc/web" gives /sys/fs/cgroup/memory/web, and "/lxc" gives the
  // mount point itself.
  if (rest == "/") rest.clear();
  return h.mountPoint + rest;
}

}  // namespace

common::Result<cgroupDirs> resolveCgroupDirs(const std::vector<cgroupHierarchy>& hierarchies,
                                             CgroupVersion version, const std::string& procCgroup) {
  // Lines are "id:controllers:path"; the path may itself hold colons.
  std::vector<std::pair<std::vector<std::string>, std::string>> lines;
  // Only the first two colons separate fields: "4:cpu,cpuacct:/lxc/a:b" gives the controllers cpu
  // and cpuacct and the path "/lxc/a:b". Lines with fewer colons are skipped.
  for (const std::string& line : splitOn(procCgroup, '\n')) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    // splitOn would turn an empty controller list into one empty name. An empty vector is stored
    // instead, since the v2 search below knows its line ("0::/lxc/web") by that.
    lines.emplace_back(controllers.empty() ? std::vector<std::string>{} : splitOn(controllers, ','),
                       line.substr(second + 1));
  }
  cgroupDirs dirs;
  dirs.version = version;
  const std::string quoted = common::Quote(procCgroup);
  if (version == CgroupVersion::kV2) {
    auto line =
        std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.first.empty(); });
    auto mount = std::find_if(hierarchies.begin(), hierarchies.end(),
                              [](const cgroupHierarchy& h) { return h.unified; });
    // Order matters: the two end() tests come first, so the directory is computed, and the
    // iterators dereferenced, only when both line and mount exist.
    if (line == lines.end() || mount == hierarchies.end() ||
        (dirs.unified = dirUnderMount(*mount, line->second)).empty()) {
      return common::Errorf("no %s cgroup in %s", "unified", quoted.c_str());
    }
    return dirs;
  }
  // All three have to resolve; the first that does not makes the whole call fail, so a v1 result
  // is never partial.
  for (const char* controller : {"memory", "cpu", "cpuacct"}) {
    const auto carries = [controller](const std::vector<std::string>& names) {
      return std::find(names.begin(), names.end(), controller) != names.end();
    };
    auto line =
        std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return carries(l.first); });
    auto mount = std::find_if(
        hierarchies.begin(), hierarchies.end(),
        [&](const cgroupHierarchy& h) { return !h.unified && carries(h.controllers); });
    std::string dir;
    // A process line without a matching mount, or the reverse, leaves dir empty and ends in the
    // error below.
    if (line != lines.end() && mount != hierarchies.end())
      dir = dirUnderMount(*mount, line->second);
    if (dir.empty()) return common::Errorf("no %s cgroup in %s", controller, quoted.c_str());
    dirs.byController.emplace_back(controller, std::move(dir));
  }
  return dirs;
}

cgroupNode detectCgroupLayout(const std::string& root) {
  // An empty base for "/" avoids a double slash. With another root such as /tmp/r, both
  // /proc/self/mountinfo and the controllers file are read below it, while mount points inside the
  // text stay as written.
  const std::string base = (root == "/") ? "" : root;
  std::optional<std::string> mountinfo = readFile(base + "/proc/self/mountinfo");
  if (!mountinfo) return cgroupNode();
  return parseCgroupMounts(*mountinfo, [&](const std::string& mountPoint) {
    return readFile(base + mountPoint + "/cgroup.controllers");
  });
}

// ---------------------------------------------------------------------------
// Names and limits

const cgroupItemNames& cgroupItems(CgroupVersion version) {
  // Both tables are filled by position, so their entries must follow the order of the struct's
  // fields. The device entries already carry their "lxc.cgroup" prefix and must not go through
  // cgroupConfigKey, which would add a second one.
  static const cgroupItemNames kV1 = {
      "memory.limit_in_bytes",    "cpu.shares",         "memory.limit_in_bytes",
      "lxc.cgroup.devices.allow", "memory.oom_control",
  };
  static const cgroupItemNames kV2 = {
      "memory.max", "cpu.weight", "memory.max", "lxc.cgroup2.devices.allow", "memory.events",
  };
  return version == CgroupVersion::kV2 ? kV2 : kV1;
}

std::string cgroupConfigKey(CgroupVersion version, const std::string& item) {
  return (version == CgroupVersion::kV2 ? "lxc.cgroup2." : "lxc.cgroup.") + item;
}

cgroupWrite memoryLimitWrite(CgroupVersion version, int64_t bytes) {
  return {cgroupItems(version).memoryLimit, std::to_string(bytes)};
}

int64_t cpuWeightFromShares(int64_t shares) {
  constexpr int64_t kMinShares = 2, kMaxShares = 262144;
  // Clamping keeps the result between 1 and 10000: shares of 0 count as 2 and give weight 1.
  const int64_t clamped = std::clamp(shares, kMinShares, kMaxShares);
  // Maps 2..262144 linearly onto 1..10000, rounding down: 1024 shares give 1 + 1022 * 9999 /
  // 262142 = 39. The largest product is about 2.6e9, beyond a 32-bit int, so the 64-bit type is
  // needed.
  return 1 + ((clamped - 2) * 9999) / 262142;
}

cgroupWrite cpuSharesWrite(CgroupVersion version, int64_t shares) {
  if (version == CgroupVersion::kV2) {
    return {cgroupItems(version).cpuWeight, std::to_string(cpuWeightFromShares(shares))};
  }
  // On v1 the shares go out as given, without the clamping of the v2 path.
  return {cgroupItems(version).cpuWeight, std::to_string(shares)};
}

std::vector<cgroupWrite> cpuLimitWrites(CgroupVersion version, int64_t quota, int64_t period) {
  // No quota means no limit, expressed as no writes at all; an existing limit is not reset by
  // this.
  if (quota <= 0) return {};
  if (period == 0) period = kDefaultCpuPeriod;
  if (version == CgroupVersion::kV2) {
    // v2 takes both numbers in one item: quota 50000 with period 100000 becomes "50000 100000". v1
    // needs two writes.
    return {{"cpu.max", std::to_string(quota) + " " + std::to_string(period)}};
  }
  return {{"cpu.cfs_period_us", std::to_string(period)},
          {"cpu.cfs_quota_us", std::to_string(quota)}};
}

common::Result<std::vector<int>> parseCpuList(const std::string& text) {
  const Error invalid = Error::Msg("expected a list of numbers and ranges such as \"0-3,6\"");
  // Numbers stay small: the kernel's limit of CPUs is far below this.
  constexpr int kLargest = 1 << 20;
  auto number = [&](const std::string& part, int* out) {
    uint64_t value = 0;
    bool overflow = false;
    // Also refuses an empty part, so "1,,2", "-1" and "3-" are all invalid.
    if (!parseDigits(part, 0, kLargest, &value, &overflow) || overflow) return false;
    *out = static_cast<int>(value);
    return true;
  };
  std::vector<int> numbers;
  if (text.empty()) return invalid;
  for (const std::string& part : splitOn(text, ',')) {
    const size_t dash = part.find('-');
    int first = 0, last = 0;
    if (dash == std::string::npos) {
      if (!number(part, &first)) return invalid;
      last = first;
    } else if (!number(part.substr(0, dash), &first) || !number(part.substr(dash + 1), &last) ||
               last < first) {
      return invalid;
    }
    // Bounds the expanded list before anything is added. Duplicates count here because they are
    // removed only at the end: "0-1000000,0-1000000" is refused at its second range.
    if (numbers.size() + static_cast<size_t>(last - first) > static_cast<size_t>(kLargest)) {
      return invalid;
    }
    for (int n = first; n <= last; ++n) numbers.push_back(n);
  }
  // std::unique drops only neighbouring repeats, so the sort has to come first. "6,0-3,2" becomes
  // 0, 1, 2, 3, 6.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

// ---------------------------------------------------------------------------
// Reading

std::vector<std::string> cgroupLines(const std::string& raw) {
  const char* kSpace = " \t\n\r\v\f";
  const size_t first = raw.find_first_not_of(kSpace);
  // Blank text gives one empty line rather than none, so a caller may look at lines[0].
  if (first == std::string::npos) return {""};
  // Trimming first keeps the item's final newline from producing an extra empty line: "user
  // 5\nsystem 3\n" gives exactly two lines.
  return splitOn(std::string_view(raw).substr(first, raw.find_last_not_of(kSpace) - first + 1),
                 '\n');
}

std::vector<std::string> readRequiredItem(const cgroupItemSource& source, const std::string& item) {
  std::vector<std::string> lines;
  for (int attempt = 0; attempt < kCgroupReadAttempts; ++attempt) {
    // A failed read and an empty one are treated alike, and both are retried at once, without a
    // pause. If no attempt succeeds, the result is one empty line, and each parser decides what
    // that means.
    lines = cgroupLines(source.read(item).value_or(""));
    if (!nothingRead(lines)) break;
  }
  return lines;
}

std::optional<std::vector<std::string>> readOptionalItem(const cgroupItemSource& source,
                                                         const std::string& item) {
  std::optional<std::string> text = source.read(item);
  if (!text) return std::nullopt;
  std::vector<std::string> lines = cgroupLines(*text);
  // Blank content counts as absent too. There is a single attempt, since a missing optional item
  // is an expected case.
  if (nothingRead(lines)) return std::nullopt;
  return lines;
}

// ---------------------------------------------------------------------------
// Parsers

common::Result<int64_t> parseInt64(const std::string& text) {
  size_t from = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    from = 1;
  }
  // The negative range reaches one further than the positive one, so the limit depends on the
  // sign. A lone "+" or "-" leaves no digits and is a syntax error.
  const uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                                  : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  bool overflow = false;
  if (!parseDigits(text, from, limit, &magnitude, &overflow)) return syntaxError("ParseInt", text);
  if (overflow) return rangeError("ParseInt", text);
  if (!negative) return static_cast<int64_t>(magnitude);
  // Negating 2^63 after a cast to int64_t would overflow, so the smallest value is returned
  // directly.
  if (magnitude == limit) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(magnitude);
}

common::Result<uint64_t> parseUint64(const std::string& text) {
  uint64_t value = 0;
  bool overflow = false;
  if (!parseDigits(text, 0, std::numeric_limits<uint64_t>::max(), &value, &overflow)) {
    return syntaxError("ParseUint", text);
  }
  if (overflow) return rangeError("ParseUint", text);
  return value;
}

keyValue keysToVal(const std::string& line) {
  keyValue kv;
  std::vector<std::string> parts = splitOn(line, ' ');
  // Exactly one space is allowed: "rss  5" splits into three parts and fails.
  if (parts.size() != 2) {
    kv.err = Error::Msg("line isn't a k/v pair");
    return kv;
  }
  // Set before the value is parsed, so that callers can still tell which key had a bad value. An
  // empty key in the result means that the line was not a pair, or that it began with the space.
  kv.key = parts[0];
  common::Result<uint64_t> value = parseUint64(parts[1]);
  if (!value.ok()) {
    kv.err = value.error();
    return kv;
  }
  kv.value = *value;
  return kv;
}

common::Result<cpuTicks> parseCpuacctStat(const std::vector<std::string>& lines) {
  cpuTicks ticks;
  // An item that stayed empty through the retries counts as zero ticks, not as an error.
  if (lines.empty() || lines[0].empty()) return ticks;
  static const std::string kUser = "user ";
  static const std::string kSystem = "system ";
  // Matched by position: user first, system second. The prefix includes the space, so what follows
  // it is the number itself. Lines after the second are ignored.
  if (lines[0].compare(0, kUser.size(), kUser) != 0) {
    return common::Errorf("unexpected cpuacct.stat line %s", common::Quote(lines[0]).c_str());
  }
  if (lines.size() < 2) return Error::Msg("cpuacct.stat has no system line");
  if (lines[1].compare(0, kSystem.size(), kSystem) != 0) {
    return common::Errorf("unexpected cpuacct.stat line %s", common::Quote(lines[1]).c_str());
  }
  common::Result<int64_t> user = parseInt64(lines[0].substr(kUser.size()));
  if (!user.ok()) return user.error();
  common::Result<int64_t> system = parseInt64(lines[1].substr(kSystem.size()));
  if (!system.ok()) return system.error();
  ticks.user = *user;
  ticks.system = *system;
  return ticks;
}

common::Result<int64_t> parseCpuacctUsage(const std::vector<std::string>& lines) {
  // An empty item is zero here as well, in line with parseCpuacctStat.
  if (lines.empty() || lines[0].empty()) return int64_t{0};
  return parseInt64(lines[0]);
}

common::Result<cgroupCpu> parseCpuStat(const std::vector<std::string>& lines,
                                       int64_t ticksPerSecond) {
  cgroupCpu cpu;
  if (nothingRead(lines)) return cpu;
  // Optional, so that a line reading 0 is not mistaken for a missing line.
  std::optional<uint64_t> usage, user, system;
  for (const std::string& line : lines) {
    keyValue kv = keysToVal(line);
    // A line that is not a pair makes the whole item invalid, unlike in the memory readers, which
    // skip it.
    if (kv.key.empty()) {
      return common::Errorf("unexpected cpu.stat line %s", common::Quote(line).c_str());
    }
    if (kv.key == "usage_usec" || kv.key == "user_usec" || kv.key == "system_usec") {
      // Only a bad value of one of the three wanted keys is an error; other keys, such as
      // nr_periods, may hold anything.
      if (kv.err) return kv.err;
      (kv.key == "usage_usec" ? usage : kv.key == "user_usec" ? user : system) = kv.value;
    }
  }
  for (const auto& [value, key] : {std::pair{&usage, "usage_usec"}, std::pair{&user, "user_usec"},
                                   std::pair{&system, "system_usec"}}) {
    // All three lines are required once the item has content; the error names the first one
    // missing.
    if (!*value) return common::Errorf("cpu.stat has no %s line", key);
  }
  cpu.ticks.user = usecToTicks(*user, ticksPerSecond);
  cpu.ticks.system = usecToTicks(*system, ticksPerSecond);
  cpu.totalNanos = usecToNanos(*usage);
  return cpu;
}

int64_t clockTicksPerSecond() {
  static const int64_t kTicks = [] {
    const long ticks = sysconf(_SC_CLK_TCK);
    // sysconf returns -1 on failure; 100, the usual Linux value, then stands in. The answer is
    // computed once per process.
    return ticks > 0 ? static_cast<int64_t>(ticks) : int64_t{100};
  }();
  return kTicks;
}

common::Result<uint64_t> parseOomKillCount(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    keyValue kv = keysToVal(line);
    // Compares the whole key, so "oom" and "oom_kill_disable" do not match. Lines that are not
    // pairs have an empty key and are passed over.
    if (kv.key != "oom_kill") continue;
    if (kv.err) return kv.err;
    return kv.value;
  }
  // Without the line, as on kernels that do not report it, the count is zero.
  return uint64_t{0};
}

// ---------------------------------------------------------------------------
// Statistics

cgroupCpuRead readCgroupCpu(CgroupVersion version, const cgroupItemSource& source) {
  cgroupCpuRead out;
  if (version == CgroupVersion::kV2) {
    // One read supplies user, system and total time on v2, whereas v1 needs two items read one
    // after the other.
    common::Result<cgroupCpu> cpu =
        parseCpuStat(readRequiredItem(source, "cpu.stat"), clockTicksPerSecond());
    if (!cpu.ok()) {
      out.err = cpu.error();
      out.failure = "failed to get container cpu stats";
      return out;
    }
    out.cpu = *cpu;
    return out;
  }
  common::Result<cpuTicks> ticks = parseCpuacctStat(readRequiredItem(source, "cpuacct.stat"));
  if (!ticks.ok()) {
    out.err = ticks.error();
    out.failure = "failed to get container cpu stats";
    return out;
  }
  common::Result<int64_t> total = parseCpuacctUsage(readRequiredItem(source, "cpuacct.usage"));
  if (!total.ok()) {
    out.err = total.error();
    out.failure = "failed to get container cpu time";
    return out;
  }
  // Copied only after both items parsed, so on an error out.cpu is not half filled.
  out.cpu.ticks = *ticks;
  out.cpu.totalNanos = *total;
  return out;
}

structs::MemoryStats readCgroupMemory(CgroupVersion version, const cgroupItemSource& source,
                                      const logging::LoggerPtr& logger) {
  // A null logger is replaced here, because the readers call the logger without testing it.
  const logging::LoggerPtr& log = logger ? logger : logging::Discard();
  return version == CgroupVersion::kV2 ? readMemoryV2(source, log) : readMemoryV1(source, log);
}

const std::vector<std::string>& LXCMeasuredCpuStats() {
  static const std::vector<std::string> kList = {
      structs::kMeasuredSystemMode, structs::kMeasuredUserMode, structs::kMeasuredPercent};
  return kList;
}

// Plain usage is not listed, since readMemoryV1 does not read it. The v2 reader builds its own
// list from what it found.
const std::vector<std::string>& LXCMeasuredMemStats() {
  static const std::vector<std::string> kList = {
      structs::kMeasuredRSS,      structs::kMeasuredCache,       structs::kMeasuredSwap,
      structs::kMeasuredMaxUsage, structs::kMeasuredKernelUsage, structs::kMeasuredKernelMaxUsage};
  return kList;
}

}  // namespace lxc
