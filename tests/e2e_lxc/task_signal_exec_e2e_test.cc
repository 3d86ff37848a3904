// Signals to a running busybox task and commands run inside it, through the
// real plugin binary: what a command writes and how it ends, commands that
// cannot start, the output cap, the timeout that leaves nothing behind, an
// exec that holds up no other call, and SignalTask with its refusals.
// Needs root, liblxc and the busybox template.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "support/lxc_task_fixture.h"
#include "testhost/containers.h"
#include "testhost/demo.h"

namespace e2e {
namespace {

using namespace testhost;  // NOLINT: test of the whole host library

std::string ReadFirstLine(const std::string& path) {
  std::istringstream in(ReadText(path));
  std::string line;
  std::getline(in, line);
  return line;
}

// Host PIDs of the processes named comm inside the PID namespace of init.
std::vector<int> ProcessesInside(pid_t init, const std::string& comm) {
  std::vector<int> found;
  std::error_code ec;
  // The link text names the namespace, so equal texts mean the same PID namespace. If init is gone
  // the result is an empty list, the same as when nothing matches; callers therefore check init
  // before and the task's state afterwards.
  const auto ns = std::filesystem::read_symlink("/proc/" + std::to_string(init) + "/ns/pid", ec);
  if (ec) return found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    // Only all-digit names in /proc are processes. This also guarantees that std::stoi below gets
    // a number and does not throw.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code e;
    // Processes come and go during the scan, so a link that can no longer be read skips that entry
    // instead of ending the loop.
    if (std::filesystem::read_symlink(entry.path() / "ns" / "pid", e) != ns || e) continue;
    const std::string stat = ReadFirstLine(entry.path() / "stat");
    // The name stands in parentheses and may itself hold spaces or ')', so the last ')' is the one
    // that ends it. The state letter follows after one space: in "42 (sleep) S 1" the ')' is at 9
    // and the state at 11.
    const size_t close = stat.rfind(')');
    // A zombie has ended already; it only waits to be reaped.
    if (close == std::string::npos || stat.substr(close + 2, 1) == "Z") continue;
    // The kernel keeps at most 15 characters of a process name here, so a longer comm would never
    // match.
    if (ReadFirstLine(entry.path() / "comm") == comm) found.push_back(std::stoi(pid));
  }
  return found;
}

class TaskSignalExecTest : public LxcTaskFixture {
 protected:
  // A configured plugin with one running busybox task; its ID.
  std::string StartTask() {
    host_ = StartPlugin();
    if (host_ == nullptr) return "";
    TaskDescription task = Busybox("sigexec");
    task.env = {{"TASK_VAR", "from the task"}, {"SPACED", "a  b"}};
    driverpb::TaskConfig tc = NewTask(host_, task);
    container_ = ContainerName(task.name, task.alloc_id);
    std::optional<driverpb::TaskHandle> handle = Start(host_, tc);
    if (!handle) return "";
    handle_ = *handle;
    return tc.id();
  }

  // Another plugin process, configured like the first, which recovers the
  // task from its handle; it serves the calls from then on.
  bool RecoverInNewPlugin(const std::string& id) {
    host_ = StartPlugin();
    if (host_ == nullptr) return false;
    auto r = Recover(host_, id, handle_);
    EXPECT_TRUE(r.ok()) << StatusText(r.status);
    return r.ok();
  }

  pid_t InitPid() const { return Look(container_).init_pid; }

  // Returns the whole RPC result without checking it, since several tests expect the call to fail
  // and compare its code and message.
  RpcResult<driverpb::ExecTaskResponse> Exec(const std::string& id,
                                             const std::vector<std::string>& command,
                                             std::chrono::nanoseconds timeout) {
    return host_->client().ExecTask(id, command, timeout);
  }

  driverpb::TaskState State(const std::string& id) {
    auto r = host_->client().InspectTask(id);
    EXPECT_TRUE(r.ok()) << StatusText(r.status);
    return r.reply.task().state();
  }

