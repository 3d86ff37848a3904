// Stop, destroy, inspect and wait against the scripted liblxc, with real
// child processes as the containers' init processes (signals and exec:
// signal_exec_test.cc).

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "lxc/exit_record.h"
#include "lxc/handle.h"
#include "tests/lxc_tasks/fixture.h"

namespace lxctest {
namespace {

using support::FakeContainer;

// Runs the driver's task operations against simulated containers and checks three things: what the
// caller gets back, which liblxc calls were recorded, and what was logged. Tests on this fixture
// start a task whose init PID is a real child process. Changing the simulated container and ending
// the child are separate acts: liblxc calls see the first, the exit watch notices the second. A
// later fixture adds exit record files on disk, and the last one drives the exit watch directly
// with made-up PIDs and a scripted probe. Because the watch works on its own thread, its effects
// are polled for or received from a channel.
class OpsTest : public DriverFixture {
 protected:
  // Waits (generously) until the exit watch has marked the task exited.
  bool WaitExited(const std::string& id) {
    // Ending the child does not change the state by itself; the watch has to notice first, so the
    // state is polled. A failed inspection counts as not exited yet.
    return WaitFor([&] {
      auto status = driver_->InspectTask(id);
      return status.ok() && (*status)->State == drivers::kTaskStateExited;
    });
  }
};

// Pins the exact error text, which has to be the same whichever operation meets the unknown ID.
TEST_F(OpsTest, UnknownTaskIsNotFoundEverywhere) {
  auto ctx = common::Context::Background();
  // The calls run while this table is built. Stop and destroy return an error directly; the other
  // three return a result whose error is taken out.
  std::vector<std::pair<const char*, common::Error>> results = {
      {"StopTask", driver_->StopTask("nope", std::chrono::seconds(1), "SIGINT")},
      {"DestroyTask", driver_->DestroyTask("nope", true)},
      {"InspectTask", driver_->InspectTask("nope").error()},
      {"WaitTask", driver_->WaitTask(ctx, "nope").error()},
      {"TaskStats", driver_->TaskStats(ctx, "nope", std::chrono::seconds(1)).error()},
  };
  for (const auto& [op, err] : results) {
    SCOPED_TRACE(op);
    EXPECT_EQ(err.message(), "task not found for given id");
  }
}

// The timeout reaches shutdown as text in whole seconds, cut off rather than rounded: 2700 ms
// becomes "2" and 500 ms becomes "0". Negative values become "0".
TEST_F(OpsTest, StopPassesWholeSecondsAndNeverANegativeTimeout) {
  struct Case {
    common::Duration timeout;
    const char* want;
  };
  // Duration::min() is the extreme negative value, so the clamp to zero has to hold there as well
  // as for an ordinary -5 s.
  const std::vector<Case> cases = {
      {std::chrono::milliseconds(500), "0"}, {std::chrono::milliseconds(2700), "2"},
      {std::chrono::seconds(-5), "0"},       {common::Duration::min(), "0"},
      {std::chrono::seconds(30), "30"},
  };
  ChildProcess child;
  ASSERT_NE(StartWithChild(Task("t1"), child), nullptr);
  // The container keeps running, even through the forced stop that follows
  // a shutdown it ignored, so every stop reaches shutdown.
  api_->Mutate("web-1b2c", [](FakeContainer& c) { c.shutdownStops = false; });
  // A handler that returns a value answers the call itself, so shutdown reports success here while
  // the container stays as it was.
  api_->On(support::kOpShutdown, [](FakeContainer&, const std::vector<std::string>&) {
    return std::optional<bool>(true);
  });
  // Without this the forced stop of the first case would halt the container, and the later cases
  // would be turned away by the running check before reaching shutdown.
  api_->On(support::kOpStop, [](FakeContainer&, const std::vector<std::string>&) {
    return std::optional<bool>(true);
  });
  for (const auto& tc : cases) {
    // Drops the calls of the start and of earlier cases, so that the count of one below covers
    // just this stop.
    api_->ClearCalls();
    EXPECT_TRUE(driver_->StopTask("t1", tc.timeout, "").ok());
    auto calls = api_->CallsOf(support::kOpShutdown);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args.at(0), tc.want);
  }
}

TEST_F(OpsTest, StopOutcomes) {
  struct Case {
    const char* name;
    bool shutdownFails;
    bool stopFails;
    bool alreadyStopped;
    // The liblxc call during which the init ends on its own, so that the
    // call fails with nothing left running; null: none.
    const char* initEndsDuring;
    std::string wantError;
    std::vector<std::string> wantOps;
  };
  const std::vector<Case> cases = {
      {"clean shutdown", false, false, false, nullptr, "", {support::kOpShutdown}},
      {"forced stop after a failed shutdown",
       true,
       false,
       false,
       nullptr,
       "",
       {support::kOpShutdown, support::kOpStop}},
      {"both fail",
       true,
       true,
       false,
       nullptr,
       "executor Shutdown failed: stopping the container failed",
       {support::kOpShutdown, support::kOpStop}},
      // The running checks fail before liblxc is called.
      {"already stopped", false, false, true, nullptr, "", {}},
      // liblxc's failure texts say nothing of the container's state; the
      // container reference reports that it no longer runs.
      {"init ended during the shutdown",
       false,
       false,
       false,
       support::kOpShutdown,
       "",
       {support::kOpShutdown}},
      {"init ended during the forced stop",
       true,
       false,
       false,
       support::kOpStop,
       "",
       {support::kOpShutdown, support::kOpStop}},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ChildProcess child;
    const std::string id = "s" + std::to_string(n);
    const std::string alloc = "a" + std::to_string(n++);
    ASSERT_NE(StartWithChild(Task(id, "web", alloc), child), nullptr);
    const std::string name = "web-" + alloc;
    api_->Fail(support::kOpShutdown, tc.shutdownFails);
    api_->Fail(support::kOpStop, tc.stopFails);
    if (tc.initEndsDuring) {
      api_->On(tc.initEndsDuring, [](FakeContainer& c, const std::vector<std::string>&) {
        c.running = false;
        c.initPid = -1;
        return std::optional<bool>(false);
      });
    }
    if (tc.alreadyStopped) api_->Mutate(name, [](FakeContainer& c) { c.running = false; });
    api_->ClearCalls();
    common::Error err = driver_->StopTask(id, std::chrono::seconds(1), "SIGTERM");
    EXPECT_EQ(err.message(), tc.wantError);
    std::vector<std::string> ops;
    for (const auto& op : api_->Ops(name)) {
      if (op == support::kOpShutdown || op == support::kOpStop) ops.push_back(op);
    }
    EXPECT_EQ(ops, tc.wantOps);
    // Stopping never changes the task's state by itself.
    auto status = driver_->InspectTask(id);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ((*status)->State, drivers::kTaskStateRunning);
    api_->Fail(support::kOpShutdown, false);
    api_->Fail(support::kOpStop, false);
    if (tc.initEndsDuring) api_->On(tc.initEndsDuring, nullptr);
  }
}

// liblxc's shutdown with less than a second only sends the halt request
// and reports success; an init that ignores the request (busybox's) still
// runs afterwards and is stopped outright.
TEST_F(OpsTest, ShutdownThatLeavesTheContainerRunningIsFollowedByAStop) {
  // Whether a stop follows depends on the container still running after shutdown, not on the
  // length of the timeout: zero, 500 ms and 5 s give the same two calls when the halt is ignored.
  struct Case {
    const char* name;
    common::Duration timeout;
    bool haltIgnored;
    std::vector<std::string> wantOps;
  };
  const std::vector<Case> cases = {
      {"no grace period, halt ignored",
       common::Duration::zero(),
       true,
       {support::kOpShutdown, support::kOpStop}},
      {"half a second, halt ignored",
       std::chrono::milliseconds(500),
       true,
       {support::kOpShutdown, support::kOpStop}},
      {"grace period, halt ignored",
       std::chrono::seconds(5),
       true,
       {support::kOpShutdown, support::kOpStop}},
      {"no grace period, halted", common::Duration::zero(), false, {support::kOpShutdown}},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ChildProcess child;
    const std::string id = "h" + std::to_string(n);
    const std::string alloc = "h" + std::to_string(n++);
    ASSERT_NE(StartWithChild(Task(id, "web", alloc), child), nullptr);
    const std::string name = "web-" + alloc;
    // Success reported, container still running: what liblxc answers for
    // busybox.
    api_->Mutate(name, [&](FakeContainer& c) { c.shutdownStops = !tc.haltIgnored; });
    // The empty optional hands the call back to the simulation, which then halts the container.
    // That is how the "halted" case ends with shutdown alone.
    api_->On(support::kOpShutdown, [](FakeContainer& c, const std::vector<std::string>&) {
      if (!c.shutdownStops) return std::optional<bool>(true);
      return std::optional<bool>();
    });
    api_->ClearCalls();
    EXPECT_TRUE(driver_->StopTask(id, tc.timeout, "SIGTERM").ok());
    std::vector<std::string> ops;
    for (const auto& op : api_->Ops(name)) {
      if (op == support::kOpShutdown || op == support::kOpStop) ops.push_back(op);
    }
    EXPECT_EQ(ops, tc.wantOps);
    // Holds on both paths: the forced stop is not scripted in this test, so the simulation carries
    // it out and clears the flag.
    EXPECT_FALSE(api_->Snapshot(name).running);
  }
}

// The first stop halts the container but keeps the task, because the child still lives. The second
// finds nothing running and counts as success rather than as an error.
TEST_F(OpsTest, StopTwiceSucceedsBothTimes) {
  ChildProcess child;
  ASSERT_NE(StartWithChild(Task("t1"), child), nullptr);
  EXPECT_TRUE(driver_->StopTask("t1", std::chrono::seconds(1), "").ok());
  EXPECT_TRUE(driver_->StopTask("t1", std::chrono::seconds(1), "").ok());
}

// A refusal must have no side effects: the task stays known, the container stays defined and
// liblxc gets no destroy call.
TEST_F(OpsTest, DestroyRefusesARunningTaskWithoutForce) {
  ChildProcess child;
  ASSERT_NE(StartWithChild(Task("t1"), child), nullptr);
  EXPECT_EQ(driver_->DestroyTask("t1", false).message(), "cannot destroy running task");
  EXPECT_TRUE(driver_->InspectTask("t1").ok());
  EXPECT_TRUE(api_->Snapshot("web-1b2c").defined);
  EXPECT_TRUE(api_->CallsOf(support::kOpDestroy).empty());
}

TEST_F(OpsTest, DestroyAfterExitRemovesTaskAndContainerSoTheTaskCanStartAgain) {
  ChildProcess child;
  ASSERT_NE(StartWithChild(Task("t1"), child), nullptr);
  // Halts the simulated container but leaves the child alone, which is why the child is ended
  // separately on the next line.
  ASSERT_TRUE(driver_->StopTask("t1", std::chrono::seconds(1), "").ok());
  child.Kill();
  // Destroy without force is refused while the state is still running, so the watch must have
  // marked the exit before the next call.
  ASSERT_TRUE(WaitExited("t1"));
  ASSERT_TRUE(driver_->DestroyTask("t1", false).ok());
  EXPECT_FALSE(api_->Snapshot("web-1b2c").defined);

  auto ctx = common::Context::Background();
  EXPECT_EQ(driver_->InspectTask("t1").error().message(), "task not found for given id");
  EXPECT_EQ(driver_->StopTask("t1", {}, "").message(), "task not found for given id");
  EXPECT_EQ(driver_->WaitTask(ctx, "t1").error().message(), "task not found for given id");
  EXPECT_EQ(driver_->TaskStats(ctx, "t1", std::chrono::seconds(1)).error().message(),
            "task not found for given id");

  // Same task ID and same container name as before. Starting again works because both the store
  // entry and the container definition are gone.
  ChildProcess second;
  EXPECT_NE(StartWithChild(Task("t1"), second), nullptr);
}

// The child is not ended in this test, so a forced destroy cannot depend on the exit watch having
// seen the process go.
TEST_F(OpsTest, ForcedDestroyShutsDownWithSixtySecondsThenDestroys) {
  ChildProcess child;
  ASSERT_NE(StartWithChild(Task("t1"), child), nullptr);
  api_->ClearCalls();
  ASSERT_TRUE(driver_->DestroyTask("t1", true).ok());
  auto shutdowns = api_->CallsOf(support::kOpShutdown);
  ASSERT_EQ(shutdowns.size(), 1u);
  // The grace period of a forced destroy is fixed by the driver, as the caller passes none; it
  // reaches shutdown as whole seconds, "60".
  EXPECT_EQ(shutdowns[0].args.at(0), "60");
  EXPECT_EQ(api_->CallsOf(support::kOpDestroy).size(), 1u);
  EXPECT_FALSE(api_->Snapshot("web-1b2c").defined);
  EXPECT_FALSE(driver_->InspectTask("t1").ok());
  EXPECT_TRUE(LogsWith("failed to destroy executor").empty());
}

// The caller gets success although the container could not be stopped. The failures show up in the
// log alone, and the task is dropped from the store all the same.
TEST_F(OpsTest, ForcedDestroyWhoseStopFailsIsLoggedAndStillForgetsTheTask) {
  ChildProcess child;
  ASSERT_NE(StartWithChild(Task("t1"), child), nullptr);
  api_->Fail(support::kOpShutdown);
  api_->Fail(support::kOpStop);
  ASSERT_TRUE(driver_->DestroyTask("t1", true).ok());
  EXPECT_FALSE(driver_->InspectTask("t1").ok());
  auto lines = LogsWith("failed to destroy executor");
  ASSERT_EQ(lines.size(), 1u);
  // The bare cause, without the "executor Shutdown failed: " prefix that StopTask puts before the
  // same failure.
  EXPECT_EQ(lines[0].field("err"), "stopping the container failed");
  // The container still runs, so it is not destroyed.
  EXPECT_TRUE(api_->CallsOf(support::kOpDestroy).empty());
  auto destroyLines = LogsWith("failed to destroy container");
  ASSERT_EQ(destroyLines.size(), 1u);
  EXPECT_EQ(destroyLines[0].field("err"), "container is still running: \"web-1b2c\"");
}

// Here the stop works and the removal fails. The error is logged, not returned, and the task ID is
// forgotten, so the caller cannot retry through this driver.
TEST_F(OpsTest, ContainerDestroyFailureIsLoggedAndDoesNotKeepTheTask) {
  ChildProcess child;
  ASSERT_NE(StartWithChild(Task("t1"), child), nullptr);
  api_->Fail(support::kOpDestroy);
  ASSERT_TRUE(driver_->DestroyTask("t1", true).ok());
  EXPECT_FALSE(driver_->InspectTask("t1").ok());
  auto lines = LogsWith("failed to destroy container");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("err"), "destroying the container failed");
}

