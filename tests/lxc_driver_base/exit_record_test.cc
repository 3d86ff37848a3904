// The monitor's files in the container directory, the monitor's work
// against the liblxc fake, the out-of-memory counts of cgroup files and the
// removal of a destroyed container's empty cgroups, on temporary trees.
#include "lxc/exit_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lxc/cgroup_leftovers.h"
#include "lxc/exit_status.h"
#include "lxc/monitor.h"
#include "lxc_driver_base/test_util.h"
#include "support/lxc_fake.h"

namespace lxc {
namespace {

using lxctest::TempDir;
namespace fs = std::filesystem;

// Opening with trunc drops what an earlier loop pass wrote, so a case sees just its own text. The
// stream closes when the function returns, so the content is on disk before the code under test
// opens the file.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::trunc);
  out << content;
}

// Gives an empty string when the file cannot be opened, so a caller cannot tell a missing file
// from an empty one. The tests compare the result with non-empty text, which makes both a failure.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A directory iterator has no fixed order, hence the sort before the result is compared with a
// literal list. It throws when dir does not exist, so call it only on a directory that must still
// be there.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The values liblxc 5.0.2's foreground start left in error_num for real
// busybox containers: init exiting by itself, killed by SIGKILL from
// outside, and dying of its own SIGSEGV.
TEST(ExitRecordTest, LxcStatusesBecomeTheInitsExit) {
  struct Case {
    const char* name;
    int lxcStatus;
    int64_t exitCode;
    int64_t signal;
  };
  // A signal arrives here in the form of a stop status: the low byte is 0x7f and the next byte
  // holds the signal. 0x097f becomes wait status 9, which then gives signal 9 and exit code 128 +
  // 9 = 137. An ordinary exit such as 0x0700 keeps its form, with the code 7 in the second byte.
  const Case cases[] = {
      {"exit 0", 0x0000, 0, 0},    {"exit 7", 0x0700, 7, 0},     {"exit 255", 0xff00, 255, 0},
      {"SIGKILL", 0x097f, 137, 9}, {"SIGSEGV", 0x0b7f, 139, 11},
  };
  for (const Case& c : cases) {
    drivers::ExitResult r = exitResultFromWaitStatus(waitStatusFromLxcStatus(c.lxcStatus));
    EXPECT_EQ(r.ExitCode, c.exitCode) << c.name;
    EXPECT_EQ(r.Signal, c.signal) << c.name;
  }
}

TEST(ExitRecordTest, WrittenAndReadBack) {
  TempDir dir;
  // The first value is a wait status, the second the number of out-of-memory kills. An empty
  // optional means the count is unknown and has to come back as unknown, not as 0. The last count
  // needs more than 32 bits.
  const ExitRecord records[] = {
      {0, 0},
      {9, 1},
      {0x0700, std::nullopt},
      {11, 1234567890123ull},
  };
  for (const ExitRecord& record : records) {
    SCOPED_TRACE(formatExitRecord(record));
    // The write functions return an error that is true when something failed, so ASSERT_FALSE
    // means success. From the second pass on the call also has to replace the record already in
    // the directory.
    ASSERT_FALSE(writeExitRecord(dir.path(), record));
    // Only the record itself: the temporary file was renamed.
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{kExitRecordFile});
    common::Result<std::optional<ExitRecord>> read = readExitRecord(dir.path());
    ASSERT_TRUE(read.ok()) << read.error().message();
    ASSERT_TRUE(read->has_value());
    // The first star opens the Result, the second the optional inside it, which is why both were
    // asserted above.
    EXPECT_EQ(**read, record);
  }
}

TEST(ExitRecordTest, RecordGivesTheExitResult) {
  struct Case {
    ExitRecord record;
    int64_t exitCode;
    int64_t signal;
    bool oom;
  };
  // The out-of-memory flag needs a known count above 0: the same SIGKILL status 9 gives false with
  // 0 kills and true with 2. An unknown count leaves the flag false. 0x0300 is a plain exit with
  // code 3.
  const Case cases[] = {
      {{9, 0}, 137, 9, false},
      {{9, 2}, 137, 9, true},
      {{0x0300, std::nullopt}, 3, 0, false},
  };
  for (const Case& c : cases) {
    drivers::ExitResult r = exitResultFromRecord(c.record);
    EXPECT_EQ(r.ExitCode, c.exitCode);
    EXPECT_EQ(r.Signal, c.signal);
    EXPECT_EQ(r.OOMKilled, c.oom);
  }
}

