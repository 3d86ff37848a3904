// The container reference's checks, failure texts and reads, against a
// scripted liblxc (the cases real containers cannot be made to produce).
// The same checks on real containers are in lxc_container.
#include "lxc/container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/lxc_fake.h"

namespace lxc {
namespace {

using support::FakeApi;
using support::FakeContainer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// With the fake refusing to allocate, Open gives a failed result and only its error is read. The
// other tests dereference the result of Open directly, which is sound only because their fakes let
// it succeed.
TEST(ContainerOpen, FailureText) {
  auto api = FakeApi::Make();
  api->FailNewContainer();
  EXPECT_EQ(Container::Open(*api, "x", "/p").error().message(), "allocating the container failed");
}

// Each operation with the state that fails its check, and with liblxc
// failing the call itself.
TEST(ContainerOperations, ChecksAndFailureTexts) {
  using Op = std::function<common::Error(Container&)>;
  // One row serves both as the script and as the expectation: defined and running seed the fake's
  // container, while lxc_op picks the call to fail and also the calls that must have been
  // recorded.
  struct Case {
    const char* what;
    Op op;
    bool defined;
    bool running;
    const char* lxc_op;  // the liblxc call; null when the check stops it
    std::string error;
  };
  // The template is named because default options fail on their arguments before liblxc's create
  // is called. With them, the "create fails" row would never reach the scripted failure.
  const Op create = [](Container& c) {
    TemplateOptions o;
    o.Template = "busybox";
    return c.Create(o);
  };
  const Op start = [](Container& c) { return c.Start(); };
  // Shutdown and Stop return a StopResult. Only its error is taken here, so that they fit the same
  // signature as the other operations; the outcomes are checked in ContainerStop.
  const Op shutdown = [](Container& c) { return c.Shutdown(std::chrono::seconds(5)).error; };
  const Op stop = [](Container& c) { return c.Stop().error; };
  const Op destroy = [](Container& c) { return c.Destroy(); };
  const Op memory = [](Container& c) { return c.SetMemoryLimit("memory.limit_in_bytes", "1024"); };
  const Op config = [](Container& c) { return c.SetConfigItem("lxc.uts.name", "x"); };
  const Op cgroup = [](Container& c) { return c.SetCgroupItem("cpu.shares", "2"); };
  // For example, "start running" scripts no failure, so its error can only come from the check,
  // and the fake records just "new". "start fails" passes the check, and the fake records "new"
  // and then "start".
  const Case cases[] = {
      {"create defined", create, true, false, nullptr, "container already defined: \"c-1\""},
      {"create fails", create, false, false, support::kOpCreate, "creating the container failed"},
      {"start running", start, true, true, nullptr, "container is already running: \"c-1\""},
      {"start fails", start, true, false, support::kOpStart, "starting the container failed"},
      {"shutdown not running", shutdown, true, false, nullptr, "container is not running: \"c-1\""},
      {"shutdown fails", shutdown, true, true, support::kOpShutdown,
       "shutting down the container failed"},
      {"stop not running", stop, true, false, nullptr, "container is not running: \"c-1\""},
      {"stop fails", stop, true, true, support::kOpStop, "stopping the container failed"},
      {"destroy undefined", destroy, false, false, nullptr, "container is not defined: \"c-1\""},
      {"destroy running", destroy, true, true, nullptr, "container is already running: \"c-1\""},
      // Undefined is checked before running.
      {"destroy undefined running", destroy, false, true, nullptr,
       "container is not defined: \"c-1\""},
      {"destroy fails", destroy, true, false, support::kOpDestroy,
       "destroying the container failed"},
      {"memory not running", memory, true, false, nullptr, "container is not running: \"c-1\""},
      {"memory fails", memory, true, true, support::kOpSetCgroupItem,
       "setting memory limit for the container failed"},
      {"config fails", config, true, false, support::kOpSetConfigItem,
       "setting config item for the container failed"},
      {"cgroup fails", cgroup, true, true, support::kOpSetCgroupItem,
       "setting cgroup item for the container failed"},
  };
  for (const Case& c : cases) {
    auto api = FakeApi::Make();
    // The fake keeps its state by container name, so the name seeded here must be the one opened
    // below.
    api->Mutate("c-1", [&](FakeContainer& s) {
      s.defined = c.defined;
      s.running = c.running;
    });
    if (c.lxc_op) api->Fail(c.lxc_op);
    auto container = *Container::Open(*api, "c-1", "/p");
    EXPECT_EQ(c.op(*container).message(), c.error) << c.what;
    // A failed check never reaches liblxc's operation.
    std::vector<std::string> ops = api->Ops("c-1");
    // The first entry comes from Open. Asking whether the container is defined or running leaves
    // no entry, so the checks themselves do not show up in these lists.
    if (c.lxc_op) {
      EXPECT_THAT(ops, ElementsAre(support::kOpNew, c.lxc_op)) << c.what;
    } else {
      EXPECT_THAT(ops, ElementsAre(support::kOpNew)) << c.what;
    }
  }
}

// The name holds a double quote and a tab. In the message the quote becomes a backslash and a
// quote, and the tab becomes a backslash and the letter t, so the text stays on one line. Nothing
// is seeded for this name, so it counts as not running.
TEST(ContainerOperations, NamesAreQuotedWithEscapes) {
  auto api = FakeApi::Make();
  auto container = *Container::Open(*api, "we\"b\t1", "/p");
  EXPECT_EQ(container->Stop().error.message(), "container is not running: \"we\\\"b\\t1\"");
}

TEST(ContainerOperations, SuccessfulLifeCycle) {
  auto api = FakeApi::Make();
  // The pid the fake reports once the container is started. Before the start and after the stop
  // InitPid must give -1 instead.
  api->SetStartPid(4321);
  auto c = *Container::Open(*api, "c-2", "/p");
  TemplateOptions o;
  o.Template = "busybox";
  EXPECT_FALSE(c->Defined());
  ASSERT_TRUE(c->Create(o).ok());
  EXPECT_TRUE(c->Defined());
  EXPECT_EQ(c->InitPid(), -1);
  ASSERT_TRUE(c->Start().ok());
  EXPECT_TRUE(c->Running());
  EXPECT_EQ(c->InitPid(), 4321);
  ASSERT_TRUE(c->SetMemoryLimit("memory.limit_in_bytes", "268435456").ok());
  EXPECT_EQ(api->Snapshot("c-2").cgroupItems["memory.limit_in_bytes"], "268435456");
  ASSERT_TRUE(c->Stop().stopped());
  EXPECT_EQ(c->InitPid(), -1);
  ASSERT_TRUE(c->Destroy().ok());
  EXPECT_FALSE(c->Defined());
  // The three InitPid calls show as three "init_pid" entries, also while the container is not
  // running, so InitPid asks liblxc every time. Defined and Running leave no trace. One more
  // InitPid call, in the test or inside an operation, would change this list.
  EXPECT_THAT(api->Ops("c-2"), ElementsAre("new", "create", "init_pid", "start", "init_pid",
                                           "set_cgroup_item", "stop", "init_pid", "destroy"));
}

// What a stop or shutdown reports: stopped, was not running (when asked, or
// by the time liblxc failed: the init ended during the call), or failed.
TEST(ContainerStop, OutcomeKindsAndTheirTexts) {
  using Op = std::function<StopResult(Container&)>;
  // Unlike the table above, these keep the whole StopResult, since the outcome is what is tested
  // here.
  const Op shutdown = [](Container& c) { return c.Shutdown(std::chrono::seconds(5)); };
  const Op stop = [](Container& c) { return c.Stop(); };
  // How the fake answers: kStops scripts nothing and lets the call succeed, kFails fails the call
  // and leaves the container running, and kFailsAfterInitEnded marks it as not running and then
  // fails the call.
  enum class Liblxc { kStops, kFails, kFailsAfterInitEnded };
  struct Case {
    const char* what;
    Op op;
    const char* lxcOp;
    bool running;
    Liblxc liblxc;
    StopOutcome outcome;
    std::string error;
  };
  const char* const kShutdown = support::kOpShutdown;
  const char* const kStop = support::kOpStop;
  // The two rows where init ended during the call keep the text of the failed call, yet their
  // outcome is kWasNotRunning. The text alone therefore does not tell these from a real failure;
  // callers have to look at the outcome. In the "not running" rows the check answers first, so the
  // scripted behaviour plays no part.
  const Case cases[] = {
      {"shutdown stops", shutdown, kShutdown, true, Liblxc::kStops, StopOutcome::kStopped, ""},
      {"shutdown not running", shutdown, kShutdown, false, Liblxc::kStops,
       StopOutcome::kWasNotRunning, "container is not running: \"c-1\""},
      {"shutdown fails", shutdown, kShutdown, true, Liblxc::kFails, StopOutcome::kFailed,
       "shutting down the container failed"},
      {"init ended during shutdown", shutdown, kShutdown, true, Liblxc::kFailsAfterInitEnded,
       StopOutcome::kWasNotRunning, "shutting down the container failed"},
      {"stop stops", stop, kStop, true, Liblxc::kStops, StopOutcome::kStopped, ""},
      {"stop not running", stop, kStop, false, Liblxc::kStops, StopOutcome::kWasNotRunning,
       "container is not running: \"c-1\""},
      {"stop fails", stop, kStop, true, Liblxc::kFails, StopOutcome::kFailed,
       "stopping the container failed"},
      {"init ended during stop", stop, kStop, true, Liblxc::kFailsAfterInitEnded,
       StopOutcome::kWasNotRunning, "stopping the container failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto api = FakeApi::Make();
    api->Mutate("c-1", [&](FakeContainer& s) {
      s.defined = true;
      s.running = c.running;
    });
    if (c.liblxc == Liblxc::kFails) api->Fail(c.lxcOp);
    if (c.liblxc == Liblxc::kFailsAfterInitEnded) {
      // The handler changes the state before it reports failure. The same failure with the
      // container still running gives kFailed, so the operation has to look at the running state
      // again after a failed call to tell the two apart.
      api->On(c.lxcOp, [](FakeContainer& s, const std::vector<std::string>&) {
        s.running = false;
        return std::optional<bool>(false);
      });
    }
    auto container = *Container::Open(*api, "c-1", "/p");
    const StopResult result = c.op(*container);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.error.message(), c.error);
    // stopped() holds for kStopped alone, while notRunning() also holds for kWasNotRunning. A
    // caller that only needs the container to be down can ask the second.
    EXPECT_EQ(result.stopped(), c.outcome == StopOutcome::kStopped);
    EXPECT_EQ(result.notRunning(), c.outcome != StopOutcome::kFailed);
  }
}

TEST(ContainerShutdown, TimeoutInWholeSeconds) {
  struct Case {
    common::Duration timeout;
    std::string passed;
  };
  // Fractions are cut off, not rounded: 1999 ms passes "1" and 500 ms passes "0". Minus one
  // nanosecond would become 0 by cutting alone; it is the row of -30 s that needs the lower bound.
  const Case cases[] = {
      {std::chrono::milliseconds(500), "0"},
      {std::chrono::milliseconds(1999), "1"},
      {std::chrono::seconds(60), "60"},
      {std::chrono::nanoseconds(0), "0"},
      // liblxc would wait for ever on a negative count, holding the lock.
      {std::chrono::nanoseconds(-1), "0"},
      {std::chrono::seconds(-30), "0"},
      {common::Duration::min(), "0"},
      // More seconds than an int holds: capped, not wrapped.
      {std::chrono::seconds(3000000000LL), "2147483647"},
      {common::Duration::max(), "2147483647"},
  };
  for (const Case& c : cases) {
    auto api = FakeApi::Make();
    // Only running is set and defined is left alone: Shutdown checks that the container runs, not
    // that it is defined.
    api->Mutate("s", [](FakeContainer& s) { s.running = true; });
    auto container = *Container::Open(*api, "s", "/p");
    ASSERT_TRUE(container->Shutdown(c.timeout).stopped());
    auto calls = api->CallsOf(support::kOpShutdown);
    // This has to hold before calls[0] is read, and it also shows that the shutdown is not
    // repeated.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_THAT(calls[0].args, ElementsAre(c.passed));
  }
}

// Both faults are present at once, so the message tells which check runs first. If the arguments
// were checked earlier, the caller would get an argument error for a container that already
// exists.
TEST(ContainerCreate, DefinedCheckComesBeforeTheTemplateAndItsArguments) {
  auto api = FakeApi::Make();
  api->Mutate("d", [](FakeContainer& s) { s.defined = true; });
  auto c = *Container::Open(*api, "d", "/p");
  TemplateOptions o;  // "download" without its options: an argument failure
  EXPECT_EQ(c->Create(o).message(), "container already defined: \"d\"");
  EXPECT_THAT(api->CallsOf(support::kOpCreate), IsEmpty());
}

TEST(ContainerCreate, ArgumentAndValidationFailuresNeverRunTheTemplate) {
  struct Case {
    TemplateOptions options;
    std::string error;
  };
  // A distribution alone is not enough for the download template, so this fails while the
  // arguments are being built.
  TemplateOptions download;
  download.Template = "download";
  download.Distro = "debian";
  TemplateOptions script;
  script.Template = "/srv/evil.sh";
  TemplateOptions path_arg;
  path_arg.Template = "busybox";
  path_arg.ExtraArgs = {"--path=/"};
  const Case cases[] = {
      {download, "insufficient number of arguments were supplied"},
      {script, "invalid template name \"/srv/evil.sh\": must not contain \"/\""},
      {path_arg,
       "invalid template argument \"--path=/\": must not set the container's path, name, root "
       "file system or id mapping"},
  };
  // The container is left undefined, so Create gets past its first check and reaches the template
  // and argument checks. The empty call list shows that they are done before liblxc is asked for
  // anything.
  for (const Case& c : cases) {
    auto api = FakeApi::Make();
    auto container = *Container::Open(*api, "v", "/p");
    EXPECT_EQ(container->Create(c.options).message(), c.error);
    EXPECT_THAT(api->CallsOf(support::kOpCreate), IsEmpty()) << c.error;
  }
}

TEST(ContainerCreate, BackingStoreNames) {
  // Values 0 and 2 both give "dir"; each other value has a name of its own.
  const std::pair<int, std::string> cases[] = {
      {0, "dir"},  {1, "btrfs"},     {2, "dir"},      {3, "lvm"},  {4, "zfs"},
      {5, "aufs"}, {6, "overlayfs"}, {7, "loopback"}, {8, "best"},
  };
  for (const auto& [value, name] : cases) {
    auto api = FakeApi::Make();
    auto container = *Container::Open(*api, "b", "/p");
    TemplateOptions o;
    o.Template = "busybox";
    o.Backend = value;
    ASSERT_TRUE(container->Create(o).ok());
    // Every pass has its own fake, so the first recorded create is the one just made. Its second
    // argument is the backing store name.
    EXPECT_EQ(api->CallsOf(support::kOpCreate)[0].args[1], name) << value;
  }
}

TEST(ContainerConfigItem, FallbackTriesLegacyKeyFirst) {
  struct Case {
    bool refuse_legacy;
    bool refuse_current;
    std::vector<std::string> tried;
    bool ok;
  };
  // The current key is tried only after the legacy one was refused: in the first row one key is
  // tried, in the second both are, and the call still succeeds. Only a refusal of both is an
  // error.
  const Case cases[] = {
      {false, false, {"lxc.loglevel"}, true},
      {true, false, {"lxc.loglevel", "lxc.log.level"}, true},
      {true, true, {"lxc.loglevel", "lxc.log.level"}, false},
  };
  for (const Case& c : cases) {
    auto api = FakeApi::Make();
    if (c.refuse_legacy) api->RefuseConfigKey("lxc.loglevel");
    if (c.refuse_current) api->RefuseConfigKey("lxc.log.level");
    auto container = *Container::Open(*api, "f", "/p");
    common::Error err =
        container->SetConfigItemWithFallback("lxc.loglevel", "lxc.log.level", "INFO");
    EXPECT_EQ(err.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(err.message(), "setting config item for the container failed");
    }
    // Collects the keys in the order of the calls, so the comparison covers the order as well as
    // the set.
    std::vector<std::string> tried;
    for (const auto& call : api->CallsOf(support::kOpSetConfigItem)) tried.push_back(call.args[0]);
    EXPECT_EQ(tried, c.tried);
  }
}

TEST(ContainerCgroupRead, TrimsAndSplitsLines) {
  struct Case {
    std::optional<std::string> raw;  // nullopt: unreadable
    std::vector<std::string> lines;
  };
  // The whole text is trimmed first and then split at the line ends. That is why "user 250\nsystem
  // 100\n" gives two lines and not a third empty one, while the blank line inside "a\n\nb" stays.
  // The result has at least one element even for empty text, and an unreadable item looks the same
  // as an empty one.
  const Case cases[] = {
      {"user 250\nsystem 100\n", {"user 250", "system 100"}},
      {"  12345  \n", {"12345"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\n \t\n", {""}},
      {"", {""}},
      {std::nullopt, {""}},
  };
  for (const Case& c : cases) {
    auto api = FakeApi::Make();
    // Without a value the fake has nothing to give for this item, which stands for the unreadable
    // case.
    if (c.raw) api->SetCgroupValue("r", "cpuacct.stat", *c.raw);
    auto container = *Container::Open(*api, "r", "/p");
    EXPECT_EQ(container->ReadCgroupItem("cpuacct.stat"), c.lines);
  }
}

}  // namespace
}  // namespace lxc