TEST_F(OpsTest, ExitWatchMarksTheTaskExitedAndWakesItsWaits) {
  ChildProcess child;
  ASSERT_NE(StartWithChild(Task("t1"), child), nullptr);
  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  auto waited = driver_->WaitTask(ctx, "t1");
  ASSERT_TRUE(waited.ok());
  auto channel = *waited;

  // Nothing arrives while the init process lives.
  common::ChannelStatus status;
  // The status tells an empty wait from an ended one: kTimeout means the channel is still open,
  // kClosed that nothing more will come.
  EXPECT_FALSE(channel->Recv(&status, {}, std::chrono::milliseconds(300)).has_value());
  EXPECT_EQ(status, common::ChannelStatus::kTimeout);

  child.Kill();
  // Sixty seconds is an upper bound for slow machines; the receive returns as soon as the watch
  // delivers.
  auto result = channel->Recv(&status, {}, std::chrono::seconds(60));
  ASSERT_TRUE(result.has_value());
  ASSERT_NE(*result, nullptr);
  // No exit record was written for this container, so the result is the one for an unknown status:
  // code 0 and signal 0, even though the child was killed.
  EXPECT_EQ((*result)->ExitCode, 0);
  EXPECT_EQ((*result)->Signal, 0);
  EXPECT_FALSE((*result)->OOMKilled);
  EXPECT_TRUE((*result)->Err.ok());

  auto inspected = driver_->InspectTask("t1");
  ASSERT_TRUE(inspected.ok());
  EXPECT_EQ((*inspected)->State, drivers::kTaskStateExited);
  EXPECT_FALSE((*inspected)->CompletedAt.IsZero());
  // The status and the wait share one exit result.
  EXPECT_EQ((*inspected)->ExitResult.get(), result->get());

  // A reader that keeps reading gets the same result again.
  auto again = channel->Recv(&status, {}, std::chrono::seconds(60));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), result->get());

  // Ending the caller's context closes the channel.
  cancel();
  // Results are delivered repeatedly, so some may still be waiting when the context ends. The loop
  // drains them, and the last receive must report closed rather than a timeout.
  while (channel->Recv(&status, {}, std::chrono::seconds(60)).has_value()) {
  }
  EXPECT_EQ(status, common::ChannelStatus::kClosed);
}

