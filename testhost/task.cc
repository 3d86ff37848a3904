/*
 * Turns a JSON task description into a TaskDescription, makes the directory tree of an allocation
 * and joins the two into the TaskConfig message. Parsing stops at the first problem and returns it
 * as an Error; members left out of the JSON keep the defaults of the struct. AllocDir comes before
 * BuildTaskConfig, which takes the log pipe names and the allocation path from it. The "config"
 * object passes through parsing unread, and BuildTaskConfig takes its msgpack form as a separate
 * argument instead of encoding it.
 */
#include "testhost/task.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

namespace testhost {

namespace fs = std::filesystem;

namespace {

// Callers check is_object first, because items() on an array would yield indexes as keys. The
// where text tells the nested objects apart in the message, as in "mount: unknown key ...".
common::Error CheckKeys(const nlohmann::json& obj, const std::set<std::string>& allowed,
                        const std::string& where) {
  for (const auto& [key, value] : obj.items()) {
    if (allowed.count(key) == 0) {
      return common::Errorf("%s: unknown key %s", where.c_str(), common::Quote(key).c_str());
    }
  }
  return common::Error();
}

// A missing key is success and leaves *out alone, which is how the struct defaults survive. A JSON
// null counts as present and fails the type check.
common::Error GetString(const nlohmann::json& obj, const char* key, std::string* out) {
  if (!obj.contains(key)) return common::Error();
  if (!obj[key].is_string()) return common::Errorf("%s must be a string", key);
  *out = obj[key].get<std::string>();
  return common::Error();
}

// 2 is accepted but 2.0 is not, since the JSON library stores the latter as a floating-point
// number.
common::Error GetInt(const nlohmann::json& obj, const char* key, int64_t* out) {
  if (!obj.contains(key)) return common::Error();
  if (!obj[key].is_number_integer()) return common::Errorf("%s must be an integer", key);
  *out = obj[key].get<int64_t>();
  return common::Error();
}

common::Error GetBool(const nlohmann::json& obj, const char* key, bool* out) {
  if (!obj.contains(key)) return common::Error();
  if (!obj[key].is_boolean()) return common::Errorf("%s must be a boolean", key);
  *out = obj[key].get<bool>();
  return common::Error();
}

}  // namespace

common::Result<TaskDescription> ParseTaskDescription(const std::string& json_text) {
  // The false turns off exceptions: malformed text yields a discarded value, which the next check
  // catches together with valid JSON of another kind, such as an array.
  nlohmann::json j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return common::Error::Msg("task description is not a JSON object");
  }
  common::Error err = CheckKeys(j,
                                {"name", "job_name", "task_group_name", "alloc_id", "user",
                                 "resources", "env", "mounts", "devices", "config"},
                                "task description");
  if (err) return err;

  TaskDescription t;
  // Each pair ties a key to the address of its member in t, so a new string member needs one more
  // pair here and its key in the allowed set above.
  for (auto [key, field] : {std::pair{"name", &t.name}, std::pair{"job_name", &t.job_name},
                            std::pair{"task_group_name", &t.task_group_name},
                            std::pair{"alloc_id", &t.alloc_id}, std::pair{"user", &t.user}}) {
    if ((err = GetString(j, key, field))) return err;
  }
  // Tested after the loop, so a missing name and an empty one give the same error.
  if (t.name.empty()) return common::Error::Msg("task description needs a \"name\"");

