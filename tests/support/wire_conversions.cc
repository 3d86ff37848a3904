/*
 * Converts driver protobuf messages into the drivers and structs model types, with one conversion
 * in the other direction for durations. Optional submessages arrive as pointers that are null when
 * the field is absent, and each converter decides whether that means an error, a null or a
 * default. Task status, event and stats conversions check their timestamps before building a
 * result and pass on the error of a missing or invalid one. Usage figures go through two tables,
 * so only fields the message lists as measured reach the model.
 */
#include "tests/support/wire_conversions.h"

#include <string>

#include "plugins/drivers/utils.h"
#include "tests/support/attribute_conversions.h"

namespace support {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000LL;

using drivers::StringMap;

StringMap MapFromProto(const google::protobuf::Map<std::string, std::string>& in) {
  return StringMap(in.begin(), in.end());
}

// Where each measured wire field's value lands in the model, and its name.
struct CpuField {
  // The three members of a row must describe the same figure. The lambdas capture nothing, so they
  // convert to plain function pointers.
  proto::CPUUsage::Fields field;
  const char* name;
  void (*from_wire)(const proto::CPUUsage&, structs::CpuStats*);
};

// A measured field without a row here is dropped silently by ResourceUsageFromProto, so a new wire
// field needs a new row.
const CpuField kCpuFields[] = {
    {proto::CPUUsage::SYSTEM_MODE, structs::kMeasuredSystemMode,
     [](const proto::CPUUsage& p, structs::CpuStats* s) { s->SystemMode = p.system_mode(); }},
    {proto::CPUUsage::USER_MODE, structs::kMeasuredUserMode,
     [](const proto::CPUUsage& p, structs::CpuStats* s) { s->UserMode = p.user_mode(); }},
    {proto::CPUUsage::TOTAL_TICKS, structs::kMeasuredTotalTicks,
     [](const proto::CPUUsage& p, structs::CpuStats* s) { s->TotalTicks = p.total_ticks(); }},
    {proto::CPUUsage::THROTTLED_PERIODS, structs::kMeasuredThrottledPeriods,
     [](const proto::CPUUsage& p, structs::CpuStats* s) {
       s->ThrottledPeriods = p.throttled_periods();
     }},
    {proto::CPUUsage::THROTTLED_TIME, structs::kMeasuredThrottledTime,
     [](const proto::CPUUsage& p, structs::CpuStats* s) { s->ThrottledTime = p.throttled_time(); }},
    {proto::CPUUsage::PERCENT, structs::kMeasuredPercent,
     [](const proto::CPUUsage& p, structs::CpuStats* s) { s->Percent = p.percent(); }},
};

struct MemoryField {
  proto::MemoryUsage::Fields field;
  const char* name;
  void (*from_wire)(const proto::MemoryUsage&, structs::MemoryStats*);
};

// Works like kCpuFields, for the memory half of the usage message.
const MemoryField kMemoryFields[] = {
    {proto::MemoryUsage::RSS, structs::kMeasuredRSS,
     [](const proto::MemoryUsage& p, structs::MemoryStats* s) { s->RSS = p.rss(); }},
    {proto::MemoryUsage::CACHE, structs::kMeasuredCache,
     [](const proto::MemoryUsage& p, structs::MemoryStats* s) { s->Cache = p.cache(); }},
    {proto::MemoryUsage::MAX_USAGE, structs::kMeasuredMaxUsage,
     [](const proto::MemoryUsage& p, structs::MemoryStats* s) { s->MaxUsage = p.max_usage(); }},
    {proto::MemoryUsage::KERNEL_USAGE, structs::kMeasuredKernelUsage,
     [](const proto::MemoryUsage& p, structs::MemoryStats* s) {
       s->KernelUsage = p.kernel_usage();
     }},
    {proto::MemoryUsage::KERNEL_MAX_USAGE, structs::kMeasuredKernelMaxUsage,
     [](const proto::MemoryUsage& p, structs::MemoryStats* s) {
       s->KernelMaxUsage = p.kernel_max_usage();
     }},
    {proto::MemoryUsage::USAGE, structs::kMeasuredUsage,
     [](const proto::MemoryUsage& p, structs::MemoryStats* s) { s->Usage = p.usage(); }},
};

std::shared_ptr<drivers::DriverNetwork> NetworkOverrideFromProto(const proto::NetworkOverride* pb) {
  // Null is kept as null, so that no override stays distinct from an override whose fields are all
  // empty.
  if (pb == nullptr) return nullptr;
  auto net = std::make_shared<drivers::DriverNetwork>();
  for (const auto& [label, port] : pb->port_map()) net->PortMap[label] = port;
  net->IP = pb->addr();
  net->AutoAdvertise = pb->auto_advertise();
  return net;
}

}  // namespace