TEST_F(OpsTest, WaitOnAnExitedTaskDeliversAndShutdownClosesWaits) {
  ChildProcess child;
  ASSERT_NE(StartWithChild(Task("t1"), child), nullptr);
  // The exit is complete before the wait is opened, so the result cannot come from a wake-up at
  // the moment of exit; a late waiter has to be served too.
  child.Kill();
  ASSERT_TRUE(WaitExited("t1"));
  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  auto waited = driver_->WaitTask(ctx, "t1");
  ASSERT_TRUE(waited.ok());
  common::ChannelStatus status;
  auto result = (*waited)->Recv(&status, {}, std::chrono::seconds(60));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)->ExitCode, 0);

  // The driver context ending closes every wait.
  ChildProcess other;
  // Task "t2" in container "db-1b2c" stays alive, so its wait has no result to deliver and can end
  // only by being closed.
  ASSERT_NE(StartWithChild(Task("t2", "db", "1b2c"), other), nullptr);
  auto running = driver_->WaitTask(ctx, "t2");
  ASSERT_TRUE(running.ok());
  // Called twice to show that a repeated shutdown is harmless and also reports success.
  EXPECT_TRUE(driver_->Shutdown(nullptr).ok());
  EXPECT_TRUE(driver_->Shutdown(nullptr).ok());
  EXPECT_FALSE((*running)->Recv(&status, {}, std::chrono::seconds(60)).has_value());
  EXPECT_EQ(status, common::ChannelStatus::kClosed);
  // Cancelled last on purpose. With the caller's context ended earlier, the closed channel above
  // would not prove that the driver had closed it.
  cancel();
}

