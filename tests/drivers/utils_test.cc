// Conversions between the driver records and the driver service messages.

#include "plugins/drivers/utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/wire_conversions.h"

namespace drivers {
namespace {

// The host's half, to read back what the plugin's half wrote.
using support::CapabilitiesFromProto;
using support::DurationToProto;
using support::ExitResultFromProto;
using support::FingerprintFromProto;
using support::FSIsolationFromProto;
using support::HealthStateFromProto;
using support::ResourceUsageFromProto;
using support::TaskEventFromProto;
using support::TaskStatsFromProto;
using support::TaskStatusFromProto;
using support::TimeFromProto;
using support::UnixNanosFromProto;

constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

// Sets both fields raw with no normalising, so malformed pairs such as 1s with -1ns reach the
// conversion exactly as the table spells them.
google::protobuf::Duration MakeDuration(int64_t s, int32_t n) {
  google::protobuf::Duration d;
  d.set_seconds(s);
  d.set_nanos(n);
  return d;
}

// One row of the duration table. A row with ok set is judged by want, any other by message, so the
// unused column just holds 0 or an empty string.
struct DurationCase {
  int64_t seconds;
  int32_t nanos;
  bool ok;
  int64_t want;         // when ok
  const char* message;  // text the error contains when not ok
};

// Pins the order of the checks as well as the limits. A count of 315576000000 seconds passes the
// range check on seconds and fails only on the 64-bit nanosecond limit, while one second more is
// refused as "seconds out of range". Both signs are covered, since the negative limit reaches one
// nanosecond further than the positive one.
TEST(DriversDurationFromProtoTest, Table) {
  // The largest count, 9223372036854775807 ns, splits into 9223372036 s and 854775807 ns, so
  // 854775808 ns is the first value that no longer fits. On the negative side 854775808 still fits
  // and 854775809 does not.
  const DurationCase cases[] = {
      {0, 0, true, 0, ""},
      {1, 5, true, 1000000005, ""},
      {-1, -5, true, -1000000005, ""},
      {0, 999999999, true, 999999999, ""},
      {0, -999999999, true, -999999999, ""},
      {9223372036, 854775807, true, kMax64, ""},
      {-9223372036, -854775808, true, kMin64, ""},
      {9223372036, 854775808, false, 0, "out of range for a 64-bit nanosecond count"},
      {-9223372036, -854775809, false, 0, "out of range for a 64-bit nanosecond count"},
      {315576000000, 0, false, 0, "out of range for a 64-bit nanosecond count"},
      {315576000001, 0, false, 0, "seconds out of range"},
      {-315576000001, 0, false, 0, "seconds out of range"},
      {0, 1000000000, false, 0, "nanos out of range"},
      {0, -1000000000, false, 0, "nanos out of range"},
      {1, -1, false, 0, "different signs"},
      {-1, 1, false, 0, "different signs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << "s " << c.nanos << "ns");
    google::protobuf::Duration d = MakeDuration(c.seconds, c.nanos);
    common::Result<Duration> got = DurationFromProto(&d);
    // ASSERT rather than EXPECT, because the branches below read either the value or the error and
    // must not run on the wrong one.
    ASSERT_EQ(got.ok(), c.ok) << got.error().message();
    if (c.ok) {
      // The count is in nanoseconds: the row with 1 s and 5 ns has to give 1000000005.
      EXPECT_EQ(got->count(), c.want);
      // And back again.
      google::protobuf::Duration back = DurationToProto(*got);
      // Seconds and nanos are compared separately so that the split is checked too. For
      // -1000000005 it must give -1 and -5, both with the sign of the whole, and not -2 with a
      // positive remainder as a timestamp would.
      EXPECT_EQ(back.seconds(), c.seconds);
      EXPECT_EQ(back.nanos(), c.nanos);
    } else {
      EXPECT_NE(got.error().message().find(c.message), std::string::npos) << got.error().message();
      // The text shows the offending message.
      EXPECT_NE(got.error().message().find("seconds:" + std::to_string(c.seconds)),
                std::string::npos)
          << got.error().message();
    }
  }
}

TEST(DriversDurationFromProtoTest, AbsentMessageFails) {
  common::Result<Duration> got = DurationFromProto(nullptr);
  ASSERT_FALSE(got.ok());
  // Compares the whole text, unlike the table above, which looks for a fragment.
  EXPECT_EQ(got.error().message(), "duration: nil Duration");
}

// One row of the time table. The time field is the model value, while seconds and nanos are the
// expected wire values, counted from 1970.
struct TimeCase {
  common::Time time;
  bool ok;
  int64_t seconds;
  int32_t nanos;
  const char* message;
};

// Fills the fields directly and skips the shift that FromUnix makes. The model counts seconds from
// the start of year 1, so 0 here is -62135596800 on the wire, and -1 already lies before the first
// allowed instant. It also allows nanos that are out of range.
common::Time Internal(int64_t seconds, int32_t nanos) {
  common::Time t;
  t.seconds = seconds;
  t.nanos = nanos;
  return t;
}

// Checks that the accepted span runs from the start of year 1 to the last nanosecond of year 9999,
// and that the error names the bound that was crossed.
TEST(DriversTimeToProtoTest, Table) {
  // The kMin64 row guards the arithmetic: taking 62135596800 from it in 64 bits would overflow,
  // yet the result must still be reported as before year 1. The nanos rows use an ordinary second,
  // so only the fraction can cause the failure.
  const TimeCase cases[] = {
      {common::Time(), true, -62135596800LL, 0, ""},
      {common::Time::FromUnix(0, 0), true, 0, 0, ""},
      {common::Time::FromUnix(1700000000, 123456789), true, 1700000000, 123456789, ""},
      {common::Time::FromUnix(-1, 999999999), true, -1, 999999999, ""},
      {common::Time::FromUnix(253402300799LL, 999999999), true, 253402300799LL, 999999999, ""},
      {common::Time::FromUnix(253402300800LL, 0), false, 0, 0, "10000-01-01T00:00:00Z"},
      {Internal(-1, 999999999), false, 0, 0, "0001-01-01T00:00:00Z"},
      {Internal(kMin64, 0), false, 0, 0, "0001-01-01T00:00:00Z"},
      {Internal(kMax64, 0), false, 0, 0, "10000-01-01T00:00:00Z"},
      {Internal(5, 1000000000), false, 0, 0, "nanos"},
      {Internal(5, -1), false, 0, 0, "nanos"},
  };
  for (const auto& c : cases) {
    // The trace shows the model's own seconds, which differ from the Unix seconds in the row by
    // 62135596800.
    SCOPED_TRACE(testing::Message() << c.time.seconds << "s " << c.time.nanos << "ns");
    common::Result<google::protobuf::Timestamp> got = TimeToProto(c.time);
    ASSERT_EQ(got.ok(), c.ok) << got.error().message();
    if (c.ok) {
      EXPECT_EQ(got->seconds(), c.seconds);
      EXPECT_EQ(got->nanos(), c.nanos);
      common::Result<common::Time> back = TimeFromProto(&*got);
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_TRUE(back->Equal(c.time));
      // The zero time means "not set", so it has to survive the trip as zero and not merely as an
      // equal-looking date.
      EXPECT_EQ(back->IsZero(), c.time.IsZero());
    } else {
      EXPECT_NE(got.error().message().find(c.message), std::string::npos) << got.error().message();
    }
  }
}

// The same limits in the other direction, on Unix seconds. Here the kMax64 row is the delicate
// one: adding the year 1 offset before checking the range would overflow.
TEST(DriversTimeFromProtoTest, RejectsOutOfRangeAndAbsent) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    const char* message;
  };
  const Case cases[] = {
      {-62135596801LL, 0, "0001-01-01T00:00:00Z"},
      {253402300800LL, 0, "10000-01-01T00:00:00Z"},
      {kMax64, 0, "10000-01-01T00:00:00Z"},
      {kMin64, 0, "0001-01-01T00:00:00Z"},
      {0, -1, "nanos"},
      {0, 1000000000, "nanos"},
  };
  // No trace is set in this loop, so the first assertion prints the seconds to identify the row.
  for (const auto& c : cases) {
    google::protobuf::Timestamp ts;
    ts.set_seconds(c.seconds);
    ts.set_nanos(c.nanos);
    common::Result<common::Time> got = TimeFromProto(&ts);
    ASSERT_FALSE(got.ok()) << c.seconds;
    EXPECT_NE(got.error().message().find(c.message), std::string::npos) << got.error().message();
  }
  EXPECT_FALSE(TimeFromProto(nullptr).ok());
}

// Converts a signed nanosecond count to a timestamp, whose nanos are never negative, so seconds
// must round down and not toward zero. For -1 ns that gives second -1 plus 999999999 ns.
TEST(DriversUnixNanosTest, SampleTimestamps) {
  struct Case {
    int64_t nanos;
    int64_t seconds;
    int32_t frac;
  };
  // For kMin64 the seconds round down to -9223372037 and the remainder is 1000000000 - 854775808 =
  // 145224192. On the way back, -9223372037 times 1000000000 is itself below the 64-bit minimum,
  // although the final sum fits, so the reverse conversion cannot simply multiply and then add.
  const Case cases[] = {
      {0, 0, 0},
      {2250000000LL, 2, 250000000},
      {-1, -1, 999999999},
      {-1000000000LL, -1, 0},
      {kMax64, 9223372036LL, 854775807},
      {kMin64, -9223372037LL, 145224192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nanos);
    common::Result<google::protobuf::Timestamp> ts = UnixNanosToProto(c.nanos);
    ASSERT_TRUE(ts.ok()) << ts.error().message();
    EXPECT_EQ(ts->seconds(), c.seconds);
    EXPECT_EQ(ts->nanos(), c.frac);
    common::Result<int64_t> back = UnixNanosFromProto(&*ts);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c.nanos);
  }
  // The last second of year 9999 is a valid timestamp, but about 2.5e20 ns is far beyond the
  // 64-bit limit of about 9.2e18, so this direction can fail where the other cannot for the rows
  // above.
  google::protobuf::Timestamp far;
  far.set_seconds(253402300799LL);
  EXPECT_FALSE(UnixNanosFromProto(&far).ok());
}

