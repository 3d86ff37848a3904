// A scripted stand-in for liblxc behind the lxc::Api seam, for tests that
// need answers no real container gives (refused items, failing operations,
// chosen versions and cgroup values).
//
// FakeApi keeps one simulated container per name (whatever the path, which
// is recorded): defined and running state, init PID, accepted configuration
// items and cgroup items. Container objects made by NewContainer share that
// state, as liblxc's objects share the container on disk. Every call is
// recorded in order. Default behaviour follows liblxc: create defines,
// start runs (with the init PID set by SetStartPid, this process's own PID
// unless changed), shutdown and stop end the run, destroy undefines.
//
// cgroups: a started container gets the limit items of its cgroup version
// with the kernel's defaults (v1 unless SetCgroup2 is called). With cgroup2
// it also gets every statistics item of a v2 cgroup in the kernel's formats
// (CgroupV2Items), and set_cgroup_item refuses an item the container's
// cgroup lacks, as a write to a missing file fails; with v1 any item is
// accepted.
//
// Scripting: Fail(op) makes an operation answer false (state unchanged);
// RefuseConfigKey / RefuseCgroupKey make set_config_item / set_cgroup_item
// refuse one key; On(op, hook) replaces an operation's answer with the
// hook's when it returns one. Hooks run with the fake's lock held: they may
// change the given state but must not call back into the fake or block.
//
// All methods are thread-safe. The FakeApi must outlive the containers it
// made (hold it by std::shared_ptr; the container objects keep it alive).
#pragma once

#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lxc/api.h"

namespace support {

// Operation names, as recorded and as scripted.
inline constexpr const char* kOpNew = "new";
inline constexpr const char* kOpVersion = "version";
inline constexpr const char* kOpGlobalConfigItem = "global_config_item";
inline constexpr const char* kOpIsDefined = "is_defined";
inline constexpr const char* kOpIsRunning = "is_running";
inline constexpr const char* kOpCreate = "create";
inline constexpr const char* kOpSetConfigItem = "set_config_item";
inline constexpr const char* kOpStart = "start";
inline constexpr const char* kOpReplaceConfig = "replace_config";
inline constexpr const char* kOpStartForeground = "start_foreground";
inline constexpr const char* kOpInitPid = "init_pid";
inline constexpr const char* kOpSetCgroupItem = "set_cgroup_item";
inline constexpr const char* kOpGetCgroupItem = "get_cgroup_item";
inline constexpr const char* kOpShutdown = "shutdown";
inline constexpr const char* kOpStop = "stop";
inline constexpr const char* kOpDestroy = "destroy";
inline constexpr const char* kOpAttach = "attach";

// The items a started container's cgroup has on a v1 node.
inline const std::map<std::string, std::string>& CgroupV1Items() {
  static const std::map<std::string, std::string> kItems = {
      {"memory.limit_in_bytes", "9223372036854771712\n"},
      {"cpu.shares", "1024\n"},
  };
  return kItems;
}

// The items a started container's cgroup has on a v2 node (a 6.x kernel).
inline const std::map<std::string, std::string>& CgroupV2Items() {
  static const std::map<std::string, std::string> kItems = {
      {"memory.max", "max\n"},
      {"cpu.weight", "100\n"},
      {"cpu.max", "max 100000\n"},
      {"cpu.stat",
       "usage_usec 8035130\nuser_usec 5004061\nsystem_usec 3031069\n"
       "core_sched.force_idle_usec 0\nnr_periods 0\nnr_throttled 0\nthrottled_usec 0\n"
       "nr_bursts 0\nburst_usec 0\n"},
      {"memory.stat",
       "anon 1232896\nfile 4096000\nkernel 528384\nkernel_stack 16384\npagetables 49152\n"
       "percpu 480\nsock 0\nvmalloc 0\nshmem 0\nfile_mapped 1187840\nfile_dirty 0\n"
       "file_writeback 0\nswapcached 0\nanon_thp 0\ninactive_anon 1200128\n"
       "active_anon 32768\ninactive_file 2908160\nactive_file 1187840\nunevictable 0\n"
       "slab_reclaimable 299008\nslab_unreclaimable 151552\nslab 450560\npgfault 1546\n"
       "pgmajfault 4\n"},
      {"memory.current", "5853184\n"},
      {"memory.peak", "7340032\n"},
      {"memory.swap.current", "0\n"},
      {"memory.swap.max", "max\n"},
      {"memory.events", "low 0\nhigh 0\nmax 0\noom 0\noom_kill 0\noom_group_kill 0\n"},
  };
  return kItems;
}

struct FakeCall {
  std::string container;  // empty for library-wide calls
  std::string op;
  // new: name, path; create: template, bdev type, flags, then every
  // argument; set_config_item / set_cgroup_item: key, value;
  // get_cgroup_item: key; shutdown: timeout; global_config_item: key;
  // attach: the command's arguments; replace_config: path.
  std::vector<std::string> args;
  // Whether create got an argument array at all.
  bool hasArgv = false;
};

struct FakeContainer {
  std::string name;
  std::string path;  // of the last NewContainer for this name
  bool defined = false;
  bool running = false;
  int initPid = -1;
  // Accepted set_config_item calls, in order.
  std::vector<std::pair<std::string, std::string>> configItems;
  // Values get_cgroup_item reads; set_cgroup_item writes here too.
  std::map<std::string, std::string> cgroupItems;
  // Accepted set_cgroup_item calls, in order.
  std::vector<std::pair<std::string, std::string>> cgroupWrites;
  // Whether the container's cgroup is a cgroup2 one (set at start).
  bool cgroup2 = false;
  // Whether shutdown stops the container (busybox's init ignores the halt
  // signal; a false here simulates that together with Fail(kOpShutdown)).
  bool shutdownStops = true;
  // What a foreground start leaves in error_num when the container stops.
  int foregroundStatus = 0;