// An ended context is not an error of WaitTask: the call succeeds and returns a channel that gives
// no result and reports closed, although the task still runs.
TEST_F(OpsTest, WaitWithAnEndedContextIsClosedAtOnce) {
  ChildProcess child;
  ASSERT_NE(StartWithChild(Task("t1"), child), nullptr);
  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  cancel();
  auto waited = driver_->WaitTask(ctx, "t1");
  ASSERT_TRUE(waited.ok());
  common::ChannelStatus status;
  EXPECT_FALSE((*waited)->Recv(&status, {}, std::chrono::seconds(60)).has_value());
  EXPECT_EQ(status, common::ChannelStatus::kClosed);
}

// A clean shutdown that hangs in liblxc holds the container's lock for as
// long. The host's other calls on the task must not wait for it: state and
// store locks are never held across a liblxc call, and streams end with
// their contexts even while their container is busy.
TEST_F(OpsTest, CallsOnATaskDoNotWaitForAHungShutdown) {
  ChildProcess child;
  ASSERT_NE(StartWithChild(Task("t1"), child), nullptr);
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"cpuacct.stat", "user 1\nsystem 1"}, {"cpuacct.usage", "1"}}) {
    api_->SetCgroupValue("web-1b2c", key, value);
  }
  // Both flags cross threads: the handler on the stopping thread sets entered, and this thread
  // sets release to let it go on.
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  api_->On(support::kOpShutdown,
           [&](FakeContainer&, const std::vector<std::string>&) -> std::optional<bool> {
             entered = true;
             while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
             // Once released, the simulated shutdown proceeds as usual and halts the container, so
             // the pending StopTask can still succeed.
             return std::nullopt;
           });
  auto stop = std::async(std::launch::async,
                         [&] { return driver_->StopTask("t1", std::chrono::seconds(5), ""); });
  // The calls below prove something only if shutdown is already inside liblxc, hence the wait
  // before they start.
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));

  // Each call runs on its own thread, so that a call that does wait shows
  // as a failure here instead of hanging the test.
  auto calls = std::async(std::launch::async, [&]() -> std::string {
    // The function returns the name of the first step that went wrong, or an empty string when the
    // whole sequence passed.
    auto status = driver_->InspectTask("t1");
    if (!status.ok() || (*status)->State != drivers::kTaskStateRunning) return "inspect";
    if (driver_->DestroyTask("t1", false).message() != "cannot destroy running task") {
      return "destroy";
    }
    auto [waitCtx, waitCancel] = common::Context::WithCancel(nullptr);
    auto waited = driver_->WaitTask(waitCtx, "t1");
    if (!waited.ok()) return "wait";
    // Ended before the first receive. The task is still running, so a closed channel without a
    // result is the one right outcome.
    waitCancel();
    common::ChannelStatus status1;
    if ((*waited)->Recv(&status1, {}, std::chrono::seconds(60)).has_value() ||
        status1 != common::ChannelStatus::kClosed) {
      return "wait channel";
    }
    // The stream's sampling waits for the container; its end does not.
    auto [statsCtx, statsCancel] = common::Context::WithCancel(nullptr);
    // With an interval of an hour, the stream has to end because of its context and not because a
    // next sample happens to be due.
    auto stream = driver_->TaskStats(statsCtx, "t1", std::chrono::hours(1));
    if (!stream.ok()) return "stats";
    statsCancel();
    common::ChannelStatus status2;
    if ((*stream)->Recv(&status2, {}, std::chrono::seconds(60)).has_value() ||
        status2 != common::ChannelStatus::kClosed) {
      return "stats channel";
    }
    return "";
  });
  const bool done = calls.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  // Must come before the assertion. A future from std::async blocks in its destructor until its
  // thread ends, so returning early with the handler still looping would hang the test.
  release = true;
  ASSERT_TRUE(done) << "a call waited for the hung shutdown";
  EXPECT_EQ(calls.get(), "");
  EXPECT_TRUE(stop.get().ok());
}

