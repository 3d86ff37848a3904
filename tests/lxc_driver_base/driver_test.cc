// The driver object with a scripted liblxc: identity, schemas, plugin
// configuration, container directory and the fingerprint stream.
#include "lxc/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lxc_driver_base/test_util.h"
#include "support/cgroup_fixtures.h"
#include "support/lxc_fake.h"

namespace lxc {
namespace {

namespace mp = lxctest::mp;
using support::FakeApi;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using FingerprintPtr = std::shared_ptr<const drivers::Fingerprint>;

// Generous: the machine may be loaded; nothing here is a timing goal.
constexpr auto kPatience = std::chrono::seconds(60);

// The fixture gives each test a fresh fake, log and driver. The driver starts out unconfigured, so
// a test that needs it enabled must call SetConfig first.
class DriverTest : public ::testing::Test {
 protected:
  // Runs for tests that have already shut the driver down too, so it depends on a second Shutdown
  // being harmless; FingerprintStreamsCloseOnShutdown checks that.
  void TearDown() override { driver_->Shutdown(nullptr); }

  // Sends all three keys, encoded as the host would send them. Tests about missing keys or missing
  // agent settings build their own base::Config instead.
  common::Error SetConfig(bool enabled, bool volumes, const std::string& path = "") {
    base::Config config;
    config.PluginConfig = mp::Map({{"enabled", mp::Bool(enabled)},
                                   {"volumes_enabled", mp::Bool(volumes)},
                                   {"lxc_path", mp::Str(path)}});
    config.AgentConfig = std::make_shared<base::AgentConfig>();
    return driver_->SetConfig(config);
  }

  // Replaces the fixture's driver (before any configuration) with one that
  // sends a fingerprint every period after the first.
  void FingerprintEvery(common::Duration period) {
    // Only the fingerprint period is changed; the other periods keep their defaults.
    DriverPeriods periods;
    periods.fingerprint = period;
    // TearDown shuts down only the driver held at the end, so the one being replaced has to be
    // shut down here. The new driver shares the same log and fake, but none of the earlier
    // configuration.
    driver_->Shutdown(nullptr);
    driver_ = NewLXCDriverWithApi(log_.logger, api_, "", periods);
  }

