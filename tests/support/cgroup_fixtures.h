// Fixture trees of cgroup files, in exactly the formats the kernel writes,
// for tests of the cgroup component and of the driver on layouts this
// machine does not have.
//
// WriteNodeTree lays out a node's mount table (proc/self/mountinfo) and, for
// a unified layout, the root cgroup's cgroup.controllers under a directory
// that then stands in for "/". WriteItems writes one container's cgroup
// items as files of a directory. Plain functions; nothing is shared.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace support {

// Debian 12's default: cgroup2 only, at /sys/fs/cgroup.
inline constexpr const char* kMountinfoUnified =
    "22 28 0:21 / /sys rw,nosuid,nodev,noexec,relatime shared:7 - sysfs sysfs rw\n"
    "26 22 0:23 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n"
    "28 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n";

// v1 controllers on a tmpfs, with a cgroup2 hierarchy without controllers
// at /sys/fs/cgroup/unified (this machine's layout).
inline constexpr const char* kMountinfoHybrid =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "34 32 0:31 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
    "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "37 32 0:34 / /sys/fs/cgroup/devices rw,relatime - cgroup cgroup rw,devices\n"
    "41 32 0:38 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,xattr,name=systemd\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

// v1 only, cpu and cpuacct sharing one hierarchy (older systemd nodes).
inline constexpr const char* kMountinfoLegacy =
    "25 18 0:22 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:9 - tmpfs tmpfs ro,mode=755\n"
    "29 25 0:26 / /sys/fs/cgroup/systemd rw,nosuid,nodev,noexec,relatime shared:11 - cgroup "
    "cgroup rw,xattr,name=systemd\n"
    "32 25 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec,relatime shared:14 - cgroup "
    "cgroup rw,cpu,cpuacct\n"
    "33 25 0:30 / /sys/fs/cgroup/memory rw,nosuid,nodev,noexec,relatime shared:15 - cgroup "
    "cgroup rw,memory\n";

// No cgroup file system at all.
inline constexpr const char* kMountinfoNone =
    "28 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n";

// What the root cgroup of a v2 node with every controller lists.
inline constexpr const char* kRootControllers = "cpuset cpu io memory hugetlb pids rdma misc\n";

inline bool WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return out.good();
}

// A node under root: its mount table and, when controllers is not null, the
// unified root cgroup's controller list.
inline bool WriteNodeTree(const std::string& root, const std::string& mountinfo,
                          const char* controllers) {
  if (!WriteFile(root + "/proc/self/mountinfo", mountinfo)) return false;
  if (controllers != nullptr) {
    return WriteFile(root + "/sys/fs/cgroup/cgroup.controllers", controllers);
  }
  return true;
}

// One file per item under dir.
inline bool WriteItems(const std::string& dir, const std::map<std::string, std::string>& items) {
  for (const auto& [item, text] : items) {
    if (!WriteFile(dir + "/" + item, text)) return false;
  }
  return true;
}

}  // namespace support
