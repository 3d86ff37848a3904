// Removal of the empty cgroups a destroyed container left behind.
//
// liblxc names a container's cgroups "lxc.payload.<name>" and
// "lxc.monitor.<name>" in every hierarchy and removes them when the
// container stops; a monitor that could not leave its cgroup in time, or an
// older plugin whose callers were moved into the monitor's cgroup, leaves
// them behind, and the next container of that name then gets "-1" suffixed
// names. Only those two exact names are touched, never a suffixed one (it
// may belong to another container of the same name), and only with rmdir,
// which the kernel refuses for a cgroup that still has processes or
// children. Stateless; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace lxc {

// liblxc's names of a container's cgroups: these prefixes and the name.
inline constexpr const char* kPayloadCgroupPrefix = "lxc.payload.";
inline constexpr const char* kMonitorCgroupPrefix = "lxc.monitor.";

// Where the cgroup hierarchies are mounted.
inline constexpr const char* kCgroupTree = "/sys/fs/cgroup";

// Removes the empty cgroups of container name from tree itself (a unified
// layout) and from every hierarchy directly under it; the removed paths.
std::vector<std::string> removeCgroupLeftovers(const std::string& name,
                                               const std::string& tree = kCgroupTree);

}  // namespace lxc
