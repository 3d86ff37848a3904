#include "drivers/shared/eventer/eventer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/context.h"
#include "common/time.h"
#include "drivers/shared/eventer/event_json.h"
#include "logging/logger.h"

namespace eventer {
namespace {

using namespace std::chrono_literals;
using common::ChannelStatus;
using EventPtr = Eventer::EventPtr;
using Stream = drivers::Stream<drivers::TaskEvent>;

// Long enough for any loaded machine; only a broken broadcaster waits this
// long.
constexpr common::Duration kGenerous = 60s;
// Longer than any test: the periodic sweep never runs by itself.
constexpr common::Duration kNoSweep = 24h;

EventPtr MakeEvent(const std::string& task_id, const std::string& message) {
  auto e = std::make_shared<drivers::TaskEvent>();
  e->TaskID = task_id;
  e->TaskName = "web";
  e->AllocID = "alloc-1";
  e->Message = message;
  e->Timestamp = common::Time::FromUnix(1700000000, 5);
  return e;
}

// One fixture per test: the driver context, a JSON logger into memory and
// an eventer with the times the test asks for.
class EventerTest : public ::testing::Test {
 protected:
  void Start(common::Duration sendTimeout, common::Duration gcInterval,
             logging::Level level = logging::Level::Trace) {
    auto [ctx, cancel] = common::Context::WithCancel(nullptr);
    driverCtx_ = ctx;
    cancelDriver_ = cancel;
    auto [drainCtx, stopDrains] = common::Context::WithCancel(nullptr);
    drainCtx_ = drainCtx;
    stopDrains_ = stopDrains;
    output_ = std::make_shared<logging::StringOutput>();
    logging::LoggerOptions opts;
    opts.Name = "lxc";
    opts.level = level;
    opts.output = output_;
    opts.JSONFormat = true;
    eventer_ = NewEventer(driverCtx_, logging::New(opts), sendTimeout, gcInterval);
  }

  // Emitters end with the driver's context. Drained consumers keep reading
  // until the eventer is gone: a delivery pass in progress when the driver's
  // context ends still waits on them, and the loop stops only after it.
  void TearDown() override {
    if (cancelDriver_) cancelDriver_();
    for (auto& t : threads_) t.join();
    threads_.clear();
    eventer_.reset();
    if (stopDrains_) stopDrains_();
    for (auto& t : drains_) t.join();
    drains_.clear();
  }

  Stream Register(const common::ContextPtr& ctx) {
    auto res = eventer_->TaskEvents(ctx);
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : nullptr;
  }

  // Emits from a thread of its own; the result lands in *err.
  void EmitAsync(EventPtr event, std::shared_ptr<common::Error> err = nullptr) {
    threads_.emplace_back([this, event, err] {
      common::Error e = eventer_->EmitEvent(event);
      if (err) *err = e;
    });
  }

  // Keeps reading ch on a thread of its own until it is closed or the
  // eventer is gone; the events it saw are counted.
  std::shared_ptr<std::atomic<int>> Drain(const Stream& ch) {
    auto count = std::make_shared<std::atomic<int>>(0);
    auto stop = drainCtx_;
    drains_.emplace_back([ch, count, stop] {
      for (;;) {
        ChannelStatus st;
        auto ev = ch->Recv(&st, {stop});
        if (!ev) return;
        ++*count;
      }
    });
    return count;
  }