TEST(DriversEnumTablesTest, TaskState) {
  // Names match by exact spelling and case. Anything else, the empty name included, is sent as
  // UNKNOWN and is not an error.
  const std::pair<std::string, proto::TaskState> to_wire[] = {
      {"unknown", proto::UNKNOWN}, {"running", proto::RUNNING}, {"exited", proto::EXITED},
      {"", proto::UNKNOWN},        {"Running", proto::UNKNOWN}, {"dead", proto::UNKNOWN},
  };
  for (const auto& [model, wire] : to_wire) EXPECT_EQ(TaskStateToProto(model), wire) << model;
  // The two directions are not mirror images: an unlisted number becomes an empty name, not
  // "unknown". Only the number 0 gives "unknown".
  const std::pair<int, std::string> from_wire[] = {
      {0, "unknown"}, {1, "running"}, {2, "exited"}, {3, ""}, {-1, ""}, {1000, ""},
  };
  for (const auto& [wire, model] : from_wire) EXPECT_EQ(TaskStateFromProto(wire), model) << wire;
}

TEST(DriversEnumTablesTest, FSIsolationAndHealth) {
  // Unlisted names fall back to 0, which is also the number of "none", so a misspelt isolation
  // mode arrives at the other side as "none".
  const std::pair<std::string, int> iso[] = {
      {"none", 0}, {"chroot", 1}, {"image", 2}, {"", 0}, {"IMAGE", 0}, {"other", 0},
  };
  for (const auto& [model, wire] : iso) EXPECT_EQ(FSIsolationToProto(model), wire) << model;
  EXPECT_EQ(FSIsolationFromProto(0), "none");
  EXPECT_EQ(FSIsolationFromProto(1), "chroot");
  EXPECT_EQ(FSIsolationFromProto(2), "image");
  // A number outside the table gives the empty name, so the reader can tell it from a real "none".
  EXPECT_EQ(FSIsolationFromProto(7), "");

  // Follows the same rule as the isolation table: an unlisted name is sent as 0 and reads back as
  // "undetected".
  const std::pair<std::string, int> health[] = {
      {"undetected", 0}, {"unhealthy", 1}, {"healthy", 2}, {"", 0}, {"ok", 0},
  };
  for (const auto& [model, wire] : health) EXPECT_EQ(HealthStateToProto(model), wire) << model;
  EXPECT_EQ(HealthStateFromProto(0), "undetected");
  EXPECT_EQ(HealthStateFromProto(1), "unhealthy");
  EXPECT_EQ(HealthStateFromProto(2), "healthy");
  EXPECT_EQ(HealthStateFromProto(-3), "");
}

