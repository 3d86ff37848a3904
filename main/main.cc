// The plugin executable: serves the LXC task driver to the host.
#include "lxc/driver.h"
#include "plugins/serve.h"

int main() {
  plugins::Serve([](const logging::LoggerPtr& logger) -> plugins::PluginObject {
    return lxc::NewLXCDriver(logger);
  });
  return 0;
}