  if (j.contains("resources")) {
    const nlohmann::json& r = j["resources"];
    if (!r.is_object()) return common::Error::Msg("resources must be an object");
    if ((err = CheckKeys(r,
                         {"memory_mb", "cpu_shares", "cpuset_cpus", "cpuset_mems", "cpu_period",
                          "cpu_quota", "oom_score_adj"},
                         "resources"))) {
      return err;
    }
    for (auto [key, field] :
         {std::pair{"memory_mb", &t.memory_mb}, std::pair{"cpu_shares", &t.cpu_shares},
          std::pair{"cpu_period", &t.cpu_period}, std::pair{"cpu_quota", &t.cpu_quota},
          std::pair{"oom_score_adj", &t.oom_score_adj}}) {
      if ((err = GetInt(r, key, field))) return err;
    }
    if ((err = GetString(r, "cpuset_cpus", &t.cpuset_cpus))) return err;
    if ((err = GetString(r, "cpuset_mems", &t.cpuset_mems))) return err;
  }
  if (j.contains("env")) {
    if (!j["env"].is_object()) return common::Error::Msg("env must be an object");
    // Values are not converted: {"PORT": "80"} passes, {"PORT": 80} fails.
    for (const auto& [k, v] : j["env"].items()) {
      if (!v.is_string()) return common::Errorf("env %s must be a string", k.c_str());
      t.env[k] = v.get<std::string>();
    }
  }
  if (j.contains("mounts")) {
    if (!j["mounts"].is_array()) return common::Error::Msg("mounts must be an array");
    for (const auto& m : j["mounts"]) {
      if (!m.is_object()) return common::Error::Msg("each mount must be an object");
      if ((err = CheckKeys(m, {"task_path", "host_path", "readonly"}, "mount"))) return err;
      // A fresh record for each entry, so that nothing carries over from the one before and an
      // entry without "readonly" is writable.
      MountSpec ms;
      // The || chain stops at the first getter that fails, leaving its error in err.
      if ((err = GetString(m, "task_path", &ms.task_path)) ||
          (err = GetString(m, "host_path", &ms.host_path)) ||
          (err = GetBool(m, "readonly", &ms.readonly))) {
        return err;
      }
      t.mounts.push_back(ms);
    }
  }
  if (j.contains("devices")) {
    if (!j["devices"].is_array()) return common::Error::Msg("devices must be an array");
    for (const auto& d : j["devices"]) {
      if (!d.is_object()) return common::Error::Msg("each device must be an object");
      if ((err = CheckKeys(d, {"task_path", "host_path", "cgroup_permissions"}, "device"))) {
        return err;
      }
      DeviceSpec ds;
      if ((err = GetString(d, "task_path", &ds.task_path)) ||
          (err = GetString(d, "host_path", &ds.host_path)) ||
          (err = GetString(d, "cgroup_permissions", &ds.cgroup_permissions))) {
        return err;
      }
      t.devices.push_back(ds);
    }
  }
  if (j.contains("config")) {
    if (!j["config"].is_object()) return common::Error::Msg("config must be an object");
    t.config = j["config"];
  }
  return t;
}

// An empty file is not a read error: it gives empty text, which the parser then refuses.
common::Result<TaskDescription> LoadTaskDescription(const std::string& path) {
  std::ifstream in(path);
  if (!in) return common::Errorf("cannot read task description %s", path.c_str());
  std::stringstream ss;
  ss << in.rdbuf();
  common::Result<TaskDescription> t = ParseTaskDescription(ss.str());
  // The parser knows only the text, so the path is added here.
  if (!t.ok()) return common::Wrap(path, t.error());
  return t;
}

// The atomic counter keeps ids of one process apart even across threads, the pid separates
// processes running side by side, and the random part covers a pid that is used again. The counter
// is raised before use, so the first id carries 1.
std::string NewUniqueId(const std::string& prefix) {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  return common::StringPrintf("%s-%d-%llu-%08x", prefix.c_str(), static_cast<int>(getpid()),
                              static_cast<unsigned long long>(++counter), rd());
}