// Every stat field holds a distinct non-zero value, so a value that leaks
// onto the wire without being measured shows.
structs::ResourceUsage FullUsage(std::vector<std::string> cpu_measured,
                                 std::vector<std::string> mem_measured) {
  // The fractions are all halves, which binary floating point holds exactly, so the tests can
  // compare them with plain equality.
  structs::ResourceUsage u;
  u.CpuStats = std::make_shared<structs::CpuStats>();
  u.CpuStats->SystemMode = 1.5;
  u.CpuStats->UserMode = 2.5;
  u.CpuStats->TotalTicks = 3.5;
  u.CpuStats->ThrottledPeriods = 4;
  u.CpuStats->ThrottledTime = 5;
  u.CpuStats->Percent = 6.5;
  // The name lists are taken by value and moved in. They decide what is sent, while the numbers
  // stay the same whatever the lists say.
  u.CpuStats->Measured = std::move(cpu_measured);
  u.MemoryStats = std::make_shared<structs::MemoryStats>();
  u.MemoryStats->RSS = 11;
  u.MemoryStats->Cache = 12;
  u.MemoryStats->Swap = 13;
  u.MemoryStats->Usage = 14;
  u.MemoryStats->MaxUsage = 15;
  u.MemoryStats->KernelUsage = 16;
  u.MemoryStats->KernelMaxUsage = 17;
  u.MemoryStats->Measured = std::move(mem_measured);
  return u;
}