// Takes an int so that a number outside the known enumerators can be handled too; it gives a
// value-initialized FSIsolation, not an error.
drivers::FSIsolation FSIsolationFromProto(int iso) {
  switch (iso) {
    case proto::DriverCapabilities::NONE:
      return drivers::FSIsolationNone;
    case proto::DriverCapabilities::CHROOT:
      return drivers::FSIsolationChroot;
    case proto::DriverCapabilities::IMAGE:
      return drivers::FSIsolationImage;
    default:
      return drivers::FSIsolation();
  }
}

// As with FSIsolationFromProto, an unknown number gives a value-initialized state and no error.
drivers::HealthState HealthStateFromProto(int health) {
  switch (health) {
    case proto::FingerprintResponse::UNDETECTED:
      return drivers::HealthStateUndetected;
    case proto::FingerprintResponse::UNHEALTHY:
      return drivers::HealthStateUnhealthy;
    case proto::FingerprintResponse::HEALTHY:
      return drivers::HealthStateHealthy;
    default:
      return drivers::HealthState();
  }
}

google::protobuf::Duration DurationToProto(drivers::Duration d) {
  // Truncating division keeps seconds and nanos of the same sign.
  google::protobuf::Duration out;
  // For example, -1500000000 ns becomes seconds -1 and nanos -500000000, the same-sign form that
  // protobuf's Duration requires.
  out.set_seconds(d.count() / kNanosPerSecond);
  // The remainder is always smaller than 1000000000 in magnitude, so it fits in 32 bits.
  out.set_nanos(static_cast<int32_t>(d.count() % kNanosPerSecond));
  return out;
}

// A missing timestamp is an error, not the epoch. The range check comes before FromUnix, so only
// accepted values are converted.
common::Result<common::Time> TimeFromProto(const google::protobuf::Timestamp* ts) {
  if (ts == nullptr) return common::Error::Msg("timestamp: nil Timestamp");
  if (common::Error err = drivers::CheckTimestamp(ts->seconds(), ts->nanos())) return err;
  return common::Time::FromUnix(ts->seconds(), ts->nanos());
}

common::Result<int64_t> UnixNanosFromProto(const google::protobuf::Timestamp* ts) {
  // The converted time is not used further; the call is made for its null and range checks, after
  // which ts may be dereferenced.
  common::Result<common::Time> t = TimeFromProto(ts);
  if (!t.ok()) return t.error();
  // Before the epoch, borrow a second so that the product cannot overflow
  // when the sum itself still fits.
  int64_t secs = ts->seconds();
  int64_t nanos = ts->nanos();
  // The smallest int64 shows the need: it arrives as seconds -9223372037 and nanos 145224192, and
  // that many seconds alone overflow as nanoseconds. After the borrow it is -9223372036 and
  // -854775808, whose product and sum both fit.
  if (secs < 0 && nanos > 0) {
    secs += 1;
    nanos -= kNanosPerSecond;
  }
  int64_t total = 0;
  // The builtins return true on overflow. The addition runs only if the multiplication succeeded,
  // so it never works on a wrapped total.
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    // The message reports the values as received, not the ones adjusted by the borrow.
    return common::Errorf(
        "timestamp: seconds:%lld nanos:%lld is out of range for nanoseconds since the Unix epoch",
        static_cast<long long>(ts->seconds()), static_cast<long long>(ts->nanos()));
  }
  return total;
}

std::shared_ptr<drivers::ExitResult> ExitResultFromProto(const proto::ExitResult* pb) {
  // A status without a result keeps a null ExitResult, which a default one with exit code 0 would
  // hide.
  if (pb == nullptr) return nullptr;
  auto result = std::make_shared<drivers::ExitResult>();
  result->ExitCode = pb->exit_code();
  result->Signal = pb->signal();
  result->OOMKilled = pb->oom_killed();
  return result;
}

common::Result<std::shared_ptr<drivers::TaskStatus>> TaskStatusFromProto(
    const proto::TaskStatus& pb, const proto::TaskDriverStatus* driver,
    const proto::NetworkOverride* net) {
  // The has_ test matters: reading an absent submessage gives a default instance, which would pass
  // as 1970-01-01 and not be reported as missing.
  common::Result<common::Time> started =
      TimeFromProto(pb.has_started_at() ? &pb.started_at() : nullptr);
  if (!started.ok()) return started.error();
  // Required as well, whatever the task's state: a status without completed_at is refused as a
  // whole.
  common::Result<common::Time> completed =
      TimeFromProto(pb.has_completed_at() ? &pb.completed_at() : nullptr);
  if (!completed.ok()) return completed.error();
  auto status = std::make_shared<drivers::TaskStatus>();
  status->ID = pb.id();
  status->Name = pb.name();
  status->State = drivers::TaskStateFromProto(pb.state());
  status->StartedAt = *started;
  status->CompletedAt = *completed;
  status->ExitResult = ExitResultFromProto(pb.has_result() ? &pb.result() : nullptr);
  // Without a driver status the attributes keep their default value.
  if (driver != nullptr) status->DriverAttributes = MapFromProto(driver->attributes());
  status->NetworkOverride = NetworkOverrideFromProto(net);
  return status;
}

