// Task statistics against scripted cgroup text: exact numbers, the failure
// lines, transient reads, and the streams' life.

#include "lxc/stats.h"

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/channel.h"
#include "lxc/cgroup_files.h"
#include "lxc/handle.h"
#include "tests/lxc_tasks/fixture.h"

namespace lxctest {
namespace {

using support::FakeContainer;

// Feeds known cgroup text to the statistics code and checks the samples, the log lines and the end
// of the streams. The tests enter at three levels: the driver's TaskStats, a taskHandle sampled
// directly, and a statsSampler with a chosen number of workers. The text comes from the fake
// liblxc or, in one test, from files in a directory. The items below describe the ordinary task; a
// test that needs other readings overwrites single items after the start and before it opens its
// stream. Streams end by a failed read, by their context or by the task's exit, and a reader sees
// this as a closed channel.
const std::map<std::string, std::string> kCgroup = {
    {"cpuacct.stat", "user 250\nsystem 100\n"},
    {"cpuacct.usage", "123456789\n"},
    {"memory.stat", "cache 8192\nrss 4096\nmapped_file 77\n"},
    {"memory.max_usage_in_bytes", "65536\n"},
};

// Adds two helpers to the fixture: a start with known readings, and a wait for one sample that
// cannot hang the test.
class StatsTest : public DriverFixture {
 protected:
  // A started task whose cgroup reads give the items above.
  void StartScripted(const std::string& id, ChildProcess& child) {
    // The child stands for the container's first process, so it has to live as long as the task is
    // sampled; the caller owns it for that reason.
    ASSERT_NE(StartWithChild(Task(id), child), nullptr);
    for (const auto& [key, value] : kCgroup) api_->SetCgroupValue("web-1b2c", key, value);
  }