  std::vector<nlohmann::json> LogLines(const std::string& message) const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : output_->Lines()) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("@message", "") == message) out.push_back(j);
    }
    return out;
  }

  // Polls until the log holds at least n lines with the message.
  bool WaitForLogLines(const std::string& message, size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (std::chrono::steady_clock::now() < deadline) {
      if (LogLines(message).size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  common::ContextPtr driverCtx_;
  common::CancelFunc cancelDriver_;
  std::shared_ptr<logging::StringOutput> output_;
  std::shared_ptr<Eventer> eventer_;
  std::vector<std::thread> threads_;  // emitters
  common::ContextPtr drainCtx_;
  common::CancelFunc stopDrains_;
  std::vector<std::thread> drains_;  // consumers read by Drain
};

TEST_F(EventerTest, EmitWithoutConsumersIsTakenAndLoggedOnlyAtTrace) {
  struct Case {
    logging::Level level;
    size_t want_lines;
  } cases[] = {{logging::Level::Trace, 2}, {logging::Level::Debug, 0}, {logging::Level::Info, 0}};
  for (const auto& c : cases) {
    Start(200ms, kNoSweep, c.level);
    auto first = MakeEvent("t1", "first");
    EXPECT_TRUE(eventer_->EmitEvent(first).ok());
    EXPECT_TRUE(eventer_->EmitEvent(MakeEvent("t2", "second")).ok());
    auto lines = LogLines("emitting event");
    ASSERT_EQ(lines.size(), c.want_lines) << static_cast<int>(c.level);
    if (c.want_lines > 0) {
      EXPECT_EQ(lines[0]["@level"], "trace");
      EXPECT_EQ(lines[0]["event"], EventJSON(*first));
      EXPECT_EQ(lines[1]["event"]["TaskID"], "t2");
    }
    TearDown();
  }
}

TEST_F(EventerTest, EventJSONNamesEveryField) {
  auto e = std::make_shared<drivers::TaskEvent>(*MakeEvent("t1", "started"));
  e->Annotations = {{"k", "v"}};
  nlohmann::json j = EventJSON(*e);
  EXPECT_EQ(j["TaskID"], "t1");
  EXPECT_EQ(j["TaskName"], "web");
  EXPECT_EQ(j["AllocID"], "alloc-1");
  EXPECT_EQ(j["Message"], "started");
  EXPECT_EQ(j["Timestamp"], "2023-11-14T22:13:20.000000005Z");
  EXPECT_EQ(j["Annotations"], nlohmann::json({{"k", "v"}}));
  EXPECT_TRUE(j["Err"].is_null());
  e->Err = common::Error::Msg("boom");
  EXPECT_EQ(EventJSON(*e)["Err"], "boom");
}

TEST_F(EventerTest, EmittingNoEventFails) {
  Start(200ms, kNoSweep);
  EXPECT_FALSE(eventer_->EmitEvent(nullptr).ok());
}

// Each consumer is read here in registration order while the send timeout
// is generous: a broadcaster that served them in another order would wait
// for a consumer that is not being read and lose the event for it.
TEST_F(EventerTest, ReadingConsumersGetEveryEventInEmitAndRegistrationOrder) {
  Start(kGenerous, kNoSweep);
  std::vector<Stream> consumers;
  for (int i = 0; i < 3; ++i) consumers.push_back(Register(common::Context::Background()));
  constexpr int kEvents = 4;
  threads_.emplace_back([this] {
    for (int k = 0; k < kEvents; ++k) {
      EXPECT_TRUE(eventer_->EmitEvent(MakeEvent("t" + std::to_string(k), "m")).ok());
    }
  });
  for (int k = 0; k < kEvents; ++k) {
    for (size_t i = 0; i < consumers.size(); ++i) {
      ChannelStatus st;
      auto ev = consumers[i]->Recv(&st, {}, 2 * kGenerous);
      ASSERT_TRUE(ev.has_value()) << "event " << k << " consumer " << i;
      EXPECT_EQ((*ev)->TaskID, "t" + std::to_string(k)) << "consumer " << i;
    }
  }
  EXPECT_TRUE(LogLines("timeout sending event").empty());
}

TEST_F(EventerTest, ConsumerThatDoesNotReadDelaysTheNextAndIsKept) {
  constexpr auto kTimeout = 300ms;
  Start(kTimeout, kNoSweep);
  Stream slow = Register(common::Context::Background());
  Stream fast = Register(common::Context::Background());

  const auto before = std::chrono::steady_clock::now();
  EmitAsync(MakeEvent("t1", "lost for the slow one"));
  ChannelStatus st;
  auto ev = fast->Recv(&st, {}, kGenerous);
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)->TaskID, "t1");
  EXPECT_GE(after - before, kTimeout);

  ASSERT_TRUE(WaitForLogLines("timeout sending event", 1));
  auto warn = LogLines("timeout sending event")[0];
  EXPECT_EQ(warn["@level"], "warn");
  EXPECT_EQ(warn["task_id"], "t1");
  EXPECT_EQ(warn["message"], "lost for the slow one");

  // The slow consumer was not retired: once it reads, a later event reaches
  // it. Events keep coming until one does, since it may start reading late.
  auto fastCount = Drain(fast);
  auto gotOne = std::make_shared<std::atomic<bool>>(false);
  threads_.emplace_back([this, gotOne] {
    for (int k = 2; !gotOne->load() && !driverCtx_->Done(); ++k) {
      eventer_->EmitEvent(MakeEvent("t" + std::to_string(k), "again"));
    }
  });
  auto later = slow->Recv(&st, {}, kGenerous);
  gotOne->store(true);
  ASSERT_TRUE(later.has_value());
  EXPECT_NE((*later)->TaskID, "t1");
}