  std::string container_;
  PluginHost* host_ = nullptr;
  driverpb::TaskHandle handle_;
};

TEST_F(TaskSignalExecTest, CommandsRunAsGivenAndEndAsTheyEnded) {
  const std::string id = StartTask();
  ASSERT_FALSE(id.empty());
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::string out;
    std::string err;
    int exit_code;
    int signal;
  };
  // The echo case shows that arguments arrive untouched: "$HOME", ";" and "*" stay literal, and "a
  // b" keeps both spaces while echo puts one between arguments. In the kill case $$ is the shell's
  // own PID, so the command dies of signal 9 and the exit code is 128 + 9 = 137.
  const std::vector<Case> cases = {
      {"both streams and an exit code",
       {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"},
       "out\n",
       "err\n",
       3,
       0},
      {"inside the container", {"hostname"}, container_ + "\n", "", 0, 0},
      {"no shell added", {"echo", "a  b", "$HOME", ";", "*"}, "a  b $HOME ; *\n", "", 0, 0},
      {"killed by a signal", {"/bin/sh", "-c", "kill -9 $$"}, "", "", 137, 9},
      {"the task's environment",
       {"/bin/sh", "-c", "echo \"$TASK_VAR|$SPACED\""},
       "from the task|a  b\n",
       "",
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Exec(id, c.command, std::chrono::seconds(30));
    ASSERT_TRUE(r.ok()) << StatusText(r.status);
    EXPECT_EQ(r.reply.stdout(), c.out);
    EXPECT_EQ(r.reply.stderr(), c.err);
    EXPECT_EQ(r.reply.result().exit_code(), c.exit_code);
    EXPECT_EQ(r.reply.result().signal(), c.signal);
    EXPECT_FALSE(r.reply.result().oom_killed());
  }
  // Nothing of the plugin's own environment reaches the command.
  auto env = Exec(id, {"env"}, std::chrono::seconds(30));
  ASSERT_TRUE(env.ok()) << StatusText(env.status);
  // The newline in the searched text makes the match cover the end of the value too.
  EXPECT_NE(env.reply.stdout().find("TASK_VAR=from the task\n"), std::string::npos);
  EXPECT_EQ(env.reply.stdout().find("TARVO_PLUGIN_MAGIC_COOKIE"), std::string::npos)
      << env.reply.stdout();
  EXPECT_EQ(env.reply.stdout().find("TMPDIR"), std::string::npos) << env.reply.stdout();
  // None of the commands, not even the one killed by signal 9, may change the state of the task
  // they ran in.
  EXPECT_EQ(State(id), driverpb::RUNNING);
}

TEST_F(TaskSignalExecTest, CommandsThatCannotRunFailWithTheirTexts) {
  const std::string id = StartTask();
  ASSERT_FALSE(id.empty());
  struct Case {
    std::string task;
    std::vector<std::string> command;
    std::string message;
  };
  // A command that cannot start is an RPC error, not a result with an exit code. A name without a
  // slash gives the same text as a missing path. /etc/passwd exists but has no execute bit, which
  // stops root as well, hence "Permission denied".
  const std::vector<Case> cases = {
      {id,
       {"/no/such/program", "x"},
       "unable to start command \"/no/such/program\": No such file or directory"},
      {id,
       {"no-such-program"},
       "unable to start command \"no-such-program\": No such file or "
       "directory"},
      {id, {"/etc/passwd"}, "unable to start command \"/etc/passwd\": Permission denied"},
      {id, {}, "command is empty"},
      {"no-such-task", {"true"}, "task not found for given id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = Exec(c.task, c.command, std::chrono::seconds(30));
    EXPECT_EQ(r.code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(r.message(), c.message);
  }
  EXPECT_EQ(State(id), driverpb::RUNNING);
}

TEST_F(TaskSignalExecTest, OutputOverTheCapIsCutWithTheCutShown) {
  const std::string id = StartTask();
  ASSERT_FALSE(id.empty());
  // Far more than a pipe holds: the command finishes only if the driver
  // reads on past the cap.
  auto r = Exec(id,
                {"/bin/sh", "-c",
                 "head -c 3000000 /dev/zero | tr '\\0' o; head -c 1500000 /dev/zero | tr '\\0' e "
                 ">&2; echo done >&2"},
                std::chrono::seconds(60));
  ASSERT_TRUE(r.ok()) << StatusText(r.status);
  EXPECT_EQ(r.reply.result().exit_code(), 0);
  // The cap is 1048576 bytes for each stream separately, and the notice comes on top of it. Stdout
  // loses 3000000 - 1048576 = 1951424 bytes. Stderr also carries "done\n", 5 bytes more, and loses
  // 451429; that count is right only if the driver read to the very end.
  const size_t cap = 1 << 20;
  EXPECT_EQ(r.reply.stdout(),
            std::string(cap, 'o') + "\n[truncated " + std::to_string(3000000 - cap) + " bytes]\n");
  EXPECT_EQ(r.reply.stderr(), std::string(cap, 'e') + "\n[truncated " +
                                  std::to_string(1500000 + 5 - cap) + " bytes]\n");
}

TEST_F(TaskSignalExecTest, TimeoutKillsTheCommandAndEverythingItStarted) {
  const std::string id = StartTask();
  ASSERT_FALSE(id.empty());
  const pid_t init = InitPid();
  ASSERT_GT(init, 0);
  const std::vector<std::vector<std::string>> commands = {
      {"sleep", "30"},
      {"/bin/sh", "-c", "sleep 31 & (sleep 32 &); sleep 33"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.back());
    const auto before = std::chrono::steady_clock::now();
    auto r = Exec(id, command, std::chrono::seconds(1));
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(r.code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(r.message(), "command timed out after 1s");
    // Soon after the timeout, long before the commands would end by
    // themselves (30 s), with room for a loaded machine; both bounds
    // together stay under those 30 s.
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_TRUE(Eventually([&] { return ProcessesInside(init, "sleep").empty(); },
                           std::chrono::seconds(10)))
        << ProcessesInside(init, "sleep").size() << " sleep processes left in the container";
  }
  EXPECT_EQ(State(id), driverpb::RUNNING);
}

TEST_F(TaskSignalExecTest, OutputHeldOpenByABackgroundChildDoesNotHoldTheCall) {
  const std::string id = StartTask();
  ASSERT_FALSE(id.empty());
  const pid_t init = InitPid();
  ASSERT_GT(init, 0);
  // The shell ends at once; the sleep it leaves keeps both pipes open.
  const auto before = std::chrono::steady_clock::now();
  auto r = Exec(id, {"/bin/sh", "-c", "sleep 40 & echo started"}, std::chrono::seconds(60));
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(r.ok()) << StatusText(r.status);
  EXPECT_EQ(r.reply.stdout(), "started\n");
  EXPECT_EQ(r.reply.result().exit_code(), 0);
  EXPECT_LT(took, std::chrono::seconds(20)) << "the call waited for the background child";
  // What the command left running is its own business (and this test's).
  std::vector<int> left = ProcessesInside(init, "sleep");
  EXPECT_EQ(left.size(), 1u);
  for (int pid : left) kill(pid, SIGKILL);
}

TEST_F(TaskSignalExecTest, AnExecHoldsUpNoOtherCall) {
  const std::string id = StartTask();
  ASSERT_FALSE(id.empty());
  const pid_t init = InitPid();
  ASSERT_GT(init, 0);
  auto slow = std::async(std::launch::async, [&] {
    return Exec(id, {"/bin/sh", "-c", "exec sleep 20"}, std::chrono::seconds(60));
  });
  ASSERT_TRUE(Eventually([&] { return !ProcessesInside(init, "sleep").empty(); }));
  // While it runs, the same task answers everything else.
  EXPECT_EQ(State(id), driverpb::RUNNING);
  auto quick = Exec(id, {"echo", "meanwhile"}, std::chrono::seconds(30));
  ASSERT_TRUE(quick.ok()) << StatusText(quick.status);
  EXPECT_EQ(quick.reply.stdout(), "meanwhile\n");
  auto stats = host_->client().TaskStats(id, std::chrono::milliseconds(500));
  driverpb::TaskStatsResponse sample;
  EXPECT_TRUE(stats->Next(&sample)) << StatusText(stats->Finish());
  stats->Cancel();
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the slow command ended before the other calls were answered";
  // Ending the slow command ends its exec with what it says.
  for (int pid : ProcessesInside(init, "sleep")) kill(pid, SIGTERM);
  auto r = slow.get();
  ASSERT_TRUE(r.ok()) << StatusText(r.status);
  EXPECT_EQ(r.reply.result().signal(), SIGTERM);
  EXPECT_EQ(r.reply.result().exit_code(), 128 + SIGTERM);
}

TEST_F(TaskSignalExecTest, SignalKillEndsTheTaskAndRefusalsSayWhy) {
  const std::string id = StartTask();
  ASSERT_FALSE(id.empty());
  PluginClient& client = host_->client();
  std::optional<RpcResult<driverpb::WaitTaskResponse>> waited;
  std::thread waiter([&] { waited = client.WaitTask(id, std::chrono::seconds(300)); });

  struct Case {
    std::string task;
    std::string signal;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {id, "SIGFOO", "unknown signal \"SIGFOO\""},
           {id, "9", "unknown signal \"9\""},
           {"no-such-task", "SIGKILL", "task not found for given id"},
       }) {
    SCOPED_TRACE(c.signal);
    auto r = client.SignalTask(c.task, c.signal);
    EXPECT_EQ(r.code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(r.message(), c.message);
  }
  EXPECT_EQ(State(id), driverpb::RUNNING);
  EXPECT_GT(InitPid(), 0);

  auto kill9 = client.SignalTask(id, "SIGKILL");
  ASSERT_TRUE(kill9.ok()) << StatusText(kill9.status);
  waiter.join();
  ASSERT_TRUE(waited.has_value() && waited->ok()) << StatusText(waited->status);
  EXPECT_EQ(waited->reply.err(), "");
  EXPECT_EQ(waited->reply.result().signal(), 9);
  EXPECT_EQ(waited->reply.result().exit_code(), 137);
  EXPECT_FALSE(waited->reply.result().oom_killed());
  EXPECT_TRUE(Eventually([&] { return InitPid() < 0; }));
  auto inspect = client.InspectTask(id);
  ASSERT_TRUE(inspect.ok()) << StatusText(inspect.status);
  EXPECT_EQ(inspect.reply.task().state(), driverpb::EXITED);
  EXPECT_EQ(inspect.reply.task().result().signal(), 9);
  EXPECT_EQ(inspect.reply.task().result().exit_code(), 137);

  // An ended task takes neither signals nor commands.
  EXPECT_EQ(client.SignalTask(id, "SIGTERM").message(), "task has already exited");
  EXPECT_EQ(Exec(id, {"true"}, std::chrono::seconds(5)).message(), "task has already exited");
  DestroyAndExpectNothingLeft(host_, id, container_);
}

TEST_F(TaskSignalExecTest, ARecoveredTaskTakesCommandsAndSignals) {
  const std::string id = StartTask();
  ASSERT_FALSE(id.empty());
  ExpectCleanShutdown(host_);
  ASSERT_TRUE(RecoverInNewPlugin(id));

  auto r = Exec(id, {"/bin/sh", "-c", "hostname; echo \"$TASK_VAR\""}, std::chrono::seconds(30));
  ASSERT_TRUE(r.ok()) << StatusText(r.status);
  EXPECT_EQ(r.reply.stdout(), container_ + "\nfrom the task\n");
  EXPECT_EQ(r.reply.result().exit_code(), 0);

  std::optional<RpcResult<driverpb::WaitTaskResponse>> waited;
  std::thread waiter([&] { waited = host_->client().WaitTask(id, std::chrono::seconds(300)); });
  auto kill9 = host_->client().SignalTask(id, "SIGKILL");
  EXPECT_TRUE(kill9.ok()) << StatusText(kill9.status);
  waiter.join();
  ASSERT_TRUE(waited.has_value() && waited->ok()) << StatusText(waited->status);
  EXPECT_EQ(waited->reply.result().signal(), 9);
  EXPECT_EQ(waited->reply.result().exit_code(), 137);
  ASSERT_TRUE(WaitForState(host_, id, driverpb::EXITED));
  DestroyAndExpectNothingLeft(host_, id, container_);
}

TEST_F(TaskSignalExecTest, TheDemoRunsACommandAndSendsASignal) {
  struct Case {
    const char* name;
    std::vector<std::string> exec;
    std::string signal;
    std::vector<std::string> lines;  // in this order, among the others
    int code;
  };
  // In the second case the failed exec does not stop the demo: the signal is still tried, both
  // failures are printed with code 2, which is UNKNOWN, and RunDemo returns 1.
  const std::vector<Case> cases = {
      {"a command and a signal",
       {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"},
       "SIGKILL",
       {"ok    ExecTask: /bin/sh -c echo out; echo err >&2; exit 3: exit code 3, signal 0",
        "        stdout: out", "        stderr: err", "ok    SignalTask: SIGKILL",
        "ok    WaitTask: init killed by signal 9: exit code 137, signal 9, OOM killed no",
        "demo passed"},
       0},
      {"refusals fail the demo",
       {"/no/such/program"},
       "SIGFOO",
       {"FAIL  ExecTask: /no/such/program: rpc error: code = 2 desc = unable to start command "
        "\"/no/such/program\": No such file or directory",
        "FAIL  SignalTask: SIGFOO: rpc error: code = 2 desc = unknown signal \"SIGFOO\"",
        "demo FAILED"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DemoOptions options;
    options.plugin = PluginPath();
    options.stats_samples = 1;
    options.exec_command = c.exec;
    options.signal = c.signal;
    std::ostringstream out;
    EXPECT_EQ(RunDemo(options, out), c.code) << out.str();
    std::istringstream in(out.str());
    // Counts the expected lines found so far; it moves on only when a whole line is equal, so
    // other lines may stand between but the order must hold. Were "stderr: err" printed before
    // "stdout: out", next would stop at 2 and the message below would name the stderr line.
    size_t next = 0;
    for (std::string line; std::getline(in, line) && next < c.lines.size();) {
      if (line == c.lines[next]) ++next;
    }
    EXPECT_EQ(next, c.lines.size())
        << "missing: " << c.lines[std::min(next, c.lines.size() - 1)] << "\n"
        << out.str();
  }
}

}  // namespace
}  // namespace e2e
