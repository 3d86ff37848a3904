// The cgroup component against fixture trees in a temporary directory: the
// node's layout from its mount table, the limit writes of each version, and
// every statistic parsed from files in the kernel's own formats.

#include "lxc/cgroup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lxc_driver_base/test_util.h"
#include "support/cgroup_fixtures.h"

namespace lxc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A container's cgroup as a directory of item files, read the way the
// kernel's files read; counts every read.
class DirectorySource : public cgroupItemSource {
 public:
  explicit DirectorySource(std::string dir) : dir_(std::move(dir)) {}
  // Opens the file anew on each call, so a test sees the current content and nothing is kept
  // between reads but the count.
  std::optional<std::string> read(const std::string& item) const override {
    // Counted before the file is opened, so that attempts on a missing item count too; the retry
    // tests depend on it. The map is mutable because the interface makes read const.
    ++reads_[item];
    std::ifstream in(dir_ + "/" + item, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    // An empty file puts nothing into the stream and comes back as an empty string, which stays
    // distinct from the nullopt of a missing one.
    text << in.rdbuf();
    return text.str();
  }
  // Looks the item up without adding it, and gives 0 for one that was not asked for.
  int reads(const std::string& item) const {
    auto it = reads_.find(item);
    return it == reads_.end() ? 0 : it->second;
  }

 private:
  const std::string dir_;
  mutable std::map<std::string, int> reads_;
};

// ---------------------------------------------------------------------------
// Layout

TEST(CgroupLayoutTest, DetectedFromTheMountTableUnderARoot) {
  struct Case {
    const char* name;
    const char* mountinfo;    // null: no mount table at all
    const char* controllers;  // of a unified root; null: no file
    CgroupLayout layout;
    const char* version;
    std::vector<std::string> missing;
  };
  // With the unified layout the controllers come from the root's own list, so one that cannot be
  // read counts as lacking both memory and cpu. A node without cgroups reports no missing
  // controllers and is treated as v1.
  const Case cases[] = {
      {"unified",
       support::kMountinfoUnified,
       support::kRootControllers,
       CgroupLayout::kUnified,
       "v2",
       {}},
      {"unified without memory and cpu",
       support::kMountinfoUnified,
       "cpuset io pids\n",
       CgroupLayout::kUnified,
       "v2",
       {"memory", "cpu"}},
      {"unified, controllers unreadable",
       support::kMountinfoUnified,
       nullptr,
       CgroupLayout::kUnified,
       "v2",
       {"memory", "cpu"}},
      {"hybrid", support::kMountinfoHybrid, nullptr, CgroupLayout::kHybrid, "v1", {}},
      {"legacy", support::kMountinfoLegacy, nullptr, CgroupLayout::kLegacy, "v1", {}},
      {"no cgroup mounted", support::kMountinfoNone, nullptr, CgroupLayout::kNone, "v1", {}},
      {"no mount table", nullptr, nullptr, CgroupLayout::kNone, "v1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case, so that no file of an earlier case can be found by a later one.
    lxctest::TempDir root;
    // Without a mount table nothing is written at all, and detection has to cope with an empty
    // root.
    if (c.mountinfo != nullptr) {
      ASSERT_TRUE(support::WriteNodeTree(root.path(), c.mountinfo, c.controllers));
    }
    const cgroupNode node = detectCgroupLayout(root.path());
    EXPECT_EQ(node.layout, c.layout) << cgroupLayoutName(node.layout);
    EXPECT_STREQ(cgroupVersionName(cgroupVersionOf(node.layout)), c.version);
    EXPECT_EQ(node.missingControllers, c.missing);
  }
}

TEST(CgroupLayoutTest, MissingV1ControllersAndOddMountTables) {
  struct Case {
    const char* name;
    std::string mountinfo;
    CgroupLayout layout;
    std::vector<std::string> missing;
  };
  // The missing list is filled only once a layout is recognised: the named hierarchy alone gives
  // kNone with an empty list, while a v1 node with memory and cpu but no cpuacct names the one it
  // lacks.
  const Case cases[] = {
      // Only a named hierarchy: no controller at all.
      {"named hierarchy only",
       "29 25 0:26 / /sys/fs/cgroup/systemd rw - cgroup cgroup rw,xattr,name=systemd\n",
       CgroupLayout::kNone,
       {}},
      {"v1 without cpuacct",
       "33 25 0:30 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
       "34 25 0:31 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       CgroupLayout::kLegacy,
       {"cpuacct"}},
      // The memory controller bound in v1 decides, even beside a cgroup2
      // mount at the usual place.
      {"v1 memory beside cgroup2 at the root",
       "26 22 0:23 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
       "33 26 0:30 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory,cpu,cpuacct\n",
       CgroupLayout::kHybrid,
       {}},
      // cgroup2 elsewhere only is not the unified layout.
      {"cgroup2 elsewhere only",
       "26 22 0:23 / /mnt/cg2 rw - cgroup2 cgroup2 rw\n",
       CgroupLayout::kNone,
       {}},
      {"short and garbled lines", "garbage\n\n1 2 3\n- cgroup2\n", CgroupLayout::kNone, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The callback stands in for reading the unified root's controllers and answers the same in
    // all cases, so differences between the results come from the mount lines alone.
    const cgroupNode node = parseCgroupMounts(
        c.mountinfo, [](const std::string&) { return std::optional<std::string>("memory cpu"); });
    EXPECT_EQ(node.layout, c.layout) << cgroupLayoutName(node.layout);
    EXPECT_EQ(node.missingControllers, c.missing);
  }
}

TEST(CgroupLayoutTest, UnifiedControllersAreReadAtTheUnifiedMountPoint) {
  std::vector<std::string> asked;
  // The callback records the mount points it is given. The check expects exactly one entry, so
  // asking twice or at another path would fail the test.
  const cgroupNode node =
      parseCgroupMounts(support::kMountinfoUnified, [&](const std::string& mount_point) {
        asked.push_back(mount_point);
        return std::optional<std::string>(support::kRootControllers);
      });
  EXPECT_EQ(node.layout, CgroupLayout::kUnified);
  EXPECT_THAT(asked, ElementsAre("/sys/fs/cgroup"));
}

// ---------------------------------------------------------------------------
// Names and limits

TEST(CgroupLimitsTest, ItemNamesAndValuesOfEachVersion) {
  struct Case {
    CgroupVersion version;
    int64_t bytes;
    int64_t shares;
    cgroupWrite memory;
    cgroupWrite cpu;
  };
  // v1 takes the numbers as they are, and a limit of 0 bytes stays "0". v2 keeps the bytes but
  // turns shares into a weight, so 1024 shares become "39" and the largest value, 262144, becomes
  // "10000".
  const Case cases[] = {
      {CgroupVersion::kV1,
       268435456,
       1024,
       {"memory.limit_in_bytes", "268435456"},
       {"cpu.shares", "1024"}},
      {CgroupVersion::kV1, 0, 2, {"memory.limit_in_bytes", "0"}, {"cpu.shares", "2"}},
      {CgroupVersion::kV2, 268435456, 1024, {"memory.max", "268435456"}, {"cpu.weight", "39"}},
      {CgroupVersion::kV2, 1048576, 2, {"memory.max", "1048576"}, {"cpu.weight", "1"}},
      {CgroupVersion::kV2, 268435456, 262144, {"memory.max", "268435456"}, {"cpu.weight", "10000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(cgroupVersionName(c.version)) + " " + std::to_string(c.shares));
    EXPECT_EQ(memoryLimitWrite(c.version, c.bytes), c.memory);
    EXPECT_EQ(cpuSharesWrite(c.version, c.shares), c.cpu);
  }
  // These fields are C strings, hence the STREQ form: EXPECT_EQ would compare addresses and not
  // text.
  EXPECT_STREQ(cgroupItems(CgroupVersion::kV1).devicesAllowKey, "lxc.cgroup.devices.allow");
  EXPECT_STREQ(cgroupItems(CgroupVersion::kV2).devicesAllowKey, "lxc.cgroup2.devices.allow");
  // The probe is the same item that the memory limit is written to in each version.
  EXPECT_STREQ(cgroupItems(CgroupVersion::kV1).probe, "memory.limit_in_bytes");
  EXPECT_STREQ(cgroupItems(CgroupVersion::kV2).probe, "memory.max");
}

TEST(CgroupLimitsTest, WeightFromSharesStaysWithinItsRange) {
  struct Case {
    int64_t shares;
    int64_t weight;
  };
  // The weights fit 1 + (shares - 2) * 9999 / 262142 in whole numbers: 1024 gives 1 + 10218978 /
  // 262142 = 1 + 38 = 39, and 262143 still falls just short at 9999. Shares below 2 count as 2 and
  // those above 262144 as 262144. The INT64 extremes show that the range has to be applied before
  // multiplying, which would overflow.
  const Case cases[] = {
      {2, 1}, {1024, 39}, {262144, 10000}, {100, 4},           {512, 20},      {0, 1},
      {1, 1}, {-5, 1},    {262145, 10000}, {INT64_MAX, 10000}, {INT64_MIN, 1}, {262143, 9999},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cpuWeightFromShares(c.shares), c.weight) << c.shares;
  }
}

TEST(CgroupLimitsTest, HardCpuLimitsAndCpusetKeys) {
  struct Case {
    CgroupVersion version;
    int64_t quota, period;
    std::vector<cgroupWrite> writes;
  };
  // A period of 0 becomes 100000, and a quota of 0 or less means no hard limit and so no writes.
  // v1 needs two items, the period first, and the comparison checks that order; v2 puts both
  // numbers into one item, quota before period.
  const Case cases[] = {
      {CgroupVersion::kV1,
       50000,
       100000,
       {{"cpu.cfs_period_us", "100000"}, {"cpu.cfs_quota_us", "50000"}}},
      {CgroupVersion::kV1,
       25000,
       0,
       {{"cpu.cfs_period_us", "100000"}, {"cpu.cfs_quota_us", "25000"}}},
      {CgroupVersion::kV2, 50000, 100000, {{"cpu.max", "50000 100000"}}},
      {CgroupVersion::kV2, 150000, 0, {{"cpu.max", "150000 100000"}}},
      {CgroupVersion::kV1, 0, 100000, {}},
      {CgroupVersion::kV2, -1, 100000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.quota) + " " + cgroupVersionName(c.version));
    EXPECT_EQ(cpuLimitWrites(c.version, c.quota, c.period), c.writes);
  }
  // The key is the version's prefix followed by the item name, so a caller names the item once and
  // leaves the difference between lxc.cgroup and lxc.cgroup2 to this function.
  EXPECT_EQ(cgroupConfigKey(CgroupVersion::kV1, kCpusetCpus), "lxc.cgroup.cpuset.cpus");
  EXPECT_EQ(cgroupConfigKey(CgroupVersion::kV2, kCpusetCpus), "lxc.cgroup2.cpuset.cpus");
  EXPECT_EQ(cgroupConfigKey(CgroupVersion::kV2, kCpusetMems), "lxc.cgroup2.cpuset.mems");
}

TEST(CgroupLimitsTest, CpuListsInTheKernelsFormat) {
  struct Case {
    std::string text;
    // An empty vector can mark a refusal because no accepted text yields an empty list.
    std::vector<int> numbers;  // empty: refused
  };
  // Numbers come out sorted and without duplicates: "6,0-1,1" gives 0, 1, 6. Refused are
  // descending and open ranges, empty parts, blanks, a line break even after a valid list, and a
  // number too large for an int.
  const Case cases[] = {
      {"0", {0}},
      {"0-1", {0, 1}},
      {"0-3,6", {0, 1, 2, 3, 6}},
      {"6,0-1,1", {0, 1, 6}},
      {"", {}},
      {"1-0", {}},
      {"0-", {}},
      {"-1", {}},
      {"0,,1", {}},
      {"0 1", {}},
      {"0-1\nlxc.init.cmd = /x", {}},
      {"99999999999", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    common::Result<std::vector<int>> got = parseCpuList(c.text);
    if (c.numbers.empty()) {
      ASSERT_FALSE(got.ok());
      // The message is the same for each kind of refusal, so it tells the user the expected form
      // and not the exact spot.
      EXPECT_EQ(got.error().message(), "expected a list of numbers and ranges such as \"0-3,6\"");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.numbers);
    }
  }
}

// ---------------------------------------------------------------------------
// Statistics: v1

const std::map<std::string, std::string> kV1Items = {
    {"cpuacct.stat", "user 250\nsystem 100\n"},
    {"cpuacct.usage", "3512345678\n"},
    {"memory.stat",
     "cache 4096000\nrss 1232896\nrss_huge 0\nshmem 0\nmapped_file 1187840\ndirty 0\n"
     "writeback 0\nswap 8192\npgpgin 1500\npgpgout 300\npgfault 1546\npgmajfault 4\n"
     "inactive_anon 1200128\nactive_anon 32768\ninactive_file 2908160\nactive_file 1187840\n"
     "unevictable 0\nhierarchical_memory_limit 268435456\ntotal_cache 4096000\n"
     "total_rss 1232896\ntotal_swap 8192\n"},
    {"memory.max_usage_in_bytes", "7340032\n"},
    {"memory.kmem.usage_in_bytes", "528384\n"},
    {"memory.kmem.max_usage_in_bytes", "610304\n"},
    {"memory.oom_control", "oom_kill_disable 0\nunder_oom 0\noom_kill 2\n"},
};

TEST(CgroupStatsTest, V1ItemsParsedWithExactNumbers) {
  lxctest::TempDir dir;
  ASSERT_TRUE(support::WriteItems(dir.path(), kV1Items));
  DirectorySource source(dir.path());
  // Captures the log, so the test can show that the many memory.stat lines which are not used pass
  // without a message.
  lxctest::CapturedLog log;

  const cgroupCpuRead cpu = readCgroupCpu(CgroupVersion::kV1, source);
  ASSERT_TRUE(cpu.err.ok()) << cpu.err.message();
  // v1 already counts in ticks and nanoseconds, so these are the file's numbers unchanged.
  EXPECT_EQ(cpu.cpu.ticks.user, 250);
  EXPECT_EQ(cpu.cpu.ticks.system, 100);
  EXPECT_EQ(cpu.cpu.totalNanos, 3512345678);

  const structs::MemoryStats mem = readCgroupMemory(CgroupVersion::kV1, source, log.logger);
  EXPECT_EQ(mem.RSS, 1232896u);
  EXPECT_EQ(mem.Cache, 4096000u);
  EXPECT_EQ(mem.Swap, 8192u);
  // This 0 means not measured: "Usage" is absent from the Measured list below. Readers of the
  // numbers need that list to tell a missing figure from a true zero.
  EXPECT_EQ(mem.Usage, 0u);
  EXPECT_EQ(mem.MaxUsage, 7340032u);
  EXPECT_EQ(mem.KernelUsage, 528384u);
  EXPECT_EQ(mem.KernelMaxUsage, 610304u);
  EXPECT_EQ(mem.Measured, (std::vector<std::string>{"RSS", "Cache", "Swap", "Max Usage",
                                                    "Kernel Usage", "Kernel Max Usage"}));
  EXPECT_THAT(log.output->Lines(), IsEmpty());

  // The key has to match as a whole. "oom_kill_disable 0" stands before "oom_kill 2", and a match
  // on the beginning alone would return 0.
  auto oom = parseOomKillCount(cgroupLines(kV1Items.at("memory.oom_control")));
  ASSERT_TRUE(oom.ok());
  EXPECT_EQ(*oom, 2u);
  EXPECT_STREQ(cgroupItems(CgroupVersion::kV1).oomEvents, "memory.oom_control");
}

// ---------------------------------------------------------------------------
// Statistics: v2

// A 6.x kernel: "kernel" in memory.stat, memory.peak, swap accounting.
std::map<std::string, std::string> V2Items() {
  // Returned by value, so a test can drop or replace items without changing what the others see.
  return {
      {"cpu.stat",
       "usage_usec 8035130\nuser_usec 5004061\nsystem_usec 3031069\n"
       "core_sched.force_idle_usec 0\nnr_periods 0\nnr_throttled 0\nthrottled_usec 0\n"
       "nr_bursts 0\nburst_usec 0\n"},
      {"memory.stat",
       "anon 1232896\nfile 4096000\nkernel 528384\nkernel_stack 16384\npagetables 49152\n"
       "sec_pagetables 0\npercpu 480\nsock 0\nvmalloc 0\nshmem 0\nzswap 0\nzswapped 0\n"
       "file_mapped 1187840\nfile_dirty 0\nfile_writeback 0\nswapcached 0\nanon_thp 0\n"
       "file_thp 0\nshmem_thp 0\ninactive_anon 1200128\nactive_anon 32768\n"
       "inactive_file 2908160\nactive_file 1187840\nunevictable 0\nslab_reclaimable 299008\n"
       "slab_unreclaimable 151552\nslab 450560\nworkingset_refault_anon 0\n"
       "workingset_refault_file 0\nworkingset_activate_anon 0\nworkingset_activate_file 0\n"
       "workingset_restore_anon 0\nworkingset_restore_file 0\nworkingset_nodereclaim 0\n"
       "pgscan 0\npgsteal 0\npgfault 1546\npgmajfault 4\nthp_fault_alloc 0\n"},
      {"memory.current", "5853184\n"},
      {"memory.peak", "7340032\n"},
      {"memory.swap.current", "8192\n"},
      {"memory.max", "268435456\n"},
      {"memory.events", "low 0\nhigh 0\nmax 12\noom 1\noom_kill 1\noom_group_kill 0\n"},
  };
}

// A 5.10 kernel (Debian 11): no "kernel" line and no memory.peak.
std::map<std::string, std::string> V2ItemsKernel510() {
  std::map<std::string, std::string> items = V2Items();
  items.erase("memory.peak");
  // Here slab is the sum of its two parts, 299008 + 151552 = 450560. Adding the reclaimable and
  // unreclaimable lines to it would count the same memory twice.
  items["memory.stat"] =
      "anon 1232896\nfile 4096000\nkernel_stack 16384\npercpu 480\nsock 0\nshmem 0\n"
      "file_mapped 1187840\nfile_dirty 0\nfile_writeback 0\nanon_thp 0\ninactive_anon 1200128\n"
      "active_anon 32768\ninactive_file 2908160\nactive_file 1187840\nunevictable 0\n"
      "slab_reclaimable 299008\nslab_unreclaimable 151552\nslab 450560\n"
      "workingset_refault 0\nworkingset_activate 0\nworkingset_nodereclaim 0\npgfault 1546\n"
      "pgmajfault 4\n";
  // No kills here but one in V2Items, so the count test sees both a zero and a non-zero value.
  items["memory.events"] = "low 0\nhigh 0\nmax 0\noom 0\noom_kill 0\n";
  return items;
}

TEST(CgroupStatsTest, V2CpuStatConvertedToTheUnitsOfV1) {
  lxctest::TempDir dir;
  ASSERT_TRUE(support::WriteItems(dir.path(), V2Items()));
  // The expected ticks below hold for 100 ticks a second, so the test stops here if the system
  // says otherwise.
  DirectorySource source(dir.path());
  // USER_HZ is 100 on every Linux ABI: 10 000 µs make one tick.
  ASSERT_EQ(clockTicksPerSecond(), 100);
  const cgroupCpuRead cpu = readCgroupCpu(CgroupVersion::kV2, source);
  ASSERT_TRUE(cpu.err.ok()) << cpu.err.message();
  // Whole ticks only: 5004061 / 10000 gives 500 and 3031069 / 10000 gives 303, the rest being cut
  // off. The total is multiplied by 1000, so it stays exact.
  EXPECT_EQ(cpu.cpu.ticks.user, 500);
  EXPECT_EQ(cpu.cpu.ticks.system, 303);
  EXPECT_EQ(cpu.cpu.totalNanos, 8035130000);
  // One read supplies user, system and total, so the three belong to the same moment.
  EXPECT_EQ(source.reads("cpu.stat"), 1);
  EXPECT_EQ(source.reads("cpuacct.stat"), 0);
}

TEST(CgroupStatsTest, V2MemoryWithExactNumbersAndWhatWasMeasured) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> items;
    uint64_t swap, usage, maxUsage, kernel;
    std::vector<std::string> measured;
  };
  // Removing the item, and not setting it to 0, is what stands for a kernel without swap
  // accounting: Swap must then be missing from Measured, not merely be zero.
  std::map<std::string, std::string> noSwap = V2Items();
  noSwap.erase("memory.swap.current");
  // Where memory.stat has a kernel line, that value is used: 528384, although stack and slab alone
  // add up to 466944. Without the line, kernel_stack plus slab stands in, 16384 + 450560. A
  // missing memory.peak leaves the maximum at 0 and out of the measured list.
  const Case cases[] = {
      {"6.x kernel",
       V2Items(),
       8192,
       5853184,
       7340032,
       528384,
       {"RSS", "Cache", "Swap", "Usage", "Max Usage", "Kernel Usage"}},
      {"5.10 kernel: no memory.peak, kernel from its parts",
       V2ItemsKernel510(),
       8192,
       5853184,
       0,
       16384 + 450560,
       {"RSS", "Cache", "Swap", "Usage", "Kernel Usage"}},
      {"no swap accounting",
       noSwap,
       0,
       5853184,
       7340032,
       528384,
       {"RSS", "Cache", "Usage", "Max Usage", "Kernel Usage"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lxctest::TempDir dir;
    ASSERT_TRUE(support::WriteItems(dir.path(), c.items));
    DirectorySource source(dir.path());
    lxctest::CapturedLog log;
    const structs::MemoryStats mem = readCgroupMemory(CgroupVersion::kV2, source, log.logger);
    EXPECT_EQ(mem.RSS, 1232896u);
    EXPECT_EQ(mem.Cache, 4096000u);
    EXPECT_EQ(mem.Swap, c.swap);
    EXPECT_EQ(mem.Usage, c.usage);
    EXPECT_EQ(mem.MaxUsage, c.maxUsage);
    EXPECT_EQ(mem.KernelUsage, c.kernel);
    // v2 gives no kernel maximum here, so the field stays 0 and its name is not among those
    // measured.
    EXPECT_EQ(mem.KernelMaxUsage, 0u);
    EXPECT_EQ(mem.Measured, c.measured);
    // A missing optional item is an ordinary state of the node and must not fill the log.
    EXPECT_THAT(log.output->Lines(), IsEmpty());
    // An item the kernel lacks costs one read, not the retries of one that
    // answered nothing.
    EXPECT_EQ(source.reads("memory.peak"), 1);
    EXPECT_EQ(source.reads("memory.swap.current"), 1);
    // The v1 name is not tried as a fallback when the v2 item is missing.
    EXPECT_EQ(source.reads("memory.max_usage_in_bytes"), 0);
  }
}

TEST(CgroupStatsTest, V2OomKillCounts) {
  const std::pair<std::map<std::string, std::string>, uint64_t> cases[] = {{V2Items(), 1},
                                                                           {V2ItemsKernel510(), 0}};
  for (const auto& [items, want] : cases) {
    auto count = parseOomKillCount(cgroupLines(items.at("memory.events")));
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(*count, want);
  }
  EXPECT_STREQ(cgroupItems(CgroupVersion::kV2).oomEvents, "memory.events");
  // The line "oom 1" has to be passed over, as it is a different key. A value that is not a number
  // gives an error and does not pass for zero kills.
  auto bad = parseOomKillCount({"oom 1", "oom_kill x"});
  EXPECT_EQ(bad.error().message(), "strconv.ParseUint: parsing \"x\": invalid syntax");
}

TEST(CgroupStatsTest, V2MemoryLinesThatDoNotParseAreLoggedAndSkipped) {
  lxctest::TempDir dir;
  std::map<std::string, std::string> items = V2Items();
  // Two blanks in "file  8192" break the pair, so that line is skipped and the later "file 12"
  // supplies the cache. "kernel x" has the right form but no number, and with no stack or slab
  // lines to fall back on, kernel usage stays unmeasured.
  items["memory.stat"] = "anon 4096\nfile  8192\nkernel x\nfile 12\n";
  // A bad value in an item of its own is logged under another message than a bad memory.stat line,
  // and it costs just that one figure.
  items["memory.current"] = "abc\n";
  // Absent and not malformed, so it leaves the maximum unmeasured without adding to the log
  // entries counted below.
  items.erase("memory.peak");
  ASSERT_TRUE(support::WriteItems(dir.path(), items));
  DirectorySource source(dir.path());
  lxctest::CapturedLog log;
  const structs::MemoryStats mem = readCgroupMemory(CgroupVersion::kV2, source, log.logger);
  EXPECT_EQ(mem.RSS, 4096u);
  EXPECT_EQ(mem.Cache, 12u);
  // Swap is still measured: one bad item does not stop the reading of the next.
  EXPECT_EQ(mem.Measured, (std::vector<std::string>{"RSS", "Cache", "Swap"}));
  auto stat = log.Entries("failed to get stat");
  // The size is asserted first because the lines below index into the entries, which are expected
  // in the order of the file.
  ASSERT_EQ(stat.size(), 2u);
  EXPECT_EQ(stat[0]["line"], "file  8192");
  EXPECT_EQ(stat[0]["error"], "line isn't a k/v pair");
  EXPECT_EQ(stat[1]["line"], "kernel x");
  EXPECT_EQ(stat[1]["error"], "strconv.ParseUint: parsing \"x\": invalid syntax");
  auto usage = log.Entries("failed to get memory usage");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["error"], "strconv.ParseUint: parsing \"abc\": invalid syntax");
}

TEST(CgroupStatsTest, V2CpuStatFailures) {
  struct Case {
    const char* text;
    std::string error;  // empty: zeros
  };
  // An empty text counts as zeros, but once there are lines, usage, user and system must all be
  // present and be unsigned numbers. The key without a value and the missing key get different
  // messages, so the log shows which it was.
  const Case cases[] = {
      {"", ""},
      {"usage_usec 1\nuser_usec 1\nsystem_usec", "unexpected cpu.stat line \"system_usec\""},
      {"usage_usec 1\nuser_usec 1\n", "cpu.stat has no system_usec line"},
      {"user_usec 1\nsystem_usec 1\n", "cpu.stat has no usage_usec line"},
      {"usage_usec 1\nuser_usec -1\nsystem_usec 1\n",
       "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      // Other keys do not matter, parsed or not.
      {"usage_usec 20000\nuser_usec 10000\nsystem_usec 10000\nnr_bursts many\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    lxctest::TempDir dir;
    ASSERT_TRUE(support::WriteItems(dir.path(), {{"cpu.stat", c.text}}));
    DirectorySource source(dir.path());
    const cgroupCpuRead cpu = readCgroupCpu(CgroupVersion::kV2, source);
    // A successful read has an empty message, so this one comparison covers both outcomes.
    EXPECT_EQ(cpu.err.message(), c.error);
    if (c.error.empty()) continue;
    // The failure text names what could not be done, while err holds the cause.
    EXPECT_STREQ(cpu.failure, "failed to get container cpu stats");
  }
}

TEST(CgroupStatsTest, TickConversionCutsOffAndSaturates) {
  struct Case {
    std::string usage, user;
    int64_t hz;
    int64_t ticks, nanos;
  };
  // Ticks are microseconds times hz over a million, cut off: 9999 at 100 Hz is 0.9999 and gives 0,
  // and 1999999 at 1000 Hz gives 1999. In the last case the product with hz is beyond 64 bits and
  // the ticks must still be exact, while the nanoseconds do not fit an int64_t and stop at
  // INT64_MAX.
  const Case cases[] = {
      {"1", "9999", 100, 0, 1000},
      {"1", "10000", 100, 1, 1000},
      {"1", "1999999", 1000, 1999, 1000},
      {"18446744073709551615", "18446744073709551615", 100, 1844674407370955, INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    // The tick rate is passed in here, which lets the test use 1000 Hz whatever the system's own
    // rate is.
    auto cpu =
        parseCpuStat({"usage_usec " + c.usage, "user_usec " + c.user, "system_usec 0"}, c.hz);
    ASSERT_TRUE(cpu.ok()) << cpu.error().message();
    EXPECT_EQ(cpu->ticks.user, c.ticks);
    EXPECT_EQ(cpu->ticks.system, 0);
    EXPECT_EQ(cpu->totalNanos, c.nanos);
  }
}

// ---------------------------------------------------------------------------
// Reading

TEST(CgroupReadTest, RequiredItemsAreRetriedOptionalOnesReadOnce) {
  lxctest::TempDir dir;
  // "blank" exists but holds only white space, which both readers treat like an item that is not
  // there.
  ASSERT_TRUE(support::WriteItems(dir.path(), {{"blank", " \n"}, {"two", " a\nb \n"}}));
  DirectorySource source(dir.path());
  // When the attempts are used up the result is one empty line and not an empty list, so callers
  // can look at the first line without checking the size.
  EXPECT_EQ(readRequiredItem(source, "absent"), std::vector<std::string>{""});
  EXPECT_EQ(source.reads("absent"), kCgroupReadAttempts);
  EXPECT_EQ(readRequiredItem(source, "blank"), std::vector<std::string>{""});
  EXPECT_EQ(source.reads("blank"), kCgroupReadAttempts);
  // The outer blanks and the final newline are gone, so no empty line follows "b". A text with
  // content ends the attempts at the first read.
  EXPECT_EQ(readRequiredItem(source, "two"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(source.reads("two"), 1);

  EXPECT_FALSE(readOptionalItem(source, "absent").has_value());
  EXPECT_FALSE(readOptionalItem(source, "blank").has_value());
  EXPECT_EQ(readOptionalItem(source, "two"), (std::vector<std::string>{"a", "b"}));
  // The counts add up over the whole test: the required read above used all its attempts on
  // "absent", and the optional one added a single read. Moving these calls would change the
  // expected numbers.
  EXPECT_EQ(source.reads("absent"), kCgroupReadAttempts + 1);
}

}  // namespace
}  // namespace lxc
