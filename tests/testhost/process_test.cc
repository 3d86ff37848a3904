/*
 * Runs real child processes, mostly /bin/sh scripts, and checks how their output is relayed and
 * how they end. A test spawns a child, may read its first stdout line, then waits for the exit.
 * The exit and the end of the output are separate events, so tests that compare complete output
 * also call WaitOutputClosed first. The long time limits are upper bounds for slow machines, while
 * the short ones are used where a wait is expected to run out.
 */
#include "testhost/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace testhost {
namespace {

// An empty env is replaced by a plain PATH so that scripts can find their commands. This helper
// therefore cannot start a child with no environment at all. The test is made on o.env because env
// has already been moved from.
SpawnOptions Shell(const std::string& script, Environment env = {}) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  o.env = std::move(env);
  if (o.env.empty()) o.env = {{"PATH", "/usr/bin:/bin"}};
  return o;
}

TEST(ProcessTest, RelaysOutputAndReportsExitCode) {
  // Atomic, so the callback may run on another thread, and declared before p, so it outlives the
  // Process that calls it.
  std::atomic<int> callbacks{0};
  SpawnOptions o = Shell(
      "echo '1|2|unix|/tmp/p|grpc|'; echo second; "
      "echo "
      "'{\"@level\":\"info\",\"@message\":\"hi\",\"@timestamp\":\"2024-01-02T03:04:05.000006Z\"}' "
      ">&2; "
      "printf 'plain\\nunterminated' >&2; exit 3");
  o.on_stderr_line = [&](const LogLine&) { ++callbacks; };
  common::Result<std::unique_ptr<Process>> p = Process::Spawn(o);
  ASSERT_TRUE(p.ok()) << p.error().message();

  common::Result<std::string> line = (*p)->FirstStdoutLine(Seconds(60));
  ASSERT_TRUE(line.ok()) << line.error().message();
  EXPECT_EQ(*line, "1|2|unix|/tmp/p|grpc|");

  std::optional<ExitStatus> st = (*p)->Wait(Seconds(60));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 3);
  EXPECT_FALSE(st->Success());
  EXPECT_EQ(st->ToString(), "exit status 3");

  // The child's exit does not mean its output has been read; without this wait the checks below
  // could miss the last lines.
  ASSERT_TRUE((*p)->WaitOutputClosed(Seconds(60)));
  EXPECT_EQ((*p)->StdoutText(), "1|2|unix|/tmp/p|grpc|\nsecond\n");
  std::vector<LogLine> lines = (*p)->StderrLines();
  // The third line has no newline and is completed by the end of the pipe.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].structured);
  EXPECT_EQ(lines[0].message, "hi");
  EXPECT_FALSE(lines[1].structured);
  EXPECT_EQ(lines[1].raw, "plain");
  EXPECT_EQ(lines[2].raw, "unterminated");
  EXPECT_EQ(callbacks.load(), 3);
  EXPECT_NE((*p)->StderrText().find("plain\nunterminated"), std::string::npos);
}

TEST(ProcessTest, StderrLinesLongerThanTheHostReadsStopTheRelay) {
  // "first", a line of `size` bytes (newline added when `newline`), "after".
  // Where the failure is noticed (at the newline or once the unterminated
  // piece fills the host's buffer) depends on how the reads split the
  // output, so only the line is checked.
  struct Case {
    const char* name;
    size_t size;
    bool newline;
    bool fails;
  } cases[] = {
      {"longest line that fits", kMaxLogLineBytes - 1, true, false},
      {"one byte too long", kMaxLogLineBytes, true, true},
      {"too long and never ended", kMaxLogLineBytes + 100, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> callbacks{0};
    // head and tr produce c.size letters, and the braces send all of it to stderr. Without the
    // extra "echo;" the word "after" is glued to the long piece, so that line never ends where the
    // letters do.
    SpawnOptions o = Shell(common::StringPrintf(
        "{ echo first; head -c %zu /dev/zero | tr '\\0' a; %s echo after; } >&2", c.size,
        c.newline ? "echo;" : ""));
    o.on_stderr_line = [&](const LogLine&) { ++callbacks; };
    common::Result<std::unique_ptr<Process>> p = Process::Spawn(o);
    ASSERT_TRUE(p.ok()) << p.error().message();
    ASSERT_TRUE((*p)->Wait(Seconds(60)).has_value());
    // The expected size below counts six bytes each for "first" and "after" with their newlines,
    // plus one more if the long line is ended.
    ASSERT_TRUE((*p)->WaitOutputClosed(Seconds(60)));

    // The pipe was drained to its end either way.
    EXPECT_EQ((*p)->StderrText().size(), 6 + c.size + (c.newline ? 1 : 0) + 6);
    std::vector<LogLine> lines = (*p)->StderrLines();
    common::Error failure = (*p)->StderrFailure();
    if (!c.fails) {
      EXPECT_FALSE(failure) << failure.message();
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[1].raw.size(), c.size);
      EXPECT_EQ(lines[2].raw, "after");
      EXPECT_EQ(callbacks.load(), 3);
      continue;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure.message().rfind("plugin stderr line 2 has ", 0), 0u) << failure.message();
    EXPECT_NE(failure.message().find("at most 65536 bytes"), std::string::npos);
    EXPECT_NE(failure.message().find("\"aaaa"), std::string::npos) << failure.message();
    // Like a host that stopped reading: nothing from the long line on.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].raw, "first");
    EXPECT_EQ(callbacks.load(), 1);
    // "after" did reach the pipe, yet it must not turn up as a line once the relay has failed.
    EXPECT_FALSE(
        (*p)->WaitForStderrLine([](const LogLine& l) { return l.raw == "after"; }, Seconds(60)));
  }
}

