// The plugin executable: serves the LXC task driver to the host. The
// driver also starts this binary for its own helper processes.
#include "lxc/driver.h"
#include "lxc/exec_helper.h"
#include "lxc/monitor.h"
#include "plugins/serve.h"

int main(int argc, char** argv) {
  if (lxc::isExecHelperInvocation(argc, argv)) return lxc::execHelperMain(argc, argv);
  if (lxc::isMonitorInvocation(argc, argv)) return lxc::monitorMain(argc, argv);
  plugins::Serve([](const logging::LoggerPtr& logger) -> plugins::PluginObject {
    return lxc::NewLXCDriver(logger);
  });
  return 0;
}