  // The value of the last accepted set_config_item of key, if any.
  std::optional<std::string> ConfigItem(const std::string& key) const {
    std::optional<std::string> out;
    for (const auto& [k, v] : configItems) {
      if (k == key) out = v;
    }
    return out;
  }
  std::vector<std::string> ConfigItems(const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : configItems) {
      if (k == key) out.push_back(v);
    }
    return out;
  }
};

class FakeApi : public lxc::Api, public std::enable_shared_from_this<FakeApi> {
 public:
  // Returns a value to answer the operation, or nullopt for the default.
  using Hook = std::function<std::optional<bool>(FakeContainer& state,
                                                 const std::vector<std::string>& args)>;

  static std::shared_ptr<FakeApi> Make() { return std::shared_ptr<FakeApi>(new FakeApi()); }

  // --- scripting ---
  void SetVersion(std::string version) {
    std::lock_guard<std::mutex> hold(mu_);
    version_ = std::move(version);
  }
  void SetGlobalConfigItem(const std::string& key, std::string value) {
    std::lock_guard<std::mutex> hold(mu_);
    global_[key] = std::move(value);
  }
  // NewContainer returns no object.
  void FailNewContainer(bool fail = true) {
    std::lock_guard<std::mutex> hold(mu_);
    failNew_ = fail;
  }
  void Fail(const std::string& op, bool fail = true) {
    std::lock_guard<std::mutex> hold(mu_);
    if (fail) {
      failing_.insert(op);
    } else {
      failing_.erase(op);
    }
  }
  void RefuseConfigKey(const std::string& key) {
    std::lock_guard<std::mutex> hold(mu_);
    refusedConfigKeys_.insert(key);
  }
  // The three legacy keys liblxc 5 no longer knows.
  void RefuseLegacyKeys() {
    for (const char* key : {"lxc.network.type", "lxc.loglevel", "lxc.logfile"}) {
      RefuseConfigKey(key);
    }
  }
  // Containers started from now on get a v2 cgroup (true) or a v1 one.
  void SetCgroup2(bool cgroup2 = true) {
    std::lock_guard<std::mutex> hold(mu_);
    cgroup2_ = cgroup2;
  }
  void RefuseCgroupKey(const std::string& key) {
    std::lock_guard<std::mutex> hold(mu_);
    refusedCgroupKeys_.insert(key);
  }
  // A null hook gives the operation its default answer again.
  void On(const std::string& op, Hook hook) {
    std::lock_guard<std::mutex> hold(mu_);
    if (hook) {
      hooks_[op] = std::move(hook);
    } else {
      hooks_.erase(op);
    }
  }
  // The PID an attach that a hook lets succeed returns. By default attach
  // starts nothing and fails, as no process could stand for the command.
  void SetAttachPid(int pid) {
    std::lock_guard<std::mutex> hold(mu_);
    attachPid_ = pid;
  }
  // The init PID that start gives.
  void SetStartPid(int pid) {
    std::lock_guard<std::mutex> hold(mu_);
    startPid_ = pid;
  }
  // Changes (or makes) a container's simulated state.
  void Mutate(const std::string& name, const std::function<void(FakeContainer&)>& change) {
    std::lock_guard<std::mutex> hold(mu_);
    change(stateLocked(name));
  }
  void SetCgroupValue(const std::string& name, const std::string& key, std::string value) {
    Mutate(name, [&](FakeContainer& c) { c.cgroupItems[key] = std::move(value); });
  }