TEST(ExitRecordTest, MissingIsNoRecord) {
  TempDir dir;
  // Reading has three outcomes: an error, success with an empty optional, and success with a
  // record. Absence is the second one, so callers must look at has_value() after ok().
  common::Result<std::optional<ExitRecord>> read = readExitRecord(dir.path());
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_FALSE(read->has_value());
  // A directory that does not exist either (the container was destroyed).
  read = readExitRecord(dir.path() + "/gone");
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_FALSE(read->has_value());
}

TEST(ExitRecordTest, DamagedIsAnError) {
  TempDir dir;
  // The format is strict: exactly the two lines, in this order, with one space and a number that
  // is not negative. A file that is present but empty counts as damaged, unlike a file that is
  // missing.
  const char* texts[] = {
      "",
      "wait_status 9\n",
      "oom_kills 0\n",
      "wait_status nine\noom_kills 0\n",
      "wait_status 9\noom_kills -1\n",
      "wait_status 9\noom_kills 0\nextra 1\n",
      "wait_status 9\nwait_status 0\noom_kills 0\n",
      "wait_status  9\noom_kills 0\n",
      "\x7f\x45LF\x02",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(common::Quote(text));
    WriteFile(dir.path() + "/" + kExitRecordFile, text);
    common::Result<std::optional<ExitRecord>> read = readExitRecord(dir.path());
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().message().find("damaged exit record"), std::string::npos)
        << read.error().message();
  }
}

TEST(ExitRecordTest, MonitorPidAndOomFiles) {
  TempDir dir;
  // Without the files both readers return an empty optional instead of an error.
  EXPECT_FALSE(readMonitorPid(dir.path()));
  EXPECT_FALSE(readOomKills(dir.path()));
  ASSERT_FALSE(writeMonitorPid(dir.path(), 4242));
  ASSERT_FALSE(writeOomKills(dir.path(), 3));
  EXPECT_EQ(readMonitorPid(dir.path()), 4242);
  EXPECT_EQ(readOomKills(dir.path()), 3u);
  // Only a positive number with nothing after it is a PID. To kill(2), 0 would mean the caller's
  // own process group and -5 the group 5, so neither may be handed on as a process.
  for (const char* text : {"0\n", "-5\n", "12x\n", ""}) {
    WriteFile(dir.path() + "/" + kMonitorPidFile, text);
    EXPECT_FALSE(readMonitorPid(dir.path())) << text;
  }
  ASSERT_FALSE(writeExitRecord(dir.path(), ExitRecord{9, 0}));
  // The cleanup takes the exit record along with the PID and the count. That differs from the end
  // of a monitor run, which leaves the record in place.
  removeMonitorFiles(dir.path());
  EXPECT_TRUE(Entries(dir.path()).empty());
}

// The monitor's work, with the fake in liblxc's place: a socket pair stands
// for the report socket, a temporary directory for lxc_path.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SOCK_NONBLOCK lets Reported() return at once when the monitor wrote nothing; on a blocking
    // socket the test of a successful run would hang in read().
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, report_), 0);
    fs::create_directories(dir());
    WriteFile(dir() + "/" + kStartConfigFile, "lxc.net.0.type = none\n");
  }
  void TearDown() override {
    // The fixture owns both ends. The failure test runs the monitor several times on the same
    // socket, so runMonitor must leave its end open.
    close(report_[0]);
    close(report_[1]);
  }
  // The last part must be the container name that Run() passes, since the monitor works in the
  // directory of that name under lxc_path.
  std::string dir() const { return lxcPath_.path() + "/web-1b2c"; }
  // Runs the monitor inside the test process, so the PID it writes is the test's own getpid().
  int Run() { return runMonitor(*api_, lxcPath_.path(), "web-1b2c", report_[1], "HOOK"); }
  // Takes what is queued with a single read of at most 512 bytes, so the next call starts from an
  // empty socket. No data and a failed read both give an empty string.
  std::string Reported() {
    char buffer[512];
    ssize_t n = read(report_[0], buffer, sizeof(buffer));
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

  TempDir lxcPath_;
  std::shared_ptr<support::FakeApi> api_ = support::FakeApi::Make();
  // With -1 a failed socketpair leaves nothing valid to close, and TearDown cannot hit a
  // descriptor of somebody else.
  int report_[2] = {-1, -1};
};

