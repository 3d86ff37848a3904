// A DriverPlugin whose every operation is a replaceable function, for tests
// of the driver service. An operation that a test did not set fails with
// "not expected in this test" and is counted, so a test can tell whether the
// driver was reached. Calls may come from any gRPC thread; counters are
// atomic and the functions must be set before the server starts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugins/drivers/driver.h"

namespace drivers_test {

using namespace drivers;  // NOLINT: test-local brevity

// Routes each DriverPlugin override through one of two private templates, which count the call,
// test whether the matching std::function is set, and then either return the NotExpected error or
// forward the arguments to the function. Call serves the operations that return a Result, CallErr
// those that return a bare Error. A test assigns the lower-case members, hands the object over as
// a DriverPlugin, and reads the counter afterwards.
class FakeDriver : public DriverPlugin {
 public:
  std::function<common::Result<veskspec::SpecPtr>()> config_schema;
  std::function<common::Result<base::PluginInfoResponse>()> plugin_info;
  std::function<common::Error(const base::Config&)> set_config;
  std::function<common::Result<veskspec::SpecPtr>()> task_config_schema;
  // The type needs its drivers:: prefix because inside this class the plain name Capabilities
  // finds the member function. The same holds for Fingerprint below.
  std::function<common::Result<drivers::Capabilities>()> capabilities;
  std::function<common::Result<Stream<drivers::Fingerprint>>(const common::ContextPtr&)>
      fingerprint;
  std::function<common::Error(const std::shared_ptr<const TaskHandle>&)> recover_task;
  // The second half of the pair may be null when the task has no network of its own; the handle
  // comes first.
  std::function<
      common::Result<std::pair<std::shared_ptr<TaskHandle>, std::shared_ptr<DriverNetwork>>>(
          const std::shared_ptr<TaskConfig>&)>
      start_task;
  // The stream functions receive the context of the call they serve, so a test can keep it and
  // watch when it ends.
  std::function<common::Result<Stream<ExitResult>>(const common::ContextPtr&, const std::string&)>
      wait_task;
  std::function<common::Error(const std::string&, Duration, const std::string&)> stop_task;
  std::function<common::Error(const std::string&, bool)> destroy_task;
  std::function<common::Result<std::shared_ptr<TaskStatus>>(const std::string&)> inspect_task;
  std::function<common::Result<Stream<structs::TaskResourceUsage>>(const common::ContextPtr&,
                                                                   const std::string&, Duration)>
      task_stats;
  std::function<common::Result<Stream<TaskEvent>>(const common::ContextPtr&)> task_events;
  std::function<common::Error(const std::string&, const std::string&)> signal_task;
  std::function<common::Result<std::shared_ptr<ExecTaskResult>>(
      const std::string&, const std::vector<std::string>&, Duration)>
      exec_task;

  // Counts attempts, including those that fail because no function was set. Nothing resets it, so
  // a test that needs a fresh count makes a new FakeDriver.
  std::atomic<int> calls{0};

  common::Result<veskspec::SpecPtr> ConfigSchema() override { return Call(config_schema); }
  common::Result<base::PluginInfoResponse> PluginInfo() override { return Call(plugin_info); }
  common::Error SetConfig(const base::Config& c) override { return CallErr(set_config, c); }
  common::Result<veskspec::SpecPtr> TaskConfigSchema() override { return Call(task_config_schema); }
  common::Result<drivers::Capabilities> Capabilities() override { return Call(capabilities); }
  common::Result<Stream<drivers::Fingerprint>> Fingerprint(const common::ContextPtr& ctx) override {
    return Call(fingerprint, ctx);
  }
  common::Error RecoverTask(const std::shared_ptr<const TaskHandle>& h) override {
    return CallErr(recover_task, h);
  }
  common::Result<std::pair<std::shared_ptr<TaskHandle>, std::shared_ptr<DriverNetwork>>> StartTask(
      const std::shared_ptr<TaskConfig>& c) override {
    return Call(start_task, c);
  }
  common::Result<Stream<ExitResult>> WaitTask(const common::ContextPtr& ctx,
                                              const std::string& id) override {
    return Call(wait_task, ctx, id);
  }
  common::Error StopTask(const std::string& id, Duration t, const std::string& sig) override {
    return CallErr(stop_task, id, t, sig);
  }
  common::Error DestroyTask(const std::string& id, bool force) override {
    return CallErr(destroy_task, id, force);
  }
  common::Result<std::shared_ptr<TaskStatus>> InspectTask(const std::string& id) override {
    return Call(inspect_task, id);
  }
  common::Result<Stream<structs::TaskResourceUsage>> TaskStats(const common::ContextPtr& ctx,
                                                               const std::string& id,
                                                               Duration interval) override {
    return Call(task_stats, ctx, id, interval);
  }
  common::Result<Stream<TaskEvent>> TaskEvents(const common::ContextPtr& ctx) override {
    return Call(task_events, ctx);
  }
  common::Error SignalTask(const std::string& id, const std::string& sig) override {
    return CallErr(signal_task, id, sig);
  }
  common::Result<std::shared_ptr<ExecTaskResult>> ExecTask(const std::string& id,
                                                           const std::vector<std::string>& cmd,
                                                           Duration timeout) override {
    return Call(exec_task, id, cmd, timeout);
  }

 private:
  static common::Error NotExpected() { return common::Error::Msg("not expected in this test"); }

  // The trailing return type takes the Result type from the stored function, so one template fits
  // all those operations. NotExpected's Error must convert to that Result type.
  template <typename F, typename... A>
  auto Call(const F& fn, A&&... args) -> decltype(fn(std::forward<A>(args)...)) {
    // Counted before the check, so a call to an unset operation still shows up in the counter.
    calls++;
    // Calling an empty std::function would throw std::bad_function_call on the server's thread;
    // this turns it into an ordinary driver error.
    if (!fn) return NotExpected();
    return fn(std::forward<A>(args)...);
  }
  // Has a fixed Error return type, so a stored function's result is handed on as it is, with an
  // empty Error meaning success.
  template <typename F, typename... A>
  common::Error CallErr(const F& fn, A&&... args) {
    calls++;
    if (!fn) return NotExpected();
    return fn(std::forward<A>(args)...);
  }
};

}  // namespace drivers_test
