// The driver data model and the DriverPlugin interface.
//
// Records are plain data handed over by std::shared_ptr; whoever builds one
// does not change it after handing it over. A DriverPlugin is called
// concurrently from the gRPC server's threads. Channels returned by its
// operations are closed by the driver when it has nothing more to send, and
// never carry a null reference.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "client/structs/structs.h"
#include "common/channel.h"
#include "common/context.h"
#include "common/error.h"
#include "common/time.h"
#include "plugins/base/base.h"
#include "plugins/base/msgpack.h"
#include "plugins/shared/structs/attribute.h"
#include "plugins/shared/veskspec/spec.h"

namespace drivers {

using common::Duration;
using StringMap = std::map<std::string, std::string>;

// Task states as the host sees them; any other text counts as unknown.
using TaskState = std::string;
// A default TaskHandle or TaskStatus has an empty State, which equals none of these three and so
// counts as unknown.
inline constexpr const char* kTaskStateUnknown = "unknown";
inline constexpr const char* kTaskStateRunning = "running";
inline constexpr const char* kTaskStateExited = "exited";

using HealthState = std::string;
// Fingerprint::Health starts empty, which is not the same text as "undetected"; a driver has to
// set it explicitly.
inline constexpr const char* HealthStateUndetected = "undetected";
inline constexpr const char* HealthStateUnhealthy = "unhealthy";
inline constexpr const char* HealthStateHealthy = "healthy";

using FSIsolation = std::string;
// Capabilities::FSIsolation also starts empty rather than "none", so comparing a default value
// with FSIsolationNone gives false.
inline constexpr const char* FSIsolationNone = "none";
inline constexpr const char* FSIsolationChroot = "chroot";
inline constexpr const char* FSIsolationImage = "image";

// Task directory names.
inline constexpr const char* SharedAllocName = "alloc";
// TaskLocal and TaskSecrets are joined below the task's own directory, while LogDirName is joined
// below the shared one.
inline constexpr const char* TaskLocal = "local";
inline constexpr const char* TaskSecrets = "secrets";
inline constexpr const char* LogDirName = "logs";
// These three are absolute paths made of "/" and the matching directory name above; keep the pairs
// in step when changing either.
inline constexpr const char* SharedAllocContainerPath = "/alloc";
inline constexpr const char* TaskLocalContainerPath = "/local";
inline constexpr const char* TaskSecretsContainerPath = "/secrets";

struct Port {
  std::string Label;
  int64_t Value = 0;
};

struct NetworkResource {
  std::string Device;
  std::string CIDR;
  std::string IP;
  int64_t MBits = 0;
  std::vector<Port> ReservedPorts;
  std::vector<Port> DynamicPorts;
};

struct AllocatedCpuResources {
  int64_t CpuShares = 0;
};

struct AllocatedMemoryResources {
  int64_t MemoryMB = 0;
};

// Cpu and Memory are held by value, so they are always present and zero is their only sign of "not
// set". Networks holds pointers, and an empty vector means no networks.
struct AllocatedTaskResources {
  AllocatedCpuResources Cpu;
  AllocatedMemoryResources Memory;
  std::vector<std::shared_ptr<NetworkResource>> Networks;
};

// Numbers start at zero and the cpuset strings start empty, so a default object cannot tell an
// unset value from an explicit zero.
struct LinuxResources {
  int64_t CPUPeriod = 0;
  int64_t CPUQuota = 0;
  int64_t CPUShares = 0;
  int64_t MemoryLimitBytes = 0;
  int64_t OOMScoreAdj = 0;
  std::string CpusetCPUs;
  std::string CpusetMems;
  double PercentTicks = 0;
};

// The two members are independent: either can be present without the other, so test each before
// use. The second type is written drivers::LinuxResources because the member has the same name and
// hides the type inside the struct.
struct Resources {
  std::shared_ptr<AllocatedTaskResources> TarvoResources;   // may be null
  std::shared_ptr<drivers::LinuxResources> LinuxResources;  // may be null
};

// Readonly starts false, so a mount is writable unless its builder says otherwise.
struct MountConfig {
  std::string TaskPath;
  std::string HostPath;
  bool Readonly = false;
};

struct DeviceConfig {
  std::string TaskPath;
  std::string HostPath;
  std::string Permissions;
};

// TaskConfig::TaskDir() derives these by joining names. With AllocDir "/a" and Name "web", Dir is
// "/a/web", SharedAllocDir "/a/alloc", LogDir "/a/alloc/logs", SharedTaskDir "/a/web/alloc",
// LocalDir "/a/web/local" and SecretsDir "/a/web/secrets".
struct TaskDir {
  std::string AllocDir;
  std::string Dir;
  std::string SharedAllocDir;
  std::string SharedTaskDir;
  std::string LocalDir;
  std::string LogDir;
  std::string SecretsDir;
};

// Everything a driver is told about one task. The public fields form the stored record listed in
// MsgpackFields; the driver's own configuration travels beside them as encoded bytes, reached only
// through the methods below.
struct TaskConfig {
  std::string ID;
  std::string JobName;
  std::string TaskGroupName;
  std::string Name;
  StringMap Env;
  StringMap DeviceEnv;
  std::shared_ptr<drivers::Resources> Resources;
  std::vector<std::shared_ptr<DeviceConfig>> Devices;
  std::vector<std::shared_ptr<MountConfig>> Mounts;
  std::string User;
  std::string AllocDir;
  std::string StdoutPath;
  std::string StderrPath;
  std::string AllocID;