  // The order of these members matters: the driver's initializer uses the log and the fake, so
  // they must be declared before it. Being declared last, the driver reference is also released
  // first.
  std::shared_ptr<FakeApi> api_ = FakeApi::Make();
  lxctest::CapturedLog log_;
  std::shared_ptr<Driver> driver_ = NewLXCDriverWithApi(log_.logger, api_);
};

TEST_F(DriverTest, IdentityAndSchemas) {
  common::Result<base::PluginInfoResponse> info = driver_->PluginInfo();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Type, "driver");
  EXPECT_THAT(info->PluginApiVersions, ElementsAre("v0.1.0"));
  EXPECT_EQ(info->PluginVersion, "0.1.0-rc2");
  EXPECT_EQ(info->Name, "lxc");
  common::Result<drivers::Capabilities> caps = driver_->Capabilities();
  ASSERT_TRUE(caps.ok());
  EXPECT_TRUE(caps->SendSignals);
  EXPECT_TRUE(caps->Exec);
  EXPECT_EQ(caps->FSIsolation, "image");
  // Compares addresses, not contents: the driver must hand out the shared schema objects
  // themselves and not copies of them.
  EXPECT_EQ(driver_->ConfigSchema()->get(), configSpec().get());
  EXPECT_EQ(driver_->TaskConfigSchema()->get(), taskConfigSpec().get());
  // Making the driver calls nothing in liblxc.
  EXPECT_THAT(api_->Calls(), IsEmpty());
}

// config() gives a record even before the first SetConfig, so it can be read without a null check.
// tarvoConfig() is null until agent settings with a driver part have arrived.
TEST_F(DriverTest, ConfigurationStartsZero) {
  std::shared_ptr<const Config> config = driver_->config();
  ASSERT_NE(config, nullptr);
  EXPECT_FALSE(config->Enabled);
  EXPECT_FALSE(config->AllowVolumes);
  EXPECT_EQ(config->LXCPath, "");
  EXPECT_EQ(driver_->tarvoConfig(), nullptr);
}

TEST_F(DriverTest, SetConfigReplacesTheWholeRecord) {
  ASSERT_TRUE(SetConfig(true, true, "/srv/lxc").ok());
  EXPECT_TRUE(driver_->config()->Enabled);
  EXPECT_TRUE(driver_->config()->AllowVolumes);
  EXPECT_EQ(driver_->config()->LXCPath, "/srv/lxc");

  // Empty bytes: the host applies the defaults, so nothing is assumed here.
  base::Config empty;
  ASSERT_TRUE(driver_->SetConfig(empty).ok());
  EXPECT_FALSE(driver_->config()->Enabled);
  EXPECT_FALSE(driver_->config()->AllowVolumes);
  EXPECT_EQ(driver_->config()->LXCPath, "");

  // Only the keys sent are set; the others are zero again.
  ASSERT_TRUE(SetConfig(true, true, "/a").ok());
  // After a full record of true, true and "/a", a message with only volumes_enabled leaves false,
  // true and an empty path. The new record is decoded from zero and not merged into the old one.
  base::Config partial;
  partial.PluginConfig = mp::Map({{"volumes_enabled", mp::Bool(true)}});
  ASSERT_TRUE(driver_->SetConfig(partial).ok());
  EXPECT_FALSE(driver_->config()->Enabled);
  EXPECT_TRUE(driver_->config()->AllowVolumes);
  EXPECT_EQ(driver_->config()->LXCPath, "");
}

// The bytes must be decoded completely before the current record is replaced. Decoding straight
// into it could leave it half changed after an error.
TEST_F(DriverTest, SetConfigDecodeFailureKeepsTheConfiguration) {
  ASSERT_TRUE(SetConfig(true, false, "/kept").ok());
  // The middle entry is well formed but has a string where a bool belongs, so type errors are
  // covered as well as broken encoding.
  const std::vector<std::string> bad = {
      std::string("\xc1", 1),
      mp::Map({{"enabled", mp::Str("yes")}}),
      std::string("\x81", 1),
  };
  for (const std::string& bytes : bad) {
    base::Config config;
    config.PluginConfig = bytes;
    common::Error err = driver_->SetConfig(config);
    ASSERT_FALSE(err.ok());
    // The codec's own text, unwrapped.
    Config scratch;
    // The expected text is obtained by decoding the same bytes directly, so the test holds
    // whatever wording the codec uses, as long as the driver adds nothing to it.
    EXPECT_EQ(err.message(), base::MsgPackDecode(bytes, &scratch).message());
    EXPECT_TRUE(driver_->config()->Enabled);
    EXPECT_EQ(driver_->config()->LXCPath, "/kept");
  }
}

// Agent settings follow another rule than the plugin's own record: a configuration without them
// leaves the earlier ones in place. The last comparison is of pointers, so it must still be the
// very same object.
TEST_F(DriverTest, SetConfigKeepsAgentSettingsWhenAbsent) {
  auto agent = std::make_shared<base::AgentConfig>();
  auto client = std::make_shared<base::ClientDriverConfig>();
  client->ClientMinPort = 1000;
  client->ClientMaxPort = 2000;
  agent->Driver = client;
  base::Config with_agent;
  with_agent.AgentConfig = agent;
  ASSERT_TRUE(driver_->SetConfig(with_agent).ok());
  ASSERT_NE(driver_->tarvoConfig(), nullptr);
  EXPECT_EQ(driver_->tarvoConfig()->ClientMaxPort, 2000u);
  base::Config without_agent;
  ASSERT_TRUE(driver_->SetConfig(without_agent).ok());
  EXPECT_EQ(driver_->tarvoConfig(), client);
}

// Until a path is configured, the driver takes liblxc's global lxc.lxcpath. A configured path is
// used exactly as given, with its space and its trailing slash, and liblxc is then not asked.
TEST_F(DriverTest, LxcPath) {
  api_->SetGlobalConfigItem("lxc.lxcpath", "/custom/default");
  EXPECT_EQ(driver_->lxcPath(), "/custom/default");
  ASSERT_TRUE(SetConfig(true, false, "/srv/my lxc/").ok());
  // The first lxcPath() call queried the global item. Without clearing the record, the check below
  // that no query was made would fail.
  api_->ClearCalls();
  EXPECT_EQ(driver_->lxcPath(), "/srv/my lxc/");
  EXPECT_THAT(api_->CallsOf(support::kOpGlobalConfigItem), IsEmpty());

  // Containers are opened under it.
  auto task = lxctest::MakeTask("web", "1b2c", "/var/alloc/1b2c");
  // The container's name is made from the task name and the allocation id, here "web" and "1b2c"
  // giving "web-1b2c". openContainer takes the name as it stands.
  ASSERT_TRUE(driver_->initializeContainer(*task, TaskConfig{}).ok());
  ASSERT_TRUE(driver_->openContainer("other").ok());
  auto opened = api_->CallsOf(support::kOpNew);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_THAT(opened[0].args, ElementsAre("web-1b2c", "/srv/my lxc/"));
  EXPECT_THAT(opened[1].args, ElementsAre("other", "/srv/my lxc/"));
}

TEST_F(DriverTest, OpenContainerFailureText) {
  api_->FailNewContainer();
  EXPECT_EQ(driver_->openContainer("x").error().message(), "allocating the container failed");
}

TEST_F(DriverTest, VersionText) {
  // Only a lower-case "-devel" at the very end is rewritten, to " (devel)". In "3.1.0-devel-1" it
  // is not at the end, so that text is left as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"5.0.2", "5.0.2"},
      {"3.1.0-devel", "3.1.0 (devel)"},
      {"-devel", " (devel)"},
      {"3.1.0-devel-1", "3.1.0-devel-1"},
      {"3.1.0-DEVEL", "3.1.0-DEVEL"},
      {"", ""},
  };
  for (const auto& [raw, text] : cases) {
    // The same driver is used for all rows, so lxcVersion() has to ask liblxc on each call; a
    // remembered answer would fail from the second row on.
    api_->SetVersion(raw);
    EXPECT_EQ(driver_->lxcVersion(), text) << raw;
  }
}