  // Returns null both when the stream closes and when a minute passes without a sample, so a
  // caller that must tell the two apart calls Recv itself.
  std::shared_ptr<const structs::TaskResourceUsage> First(
      const drivers::Stream<structs::TaskResourceUsage>& channel) {
    common::ChannelStatus status;
    auto sample = channel->Recv(&status, {}, std::chrono::seconds(60));
    if (!sample) return nullptr;
    return *sample;
  }
};

// Follows each scripted number to its field of the sample and checks that fields without a source
// stay 0.
TEST_F(StatsTest, FirstSampleCarriesTheScriptedNumbers) {
  ChildProcess child;
  StartScripted("t1", child);
  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  const int64_t before = common::Time::Now().UnixNanos();
  // With an hour between samples just one is taken during the test, which makes the counts of log
  // lines per sample below exact.
  auto stream = driver_->TaskStats(ctx, "t1", std::chrono::hours(1));
  ASSERT_TRUE(stream.ok());
  auto sample = First(*stream);
  ASSERT_NE(sample, nullptr);
  const int64_t after = common::Time::Now().UnixNanos();

  ASSERT_NE(sample->ResourceUsage, nullptr);
  const auto& cpu = *sample->ResourceUsage->CpuStats;
  const auto& mem = *sample->ResourceUsage->MemoryStats;
  // User and system ticks added up as read: 250 + 100 = 350. The rates below need a previous
  // reading and are 0 for now.
  EXPECT_EQ(cpu.TotalTicks, 350.0);
  EXPECT_EQ(cpu.Percent, 0.0) << "unprimed trackers give 0";
  EXPECT_EQ(cpu.UserMode, 0.0);
  EXPECT_EQ(cpu.SystemMode, 0.0);
  EXPECT_EQ(cpu.ThrottledPeriods, 0u);
  EXPECT_EQ(cpu.ThrottledTime, 0u);
  EXPECT_EQ(cpu.Measured, (std::vector<std::string>{"System Mode", "User Mode", "Percent"}));
  EXPECT_EQ(mem.Cache, 8192u);
  EXPECT_EQ(mem.RSS, 4096u);
  // The scripted memory.stat has no swap line, so the field keeps its 0 although "Swap" is listed
  // as measured. The mapped_file line goes to no field.
  EXPECT_EQ(mem.Swap, 0u);
  EXPECT_EQ(mem.Usage, 0u);
  EXPECT_EQ(mem.MaxUsage, 65536u);
  EXPECT_EQ(mem.KernelUsage, 0u);
  EXPECT_EQ(mem.KernelMaxUsage, 0u);
  EXPECT_EQ(mem.Measured, (std::vector<std::string>{"RSS", "Cache", "Swap", "Max Usage",
                                                    "Kernel Usage", "Kernel Max Usage"}));
  EXPECT_TRUE(sample->Pids.empty());
  // The timestamp counts nanoseconds and must lie between the two clock readings taken around the
  // sample.
  EXPECT_GE(sample->Timestamp, before);
  EXPECT_LE(sample->Timestamp, after);

  // No kernel memory accounting: one line each per sample.
  auto kmem = LogsWith("failed to get kernel memory usage");
  ASSERT_EQ(kmem.size(), 1u);
  EXPECT_EQ(kmem[0].field("error"), "strconv.ParseUint: parsing \"\": invalid syntax");
  EXPECT_EQ(LogsWith("failed tog get max kernel memory usage").size(), 1u);
  EXPECT_TRUE(LogsWith("failed to get stat").empty());
  cancel();
}

TEST_F(StatsTest, MemoryLinesThatAreNotKeyValuePairsAreLoggedAndSkipped) {
  ChildProcess child;
  StartScripted("t1", child);
  // The two spaces after cache make three fields, the middle one empty, so the line is no pair.
  // The bad swap line does not stop the reading: the good one after it still counts, as does the
  // last line without a line break.
  api_->SetCgroupValue("web-1b2c", "memory.stat", "cache  8192\nrss 4096\nswap x\nswap 12\nrss 5");
  api_->SetCgroupValue("web-1b2c", "memory.max_usage_in_bytes", "abc\n99");
  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  auto stream = driver_->TaskStats(ctx, "t1", std::chrono::hours(1));
  ASSERT_TRUE(stream.ok());
  auto sample = First(*stream);
  ASSERT_NE(sample, nullptr);
  const auto& mem = *sample->ResourceUsage->MemoryStats;
  // The only cache line was skipped, so the field stays 0 and the sample is delivered all the
  // same.
  EXPECT_EQ(mem.Cache, 0u);
  EXPECT_EQ(mem.RSS, 5u) << "a later line of the same key wins";
  EXPECT_EQ(mem.Swap, 12u);
  // The first line is logged and passed over, and the value comes from the line after it.
  EXPECT_EQ(mem.MaxUsage, 99u);

  auto stat = LogsWith("failed to get stat");
  ASSERT_EQ(stat.size(), 2u);
  EXPECT_EQ(stat[0].field("line"), "cache  8192");
  EXPECT_EQ(stat[0].field("error"), "line isn't a k/v pair");
  EXPECT_EQ(stat[1].field("line"), "swap x");
  EXPECT_EQ(stat[1].field("error"), "strconv.ParseUint: parsing \"x\": invalid syntax");
  auto max = LogsWith("failed to get max memory usage");
  ASSERT_EQ(max.size(), 1u);
  EXPECT_EQ(max[0].field("error"), "strconv.ParseUint: parsing \"abc\": invalid syntax");
  cancel();
}

// In contrast to memory, cpu readings have no fallback: a failure gives no sample, one log line
// and a closed stream.
TEST_F(StatsTest, UnreadableCpuAccountingEndsTheStreamWithOneErrorLine) {
  struct Case {
    const char* name;
    std::function<void(support::FakeApi&)> script;
    const char* wantMessage;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"container stopped",
       [](support::FakeApi& api) {
         // The state is changed in the fake and not through StopTask, so the driver learns of the
         // stop from the failing read alone.
         api.Mutate("web-1b2c", [](FakeContainer& c) { c.running = false; });
       },
       "failed to get container cpu stats", "container is not running: \"web-1b2c\""},
      {"garbled stat",
       [](support::FakeApi& api) { api.SetCgroupValue("web-1b2c", "cpuacct.stat", "bogus 1"); },
       "failed to get container cpu stats", "unexpected cpuacct.stat line \"bogus 1\""},
      {"no system line",
       [](support::FakeApi& api) { api.SetCgroupValue("web-1b2c", "cpuacct.stat", "user 1"); },
       "failed to get container cpu stats", "cpuacct.stat has no system line"},
      {"stat count not a number",
       [](support::FakeApi& api) {
         // Nineteen nines are above INT64_MAX, which is 9223372036854775807, so the digits are
         // valid but the value is out of range.
         api.SetCgroupValue("web-1b2c", "cpuacct.stat", "user 1\nsystem 9999999999999999999");
       },
       "failed to get container cpu stats",
       "strconv.ParseInt: parsing \"9999999999999999999\": value out of range"},
      {"usage not a number",
       [](support::FakeApi& api) { api.SetCgroupValue("web-1b2c", "cpuacct.usage", "12ab"); },
       "failed to get container cpu time", "strconv.ParseInt: parsing \"12ab\": invalid syntax"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Replaces the fixture's log, fake and driver for each row. The log is searched for exactly
    // one line, and a line from an earlier row would break that count.
    output_ = std::make_shared<logging::StringOutput>();
    logging::LoggerOptions lo;
    lo.output = output_;
    lo.JSONFormat = true;
    api_ = support::FakeApi::Make();
    driver_ = lxc::NewLXCDriverWithApi(logging::New(lo), api_);
    ChildProcess child;
    StartScripted("t" + std::to_string(n++), child);
    // Applied after the start, which has to succeed, and before the stream is opened, so that the
    // very first sample meets the bad reading.
    tc.script(*api_);
    auto [ctx, cancel] = common::Context::WithCancel(nullptr);
    // The counter was already raised when the task was started, so n - 1 names the same task.
    auto stream = driver_->TaskStats(ctx, "t" + std::to_string(n - 1), std::chrono::hours(1));
    ASSERT_TRUE(stream.ok());
    common::ChannelStatus status;
    EXPECT_FALSE((*stream)->Recv(&status, {}, std::chrono::seconds(60)).has_value());
    // Tells the closed stream from one that merely stayed silent for a minute; Recv returns
    // nothing in both cases.
    EXPECT_EQ(status, common::ChannelStatus::kClosed);
    auto lines = LogsWith(tc.wantMessage);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field("error"), tc.wantError);
    EXPECT_EQ(lines[0].field("@level"), "error");
    cancel();
  }
}

TEST_F(StatsTest, StoppingTheContainerEndsEveryOpenStreamAtItsNextSample) {
  ChildProcess child;
  StartScripted("t1", child);
  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  std::vector<drivers::Stream<structs::TaskResourceUsage>> streams;
  for (int i = 0; i < 3; ++i) {
    auto stream = driver_->TaskStats(ctx, "t1", std::chrono::milliseconds(50));
    ASSERT_TRUE(stream.ok());
    // A first sample proves that the stream is running before the stop; otherwise its end might
    // come from a failed beginning.
    ASSERT_NE(First(*stream), nullptr);
    streams.push_back(*stream);
  }
  ASSERT_TRUE(driver_->StopTask("t1", std::chrono::seconds(1), "").ok());
  for (auto& stream : streams) {
    common::ChannelStatus status = common::ChannelStatus::kOk;
    // Samples taken before the stop may still be handed over.
    while (stream->Recv(&status, {}, std::chrono::seconds(60)).has_value()) {
    }
    EXPECT_EQ(status, common::ChannelStatus::kClosed);
  }
  // One line for each of the three streams: every stream finds the stopped container by its own
  // read and ends after a single failure.
  EXPECT_EQ(LogsWith("failed to get container cpu stats").size(), 3u);
  cancel();
}

TEST_F(StatsTest, TransientEmptyReadsAreRetried) {
  ChildProcess child;
  StartScripted("t1", child);
  std::atomic<int> usageReads{0};
  std::atomic<int> emptyAnswers{2};
  // The handler's answer decides what happens: false makes the read fail with nothing, and nullopt
  // hands the call on to the fake's usual answer, the scripted value.
  api_->On(support::kOpGetCgroupItem,
           [&](FakeContainer&, const std::vector<std::string>& args) -> std::optional<bool> {
             // The other items pass through uncounted, so the numbers below speak of cpuacct.usage
             // alone.
             if (args.at(0) != "cpuacct.usage") return std::nullopt;
             ++usageReads;
             if (emptyAnswers > 0) {
               --emptyAnswers;
               return false;  // liblxc answers nothing
             }
             return std::nullopt;
           });
  auto container = lxc::Container::Open(*api_, "web-1b2c", "/x");
  ASSERT_TRUE(container.ok());
  auto total = lxc::cpuTime(**container);
  ASSERT_TRUE(total.ok()) << total.error().message();
  EXPECT_EQ(*total, 123456789);
  // Two empty answers and then the value make three reads within a single call of cpuTime.
  EXPECT_EQ(usageReads.load(), 3);

  // Nothing three times in a row reads as an empty value.
  usageReads = 0;
  // More empty answers than there are attempts, so the value is not reached. The call still
  // succeeds and gives 0, and the count shows that it gave up after its last attempt.
  emptyAnswers = 100;
  total = lxc::cpuTime(**container);
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, 0);
  EXPECT_EQ(usageReads.load(), lxc::kCgroupReadAttempts);
}

