// The plugin's start-up as the host sees it: the cookie check, protocol
// negotiation, the handshake line, the socket file and the exit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <regex>

#include "build_config/build_config.h"
#include "e2e/plugin_fixture.h"
#include "lxc/exec_helper.h"

namespace e2e {
namespace {

using testhost::ExitStatus;
using testhost::LaunchOptions;
using testhost::Process;

// Runs the real plugin binary and judges it from outside, by its exit status, its two output
// streams, its temporary directory and its socket. Start-ups that must fail are spawned directly
// and followed in a fixed order: wait for the exit, wait for the output to close, then compare the
// text. Start-ups that must succeed go through Launch(), which gives a host whose handshake,
// health and log can be checked. This text is compared with the whole of stderr, so its line
// breaks, including the last one, count.
constexpr char kCookieText[] =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class HandshakeTest : public PluginFixture {};

TEST_F(HandshakeTest, WithoutTheRightCookieThePluginRefusesToRun) {
  struct Case {
    const char* name;
    // The optional keeps an absent cookie apart from a cookie that is present but wrong.
    std::optional<std::string> cookie;
  } cases[] = {
      {"unset", std::nullopt},
      {"empty", std::string("")},
      {"wrong", std::string("0000000000000000000000000000000000000000000000000000000000000000")},
      {"cookie with a trailing newline", std::string(TARVO_MAGIC_COOKIE_VALUE) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case so that no setting carries over to the next.
    LaunchOptions o = Options();
    o.cookie = c.cookie;
    testhost::SpawnOptions spawn;
    spawn.program = PluginPath();
    spawn.env = testhost::PluginEnvironment(o);
    common::Result<std::unique_ptr<Process>> p = Process::Spawn(spawn);
    ASSERT_TRUE(p.ok()) << p.error().message();
    // The time limit turns a plugin that wrongly keeps running into a failure instead of a hung
    // test.
    std::optional<ExitStatus> st = (*p)->Wait(std::chrono::seconds(60));
    ASSERT_TRUE(st.has_value()) << "plugin kept running without the cookie";
    EXPECT_TRUE(st->exited) << st->ToString();
    EXPECT_EQ(st->code, 1);
    // A process can exit while its last output is still in the pipe, so the texts are complete
    // only after this wait.
    ASSERT_TRUE((*p)->WaitOutputClosed(std::chrono::seconds(60)));
    EXPECT_EQ((*p)->StderrText(), kCookieText);
    EXPECT_EQ((*p)->StdoutText(), "");
    EXPECT_TRUE(TmpEntries().empty());
  }
}

TEST_F(HandshakeTest, TheExecHelperModeIsNotEnteredByAccident) {
  // The message begins with the path the program was started by. Its text and exit code 2 tell
  // this refusal from the cookie check, which exits with 1.
  const std::string refusal =
      PluginPath() + ": " + lxc::kExecHelperArg + " is for the plugin's own use\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Cases for the helper mode keep the cookie, so that only the mode can be the reason for
    // refusal. The others drop it, so that reaching the cookie message proves the arguments were
    // ignored.
    bool cookie;
    int code;
    std::string stderr_text;
  };
  const std::vector<Case> cases = {
      // The mode's argument alone, or without the status pipe the driver
      // gives its helper: refused, nothing run, no handshake.
      {"mode argument only", {lxc::kExecHelperArg}, true, 2, refusal},
      {"no status pipe",
       {lxc::kExecHelperArg, Scratch(), "no-such-container", "true"},
       true,
       2,
       refusal},
      // Anything else is ignored as before: the plugin checks its cookie.
      {"other arguments", {"--exec", "true"}, false, 1, kCookieText},
      {"mode argument not first",
       {"x", lxc::kExecHelperArg, Scratch(), "c", "true"},
       false,
       1,
       kCookieText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchOptions o = Options();
    if (!c.cookie) o.cookie = std::nullopt;
    testhost::SpawnOptions spawn;
    spawn.program = PluginPath();
    spawn.args = c.args;
    spawn.env = testhost::PluginEnvironment(o);
    common::Result<std::unique_ptr<Process>> p = Process::Spawn(spawn);
    ASSERT_TRUE(p.ok()) << p.error().message();
    std::optional<ExitStatus> st = (*p)->Wait(std::chrono::seconds(60));
    ASSERT_TRUE(st.has_value()) << "the plugin kept running";
    EXPECT_TRUE(st->exited) << st->ToString();
    EXPECT_EQ(st->code, c.code);
    ASSERT_TRUE((*p)->WaitOutputClosed(std::chrono::seconds(60)));
    EXPECT_EQ((*p)->StderrText(), c.stderr_text);
    EXPECT_EQ((*p)->StdoutText(), "");
    EXPECT_TRUE(TmpEntries().empty());
  }
}

TEST_F(HandshakeTest, WithoutASocketThePluginLogsAndExitsWithoutAHandshake) {
  // A temporary directory that does not exist: no socket file can be made.
  LaunchOptions o = Options();
  o.env["TMPDIR"] = Scratch() + "/missing";
  testhost::SpawnOptions spawn;
  spawn.program = PluginPath();
  spawn.env = testhost::PluginEnvironment(o);
  common::Result<std::unique_ptr<Process>> p = Process::Spawn(spawn);
  ASSERT_TRUE(p.ok()) << p.error().message();
  std::optional<ExitStatus> st = (*p)->Wait(std::chrono::seconds(60));
  ASSERT_TRUE(st.has_value()) << "plugin kept running without a socket";
  // The exit status is a success even though start-up failed; the failure shows only in the empty
  // stdout and the logged error.
  EXPECT_TRUE(st->Success()) << st->ToString();
  ASSERT_TRUE((*p)->WaitOutputClosed(std::chrono::seconds(60)));
  EXPECT_EQ((*p)->StdoutText(), "");

  std::vector<testhost::LogLine> lines = (*p)->StderrLines();
  int init_errors = 0;
  for (const testhost::LogLine& l : lines) {
    // Past the cookie check each stderr line must be a structured log entry, unlike the plain
    // cookie text.
    EXPECT_TRUE(l.structured) << l.raw;
    if (l.message != "plugin init error") continue;
    ++init_errors;
    EXPECT_EQ(l.level, "error");
    EXPECT_NE(l.Field("error"), "") << l.raw;
  }
  // Other entries are allowed, but the error must be logged exactly once.
  EXPECT_EQ(init_errors, 1) << (*p)->StderrText();
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/missing"));
}

// The offered list affects only what gets reported, never the outcome: even "1" or "3" ends in
// version 2. Pieces are split at commas without trimming, so "1, 2" yields "1" and an invalid "
// 2", and ",2," yields two empty pieces around a valid one.
TEST_F(HandshakeTest, ProtocolVersionsAlwaysNegotiateVersionTwoOverGrpc) {
  struct Case {
    std::optional<std::string> versions;
    std::vector<std::string> invalid;  // pieces reported, quoted
  } cases[] = {
      {std::nullopt, {}},
      {"2", {}},
      {"1,2", {}},
      {"1", {}},
      {"3", {}},
      {"2,1", {}},
      {"x,2", {"\"x\""}},
      {"1, 2", {"\" 2\""}},
      {",2,", {"\"\"", "\"\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.versions ? "PLUGIN_PROTOCOL_VERSIONS=" + *c.versions : "unset");
    LaunchOptions o = Options();
    o.protocol_versions = c.versions;
    o.accepted_versions = {};  // whatever the plugin picks is checked below
    testhost::PluginHost* host = Launch(o);
    ASSERT_NE(host, nullptr);

    // regex_match must cover the entire line, so nothing may follow the last bar.
    std::regex line("1\\|2\\|unix\\|" + TmpDir() + "/plugin[0-9]{9}\\|grpc\\|");
    EXPECT_TRUE(std::regex_match(host->handshake_line(), line)) << host->handshake_line();
    struct stat st;
    // Fatal, because st is filled in only when stat succeeds.
    ASSERT_EQ(stat(host->handshake().address.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(TmpEntries().size(), 1u);

    // The reports come before the "plugin address" entry, which the plugin
    // logs before its handshake line.
    ASSERT_TRUE(host->process().WaitForStderrLine(
        [](const testhost::LogLine& l) {
          return l.raw.find("plugin address") != std::string::npos;
        },
        std::chrono::seconds(60)));
    std::string err = host->process().StderrText();
    const std::string report = "server sent invalid plugin version ";
    size_t count = 0;
    for (size_t pos = err.find(report); pos != std::string::npos; pos = err.find(report, pos + 1)) {
      ++count;
    }
    // The loop below searches from the start each time and finds the same spot for equal pieces,
    // so for ",2," this count is what proves there were two reports.
    EXPECT_EQ(count, c.invalid.size()) << err;
    for (const std::string& piece : c.invalid) {
      size_t pos = err.find(report + piece);
      ASSERT_NE(pos, std::string::npos) << err;
      // No newline follows a report.
      size_t after = pos + report.size() + piece.size();
      ASSERT_LT(after, err.size());
      EXPECT_NE(err[after], '\n') << err;
    }
    EXPECT_TRUE(host->CheckHealth().ok());

    // Shutdown must leave the directory empty, also because the next case expects to find exactly
    // one entry in it.
    common::Result<ExitStatus> exit = host->Shutdown();
    ASSERT_TRUE(exit.ok()) << exit.error().message();
    EXPECT_TRUE(exit->Success()) << exit->ToString();
    EXPECT_TRUE(host->SocketGone());
    EXPECT_TRUE(TmpEntries().empty());
  }
}

// Both plugins run at the same time in one temporary directory, so a shared name would show up as
// equal addresses or a single entry.
TEST_F(HandshakeTest, SocketFilesAreDistinctPerProcess) {
  testhost::PluginHost* a = Launch();
  testhost::PluginHost* b = Launch();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a->handshake().address, b->handshake().address);
  EXPECT_EQ(TmpEntries().size(), 2u);
  EXPECT_TRUE(a->CheckHealth().ok());
  EXPECT_TRUE(b->CheckHealth().ok());
}

TEST_F(HandshakeTest, GrpcDiagnosticsReachTheHostAsLogEntries) {
  // At debug verbosity the gRPC library writes diagnostics of its own; they
  // must arrive as JSON entries of module "grpc", not as plain text.
  LaunchOptions o = Options();
  o.env["GRPC_VERBOSITY"] = "DEBUG";
  testhost::PluginHost* host = Launch(o);
  ASSERT_NE(host, nullptr);
  // Waiting for a grpc entry first proves that diagnostics were produced; otherwise the final loop
  // could pass without having seen one.
  ASSERT_TRUE(host->process().WaitForStderrLine(
      [](const testhost::LogLine& l) { return l.structured && l.module == "grpc"; },
      std::chrono::seconds(60)))
      << host->process().StderrText();
  common::Result<ExitStatus> exit = host->Shutdown();
  ASSERT_TRUE(exit.ok()) << exit.error().message();
  // Diagnostics may still be written during shutdown, so the lines are read only once the output
  // has closed.
  ASSERT_TRUE(host->process().WaitOutputClosed(std::chrono::seconds(60)));
  for (const testhost::LogLine& l : host->process().StderrLines()) {
    EXPECT_TRUE(l.structured) << l.raw;
  }
}

}  // namespace
}  // namespace e2e
