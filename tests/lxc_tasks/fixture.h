// Shared pieces of the task operation tests: a driver over the scripted
// liblxc fake with short periods and a captured JSON log, task descriptions, and real child
// processes that stand in for container init processes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "lxc/config.h"
#include "lxc/driver.h"
#include "plugins/base/msgpack.h"
#include "plugins/drivers/driver.h"
#include "support/lxc_fake.h"

namespace lxctest {

using namespace std::chrono_literals;

// Polls cond until it holds or timeout passes.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(60000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// The periods of the tests' drivers: a node's exit watch and settle waits
// shortened, so that no test waits them out, yet long enough for a loaded
// machine (an awaited exit record, for one, may be written late).
inline lxc::DriverPeriods ShortPeriods() {
  lxc::DriverPeriods periods;
  periods.exitWatch = std::chrono::milliseconds(50);
  periods.exitRecordWait = std::chrono::milliseconds(1500);
  periods.exitRecordPoll = std::chrono::milliseconds(10);
  periods.destroySettle = std::chrono::milliseconds(500);
  return periods;
}

// A child process that sleeps until it is killed: a real PID for the exit
// watch to probe.
class ChildProcess {
 public:
  ChildProcess() {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  // Kills and reaps the child, so that its PID no longer answers a probe.
  void Kill() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// One parsed JSON log line.
struct LogEntry {
  nlohmann::json json;
  std::string message() const { return json.value("@message", ""); }
  std::string field(const std::string& key) const {
    auto it = json.find(key);
    if (it == json.end()) return "<absent>";
    return it->is_string() ? it->get<std::string>() : it->dump();
  }
};

class DriverFixture : public ::testing::Test {
 protected:
  DriverFixture() {
    logging::LoggerOptions options;
    options.Name = "test";
    options.level = logging::Level::Trace;
    options.output = output_;
    options.JSONFormat = true;
    logger_ = logging::New(options);
    driver_ = lxc::NewLXCDriverWithApi(logger_, api_, "", ShortPeriods());
    allocDir_ = MakeTempDir();
  }
  ~DriverFixture() override {
    driver_.reset();
    if (!allocDir_.empty()) std::system(("rm -rf '" + allocDir_ + "'").c_str());
  }

  static std::string MakeTempDir() {
    std::string tmpl = ::testing::TempDir() + "lxc_tasks_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const char* dir = ::mkdtemp(buf.data());
    return dir ? std::string(dir) : std::string();
  }

  // A task "name" in allocation "alloc" with MemoryMB 256 and CPUShares 512.
  std::shared_ptr<drivers::TaskConfig> Task(const std::string& id, const std::string& name = "web",
                                            const std::string& alloc = "1b2c") {
    auto task = std::make_shared<drivers::TaskConfig>();
    task->ID = id;
    task->Name = name;
    task->AllocID = alloc;
    task->AllocDir = allocDir_;
    task->Resources = std::make_shared<drivers::Resources>();
    task->Resources->TarvoResources = std::make_shared<drivers::AllocatedTaskResources>();
    task->Resources->TarvoResources->Memory.MemoryMB = 256;
    task->Resources->LinuxResources = std::make_shared<drivers::LinuxResources>();
    task->Resources->LinuxResources->CPUShares = 512;
    lxc::TaskConfig options;
    options.Template = "busybox";
    EXPECT_TRUE(task->EncodeConcreteDriverConfig(options).ok());
    return task;
  }

  void SetDriverConfig(const lxc::Config& config) {
    base::Config bc;
    ASSERT_TRUE(base::MsgPackEncode(&bc.PluginConfig, config).ok());
    ASSERT_TRUE(driver_->SetConfig(bc).ok());
  }

  // Starts a task whose init process is a fresh child.
  std::shared_ptr<drivers::TaskHandle> StartWithChild(
      const std::shared_ptr<drivers::TaskConfig>& task, ChildProcess& child) {
    api_->SetStartPid(child.pid());
    auto started = driver_->StartTask(task);
    EXPECT_TRUE(started.ok()) << started.error().message();
    if (!started.ok()) return nullptr;
    return started->first;
  }

  // The next n task events of stream, each within a generous wait; fewer
  // when the stream ends or stays silent.
  static std::vector<std::shared_ptr<const drivers::TaskEvent>> NextEvents(
      const drivers::Stream<drivers::TaskEvent>& stream, size_t n) {
    std::vector<std::shared_ptr<const drivers::TaskEvent>> out;
    while (out.size() < n) {
      common::ChannelStatus status;
      auto event = stream->Recv(&status, {}, std::chrono::seconds(60));
      if (!event) break;
      out.push_back(*event);
    }
    return out;
  }

  // An event's message with a step's duration shown as "<d>" once it has
  // the form of one ("...in 12ms", "...in 1.5s").
  static std::string WithoutDuration(const std::string& message) {
    const size_t in = message.rfind(" in ");
    if (in == std::string::npos) return message;
    const std::string d = message.substr(in + 4);
    const bool looksLikeDuration =
        !d.empty() && d.back() == 's' &&
        d.find_first_not_of("0123456789.hmsnu\xc2\xb5") == std::string::npos && d[0] >= '0' &&
        d[0] <= '9';
    return looksLikeDuration ? message.substr(0, in) + " in <d>" : message;
  }

  std::vector<LogEntry> Logs() const {
    std::vector<LogEntry> out;
    for (const std::string& line : output_->Lines()) {
      if (line.empty()) continue;
      auto json = nlohmann::json::parse(line, nullptr, false);
      if (json.is_discarded()) continue;
      out.push_back(LogEntry{json});
    }
    return out;
  }
  std::vector<LogEntry> LogsWith(const std::string& message) const {
    std::vector<LogEntry> out;
    for (auto& e : Logs()) {
      if (e.message() == message) out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<support::FakeApi> api_ = support::FakeApi::Make();
  std::shared_ptr<logging::StringOutput> output_ = std::make_shared<logging::StringOutput>();
  logging::LoggerPtr logger_;
  std::shared_ptr<lxc::Driver> driver_;
  std::string allocDir_;
};

}  // namespace lxctest