TEST_F(MonitorTest, RunsTheContainerAndRecordsHowInitEnded) {
  api_->Mutate("web-1b2c", [](support::FakeContainer& c) {
    c.defined = true;
    c.foregroundStatus = 0x097f;
  });
  // A stale record of an earlier life goes before the start.
  ASSERT_FALSE(writeExitRecord(dir(), ExitRecord{0, 0}));
  // Starts as true so that the check after the run also fails if the callback was never called.
  bool recordDuringRun = true;
  std::string pidDuringRun;
  // The callback runs in the middle of the foreground start, the one moment at which the files of
  // a live container can be seen. Returning nullopt leaves the outcome of the call to the fake.
  api_->On(support::kOpStartForeground,
           [&](support::FakeContainer&, const std::vector<std::string>&) {
             recordDuringRun = fs::exists(dir() + "/" + kExitRecordFile);
             pidDuringRun = ReadFile(dir() + "/" + kMonitorPidFile);
             // The stop hook's count, written while the container stops.
             EXPECT_FALSE(writeOomKills(dir(), 2));
             return std::nullopt;
           });
  EXPECT_EQ(Run(), 0);
  // Silence on the report socket is the sign of success; text is sent only when the start fails.
  EXPECT_EQ(Reported(), "");
  EXPECT_FALSE(recordDuringRun);
  EXPECT_EQ(pidDuringRun, std::to_string(getpid()) + "\n");

  std::vector<std::string> ops = api_->Ops("web-1b2c");
  // The order counts: the start configuration is loaded first, the stop hook is set on top of it,
  // and both are in place before the container starts.
  EXPECT_EQ(ops,
            (std::vector<std::string>{support::kOpNew, support::kOpReplaceConfig,
                                      support::kOpSetConfigItem, support::kOpStartForeground}));
  EXPECT_EQ(api_->CallsOf(support::kOpReplaceConfig).at(0).args,
            std::vector<std::string>{dir() + "/" + kStartConfigFile});
  EXPECT_EQ(api_->CallsOf(support::kOpSetConfigItem).at(0).args,
            (std::vector<std::string>{"lxc.hook.stop", "HOOK"}));

  common::Result<std::optional<ExitRecord>> read = readExitRecord(dir());
  ASSERT_TRUE(read.ok()) << read.error().message();
  ASSERT_TRUE(read->has_value());
  // The fake's 0x097f was turned into wait status 9, and the 2 is the count the callback wrote.
  // The stale record held 0 and 0, so a leftover could not pass for this one.
  EXPECT_EQ(**read, (ExitRecord{9, 2}));
  // The start configuration, the PID and the count are gone; the record
  // stays for a plugin that comes later.
  EXPECT_EQ(Entries(dir()), std::vector<std::string>{kExitRecordFile});
}

TEST_F(MonitorTest, StartUpFailuresAreReported) {
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"no container object", [&] { api_->FailNewContainer(); },
       "the monitor cannot open the container\n"},
      {"configuration", [&] { api_->Fail(support::kOpReplaceConfig); },
       "the monitor cannot load the container's configuration\n"},
      {"stop hook", [&] { api_->RefuseConfigKey("lxc.hook.stop"); },
       "the monitor cannot set the container's stop hook\n"},
      {"start", [&] { api_->Fail(support::kOpStartForeground); },
       "liblxc could not start the container\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A scripted failure stays with its fake, so each case needs a new one. The scripts reach api_
    // through the captured this and therefore act on the new fake, although they were built
    // earlier.
    api_ = support::FakeApi::Make();
    // Written again because a run may remove the start configuration.
    WriteFile(dir() + "/" + kStartConfigFile, "lxc.net.0.type = none\n");
    c.script();
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(Reported(), c.report);
    // No record and no PID: nothing suggests the container ran.
    EXPECT_FALSE(fs::exists(dir() + "/" + kExitRecordFile));
    EXPECT_FALSE(fs::exists(dir() + "/" + kMonitorPidFile));
  }
}