TEST(ProcessTest, WaitingForALineEndsWhenNoMoreCanCome) {
  common::Result<std::unique_ptr<Process>> p = Process::Spawn(Shell("echo only >&2; exit 0"));
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(
      (*p)->WaitForStderrLine([](const LogLine& l) { return l.raw == "only"; }, Seconds(60)));
  // With the output closed first, the next wait starts when no further line can arrive.
  ASSERT_TRUE((*p)->WaitOutputClosed(Seconds(60)));
  // A wait that ran to its 250-second limit would break the 200-second bound, while a slow machine
  // still has ample room.
  auto begin = Clock::now();
  EXPECT_FALSE(
      (*p)->WaitForStderrLine([](const LogLine& l) { return l.raw == "never"; }, Seconds(250)));
  // The closed pipe ends the wait, not its time limit.
  EXPECT_LT(Clock::now() - begin, Seconds(200));
  // An ordinary end of the pipe is not a relay failure.
  EXPECT_FALSE((*p)->StderrFailure());
}

TEST(ProcessTest, TheChildGetsExactlyTheGivenEnvironment) {
  common::Result<std::unique_ptr<Process>> p =
      Process::Spawn(Shell("env | sort", {{"PATH", "/usr/bin:/bin"}, {"A_B", "x y=z"}}));
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE((*p)->Wait(Seconds(60)).has_value());
  ASSERT_TRUE((*p)->WaitOutputClosed(Seconds(60)));
  std::string out = (*p)->StdoutText();
  EXPECT_NE(out.find("A_B=x y=z\n"), std::string::npos) << out;
  // HOME is normally set for the test itself, so finding it would mean the parent's environment
  // leaked in. The output is not compared whole because a shell may add variables of its own.
  EXPECT_EQ(out.find("HOME="), std::string::npos) << out;
}

TEST(ProcessTest, OutputEndingBeforeTheFirstLineIsAnError) {
  common::Result<std::unique_ptr<Process>> p =
      Process::Spawn(Shell("printf 'no newline'; echo oops >&2; exit 1"));
  ASSERT_TRUE(p.ok());
  common::Result<std::string> line = (*p)->FirstStdoutLine(Seconds(60));
  // Text without a newline is not a line. The error has to carry the exit status and the
  // unfinished text, so that a plugin that died early can be diagnosed from the message.
  ASSERT_FALSE(line.ok());
  EXPECT_NE(line.error().message().find("before the handshake"), std::string::npos)
      << line.error().message();
  EXPECT_NE(line.error().message().find("exit status 1"), std::string::npos)
      << line.error().message();
  EXPECT_NE(line.error().message().find("no newline"), std::string::npos);
}

TEST(ProcessTest, SilentChildTimesOutAndIsKilled) {
  // exec replaces the shell with sleep, so the kill hits the sleeping process itself and leaves no
  // grandchild behind.
  common::Result<std::unique_ptr<Process>> p = Process::Spawn(Shell("exec sleep 600"));
  ASSERT_TRUE(p.ok());
  common::Result<std::string> line = (*p)->FirstStdoutLine(std::chrono::milliseconds(200));
  ASSERT_FALSE(line.ok());
  EXPECT_NE(line.error().message().find("timeout"), std::string::npos);
  // A zero limit makes Wait a poll: no value means the child still runs, so the timeout above did
  // not end it.
  EXPECT_FALSE((*p)->Wait(Seconds(0)).has_value());
  ExitStatus st = (*p)->Kill();
  EXPECT_FALSE(st.exited);
  EXPECT_EQ(st.signal, SIGKILL);
  // Once reaped, the status stays and no further signal is sent.
  EXPECT_EQ((*p)->Wait(Seconds(0))->signal, SIGKILL);
  // The system may give a reaped child's pid to another process, so sending to it could hit a
  // stranger.
  EXPECT_FALSE((*p)->Signal(SIGTERM).ok());
}

