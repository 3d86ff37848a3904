// The demo command leaves nothing behind, whichever step fails: it runs as
// its own process (the tarvo-testhost binary of this build) with the real
// plugin and, when the task starts, a real busybox container. Needs root,
// liblxc and the busybox template.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testhost/process.h"

namespace testhost {
namespace {

namespace fs = std::filesystem;

std::string BuildPath(const std::string& relative) {
  const char* dir = std::getenv("TARVO_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + relative;
}

// What one run of the demo command printed and how it ended.
struct DemoRun {
  ExitStatus status;
  std::string output;
};

class DemoCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    scratch_ = fs::temp_directory_path() /
               ("tarvo-demo-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(scratch_);
    fs::create_directories(TmpDir());
    fs::create_directories(LxcPath());
    ASSERT_EQ(access(BuildPath("testhost/tarvo-testhost").c_str(), X_OK), 0);
    ASSERT_EQ(access(BuildPath("main/tarvo-driver-lxc").c_str(), X_OK), 0);
  }

  void TearDown() override {
    // Whatever a failed case left behind goes, so that later cases and
    // suites start clean.
    for (const std::string& name : Entries(LxcPath())) {
      (void)RunCommand({"lxc-destroy", "-f", "-P", LxcPath(), "-n", name}, Seconds(120));
    }
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }

  // The demo's TMPDIR, where it makes its work directory.
  std::string TmpDir() const { return (scratch_ / "tmp").string(); }
  std::string LxcPath() const { return (scratch_ / "lxc").string(); }
  std::string Scratch() const { return scratch_.string(); }

  // The names in dir, dot files excepted (the driver keeps its marks of
  // starts in progress there).
  static std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name[0] != '.') names.push_back(name);
    }
    return names;
  }

  DemoRun RunDemo(const std::vector<std::string>& args) {
    SpawnOptions spawn;
    spawn.program = BuildPath("testhost/tarvo-testhost");
    spawn.args = {"demo", "--plugin", BuildPath("main/tarvo-driver-lxc")};
    spawn.args.insert(spawn.args.end(), args.begin(), args.end());
    spawn.env = CurrentEnvironment();
    spawn.env["TMPDIR"] = TmpDir();
    common::Result<std::unique_ptr<Process>> demo = Process::Spawn(spawn);
    EXPECT_TRUE(demo.ok()) << demo.error().message();
    if (!demo.ok()) return {};
    std::optional<ExitStatus> status = (*demo)->Wait(Seconds(300));
    EXPECT_TRUE(status.has_value()) << "the demo did not end\n" << (*demo)->StdoutText();
    if (!status) (*demo)->Kill();
    (*demo)->WaitOutputClosed(Seconds(30));
    return {status.value_or(ExitStatus{}), (*demo)->StdoutText()};
  }

  fs::path scratch_;
};

// The pid the demo reports for its plugin; -1 when it launched none.
int PluginPid(const std::string& output) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex("\nok    launch: pid ([0-9]+)\n"))) return -1;
  return std::stoi(m[1]);
}

// Whether lines holds each of want, in this order, among other lines.
bool HasInOrder(const std::string& text, const std::vector<std::string>& want) {
  std::istringstream in(text);
  size_t next = 0;
  for (std::string line; std::getline(in, line) && next < want.size();) {
    if (line.rfind(want[next], 0) == 0) ++next;
  }
  return next == want.size();
}

TEST_F(DemoCleanupTest, AFailedStepLeavesNoContainerPluginOrWorkDirectory) {
  const std::string bad_config = Scratch() + "/plugin-config.json";
  std::ofstream(bad_config) << "[1, 2]";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> lines;  // line beginnings, in this order
    std::vector<std::string> absent;
    bool plugin_launched;
    bool work_kept;
  };
  const std::vector<Case> cases = {
      {"a plugin configuration that is not an object",
       {"--plugin-config", bad_config},
       {"ok    read task: busybox", "FAIL  read plugin configuration: " + bad_config},
       {"ok    launch"},
       false,
       false},
      {"a plugin that gives no handshake",
       {"--plugin", "/bin/true"},
       {"ok    read task: busybox", "FAIL  launch: "},
       {"ok    handshake"},
       false,
       false},
      {"a template that does not exist",
       {"--template", "no-such-template", "--lxc-path", LxcPath()},
       {"ok    launch", "FAIL  StartTask: ", "ok    Shutdown", "demo FAILED"},
       {"ok    StartTask", "kept container"},
       true,
       false},
      {"a template that does not exist, with the work directory kept",
       {"--template", "no-such-template", "--lxc-path", LxcPath(), "--keep"},
       {"ok    launch", "FAIL  StartTask: ", "        kept container ", "demo FAILED"},
       {"ok    cleanup"},
       true,
       true},
      {"a running task's command and signal refused",
       {"--exec", "/no/such/program", "--signal", "SIGFOO", "--stats", "0", "--lxc-path",
        LxcPath()},
       {"ok    StartTask: ", "FAIL  ExecTask: ", "FAIL  SignalTask: ", "ok    DestroyTask",
        "ok    cleanup: container ", "demo FAILED"},
       {"kept container"},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DemoRun run = RunDemo(c.args);
    EXPECT_TRUE(run.status.exited && run.status.code == 1) << run.status.ToString();
    EXPECT_TRUE(HasInOrder(run.output, c.lines)) << run.output;
    for (const std::string& line : c.absent) {
      EXPECT_FALSE(HasInOrder(run.output, {line})) << line << "\n" << run.output;
    }

    const int plugin = PluginPid(run.output);
    EXPECT_EQ(plugin > 0, c.plugin_launched) << run.output;
    if (plugin > 0) {
      EXPECT_FALSE(fs::exists("/proc/" + std::to_string(plugin))) << "the plugin outlived the demo";
    }
    EXPECT_EQ(Entries(LxcPath()), std::vector<std::string>{}) << run.output;
    common::Result<CommandResult> listed = RunCommand({"lxc-ls", "-P", LxcPath()}, Seconds(60));
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    EXPECT_EQ(listed->output, "");
    const std::vector<std::string> work = Entries(TmpDir());
    EXPECT_EQ(work.size(), c.work_kept ? 1u : 0u) << ::testing::PrintToString(work);
    std::error_code ec;
    for (const std::string& dir : work) fs::remove_all(fs::path(TmpDir()) / dir, ec);
  }
}

}  // namespace
}  // namespace testhost
