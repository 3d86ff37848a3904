// The driver's records, tables and schemas: what the host sees and sends.
#include "lxc/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lxc_driver_base/test_util.h"

namespace lxc {
namespace {

namespace mp = lxctest::mp;
using ::testing::ElementsAre;

// The records are compared field by field with literals, so a new version or capability must be
// entered here as well. DriverTest.IdentityAndSchemas expects the same values through the driver
// object.
TEST(StaticRecords, PluginInfoAndCapabilities) {
  const base::PluginInfoResponse& info = pluginInfo();
  EXPECT_EQ(info.Type, "driver");
  EXPECT_THAT(info.PluginApiVersions, ElementsAre("v0.1.0"));
  EXPECT_EQ(info.PluginVersion, "0.1.0-rc2");
  EXPECT_EQ(info.Name, "lxc");
  const drivers::Capabilities& caps = capabilities();
  EXPECT_TRUE(caps.SendSignals);
  EXPECT_TRUE(caps.Exec);
  EXPECT_EQ(caps.FSIsolation, "image");
}

TEST(Schemas, PluginConfigSchema) {
  const veskspec::SpecPtr& spec = configSpec();
  ASSERT_TRUE(spec->has_object());
  const auto& attrs = spec->object().attributes();
  ASSERT_EQ(attrs.size(), 3u);
  // Both switches have the same shape: a default node whose primary is an optional bool attribute
  // and whose fallback is a literal. The first default_() opens that node and the second, further
  // along the chain, picks its fallback.
  for (const char* name : {"enabled", "volumes_enabled"}) {
    // ASSERT and not EXPECT, so that the test ends before at() is asked for a key that is not
    // there.
    ASSERT_TRUE(attrs.count(name)) << name;
    const veskspec::Spec& node = attrs.at(name);
    ASSERT_TRUE(node.has_default_()) << name;
    EXPECT_EQ(node.default_().primary().attr().name(), name);
    EXPECT_EQ(node.default_().primary().attr().type(), "bool");
    EXPECT_FALSE(node.default_().primary().attr().required());
    // The literal is held as text, so it is compared with "true" and not with a bool.
    EXPECT_EQ(node.default_().default_().literal().value(), "true");
  }
  // lxc_path is a bare attribute and not a default node, so the schema supplies no value for it
  // when the host's configuration leaves it out.
  ASSERT_TRUE(attrs.count("lxc_path"));
  const veskspec::Spec& path = attrs.at("lxc_path");
  ASSERT_TRUE(path.has_attr());
  EXPECT_EQ(path.attr().name(), "lxc_path");
  EXPECT_EQ(path.attr().type(), "string");
  EXPECT_FALSE(path.attr().required());
  // Built once: every call hands out the same tree.
  EXPECT_EQ(configSpec().get(), spec.get());
}

TEST(Schemas, TaskConfigSchema) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"template", "string"},   {"distro", "string"},         {"release", "string"},
      {"arch", "string"},       {"image_variant", "string"},  {"image_server", "string"},
      {"gpg_key_id", "string"}, {"gpg_key_server", "string"}, {"disable_gpg", "bool"},
      {"flush_cache", "bool"},  {"force_cache", "bool"},      {"template_args", "list(string)"},
      {"log_level", "string"},  {"verbosity", "string"},      {"volumes", "list(string)"},
  };
  const veskspec::SpecPtr& spec = taskConfigSpec();
  ASSERT_TRUE(spec->has_object());
  const auto& attrs = spec->object().attributes();
  // The size check and the lookups below work together: the fifteen expected names are distinct,
  // so equal sizes and every name found mean that the schema has no other attribute. A new option
  // therefore fails here until it is added to the list.
  ASSERT_EQ(attrs.size(), expected.size());
  for (const auto& [name, type] : expected) {
    ASSERT_TRUE(attrs.count(name)) << name;
    const veskspec::Spec& node = attrs.at(name);
    // Plain attributes, none with a default; only the template is required.
    ASSERT_TRUE(node.has_attr()) << name;
    EXPECT_EQ(node.attr().name(), name);
    EXPECT_EQ(node.attr().type(), type) << name;
    EXPECT_EQ(node.attr().required(), name == "template") << name;
  }
}