  // Paths derived by lexical joins; creates nothing on disk.
  drivers::TaskDir TaskDir() const;

  // Decodes the task's driver configuration bytes into *target.
  template <typename T>
  common::Error DecodeDriverConfig(T* target) const {
    // Decodes afresh on each call and caches nothing, so the caller picks T and should keep the
    // result if it is needed often.
    return base::MsgPackDecode(rawDriverConfig_, target);
  }
  // Replaces the driver configuration bytes with the encoding of value.
  template <typename T>
  common::Error EncodeConcreteDriverConfig(const T& value) {
    // Encoding goes into a local string first, so a failure returns with the previous
    // configuration bytes intact.
    std::string out;
    common::Error err = base::MsgPackEncode(&out, value);
    if (err) return err;
    rawDriverConfig_ = std::move(out);
    return common::Error();
  }
  // Returns a reference into this object: it must not be used after the config is destroyed, and
  // replacing the bytes changes what it shows.
  const std::string& rawDriverConfig() const { return rawDriverConfig_; }
  void setRawDriverConfig(std::string bytes) { rawDriverConfig_ = std::move(bytes); }

 private:
  // Private: neither part of the stored driver state nor of its field list.
  std::string rawDriverConfig_;
};

// The record StartTask returns and RecoverTask takes back. Config starts null, and DriverState is
// opaque here: only the driver's own type T gives the bytes meaning.
struct TaskHandle {
  int Version = 0;
  std::shared_ptr<TaskConfig> Config;
  TaskState State;
  std::string DriverState;  // msgpack bytes