// Samples the handle directly with a clock that the test moves, so the rates are exact and need no
// waiting.
TEST_F(StatsTest, RatesFromTwoSamplesWithAControlledClock) {
  auto api = support::FakeApi::Make();
  api->Mutate("c", [](FakeContainer& c) {
    c.defined = true;
    c.running = true;
    c.initPid = 1234;
    c.cgroupItems["cpuacct.stat"] = "user 250\nsystem 100";
    c.cgroupItems["cpuacct.usage"] = "1000000000";
  });
  auto container = lxc::Container::Open(*api, "c", "/x");
  ASSERT_TRUE(container.ok());
  // The time sits behind a shared pointer because the handle keeps its own copy of the function;
  // both copies then see the moved clock.
  auto clock = std::make_shared<stats::CpuStats::Clock::time_point>(stats::CpuStats::Clock::now());
  lxc::taskHandle handle(
      *container, 1234, nullptr, common::Time(), nullptr, [clock] { return *clock; }, 4);
  // The first sample gives 0 percent, but it leaves the readings and the time that the second one
  // is compared with.
  auto first = handle.sample();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ResourceUsage->CpuStats->Percent, 0.0);

  *clock += std::chrono::seconds(1);
  // One second has passed on the clock, so the growth below is divided by 1e9 ns: 100 user ticks,
  // 200 system ticks and 500000000 ns of cpu time.
  api->Mutate("c", [](FakeContainer& c) {
    c.cgroupItems["cpuacct.stat"] = "user 350\nsystem 300";
    c.cgroupItems["cpuacct.usage"] = "1500000000";
  });
  auto second = handle.sample();
  ASSERT_NE(second, nullptr);
  const auto& cpu = *second->ResourceUsage->CpuStats;
  // (1500000000 - 1000000000) / 1e9 * 100 = 50. The value follows from cpuacct.usage, not from the
  // ticks.
  EXPECT_DOUBLE_EQ(cpu.Percent, 50.0);
  // Ticks are passed unconverted: growth per elapsed nanosecond times 100.
  EXPECT_DOUBLE_EQ(cpu.UserMode, 100.0 / 1e9 * 100);
  EXPECT_DOUBLE_EQ(cpu.SystemMode, 200.0 / 1e9 * 100);
  // The total is the plain sum of the latest reading, 350 + 300, and not the growth since the
  // first sample.
  EXPECT_EQ(cpu.TotalTicks, 650.0);
}

