// Shared set-up for the tests that drive the real plugin binary.
//
// PluginFixture gives each test a private scratch directory (unique by pid
// and counter) whose "tmp" subdirectory is the plugin's TMPDIR, so socket
// files can be checked without interference from other tests, and launches
// plugins through the test host with generous time limits. Single-threaded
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

  std::filesystem::path scratch_;
  std::vector<std::unique_ptr<testhost::PluginHost>> hosts_;
};

}  // namespace e2e