TEST_F(EventerTest, EveryLostEventWarnsAndEmittersWaitForTheLoop) {
  constexpr auto kTimeout = 200ms;
  Start(kTimeout, kNoSweep);
  Stream never = Register(common::Context::Background());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventer_->EmitEvent(MakeEvent("t1", "a")).ok());
  // The loop takes the second event only after the first pass gave up.
  EXPECT_TRUE(eventer_->EmitEvent(MakeEvent("t2", "b")).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - before, kTimeout);
  ASSERT_TRUE(WaitForLogLines("timeout sending event", 2));
  auto warns = LogLines("timeout sending event");
  EXPECT_EQ(warns[0]["task_id"], "t1");
  EXPECT_EQ(warns[1]["task_id"], "t2");
  EXPECT_FALSE(never->closed());
}

// A consumer whose context has ended is closed and dropped, and the others
// still get the event. Retirement needs no event: a stream whose caller went
// away ends at once, also while no event and no sweep is due.
TEST_F(EventerTest, EndedConsumerIsClosedAndDropped) {
  struct Case {
    const char* what;
    common::Duration gcInterval;
    bool emit_after_cancel;
    bool keep_emitting;
  } cases[] = {
      {"no event, no sweep due", kNoSweep, false, false},
      {"next event", kNoSweep, true, false},
      {"short sweep interval", 200ms, false, false},
      {"events more often than the sweep", 200ms, false, true},
  };
  for (const auto& c : cases) {
    Start(kGenerous, c.gcInterval);
    auto [consumerCtx, cancelConsumer] = common::Context::WithCancel(nullptr);
    Stream gone = Register(consumerCtx);
    Stream stays = Register(common::Context::Background());
    auto staysCount = Drain(stays);
    std::atomic<bool> stop{false};
    if (c.keep_emitting) {
      threads_.emplace_back([this, &stop] {
        while (!stop.load()) {
          eventer_->EmitEvent(MakeEvent("tick", "tick"));
          std::this_thread::sleep_for(20ms);
        }
      });
    }
    cancelConsumer();
    if (c.emit_after_cancel) EmitAsync(MakeEvent("t1", "after"));
    ChannelStatus st = ChannelStatus::kOk;
    std::optional<EventPtr> ev;
    // Events sent before the cancel may still arrive; then the close.
    do {
      ev = gone->Recv(&st, {}, kGenerous);
    } while (ev.has_value() && (*ev)->TaskID == "tick");
    EXPECT_FALSE(ev.has_value()) << c.what;
    EXPECT_EQ(st, ChannelStatus::kClosed) << c.what;
    if (c.emit_after_cancel) {
      const auto deadline = std::chrono::steady_clock::now() + kGenerous;
      while (staysCount->load() < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(staysCount->load(), 1) << c.what;
    }
    EXPECT_FALSE(stays->closed()) << c.what;
    stop.store(true);
    TearDown();
  }
}

// A consumer whose context ends while the loop waits on it is closed then,
// without making the next consumer wait out the send timeout.
TEST_F(EventerTest, ConsumerEndingDuringDeliveryReleasesTheLoop) {
  Start(24h, kNoSweep);
  auto [consumerCtx, cancelConsumer] = common::Context::WithCancel(nullptr);
  Stream probe = Register(common::Context::Background());
  Stream stuck = Register(consumerCtx);
  Stream next = Register(common::Context::Background());
  EmitAsync(MakeEvent("t1", "m"));
  // Once the first consumer has the event the loop moves on to the stuck
  // one; the pause lets it start waiting there before its context ends.
  ChannelStatus st;
  ASSERT_TRUE(probe->Recv(&st, {}, kGenerous).has_value());
  std::this_thread::sleep_for(100ms);
  cancelConsumer();
  auto ev = next->Recv(&st, {}, kGenerous);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)->TaskID, "t1");
  auto none = stuck->Recv(&st, {}, kGenerous);
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(st, ChannelStatus::kClosed);
  EXPECT_TRUE(LogLines("timeout sending event").empty());
}

TEST_F(EventerTest, AfterShutdownEmitFailsAndNothingIsClosed) {
  Start(200ms, 200ms);
  auto [consumerCtx, cancelConsumer] = common::Context::WithCancel(nullptr);
  Stream open = Register(consumerCtx);
  cancelDriver_();
  common::Error err = eventer_->EmitEvent(MakeEvent("t1", "m"));
  EXPECT_EQ(err.message(), "context canceled");
  ASSERT_TRUE(WaitForLogLines("task event loop shutdown", 1));
  EXPECT_EQ(LogLines("task event loop shutdown")[0]["@level"], "trace");

  // Registration still works after the loop stopped.
  Stream late = Register(common::Context::Background());
  EXPECT_NE(late, nullptr);
  // Neither open stream is closed, not even once its context ends.
  cancelConsumer();
  ChannelStatus st;
  EXPECT_FALSE(open->Recv(&st, {}, 500ms).has_value());
  EXPECT_EQ(st, ChannelStatus::kTimeout);
  EXPECT_FALSE(late->closed());
  EXPECT_TRUE(LogLines("emitting event").empty());
}

