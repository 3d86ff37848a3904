// A real busybox task's console in its standard output log: what is written
// to the container's /dev/console reaches the host's stdout pipe, however
// the pipe's reader misbehaves, and again after the plugin was killed and
// the task recovered; log paths that are files, missing or lead out of the
// allocation. Real containers through the real plugin binary; needs root,
// liblxc and the busybox template.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/lxc_task_fixture.h"
#include "testhost/containers.h"
#include "testhost/logs.h"

namespace e2e {
namespace {

using namespace testhost;  // NOLINT: test of the whole host library

constexpr auto kGenerous = std::chrono::seconds(60);

// Whether text holds each of the lines, whole and in this order (the
// container's own boot messages may come between them).
bool HasLinesInOrder(const std::string& text, const std::vector<std::string>& lines) {
  std::istringstream in(text);
  size_t next = 0;
  for (std::string line; next < lines.size() && std::getline(in, line);) {
    if (line == lines[next] && !in.eof()) ++next;
  }
  return next == lines.size();
}

class TaskConsoleTest : public LxcTaskFixture {
 protected:
  PluginHost* StartPlugin(bool volumes_enabled = true) {
    return LxcTaskFixture::StartPlugin(nlohmann::json{{"volumes_enabled", volumes_enabled}});
  }

  // A busybox task in a fresh allocation (its directories made).
  driverpb::TaskConfig NewTask(PluginHost* host, std::optional<AllocDir>* dir) {
    AllocDir made;
    driverpb::TaskConfig tc = LxcTaskFixture::NewTask(host, Busybox("con"), &made);
    if (!made.path().empty()) *dir = made;
    return tc;
  }

  // Runs a shell command inside the task's container (busybox's sh); its
  // exit code. Bounded, so that a console that blocks fails the test.
  int InContainer(const std::string& container, const std::string& script) {
    std::vector<std::string> args = {"timeout", "120"};
    for (const std::string& a : Attach(container, {"sh", "-c", script})) args.push_back(a);
    return RunTool(args);
  }
  int ToConsole(const std::string& container, const std::string& line) {
    return InContainer(container, "echo '" + line + "' > /dev/console");
  }
  // About 400 KB through the console: more than the host's pipe and the
  // driver's FIFO together hold.
  int Flood(const std::string& container) {
    return InContainer(container,
                       "i=0; while [ $i -lt 4000 ]; do echo \"flood $i "
                       "01234567890123456789012345678901234567890123456789012345678901234567890123"
                       "456789\" > /dev/console; i=$((i+1)); done");
  }

  // The task runs and the plugin answers for it.
  void ExpectRunningAndServed(PluginHost* host, const std::string& id) {
    auto inspect = host->client().InspectTask(id);
    ASSERT_TRUE(inspect.ok()) << StatusText(inspect.status);
    EXPECT_EQ(inspect.reply.task().state(), driverpb::RUNNING);
    auto stats = host->client().TaskStats(id, std::chrono::milliseconds(500));
    driverpb::TaskStatsResponse s;
    EXPECT_TRUE(stats->Next(&s)) << StatusText(stats->Finish());
    stats->Cancel();
  }

  void Remove(PluginHost* host, const driverpb::TaskConfig& tc) {
    StopAndDestroy(host, tc.id(), ContainerName(tc.name(), tc.alloc_id()));
  }
};

TEST_F(TaskConsoleTest, ConsoleLinesArriveInTheStdoutPipe) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  std::optional<AllocDir> dir;
  driverpb::TaskConfig tc = NewTask(host, &dir);
  ASSERT_TRUE(dir.has_value());
  auto logs = LogCollector::Create(dir->StdoutFifo(), dir->StderrFifo());
  ASSERT_TRUE(logs.ok()) << logs.error().message();
  ASSERT_TRUE(Start(host, tc));
  const std::string container = ContainerName(tc.name(), tc.alloc_id());