TEST_F(StatsTest, ParsersAndKeyValueLines) {
  struct KvCase {
    std::string line;
    std::string key;
    uint64_t value;
    std::string err;
  };
  // A line that does not split into two fields returns no key, whereas a bad number keeps the key
  // and returns 0. The last two rows mark the limit: 2^64 - 1 is accepted and 2^64 is out of
  // range.
  const std::vector<KvCase> kv = {
      {"rss 4096", "rss", 4096, ""},
      {"rss  4096", "", 0, "line isn't a k/v pair"},
      {"rss", "", 0, "line isn't a k/v pair"},
      {"", "", 0, "line isn't a k/v pair"},
      {"a b c", "", 0, "line isn't a k/v pair"},
      {"rss -1", "rss", 0, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"rss 18446744073709551616", "rss", 0,
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"rss 18446744073709551615", "rss", 18446744073709551615ull, ""},
  };
  for (const auto& tc : kv) {
    SCOPED_TRACE(tc.line);
    lxc::keyValue got = lxc::keysToVal(tc.line);
    EXPECT_EQ(got.key, tc.key);
    EXPECT_EQ(got.value, tc.value);
    EXPECT_EQ(got.err.message(), tc.err);
  }
  struct IntCase {
    std::string text;
    bool ok;
    int64_t value;
  };
  // A leading plus or minus is accepted, but a sign without digits and a leading space are not.
  // The three long numbers are the two ends of the range and the first value above it.
  for (const IntCase& tc :
       {IntCase{"0", true, 0}, IntCase{"-12", true, -12}, IntCase{"+7", true, 7},
        IntCase{"9223372036854775807", true, INT64_MAX},
        IntCase{"-9223372036854775808", true, INT64_MIN}, IntCase{"9223372036854775808", false, 0},
        IntCase{"", false, 0}, IntCase{"-", false, 0}, IntCase{" 1", false, 0}}) {
    SCOPED_TRACE(tc.text);
    auto got = lxc::parseInt64(tc.text);
    EXPECT_EQ(got.ok(), tc.ok);
    // The value is compared on success alone, as a failed result holds none.
    if (tc.ok && got.ok()) {
      EXPECT_EQ(*got, tc.value);
    }
  }
  auto ticks = lxc::parseCpuacctStat({""});
  ASSERT_TRUE(ticks.ok());
  EXPECT_EQ(ticks->user, 0);
  EXPECT_EQ(ticks->system, 0);
}

