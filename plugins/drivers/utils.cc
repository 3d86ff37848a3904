#include "plugins/drivers/utils.h"

#include <limits>
#include <map>
#include <string>

namespace drivers {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000LL;

// Largest seconds magnitude of a wire duration: 10000 years.
constexpr int64_t kMaxDurationSeconds = 315576000000LL;

// Unix seconds of 0001-01-01T00:00:00Z and of 10000-01-01T00:00:00Z, the
// first instant past the wire range.
constexpr int64_t kMinTimestampSeconds = -62135596800LL;
constexpr int64_t kEndTimestampSeconds = 253402300800LL;

// The model's state texts and the wire values, in both directions.
const std::map<std::string, proto::TaskState>& TaskStateToWireTable() {
  static const std::map<std::string, proto::TaskState> kTable = {
      {kTaskStateUnknown, proto::UNKNOWN},
      {kTaskStateRunning, proto::RUNNING},
      {kTaskStateExited, proto::EXITED},
  };
  return kTable;
}

const std::map<int, std::string>& TaskStateFromWireTable() {
  static const std::map<int, std::string> kTable = [] {
    // Derived from the table above, so a new state is added in one place. Two texts with the same
    // wire value would leave only the one later in string order, because the assignment
    // overwrites.
    std::map<int, std::string> out;
    for (const auto& [text, wire] : TaskStateToWireTable()) out[wire] = text;
    return out;
  }();
  return kTable;
}

// Measured names and where their values go, for CPU and memory. The
// enumeration order on the wire is not the order of the field numbers, so
// each name carries its own wire value.
struct CpuMeasure {
  const char* name;
  proto::CPUUsage::Fields field;
  void (*to_wire)(const structs::CpuStats&, proto::CPUUsage*);
};

const CpuMeasure kCpuMeasures[] = {
    {structs::kMeasuredSystemMode, proto::CPUUsage::SYSTEM_MODE,
     [](const structs::CpuStats& s, proto::CPUUsage* p) { p->set_system_mode(s.SystemMode); }},
    {structs::kMeasuredUserMode, proto::CPUUsage::USER_MODE,
     [](const structs::CpuStats& s, proto::CPUUsage* p) { p->set_user_mode(s.UserMode); }},
    {structs::kMeasuredTotalTicks, proto::CPUUsage::TOTAL_TICKS,
     [](const structs::CpuStats& s, proto::CPUUsage* p) { p->set_total_ticks(s.TotalTicks); }},
    {structs::kMeasuredThrottledPeriods, proto::CPUUsage::THROTTLED_PERIODS,
     [](const structs::CpuStats& s, proto::CPUUsage* p) {
       p->set_throttled_periods(s.ThrottledPeriods);
     }},
    {structs::kMeasuredThrottledTime, proto::CPUUsage::THROTTLED_TIME,
     [](const structs::CpuStats& s, proto::CPUUsage* p) {
       p->set_throttled_time(s.ThrottledTime);
     }},
    {structs::kMeasuredPercent, proto::CPUUsage::PERCENT,
     [](const structs::CpuStats& s, proto::CPUUsage* p) { p->set_percent(s.Percent); }},
};

struct MemoryMeasure {
  const char* name;
  proto::MemoryUsage::Fields field;
  void (*to_wire)(const structs::MemoryStats&, proto::MemoryUsage*);
};

const MemoryMeasure kMemoryMeasures[] = {
    {structs::kMeasuredRSS, proto::MemoryUsage::RSS,
     [](const structs::MemoryStats& s, proto::MemoryUsage* p) { p->set_rss(s.RSS); }},
    {structs::kMeasuredCache, proto::MemoryUsage::CACHE,
     [](const structs::MemoryStats& s, proto::MemoryUsage* p) { p->set_cache(s.Cache); }},
    {structs::kMeasuredMaxUsage, proto::MemoryUsage::MAX_USAGE,
     [](const structs::MemoryStats& s, proto::MemoryUsage* p) { p->set_max_usage(s.MaxUsage); }},
    {structs::kMeasuredKernelUsage, proto::MemoryUsage::KERNEL_USAGE,
     [](const structs::MemoryStats& s, proto::MemoryUsage* p) {
       p->set_kernel_usage(s.KernelUsage);
     }},
    {structs::kMeasuredKernelMaxUsage, proto::MemoryUsage::KERNEL_MAX_USAGE,
     [](const structs::MemoryStats& s, proto::MemoryUsage* p) {
       p->set_kernel_max_usage(s.KernelMaxUsage);
     }},
    {structs::kMeasuredUsage, proto::MemoryUsage::USAGE,
     [](const structs::MemoryStats& s, proto::MemoryUsage* p) { p->set_usage(s.Usage); }},
};

std::string ShowDuration(const google::protobuf::Duration& d) {
  return common::StringPrintf("seconds:%lld nanos:%d", static_cast<long long>(d.seconds()),
                              d.nanos());
}

std::string ShowTimestamp(int64_t seconds, int64_t nanos) {
  return common::StringPrintf("seconds:%lld nanos:%lld", static_cast<long long>(seconds),
                              static_cast<long long>(nanos));
}

StringMap MapFromProto(const google::protobuf::Map<std::string, std::string>& in) {
  return StringMap(in.begin(), in.end());
}

// Adds to out without clearing it; an existing key would be overwritten. The callers here pass the
// map of a message they have just created.
void MapToProto(const StringMap& in, google::protobuf::Map<std::string, std::string>* out) {
  for (const auto& [k, v] : in) (*out)[k] = v;
}

std::vector<Port> PortsFromProto(const google::protobuf::RepeatedPtrField<proto::NetworkPort>& in) {
  std::vector<Port> out;
  out.reserve(static_cast<size_t>(in.size()));
  for (const auto& p : in) out.push_back(Port{p.label(), p.value()});
  return out;
}

void PortsToProto(const std::vector<Port>& in,
                  google::protobuf::RepeatedPtrField<proto::NetworkPort>* out) {
  for (const auto& p : in) {
    proto::NetworkPort* pb = out->Add();
    pb->set_label(p.Label);
    pb->set_value(static_cast<int32_t>(p.Value));
  }
}

}  // namespace

