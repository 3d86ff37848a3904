/*
 * Collects the tree and its child directories as candidate hierarchies, then tries rmdir on both
 * container cgroup names in each. Failed removals are skipped silently, and if the tree cannot be
 * listed only the tree itself is tried.
 */
#include "lxc/cgroup_leftovers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lxc {

std::vector<std::string> removeCgroupLeftovers(const std::string& name, const std::string& tree) {
  std::vector<std::string> hierarchies = {tree};
  if (DIR* entries = opendir(tree.c_str())) {
    while (struct dirent* entry = readdir(entries)) {
      const std::string child = entry->d_name;
      if (child == "." || child == "..") continue;
      // A container's own cgroups are not hierarchies.
      if (child.rfind("lxc.", 0) == 0) continue;
      struct stat st;
      const std::string path = tree + "/" + child;
      // stat follows symbolic links, so a hierarchy may be listed twice through an alias; the
      // second rmdir then fails and the removal is reported once.
      if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) hierarchies.push_back(path);
    }
    closedir(entries);
  }
  std::vector<std::string> removed;
  for (const std::string& hierarchy : hierarchies) {
    for (const char* prefix : {kPayloadCgroupPrefix, kMonitorCgroupPrefix}) {
      const std::string path = hierarchy + "/" + prefix + name;
      if (rmdir(path.c_str()) == 0) removed.push_back(path);
    }
  }
  return removed;
}

}  // namespace lxc