TEST(Tables, VerbosityAndLogLevel) {
  const std::pair<std::string, std::optional<int>> verbosity[] = {
      {"", 1}, {"quiet", 1}, {"verbose", 2}, {"Verbose", std::nullopt}, {"loud", std::nullopt},
  };
  // Names match by exact case: "verbose" gives 2 while "Verbose" gives nullopt, so a caller can
  // tell an unknown option from a number.
  for (const auto& [option, value] : verbosity) EXPECT_EQ(LookupVerbosity(option), value) << option;
  // These numbers are the priorities named further down: "warn" gives 4, and LogPriorityName(4) is
  // "WARN". Priorities 3 and 6 have names, NOTICE and CRIT, but cannot be chosen as options, so
  // "notice" and "crit" give nullopt.
  const std::pair<std::string, std::optional<int>> levels[] = {
      {"", 5},
      {"trace", 0},
      {"debug", 1},
      {"info", 2},
      {"warn", 4},
      {"error", 5},
      {"notice", std::nullopt},
      {"Trace", std::nullopt},
      {"WARN", std::nullopt},
      {"crit", std::nullopt},
  };
  for (const auto& [option, value] : levels) EXPECT_EQ(LookupLogLevel(option), value) << option;
  const char* names[] = {"TRACE", "DEBUG", "INFO",  "NOTICE", "WARN",
                         "ERROR", "CRIT",  "ALERT", "FATAL"};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(LogPriorityName(i), names[i]);
  // Nine is the first number past the table and -1 the first below it; both must give the fallback
  // name and not read outside the table.
  EXPECT_EQ(LogPriorityName(9), "NOTSET");
  EXPECT_EQ(LogPriorityName(-1), "NOTSET");
}

TEST(Codec, PluginConfigKeys) {
  // The bytes are packed from literal keys and not by the encoder, which pins the spelling the
  // host sends. A round trip would still pass if a key were renamed on both sides at once.
  const std::string bytes = mp::Map({{"enabled", mp::Bool(true)},
                                     {"volumes_enabled", mp::Bool(true)},
                                     {"lxc_path", mp::Str("/srv/lxc")}});
  Config config;
  ASSERT_TRUE(base::MsgPackDecode(bytes, &config).ok());
  EXPECT_TRUE(config.Enabled);
  // The key and the field have different names here: volumes_enabled is stored in AllowVolumes.
  EXPECT_TRUE(config.AllowVolumes);
  EXPECT_EQ(config.LXCPath, "/srv/lxc");
}

TEST(Codec, TaskConfigKeys) {
  // The string values all differ, so two string keys stored in each other's fields would be
  // noticed.
  const std::string bytes = mp::Map({
      {"template", mp::Str("download")},
      {"distro", mp::Str("debian")},
      {"release", mp::Str("bookworm")},
      {"arch", mp::Str("amd64")},
      {"image_variant", mp::Str("cloud")},
      {"image_server", mp::Str("images.example")},
      {"gpg_key_id", mp::Str("0xabc")},
      {"gpg_key_server", mp::Str("keys.example")},
      {"disable_gpg", mp::Bool(true)},
      {"flush_cache", mp::Bool(true)},
      {"force_cache", mp::Bool(true)},
      {"template_args", mp::StrArray({"--a", "b"})},
      {"log_level", mp::Str("warn")},
      {"verbosity", mp::Str("verbose")},
      {"volumes", mp::StrArray({"data:/data", "/x:/y"})},
  });
  TaskConfig o;
  common::Error err = base::MsgPackDecode(bytes, &o);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(o.Template, "download");
  EXPECT_EQ(o.Distro, "debian");
  EXPECT_EQ(o.Release, "bookworm");
  EXPECT_EQ(o.Arch, "amd64");
  EXPECT_EQ(o.ImageVariant, "cloud");
  EXPECT_EQ(o.ImageServer, "images.example");
  EXPECT_EQ(o.GPGKeyID, "0xabc");
  EXPECT_EQ(o.GPGKeyServer, "keys.example");
  // Another key that differs from its field: disable_gpg sets DisableGPGValidation.
  EXPECT_TRUE(o.DisableGPGValidation);
  EXPECT_TRUE(o.FlushCache);
  EXPECT_TRUE(o.ForceCache);
  EXPECT_THAT(o.TemplateArgs, ElementsAre("--a", "b"));
  EXPECT_EQ(o.LogLevel, "warn");
  EXPECT_EQ(o.Verbosity, "verbose");
  EXPECT_THAT(o.Volumes, ElementsAre("data:/data", "/x:/y"));
}

