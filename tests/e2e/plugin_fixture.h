// Shared set-up for the tests that drive the real plugin binary.
//
// PluginFixture gives each test a private scratch directory (unique by pid
// and counter) whose "tmp" subdirectory is the plugin's TMPDIR, so socket
// files can be checked without interference from other tests, and launches
// plugins through the test host with generous time limits. At the end of
// every test it reads what each plugin wrote to its standard error the way
// the scheduler's agent does: no line may be longer than the agent reads
// (it would stop reading there), and every line must be a log entry the
// agent shows (JSON with string "@message", "@level" and "@timestamp", the
// timestamp with six fractional digits, one of the five level names), the
// plugin's few plain texts before its handshake excepted. Single-threaded
// use by one test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testhost/host.h"

namespace e2e {

// The plugin executable of this build.
inline std::string PluginPath() {
  const char* dir = std::getenv("TARVO_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/main/tarvo-driver-lxc";
}

// Polls cond until it holds or timeout passes; true when it held.
template <typename Cond>
bool Eventually(Cond cond, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

class PluginFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    scratch_ = std::filesystem::temp_directory_path() /
               ("tarvo-e2e-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    std::filesystem::remove_all(scratch_);
    std::filesystem::create_directories(TmpDir());
    ASSERT_EQ(access(PluginPath().c_str(), X_OK), 0) << "plugin binary missing: " << PluginPath();
  }

  void TearDown() override {
    for (const auto& host : hosts_) CheckStderr(host->process());
    hosts_.clear();  // kills what still runs
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }

  std::string TmpDir() const { return (scratch_ / "tmp").string(); }
  std::string Scratch() const { return scratch_.string(); }

  // Launch options with the build's cookie and the private TMPDIR.
  testhost::LaunchOptions Options() const {
    testhost::LaunchOptions o = testhost::DefaultLaunchOptions(PluginPath());
    o.env["TMPDIR"] = TmpDir();
    return o;
  }

  // Launches a plugin (kept until the end of the test); fails the test
  // and returns null when that does not work.
  testhost::PluginHost* Launch(const testhost::LaunchOptions& options) {
    common::Result<std::unique_ptr<testhost::PluginHost>> h = testhost::PluginHost::Launch(options);
    EXPECT_TRUE(h.ok()) << h.error().message();
    if (!h.ok()) return nullptr;
    hosts_.push_back(std::move(*h));
    return hosts_.back().get();
  }
  testhost::PluginHost* Launch() { return Launch(Options()); }

  // Files in the plugin's TMPDIR.
  std::vector<std::string> TmpEntries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(TmpDir())) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  // The plain texts a plugin may write to stderr before its handshake; a
  // host shows them as they are. The version report has no newline, so the
  // next entry follows it on the same line.
  static bool KnownPlainText(const std::string& line) {
    for (const char* prefix : {"server sent invalid plugin version \""}) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // What a plugin wrote to stderr, as a host reads it. For a plugin that has
  // ended, everything it wrote (a container monitor that inherited the pipe
  // may hold it open, hence the bound); for one still running, the lines so
  // far.
  static void CheckStderr(testhost::Process& process) {
    if (process.Wait(std::chrono::seconds(0))) process.WaitOutputClosed(std::chrono::seconds(30));
    SCOPED_TRACE("stderr of plugin process " + std::to_string(process.pid()));
    common::Error failure = process.StderrFailure();
    EXPECT_FALSE(failure) << failure.message();
    for (const testhost::LogLine& line : process.StderrLines()) {
      EXPECT_LE(line.raw.size() + 1, testhost::kMaxLogLineBytes);
      if (KnownPlainText(line.raw)) continue;
      EXPECT_TRUE(line.structured) << line.plain_reason << ": " << line.raw;
      EXPECT_TRUE(!line.structured || line.KnownLevel()) << line.raw;
    }
  }

  std::filesystem::path scratch_;
  std::vector<std::unique_ptr<testhost::PluginHost>> hosts_;
};

}  // namespace e2e