TEST_F(DriverTest, FingerprintHealthAndAttributes) {
  struct Case {
    const char* what;
    bool set_config;
    bool enabled;
    bool volumes;
    std::string version;
    std::string health;
    std::string description;
    std::vector<std::string> attributes;
  };
  // The driver is healthy only when it is enabled and liblxc reports a version. The volumes
  // attribute depends on its own setting alone, so it is published even while the driver is
  // undetected. The other attributes appear only in the healthy rows.
  const Case cases[] = {
      {"before any SetConfig", false, false, false, "5.0.2", "undetected", "disabled", {}},
      {"disabled, volumes on",
       true,
       false,
       true,
       "5.0.2",
       "undetected",
       "disabled",
       {"driver.lxc.volumes.enabled"}},
      {"enabled, volumes on",
       true,
       true,
       true,
       "3.0.3",
       "healthy",
       "ready",
       {"driver.lxc", "driver.lxc.cgroup", "driver.lxc.version", "driver.lxc.volumes.enabled"}},
      {"enabled, volumes off",
       true,
       true,
       false,
       "3.0.3",
       "healthy",
       "ready",
       {"driver.lxc", "driver.lxc.cgroup", "driver.lxc.version"}},
      {"enabled, no version",
       true,
       true,
       true,
       "",
       "undetected",
       "disabled",
       {"driver.lxc.volumes.enabled"}},
  };
  for (const Case& c : cases) {
    // Each row needs a driver of its own: the first one must never have been configured, and the
    // version queries are counted per fake.
    auto api = FakeApi::Make();
    api->SetVersion(c.version);
    auto driver = NewLXCDriverWithApi(log_.logger, api);
    if (c.set_config) {
      base::Config config;
      config.PluginConfig =
          mp::Map({{"enabled", mp::Bool(c.enabled)}, {"volumes_enabled", mp::Bool(c.volumes)}});
      ASSERT_TRUE(driver->SetConfig(config).ok());
    }
    std::shared_ptr<drivers::Fingerprint> fp = driver->buildFingerprint();
    EXPECT_EQ(fp->Health, c.health) << c.what;
    EXPECT_EQ(fp->HealthDescription, c.description) << c.what;
    EXPECT_TRUE(fp->Err.ok()) << c.what;
    std::vector<std::string> names;
    // The names are taken in the order of the map, so the expected lists have to be sorted by
    // name.
    for (const auto& [name, attr] : fp->Attributes) names.push_back(name);
    EXPECT_EQ(names, c.attributes) << c.what;
    // The attribute is looked up only when present, because operator[] would otherwise insert a
    // null pointer that is then dereferenced.
    if (fp->Attributes.count("driver.lxc")) {
      EXPECT_EQ(fp->Attributes["driver.lxc"]->Bool, true);
    }
    if (fp->Attributes.count("driver.lxc.version")) {
      EXPECT_EQ(fp->Attributes["driver.lxc.version"]->String, c.version);
    }
    if (fp->Attributes.count("driver.lxc.volumes.enabled")) {
      EXPECT_EQ(fp->Attributes["driver.lxc.volumes.enabled"]->Bool, true);
    }
    // One version query per fingerprint.
    EXPECT_EQ(api->CallsOf(support::kOpVersion).size(), 1u) << c.what;
    // TearDown knows only the fixture's driver, so this one is shut down here.
    driver->Shutdown(nullptr);
  }
}

