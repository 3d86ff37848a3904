// The item texts of one task's cgroup, read from the cgroup files
// themselves: each item is opened once, at its first read, and then read
// with pread on its descriptor, which costs a few microseconds against the
// round trip to the container's monitor that liblxc makes.
//
// A source belongs to one task's handle and lives as long as it; the
// directories are those its init was in when the task started or was
// recovered. read and gone may be called from any thread at once (pread
// needs no lock; the table of descriptors has one). The descriptors are
// closed by the destructor.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lxc/cgroup.h"

namespace lxc {

class cgroupFileSource : public cgroupItemSource {
 public:
  // required: the items every live cgroup of the version has (the CPU
  // items); a failure to open or read one of them means the cgroup is gone.
  cgroupFileSource(cgroupDirs dirs, std::vector<std::string> required);
  ~cgroupFileSource() override;
  cgroupFileSource(const cgroupFileSource&) = delete;
  cgroupFileSource& operator=(const cgroupFileSource&) = delete;

  // nullopt when the item does not exist or cannot be read.
  std::optional<std::string> read(const std::string& item) const override;
  // Whether a read has shown the cgroup removed (the container stopped):
  // the kernel fails reads of a removed cgroup's open files with ENODEV.
  bool gone() const { return gone_.load(); }
  CgroupVersion version() const { return dirs_.version; }
  const cgroupDirs& dirs() const { return dirs_; }

 private:
  // The item's descriptor, opened at the first call; -1 when it cannot be
  // opened (kept, so an item the kernel lacks is not looked for again).
  int descriptorOf(const std::string& item) const;
  bool isRequired(const std::string& item) const;

  const cgroupDirs dirs_;
  const std::vector<std::string> required_;
  mutable std::mutex mu_;
  mutable std::map<std::string, int> fds_;  // guarded by mu_
  mutable std::atomic<bool> gone_{false};
};

// The CPU items a live cgroup of the version always has.
std::vector<std::string> cgroupCpuItems(CgroupVersion version);

// The file source of the process pid: its /proc/<pid>/cgroup (under root,
// normally "/") resolved through hierarchies. Fails as resolveCgroupDirs
// does, or when the process's cgroup list cannot be read.
common::Result<std::shared_ptr<cgroupFileSource>> cgroupFilesOf(
    const std::vector<cgroupHierarchy>& hierarchies, CgroupVersion version, const std::string& root,
    int pid);

}  // namespace lxc