// A value is sent only if its name is in the matching Measured list. Since FullUsage fills every
// number, a zero on the wire proves that the value was held back.
TEST(DriversResourceUsageTest, OnlyMeasuredValuesTravel) {
  struct Case {
    const char* name;
    std::vector<std::string> cpu;
    std::vector<std::string> mem;
    // The expected field numbers follow the order of the Measured list and are not sorted. Each
    // number is also the index of that value in the want arrays below, so 5 stands for percent in
    // the cpu row and usage in the memory row.
    std::vector<int> want_cpu_fields;
    std::vector<int> want_mem_fields;
    // system, user, total, throttled periods, throttled time, percent
    double want_cpu[6];
    // rss, cache, max usage, kernel usage, kernel max usage, usage
    uint64_t want_mem[6];
  };
  // "Swap" has no wire counterpart: the first case lists six memory names and expects five
  // numbers. In the last case "Bogus" and the lower-case "usage" are dropped as well, but repeats
  // are kept, so "Percent" given twice yields 5, 5.
  const Case cases[] = {
      {"lxc driver's set",
       {"System Mode", "User Mode", "Percent"},
       {"RSS", "Cache", "Swap", "Max Usage", "Kernel Usage", "Kernel Max Usage"},
       {0, 1, 5},
       {0, 1, 2, 3, 4},
       {1.5, 2.5, 0, 0, 0, 6.5},
       {11, 12, 15, 16, 17, 0}},
      {"nothing measured", {}, {}, {}, {}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
      {"everything, in another order",
       {"Percent", "Throttled Time", "Throttled Periods", "Total Ticks", "User Mode",
        "System Mode"},
       {"Usage", "Kernel Max Usage", "Kernel Usage", "Max Usage", "Cache", "RSS"},
       {5, 4, 3, 2, 1, 0},
       {5, 4, 3, 2, 1, 0},
       {1.5, 2.5, 3.5, 4, 5, 6.5},
       {11, 12, 15, 16, 17, 14}},
      {"unknown and repeated names",
       {"Percent", "Percent", "Bogus"},
       {"Swap", "usage", "RSS", "RSS"},
       {5, 5},
       {0, 0},
       {0, 0, 0, 0, 0, 6.5},
       {11, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proto::TaskResourceUsage pb = ResourceUsageToProto(FullUsage(c.cpu, c.mem));
    // Both parts must be present even in the case where nothing was measured; the empty lists
    // carry that fact, not a missing message.
    ASSERT_TRUE(pb.has_cpu());
    ASSERT_TRUE(pb.has_memory());
    EXPECT_EQ(
        std::vector<int>(pb.cpu().measured_fields().begin(), pb.cpu().measured_fields().end()),
        c.want_cpu_fields);
    EXPECT_EQ(std::vector<int>(pb.memory().measured_fields().begin(),
                               pb.memory().measured_fields().end()),
              c.want_mem_fields);
    EXPECT_EQ(pb.cpu().system_mode(), c.want_cpu[0]);
    EXPECT_EQ(pb.cpu().user_mode(), c.want_cpu[1]);
    EXPECT_EQ(pb.cpu().total_ticks(), c.want_cpu[2]);
    // The cast is needed because the expected values share one array of double with the fractional
    // ones; 4 and 5 are exact there.
    EXPECT_EQ(static_cast<double>(pb.cpu().throttled_periods()), c.want_cpu[3]);
    EXPECT_EQ(static_cast<double>(pb.cpu().throttled_time()), c.want_cpu[4]);
    EXPECT_EQ(pb.cpu().percent(), c.want_cpu[5]);
    EXPECT_EQ(pb.memory().rss(), c.want_mem[0]);
    EXPECT_EQ(pb.memory().cache(), c.want_mem[1]);
    EXPECT_EQ(pb.memory().max_usage(), c.want_mem[2]);
    EXPECT_EQ(pb.memory().kernel_usage(), c.want_mem[3]);
    EXPECT_EQ(pb.memory().kernel_max_usage(), c.want_mem[4]);
    EXPECT_EQ(pb.memory().usage(), c.want_mem[5]);
  }
}

// The measured names are rebuilt from the wire numbers in their sent order. "Swap" was dropped on
// the way out, so it is gone from the names and its value reads back as 0 instead of 13.
TEST(DriversResourceUsageTest, WireBackToModelKeepsMeasuredNames) {
  proto::TaskResourceUsage pb = ResourceUsageToProto(
      FullUsage({"User Mode", "Throttled Time"}, {"Usage", "Kernel Usage", "Swap"}));
  std::shared_ptr<structs::ResourceUsage> back = ResourceUsageFromProto(pb);
  ASSERT_TRUE(back->CpuStats && back->MemoryStats);
  EXPECT_EQ(back->CpuStats->Measured, (std::vector<std::string>{"User Mode", "Throttled Time"}));
  EXPECT_EQ(back->CpuStats->UserMode, 2.5);
  EXPECT_EQ(back->CpuStats->ThrottledTime, 5u);
  EXPECT_EQ(back->CpuStats->SystemMode, 0);
  EXPECT_EQ(back->MemoryStats->Measured, (std::vector<std::string>{"Usage", "Kernel Usage"}));
  EXPECT_EQ(back->MemoryStats->Usage, 14u);
  EXPECT_EQ(back->MemoryStats->KernelUsage, 16u);
  EXPECT_EQ(back->MemoryStats->Swap, 0u);
}

// Covers the sample time, the total usage and the usage by process together. The total and the
// process measure different values, so a mix-up between them would show.
TEST(DriversTaskStatsTest, SampleWithPids) {
  structs::TaskResourceUsage sample;
  sample.Timestamp = 2250000000LL;
  sample.ResourceUsage = std::make_shared<structs::ResourceUsage>(FullUsage({"Percent"}, {"RSS"}));
  sample.Pids["42"] = std::make_shared<structs::ResourceUsage>(FullUsage({}, {"Cache"}));
  common::Result<proto::TaskStats> pb = TaskStatsToProto(sample);
  ASSERT_TRUE(pb.ok()) << pb.error().message();
  // The sample holds no task id, so the conversion leaves the id empty.
  EXPECT_EQ(pb->id(), "");
  // 2250000000 ns splits into 2 s and 250000000 ns.
  EXPECT_EQ(pb->timestamp().seconds(), 2);
  EXPECT_EQ(pb->timestamp().nanos(), 250000000);
  EXPECT_EQ(pb->agg_resource_usage().cpu().percent(), 6.5);
  EXPECT_EQ(pb->agg_resource_usage().memory().rss(), 11u);
  // Must stop the test if the key is missing, because at() on a protobuf map aborts the whole
  // process in that case.
  ASSERT_EQ(pb->resource_usage_by_pid().count("42"), 1u);
  EXPECT_EQ(pb->resource_usage_by_pid().at("42").memory().cache(), 12u);
  // FullUsage set RSS to 11 here too, but only "Cache" was named as measured, so the rule also
  // holds for usage by process.
  EXPECT_EQ(pb->resource_usage_by_pid().at("42").memory().rss(), 0u);

  common::Result<std::shared_ptr<structs::TaskResourceUsage>> back = TaskStatsFromProto(*pb);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ((*back)->Timestamp, 2250000000LL);
  ASSERT_EQ((*back)->Pids.count("42"), 1u);
  EXPECT_EQ((*back)->Pids.at("42")->MemoryStats->Cache, 12u);
}

// Model integers are 64 bits wide and the wire fields 32. The conversion keeps the low half and
// reports no error, whether or not the value fits.
TEST(DriversNarrowingTest, LowThirtyTwoBitsAreSent) {
  struct Case {
    int64_t model;
    int32_t wire;
  };
  // (1 << 32) + 5 loses its high half and leaves 5. 0xFFFFFFFF and kMax64 both have 32 low bits
  // set, which reads as -1, and 0x80000000 keeps only the sign bit, giving the smallest 32-bit
  // value.
  const Case cases[] = {
      {137, 137},
      {-1, -1},
      {(int64_t{1} << 32) + 5, 5},
      {int64_t{0xFFFFFFFF}, -1},
      {int64_t{0x80000000}, std::numeric_limits<int32_t>::min()},
      {kMax64, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    ExitResult r;
    r.ExitCode = c.model;
    r.Signal = c.model;
    proto::ExitResult er = ExitResultToProto(&r);
    EXPECT_EQ(er.exit_code(), c.wire);
    EXPECT_EQ(er.signal(), c.wire);

    DriverNetwork net;
    net.PortMap["http"] = c.model;
    EXPECT_EQ(NetworkOverrideToProto(net).port_map().at("http"), c.wire);

    Resources res;
    res.TarvoResources = std::make_shared<AllocatedTaskResources>();
    auto nr = std::make_shared<NetworkResource>();
    nr->MBits = c.model;
    // The same number goes into both port lists, each under its own label, so each list is checked
    // for narrowing on its own.
    nr->ReservedPorts.push_back(Port{"r", c.model});
    nr->DynamicPorts.push_back(Port{"d", c.model});
    res.TarvoResources->Networks.push_back(nr);
    proto::Resources pr = ResourcesToProto(res);
    ASSERT_EQ(pr.allocated_resources().networks_size(), 1);
    EXPECT_EQ(pr.allocated_resources().networks(0).mbits(), c.wire);
    EXPECT_EQ(pr.allocated_resources().networks(0).reserved_ports(0).value(), c.wire);
    EXPECT_EQ(pr.allocated_resources().networks(0).dynamic_ports(0).value(), c.wire);
  }
  TaskHandle h;
  // A negative version passes through unchanged; it is not clamped or refused.
  h.Version = -7;
  EXPECT_EQ(TaskHandleToProto(h).version(), -7);
}

// The plugin's half turns an absent result into a message of zeros, while the host's half keeps an
// absent message absent. An absent result therefore looks like exit code 0 once it has been sent.
TEST(DriversExitResultTest, AbsentGivesZeros) {
  proto::ExitResult er = ExitResultToProto(nullptr);
  EXPECT_EQ(er.exit_code(), 0);
  EXPECT_EQ(er.signal(), 0);
  EXPECT_FALSE(er.oom_killed());
  EXPECT_EQ(ExitResultFromProto(nullptr), nullptr);
}

// Builds a task description with nearly every part filled, for the tests that need a complete
// record. Repeated parts such as ports and mounts have two entries where order matters, and each
// call returns a fresh object that the caller may change.
std::shared_ptr<TaskConfig> FullTaskConfig() {
  auto cfg = std::make_shared<TaskConfig>();
  cfg->ID = "t1";
  cfg->JobName = "job";
  cfg->TaskGroupName = "group";
  cfg->Name = "web";
  cfg->Env = {{"A", "1"}, {"B", "2"}};
  cfg->DeviceEnv = {{"DEV", "x"}};
  cfg->Resources = std::make_shared<Resources>();
  cfg->Resources->TarvoResources = std::make_shared<AllocatedTaskResources>();
  cfg->Resources->TarvoResources->Cpu.CpuShares = 500;
  cfg->Resources->TarvoResources->Memory.MemoryMB = 256;
  auto net = std::make_shared<NetworkResource>();
  net->Device = "eth0";
  net->CIDR = "10.0.0.0/8";
  net->IP = "10.0.0.1";
  net->MBits = 100;
  net->ReservedPorts = {{"ssh", 22}, {"http", 80}};
  net->DynamicPorts = {{"dyn", 20000}};
  cfg->Resources->TarvoResources->Networks.push_back(net);
  // The Linux limits sit beside the allocated amounts and are converted separately. The two agree
  // here: 256 MB is 268435456 bytes.
  cfg->Resources->LinuxResources = std::make_shared<LinuxResources>();
  auto& l = *cfg->Resources->LinuxResources;
  l.CPUPeriod = 100000;
  l.CPUQuota = 50000;
  l.CPUShares = 1024;
  l.MemoryLimitBytes = 268435456;
  l.OOMScoreAdj = -10;
  l.CpusetCPUs = "0-3";
  l.CpusetMems = "0";
  l.PercentTicks = 0.25;
  auto dev = std::make_shared<DeviceConfig>();
  dev->TaskPath = "/dev/fuse";
  dev->HostPath = "/dev/fuse";
  dev->Permissions = "rwm";
  cfg->Devices.push_back(dev);
  auto m1 = std::make_shared<MountConfig>();
  m1->TaskPath = "/data";
  m1->HostPath = "/srv/data";
  m1->Readonly = true;
  // Readonly is left unset on this mount and set on the first, so the pair covers both cases.
  auto m2 = std::make_shared<MountConfig>();
  m2->TaskPath = "/scratch";
  m2->HostPath = "/srv/scratch";
  cfg->Mounts = {m1, m2};
  cfg->User = "nobody";
  cfg->AllocDir = "/var/alloc/a1";
  cfg->StdoutPath = "/var/alloc/a1/alloc/logs/web.stdout.0";
  cfg->StderrPath = "/var/alloc/a1/alloc/logs/web.stderr.0";
  cfg->AllocID = "a1";
  // The literal is split after \xa7 because a hex escape takes in every hex digit that follows,
  // and the "b" of "busybox" would become part of it. The length is 1 + 1 + 8 + 1 + 7 = 18 bytes.
  cfg->setRawDriverConfig(
      std::string("\x81\xa8template\xa7"
                  "busybox",
                  18));
  return cfg;
}

// Sends a full record to the wire and back, then compares the encodings of both. The single checks
// after that make a failure easier to place.
TEST(DriversTaskConfigTest, RoundTripKeepsEveryField) {
  std::shared_ptr<TaskConfig> cfg = FullTaskConfig();
  proto::TaskConfig pb = TaskConfigToProto(cfg.get());
  EXPECT_EQ(pb.id(), "t1");
  // The driver's own config travels as raw bytes and must arrive byte for byte; this conversion
  // does not interpret it.
  EXPECT_EQ(pb.msgpack_driver_config(), cfg->rawDriverConfig());
  EXPECT_EQ(pb.resources().allocated_resources().memory().memory_mb(), 256);
  EXPECT_EQ(pb.resources().linux_resources().percentticks(), 0.25);
  std::shared_ptr<TaskConfig> back = TaskConfigFromProto(&pb);
  // The codec's field lists name every field, so comparing encodings
  // compares the whole records.
  std::string want, got;
  // The encoder returns an error value that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(base::MsgPackEncode(&want, *cfg));
  ASSERT_FALSE(base::MsgPackEncode(&got, *back));
  EXPECT_EQ(got, want);
  EXPECT_EQ(back->rawDriverConfig(), cfg->rawDriverConfig());
  // The sizes are asserted first because the lines after them index into the vectors.
  ASSERT_EQ(back->Mounts.size(), 2u);
  EXPECT_TRUE(back->Mounts[0]->Readonly);
  EXPECT_EQ(back->Mounts[1]->TaskPath, "/scratch");
  ASSERT_EQ(back->Resources->TarvoResources->Networks.size(), 1u);
  EXPECT_EQ(back->Resources->TarvoResources->Networks[0]->ReservedPorts[1].Label, "http");
  EXPECT_EQ(back->Resources->LinuxResources->OOMScoreAdj, -10);
}

// Fixes what each level gives when it is absent, in both directions. The two are not symmetric: a
// model without resources sends none, yet a message without resources reads back as a record whose
// parts are null. Callers must therefore check the parts as well as the record.
TEST(DriversTaskConfigTest, AbsentParts) {
  // An absent message: an empty record with no resources.
  std::shared_ptr<TaskConfig> none = TaskConfigFromProto(nullptr);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->Resources, nullptr);
  EXPECT_EQ(none->ID, "");

  // A message without resources still gives a resources record, both parts
  // absent.
  proto::TaskConfig pb;
  pb.set_id("x");
  std::shared_ptr<TaskConfig> bare = TaskConfigFromProto(&pb);
  ASSERT_NE(bare->Resources, nullptr);
  EXPECT_EQ(bare->Resources->TarvoResources, nullptr);
  EXPECT_EQ(bare->Resources->LinuxResources, nullptr);
  EXPECT_TRUE(bare->Devices.empty());
  EXPECT_TRUE(bare->Mounts.empty());

  // Allocated resources with only cpu: memory stays zero.
  pb.mutable_resources()->mutable_allocated_resources()->mutable_cpu()->set_cpu_shares(7);
  std::shared_ptr<TaskConfig> cpu_only = TaskConfigFromProto(&pb);
  ASSERT_NE(cpu_only->Resources->TarvoResources, nullptr);
  EXPECT_EQ(cpu_only->Resources->TarvoResources->Cpu.CpuShares, 7);
  EXPECT_EQ(cpu_only->Resources->TarvoResources->Memory.MemoryMB, 0);
  EXPECT_EQ(cpu_only->Resources->LinuxResources, nullptr);

  // Model to wire: absent resources stay absent; allocated resources always
  // carry cpu and memory; linux resources only when present.
  TaskConfig model;
  EXPECT_FALSE(TaskConfigToProto(&model).has_resources());
  model.Resources = std::make_shared<Resources>();
  model.Resources->TarvoResources = std::make_shared<AllocatedTaskResources>();
  proto::TaskConfig wire = TaskConfigToProto(&model);
  ASSERT_TRUE(wire.has_resources());
  ASSERT_TRUE(wire.resources().has_allocated_resources());
  // Cpu and memory were never touched in the model, so they are sent as present messages that hold
  // zeros.
  EXPECT_TRUE(wire.resources().allocated_resources().has_cpu());
  EXPECT_TRUE(wire.resources().allocated_resources().has_memory());
  EXPECT_FALSE(wire.resources().has_linux_resources());
}

// Separates two kinds of absence: no handle message gives a null Config, while a handle message
// without a config gives an empty Config. State and raw driver bytes are checked alongside.
TEST(DriversTaskHandleTest, Conversions) {
  std::shared_ptr<TaskHandle> empty = TaskHandleFromProto(nullptr);
  EXPECT_EQ(empty->Version, 0);
  EXPECT_EQ(empty->Config, nullptr);
  EXPECT_EQ(empty->State, "");
  EXPECT_EQ(empty->DriverState, "");

  // A handle without config still carries a config message.
  TaskHandle no_config;
  no_config.Version = 1;
  proto::TaskHandle pb = TaskHandleToProto(no_config);
  EXPECT_TRUE(pb.has_config());
  // The state was left empty, which the state table maps to UNKNOWN.
  EXPECT_EQ(pb.state(), proto::UNKNOWN);

  TaskHandle h;
  h.Version = 1;
  h.Config = FullTaskConfig();
  h.State = "exited";
  // The length is given because the first byte is zero; built from the bare literal, the string
  // would end there and be empty.
  h.DriverState = std::string("\x00\x01\xff", 3);
  pb = TaskHandleToProto(h);
  EXPECT_EQ(pb.state(), proto::EXITED);
  std::shared_ptr<TaskHandle> back = TaskHandleFromProto(&pb);
  EXPECT_EQ(back->Version, 1);
  EXPECT_EQ(back->State, "exited");
  EXPECT_EQ(back->DriverState, h.DriverState);
  ASSERT_NE(back->Config, nullptr);
  EXPECT_EQ(back->Config->Name, "web");

  // A handle message without config gives an empty task description.
  proto::TaskHandle bare;
  // The number 9 names no state. A proto3 enum field can hold it all the same, and it must read
  // back as an empty state.
  bare.set_state(static_cast<proto::TaskState>(9));
  std::shared_ptr<TaskHandle> from_bare = TaskHandleFromProto(&bare);
  ASSERT_NE(from_bare->Config, nullptr);
  // Null resources show that the missing config was treated as an absent message and not as an
  // empty one, which would have produced a resources record.
  EXPECT_EQ(from_bare->Config->Resources, nullptr);
  EXPECT_EQ(from_bare->State, "");
}

// A running task has no completion time. The zero time is sent as a real timestamp, -62135596800
// s, and not left out, so the host can read it back as "not set".
TEST(DriversTaskStatusTest, RunningTaskCarriesUnsetCompletion) {
  TaskStatus st;
  st.ID = "t1";
  st.Name = "web";
  st.State = "running";
  st.StartedAt = common::Time::FromUnix(1700000000, 5);
  st.DriverAttributes = {{"pid", "4242"}};
  common::Result<proto::TaskStatus> pb = TaskStatusToProto(st);
  ASSERT_TRUE(pb.ok()) << pb.error().message();
  EXPECT_EQ(pb->state(), proto::RUNNING);
  EXPECT_EQ(pb->started_at().seconds(), 1700000000);
  EXPECT_EQ(pb->started_at().nanos(), 5);
  ASSERT_TRUE(pb->has_completed_at());
  EXPECT_EQ(pb->completed_at().seconds(), -62135596800LL);
  EXPECT_EQ(pb->completed_at().nanos(), 0);
  // The status was given no result, yet one is sent with zeros. An exit code of 0 therefore says
  // nothing by itself while the task is running.
  ASSERT_TRUE(pb->has_result());
  EXPECT_EQ(pb->result().exit_code(), 0);

  proto::TaskDriverStatus drv;
  (*drv.mutable_attributes())["pid"] = "4242";
  // The host's half takes the attributes and the network override from separate arguments, not
  // from the status message. Passing null for the override leaves NetworkOverride null.
  common::Result<std::shared_ptr<TaskStatus>> back = TaskStatusFromProto(*pb, &drv, nullptr);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE((*back)->CompletedAt.IsZero());
  EXPECT_TRUE((*back)->StartedAt.Equal(st.StartedAt));
  EXPECT_EQ((*back)->DriverAttributes.at("pid"), "4242");
  EXPECT_EQ((*back)->NetworkOverride, nullptr);

  // Five seconds before year 1 cannot be put on the wire, so the whole status fails to convert,
  // although its start time is still valid.
  st.CompletedAt = Internal(-5, 0);
  common::Result<proto::TaskStatus> bad = TaskStatusToProto(st);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("0001-01-01"), std::string::npos);
}

// Checks that an event keeps its ids, text and annotations, and that its error stays behind: Err
// is set here and reads back as ok.
TEST(DriversTaskEventTest, Conversions) {
  TaskEvent ev;
  ev.TaskID = "t1";
  ev.TaskName = "web";
  ev.AllocID = "a1";
  // Local() changes how the time is shown, not the instant, so the wire must still carry
  // 1700000000 s and 7 ns.
  ev.Timestamp = common::Time::FromUnix(1700000000, 7).Local();
  ev.Message = "started";
  ev.Annotations = {{"k", "v"}};
  ev.Err = common::Error::Msg("not sent");
  common::Result<proto::DriverTaskEvent> pb = TaskEventToProto(ev);
  ASSERT_TRUE(pb.ok()) << pb.error().message();
  EXPECT_EQ(pb->task_id(), "t1");
  EXPECT_EQ(pb->alloc_id(), "a1");
  EXPECT_EQ(pb->task_name(), "web");
  EXPECT_EQ(pb->timestamp().seconds(), 1700000000);
  EXPECT_EQ(pb->timestamp().nanos(), 7);
  EXPECT_EQ(pb->annotations().at("k"), "v");
  common::Result<std::shared_ptr<TaskEvent>> back = TaskEventFromProto(*pb);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)->Message, "started");
  // Equal is used because the zone is not part of a protobuf timestamp; only the instant can be
  // expected back.
  EXPECT_TRUE((*back)->Timestamp.Equal(ev.Timestamp));
  EXPECT_TRUE((*back)->Err.ok());
}