// The node's layout, detected from fixture trees standing in for "/", is
// published beside the other attributes and logged once.
TEST_F(DriverTest, FingerprintPublishesTheNodesCgroupVersion) {
  // A null controllers means that the tree is written without that content; only the unified tree
  // has it. An empty attribute means that none may be published and that the warning is expected
  // in place of the detection entry.
  struct Case {
    const char* mountinfo;
    const char* controllers;
    const char* layout;
    std::optional<std::string> attribute;
  };
  // A hybrid node is published as v1, just like a legacy one; the difference shows only in the
  // logged layout.
  const Case cases[] = {
      {support::kMountinfoUnified, support::kRootControllers, "unified", "v2"},
      {support::kMountinfoHybrid, nullptr, "hybrid", "v1"},
      {support::kMountinfoLegacy, nullptr, "legacy", "v1"},
      {support::kMountinfoNone, nullptr, "none", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    lxctest::TempDir root;
    ASSERT_TRUE(support::WriteNodeTree(root.path(), c.mountinfo, c.controllers));
    lxctest::CapturedLog log;
    auto driver = NewLXCDriverWithApi(log.logger, FakeApi::Make());
    // The root is set before the driver is configured or asked for a fingerprint, so that it has
    // no chance to look at the machine's real tree first.
    driver->setCgroupRootForTesting(root.path());
    base::Config config;
    config.PluginConfig = mp::Map({{"enabled", mp::Bool(true)}});
    ASSERT_TRUE(driver->SetConfig(config).ok());
    // Two fingerprints are made so that a log entry written for each of them would be counted as
    // two below.
    for (int i = 0; i < 2; ++i) {
      std::shared_ptr<drivers::Fingerprint> fp = driver->buildFingerprint();
      // Health does not depend on the cgroup layout: the node without any hierarchy is healthy
      // too, and only the attribute is missing.
      EXPECT_EQ(fp->Health, drivers::HealthStateHealthy);
      EXPECT_EQ(fp->Attributes.count("driver.lxc.cgroup"), c.attribute ? 1u : 0u);
      if (c.attribute && fp->Attributes.count("driver.lxc.cgroup")) {
        EXPECT_EQ(fp->Attributes["driver.lxc.cgroup"]->String, *c.attribute);
      }
    }
    EXPECT_EQ(driver->cgroupLayout().layout == CgroupLayout::kNone, !c.attribute);
    auto detected = log.Entries("cgroup layout detected");
    if (c.attribute) {
      ASSERT_EQ(detected.size(), 1u) << "detected once";
      EXPECT_EQ(detected[0]["layout"], c.layout);
      EXPECT_EQ(detected[0]["version"], *c.attribute);
    } else {
      EXPECT_THAT(detected, IsEmpty());
      EXPECT_EQ(
          log.Entries("no usable cgroup hierarchy found: limits and statistics will fail").size(),
          1u);
    }
    driver->Shutdown(nullptr);
  }
}

TEST_F(DriverTest, FingerprintWarnsOfMissingControllers) {
  lxctest::TempDir root;
  // The list has cpuset but neither cpu nor memory. Names must be compared whole, since a search
  // for "cpu" inside the text would be satisfied by "cpuset" and leave it out of the warning.
  ASSERT_TRUE(support::WriteNodeTree(root.path(), support::kMountinfoUnified, "cpuset io pids\n"));
  driver_->setCgroupRootForTesting(root.path());
  ASSERT_TRUE(SetConfig(true, false).ok());
  // The missing controllers do not hold back the attribute; they only add the warning read below.
  EXPECT_EQ(driver_->buildFingerprint()->Attributes["driver.lxc.cgroup"]->String, "v2");
  auto warned = log_.Entries("cgroup controllers missing: limits and statistics will fail");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["controllers"], "memory,cpu");
  EXPECT_EQ(warned[0]["@level"], "warn");
}