  ASSERT_EQ(ToConsole(container, "hi from the console"), 0);
  ASSERT_EQ(ToConsole(container, "and a second line"), 0);
  EXPECT_TRUE(Eventually([&] {
    return HasLinesInOrder((*logs)->Stdout(), {"hi from the console", "and a second line"});
  })) << (*logs)->Stdout();
  // The console's line ends are the log's: no carriage returns.
  EXPECT_EQ((*logs)->Stdout().find('\r'), std::string::npos);
  // A console has one stream.
  EXPECT_EQ((*logs)->Stderr(), "");
  Remove(host, tc);
}

// Each way the host's reader can misbehave, with about 400 KB of console
// output meanwhile: the writer inside the container is never held up for
// good, the task runs on, the plugin answers, and once the reader is back
// new lines arrive.
TEST_F(TaskConsoleTest, AMisbehavingReaderNeverHoldsUpTheTask) {
  struct Case {
    const char* name;
    bool reader_at_start;
    std::function<void(LogCollector&)> misbehave;
    std::function<common::Error(LogCollector&)> recover;
  };
  const std::vector<Case> cases = {
      {"no reader yet when the container starts", false, [](LogCollector&) {},
       [](LogCollector& l) { return l.OpenReader(); }},
      {"the reader goes away", true, [](LogCollector& l) { l.CloseReader(); },
       [](LogCollector& l) { return l.OpenReader(); }},
      {"the reader stops reading: the pipe is full", true, [](LogCollector& l) { l.Pause(); },
       [](LogCollector& l) {
         l.Resume();
         return common::Error();
       }},
  };
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<AllocDir> dir;
    driverpb::TaskConfig tc = NewTask(host, &dir);
    ASSERT_TRUE(dir.has_value());
    auto logs = LogCollector::Create(dir->StdoutFifo(), dir->StderrFifo(), c.reader_at_start);
    ASSERT_TRUE(logs.ok()) << logs.error().message();
    ASSERT_TRUE(Start(host, tc));
    const std::string container = ContainerName(tc.name(), tc.alloc_id());

    c.misbehave(**logs);
    EXPECT_EQ(Flood(container), 0) << "the console's writer was held up";
    ExpectRunningAndServed(host, tc.id());
    ASSERT_FALSE(c.recover(**logs));
    const std::string marker = "back again " + tc.id();
    // Lines written now may still meet what the pipe kept: write until one
    // gets through.
    EXPECT_TRUE(Eventually([&] {
      EXPECT_EQ(ToConsole(container, marker), 0);
      return (*logs)->WaitForStdout(marker + "\n", std::chrono::seconds(2));
    })) << (*logs)->Stdout().size()
        << " bytes arrived";
    ExpectRunningAndServed(host, tc.id());
    Remove(host, tc);
  }
  bool dropped = false;
  for (const LogLine& l : host->process().StderrLines()) {
    dropped |= l.message == "console output dropped: the task's log does not take it";
  }
  EXPECT_TRUE(dropped) << "more than the pipes hold was written";
}