// Uses one boolean and one string attribute, so the conversion has to keep the type of each value.
// Err is set but the response is built without a failure.
TEST(DriversFingerprintTest, Conversions) {
  Fingerprint fp;
  fp.Attributes["driver.lxc"] = structs::NewBoolAttribute(true);
  fp.Attributes["driver.lxc.version"] = structs::NewStringAttribute("5.0.2");
  fp.Health = "healthy";
  fp.HealthDescription = "ready";
  fp.Err = common::Error::Msg("not sent");
  proto::FingerprintResponse pb = FingerprintToProto(fp);
  EXPECT_EQ(pb.health(), proto::FingerprintResponse::HEALTHY);
  EXPECT_EQ(pb.health_description(), "ready");
  // Asserted before the lookups below, since at() on a protobuf map aborts when a key is missing.
  ASSERT_EQ(pb.attributes().size(), 2u);
  EXPECT_TRUE(pb.attributes().at("driver.lxc").bool_val());
  EXPECT_EQ(pb.attributes().at("driver.lxc.version").string_val(), "5.0.2");
  std::shared_ptr<Fingerprint> back = FingerprintFromProto(pb);
  EXPECT_EQ(back->Health, "healthy");
  ASSERT_EQ(back->Attributes.count("driver.lxc.version"), 1u);
  EXPECT_EQ(back->Attributes.at("driver.lxc.version")->String, "5.0.2");
}