common::Result<AllocDir> AllocDir::Create(const std::string& base, const std::string& alloc_id,
                                          const std::string& task_name) {
  // The id becomes one path component. A slash or ".." would lead out of base, and "." would make
  // base itself the tree that Remove deletes.
  if (alloc_id.empty() || alloc_id.find('/') != std::string::npos || alloc_id == "." ||
      alloc_id == "..") {
    return common::Errorf("invalid allocation id %s", common::Quote(alloc_id).c_str());
  }
  if (task_name.empty() || task_name.find('/') != std::string::npos || task_name == "." ||
      task_name == "..") {
    return common::Errorf("invalid task name %s", common::Quote(task_name).c_str());
  }
  AllocDir d;
  // Normalises the text only, without resolving symbolic links: base "/tmp/x/../y" and id "a" give
  // "/tmp/y/a".
  d.path_ = (fs::path(base) / alloc_id).lexically_normal().string();
  d.task_name_ = task_name;
  std::error_code ec;
  for (const std::string& sub :
       {std::string("alloc/logs"), task_name + "/local", task_name + "/secrets"}) {
    // Makes missing parents too. A directory that already exists is no error, so Create with the
    // same names again takes over the existing tree.
    fs::create_directories(fs::path(d.path_) / sub, ec);
    if (ec) {
      return common::Errorf("creating %s: %s", (fs::path(d.path_) / sub).c_str(),
                            ec.message().c_str());
    }
  }
  // Secrets are for the task alone.
  fs::permissions(fs::path(d.path_) / task_name / "secrets", fs::perms::owner_all, ec);
  return d;
}

// A tree that is already gone is no error, so a second call succeeds.
common::Error AllocDir::Remove() const {
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) return common::Errorf("removing %s: %s", path_.c_str(), ec.message().c_str());
  return common::Error();
}

// Copies without checking: the names are expected to have passed ParseTaskDescription and
// AllocDir::Create. The pipes are only named here, not made.
corvane::tarvo::plugins::drivers::proto::TaskConfig BuildTaskConfig(
    const TaskDescription& task, const std::string& task_id, const AllocDir& alloc_dir,
    const std::string& msgpack_driver_config) {
  corvane::tarvo::plugins::drivers::proto::TaskConfig tc;
  tc.set_id(task_id);
  tc.set_name(task.name);
  tc.set_job_name(task.job_name);
  tc.set_task_group_name(task.task_group_name);
  tc.set_alloc_id(task.alloc_id);
  tc.set_user(task.user);
  tc.set_alloc_dir(alloc_dir.path());
  tc.set_stdout_path(alloc_dir.StdoutFifo());
  tc.set_stderr_path(alloc_dir.StderrFifo());
  tc.set_msgpack_driver_config(msgpack_driver_config);
  for (const auto& [k, v] : task.env) (*tc.mutable_env())[k] = v;

  auto* res = tc.mutable_resources();
  // CPU shares and memory go out twice, once as the allocation and once as Linux limits, and both
  // copies must agree.
  auto* alloc = res->mutable_allocated_resources();
  alloc->mutable_cpu()->set_cpu_shares(task.cpu_shares);
  alloc->mutable_memory()->set_memory_mb(task.memory_mb);
  auto* linux_res = res->mutable_linux_resources();
  linux_res->set_cpu_shares(task.cpu_shares);
  // Megabytes to bytes in 64-bit arithmetic: 256 becomes 268435456.
  linux_res->set_memory_limit_bytes(task.memory_mb * 1024 * 1024);
  linux_res->set_cpuset_cpus(task.cpuset_cpus);
  linux_res->set_cpuset_mems(task.cpuset_mems);
  linux_res->set_cpu_period(task.cpu_period);
  linux_res->set_cpu_quota(task.cpu_quota);
  linux_res->set_oom_score_adj(task.oom_score_adj);

  for (const MountSpec& m : task.mounts) {
    auto* pm = tc.add_mounts();
    pm->set_task_path(m.task_path);
    pm->set_host_path(m.host_path);
    pm->set_readonly(m.readonly);
  }
  for (const DeviceSpec& d : task.devices) {
    auto* pd = tc.add_devices();
    pd->set_task_path(d.task_path);
    pd->set_host_path(d.host_path);
    pd->set_cgroup_permissions(d.cgroup_permissions);
  }
  return tc;
}

}  // namespace testhost
