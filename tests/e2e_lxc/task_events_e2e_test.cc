// What the host hears while a real busybox task starts: the start's steps
// as task events, a failed start's text, and how long starts take with and
// without a listener. Real containers through the real plugin binary; needs
// root, liblxc and the busybox template.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>

#include "support/lxc_task_fixture.h"
#include "testhost/containers.h"
#include "testhost/events.h"

namespace e2e {
namespace {

using namespace testhost;  // NOLINT: test of the whole host library

constexpr auto kGenerous = std::chrono::seconds(60);

class TaskEventsTest : public LxcTaskFixture {
 protected:
  // A busybox task (or one of the given template) in a fresh allocation.
  driverpb::TaskConfig NewTask(PluginHost* host, const std::string& template_name = "busybox") {
    TaskDescription task = Busybox("ev");
    task.config = {{"template", template_name}};
    return LxcTaskFixture::NewTask(host, task);
  }

  void Remove(PluginHost* host, const driverpb::TaskConfig& tc) {
    StopAndDestroy(host, tc.id(), ContainerName(tc.name(), tc.alloc_id()));
  }
};

std::vector<std::string> Messages(const std::vector<driverpb::DriverTaskEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.message());
  return out;
}

TEST_F(TaskEventsTest, AStartShowsItsFourStepsInOrderWithDurations) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  auto watcher = TaskEventWatcher::Open(host->client());
  ASSERT_FALSE(watcher->WaitRegistered(kGenerous));
  driverpb::TaskConfig tc = NewTask(host);

  ASSERT_TRUE(Start(host, tc));
  ASSERT_TRUE(watcher->WaitForEvents(tc.id(), 4, kGenerous));
  std::vector<driverpb::DriverTaskEvent> events = watcher->Events(tc.id());
  ASSERT_EQ(events.size(), 4u) << ::testing::PrintToString(Messages(events));
  const std::regex duration(R"(([0-9]+h)?([0-9]+m)?[0-9]+(\.[0-9]+)?(ms|s))");
  EXPECT_EQ(events[0].message(), "Creating container from template busybox");
  std::smatch m;
  const std::string created = events[1].message();
  const std::string started = events[3].message();
  ASSERT_TRUE(std::regex_match(created, m, std::regex("Container created in (.*)"))) << created;
  EXPECT_TRUE(std::regex_match(m[1].str(), duration)) << created;
  EXPECT_EQ(events[2].message(), "Starting container");
  ASSERT_TRUE(std::regex_match(started, m, std::regex("Container started in (.*)"))) << started;
  EXPECT_TRUE(std::regex_match(m[1].str(), duration)) << started;
  int64_t last_ns = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e.task_id(), tc.id());
    EXPECT_EQ(e.alloc_id(), tc.alloc_id());
    EXPECT_EQ(e.task_name(), "busybox");
    const int64_t ns = e.timestamp().seconds() * 1000000000LL + e.timestamp().nanos();
    EXPECT_GE(ns, last_ns);
    last_ns = ns;
  }
  Remove(host, tc);
}

TEST_F(TaskEventsTest, AFailedStartSaysWhyAfterItsSteps) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  auto watcher = TaskEventWatcher::Open(host->client());
  ASSERT_FALSE(watcher->WaitRegistered(kGenerous));
  const std::string template_name = "no-such-template-" + NewUniqueId("x");
  driverpb::TaskConfig tc = NewTask(host, template_name);

  auto start = host->client().StartTask(tc);
  ASSERT_FALSE(start.ok());
  EXPECT_EQ(start.message(), "unable to create container: creating the container failed");
  ASSERT_TRUE(watcher->WaitForEvents(tc.id(), 2, kGenerous));
  EXPECT_EQ(Messages(watcher->Events(tc.id())),
            (std::vector<std::string>{"Creating container from template " + template_name,
                                      start.message()}));
  EXPECT_FALSE(host->CheckHealth());
}

// Starts take as long with a listener as without one, also with one that
// never reads. Printed side by side; only a hung start fails the test.
TEST_F(TaskEventsTest, StartTimesWithAndWithoutAListener) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  constexpr int kRounds = 3;
  const char* kinds[] = {"no listener", "reading listener", "listener that never reads"};
  double seconds[3][kRounds] = {};
  for (int round = 0; round < kRounds; ++round) {
    // Interleaved, so that the machine's load falls on every kind alike.
    for (int kind = 0; kind < 3; ++kind) {
      std::unique_ptr<TaskEventWatcher> reading;
      std::unique_ptr<ServerStream<driverpb::DriverTaskEvent>> silent;
      std::unique_ptr<TaskEventWatcher> probe;
      if (kind == 1) {
        reading = TaskEventWatcher::Open(host->client());
        ASSERT_FALSE(reading->WaitRegistered(kGenerous));
      } else if (kind == 2) {
        // Opened before a watcher that proves the plugin delivers to it.
        silent = host->client().TaskEvents();
        probe = TaskEventWatcher::Open(host->client());
        ASSERT_FALSE(probe->WaitRegistered(kGenerous));
      }
      driverpb::TaskConfig tc = NewTask(host);
      const auto began = std::chrono::steady_clock::now();
      auto start = host->client().StartTask(tc);
      seconds[kind][round] =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      ASSERT_TRUE(start.ok()) << StatusText(start.status);
      Remove(host, tc);
    }
  }
  std::printf("%-28s %12s %12s\n", "start of a busybox task", "median s", "vs none");
  double median[3];
  for (int kind = 0; kind < 3; ++kind) {
    std::vector<double> v(seconds[kind], seconds[kind] + kRounds);
    std::sort(v.begin(), v.end());
    median[kind] = v[kRounds / 2];
  }
  for (int kind = 0; kind < 3; ++kind) {
    std::printf("%-28s %12.3f %12.2f\n", kinds[kind], median[kind], median[kind] / median[0]);
  }
}

}  // namespace
}  // namespace e2e