// --- Enumerations -----------------------------------------------------------

proto::TaskState TaskStateToProto(const TaskState& state) {
  const auto& table = TaskStateToWireTable();
  auto it = table.find(state);
  // Text without a row is sent as UNKNOWN rather than reported as an error, so the receiver cannot
  // tell it from a real unknown state.
  return it == table.end() ? proto::UNKNOWN : it->second;
}

// Takes a plain int so that a number without a named enumerator can be looked up too. Such a
// number gives a default-constructed TaskState; the UNKNOWN row is used only for the wire value
// UNKNOWN.
TaskState TaskStateFromProto(int state) {
  const auto& table = TaskStateFromWireTable();
  auto it = table.find(state);
  return it == table.end() ? TaskState() : it->second;
}

// NONE is the fallback for everything but chroot and image, so a number that FSIsolationFromProto
// did not recognise is not restored when the record is sent on.
proto::DriverCapabilities::FSIsolation FSIsolationToProto(const FSIsolation& iso) {
  if (iso == FSIsolationChroot) return proto::DriverCapabilities::CHROOT;
  if (iso == FSIsolationImage) return proto::DriverCapabilities::IMAGE;
  return proto::DriverCapabilities::NONE;
}

// Only the two explicit comparisons give a definite health; any other value is sent as UNDETECTED,
// so an unfamiliar one never passes for healthy.
proto::FingerprintResponse::HealthState HealthStateToProto(const HealthState& health) {
  if (health == HealthStateUnhealthy) return proto::FingerprintResponse::UNHEALTHY;
  if (health == HealthStateHealthy) return proto::FingerprintResponse::HEALTHY;
  return proto::FingerprintResponse::UNDETECTED;
}

// --- Durations and timestamps -------------------------------------------------

common::Result<Duration> DurationFromProto(const google::protobuf::Duration* d) {
  // Null is an error, not a zero duration. The server passes null for a field the host left out,
  // so StopTask without a timeout fails before the driver is called.
  if (d == nullptr) return common::Error::Msg("duration: nil Duration");
  const int64_t secs = d->seconds();
  const int32_t nanos = d->nanos();
  if (secs < -kMaxDurationSeconds || secs > kMaxDurationSeconds) {
    return common::Errorf("duration: %s: seconds out of range", ShowDuration(*d).c_str());
  }
  if (nanos <= -kNanosPerSecond || nanos >= kNanosPerSecond) {
    return common::Errorf("duration: %s: nanos out of range", ShowDuration(*d).c_str());
  }
  // With zero seconds, nanos may have either sign: seconds 0 and nanos -5 mean minus five
  // nanoseconds, while seconds 1 with nanos -5 is refused.
  if ((secs < 0 && nanos > 0) || (secs > 0 && nanos < 0)) {
    return common::Errorf("duration: %s: seconds and nanos have different signs",
                          ShowDuration(*d).c_str());
  }
  int64_t total = 0;
  // The 64-bit count reaches only about 292 years, far less than the wire limit above. Seconds
  // 9223372036 with nanos 854775807 gives exactly the largest value; one nanosecond more overflows
  // in the addition, and seconds 9223372037 already overflows in the multiplication.
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, static_cast<int64_t>(nanos), &total)) {
    return common::Errorf("duration: %s is out of range for a 64-bit nanosecond count",
                          ShowDuration(*d).c_str());
  }
  return Duration(total);
}