drivers::Capabilities CapabilitiesFromProto(const proto::DriverCapabilities* pb) {
  drivers::Capabilities caps;
  // Absent capabilities give the model's defaults and no error.
  if (pb == nullptr) return caps;
  caps.SendSignals = pb->send_signals();
  caps.Exec = pb->exec();
  caps.FSIsolation = FSIsolationFromProto(pb->fs_isolation());
  return caps;
}

std::shared_ptr<drivers::Fingerprint> FingerprintFromProto(const proto::FingerprintResponse& pb) {
  auto fp = std::make_shared<drivers::Fingerprint>();
  std::unique_ptr<structs::AttributeMap> attrs = ConvertProtoAttributeMap(&pb.attributes());
  // The converter can return null; Attributes then stays as default-constructed and is not
  // dereferenced.
  if (attrs) fp->Attributes = std::move(*attrs);
  fp->Health = HealthStateFromProto(pb.health());
  fp->HealthDescription = pb.health_description();
  return fp;
}

common::Result<std::shared_ptr<drivers::TaskEvent>> TaskEventFromProto(
    const proto::DriverTaskEvent& pb) {
  // Checked before the event is allocated, so an event without a valid timestamp yields only the
  // error.
  common::Result<common::Time> ts = TimeFromProto(pb.has_timestamp() ? &pb.timestamp() : nullptr);
  if (!ts.ok()) return ts.error();
  auto event = std::make_shared<drivers::TaskEvent>();
  event->TaskID = pb.task_id();
  event->AllocID = pb.alloc_id();
  event->TaskName = pb.task_name();
  event->Timestamp = *ts;
  event->Message = pb.message();
  event->Annotations = MapFromProto(pb.annotations());
  return event;
}

// Both stats objects are always created, so callers may dereference them even when nothing was
// measured. Measured tells a figure that was measured as zero from one that was not measured.
std::shared_ptr<structs::ResourceUsage> ResourceUsageFromProto(const proto::TaskResourceUsage& pb) {
  auto usage = std::make_shared<structs::ResourceUsage>();
  usage->CpuStats = std::make_shared<structs::CpuStats>();
  usage->MemoryStats = std::make_shared<structs::MemoryStats>();
  // Follows the order of the message, so Measured has that order too, and a field listed twice is
  // named twice. If only PERCENT is listed, Percent is copied while a system_mode value in the
  // same message is ignored.
  for (int field : pb.cpu().measured_fields()) {
    for (const CpuField& f : kCpuFields) {
      // A number that matches no row runs through the table and is skipped without an error.
      if (field != f.field) continue;
      f.from_wire(pb.cpu(), usage->CpuStats.get());
      usage->CpuStats->Measured.push_back(f.name);
      break;
    }
  }
  // The same matching for memory, independent of the CPU fields: either list may be empty.
  for (int field : pb.memory().measured_fields()) {
    for (const MemoryField& f : kMemoryFields) {
      if (field != f.field) continue;
      f.from_wire(pb.memory(), usage->MemoryStats.get());
      usage->MemoryStats->Measured.push_back(f.name);
      break;
    }
  }
  return usage;
}

common::Result<std::shared_ptr<structs::TaskResourceUsage>> TaskStatsFromProto(
    const proto::TaskStats& pb) {
  // The model keeps this time as nanoseconds in an int64, so a valid timestamp too far from 1970
  // is also an error here.
  common::Result<int64_t> ts = UnixNanosFromProto(pb.has_timestamp() ? &pb.timestamp() : nullptr);
  if (!ts.ok()) return ts.error();
  auto usage = std::make_shared<structs::TaskResourceUsage>();
  usage->Timestamp = *ts;
  // The aggregate is taken from the message as sent; it is not summed from the entries per pid
  // below.
  usage->ResourceUsage = ResourceUsageFromProto(pb.agg_resource_usage());
  for (const auto& [pid, ru] : pb.resource_usage_by_pid()) {
    usage->Pids[pid] = ResourceUsageFromProto(ru);
  }
  return usage;
}

}  // namespace support
