/*
 * Reads cgroup items straight from their files through cached descriptors. cgroupFilesOf turns a
 * pid's cgroup list into directories and builds a source on them; read then gets a descriptor from
 * descriptorOf and starts at offset 0 each time, so one descriptor serves repeated samples. The
 * gone flag, once set, is not cleared.
 */
#include "lxc/cgroup_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

namespace lxc {

cgroupFileSource::cgroupFileSource(cgroupDirs dirs, std::vector<std::string> required)
    : dirs_(std::move(dirs)), required_(std::move(required)) {}

cgroupFileSource::~cgroupFileSource() {
  for (const auto& [item, fd] : fds_) {
    if (fd >= 0) close(fd);
  }
}

bool cgroupFileSource::isRequired(const std::string& item) const {
  return std::find(required_.begin(), required_.end(), item) != required_.end();
}

int cgroupFileSource::descriptorOf(const std::string& item) const {
  // Held across lookup, open and insert, so two threads asking first for the same item cannot both
  // open it and leak one descriptor.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = fds_.find(item);
  if (it != fds_.end()) return it->second;
  int fd = -1;
  // Item names come from this driver, never from a task; a name with a
  // slash is refused all the same, so nothing outside the cgroup is read.
  const std::string dir = dirs_.dirOf(item);
  if (!dir.empty() && item.find('/') == std::string::npos) {
    fd = open((dir + "/" + item).c_str(), O_RDONLY | O_CLOEXEC);
  }
  fds_.emplace(item, fd);
  return fd;
}

std::optional<std::string> cgroupFileSource::read(const std::string& item) const {
  const int fd = descriptorOf(item);
  if (fd < 0) {
    if (isRequired(item)) gone_.store(true);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    // The offset is the byte count so far: 5000 bytes may arrive as 4096 at offset 0, then 904 at
    // 4096, then 0, which ends the loop. No shared file position moves, so concurrent readers
    // don't disturb each other.
    const ssize_t n = pread(fd, buf, sizeof(buf), static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // ENODEV marks the cgroup gone for any item; other errors do so only for a required one.
      if (errno == ENODEV || isRequired(item)) gone_.store(true);
      return std::nullopt;
    }
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

std::vector<std::string> cgroupCpuItems(CgroupVersion version) {
  if (version == CgroupVersion::kV2) return {"cpu.stat"};
  return {"cpuacct.stat", "cpuacct.usage"};
}

common::Result<std::shared_ptr<cgroupFileSource>> cgroupFilesOf(
    const std::vector<cgroupHierarchy>& hierarchies, CgroupVersion version, const std::string& root,
    int pid) {
  if (pid <= 0) return common::Errorf("no process to find the cgroups of: %d", pid);
  const std::string path = root + (root.empty() || root.back() != '/' ? "/" : "") + "proc/" +
                           std::to_string(pid) + "/cgroup";
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return common::Errorf("cannot read %s", path.c_str());
  if (text.str().empty()) return common::Errorf("cannot read %s", path.c_str());
  common::Result<cgroupDirs> dirs = resolveCgroupDirs(hierarchies, version, text.str());
  if (!dirs.ok()) return dirs.error();
  return std::make_shared<cgroupFileSource>(std::move(*dirs), cgroupCpuItems(version));
}

}  // namespace lxc
