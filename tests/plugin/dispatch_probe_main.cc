// A plugin process for the entry-dispatch tests: plugins::Serve with a
// factory chosen by PROBE_FACTORY: "null" (no object), "base" (a base
// plugin that is no driver) or "driver" (a driver whose task operations all
// fail).
#include <cstdlib>
#include <string>

#include "plugins/drivers/driver.h"
#include "plugins/serve.h"

namespace {

common::Error Refused() { return common::Error::Msg("not offered by this probe"); }

class ProbeBase : public base::BasePlugin {
 public:
  common::Result<veskspec::SpecPtr> ConfigSchema() override { return Refused(); }
  common::Result<base::PluginInfoResponse> PluginInfo() override { return Refused(); }
  common::Error SetConfig(const base::Config&) override { return Refused(); }
};

class ProbeDriver : public drivers::DriverPlugin {
 public:
  common::Result<veskspec::SpecPtr> ConfigSchema() override { return Refused(); }
  common::Result<base::PluginInfoResponse> PluginInfo() override { return Refused(); }
  common::Error SetConfig(const base::Config&) override { return Refused(); }
  common::Result<veskspec::SpecPtr> TaskConfigSchema() override { return Refused(); }
  common::Result<drivers::Capabilities> Capabilities() override { return Refused(); }
  common::Result<drivers::Stream<drivers::Fingerprint>> Fingerprint(
      const common::ContextPtr&) override {
    return Refused();
  }
  common::Error RecoverTask(const std::shared_ptr<const drivers::TaskHandle>&) override {
    return Refused();
  }
  common::Result<
      std::pair<std::shared_ptr<drivers::TaskHandle>, std::shared_ptr<drivers::DriverNetwork>>>
  StartTask(const std::shared_ptr<drivers::TaskConfig>&) override {
    return Refused();
  }
  common::Result<drivers::Stream<drivers::ExitResult>> WaitTask(const common::ContextPtr&,
                                                                const std::string&) override {
    return Refused();
  }
  common::Error StopTask(const std::string&, drivers::Duration, const std::string&) override {
    return Refused();
  }
  common::Error DestroyTask(const std::string&, bool) override { return Refused(); }
  common::Result<std::shared_ptr<drivers::TaskStatus>> InspectTask(const std::string&) override {
    return Refused();
  }
  common::Result<drivers::Stream<structs::TaskResourceUsage>> TaskStats(
      const common::ContextPtr&, const std::string&, drivers::Duration) override {
    return Refused();
  }
  common::Result<drivers::Stream<drivers::TaskEvent>> TaskEvents(
      const common::ContextPtr&) override {
    return Refused();
  }
  common::Error SignalTask(const std::string&, const std::string&) override { return Refused(); }
  common::Result<std::shared_ptr<drivers::ExecTaskResult>> ExecTask(const std::string&,
                                                                    const std::vector<std::string>&,
                                                                    drivers::Duration) override {
    return Refused();
  }
};

}  // namespace

int main() {
  const char* kind_env = getenv("PROBE_FACTORY");
  const std::string kind = kind_env ? kind_env : "";
  plugins::Serve([&](const logging::LoggerPtr&) -> plugins::PluginObject {
    if (kind == "base") return std::make_shared<ProbeBase>();
    if (kind == "driver") return std::make_shared<ProbeDriver>();
    return nullptr;
  });
  return 0;
}