TEST_F(EventerTest, DestroyingTheEventerStopsItsLoopWithoutClosingStreams) {
  Start(200ms, kNoSweep);
  Stream open = Register(common::Context::Background());
  eventer_.reset();
  EXPECT_EQ(LogLines("task event loop shutdown").size(), 1u);
  EXPECT_FALSE(open->closed());
  EXPECT_FALSE(driverCtx_->Done());
}

// Publish returns while the loop still waits on a consumer that does not
// read; the consumer then gets the published events in publish order.
TEST_F(EventerTest, PublishDoesNotWaitForTheLoopAndKeepsTheOrder) {
  Start(24h, kNoSweep);
  Stream slow = Register(common::Context::Background());
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(eventer_->Publish(MakeEvent("t" + std::to_string(i), "m")));
  }
  for (int i = 0; i < 5; ++i) {
    ChannelStatus st;
    auto ev = slow->Recv(&st, {}, kGenerous);
    ASSERT_TRUE(ev.has_value()) << i;
    EXPECT_EQ((*ev)->TaskID, "t" + std::to_string(i));
  }
  EXPECT_TRUE(LogLines("task event dropped").empty());
  EXPECT_TRUE(WaitForLogLines("emitting event", 5));
}

// With the loop held up, the queue takes its capacity (and at most the two
// events already handed on) and drops the rest with a warning each; what
// was taken arrives without a gap.
TEST_F(EventerTest, PublishDropsWhatTheFullQueueCannotTake) {
  Start(24h, kNoSweep);
  Stream slow = Register(common::Context::Background());
  // The loop holds the first event (the slow consumer never takes it within
  // the send timeout), the publishing thread the second, the queue the rest.
  // Whether the publishing thread has taken its event yet is up to the
  // scheduler, so an event refused while filling is offered again until it
  // is taken; then the pipeline is full and nothing drains it any more.
  const int held = static_cast<int>(kPublishQueueCapacity) + 2;
  int retries = 0;
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  for (int i = 0; i < held; ++i) {
    while (!eventer_->Publish(MakeEvent("t" + std::to_string(i), "m" + std::to_string(i)))) {
      ++retries;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "event " << i << " never taken";
      std::this_thread::sleep_for(1ms);
    }
  }
  // Nothing is taken once the pipeline is full.
  const int overflow = 10;
  for (int i = held; i < held + overflow; ++i) {
    EXPECT_FALSE(eventer_->Publish(MakeEvent("t" + std::to_string(i), "m" + std::to_string(i))))
        << i;
  }
  std::vector<nlohmann::json> warnings = LogLines("task event dropped");
  ASSERT_EQ(static_cast<int>(warnings.size()), retries + overflow);
  EXPECT_EQ(warnings.back()["task_id"], "t" + std::to_string(held + overflow - 1));
  EXPECT_EQ(warnings.back()["message"], "m" + std::to_string(held + overflow - 1));
  EXPECT_EQ(warnings.back()["@level"], "warn");
  // Every event taken arrives, in order.
  for (int i = 0; i < held; ++i) {
    ChannelStatus st;
    auto ev = slow->Recv(&st, {}, kGenerous);
    ASSERT_TRUE(ev.has_value()) << i;
    ASSERT_EQ((*ev)->TaskID, "t" + std::to_string(i));
  }
}

TEST_F(EventerTest, PublishAfterShutdownOrWithoutEventQueuesNothing) {
  Start(200ms, kNoSweep);
  EXPECT_FALSE(eventer_->Publish(nullptr));
  cancelDriver_();
  EXPECT_FALSE(eventer_->Publish(MakeEvent("t1", "m")));
  EXPECT_TRUE(LogLines("task event dropped").empty());
}

TEST(EventerDefaultsTest, ProductTimes) {
  EXPECT_EQ(DefaultSendEventTimeout, std::chrono::seconds(2));
  EXPECT_EQ(ConsumerGCInterval, std::chrono::minutes(1));
  // The product constructor works and stops cleanly with its context.
  auto [ctx, cancel] = common::Context::WithCancel(nullptr);
  auto e = NewEventer(ctx, logging::Discard());
  auto res = e->TaskEvents(nullptr);
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(e->EmitEvent(MakeEvent("t", "m")).ok());
  cancel();
  EXPECT_EQ(e->EmitEvent(MakeEvent("t", "m")).message(), "context canceled");
}

}  // namespace
}  // namespace eventer
