// A task's cgroup directories resolved from its /proc/<pid>/cgroup and the
// node's mount table, and the item texts read from the files there, on
// fixture trees of the v1 (hybrid and legacy) and v2 layouts.

#include "lxc/cgroup_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lxc_driver_base/test_util.h"
#include "support/cgroup_fixtures.h"

namespace lxc {
namespace {

using Dirs = std::vector<std::pair<std::string, std::string>>;

// Runs both steps, mount table to hierarchies and hierarchies plus the process's list to
// directories, for v1 and v2. The version picks which result is filled: byController on v1,
// unified on v2, with the other expected to stay empty.
TEST(CgroupDirsTest, ResolvedThroughTheHierarchyOfEachController) {
  struct Case {
    const char* name;
    const char* mountinfo;
    CgroupVersion version;
    const char* procCgroup;
    Dirs v1;              // expected on v1
    std::string unified;  // expected on v2
    // Compared as the start of the message, so a case may leave out the quoted cgroup list that
    // follows.
    std::string err;      // expected failure, else empty
  };
  // This machine's init of a container: each v1 controller in a hierarchy
  // of its own, the payload cgroup named after the container.
  const char* hybridInit =
      "12:pids:/lxc.payload.web\n11:memory:/lxc.payload.web\n8:cpuacct:/lxc.payload.web\n"
      "7:cpu:/lxc.payload.web\n1:name=systemd:/lxc.payload.web\n0::/lxc.payload.web\n";
  // Here cpu and cpuacct share one hierarchy, so both names must resolve to the same directory
  // under the joint "cpu,cpuacct" mount.
  const char* legacyInit = "4:memory:/lxc/web\n3:cpu,cpuacct:/lxc/web\n1:name=systemd:/lxc/web\n";
  const char* unifiedInit = "0::/lxc.payload.web\n";
  // A mount that shows only part of its hierarchy (as inside a cgroup
  // namespace): paths are taken relative to its root.
  const char* unifiedSubtree =
      "26 22 0:23 /lxc.payload.web /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
  // For the subtree mount, the root /lxc.payload.web is cut from /lxc.payload.web/inner and the
  // rest put after the mount point, giving /sys/fs/cgroup/inner. The path /other does not lie
  // under that root and so has no directory there, which is an error and not a guess.
  const std::vector<Case> cases = {
      {"hybrid",
       support::kMountinfoHybrid,
       CgroupVersion::kV1,
       hybridInit,
       {{"memory", "/sys/fs/cgroup/memory/lxc.payload.web"},
        {"cpu", "/sys/fs/cgroup/cpu/lxc.payload.web"},
        {"cpuacct", "/sys/fs/cgroup/cpuacct/lxc.payload.web"}},
       "",
       ""},
      {"legacy, cpu and cpuacct together",
       support::kMountinfoLegacy,
       CgroupVersion::kV1,
       legacyInit,
       {{"memory", "/sys/fs/cgroup/memory/lxc/web"},
        {"cpu", "/sys/fs/cgroup/cpu,cpuacct/lxc/web"},
        {"cpuacct", "/sys/fs/cgroup/cpu,cpuacct/lxc/web"}},
       "",
       ""},
      {"unified",
       support::kMountinfoUnified,
       CgroupVersion::kV2,
       unifiedInit,
       {},
       "/sys/fs/cgroup/lxc.payload.web",
       ""},
      {"unified, hybrid node's v2 line",
       support::kMountinfoHybrid,
       CgroupVersion::kV2,
       hybridInit,
       {},
       "/sys/fs/cgroup/unified/lxc.payload.web",
       ""},
      {"unified subtree mount",
       unifiedSubtree,
       CgroupVersion::kV2,
       "0::/lxc.payload.web/inner\n",
       {},
       "/sys/fs/cgroup/inner",
       ""},
      {"path outside the mount's root",
       unifiedSubtree,
       CgroupVersion::kV2,
       "0::/other\n",
       {},
       "",
       "no unified cgroup in \"0::/other\\n\""},
      {"no memory line",
       support::kMountinfoHybrid,
       CgroupVersion::kV1,
       "8:cpuacct:/a\n7:cpu:/a\n",
       {},
       "",
       "no memory cgroup in \"8:cpuacct:/a\\n7:cpu:/a\\n\""},
      {"no memory hierarchy mounted",
       support::kMountinfoUnified,
       CgroupVersion::kV1,
       hybridInit,
       {},
       "",
       "no memory cgroup in"},
      {"no v2 line",
       support::kMountinfoUnified,
       CgroupVersion::kV2,
       legacyInit,
       {},
       "",
       "no unified cgroup in"},
      {"no cgroup2 mount",
       support::kMountinfoLegacy,
       CgroupVersion::kV2,
       unifiedInit,
       {},
       "",
       "no unified cgroup in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dirs = resolveCgroupDirs(parseCgroupHierarchies(c.mountinfo), c.version, c.procCgroup);
    if (!c.err.empty()) {
      ASSERT_FALSE(dirs.ok());
      // rfind with position 0 can match at the very start alone, which makes it a prefix test.
      EXPECT_EQ(dirs.error().message().rfind(c.err, 0), 0u) << dirs.error().message();
      continue;
    }
    ASSERT_TRUE(dirs.ok()) << dirs.error().message();
    // The vectors are compared in order, so the controllers must come out as memory, cpu, cpuacct,
    // whatever the order of the process's list.
    EXPECT_EQ(dirs->byController, c.v1);
    EXPECT_EQ(dirs->unified, c.unified);
  }
}

// On v1 the controller is the item's name up to the first dot: "memory.kmem.usage_in_bytes" goes
// to memory, and "cpuacct.usage" must not fall to cpu although it begins with the same letters. A
// name without a dot counts as the controller itself, and an unknown controller gives an empty
// directory. On v2 the items share the one unified directory.
TEST(CgroupDirsTest, ItemsGoToTheDirectoryOfTheirController) {
  cgroupDirs v1;
  v1.byController = {{"memory", "/m"}, {"cpu", "/c"}, {"cpuacct", "/a"}};
  cgroupDirs v2;
  v2.version = CgroupVersion::kV2;
  v2.unified = "/u";
  struct Case {
    const cgroupDirs* dirs;
    const char* item;
    const char* dir;
  } cases[] = {
      {&v1, "memory.stat", "/m"},   {&v1, "memory.kmem.usage_in_bytes", "/m"},
      {&v1, "cpuacct.usage", "/a"}, {&v1, "cpu.shares", "/c"},
      {&v1, "pids.current", ""},    {&v1, "cpuacct", "/a"},
      {&v2, "memory.stat", "/u"},   {&v2, "cpu.stat", "/u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(c.dirs->dirOf(c.item), c.dir);
  }
}

// A node tree under a temporary root: the mount table names hierarchies
// under the root, the process's cgroup list lies in root/proc/<pid>.
class CgroupFilesTest : public ::testing::Test {
 protected:
  static constexpr int kPid = 4242;

  // Writes the cgroup list of kPid and returns the parsed mount table. It has to run before
  // cgroupFilesOf looks for that list; as an argument of that call it does. The cgroup directories
  // themselves are left to the tests, so that each can choose which items exist.
  std::vector<cgroupHierarchy> HybridNode() {
    const std::string cg = dir_.path() + "/cg";
    // Every mount has the root "/", so the list's path /web lands at cg/<controller>/web. No
    // cgroup2 mount is named, which leaves the "0::" line without a hierarchy.
    const std::string mountinfo = "33 32 0:30 / " + cg + "/cpu rw - cgroup cgroup rw,cpu\n" +
                                  "34 32 0:31 / " + cg +
                                  "/cpuacct rw - cgroup cgroup rw,cpuacct\n" + "36 32 0:33 / " +
                                  cg + "/memory rw - cgroup cgroup rw,memory\n";
    EXPECT_TRUE(support::WriteFile(dir_.path() + "/proc/" + std::to_string(kPid) + "/cgroup",
                                   "11:memory:/web\n8:cpuacct:/web\n7:cpu:/web\n0::/web\n"));
    return parseCgroupHierarchies(mountinfo);
  }
  // Builds the same paths that the mount table above leads to; the two must change together.
  std::string Cg(const std::string& rest) { return dir_.path() + "/cg/" + rest; }

  lxctest::TempDir dir_;
};

TEST_F(CgroupFilesTest, ReadsEachItemFromItsControllersDirectoryAgainAndAgain) {
  ASSERT_TRUE(support::WriteItems(Cg("cpuacct/web"), {{"cpuacct.stat", "user 250\nsystem 100\n"},
                                                      {"cpuacct.usage", "3512345678\n"}}));
  ASSERT_TRUE(support::WriteItems(Cg("memory/web"), {{"memory.stat", "rss 4096\ncache 0\n"}}));
  auto files = cgroupFilesOf(HybridNode(), CgroupVersion::kV1, dir_.path(), kPid);
  ASSERT_TRUE(files.ok()) << files.error().message();

  // The opened files serve as the item source of the statistics readers, so this covers the way
  // from mount table to parsed numbers.
  cgroupCpuRead cpu = readCgroupCpu(CgroupVersion::kV1, **files);
  ASSERT_TRUE(cpu.err.ok()) << cpu.err.message();
  EXPECT_EQ(cpu.cpu.ticks.user, 250);
  EXPECT_EQ(cpu.cpu.totalNanos, 3512345678);
  EXPECT_EQ((*files)->read("memory.stat"), "rss 4096\ncache 0\n");

  // The same descriptor reads the item's current text each time, longer
  // than one read's buffer included.
  std::string longStat;
  while (longStat.size() < 10000) longStat += "rss 8192\n";
  // Shorter than the text before it: a reader that did not start over at the beginning, or kept
  // old bytes after the new end, would not get 7.
  ASSERT_TRUE(support::WriteItems(Cg("cpuacct/web"), {{"cpuacct.usage", "7\n"}}));
  ASSERT_TRUE(support::WriteItems(Cg("memory/web"), {{"memory.stat", longStat}}));
  cpu = readCgroupCpu(CgroupVersion::kV1, **files);
  EXPECT_EQ(cpu.cpu.totalNanos, 7);
  EXPECT_EQ((*files)->read("memory.stat"), longStat);
  EXPECT_FALSE((*files)->gone());
}

TEST_F(CgroupFilesTest, AMissingOptionalItemIsNothingAMissingCpuItemMeansGone) {
  // cpuacct.usage is left out on purpose; its absence is what the end of the test relies on.
  ASSERT_TRUE(support::WriteItems(Cg("cpuacct/web"), {{"cpuacct.stat", "user 1\nsystem 1\n"}}));
  // An existing but empty directory, so that the cgroup is there and just its memory items are
  // missing.
  std::filesystem::create_directories(Cg("memory/web"));
  auto files = cgroupFilesOf(HybridNode(), CgroupVersion::kV1, dir_.path(), kPid);
  ASSERT_TRUE(files.ok()) << files.error().message();
  EXPECT_EQ((*files)->read("memory.kmem.usage_in_bytes"), std::nullopt);
  // A name with a path in it yields nothing, and like the missing memory item it does not mark the
  // cgroup as gone.
  EXPECT_EQ((*files)->read("../cpuacct/web/cpuacct.stat"), std::nullopt);
  EXPECT_FALSE((*files)->gone());
  // gone() is checked right before and right after this read, which pins the change on the missing
  // cpu item and not on the earlier misses.
  EXPECT_EQ((*files)->read("cpuacct.usage"), std::nullopt);
  EXPECT_TRUE((*files)->gone());
}

TEST_F(CgroupFilesTest, ProcessWithoutACgroupListFails) {
  const auto hierarchies = HybridNode();
  // The hierarchies are valid and the list exists for kPid, so each failure comes from the pid: 0
  // and -1 name no process directory, and kPid + 1 has none in this tree.
  for (int pid : {0, -1, kPid + 1}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(cgroupFilesOf(hierarchies, CgroupVersion::kV1, dir_.path(), pid).ok());
  }
}

}  // namespace
}  // namespace lxc
