// Marks of starts in progress: a start is marked exactly while it runs, and
// the next plugin process removes the containers of marks whose process has
// died, and only those. Over the container fake with a real directory.
#include "lxc/start_marker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lxc_tasks/fixture.h"

namespace lxctest {
namespace {

using support::FakeContainer;

// This process's start time, as its marks record it.
unsigned long long OwnStartTime() {
  std::ifstream in("/proc/self/stat");
  // Reads the file whole, not by line, since a program name may contain a line break.
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  // The text after the name begins with field 3, the state. Skipping fields 3 to 21 leaves field
  // 22, the start time, as the next one read.
  for (int i = 3; i <= 21; ++i) fields >> field;
  unsigned long long start = 0;
  fields >> start;
  return start;
}

// Gives each test a real LXC directory for the marks, while the containers exist only in the fake.
// A test can therefore plant or look for mark files directly and compare them with the fake's
// state.
class StartMarkerTest : public DriverFixture {
 protected:
  StartMarkerTest() {
    lxc::Config config;
    config.LXCPath = allocDir_ + "/lxc";
    std::filesystem::create_directories(config.LXCPath);
    // Setting the configuration also clears interrupted starts. Here the directory is new, so
    // there is nothing to clear, and a test that wants a clearing sets the configuration again.
    SetDriverConfig(config);
    lxcPath_ = config.LXCPath;
  }

  std::string MarkPath(const std::string& name) const {
    return lxc::startMarkerDir(lxcPath_) + "/" + name;
  }
  void WriteMark(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(lxc::startMarkerDir(lxcPath_));
    // The temporary stream is closed at the end of the statement, so the mark is complete on disk
    // before the next step.
    std::ofstream(MarkPath(name)) << text;
  }
  // A container of that name in the fake, defined and maybe running.
  void Define(const std::string& name, bool running) {
    api_->Mutate(name, [&](FakeContainer& c) {
      c.defined = true;
      c.running = running;
    });
  }

  // Whether the removal of name's container was logged.
  bool Removed(const std::string& name) const {
    for (const LogEntry& e : LogsWith("removed the container of an interrupted start")) {
      if (e.field("container") == name) return true;
    }
    return false;
  }

