// Tasks as the host describes them to a driver.
//
// A TaskDescription is read from a small JSON file (or built in code): the
// task's identity, resources, environment, mounts, devices and its driver
// options ("config", checked later against the driver's task schema). An
// AllocDir is the allocation's directory tree on disk, made by the host
// before a start (alloc, alloc/logs, <task>/local, <task>/secrets) and
// removed by Remove. BuildTaskConfig assembles the StartTask message. All
// plain values; no shared state.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/error.h"
#include "plugins/drivers/proto/driver.pb.h"

namespace testhost {

struct MountSpec {
  std::string task_path;
  std::string host_path;
  bool readonly = false;
};

struct DeviceSpec {
  std::string task_path;
  std::string host_path;
  std::string cgroup_permissions;
};

struct TaskDescription {
  std::string name;
  std::string job_name;
  std::string task_group_name;
  std::string alloc_id;  // empty: the host makes one
  std::string user;
  int64_t memory_mb = 256;
  int64_t cpu_shares = 512;
  // Linux resources beyond the shares; zero and empty leave them unset.
  std::string cpuset_cpus;
  std::string cpuset_mems;
  int64_t cpu_period = 0;
  int64_t cpu_quota = 0;
  int64_t oom_score_adj = 0;
  std::map<std::string, std::string> env;
  std::vector<MountSpec> mounts;
  std::vector<DeviceSpec> devices;
  nlohmann::json config = nlohmann::json::object();  // the driver options
};

// Parses a task description. Keys: "name" (required), "job_name",
// "task_group_name", "alloc_id", "user", "resources" {"memory_mb",
// "cpu_shares", "cpuset_cpus", "cpuset_mems", "cpu_period", "cpu_quota",
// "oom_score_adj"}, "env" {name: value}, "mounts" [{"task_path", "host_path",
// "readonly"}], "devices" [{"task_path", "host_path",
// "cgroup_permissions"}], "config" {driver options}. Unknown keys fail.
common::Result<TaskDescription> ParseTaskDescription(const std::string& json_text);
common::Result<TaskDescription> LoadTaskDescription(const std::string& path);

// A fresh identifier: prefix, the host's pid, a process-wide counter and
// random hex, e.g. "a-4711-3-9f2c01ab". Safe in container names.
std::string NewUniqueId(const std::string& prefix);

class AllocDir {
 public:
  // Makes base/alloc_id and the task's directories inside it.
  static common::Result<AllocDir> Create(const std::string& base, const std::string& alloc_id,
                                         const std::string& task_name);

  const std::string& path() const { return path_; }
  std::string TaskDir() const { return path_ + "/" + task_name_; }
  std::string LogDir() const { return path_ + "/alloc/logs"; }
  // The task's log pipes, named as the agent names them.
  std::string StdoutFifo() const { return LogDir() + "/." + task_name_ + ".stdout.fifo"; }
  std::string StderrFifo() const { return LogDir() + "/." + task_name_ + ".stderr.fifo"; }

  // Deletes the whole tree.
  common::Error Remove() const;

 private:
  std::string path_;
  std::string task_name_;
};

// The StartTask task message: identity, directories and log pipes,
// resources (allocated CPU shares and memory, and the Linux resources
// derived from them), environment, mounts, devices and the msgpack driver
// configuration.
corvane::tarvo::plugins::drivers::proto::TaskConfig BuildTaskConfig(
    const TaskDescription& task, const std::string& task_id, const AllocDir& alloc_dir,
    const std::string& msgpack_driver_config);

}  // namespace testhost