// How the exit watch learns a task's exit: from the record the container's
// monitor left in the container directory (here under a temporary
// lxc_path).
class ExitRecordTest : public OpsTest {
 protected:
  // Sets the path before a task starts, so the driver looks for container directories in the place
  // where ContainerDir writes.
  void SetUp() override {
    lxc::Config config;
    config.Enabled = true;
    config.LXCPath = allocDir_ + "/lxc";
    SetDriverConfig(config);
  }
  // The directory of task id's container (allocation id too).
  std::string ContainerDir(const std::string& id) const {
    // Matches the container name because ExitWith uses the ID as the allocation too: "late" gives
    // web-late. Repeated calls are fine, as create_directories accepts an existing directory.
    const std::string dir = allocDir_ + "/lxc/web-" + id;
    std::filesystem::create_directories(dir);
    return dir;
  }

  // Starts task id, lets prepare() write what the monitor would, ends the
  // init process and returns the exit result the task then has.
  std::shared_ptr<const drivers::ExitResult> ExitWith(const std::string& id,
                                                      const std::function<void()>& prepare) {
    // The order is the point: prepare() runs after the start and before the kill, so its files are
    // there when the watch sees the process gone. Null means that the start, the wait for the exit
    // or the inspection failed, so callers check it first.
    ChildProcess child;
    if (StartWithChild(Task(id, "web", id), child) == nullptr) return nullptr;
    prepare();
    child.Kill();
    if (!WaitExited(id)) return nullptr;
    auto status = driver_->InspectTask(id);
    return status.ok() ? (*status)->ExitResult : nullptr;
  }

