// Conversions between the driver data model and the driver service's wire
// messages, in the directions the plugin needs: wire to model for what the
// host sends (task descriptions, handles, durations), model to wire for what
// the plugin answers. A task handle, with the task description inside it,
// travels both ways, so those two convert both ways.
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

// Unknown texts become NONE / UNDETECTED.
proto::DriverCapabilities::FSIsolation FSIsolationToProto(const FSIsolation& iso);
proto::FingerprintResponse::HealthState HealthStateToProto(const HealthState& health);

// --- Durations and timestamps -------------------------------------------------

// seconds * 10^9 + nanos. Fails for an absent message, seconds beyond
// +-315576000000, nanos beyond +-999999999, seconds and nanos of opposite
// signs, or a sum that does not fit 64 bits.
common::Result<Duration> DurationFromProto(const google::protobuf::Duration* d);

// The range of a wire timestamp: Unix seconds from 0001-01-01T00:00:00Z up
// to, not including, 10000-01-01T00:00:00Z, and nanos in [0, 10^9). The
// error text shows the offending instant.
common::Error CheckTimestamp(int64_t unix_seconds, int64_t nanos);

// Seconds since the Unix epoch and nanos in [0, 10^9). The unset time is
// 0001-01-01T00:00:00Z (seconds -62135596800). Times outside CheckTimestamp's
// range fail.
common::Result<google::protobuf::Timestamp> TimeToProto(const common::Time& t);

// Nanoseconds since the Unix epoch, as carried by resource usage samples.
common::Result<google::protobuf::Timestamp> UnixNanosToProto(int64_t unix_nanos);

// --- Task description and handle ----------------------------------------------

// An absent message gives an empty record with no Resources.
std::shared_ptr<TaskConfig> TaskConfigFromProto(const proto::TaskConfig* pb);
// A null config gives an empty message.
proto::TaskConfig TaskConfigToProto(const TaskConfig* cfg);

proto::Resources ResourcesToProto(const Resources& res);

// An absent message gives an empty handle (no config).
std::shared_ptr<TaskHandle> TaskHandleFromProto(const proto::TaskHandle* pb);
// config is always present in the message.
proto::TaskHandle TaskHandleToProto(const TaskHandle& handle);

// --- Driver answers ----------------------------------------------------------

proto::NetworkOverride NetworkOverrideToProto(const DriverNetwork& net);

// A null result gives an all-zero message.
proto::ExitResult ExitResultToProto(const ExitResult* result);

// DriverAttributes and NetworkOverride do not go into the status message.
common::Result<proto::TaskStatus> TaskStatusToProto(const TaskStatus& status);

proto::DriverCapabilities CapabilitiesToProto(const Capabilities& caps);

// The fingerprint's Err does not travel.
proto::FingerprintResponse FingerprintToProto(const Fingerprint& fp);

// The event's Err does not travel.
common::Result<proto::DriverTaskEvent> TaskEventToProto(const TaskEvent& event);

// --- Resource usage ------------------------------------------------------------

// Only values named in Measured travel, in Measured order; names without a
// wire field ("Swap") are skipped. cpu and memory are always present.
proto::TaskResourceUsage ResourceUsageToProto(const structs::ResourceUsage& usage);

// id is left empty.
common::Result<proto::TaskStats> TaskStatsToProto(const structs::TaskResourceUsage& usage);

}  // namespace drivers