TEST_F(StatsTest, ContextEndClosesTheStreamAndHugeOrZeroIntervalsWork) {
  ChildProcess child;
  StartScripted("t1", child);

  // A huge interval saturates: one sample now, then nothing until the end.
  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  // Added to the current time, the largest duration would overflow, and a deadline in the past
  // would make the stream sample without pause.
  auto stream = driver_->TaskStats(ctx, "t1", common::Duration::max());
  ASSERT_TRUE(stream.ok());
  ASSERT_NE(First(*stream), nullptr);
  common::ChannelStatus status;
  EXPECT_FALSE((*stream)->Recv(&status, {}, std::chrono::milliseconds(200)).has_value());
  // A timeout, not a close: the stream is still open and just waits for its next sample.
  EXPECT_EQ(status, common::ChannelStatus::kTimeout);
  cancel();
  EXPECT_FALSE((*stream)->Recv(&status, {}, std::chrono::seconds(60)).has_value());
  EXPECT_EQ(status, common::ChannelStatus::kClosed);

  // Zero and negative intervals sample as fast as the reader takes them.
  for (common::Duration interval : {common::Duration::zero(), common::Duration(-5)}) {
    // A context of its own for each round, as the first one has been cancelled and would end the
    // new stream at once.
    auto [ctx2, cancel2] = common::Context::WithCancel(nullptr);
    auto fast = driver_->TaskStats(ctx2, "t1", interval);
    ASSERT_TRUE(fast.ok());
    int64_t last = 0;
    for (int i = 0; i < 5; ++i) {
      auto sample = First(*fast);
      ASSERT_NE(sample, nullptr);
      // Equal timestamps pass, because samples without a pause may fall on the same clock reading.
      EXPECT_GE(sample->Timestamp, last);
      last = sample->Timestamp;
    }
    cancel2();
    // A sample may already wait in the channel when the context ends, so the reader drains it
    // before it expects the close.
    while ((*fast)->Recv(&status, {}, std::chrono::seconds(60)).has_value()) {
    }
    EXPECT_EQ(status, common::ChannelStatus::kClosed);
  }
}