TEST(OomKillCountTest, ReadsV1AndV2Files) {
  TempDir root;
  const std::string v1 = root.path() + "/v1";
  const std::string v2 = root.path() + "/v2";
  const std::string none = root.path() + "/none";
  for (const std::string& d : {v1, v2, none}) fs::create_directories(d);
  // The v1 file also has oom_kill_disable, which begins like the wanted key, so the key must match
  // as a whole word. In the v2 file the same holds for oom with 2 and oom_group_kill with 0; the
  // answer is the 1 of oom_kill.
  WriteFile(v1 + "/memory.oom_control", "oom_kill_disable 0\nunder_oom 0\noom_kill 3\n");
  WriteFile(v2 + "/memory.events", "low 0\nhigh 0\nmax 17\noom 2\noom_kill 1\noom_group_kill 0\n");
  // The right key in a file that is not consulted: the result must be unknown, not 5 and not 0.
  WriteFile(none + "/memory.stat", "oom_kill 5\n");
  EXPECT_EQ(readOomKillCount(v1), 3u);
  EXPECT_EQ(readOomKillCount(v2), 1u);
  EXPECT_EQ(readOomKillCount(none), std::nullopt);
  EXPECT_EQ(readOomKillCount(root.path() + "/missing"), std::nullopt);
}

TEST(CgroupLeftoversTest, OnlyTheContainersOwnEmptyCgroupsGo) {
  TempDir root;
  const std::string r = root.path();
  // Cgroups are looked for at the root itself, as in the unified layout, and one level down in the
  // controller directories, as in v1. The name must match to its end, so web-1b2c does not cover
  // web-1b2cx.
  const std::vector<std::string> made = {
      "lxc.monitor.web-1b2c",            // unified layout: at the root
      "memory/lxc.monitor.web-1b2c",     // removed
      "memory/lxc.payload.web-1b2c",     // removed
      "memory/lxc.monitor.web-1b2c-1",   // suffixed: may be another container's
      "memory/lxc.monitor.web-1b2cx",    // another name
      "memory/lxc.payload.web",          // another name
      "memory/system.slice",             // not a container's
      "cpu/lxc.payload.web-1b2c/inner",  // not empty: kept
  };
  for (const std::string& d : made) fs::create_directories(r + "/" + d);
  std::vector<std::string> removed = removeCgroupLeftovers("web-1b2c", r);
  // The order in which the directories were found is not part of the contract, so the list is
  // sorted before the comparison.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{r + "/lxc.monitor.web-1b2c",
                                               r + "/memory/lxc.monitor.web-1b2c",
                                               r + "/memory/lxc.payload.web-1b2c"}));
  for (const char* kept :
       {"memory/lxc.monitor.web-1b2c-1", "memory/lxc.monitor.web-1b2cx", "memory/lxc.payload.web",
        "memory/system.slice", "cpu/lxc.payload.web-1b2c/inner"}) {
    EXPECT_TRUE(fs::exists(r + "/" + kept)) << kept;
  }
}

TEST(MonitorInvocationTest, OnlyTheExactArgumentListsSelectAMode) {
  struct Case {
    std::vector<std::string> args;
    bool mode;
  };
  // The mode word must be the second argument, and the number of arguments must fit the mode: four
  // with the program name for the monitor, five for the stop hook in the form shown here. One more
  // or one fewer makes it an ordinary plugin start.
  const Case cases[] = {
      {{"plugin"}, false},
      {{"plugin", "serve"}, false},
      {{"plugin", kMonitorModeArgument}, false},
      {{"plugin", kMonitorModeArgument, "/var/lib/lxc"}, false},
      {{"plugin", kMonitorModeArgument, "/var/lib/lxc", "web"}, true},
      {{"plugin", kMonitorModeArgument, "/var/lib/lxc", "web", "more"}, false},
      {{"plugin", "/var/lib/lxc", kMonitorModeArgument, "web"}, false},
      {{"plugin", kStopHookModeArgument, "web", "lxc", "stop"}, true},
      {{"plugin", std::string(kMonitorModeArgument) + "=1", "a", "b"}, false},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    // argv needs writable char pointers while the case is const. The pointers refer to the strings
    // in copies, so copies must not change once they are taken.
    std::vector<std::string> copies = c.args;
    for (std::string& a : copies) argv.push_back(a.data());
    // Ends the array as main's argv ends; the null is not counted in the argument count passed
    // below.
    argv.push_back(nullptr);
    EXPECT_EQ(isMonitorInvocation(static_cast<int>(copies.size()), argv.data()), c.mode)
        << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace lxc
