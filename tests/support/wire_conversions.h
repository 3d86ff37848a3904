// The host's half of the driver service's conversions: wire to model for
// what the plugin answers, and model to wire for the one value the host
// sends that the plugin only reads (a duration). Tests and fuzz targets pair
// them with the plugin's half in plugins/drivers/utils.h, so that a round
// trip shows whether what the plugin sends still means what it held.
//
// Every function is pure and may be called concurrently; model records come
// back as fresh shared_ptr objects that the caller owns. Time ranges are
// those of drivers::CheckTimestamp; failures are common::Result errors whose
// text names the fault.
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

namespace support {

namespace proto = ::corvane::tarvo::plugins::drivers::proto;

// Unknown wire values give the empty text.
drivers::FSIsolation FSIsolationFromProto(int iso);
drivers::HealthState HealthStateFromProto(int health);

// Truncating: seconds and nanos carry the same sign.
google::protobuf::Duration DurationToProto(drivers::Duration d);

// The result is in UTC. Fails for an absent message and outside the range.
common::Result<common::Time> TimeFromProto(const google::protobuf::Timestamp* ts);
// Nanoseconds since the Unix epoch; fails also when they do not fit 64 bits.
common::Result<int64_t> UnixNanosFromProto(const google::protobuf::Timestamp* ts);

// Null for an absent message.
std::shared_ptr<drivers::ExitResult> ExitResultFromProto(const proto::ExitResult* pb);

// Rebuilds a status from the three parts of an inspect answer; driver and
// net may be null (a null net gives no NetworkOverride).
common::Result<std::shared_ptr<drivers::TaskStatus>> TaskStatusFromProto(
    const proto::TaskStatus& pb, const proto::TaskDriverStatus* driver,
    const proto::NetworkOverride* net);

drivers::Capabilities CapabilitiesFromProto(const proto::DriverCapabilities* pb);
std::shared_ptr<drivers::Fingerprint> FingerprintFromProto(const proto::FingerprintResponse& pb);
common::Result<std::shared_ptr<drivers::TaskEvent>> TaskEventFromProto(
    const proto::DriverTaskEvent& pb);

// Sets the values named by measured_fields and lists their names, in wire
// order; cpu and memory records are always present.
std::shared_ptr<structs::ResourceUsage> ResourceUsageFromProto(const proto::TaskResourceUsage& pb);
common::Result<std::shared_ptr<structs::TaskResourceUsage>> TaskStatsFromProto(
    const proto::TaskStats& pb);

}  // namespace support