// The two flags get opposite values, so swapping them in the conversion would be noticed.
TEST(DriversCapabilitiesTest, Conversions) {
  Capabilities caps;
  caps.SendSignals = false;
  caps.Exec = true;
  caps.FSIsolation = "image";
  proto::DriverCapabilities pb = CapabilitiesToProto(caps);
  EXPECT_FALSE(pb.send_signals());
  EXPECT_TRUE(pb.exec());
  EXPECT_EQ(pb.fs_isolation(), proto::DriverCapabilities::IMAGE);
  Capabilities back = CapabilitiesFromProto(&pb);
  EXPECT_TRUE(back.Exec);
  EXPECT_EQ(back.FSIsolation, "image");
}

// The wire layout the host's copy of the schema expects.
TEST(DriversWireLayoutTest, FieldNumbers) {
  proto::MemoryUsage mem;
  mem.set_usage(10);
  // Added after usage was set, but it comes first in the bytes, because the serializer writes
  // fields by number and not in the order of the calls.
  mem.add_measured_fields(proto::MemoryUsage::USAGE);
  // Field 6 packed (tag 0x32, one byte, value 5), then field 7 varint 10.
  EXPECT_EQ(mem.SerializeAsString(), std::string("\x32\x01\x05\x38\x0a"));

  proto::AllocatedMemoryResources am;
  am.set_memory_mb(256);
  // Tag 0x10 is field 2 as a varint. 256 takes two bytes, low seven bits first: 0x80, then 0x02.
  EXPECT_EQ(am.SerializeAsString(), std::string("\x10\x80\x02"));

  proto::AllocatedTaskResources atr;
  atr.add_networks()->set_mbits(1);
  // Tag 0x2a is field 5 with a length of 2; inside it, tag 0x20 is field 4 as a varint with value
  // 1.
  EXPECT_EQ(atr.SerializeAsString(), std::string("\x2a\x02\x20\x01"));

  proto::CPUUsage cpu;
  cpu.add_measured_fields(proto::CPUUsage::PERCENT);
  cpu.add_measured_fields(proto::CPUUsage::SYSTEM_MODE);
  // The explicit length keeps the final zero byte, which would otherwise end the string.
  // SYSTEM_MODE is 0 and is still written, because elements of a repeated field are not dropped
  // for being the default.
  EXPECT_EQ(cpu.SerializeAsString(), std::string("\x3a\x02\x05\x00", 4));

  proto::LinuxResources lr;
  lr.set_percentticks(1.0);
  // Tag 0x41 is field 8 as a fixed 64-bit value, followed by the double 1.0 with its low byte
  // first. That makes nine bytes, and most are zero, so the length must be given.
  EXPECT_EQ(lr.SerializeAsString(), std::string("\x41\x00\x00\x00\x00\x00\x00\xf0\x3f", 9));
  // The generated accessor is all lower case, while the schema name keeps its capitals. Anything
  // that looks the field up by name depends on that spelling.
  EXPECT_NE(proto::LinuxResources::descriptor()->FindFieldByName("PercentTicks"), nullptr);
}