  std::string lxcPath_;
};

TEST_F(StartMarkerTest, AStartIsMarkedWhileItRunsWhateverItsOutcome) {
  struct Case {
    const char* what;
    const char* failing_op;  // null: the start succeeds
  };
  const Case cases[] = {
      {"successful start", nullptr},
      {"create fails", support::kOpCreate},
      {"start fails", support::kOpStart},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string number = std::to_string(++n);
    auto task = Task("t" + number, "web", "a" + number);
    const std::string name = "web-a" + number;
    bool marked_during_create = false;
    // The mark is gone again once StartTask returns, so it has to be looked for from inside the
    // start. Returning false makes create fail, and an empty result leaves the outcome to the
    // fake. The handler holds references to this round's locals and is replaced in every round.
    api_->On(support::kOpCreate,
             [&](FakeContainer&, const std::vector<std::string>&) -> std::optional<bool> {
               marked_during_create = std::filesystem::exists(MarkPath(name));
               if (c.failing_op == support::kOpCreate) return false;
               return std::nullopt;
             });
    if (c.failing_op == support::kOpStart) api_->Fail(c.failing_op);
    ChildProcess child;
    api_->SetStartPid(child.pid());
    auto started = driver_->StartTask(task);
    EXPECT_EQ(started.ok(), c.failing_op == nullptr);
    // Lifts the scripted failure so that it cannot reach a case added after this one.
    if (c.failing_op == support::kOpStart) api_->Fail(c.failing_op, false);
    EXPECT_TRUE(marked_during_create);
    EXPECT_FALSE(std::filesystem::exists(MarkPath(name)));
  }
}

TEST_F(StartMarkerTest, AContainerDefinedBeforeTheStartGetsNoMark) {
  // A mark for this name would let a later clearing destroy a container that the start never made.
  Define("web-1b2c", false);
  bool marked = false;
  api_->On(support::kOpCreate,
           [&](FakeContainer&, const std::vector<std::string>&) -> std::optional<bool> {
             marked = std::filesystem::exists(MarkPath("web-1b2c"));
             return std::nullopt;
           });
  auto started = driver_->StartTask(Task("t1"));
  ASSERT_FALSE(started.ok());
  EXPECT_FALSE(marked);
  EXPECT_TRUE(api_->Snapshot("web-1b2c").defined) << "not this start's to destroy";
}

TEST_F(StartMarkerTest, MarksOfDeadProcessesLoseTheirContainersAndLiveOnesAreLeftAlone) {
  // A pid that has ended: a child, reaped.
  pid_t dead = 0;
  {
    ChildProcess child;
    dead = child.pid();
    child.Kill();
  }
  const std::string own = std::to_string(getpid());
  const std::string own_start = std::to_string(OwnStartTime());
  struct Case {
    std::string name;
    std::string mark;
    bool running;
    bool removed;
  };
  // A mark holds a PID and that process's start time. Both must match a living process for the
  // start to count as still running: "reused-pid" names this live process but with start time 1,
  // so it counts as dead. A mark that cannot be parsed is treated as dead too.
  const Case cases[] = {
      {"dead-running", std::to_string(dead) + " 1\n", true, true},
      {"dead-stopped", std::to_string(dead) + " 1\n", false, true},
      {"reused-pid", own + " 1\n", true, true},  // this pid, but a later process
      {"unreadable", "not a mark", true, true},
      {"live", own + " " + own_start + "\n", true, false},
  };
  // All marks and containers are in place before the clearing, so one pass has to tell the live
  // mark from the others.
  for (const Case& c : cases) {
    WriteMark(c.name, c.mark);
    Define(c.name, c.running);
  }
  // A container with no mark is never touched.
  Define("unmarked-1", true);
  // A plugin process configured with the directory clears it.
  lxc::Config config;
  config.LXCPath = lxcPath_;
  // The second call with the same directory plays the next plugin process.
  SetDriverConfig(config);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeContainer state = api_->Snapshot(c.name);
    EXPECT_EQ(state.defined, !c.removed);
    // "dead-stopped" was never running, so for that row only the defined flag and the mark show
    // the removal.
    EXPECT_EQ(state.running, c.running && !c.removed);
    EXPECT_EQ(std::filesystem::exists(MarkPath(c.name)), !c.removed);
    EXPECT_EQ(Removed(c.name), c.removed);
  }
  EXPECT_TRUE(api_->Snapshot("unmarked-1").running);
}

TEST_F(StartMarkerTest, AContainerThatCannotBeRemovedKeepsItsMarkForTheNextTry) {
  pid_t dead = 0;
  {
    ChildProcess child;
    dead = child.pid();
    child.Kill();
  }
  WriteMark("stuck-1", std::to_string(dead) + " 1\n");
  Define("stuck-1", true);
  // The container is running, so it has to be stopped before it can be destroyed. A failing stop
  // blocks the removal halfway.
  api_->Fail(support::kOpStop);
  lxc::removeInterruptedStarts(*api_, lxcPath_, logger_);
  EXPECT_TRUE(std::filesystem::exists(MarkPath("stuck-1")));
  ASSERT_EQ(LogsWith("failed to remove the container of an interrupted start").size(), 1u);
  // The second pass can succeed only because the mark stayed: it is what names the container to
  // remove.
  api_->Fail(support::kOpStop, false);
  lxc::removeInterruptedStarts(*api_, lxcPath_, logger_);
  EXPECT_FALSE(std::filesystem::exists(MarkPath("stuck-1")));
  EXPECT_FALSE(api_->Snapshot("stuck-1").defined);
}

}  // namespace
}  // namespace lxctest