  // The cases of a test share one driver and one log, so the entries are counted per task.
  size_t UnknownLogs(const std::string& id) const {
    size_t n = 0;
    for (const auto& entry : LogsWith("task exit status unknown")) {
      if (entry.field("task_id") == id) ++n;
    }
    return n;
  }
};

TEST_F(ExitRecordTest, RecordedStatusIsTheTasksExit) {
  struct Case {
    const char* id;
    std::string record;
    int64_t exitCode;
    int64_t signal;
    bool oom;
    bool loggedUnknown;
  };
  // The record holds a raw wait status. 9 means ended by signal 9, reported as 128 + 9 = 137; 768
  // is 3 * 256, a normal exit with code 3. An "unknown" OOM count keeps the status and leaves the
  // flag false, while a missing or damaged record gives zeros and one log entry.
  const std::vector<Case> cases = {
      {"killed", "wait_status 9\noom_kills 0\n", 137, 9, false, false},
      {"exited3", "wait_status 768\noom_kills 0\n", 3, 0, false, false},
      {"oom", "wait_status 9\noom_kills 2\n", 137, 9, true, false},
      {"oomunknown", "wait_status 9\noom_kills unknown\n", 137, 9, false, false},
      {"missing", "", 0, 0, false, true},
      {"damaged", "wait_status\n", 0, 0, false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    auto result = ExitWith(tc.id, [&] {
      // An empty string means that no file is written at all, which is a different case from a
      // damaged one.
      if (!tc.record.empty()) {
        // The temporary stream closes at the end of the statement, so the record is complete on
        // disk before the process is ended.
        std::ofstream(ContainerDir(tc.id) + "/" + lxc::kExitRecordFile) << tc.record;
      }
    });
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->ExitCode, tc.exitCode);
    EXPECT_EQ(result->Signal, tc.signal);
    EXPECT_EQ(result->OOMKilled, tc.oom);
    EXPECT_EQ(UnknownLogs(tc.id), tc.loggedUnknown ? 1u : 0u);
  }
}