TEST_F(StatsTest, ManyStreamsShareABoundedPool) {
  ChildProcess child;
  StartScripted("t1", child);
  auto handle =
      std::make_shared<lxc::taskHandle>(*lxc::Container::Open(*api_, "web-1b2c", "/x"), child.pid(),
                                        nullptr, common::Time(), logging::Discard());
  // At most three workers for 40 streams, so the streams have to take turns and none may keep a
  // worker while it waits for its next sample.
  lxc::statsSampler sampler(3);
  std::vector<common::CancelFunc> cancels;
  std::vector<drivers::Stream<structs::TaskResourceUsage>> streams;
  for (int i = 0; i < 40; ++i) {
    auto [ctx, cancel] = common::Context::WithCancel(nullptr);
    streams.push_back(sampler.Start(handle, ctx, std::chrono::milliseconds(20)));
    cancels.push_back(cancel);
  }
  // Every stream must get a sample although all come due at about the same time; a stream left out
  // would run into the minute's limit.
  for (auto& stream : streams) ASSERT_NE(First(stream), nullptr);
  EXPECT_LE(sampler.workerCount(), 3u);
  EXPECT_EQ(sampler.streamCount(), 40u);
  for (auto& cancel : cancels) cancel();
  // Checked without waiting: the channel is closed by the time cancel returns. The sampler forgets
  // the stream somewhat later, hence the wait for the count.
  for (auto& stream : streams) EXPECT_TRUE(stream->closed());
  EXPECT_TRUE(WaitFor([&] { return sampler.streamCount() == 0; }));
}

// A handle on the running container "c" of api, whose samples ask liblxc.
std::shared_ptr<lxc::taskHandle> RunningHandle(const std::shared_ptr<support::FakeApi>& api) {
  // Prepared in the fake without a driver, since the handle needs nothing but a defined and
  // running container.
  api->Mutate("c", [](FakeContainer& c) {
    c.defined = true;
    c.running = true;
    c.initPid = 1;
    c.cgroupItems["cpuacct.stat"] = "user 1\nsystem 1";
  });
  auto container = lxc::Container::Open(*api, "c", "/x");
  return std::make_shared<lxc::taskHandle>(*container, 1, nullptr, common::Time(),
                                           logging::Discard());
}