// Log paths that are not FIFOs: a file or a missing path inside the
// allocation is written as a file; one that leads out of the allocation is
// refused while volumes are disabled, before any container exists.
TEST_F(TaskConsoleTest, LogPathsThatAreNotFifos) {
  struct Case {
    const char* name;
    bool volumes_enabled;
    // Makes the log path inside dir (outside: a file beside the
    // allocations); returns it.
    std::function<std::string(const AllocDir&, const std::string& outside)> make;
    std::string want_error;  // empty: the start succeeds
  };
  const std::vector<Case> cases = {
      {"a regular file", false,
       [](const AllocDir& d, const std::string&) {
         std::ofstream(d.LogDir() + "/busybox.stdout.0") << "earlier\n";
         return d.LogDir() + "/busybox.stdout.0";
       },
       ""},
      {"a path that does not exist", false,
       [](const AllocDir& d, const std::string&) { return d.LogDir() + "/new.log"; }, ""},
      {"a link out of the allocation", false,
       [](const AllocDir& d, const std::string& outside) {
         std::filesystem::create_symlink(outside, d.LogDir() + "/out.log");
         return d.LogDir() + "/out.log";
       },
       "is outside the allocation directory"},
      {"a path outside the allocation", false,
       [](const AllocDir&, const std::string& outside) { return outside; },
       "is outside the allocation directory"},
      {"a directory", false,
       [](const AllocDir& d, const std::string&) {
         std::filesystem::create_directories(d.LogDir() + "/dir.log");
         return d.LogDir() + "/dir.log";
       },
       "is not a FIFO or a regular file"},
      {"a link out of the allocation with volumes enabled", true,
       [](const AllocDir& d, const std::string& outside) {
         std::filesystem::create_symlink(outside, d.LogDir() + "/out.log");
         return d.LogDir() + "/out.log";
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginHost* host = StartPlugin(c.volumes_enabled);
    ASSERT_NE(host, nullptr);
    std::optional<AllocDir> dir;
    driverpb::TaskConfig tc = NewTask(host, &dir);
    ASSERT_TRUE(dir.has_value());
    const std::string outside = Scratch() + "/outside-" + NewUniqueId("f") + ".log";
    std::ofstream(outside) << "not the task's\n";
    const std::string path = c.make(*dir, outside);
    const std::string before = ReadText(path);
    tc.set_stdout_path(path);

    auto start = host->client().StartTask(tc);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(start.ok());
      EXPECT_EQ(start.message().rfind("unable to open the task's log: console log \"", 0), 0u)
          << start.message();
      EXPECT_NE(start.message().find(c.want_error), std::string::npos) << start.message();
      EXPECT_EQ(ReadText(outside), "not the task's\n");
      EXPECT_FALSE(
          std::filesystem::exists(lxc_path_ + "/" + ContainerName(tc.name(), tc.alloc_id())));
      EXPECT_FALSE(host->CheckHealth());
      continue;
    }
    ASSERT_TRUE(start.ok()) << StatusText(start.status) << host->process().StderrText();
    const std::string line = "into a file " + tc.id();
    ASSERT_EQ(ToConsole(ContainerName(tc.name(), tc.alloc_id()), line), 0);
    // Appended after what the file held.
    EXPECT_TRUE(Eventually([&] {
      const std::string now = ReadText(path);
      return now.rfind(before, 0) == 0 && HasLinesInOrder(now.substr(before.size()), {line});
    })) << ReadText(path);
    ExpectRunningAndServed(host, tc.id());
    Remove(host, tc);
  }
}

TEST_F(TaskConsoleTest, ARecoveredTaskKeepsLoggingAfterThePluginWasKilled) {
  PluginHost* first = StartPlugin();
  ASSERT_NE(first, nullptr);
  std::optional<AllocDir> dir;
  driverpb::TaskConfig tc = NewTask(first, &dir);
  ASSERT_TRUE(dir.has_value());
  auto logs = LogCollector::Create(dir->StdoutFifo(), dir->StderrFifo());
  ASSERT_TRUE(logs.ok()) << logs.error().message();
  std::optional<driverpb::TaskHandle> handle = Start(first, tc);
  ASSERT_TRUE(handle);
  const std::string container = ContainerName(tc.name(), tc.alloc_id());
  ASSERT_EQ(ToConsole(container, "before the kill"), 0);
  ASSERT_TRUE((*logs)->WaitForStdout("before the kill\n", kGenerous));

  ASSERT_TRUE(KillPlugin(first));
  // Written while no plugin runs: kept for the next one.
  ASSERT_EQ(ToConsole(container, "while no plugin ran"), 0);

  PluginHost* second = StartPlugin();
  ASSERT_NE(second, nullptr);
  auto r = Recover(second, tc.id(), *handle);
  ASSERT_TRUE(r.ok()) << StatusText(r.status);
  ASSERT_EQ(ToConsole(container, "after the recovery"), 0);
  EXPECT_TRUE(Eventually([&] {
    return HasLinesInOrder((*logs)->Stdout(),
                           {"before the kill", "while no plugin ran", "after the recovery"});
  })) << (*logs)->Stdout();
  ExpectRunningAndServed(second, tc.id());
  Remove(second, tc);
}

}  // namespace
}  // namespace e2e