// The monitor writes the record only after liblxc has cleaned up behind
// init; while the monitor lives the watch looks again.
TEST_F(ExitRecordTest, RecordThatComesLateWhileTheMonitorRunsIsAwaited) {
  std::thread writer;
  auto result = ExitWith("late", [&] {
    // This process stands for the monitor, which is alive.
    ASSERT_FALSE(lxc::writeMonitorPid(ContainerDir("late"), static_cast<int>(getpid())));
    // Later than the watch's first look (one probe period after the init
    // has gone) in all but a very slow run, in which the record is simply
    // found at once; well within the time the watch waits for it.
    writer = std::thread([&] {
      const lxc::DriverPeriods periods = ShortPeriods();
      std::this_thread::sleep_for(periods.exitWatch + periods.exitRecordWait / 4);
      EXPECT_FALSE(lxc::writeExitRecord(ContainerDir("late"), lxc::ExitRecord{9, 1}));
    });
  });
  writer.join();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->Signal, 9);
  EXPECT_EQ(result->ExitCode, 137);
  EXPECT_TRUE(result->OOMKilled);
  EXPECT_EQ(UnknownLogs("late"), 0u);
}

// A living monitor must not hold the task open for good. The watch gives up after a while, and the
// exit is then treated like one without a record and logged once.
TEST_F(ExitRecordTest, AwaitedRecordThatNeverComesIsUnknown) {
  auto result = ExitWith("never", [&] {
    ASSERT_FALSE(lxc::writeMonitorPid(ContainerDir("never"), static_cast<int>(getpid())));
  });
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->ExitCode, 0);
  EXPECT_EQ(result->Signal, 0);
  EXPECT_EQ(UnknownLogs("never"), 1u);
}

// The exit watch on its own, with an injected probe.
class ExitWatchTest : public ::testing::Test {
 protected:
  static lxc::DriverPeriods TenMillisecondWatch() {
    lxc::DriverPeriods periods = ShortPeriods();
    periods.exitWatch = std::chrono::milliseconds(10);
    return periods;
  }

  // Builds a handle without a driver. The PID goes both into the simulated container and into the
  // handle, and the name doubles as the task ID. The container check is an EXPECT because fatal
  // gtest assertions need a function returning void.
  std::shared_ptr<lxc::taskHandle> Handle(const std::string& name, bool running, int pid) {
    api_->Mutate(name, [&](FakeContainer& c) {
      c.defined = true;
      c.running = running;
      c.initPid = pid;
    });
    auto container = lxc::Container::Open(*api_, name, "/lxc");
    EXPECT_TRUE(container.ok());
    auto config = std::make_shared<drivers::TaskConfig>();
    config->ID = name;
    return std::make_shared<lxc::taskHandle>(*container, pid, config, common::Time(), nullptr);
  }

  std::shared_ptr<support::FakeApi> api_ = support::FakeApi::Make();
  // Guards the PIDs noted by the probes, which run on the watch's thread while the test reads them
  // on its own.
  std::mutex mu_;
  std::vector<int> probed_;
  std::atomic<bool> alive_{true};
};

