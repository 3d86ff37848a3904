// The protocol negotiation of plugin::Serve.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/server.h"
#include "tests/plugin/probe_service.h"

namespace plugin {
namespace {

using plugintest::LegacyEntry;
using plugintest::ProbeEntry;

// What one negotiation produced: the choice, and the warnings in the order they were reported.
struct Outcome {
  Negotiated result;
  std::vector<std::string> reports;
};

// config is taken by reference because protocolVersion may store Plugins into
// config.VersionedPlugins, which the tests inspect afterwards. Reports are copied into strings
// since a string_view does not own its text.
Outcome Negotiate(ServeConfig& config, const std::string& host) {
  Outcome out;
  out.result =
      protocolVersion(config, host, [&](std::string_view text) { out.reports.emplace_back(text); });
  return out;
}

// The plugin's own configuration: one version, 2, with a gRPC entry.
ServeConfig DriverLikeConfig() {
  ServeConfig config;
  config.Handshake = {2, "TARVO_PLUGIN_MAGIC_COOKIE", "x"};
  config.Plugins["probe"] = std::make_shared<ProbeEntry>();
  config.GRPCServer = DefaultGRPCServer;
  return config;
}

struct HostListCase {
  std::string host;
  std::vector<std::string> reports;
};

// A host list that shares nothing with the plugin, such as 3, still ends at 2 as the fallback.
// Unparsable fields are reported and skipped: a lone comma splits into two empty fields and gives
// two reports, while an entirely empty list gives none.
TEST(ProtocolVersionTest, SingleVersionPluginAlwaysAnnouncesTwoAndGRPC) {
  const std::vector<HostListCase> cases = {
      {"", {}},
      {"2", {}},
      {"1,2", {}},
      {"1", {}},
      {"3", {}},
      {"+2", {}},
      {"x,2", {"server sent invalid plugin version \"x\""}},
      {"1, 2", {"server sent invalid plugin version \" 2\""}},
      {"2 ", {"server sent invalid plugin version \"2 \""}},
      {",", {"server sent invalid plugin version \"\"", "server sent invalid plugin version \"\""}},
      {"a,\n,+,-,2x,0x2,99999999999999999999",
       {"server sent invalid plugin version \"a\"", "server sent invalid plugin version \"\\n\"",
        "server sent invalid plugin version \"+\"", "server sent invalid plugin version \"-\"",
        "server sent invalid plugin version \"2x\"", "server sent invalid plugin version \"0x2\"",
        "server sent invalid plugin version \"99999999999999999999\""}},
  };
  for (const auto& c : cases) {
    // A fresh configuration per case, because the negotiation writes into it and a set stored by
    // one case would satisfy the count check of the next.
    ServeConfig config = DriverLikeConfig();
    Outcome out = Negotiate(config, c.host);
    EXPECT_EQ(out.result.Version, 2) << c.host;
    EXPECT_EQ(out.result.Protocol, "grpc") << c.host;
    EXPECT_EQ(out.result.Plugins.size(), 1u) << c.host;
    EXPECT_EQ(out.reports, c.reports) << c.host;
    // The set is also stored under the plugin's version.
    ASSERT_EQ(config.VersionedPlugins.count(2), 1u) << c.host;
    EXPECT_EQ(config.VersionedPlugins[2].begin()->first, "probe");
  }
}

struct MultiCase {
  std::string host;
  int version;
  std::string protocol;
};

// The order of the host's list does not matter: 3,1 and 1,3 both pick 3. Without a common version,
// as for 7, the plugin's lowest, 1, is taken. The protocol follows the chosen set, so version 3
// with its LegacyEntry gives netrpc although the server factory is set.
TEST(ProtocolVersionTest, HighestCommonVersionElseLowestOfThePlugin) {
  PluginSet grpc_set = {{"a", std::make_shared<ProbeEntry>()}};
  PluginSet legacy_set = {{"c", std::make_shared<LegacyEntry>()}};
  PluginSet middle_set = {{"b", std::make_shared<ProbeEntry>()}};
  const std::vector<MultiCase> cases = {
      {"3", 3, "netrpc"}, {"1,3", 3, "netrpc"}, {"3,1", 3, "netrpc"}, {"1", 1, "grpc"},
      {"2,1", 2, "grpc"}, {"7", 1, "grpc"},     {"", 1, "grpc"},      {"-1,x", 1, "grpc"},
  };
  for (const auto& c : cases) {
    ServeConfig config;
    config.Handshake = {9, "k", "v"};  // Plugins is empty: nothing stored under 9
    config.VersionedPlugins = {{1, grpc_set}, {2, middle_set}, {3, legacy_set}};
    config.GRPCServer = DefaultGRPCServer;
    Outcome out = Negotiate(config, c.host);
    EXPECT_EQ(out.result.Version, c.version) << c.host;
    EXPECT_EQ(out.result.Protocol, c.protocol) << c.host;
    const PluginSet& want = c.version == 1 ? grpc_set : c.version == 2 ? middle_set : legacy_set;
    EXPECT_EQ(out.result.Plugins, want) << c.host;
    EXPECT_EQ(config.VersionedPlugins.count(9), 0u);
  }
}

// Version 2 comes from both Plugins and VersionedPlugins. Plugins replaces the stored set instead
// of merging with it, so the legacy entry no longer decides the protocol.
TEST(ProtocolVersionTest, PluginsOverwriteTheEntryOfTheirVersion) {
  PluginSet old_set = {{"old", std::make_shared<LegacyEntry>()}};
  ServeConfig config = DriverLikeConfig();
  config.VersionedPlugins = {{2, old_set}};
  Outcome out = Negotiate(config, "2");
  EXPECT_EQ(out.result.Protocol, "grpc");
  ASSERT_EQ(out.result.Plugins.size(), 1u);
  EXPECT_EQ(out.result.Plugins.begin()->first, "probe");
}

// The same set gives grpc when a factory is present; the missing factory alone turns the result to
// netrpc.
TEST(ProtocolVersionTest, WithoutServerFactoryTheLegacyTransportStays) {
  ServeConfig config = DriverLikeConfig();
  config.GRPCServer = nullptr;
  Outcome out = Negotiate(config, "2");
  EXPECT_EQ(out.result.Version, 2);
  EXPECT_EQ(out.result.Protocol, "netrpc");
}

// Version 1 is chosen but has no entry that could decide a protocol. The grpc that version 4's
// entry gives remains, as an empty set does not reset it to netrpc.
TEST(ProtocolVersionTest, AnEmptySetLeavesTheProtocolOfTheHigherVersion) {
  ServeConfig config;
  config.Handshake = {5, "k", "v"};
  config.GRPCServer = DefaultGRPCServer;
  config.VersionedPlugins = {{1, PluginSet{}}, {4, {{"a", std::make_shared<ProbeEntry>()}}}};
  Outcome out = Negotiate(config, "1");
  EXPECT_EQ(out.result.Version, 1);
  EXPECT_EQ(out.result.Protocol, "grpc");
  EXPECT_TRUE(out.result.Plugins.empty());
}

// With neither Plugins nor VersionedPlugins filled, the host's list has nothing to match. The
// result is the handshake version with netrpc, even though a server factory is present.
TEST(ProtocolVersionTest, NoVersionsAtAllKeepsTheConfiguredOne) {
  ServeConfig config;
  config.Handshake = {2, "k", "v"};
  config.GRPCServer = DefaultGRPCServer;
  Outcome out = Negotiate(config, "2");
  EXPECT_EQ(out.result.Version, 2);
  EXPECT_EQ(out.result.Protocol, "netrpc");
  EXPECT_TRUE(out.result.Plugins.empty());
}

}  // namespace
}  // namespace plugin