// Checks a wire instant against the range the wire admits.
common::Error CheckTimestamp(int64_t unix_seconds, int64_t nanos) {
  // Seconds are judged before nanos, so an instant wrong in both reports the seconds. The upper
  // bound is exclusive: 253402300799 with nanos 999999999 is the last instant accepted, and
  // 253402300800 with nanos 0 is refused.
  if (unix_seconds < kMinTimestampSeconds) {
    return common::Errorf("timestamp: %s before 0001-01-01T00:00:00Z",
                          ShowTimestamp(unix_seconds, nanos).c_str());
  }
  if (unix_seconds >= kEndTimestampSeconds) {
    return common::Errorf("timestamp: %s not before 10000-01-01T00:00:00Z",
                          ShowTimestamp(unix_seconds, nanos).c_str());
  }
  if (nanos < 0 || nanos >= kNanosPerSecond) {
    return common::Errorf("timestamp: %s: nanos not in [0, 1e9)",
                          ShowTimestamp(unix_seconds, nanos).c_str());
  }
  return common::Error();
}

common::Result<google::protobuf::Timestamp> TimeToProto(const common::Time& t) {
  // Internal seconds count from 0001-01-01, so a negative count lies before
  // the range; checking it first also keeps the subtraction from overflowing.
  if (t.seconds < 0) {
    // Used only for the error text: an internal count of -1 is shown as Unix seconds -62135596801.
    // The subtraction leaves the 64-bit range only for counts near the lowest value.
    int64_t unix_seconds = 0;
    if (__builtin_sub_overflow(t.seconds, common::kUnixToInternal, &unix_seconds)) {
      // Too early to count in Unix seconds; shown as counted from year 1.
      return common::Errorf(
          "timestamp: %lld seconds from 0001-01-01T00:00:00Z: before "
          "0001-01-01T00:00:00Z",
          static_cast<long long>(t.seconds));
    }
    return common::Errorf("timestamp: %s before 0001-01-01T00:00:00Z",
                          ShowTimestamp(unix_seconds, t.nanos).c_str());
  }
  const int64_t unix_seconds = t.UnixSeconds();
  // Negative counts are gone, so this can fail only at the upper end or on nanos. An internal
  // count of zero is 0001-01-01 itself, the lowest accepted second, so a time left at zero still
  // encodes.
  if (common::Error err = CheckTimestamp(unix_seconds, t.nanos)) return err;
  google::protobuf::Timestamp out;
  out.set_seconds(unix_seconds);
  out.set_nanos(t.nanos);
  return out;
}

// A 64-bit nanosecond count spans about 292 years on either side of 1970, well within the wire
// range; the opposite direction is the one that can run out of range.
common::Result<google::protobuf::Timestamp> UnixNanosToProto(int64_t unix_nanos) {
  return TimeToProto(common::Time::FromUnixNanos(unix_nanos));
}

// --- Task description and handle ----------------------------------------------