TEST_F(ExitWatchTest, NonPositivePidsAreNeverProbedAndCountAsGone) {
  lxc::exitWatch watch(
      [&](int pid) {
        std::lock_guard<std::mutex> lock(mu_);
        probed_.push_back(pid);
        return alive_.load();
      },
      TenMillisecondWatch());
  struct Case {
    const char* name;
    bool running;
    int pid;
  };
  for (const Case& tc :
       {Case{"stopped", false, -1}, Case{"zero", true, 0}, Case{"negative", true, -7}}) {
    SCOPED_TRACE(tc.name);
    auto handle = Handle(tc.name, tc.running, tc.pid);
    watch.Watch(handle);
    EXPECT_FALSE(handle->IsRunning());
    EXPECT_FALSE(handle->TaskStatus()->CompletedAt.IsZero());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_TRUE(probed_.empty());
  EXPECT_EQ(watch.watchedCount(), 0u);
}

// A wait opened before its task is watched (a host call between the store
// insertion and the start of the watch): the exit found by Watch itself is
// delivered, and again every period, although the watch thread had gone to
// sleep with nothing to do.
TEST_F(ExitWatchTest, ExitFoundByWatchIsDeliveredAgainToAnEarlierWait) {
  lxc::exitWatch watch([](int) { return true; }, TenMillisecondWatch());
  auto handle = Handle("early", false, -1);
  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  auto channel = watch.Wait(handle, ctx, nullptr);
  // Let the thread find nothing to deliver and sleep; no result yet.
  common::ChannelStatus status;
  EXPECT_FALSE(channel->Recv(&status, {}, std::chrono::milliseconds(100)).has_value());
  EXPECT_EQ(status, common::ChannelStatus::kTimeout);

  watch.Watch(handle);
  EXPECT_FALSE(handle->IsRunning());
  for (int i = 0; i < 3; ++i) {
    auto result = channel->Recv(&status, {}, std::chrono::seconds(60));
    ASSERT_TRUE(result.has_value()) << "delivery " << i;
    EXPECT_EQ(result->get(), handle->exitResult().get());
  }
  cancel();
}

TEST_F(ExitWatchTest, OneProbeLoopForManyTasksMarksEachWhenItsProcessGoes) {
  std::set<int> gone;
  lxc::exitWatch watch(
      [&](int pid) {
        std::lock_guard<std::mutex> lock(mu_);
        probed_.push_back(pid);
        return gone.count(pid) == 0;
      },
      TenMillisecondWatch());
  std::vector<std::shared_ptr<lxc::taskHandle>> handles;
  for (int i = 0; i < 50; ++i) {
    handles.push_back(Handle("c" + std::to_string(i), true, 1000 + i));
    watch.Watch(handles.back());
  }
  EXPECT_EQ(watch.watchedCount(), 50u);
  {
    std::lock_guard<std::mutex> lock(mu_);
    gone.insert(1007);
  }
  ASSERT_TRUE(WaitFor([&] { return !handles[7]->IsRunning(); }));
  for (int i = 0; i < 50; ++i) {
    if (i != 7) {
      EXPECT_TRUE(handles[i]->IsRunning()) << i;
    }
  }
  EXPECT_EQ(watch.watchedCount(), 49u);
}

TEST_F(ExitWatchTest, RealProbe) {
  EXPECT_TRUE(lxc::exitWatch::ProcessExists(getpid()));
  EXPECT_FALSE(lxc::exitWatch::ProcessExists(0));
  EXPECT_FALSE(lxc::exitWatch::ProcessExists(-1));
  ChildProcess child;
  EXPECT_TRUE(lxc::exitWatch::ProcessExists(child.pid()));
  child.Kill();
  // Asked directly after Kill, with no grace time: the probe must already report the process as
  // gone.
  EXPECT_FALSE(lxc::exitWatch::ProcessExists(child.pid()));
}

TEST_F(ExitWatchTest, EndedWaitsAreDroppedAndIdleWatchSleeps) {
  lxc::exitWatch watch([&](int) { return alive_.load(); }, TenMillisecondWatch());
  auto handle = Handle("w", true, 4242);
  watch.Watch(handle);
  std::vector<common::CancelFunc> cancels;
  std::vector<drivers::Stream<drivers::ExitResult>> channels;
  for (int i = 0; i < 20; ++i) {
    auto [ctx, cancel] = common::Context::WithCancel(nullptr);
    channels.push_back(watch.Wait(handle, ctx, nullptr));
    cancels.push_back(cancel);
  }
  EXPECT_EQ(watch.waiterCount(), 20u);
  for (auto& cancel : cancels) cancel();
  for (auto& ch : channels) EXPECT_TRUE(ch->closed());
  EXPECT_TRUE(WaitFor([&] { return watch.waiterCount() == 0; }));
  alive_ = false;
  EXPECT_TRUE(WaitFor([&] { return !handle->IsRunning(); }));
  EXPECT_EQ(watch.watchedCount(), 0u);
}

}  // namespace
}  // namespace lxctest