TEST(ProcessTest, ChildStartsWithDefaultSignalHandling) {
  // A host that ignores SIGINT must not hand that on: the plugin has to be
  // able to see interrupts.
  struct sigaction ign = {}, old = {};
  // An ignored signal stays ignored across exec, unlike a handler, so the child would inherit this
  // unless spawning resets it.
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGINT, &ign, &old), 0);
  // If SIGINT were still ignored, the script would sleep 30 seconds and exit 0. The 120-second
  // limit leaves time to see that as a wrong status instead of a timeout.
  common::Result<std::unique_ptr<Process>> p =
      Process::Spawn(Shell("kill -INT $$; sleep 30; exit 0"));
  // Restored before the next assertion can leave the test, since the setting applies to the whole
  // test process.
  sigaction(SIGINT, &old, nullptr);
  ASSERT_TRUE(p.ok());
  std::optional<ExitStatus> st = (*p)->Wait(Seconds(120));
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->exited) << st->ToString();
  EXPECT_EQ(st->signal, SIGINT);
}

TEST(ProcessTest, GrandchildHoldingThePipesDoesNotBlockShutdown) {
  // Like a container monitor that a plugin leaves running.
  common::Result<std::unique_ptr<Process>> p = Process::Spawn(Shell("sleep 600 & echo $!; exit 0"));
  ASSERT_TRUE(p.ok());
  common::Result<std::string> pid_line = (*p)->FirstStdoutLine(Seconds(60));
  ASSERT_TRUE(pid_line.ok());
  // $! is the pid of the background sleep, which inherited the shell's stdout and stderr. It is
  // needed because the Process handle covers only the shell.
  pid_t grandchild = static_cast<pid_t>(std::stol(*pid_line));
  std::optional<ExitStatus> st = (*p)->Wait(Seconds(60));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success());
  // The pipes stay open while the grandchild lives.
  EXPECT_FALSE((*p)->WaitOutputClosed(std::chrono::milliseconds(200)));
  p->reset();  // must return although the pipes never reach end-of-file
  // Killed only after the reset, so that the pipes are still held open while the Process is
  // destroyed.
  kill(grandchild, SIGKILL);
}

TEST(ProcessTest, HeldStderrFillsUpAndClosedStderrBreaksTheWriter) {
  // A writer that never stops: it can only be held up by a full pipe, or
  // ended by a closed one.
  SpawnOptions o = Shell(
      "echo ready; while :; do echo 0123456789012345678901234567890123456789 >&2 || exit 7; done");
  // A small pipe fills after about a hundred 41-byte lines, so the writer blocks soon after
  // reading stops.
  o.stderr_pipe_bytes = 4096;
  common::Result<std::unique_ptr<Process>> p = Process::Spawn(o);
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_TRUE((*p)->FirstStdoutLine(Seconds(60)).ok());

  (*p)->HoldStderr();
  // The size is taken once the hold is in place; any growth during the sleep would mean that
  // reading went on.
  const size_t held_at = (*p)->StderrText().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ((*p)->StderrText().size(), held_at) << "the relay read on";
  EXPECT_FALSE((*p)->Wait(Seconds(0)).has_value()) << "the writer is held, not ended";

  (*p)->CloseStderr();
  std::optional<ExitStatus> st = (*p)->Wait(Seconds(60));
  ASSERT_TRUE(st.has_value());
  // Writing to a pipe with no reader raises SIGPIPE, which ends the shell. Where that signal is
  // ignored, echo fails instead and the script exits with 7, so both endings count.
  EXPECT_TRUE(st->signal == SIGPIPE || (st->exited && st->code == 7)) << st->ToString();
  // A piece cut short by the close must not be listed as a line, so each entry has to be the full
  // 40 digits.
  for (const LogLine& l : (*p)->StderrLines()) {
    EXPECT_EQ(l.raw, "0123456789012345678901234567890123456789");
  }
}

TEST(ProcessTest, MissingProgram) {
  SpawnOptions o;
  o.program = "/nonexistent/plugin";
  // A program that cannot be executed is reported by Spawn itself, with the system's error text,
  // not as a child that exits early.
  common::Result<std::unique_ptr<Process>> p = Process::Spawn(o);
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().message().find("No such file or directory"), std::string::npos)
      << p.error().message();
}

TEST(RunCommandTest, StatusAndOutput) {
  common::Result<CommandResult> ok =
      RunCommand({"sh", "-c", "echo out; echo err >&2"}, Seconds(60));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_TRUE(ok->status.Success());
  // Both streams land in one string, in the order they were written.
  EXPECT_EQ(ok->output, "out\nerr\n");

  common::Result<CommandResult> fail = RunCommand({"false"}, Seconds(60));
  // A command that ran and failed is still an ok Result; errors are for a program that is not
  // found or an empty argument list.
  ASSERT_TRUE(fail.ok());
  EXPECT_EQ(fail->status.code, 1);

  EXPECT_FALSE(RunCommand({"no-such-command-for-tarvo"}, Seconds(60)).ok());
  EXPECT_FALSE(RunCommand({}, Seconds(60)).ok());
}

TEST(FindExecutableTest, SearchesPath) {
  common::Result<std::string> sh = FindExecutable("sh");
  ASSERT_TRUE(sh.ok());
  // The directory differs between systems, so only the last letter is checked.
  EXPECT_EQ(sh->back(), 'h');
  // A name with a slash comes back as given instead of being looked up in PATH.
  EXPECT_EQ(*FindExecutable("./relative/x"), "./relative/x");
}

}  // namespace
}  // namespace testhost