// The published attribute carries the rewritten text of lxcVersion(), not the raw string from
// liblxc.
TEST_F(DriverTest, FingerprintReportsTheDevelVersion) {
  api_->SetVersion("3.1.0-devel");
  ASSERT_TRUE(SetConfig(true, false).ok());
  EXPECT_EQ(driver_->buildFingerprint()->Attributes["driver.lxc.version"]->String, "3.1.0 (devel)");
}

// Reads until the channel is closed; false when it stays open.
bool DrainUntilClosed(const drivers::Stream<drivers::Fingerprint>& channel) {
  // Each receive waits at most a second, so the deadline is looked at regularly even when nothing
  // arrives. Fingerprints still on their way are thrown away, and a receive that times out just
  // goes round again; only a closed channel counts as success.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    common::ChannelStatus status;
    channel->Recv(&status, {}, std::chrono::seconds(1));
    if (status == common::ChannelStatus::kClosed) return true;
  }
  return false;
}

// What a driver made without periods runs with: the node's periods, which
// the tests' drivers shorten.
TEST(DriverPeriods, DefaultsAreTheNodesPeriods) {
  // The record is made without any driver, so these are exactly the values that a caller leaves in
  // place by not setting a field, as FingerprintEvery does for all but one.
  const DriverPeriods periods;
  EXPECT_EQ(periods.fingerprint, std::chrono::seconds(30));
  EXPECT_EQ(periods.exitWatch, std::chrono::seconds(2));
  EXPECT_EQ(periods.exitRecordWait, std::chrono::seconds(5));
  EXPECT_EQ(periods.exitRecordPoll, std::chrono::milliseconds(100));
  EXPECT_EQ(periods.destroySettle, std::chrono::seconds(10));
}

TEST_F(DriverTest, FirstFingerprintComesAtOnce) {
  // With an hour between fingerprints, one that arrives within the patience
  // deadline can only be the first, sent without waiting.
  FingerprintEvery(std::chrono::hours(1));
  ASSERT_TRUE(SetConfig(true, true).ok());
  // The context has no parent, so it ends only when the test calls cancel.
  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  common::Result<drivers::Stream<drivers::Fingerprint>> stream = driver_->Fingerprint(ctx);
  ASSERT_TRUE(stream.ok());
  common::ChannelStatus status;
  std::optional<FingerprintPtr> fp = (*stream)->Recv(&status, {}, kPatience);
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ((*fp)->Health, "healthy");
  cancel();
  EXPECT_TRUE(DrainUntilClosed(*stream));
}

TEST_F(DriverTest, FingerprintsFollowConfigurationChanges) {
  FingerprintEvery(std::chrono::milliseconds(10));
  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  auto stream = *driver_->Fingerprint(ctx);
  std::optional<FingerprintPtr> first = stream->Recv(nullptr, {}, kPatience);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->Health, "undetected");
  ASSERT_TRUE(SetConfig(true, false).ok());
  bool healthy = false;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // A fingerprint made before the change may still be waiting in the stream, so the next one
  // received need not be healthy yet. The loop skips such old ones until the new state shows or
  // the patience runs out.
  while (!healthy && std::chrono::steady_clock::now() < deadline) {
    std::optional<FingerprintPtr> next = stream->Recv(nullptr, {}, kPatience);
    ASSERT_TRUE(next.has_value());
    healthy = (*next)->Health == "healthy";
  }
  EXPECT_TRUE(healthy);
  cancel();
  EXPECT_TRUE(DrainUntilClosed(stream));
}

// Cancelling must close the stream even if its first fingerprint was never taken. One may still be
// delivered before the close, which is why the stream is drained and not expected to be closed at
// the first receive.
TEST_F(DriverTest, FingerprintStreamsCloseOnCallerContextEvenUnread) {
  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  auto stream = *driver_->Fingerprint(ctx);
  // Nobody reads: the loop waits in its delivery and must give way.
  cancel();
  EXPECT_TRUE(DrainUntilClosed(stream));
}