TEST(DriversWireLayoutTest, UnknownFieldsAreSkipped) {
  // A StopTaskRequest with task_id "t" and an extra field 99 (varint 1).
  const std::string bytes("\x0a\x01t\x98\x06\x01", 6);
  proto::StopTaskRequest req;
  // Parsing must succeed despite the extra field, so that a peer with a newer schema can add
  // fields without breaking this side.
  ASSERT_TRUE(req.ParseFromString(bytes));
  EXPECT_EQ(req.task_id(), "t");
}

// Checks the names and the method order through the descriptors. Renaming the package, moving the
// schema file or reordering methods fails here even if all the C++ still compiles.
TEST(DriversWireLayoutTest, ServiceNamesAndMethodOrder) {
  const google::protobuf::ServiceDescriptor* svc =
      proto::TaskConfig::descriptor()->file()->FindServiceByName("Driver");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->full_name(), "corvane.tarvo.plugins.drivers.proto.Driver");
  EXPECT_EQ(svc->file()->name(), "plugins/drivers/proto/driver.proto");
  const char* methods[] = {"TaskConfigSchema", "Capabilities", "Fingerprint", "RecoverTask",
                           "StartTask",        "WaitTask",     "StopTask",    "DestroyTask",
                           "InspectTask",      "TaskStats",    "TaskEvents",  "SignalTask",
                           "ExecTask"};
  // Must hold before the loop, which asks for methods by index up to 12.
  ASSERT_EQ(svc->method_count(), 13);
  for (int i = 0; i < 13; ++i) EXPECT_EQ(svc->method(i)->name(), methods[i]);
  // Whether a call streams is part of its contract: these three send a series of replies, while
  // WaitTask answers once.
  EXPECT_TRUE(svc->FindMethodByName("Fingerprint")->server_streaming());
  EXPECT_TRUE(svc->FindMethodByName("TaskStats")->server_streaming());
  EXPECT_TRUE(svc->FindMethodByName("TaskEvents")->server_streaming());
  EXPECT_FALSE(svc->FindMethodByName("WaitTask")->server_streaming());
  const google::protobuf::Descriptor* entry =
      proto::FingerprintResponse::descriptor()->FindNestedTypeByName("AttributesEntry");
  ASSERT_NE(entry, nullptr);
  // Protobuf generates this nested entry type for a map field, so finding it shows that attributes
  // is declared as a map.
  EXPECT_EQ(entry->full_name(),
            "corvane.tarvo.plugins.drivers.proto.FingerprintResponse.AttributesEntry");
}

}  // namespace
}  // namespace drivers