namespace {

// Always a record; empty for an absent message.
std::shared_ptr<Resources> ResourcesFromProto(const proto::Resources* pb) {
  auto res = std::make_shared<Resources>();
  // Null gives a freshly constructed record, not a null pointer, so TaskConfigFromProto can assign
  // the result unchecked.
  if (pb == nullptr) return res;
  if (pb->has_allocated_resources()) {
    const proto::AllocatedTaskResources& a = pb->allocated_resources();
    auto alloc = std::make_shared<AllocatedTaskResources>();
    // Reading an unset message would yield zero; the presence checks leave the model's own initial
    // value in place instead.
    if (a.has_cpu()) alloc->Cpu.CpuShares = a.cpu().cpu_shares();
    if (a.has_memory()) alloc->Memory.MemoryMB = a.memory().memory_mb();
    for (const auto& n : a.networks()) {
      auto net = std::make_shared<NetworkResource>();
      net->Device = n.device();
      net->IP = n.ip();
      net->CIDR = n.cidr();
      net->MBits = n.mbits();
      net->ReservedPorts = PortsFromProto(n.reserved_ports());
      net->DynamicPorts = PortsFromProto(n.dynamic_ports());
      alloc->Networks.push_back(std::move(net));
    }
    res->TarvoResources = std::move(alloc);
  }
  if (pb->has_linux_resources()) {
    const proto::LinuxResources& l = pb->linux_resources();
    auto lr = std::make_shared<LinuxResources>();
    lr->CPUPeriod = l.cpu_period();
    lr->CPUQuota = l.cpu_quota();
    lr->CPUShares = l.cpu_shares();
    lr->MemoryLimitBytes = l.memory_limit_bytes();
    lr->OOMScoreAdj = l.oom_score_adj();
    lr->CpusetCPUs = l.cpuset_cpus();
    lr->CpusetMems = l.cpuset_mems();
    lr->PercentTicks = l.percentticks();
    res->LinuxResources = std::move(lr);
  }
  return res;
}

}  // namespace

proto::Resources ResourcesToProto(const Resources& res) {
  proto::Resources out;
  if (res.TarvoResources) {
    const AllocatedTaskResources& a = *res.TarvoResources;
    proto::AllocatedTaskResources* pa = out.mutable_allocated_resources();
    // The cpu and memory messages are created even when their values are zero, so the receiver's
    // presence checks succeed whenever the allocated block exists.
    pa->mutable_cpu()->set_cpu_shares(a.Cpu.CpuShares);
    pa->mutable_memory()->set_memory_mb(a.Memory.MemoryMB);
    for (const auto& n : a.Networks) {
      proto::NetworkResource* pn = pa->add_networks();
      if (!n) continue;  // keeps the list's length; an absent entry has no values
      pn->set_device(n->Device);
      pn->set_cidr(n->CIDR);
      pn->set_ip(n->IP);
      pn->set_mbits(static_cast<int32_t>(n->MBits));
      PortsToProto(n->ReservedPorts, pn->mutable_reserved_ports());
      PortsToProto(n->DynamicPorts, pn->mutable_dynamic_ports());
    }
  }
  if (res.LinuxResources) {
    const LinuxResources& l = *res.LinuxResources;
    proto::LinuxResources* pl = out.mutable_linux_resources();
    pl->set_cpu_period(l.CPUPeriod);
    pl->set_cpu_quota(l.CPUQuota);
    pl->set_cpu_shares(l.CPUShares);
    pl->set_memory_limit_bytes(l.MemoryLimitBytes);
    pl->set_oom_score_adj(l.OOMScoreAdj);
    pl->set_cpuset_cpus(l.CpusetCPUs);
    pl->set_cpuset_mems(l.CpusetMems);
    pl->set_percentticks(l.PercentTicks);
  }
  return out;
}

// Returns a record even for null input, so StartTask hands the driver a config object when the
// host's request carries no task.
std::shared_ptr<TaskConfig> TaskConfigFromProto(const proto::TaskConfig* pb) {
  auto cfg = std::make_shared<TaskConfig>();
  if (pb == nullptr) return cfg;
  cfg->ID = pb->id();
  cfg->JobName = pb->job_name();
  cfg->TaskGroupName = pb->task_group_name();
  cfg->Name = pb->name();
  cfg->Env = MapFromProto(pb->env());
  cfg->DeviceEnv = MapFromProto(pb->device_env());
  cfg->setRawDriverConfig(pb->msgpack_driver_config());
  // An unset field still gives a non-null Resources. TaskConfigToProto leaves the field unset for
  // a null pointer, so null becomes an empty record after a round trip.
  cfg->Resources = ResourcesFromProto(pb->has_resources() ? &pb->resources() : nullptr);
  for (const auto& d : pb->devices()) {
    auto dev = std::make_shared<DeviceConfig>();
    dev->TaskPath = d.task_path();
    dev->HostPath = d.host_path();
    dev->Permissions = d.cgroup_permissions();
    cfg->Devices.push_back(std::move(dev));
  }
  for (const auto& m : pb->mounts()) {
    auto mount = std::make_shared<MountConfig>();
    mount->TaskPath = m.task_path();
    mount->HostPath = m.host_path();
    mount->Readonly = m.readonly();
    cfg->Mounts.push_back(std::move(mount));
  }
  cfg->User = pb->user();
  cfg->AllocDir = pb->alloc_dir();
  cfg->StdoutPath = pb->stdout_path();
  cfg->StderrPath = pb->stderr_path();
  cfg->AllocID = pb->alloc_id();
  return cfg;
}