  // --- inspection ---
  FakeContainer Snapshot(const std::string& name) {
    std::lock_guard<std::mutex> hold(mu_);
    return stateLocked(name);
  }
  bool Exists(const std::string& name) const {
    std::lock_guard<std::mutex> hold(mu_);
    return containers_.count(name) > 0;
  }
  std::vector<FakeCall> Calls() const {
    std::lock_guard<std::mutex> hold(mu_);
    return calls_;
  }
  // The calls of one operation (optionally of one container), in order.
  std::vector<FakeCall> CallsOf(const std::string& op, const std::string& container = "") const {
    std::lock_guard<std::mutex> hold(mu_);
    std::vector<FakeCall> out;
    for (const FakeCall& c : calls_) {
      if (c.op == op && (container.empty() || c.container == container)) out.push_back(c);
    }
    return out;
  }
  // The operations recorded, without the state queries (is_defined,
  // is_running), in order.
  std::vector<std::string> Ops(const std::string& container = "") const {
    std::lock_guard<std::mutex> hold(mu_);
    std::vector<std::string> out;
    for (const FakeCall& c : calls_) {
      if (c.op == kOpIsDefined || c.op == kOpIsRunning) continue;
      if (container.empty() || c.container == container) out.push_back(c.op);
    }
    return out;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> hold(mu_);
    calls_.clear();
  }

  // --- lxc::Api ---
  std::string Version() override {
    std::lock_guard<std::mutex> hold(mu_);
    calls_.push_back({"", kOpVersion, {}, false});
    return version_;
  }
  std::string GlobalConfigItem(const std::string& key) override {
    std::lock_guard<std::mutex> hold(mu_);
    calls_.push_back({"", kOpGlobalConfigItem, {key}, false});
    auto it = global_.find(key);
    return it == global_.end() ? "" : it->second;
  }
  std::unique_ptr<lxc::ContainerApi> NewContainer(const std::string& name,
                                                  const std::string& lxc_path) override {
    std::lock_guard<std::mutex> hold(mu_);
    calls_.push_back({name, kOpNew, {name, lxc_path}, false});
    if (failNew_) return nullptr;
    stateLocked(name).path = lxc_path;
    return std::make_unique<Object>(shared_from_this(), name);
  }

 private:
  FakeApi() = default;

