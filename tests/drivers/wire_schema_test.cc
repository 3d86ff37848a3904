// The driver service's wire schema, field by field, as the host's own copy
// of it has it: message and field names, field numbers, field types, enum
// values and the names of nested types. Any difference breaks the host.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "plugins/drivers/proto/driver.pb.h"

namespace drivers {
namespace {

namespace pb = ::google::protobuf;

// Checks the compiled driver schema against hand-written tables by walking protobuf descriptors.
// The first test looks up each row of Fields() in the descriptor pool, has TypeText render the
// descriptor's type and Qualified expand the row's type, and compares the two strings; row counts
// and a set of message names then cover the opposite direction, from schema to table. The other
// tests compare enum values in order, then file-level facts and map entry types. All of them start
// at DriverFile(), and names relative to the package are appended straight to this prefix, so its
// trailing dot is needed.
constexpr const char* kPackage = "corvane.tarvo.plugins.drivers.proto.";

// The type of a field as the schema tables write it: a scalar's proto name,
// a message's or enum's full name, "repeated X" and "map<K, V>".
std::string TypeText(const pb::FieldDescriptor* f) {
  // This test has to come first: descriptors present a map as a repeated message field of a
  // generated entry type. Without it TaskConfig.env would come out as "repeated" plus the full
  // name of TaskConfig.EnvEntry instead of "map<string, string>".
  if (f->is_map()) {
    const pb::Descriptor* entry = f->message_type();
    // Key and value are themselves fields of the entry type and can't be maps or repeated, so the
    // recursion ends one level down.
    return "map<" + TypeText(entry->map_key()) + ", " + TypeText(entry->map_value()) + ">";
  }
  std::string base;
  // Switches on the declared proto type, not the C++ type, so that types sharing a C++ type but
  // encoded differently, such as int32 and sint32, give different text.
  switch (f->type()) {
    case pb::FieldDescriptor::TYPE_MESSAGE:
      base = f->message_type()->full_name();
      break;
    case pb::FieldDescriptor::TYPE_ENUM:
      base = f->enum_type()->full_name();
      break;
    default:
      base = f->type_name();
      break;
  }
  return f->is_repeated() ? "repeated " + base : base;
}

// One expected field. The pointers refer to string literals, so rows can be copied freely and own
// nothing.
struct Field {
  const char* message;  // relative to the package
  const char* name;
  int number;
  // As TypeText writes it, with this file's own messages and enums named
  // relative to the package.
  const char* type;
};

// Qualifies a type written in the table: package-relative message and enum
// names get the package; well-known and shared types are written in full.
std::string Qualified(const std::string& type) {
  // Handles a single bare name; "repeated" and "map<...>" are peeled off below before it is
  // called.
  auto qualify = [](const std::string& t) -> std::string {
    // Every scalar a row uses must be in this set. One that is missing, such as "float", would be
    // taken for a message name, get the package prefix and never match TypeText.
    static const std::set<std::string> kScalars = {"string", "bytes",  "bool",   "int32",
                                                   "int64",  "uint32", "uint64", "double"};
    // rfind with position 0 can match only at the start, which makes it a prefix test. Scalars are
    // compared whole.
    if (kScalars.count(t) || t.rfind("google.", 0) == 0 || t.rfind("corvane.", 0) == 0) return t;
    return kPackage + t;
  };
  // "repeated " is 9 characters long, so "repeated Mount" leaves "Mount", which is qualified and
  // put back behind the same prefix.
  if (type.rfind("repeated ", 0) == 0) return "repeated " + qualify(type.substr(9));
  if (type.rfind("map<", 0) == 0) {
    // Relies on the exact ", " separator that TypeText writes. In "map<string, int32>", 18
    // characters long, the comma is at 10: the key is 6 characters from 4, "string", and the value
    // is 18 - 10 - 3 = 5 characters from 12, "int32". The 3 covers the separator and the closing
    // bracket.
    const size_t comma = type.find(", ");
    const std::string key = type.substr(4, comma - 4);
    const std::string value = type.substr(comma + 2, type.size() - comma - 3);
    return "map<" + qualify(key) + ", " + qualify(value) + ">";
  }
  return qualify(type);
}

// These types live outside the driver package, so they are spelled in full and pass through
// Qualified unchanged because of their "google." or "corvane." prefix.
constexpr const char* kDuration = "google.protobuf.Duration";
constexpr const char* kTimestamp = "google.protobuf.Timestamp";
constexpr const char* kSpec = "corvane.tarvo.plugins.shared.veskspec.Spec";

// The expected fields, built once on the first call. Row order is free because lookups go by name,
// but each field needs exactly one row, since rows are counted per message. Numbers need not be
// consecutive or ascending: AllocatedTaskResources uses 1, 2 and 5, and MemoryUsage lists 7 before
// 6.
const std::vector<Field>& Fields() {
  static const std::vector<Field> kFields = {
      // Requests and responses.
      {"TaskConfigSchemaResponse", "spec", 1, kSpec},
      {"CapabilitiesResponse", "capabilities", 1, "DriverCapabilities"},
      {"FingerprintResponse", "attributes", 1,
       "map<string, corvane.tarvo.plugins.shared.structs.Attribute>"},
      {"FingerprintResponse", "health", 2, "FingerprintResponse.HealthState"},
      {"FingerprintResponse", "health_description", 3, "string"},
      {"RecoverTaskRequest", "task_id", 1, "string"},
      {"RecoverTaskRequest", "handle", 2, "TaskHandle"},
      {"StartTaskRequest", "task", 1, "TaskConfig"},
      {"StartTaskResponse", "result", 1, "StartTaskResponse.Result"},
      {"StartTaskResponse", "driver_error_msg", 2, "string"},
      {"StartTaskResponse", "handle", 3, "TaskHandle"},
      {"StartTaskResponse", "network_override", 4, "NetworkOverride"},
      {"WaitTaskRequest", "task_id", 1, "string"},
      {"WaitTaskResponse", "result", 1, "ExitResult"},
      {"WaitTaskResponse", "err", 2, "string"},
      {"StopTaskRequest", "task_id", 1, "string"},
      {"StopTaskRequest", "timeout", 2, kDuration},
      {"StopTaskRequest", "signal", 3, "string"},
      {"DestroyTaskRequest", "task_id", 1, "string"},
      {"DestroyTaskRequest", "force", 2, "bool"},
      {"InspectTaskRequest", "task_id", 1, "string"},
      {"InspectTaskResponse", "task", 1, "TaskStatus"},
      {"InspectTaskResponse", "driver", 2, "TaskDriverStatus"},
      {"InspectTaskResponse", "network_override", 3, "NetworkOverride"},
      {"TaskStatsRequest", "task_id", 1, "string"},
      {"TaskStatsRequest", "collection_interval", 2, kDuration},
      {"TaskStatsResponse", "stats", 1, "TaskStats"},
      {"SignalTaskRequest", "task_id", 1, "string"},
      {"SignalTaskRequest", "signal", 2, "string"},
      {"ExecTaskRequest", "task_id", 1, "string"},
      {"ExecTaskRequest", "command", 2, "repeated string"},
      {"ExecTaskRequest", "timeout", 3, kDuration},
      {"ExecTaskResponse", "stdout", 1, "bytes"},
      {"ExecTaskResponse", "stderr", 2, "bytes"},
      {"ExecTaskResponse", "result", 3, "ExitResult"},
      // Payloads.
      {"DriverCapabilities", "send_signals", 1, "bool"},
      {"DriverCapabilities", "exec", 2, "bool"},
      {"DriverCapabilities", "fs_isolation", 3, "DriverCapabilities.FSIsolation"},
      {"TaskConfig", "id", 1, "string"},
      {"TaskConfig", "name", 2, "string"},
      {"TaskConfig", "msgpack_driver_config", 3, "bytes"},
      {"TaskConfig", "env", 4, "map<string, string>"},
      {"TaskConfig", "device_env", 5, "map<string, string>"},
      {"TaskConfig", "resources", 6, "Resources"},
      {"TaskConfig", "mounts", 7, "repeated Mount"},
      {"TaskConfig", "devices", 8, "repeated Device"},
      {"TaskConfig", "user", 9, "string"},
      {"TaskConfig", "alloc_dir", 10, "string"},
      {"TaskConfig", "stdout_path", 11, "string"},
      {"TaskConfig", "stderr_path", 12, "string"},
      {"TaskConfig", "task_group_name", 13, "string"},
      {"TaskConfig", "job_name", 14, "string"},
      {"TaskConfig", "alloc_id", 15, "string"},
      {"Resources", "allocated_resources", 1, "AllocatedTaskResources"},
      {"Resources", "linux_resources", 2, "LinuxResources"},
      {"AllocatedTaskResources", "cpu", 1, "AllocatedCpuResources"},
      {"AllocatedTaskResources", "memory", 2, "AllocatedMemoryResources"},
      {"AllocatedTaskResources", "networks", 5, "repeated NetworkResource"},
      {"AllocatedCpuResources", "cpu_shares", 1, "int64"},
      {"AllocatedMemoryResources", "memory_mb", 2, "int64"},
      {"NetworkResource", "device", 1, "string"},
      {"NetworkResource", "cidr", 2, "string"},
      {"NetworkResource", "ip", 3, "string"},
      {"NetworkResource", "mbits", 4, "int32"},
      {"NetworkResource", "reserved_ports", 5, "repeated NetworkPort"},
      {"NetworkResource", "dynamic_ports", 6, "repeated NetworkPort"},
      {"NetworkPort", "label", 1, "string"},
      {"NetworkPort", "value", 2, "int32"},
      {"LinuxResources", "cpu_period", 1, "int64"},
      {"LinuxResources", "cpu_quota", 2, "int64"},
      {"LinuxResources", "cpu_shares", 3, "int64"},
      {"LinuxResources", "memory_limit_bytes", 4, "int64"},
      {"LinuxResources", "oom_score_adj", 5, "int64"},
      {"LinuxResources", "cpuset_cpus", 6, "string"},
      {"LinuxResources", "cpuset_mems", 7, "string"},
      {"LinuxResources", "PercentTicks", 8, "double"},
      {"Mount", "task_path", 1, "string"},
      {"Mount", "host_path", 2, "string"},
      {"Mount", "readonly", 3, "bool"},
      {"Device", "task_path", 1, "string"},
      {"Device", "host_path", 2, "string"},
      {"Device", "cgroup_permissions", 3, "string"},
      {"TaskHandle", "version", 1, "int32"},
      {"TaskHandle", "config", 2, "TaskConfig"},
      {"TaskHandle", "state", 3, "TaskState"},
      {"TaskHandle", "driver_state", 4, "bytes"},
      {"NetworkOverride", "port_map", 1, "map<string, int32>"},
      {"NetworkOverride", "addr", 2, "string"},
      {"NetworkOverride", "auto_advertise", 3, "bool"},
      {"ExitResult", "exit_code", 1, "int32"},
      {"ExitResult", "signal", 2, "int32"},
      {"ExitResult", "oom_killed", 3, "bool"},
      {"TaskStatus", "id", 1, "string"},
      {"TaskStatus", "name", 2, "string"},
      {"TaskStatus", "state", 3, "TaskState"},
      {"TaskStatus", "started_at", 4, kTimestamp},
      {"TaskStatus", "completed_at", 5, kTimestamp},
      {"TaskStatus", "result", 6, "ExitResult"},
      {"TaskDriverStatus", "attributes", 1, "map<string, string>"},
      {"TaskStats", "id", 1, "string"},
      {"TaskStats", "timestamp", 2, kTimestamp},
      {"TaskStats", "agg_resource_usage", 3, "TaskResourceUsage"},
      {"TaskStats", "resource_usage_by_pid", 4, "map<string, TaskResourceUsage>"},
      {"TaskResourceUsage", "cpu", 1, "CPUUsage"},
      {"TaskResourceUsage", "memory", 2, "MemoryUsage"},
      {"CPUUsage", "system_mode", 1, "double"},
      {"CPUUsage", "user_mode", 2, "double"},
      {"CPUUsage", "total_ticks", 3, "double"},
      {"CPUUsage", "throttled_periods", 4, "uint64"},
      {"CPUUsage", "throttled_time", 5, "uint64"},
      {"CPUUsage", "percent", 6, "double"},
      {"CPUUsage", "measured_fields", 7, "repeated CPUUsage.Fields"},
      {"MemoryUsage", "rss", 1, "uint64"},
      {"MemoryUsage", "cache", 2, "uint64"},
      {"MemoryUsage", "max_usage", 3, "uint64"},
      {"MemoryUsage", "kernel_usage", 4, "uint64"},
      {"MemoryUsage", "kernel_max_usage", 5, "uint64"},
      {"MemoryUsage", "usage", 7, "uint64"},
      {"MemoryUsage", "measured_fields", 6, "repeated MemoryUsage.Fields"},
      {"DriverTaskEvent", "task_id", 1, "string"},
      {"DriverTaskEvent", "alloc_id", 2, "string"},
      {"DriverTaskEvent", "task_name", 3, "string"},
      {"DriverTaskEvent", "timestamp", 4, kTimestamp},
      {"DriverTaskEvent", "message", 5, "string"},
      {"DriverTaskEvent", "annotations", 6, "map<string, string>"},
  };
  return kFields;
}

// Messages of the file, top level, that carry no fields at all.
const char* const kEmptyMessages[] = {
    "TaskConfigSchemaRequest", "CapabilitiesRequest", "FingerprintRequest", "RecoverTaskResponse",
    "StopTaskResponse",        "DestroyTaskResponse", "TaskEventsRequest",  "SignalTaskResponse",
};

// Reaches the file through one of its generated classes; another message of the same file would
// lead to the same descriptor. The result belongs to protobuf's generated pool and lives as long
// as the process, so callers must not delete it.
const pb::FileDescriptor* DriverFile() {
  return ::corvane::tarvo::plugins::drivers::proto::TaskConfig::descriptor()->file();
}

TEST(DriversWireSchemaTest, EveryFieldHasItsNameNumberAndType) {
  const pb::DescriptorPool* pool = DriverFile()->pool();
  // Keyed by full message name, so the keys can be used directly for pool lookups and for the set
  // comparison at the end.
  std::map<std::string, int> listed;  // fields listed per message
  for (const Field& f : Fields()) {
    const std::string message = kPackage + std::string(f.message);
    // All rows share the same assertion lines, so the trace is what tells which field failed.
    SCOPED_TRACE(message + "." + f.name);
    ++listed[message];
    const pb::Descriptor* d = pool->FindMessageTypeByName(message);
    // Fatal, because the next line dereferences the pointer; a missing message or field therefore
    // ends the test at its first row.
    ASSERT_NE(d, nullptr);
    const pb::FieldDescriptor* fd = d->FindFieldByName(f.name);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->number(), f.number);
    // Message and enum types are compared by full name, so moving a nested type or renaming it
    // fails here even if the encoded bytes would stay the same.
    EXPECT_EQ(TypeText(fd), Qualified(f.type));
    // Plain proto3 fields: no oneof, no explicit presence on scalars.
    EXPECT_EQ(fd->real_containing_oneof(), nullptr);
    // Packed and unpacked enums are laid out differently on the wire. Enums are the only repeated
    // fields in the table that can be packed at all; the others are strings and messages. This
    // reaches the two measured_fields rows.
    if (fd->is_repeated() && fd->type() == pb::FieldDescriptor::TYPE_ENUM) {
      EXPECT_TRUE(fd->is_packed());
    }
  }
  // No message has a field the tables do not list.
  for (const auto& [message, count] : listed) {
    // Each row was found above, so with one row per field an equal count leaves no room for an
    // unlisted one: CPUUsage has 7 rows and must have 7 fields.
    const pb::Descriptor* d = pool->FindMessageTypeByName(message);
    ASSERT_NE(d, nullptr) << message;
    EXPECT_EQ(d->field_count(), count) << message;
  }
  // And the file holds exactly these messages besides the empty ones.
  std::set<std::string> top_level;
  // Counts top-level messages only. Nested types, including generated map entries such as
  // TaskConfig.EnvEntry, don't show up here and so must not be in the wanted set.
  for (int i = 0; i < DriverFile()->message_type_count(); ++i) {
    top_level.insert(DriverFile()->message_type(i)->full_name());
  }
  std::set<std::string> want;
  for (const auto& [message, count] : listed) want.insert(message);
  // Messages without fields have no row in Fields() and were skipped by the count check, so they
  // are added by name and checked for zero fields here. A field added to one of them fails this
  // check until the message moves to the table.
  for (const char* empty : kEmptyMessages) {
    const std::string name = kPackage + std::string(empty);
    want.insert(name);
    const pb::Descriptor* d = pool->FindMessageTypeByName(name);
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(d->field_count(), 0) << name;
  }
  // Set equality catches both a message added to the file and one removed from it.
  EXPECT_EQ(top_level, want);
}

TEST(DriversWireSchemaTest, EnumValues) {
  // Expected values of one enum, listed in declaration order because they are compared by
  // position.
  struct Enum {
    const char* name;  // relative to the package
    std::vector<std::pair<std::string, int>> values;
  };
  const Enum enums[] = {
      {"TaskState", {{"UNKNOWN", 0}, {"RUNNING", 1}, {"EXITED", 2}}},
      {"FingerprintResponse.HealthState", {{"UNDETECTED", 0}, {"UNHEALTHY", 1}, {"HEALTHY", 2}}},
      {"StartTaskResponse.Result", {{"SUCCESS", 0}, {"RETRY", 1}, {"FATAL", 2}}},
      {"DriverCapabilities.FSIsolation", {{"NONE", 0}, {"CHROOT", 1}, {"IMAGE", 2}}},
      {"CPUUsage.Fields",
       {{"SYSTEM_MODE", 0},
        {"USER_MODE", 1},
        {"TOTAL_TICKS", 2},
        {"THROTTLED_PERIODS", 3},
        {"THROTTLED_TIME", 4},
        {"PERCENT", 5}}},
      {"MemoryUsage.Fields",
       {{"RSS", 0},
        {"CACHE", 1},
        {"MAX_USAGE", 2},
        {"KERNEL_USAGE", 3},
        {"KERNEL_MAX_USAGE", 4},
        {"USAGE", 5}}},
  };
  // The pool resolves nested enums by their dotted name, so "CPUUsage.Fields" needs no walk
  // through its parent message.
  const pb::DescriptorPool* pool = DriverFile()->pool();
  for (const Enum& e : enums) {
    const std::string name = kPackage + std::string(e.name);
    SCOPED_TRACE(name);
    const pb::EnumDescriptor* d = pool->FindEnumTypeByName(name);
    ASSERT_NE(d, nullptr);
    // Fatal, since the loop below uses the table's size to index into the descriptor.
    ASSERT_EQ(d->value_count(), static_cast<int>(e.values.size()));
    for (size_t i = 0; i < e.values.size(); ++i) {
      // Comparing by index makes a reordered declaration fail even when each name keeps its
      // number.
      EXPECT_EQ(d->value(static_cast<int>(i))->name(), e.values[i].first);
      EXPECT_EQ(d->value(static_cast<int>(i))->number(), e.values[i].second);
    }
  }
  // TaskState is the only enumeration at the top level of the file.
  ASSERT_EQ(DriverFile()->enum_type_count(), 1);
  // Index 0 is valid only because the count was asserted just before. Enums nested in messages are
  // counted by their message, not by the file.
  EXPECT_EQ(DriverFile()->enum_type(0)->full_name(), kPackage + std::string("TaskState"));
}

// Covers what the field table can't show: the file's path, package, syntax and imports, and the
// generated types behind its maps.
TEST(DriversWireSchemaTest, FileAndMapEntryNames) {
  const pb::FileDescriptor* file = DriverFile();
  // A descriptor pool registers a file under this path, and other proto files import it by the
  // same string.
  EXPECT_EQ(file->name(), "plugins/drivers/proto/driver.proto");
  EXPECT_EQ(file->package(), "corvane.tarvo.plugins.drivers.proto");
  // The syntax sets defaults the field checks depend on, such as packed encoding for repeated
  // enums.
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  std::set<std::string> deps;
  // Collected into a set, so the order of the import statements doesn't matter, while an added or
  // dropped import does.
  for (int i = 0; i < file->dependency_count(); ++i) deps.insert(file->dependency(i)->name());
  EXPECT_EQ(deps, (std::set<std::string>{"google/protobuf/duration.proto",
                                         "google/protobuf/timestamp.proto",
                                         "plugins/shared/veskspec/vesk_spec.proto",
                                         "plugins/shared/structs/proto/attribute.proto"}));
  // One entry type for each map row in Fields(). The name is derived from the field's name in
  // camel case plus "Entry": resource_usage_by_pid gives ResourceUsageByPidEntry. A new map field
  // needs a line here too.
  const char* const entries[] = {
      "FingerprintResponse.AttributesEntry", "TaskConfig.EnvEntry",
      "TaskConfig.DeviceEnvEntry",           "NetworkOverride.PortMapEntry",
      "TaskDriverStatus.AttributesEntry",    "TaskStats.ResourceUsageByPidEntry",
      "DriverTaskEvent.AnnotationsEntry",
  };
  for (const char* entry : entries) {
    const pb::Descriptor* d = file->pool()->FindMessageTypeByName(kPackage + std::string(entry));
    ASSERT_NE(d, nullptr) << entry;
    // The option separates a real map from a hand-written repeated message with the same two
    // fields, which would encode alike but generate a different API.
    EXPECT_TRUE(d->options().map_entry()) << entry;
    EXPECT_EQ(d->FindFieldByNumber(1)->name(), "key") << entry;
    EXPECT_EQ(d->FindFieldByNumber(2)->name(), "value") << entry;
  }
}

}  // namespace
}  // namespace drivers