proto::TaskConfig TaskConfigToProto(const TaskConfig* cfg) {
  proto::TaskConfig out;
  if (cfg == nullptr) return out;
  out.set_id(cfg->ID);
  out.set_job_name(cfg->JobName);
  out.set_task_group_name(cfg->TaskGroupName);
  out.set_name(cfg->Name);
  MapToProto(cfg->Env, out.mutable_env());
  MapToProto(cfg->DeviceEnv, out.mutable_device_env());
  out.set_msgpack_driver_config(cfg->rawDriverConfig());
  if (cfg->Resources) *out.mutable_resources() = ResourcesToProto(*cfg->Resources);
  for (const auto& d : cfg->Devices) {
    proto::Device* pd = out.add_devices();
    // The added message stays empty, which preserves the positions of the later devices;
    // TaskConfigFromProto turns it into a non-null DeviceConfig with empty fields. Mounts below
    // follow the same rule.
    if (!d) continue;
    pd->set_task_path(d->TaskPath);
    pd->set_host_path(d->HostPath);
    pd->set_cgroup_permissions(d->Permissions);
  }
  for (const auto& m : cfg->Mounts) {
    proto::Mount* pm = out.add_mounts();
    if (!m) continue;
    pm->set_task_path(m->TaskPath);
    pm->set_host_path(m->HostPath);
    pm->set_readonly(m->Readonly);
  }
  out.set_user(cfg->User);
  out.set_alloc_dir(cfg->AllocDir);
  out.set_stdout_path(cfg->StdoutPath);
  out.set_stderr_path(cfg->StderrPath);
  out.set_alloc_id(cfg->AllocID);
  return out;
}

// Null leaves every member as constructed, Config included. A handle message without a config is
// different: its Config becomes a non-null, empty TaskConfig.
std::shared_ptr<TaskHandle> TaskHandleFromProto(const proto::TaskHandle* pb) {
  auto handle = std::make_shared<TaskHandle>();
  if (pb == nullptr) return handle;
  handle->Version = pb->version();
  handle->Config = TaskConfigFromProto(pb->has_config() ? &pb->config() : nullptr);
  handle->State = TaskStateFromProto(pb->state());
  handle->DriverState = pb->driver_state();
  return handle;
}

// The config field is set even when handle.Config is null, so the receiving side sees a present
// but empty config.
proto::TaskHandle TaskHandleToProto(const TaskHandle& handle) {
  proto::TaskHandle out;
  out.set_version(static_cast<int32_t>(handle.Version));
  *out.mutable_config() = TaskConfigToProto(handle.Config.get());
  out.set_state(TaskStateToProto(handle.State));
  out.set_driver_state(handle.DriverState);
  return out;
}

// --- Driver answers ----------------------------------------------------------

proto::NetworkOverride NetworkOverrideToProto(const DriverNetwork& net) {
  proto::NetworkOverride out;
  for (const auto& [label, port] : net.PortMap) {
    (*out.mutable_port_map())[label] = static_cast<int32_t>(port);
  }
  out.set_addr(net.IP);
  out.set_auto_advertise(net.AutoAdvertise);
  return out;
}

// A null result becomes a message of zero values, the same as exit code 0 with no signal and no
// OOM kill. ExecTask and TaskStatusToProto set the result field either way.
proto::ExitResult ExitResultToProto(const ExitResult* result) {
  proto::ExitResult out;
  if (result == nullptr) return out;
  out.set_exit_code(static_cast<int32_t>(result->ExitCode));
  out.set_signal(static_cast<int32_t>(result->Signal));
  out.set_oom_killed(result->OOMKilled);
  return out;
}

