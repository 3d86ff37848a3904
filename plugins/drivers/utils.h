// Conversions between the driver data model and the driver service's wire
// messages, in both directions.
//
// Every function is pure: it reads its argument and returns a new value, so
// all of them may be called concurrently. Model records come back as fresh
// shared_ptr objects that the caller owns. Integers wider than their wire
// field are narrowed to their low 32 bits. Conversions that can fail (times
// outside the wire range, malformed durations) return a common::Result whose
// error text names the fault.
#pragma once

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include <cstdint>
#include <memory>

#include "client/structs/structs.h"
#include "common/error.h"
#include "common/time.h"
#include "plugins/drivers/driver.h"
#include "plugins/drivers/proto/driver.pb.h"

namespace drivers {

namespace proto = ::corvane::tarvo::plugins::drivers::proto;

// --- Enumerations -----------------------------------------------------------

// Any state other than "unknown", "running" and "exited" becomes UNKNOWN.
proto::TaskState TaskStateToProto(const TaskState& state);
// A value outside the enumeration becomes the empty state.
TaskState TaskStateFromProto(int state);

// Unknown texts become NONE / UNDETECTED; unknown wire values the empty text.
proto::DriverCapabilities::FSIsolation FSIsolationToProto(const FSIsolation& iso);
FSIsolation FSIsolationFromProto(int iso);
proto::FingerprintResponse::HealthState HealthStateToProto(const HealthState& health);
HealthState HealthStateFromProto(int health);

// --- Durations and timestamps -------------------------------------------------

// seconds * 10^9 + nanos. Fails for an absent message, seconds beyond
// +-315576000000, nanos beyond +-999999999, seconds and nanos of opposite
// signs, or a sum that does not fit 64 bits.
common::Result<Duration> DurationFromProto(const google::protobuf::Duration* d);
google::protobuf::Duration DurationToProto(Duration d);

// Seconds since the Unix epoch and nanos in [0, 10^9). The unset time is
// 0001-01-01T00:00:00Z (seconds -62135596800). Times before
// 0001-01-01T00:00:00Z or from 10000-01-01T00:00:00Z on fail.
common::Result<google::protobuf::Timestamp> TimeToProto(const common::Time& t);
// The reverse, with the same range; the result is in UTC. Fails for an
// absent message too.
common::Result<common::Time> TimeFromProto(const google::protobuf::Timestamp* ts);

// Nanoseconds since the Unix epoch, as carried by resource usage samples.
common::Result<google::protobuf::Timestamp> UnixNanosToProto(int64_t unix_nanos);
common::Result<int64_t> UnixNanosFromProto(const google::protobuf::Timestamp* ts);

// --- Task description and handle ----------------------------------------------

// An absent message gives an empty record with no Resources.
std::shared_ptr<TaskConfig> TaskConfigFromProto(const proto::TaskConfig* pb);
// A null config gives an empty message.
proto::TaskConfig TaskConfigToProto(const TaskConfig* cfg);

// Always a record; empty for an absent message.
std::shared_ptr<Resources> ResourcesFromProto(const proto::Resources* pb);
proto::Resources ResourcesToProto(const Resources& res);

// An absent message gives an empty handle (no config).
std::shared_ptr<TaskHandle> TaskHandleFromProto(const proto::TaskHandle* pb);
// config is always present in the message.
proto::TaskHandle TaskHandleToProto(const TaskHandle& handle);

// --- Driver answers ----------------------------------------------------------

proto::NetworkOverride NetworkOverrideToProto(const DriverNetwork& net);
// Null for an absent message.
std::shared_ptr<DriverNetwork> NetworkOverrideFromProto(const proto::NetworkOverride* pb);

// A null result gives an all-zero message.
proto::ExitResult ExitResultToProto(const ExitResult* result);
// Null for an absent message.
std::shared_ptr<ExitResult> ExitResultFromProto(const proto::ExitResult* pb);

// DriverAttributes and NetworkOverride do not go into the status message.
common::Result<proto::TaskStatus> TaskStatusToProto(const TaskStatus& status);
// Rebuilds a status from the three parts of an inspect answer; driver and
// net may be null.
common::Result<std::shared_ptr<TaskStatus>> TaskStatusFromProto(
    const proto::TaskStatus& pb, const proto::TaskDriverStatus* driver,
    const proto::NetworkOverride* net);

proto::DriverCapabilities CapabilitiesToProto(const Capabilities& caps);
Capabilities CapabilitiesFromProto(const proto::DriverCapabilities* pb);

// The fingerprint's Err does not travel.
proto::FingerprintResponse FingerprintToProto(const Fingerprint& fp);
std::shared_ptr<Fingerprint> FingerprintFromProto(const proto::FingerprintResponse& pb);

// The event's Err does not travel.
common::Result<proto::DriverTaskEvent> TaskEventToProto(const TaskEvent& event);
common::Result<std::shared_ptr<TaskEvent>> TaskEventFromProto(const proto::DriverTaskEvent& pb);

// --- Resource usage ------------------------------------------------------------

// Only values named in Measured travel, in Measured order; names without a
// wire field ("Swap") are skipped. cpu and memory are always present.
proto::TaskResourceUsage ResourceUsageToProto(const structs::ResourceUsage& usage);
// Sets the values named by measured_fields and lists their names.
std::shared_ptr<structs::ResourceUsage> ResourceUsageFromProto(const proto::TaskResourceUsage& pb);

// id is left empty.
common::Result<proto::TaskStats> TaskStatsToProto(const structs::TaskResourceUsage& usage);
common::Result<std::shared_ptr<structs::TaskResourceUsage>> TaskStatsFromProto(
    const proto::TaskStats& pb);

}  // namespace drivers