// Holds every cgroup read of api in liblxc until release is set; entered
// tells that one has begun.
struct HeldReads {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
};
// The handler keeps a reference to held, which must outlive the reads. A read that has begun stays
// in the loop, and its worker with it, until release is set.
void HoldCgroupReads(support::FakeApi& api, HeldReads& held) {
  api.On(support::kOpGetCgroupItem,
         [&held](FakeContainer&, const std::vector<std::string>&) -> std::optional<bool> {
           // Set before the loop, so a test that sees it knows that the worker is already held.
           held.entered = true;
           while (!held.release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
           return std::nullopt;
         });
}

TEST_F(StatsTest, AStreamBlockedInLiblxcDoesNotHoldUpTheOthers) {
  // Two separate fakes: blocking one container's reads leaves the other's
  // free.
  auto blockedApi = support::FakeApi::Make();
  auto freeApi = support::FakeApi::Make();
  HeldReads held;
  HoldCgroupReads(*blockedApi, held);
  auto blocked = RunningHandle(blockedApi);
  auto free = RunningHandle(freeApi);

  // The limit leaves room for a second worker; with one, the free stream would have to wait for
  // the blocked read.
  lxc::statsSampler sampler(4);
  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  auto slow = sampler.Start(blocked, ctx, std::chrono::hours(1));
  // Without this wait the second stream might be served before the first one blocks, and the test
  // would prove nothing.
  ASSERT_TRUE(WaitFor([&] { return held.entered.load(); }));
  auto fast = sampler.Start(free, ctx, std::chrono::hours(1));
  EXPECT_NE(First(fast), nullptr) << "served by another worker";
  EXPECT_GE(sampler.workerCount(), 2u);
  // Lets the held worker finish; the first sample of the slow stream then arrives as usual, only
  // late.
  held.release = true;
  EXPECT_NE(First(slow), nullptr);
  cancel();
}

TEST_F(StatsTest, FileStreamsKeepTheirPaceWhileEveryWorkerIsBlockedInLiblxc) {
  // Cgroup files of a task in one directory, as the v1 controllers would
  // have them.
  const std::string dir = allocDir_;
  // The temporary stream is closed at the end of the statement, so the text is in the file when
  // the call returns. Truncating replaces the earlier text as a whole.
  const auto writeItem = [&](const std::string& item, const std::string& text) {
    std::ofstream(dir + "/" + item, std::ios::trunc) << text;
  };
  for (const auto& [item, text] : kCgroup) writeItem(item, text);
  lxc::cgroupDirs dirs;
  // Both controllers point to the same directory, which works because the item names differ by
  // their prefix.
  dirs.byController = {{"cpuacct", dir}, {"memory", dir}};

  auto api = support::FakeApi::Make();
  HeldReads held;
  // Both handles below use this one fake, so a file stream that asked liblxc for an item would be
  // held as well and fail the test.
  HoldCgroupReads(*api, held);
  auto fromFiles = RunningHandle(api);
  fromFiles->useCgroupFiles(
      std::make_shared<lxc::cgroupFileSource>(dirs, lxc::cgroupCpuItems(lxc::CgroupVersion::kV1)));
  auto fromLiblxc = RunningHandle(api);

  // One worker: the first samples of the file streams open their files on
  // it, then a liblxc read takes it for good.
  lxc::statsSampler sampler(1);
  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  std::vector<drivers::Stream<structs::TaskResourceUsage>> streams;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(sampler.Start(fromFiles, ctx, std::chrono::milliseconds(10)));
  }
  for (auto& stream : streams) ASSERT_NE(First(stream), nullptr);
  auto stuck = sampler.Start(fromLiblxc, ctx, std::chrono::hours(1));
  // From here on the single worker is held, so any further sample of a file stream must be taken
  // without it.
  ASSERT_TRUE(WaitFor([&] { return held.entered.load(); }));

  // Every file stream goes on, and its samples read the files afresh.
  writeItem("cpuacct.stat", "user 900\nsystem 100\n");
  for (auto& stream : streams) {
    std::shared_ptr<const structs::TaskResourceUsage> sample;
    // Samples taken before the file was rewritten may arrive first, so up to 100 are read until
    // one shows the new total of 900 + 100 = 1000 ticks.
    for (int i = 0; i < 100; ++i) {
      sample = First(stream);
      ASSERT_NE(sample, nullptr);
      if (sample->ResourceUsage->CpuStats->TotalTicks == 1000.0) break;
    }
    EXPECT_EQ(sample->ResourceUsage->CpuStats->TotalTicks, 1000.0);
  }
  // The streams went on without a second worker, so the limit of the pool holds even while its one
  // worker is held.
  EXPECT_EQ(sampler.workerCount(), 1u);

  // The task's exit ends them all, and they leave the sampler.
  fromFiles->markExited();
  for (auto& stream : streams) {
    common::ChannelStatus status;
    while (stream->Recv(&status, {}, std::chrono::seconds(60)).has_value()) {
    }
    EXPECT_EQ(status, common::ChannelStatus::kClosed);
  }
  // One stream remains, the one held in liblxc; the exit was reported for the file handle alone
  // and does not touch the other.
  EXPECT_TRUE(WaitFor([&] { return sampler.streamCount() == 1; }));
  held.release = true;
  EXPECT_NE(First(stuck), nullptr);
  cancel();
}

}  // namespace
}  // namespace lxctest