// Both times are converted before the message is started, so one bad time fails the whole status
// and no partial message is returned.
common::Result<proto::TaskStatus> TaskStatusToProto(const TaskStatus& status) {
  common::Result<google::protobuf::Timestamp> started = TimeToProto(status.StartedAt);
  if (!started.ok()) return started.error();
  common::Result<google::protobuf::Timestamp> completed = TimeToProto(status.CompletedAt);
  if (!completed.ok()) return completed.error();
  proto::TaskStatus out;
  out.set_id(status.ID);
  out.set_name(status.Name);
  out.set_state(TaskStateToProto(status.State));
  *out.mutable_started_at() = *started;
  *out.mutable_completed_at() = *completed;
  *out.mutable_result() = ExitResultToProto(status.ExitResult.get());
  return out;
}

proto::DriverCapabilities CapabilitiesToProto(const Capabilities& caps) {
  proto::DriverCapabilities out;
  out.set_send_signals(caps.SendSignals);
  out.set_exec(caps.Exec);
  out.set_fs_isolation(FSIsolationToProto(caps.FSIsolation));
  return out;
}

proto::FingerprintResponse FingerprintToProto(const Fingerprint& fp) {
  proto::FingerprintResponse out;
  std::unique_ptr<structs::ProtoAttributeMap> attrs =
      structs::ConvertStructAttributeMap(&fp.Attributes);
  // The converter's result may be null; the attributes then stay empty and the health is still
  // sent.
  if (attrs) *out.mutable_attributes() = *attrs;
  out.set_health(HealthStateToProto(fp.Health));
  out.set_health_description(fp.HealthDescription);
  return out;
}

// Only the time can fail. The event stream in server.cc finishes with that error, so one event
// with an instant outside the wire range stops the stream for the events behind it.
common::Result<proto::DriverTaskEvent> TaskEventToProto(const TaskEvent& event) {
  common::Result<google::protobuf::Timestamp> ts = TimeToProto(event.Timestamp);
  if (!ts.ok()) return ts.error();
  proto::DriverTaskEvent out;
  out.set_task_id(event.TaskID);
  out.set_alloc_id(event.AllocID);
  out.set_task_name(event.TaskName);
  *out.mutable_timestamp() = *ts;
  out.set_message(event.Message);
  MapToProto(event.Annotations, out.mutable_annotations());
  return out;
}

// --- Resource usage ------------------------------------------------------------

proto::TaskResourceUsage ResourceUsageToProto(const structs::ResourceUsage& usage) {
  proto::TaskResourceUsage out;
  // Created before the null checks, so both parts are present on the wire even when the record
  // lacks one of them.
  proto::CPUUsage* cpu = out.mutable_cpu();
  proto::MemoryUsage* mem = out.mutable_memory();
  if (usage.CpuStats) {
    // The Measured list decides what is sent. With SystemMode filled in but only kMeasuredPercent
    // listed, the wire carries percent and one measured field, PERCENT; SystemMode is left out.
    // Order and repeats in the list carry over to measured_fields.
    for (const std::string& name : usage.CpuStats->Measured) {
      for (const CpuMeasure& m : kCpuMeasures) {
        if (name != m.name) continue;
        m.to_wire(*usage.CpuStats, cpu);
        cpu->add_measured_fields(m.field);
        break;
      }
    }
  }
  if (usage.MemoryStats) {
    for (const std::string& name : usage.MemoryStats->Measured) {
      for (const MemoryMeasure& m : kMemoryMeasures) {
        if (name != m.name) continue;
        m.to_wire(*usage.MemoryStats, mem);
        mem->add_measured_fields(m.field);
        break;
      }
    }
  }
  return out;
}

common::Result<proto::TaskStats> TaskStatsToProto(const structs::TaskResourceUsage& usage) {
  common::Result<google::protobuf::Timestamp> ts = UnixNanosToProto(usage.Timestamp);
  if (!ts.ok()) return ts.error();
  proto::TaskStats out;
  *out.mutable_timestamp() = *ts;
  // The aggregate is sent in either case: a null one is encoded as an empty usage, whose cpu and
  // memory messages are present but list no measured fields.
  if (usage.ResourceUsage) {
    *out.mutable_agg_resource_usage() = ResourceUsageToProto(*usage.ResourceUsage);
  } else {
    *out.mutable_agg_resource_usage() = ResourceUsageToProto(structs::ResourceUsage());
  }
  // A null entry keeps its pid and gets an empty usage, so the receiver sees the same set of pids.
  for (const auto& [pid, ru] : usage.Pids) {
    (*out.mutable_resource_usage_by_pid())[pid] =
        ResourceUsageToProto(ru ? *ru : structs::ResourceUsage());
  }
  return out;
}

}  // namespace drivers