  template <typename T>
  common::Error SetDriverState(const T& value) {
    // The old state is dropped before encoding starts, so after a failed call the previous
    // DriverState is no longer available.
    DriverState.clear();
    return base::MsgPackEncode(&DriverState, value);
  }
  template <typename T>
  common::Error GetDriverState(T* target) const {
    // T should list the same field names as the type given to SetDriverState, since the codec
    // identifies fields by name.
    return base::MsgPackDecode(DriverState, target);
  }
};

struct DriverNetwork {
  std::map<std::string, int64_t> PortMap;
  std::string IP;
  bool AutoAdvertise = false;
};

// A default object reads as exit code 0 with no signal. Look at Err first: when the wait failed,
// ExitCode and Signal may just hold those defaults.
struct ExitResult {
  int64_t ExitCode = 0;
  int64_t Signal = 0;
  bool OOMKilled = false;
  common::Error Err;  // a failure of the wait itself
};

// Output is held whole in the two strings rather than streamed. ExitResult starts null, so check
// it before reading the exit code.
struct ExecTaskResult {
  std::string Stdout;
  std::string Stderr;
  std::shared_ptr<drivers::ExitResult> ExitResult;
};

// ExitResult and NetworkOverride start null, so a reader must test both.
struct TaskStatus {
  std::string ID;
  std::string Name;
  TaskState State;
  common::Time StartedAt;
  common::Time CompletedAt;
  std::shared_ptr<drivers::ExitResult> ExitResult;
  StringMap DriverAttributes;
  std::shared_ptr<DriverNetwork> NetworkOverride;
};

struct TaskEvent {
  std::string TaskID;
  std::string TaskName;
  std::string AllocID;
  common::Time Timestamp;
  std::string Message;
  StringMap Annotations;
  common::Error Err;
};

// Everything is off by default; a driver turns on what it supports.
struct Capabilities {
  bool SendSignals = false;
  bool Exec = false;
  drivers::FSIsolation FSIsolation;
};

// Err travels inside a stream item, so a driver can report a failed probe without closing the
// channel. It is separate from the error that the Fingerprint call itself can return.
struct Fingerprint {
  structs::AttributeMap Attributes;
  HealthState Health;
  std::string HealthDescription;
  common::Error Err;
};

// "task not found for given id".
const common::Error& ErrTaskNotFound();

// The items are pointers to const, so a receiver can share one with others without copying it, and
// none of them can change it through this pointer.
template <typename T>
using Stream = common::ChannelPtr<std::shared_ptr<const T>>;

// Extends BasePlugin, so one object answers both the base service and the driver calls. StartTask
// takes the full config and RecoverTask a handle from an earlier start; the later task operations
// identify the task by its id alone.
class DriverPlugin : public base::BasePlugin {
 public:
  virtual common::Result<veskspec::SpecPtr> TaskConfigSchema() = 0;
  virtual common::Result<drivers::Capabilities> Capabilities() = 0;
  // Failure has two stages here and in the other streaming calls: an error in the Result means no
  // stream exists, while later trouble can only show in the items or in the channel closing. The
  // producer has to watch ctx, or it could keep running after the caller has left.
  virtual common::Result<Stream<drivers::Fingerprint>> Fingerprint(
      const common::ContextPtr& ctx) = 0;
  // The handle is const because the caller may still share it; a driver that needs changes must
  // make its own copy.
  virtual common::Error RecoverTask(const std::shared_ptr<const TaskHandle>& handle) = 0;
  // The handle, and the network the task advertises (may be null).
  virtual common::Result<std::pair<std::shared_ptr<TaskHandle>, std::shared_ptr<DriverNetwork>>>
  StartTask(const std::shared_ptr<TaskConfig>& config) = 0;
  // Returns a channel instead of the exit result itself, so a caller can wait for the task's end
  // and for its own cancellation together.
  virtual common::Result<Stream<drivers::ExitResult>> WaitTask(const common::ContextPtr& ctx,
                                                               const std::string& task_id) = 0;
  virtual common::Error StopTask(const std::string& task_id, Duration timeout,
                                 const std::string& signal) = 0;
  virtual common::Error DestroyTask(const std::string& task_id, bool force) = 0;
  // Gives a status by value of the moment, through a pointer, not a stream; call again to see
  // later changes.
  virtual common::Result<std::shared_ptr<TaskStatus>> InspectTask(const std::string& task_id) = 0;
  virtual common::Result<Stream<structs::TaskResourceUsage>> TaskStats(
      const common::ContextPtr& ctx, const std::string& task_id, Duration interval) = 0;
  virtual common::Result<Stream<drivers::TaskEvent>> TaskEvents(const common::ContextPtr& ctx) = 0;
  virtual common::Error SignalTask(const std::string& task_id, const std::string& signal) = 0;
  // The command is already split into arguments. An error in the Result means the call failed,
  // whereas a command that ran and failed reports it through ExecTaskResult::ExitResult.
  virtual common::Result<std::shared_ptr<ExecTaskResult>> ExecTask(
      const std::string& task_id, const std::vector<std::string>& cmd, Duration timeout) = 0;
};

// Field lists for the codec: the stored driver state uses the field names.
inline auto MsgpackFields(const Port*) {
  // The unnamed pointer only selects the overload by type and is never read. A member added to one
  // of these structs must be added to its list too, or the codec will not see it.
  return std::make_tuple(base::MsgpackField("Label", &Port::Label),
                         base::MsgpackField("Value", &Port::Value));
}
inline auto MsgpackFields(const NetworkResource*) {
  using N = NetworkResource;
  // ReservedPorts and DynamicPorts hold Port values, whose own names come from the overload above.
  return std::make_tuple(base::MsgpackField("Device", &N::Device),
                         base::MsgpackField("CIDR", &N::CIDR), base::MsgpackField("IP", &N::IP),
                         base::MsgpackField("MBits", &N::MBits),
                         base::MsgpackField("ReservedPorts", &N::ReservedPorts),
                         base::MsgpackField("DynamicPorts", &N::DynamicPorts));
}
inline auto MsgpackFields(const AllocatedCpuResources*) {
  return std::make_tuple(base::MsgpackField("CpuShares", &AllocatedCpuResources::CpuShares));
}
inline auto MsgpackFields(const AllocatedMemoryResources*) {
  return std::make_tuple(base::MsgpackField("MemoryMB", &AllocatedMemoryResources::MemoryMB));
}
inline auto MsgpackFields(const AllocatedTaskResources*) {
  using A = AllocatedTaskResources;
  // Nested types need lists of their own: Cpu, Memory and the elements of Networks each have an
  // overload above.
  return std::make_tuple(base::MsgpackField("Cpu", &A::Cpu),
                         base::MsgpackField("Memory", &A::Memory),
                         base::MsgpackField("Networks", &A::Networks));
}
inline auto MsgpackFields(const LinuxResources*) {
  using L = LinuxResources;
  // The strings are the stored keys. Renaming a C++ member is harmless while its string stays, but
  // changing a string stops existing state from matching.
  return std::make_tuple(base::MsgpackField("CPUPeriod", &L::CPUPeriod),
                         base::MsgpackField("CPUQuota", &L::CPUQuota),
                         base::MsgpackField("CPUShares", &L::CPUShares),
                         base::MsgpackField("MemoryLimitBytes", &L::MemoryLimitBytes),
                         base::MsgpackField("OOMScoreAdj", &L::OOMScoreAdj),
                         base::MsgpackField("CpusetCPUs", &L::CpusetCPUs),
                         base::MsgpackField("CpusetMems", &L::CpusetMems),
                         base::MsgpackField("PercentTicks", &L::PercentTicks));
}
inline auto MsgpackFields(const Resources*) {
  return std::make_tuple(base::MsgpackField("TarvoResources", &Resources::TarvoResources),
                         base::MsgpackField("LinuxResources", &Resources::LinuxResources));
}
inline auto MsgpackFields(const MountConfig*) {
  return std::make_tuple(base::MsgpackField("TaskPath", &MountConfig::TaskPath),
                         base::MsgpackField("HostPath", &MountConfig::HostPath),
                         base::MsgpackField("Readonly", &MountConfig::Readonly));
}
inline auto MsgpackFields(const DeviceConfig*) {
  return std::make_tuple(base::MsgpackField("TaskPath", &DeviceConfig::TaskPath),
                         base::MsgpackField("HostPath", &DeviceConfig::HostPath),
                         base::MsgpackField("Permissions", &DeviceConfig::Permissions));
}
inline auto MsgpackFields(const TaskConfig*) {
  using C = TaskConfig;
  // Because the driver configuration bytes are not listed, a fresh TaskConfig filled through this
  // list has an empty rawDriverConfig(). Call setRawDriverConfig or EncodeConcreteDriverConfig
  // before relying on DecodeDriverConfig.
  return std::make_tuple(
      base::MsgpackField("ID", &C::ID), base::MsgpackField("JobName", &C::JobName),
      base::MsgpackField("TaskGroupName", &C::TaskGroupName), base::MsgpackField("Name", &C::Name),
      base::MsgpackField("Env", &C::Env), base::MsgpackField("DeviceEnv", &C::DeviceEnv),
      base::MsgpackField("Resources", &C::Resources), base::MsgpackField("Devices", &C::Devices),
      base::MsgpackField("Mounts", &C::Mounts), base::MsgpackField("User", &C::User),
      base::MsgpackField("AllocDir", &C::AllocDir),
      base::MsgpackField("StdoutPath", &C::StdoutPath),
      base::MsgpackField("StderrPath", &C::StderrPath), base::MsgpackField("AllocID", &C::AllocID));
}

}  // namespace drivers