TEST(Codec, TaskStateUsesFieldNamesAndRoundTrips) {
  TaskState state;
  state.ContainerName = "web-1b2c";
  // The second argument is not zero, so that the comparison after decoding also covers the part of
  // the time finer than a second.
  state.StartedAt = common::Time::FromUnix(1700000000, 123000000);
  state.TaskConfig = std::make_shared<drivers::TaskConfig>();
  state.TaskConfig->ID = "task-1";
  state.TaskConfig->Name = "web";
  std::string bytes;
  ASSERT_TRUE(base::MsgPackEncode(&bytes, state).ok());
  // The next check reads bytes[0], so an empty result has to end the test here.
  ASSERT_FALSE(bytes.empty());
  // MessagePack writes a small map's header as 0x80 plus the number of entries, so three fields
  // give 0x83. Without the cast, a signed char would hold -125 and never equal 131.
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x83);  // a map of three
  for (const char* key : {"ContainerName", "StartedAt", "TaskConfig"}) {
    // The key is searched for in its packed form, as mp::Str writes it. Unlike the two
    // configuration records, this one uses its C++ field names as keys.
    EXPECT_NE(bytes.find(mp::Str(key)), std::string::npos) << key;
  }
  // The keys must also be written in a fixed order, ContainerName, StartedAt, TaskConfig, which a
  // decoder that looks fields up by name would not notice.
  EXPECT_LT(bytes.find(mp::Str("ContainerName")), bytes.find(mp::Str("StartedAt")));
  EXPECT_LT(bytes.find(mp::Str("StartedAt")), bytes.find(mp::Str("TaskConfig")));

  TaskState back;
  ASSERT_TRUE(base::MsgPackDecode(bytes, &back).ok());
  EXPECT_EQ(back.ContainerName, "web-1b2c");
  EXPECT_TRUE(back.StartedAt.Equal(state.StartedAt));
  // The nested record is held by pointer, so decoding has to allocate one; the checks below
  // dereference it.
  ASSERT_NE(back.TaskConfig, nullptr);
  EXPECT_EQ(back.TaskConfig->ID, "task-1");
  EXPECT_EQ(back.TaskConfig->Name, "web");
}

TEST(Format, TaskConfigWithFieldNames) {
  TaskConfig o;
  o.Template = "busybox";
  o.FlushCache = true;
  o.TemplateArgs = {"-a", "b"};
  // Strings are printed without quotes, so an unset one leaves nothing after its colon. Lists
  // stand in brackets with spaces between the items, "[-a b]", and an empty list is "[]".
  EXPECT_EQ(FormatTaskConfig(o),
            "{Template:busybox Distro: Release: Arch: ImageVariant: ImageServer: GPGKeyID: "
            "GPGKeyServer: DisableGPGValidation:false FlushCache:true ForceCache:false "
            "TemplateArgs:[-a b] LogLevel: Verbosity: Volumes:[]}");
}

}  // namespace
}  // namespace lxc