TEST_F(DriverTest, FingerprintStreamsCloseOnShutdown) {
  // Each stream has its own context and neither is cancelled before the shutdown, so the closing
  // can only come from the driver.
  auto [ctx1, cancel1] = common::Context::WithCancel(nullptr);
  auto [ctx2, cancel2] = common::Context::WithCancel(nullptr);
  auto read = *driver_->Fingerprint(ctx1);
  auto unread = *driver_->Fingerprint(ctx2);
  // One stream is read and the other is not, so that the shutdown is tried both after a delivery
  // and with nobody taking the fingerprint.
  ASSERT_TRUE(read->Recv(nullptr, {}, kPatience).has_value());
  EXPECT_TRUE(driver_->Shutdown(nullptr).ok());
  EXPECT_TRUE(DrainUntilClosed(read));
  EXPECT_TRUE(DrainUntilClosed(unread));
  // The shutdown ends the driver's own context but must leave those of the callers alone.
  EXPECT_FALSE(ctx1->Done());
  // Twice is fine, and a stream opened afterwards ends at once.
  EXPECT_TRUE(driver_->Shutdown(nullptr).ok());
  EXPECT_TRUE(driver_->ctx()->Done());
  // ctx1 is still live here, so the late stream ends because of the driver's state and not because
  // of its caller.
  auto late = *driver_->Fingerprint(ctx1);
  EXPECT_TRUE(DrainUntilClosed(late));
  cancel1();
  cancel2();
}

// What each call has to itself is the channel: two calls with the same context give different
// streams, and each gets a first fingerprint that the other cannot take away. The thread behind
// them is shared, as the thread count in the next test shows.
TEST_F(DriverTest, EveryStreamHasItsOwnLoop) {
  ASSERT_TRUE(SetConfig(true, false).ok());
  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  auto a = *driver_->Fingerprint(ctx);
  auto b = *driver_->Fingerprint(ctx);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a->Recv(nullptr, {}, kPatience).has_value());
  EXPECT_TRUE(b->Recv(nullptr, {}, kPatience).has_value());
  cancel();
  EXPECT_TRUE(DrainUntilClosed(a));
  EXPECT_TRUE(DrainUntilClosed(b));
}

// On Linux /proc/self/task has one entry for each thread of the process, so counting the entries
// counts the threads.
int ThreadCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// One loop serves every stream: many streams add one thread, and a stream
// nobody reads neither holds the others up nor keeps a stale fingerprint:
// when read, it has the newest.
TEST_F(DriverTest, FingerprintStreamsShareOneLoopAndAnUnreadOneKeepsTheNewest) {
  FingerprintEvery(std::chrono::milliseconds(10));
  // Taken before the first stream is opened, so the thread that serves the streams is not yet part
  // of it.
  const int before = ThreadCount();
  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  auto unread = *driver_->Fingerprint(ctx);
  std::vector<drivers::Stream<drivers::Fingerprint>> read;
  for (int i = 0; i < 40; ++i) read.push_back(*driver_->Fingerprint(ctx));
  // A fingerprint received from every read stream proves that the serving thread is running when
  // the threads are counted. With a thread for each of the 41 streams the count would be far above
  // the one extra allowed.
  for (const auto& s : read) {
    std::optional<FingerprintPtr> fp = s->Recv(nullptr, {}, kPatience);
    ASSERT_TRUE(fp.has_value());
    EXPECT_EQ((*fp)->Health, "undetected");
  }
  EXPECT_LE(ThreadCount(), before + 1);

  ASSERT_TRUE(SetConfig(true, false).ok());
  // Streams may still hold an undetected fingerprint from before the change, so each is read until
  // it turns healthy. All 40 have to get there before anything can be concluded about the unread
  // one.
  for (const auto& s : read) {
    bool healthy = false;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!healthy && std::chrono::steady_clock::now() < deadline) {
      std::optional<FingerprintPtr> fp = s->Recv(nullptr, {}, kPatience);
      ASSERT_TRUE(fp.has_value());
      healthy = (*fp)->Health == "healthy";
    }
    EXPECT_TRUE(healthy);
  }
  // Every read stream has had a fingerprint made after the change, so the
  // unread one has had one too, in place of its first.
  std::optional<FingerprintPtr> held = unread->Recv(nullptr, {}, kPatience);
  // A single receive has to give the healthy state. If the stream kept its first fingerprint, or
  // queued them up in order, this would still be the undetected one.
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ((*held)->Health, "healthy");

  cancel();
  EXPECT_TRUE(DrainUntilClosed(unread));
  for (const auto& s : read) EXPECT_TRUE(DrainUntilClosed(s));
}

// Checks only that a stream is handed out; no event is sent or read. The stream is not drained
// after the cancel, and TearDown shuts the driver down.
TEST_F(DriverTest, TaskEventsRegistersAStream) {
  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  common::Result<drivers::Stream<drivers::TaskEvent>> events = driver_->TaskEvents(ctx);
  ASSERT_TRUE(events.ok());
  EXPECT_NE(*events, nullptr);
  cancel();
}

}  // namespace
}  // namespace lxc
