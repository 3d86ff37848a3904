// A bare grpc++ server of the driver service's TaskStats stream, for the
// scale benchmark's floor row: what serving one statistics sample over
// gRPC costs with nothing of the plugin around it.
//
// It is run as a process of its own (the benchmark re-executes itself), so
// that its CPU is read like the plugin's. It listens on a unix socket with
// grpc++'s completion-queue async API and answers TaskStats for the tasks
// of a task file: each stream gets a TaskStatsResponse once per requested
// interval, built from the task's cgroup files read on descriptors kept
// open (pread), parsed and converted as the driver does. Other methods are
// not served. It prints "ready" on standard output once it listens and runs
// until it is killed.
//
// The task file has one line per task, fields separated by tabs:
//   task id, "v1" or "v2", the unified directory (or "-"), then
//   controller=directory pairs (v1)
// as written by WriteBareStatsTasks.
#pragma once

#include <string>
#include <vector>

#include "lxc/cgroup.h"

namespace bench {

struct BareStatsTask {
  std::string id;
  lxc::cgroupDirs dirs;
};

// Writes tasks to path in the task file's format; false when it cannot.
bool WriteBareStatsTasks(const std::string& path, const std::vector<BareStatsTask>& tasks);

// The server's entry: args are the socket path, the task file and the
// number of threads that serve the completion queue. Returns the process's
// exit code (it returns only when it cannot start).
int RunBareStatsServer(const std::vector<std::string>& args);

}  // namespace bench