  class Object : public lxc::ContainerApi {
   public:
    Object(std::shared_ptr<FakeApi> api, std::string name)
        : api_(std::move(api)), name_(std::move(name)) {}
    std::string Name() const override { return name_; }
    std::string Path() const override {
      std::lock_guard<std::mutex> hold(api_->mu_);
      return api_->stateLocked(name_).path;
    }
    bool IsDefined() override {
      return api_->run(name_, kOpIsDefined, {}, [](FakeContainer& c) { return c.defined; });
    }
    bool IsRunning() override {
      return api_->run(name_, kOpIsRunning, {}, [](FakeContainer& c) { return c.running; });
    }
    bool Create(const std::string& template_name, const std::string& bdev_type, int flags,
                const std::vector<std::string>& argv) override {
      std::vector<std::string> args = {template_name, bdev_type, std::to_string(flags)};
      args.insert(args.end(), argv.begin(), argv.end());
      return api_->run(
          name_, kOpCreate, args,
          [](FakeContainer& c) {
            c.defined = true;
            return true;
          },
          !argv.empty());
    }
    bool SetConfigItem(const std::string& key, const std::string& value) override {
      return api_->run(name_, kOpSetConfigItem, {key, value}, [&](FakeContainer& c) {
        if (api_->refusedConfigKeys_.count(key)) return false;
        c.configItems.emplace_back(key, value);
        return true;
      });
    }
    bool Start() override {
      return api_->run(name_, kOpStart, {}, [&](FakeContainer& c) {
        c.running = true;
        c.initPid = api_->startPid_;
        c.cgroup2 = api_->cgroup2_;
        for (const auto& [item, text] : c.cgroup2 ? CgroupV2Items() : CgroupV1Items()) {
          c.cgroupItems.emplace(item, text);
        }
        return true;
      });
    }
    bool ReplaceConfig(const std::string& path) override {
      return api_->run(name_, kOpReplaceConfig, {path}, [](FakeContainer& c) {
        c.configItems.clear();
        return true;
      });
    }
    // The container runs and has stopped again by the time this returns.
    bool StartForeground(int* lxcStatus) override {
      return api_->run(name_, kOpStartForeground, {}, [&](FakeContainer& c) {
        c.running = false;
        c.initPid = -1;
        *lxcStatus = c.foregroundStatus;
        return true;
      });
    }
    int InitPid() override {
      int pid = -1;
      api_->run(name_, kOpInitPid, {}, [&](FakeContainer& c) {
        pid = c.running ? c.initPid : -1;
        return true;
      });
      return pid;
    }
    bool SetCgroupItem(const std::string& key, const std::string& value) override {
      return api_->run(name_, kOpSetCgroupItem, {key, value}, [&](FakeContainer& c) {
        if (api_->refusedCgroupKeys_.count(key)) return false;
        if (c.cgroup2 && !c.cgroupItems.count(key)) return false;
        c.cgroupItems[key] = value;
        c.cgroupWrites.emplace_back(key, value);
        return true;
      });
    }
    std::optional<std::string> GetCgroupItem(const std::string& key) override {
      std::optional<std::string> value;
      api_->run(name_, kOpGetCgroupItem, {key}, [&](FakeContainer& c) {
        auto it = c.cgroupItems.find(key);
        if (it == c.cgroupItems.end()) return false;
        value = it->second;
        return true;
      });
      return value;
    }
    bool Shutdown(int timeout_seconds) override {
      return api_->run(name_, kOpShutdown, {std::to_string(timeout_seconds)}, [](FakeContainer& c) {
        if (!c.shutdownStops) return false;
        c.running = false;
        c.initPid = -1;
        return true;
      });
    }
    bool Stop() override {
      return api_->run(name_, kOpStop, {}, [](FakeContainer& c) {
        c.running = false;
        c.initPid = -1;
        return true;
      });
    }
    bool Destroy() override {
      return api_->run(name_, kOpDestroy, {}, [](FakeContainer& c) {
        c.defined = false;
        return true;
      });
    }
    int Attach(const lxc::AttachCommand& command) override {
      const bool attached =
          api_->run(name_, kOpAttach, command.argv, [](FakeContainer&) { return false; });
      std::lock_guard<std::mutex> hold(api_->mu_);
      return attached ? api_->attachPid_ : -1;
    }

   private:
    const std::shared_ptr<FakeApi> api_;
    const std::string name_;
  };

  FakeContainer& stateLocked(const std::string& name) {
    auto it = containers_.find(name);
    if (it == containers_.end()) {
      it = containers_.emplace(name, FakeContainer{}).first;
      it->second.name = name;
    }
    return it->second;
  }

  // Records the call, then answers it: a failing op gives false, a hook's
  // answer wins, otherwise the default behaviour runs.
  bool run(const std::string& name, const std::string& op, const std::vector<std::string>& args,
           const std::function<bool(FakeContainer&)>& behaviour, bool has_argv = false) {
    std::lock_guard<std::mutex> hold(mu_);
    calls_.push_back({name, op, args, has_argv});
    FakeContainer& state = stateLocked(name);
    if (failing_.count(op)) return false;
    auto hook = hooks_.find(op);
    if (hook != hooks_.end()) {
      std::optional<bool> answer = hook->second(state, args);
      if (answer) return *answer;
    }
    return behaviour(state);
  }

  mutable std::mutex mu_;
  std::string version_ = "5.0.2";
  std::map<std::string, std::string> global_ = {{"lxc.lxcpath", "/var/lib/lxc"}};
  bool failNew_ = false;
  int startPid_ = static_cast<int>(getpid());
  bool cgroup2_ = false;
  int attachPid_ = -1;
  std::set<std::string> failing_;
  std::set<std::string> refusedConfigKeys_;
  std::set<std::string> refusedCgroupKeys_;
  std::map<std::string, Hook> hooks_;
  std::map<std::string, FakeContainer> containers_;
  std::vector<FakeCall> calls_;
};

}  // namespace support
