/*
 * Assembles the serve configuration in one function and starts serving with it in the other, with
 * one driver object behind both plugin entries.
 */
#include "plugins/drivers/serve.h"

#include <utility>

#include "plugins/base/plugin.h"
#include "plugins/drivers/handshake.h"
#include "plugins/drivers/plugin.h"

namespace drivers {

plugin::ServeConfig DriverServeConfig(const std::shared_ptr<DriverPlugin>& impl,
                                      const logging::LoggerPtr& logger) {
  plugin::ServeConfig config;
  config.Handshake = Handshake;
  config.Plugins = {
      {"base", std::make_shared<base::PluginBase>(impl)},
      {"driver", std::make_shared<PluginDriver>(impl, logger)},
  };
  config.GRPCServer = plugin::DefaultGRPCServer;
  config.Logger = logger;
  return config;
}

// The by-value parameters keep the driver and logger alive until serving returns.
void Serve(std::shared_ptr<DriverPlugin> impl, logging::LoggerPtr logger) {
  plugin::Serve(DriverServeConfig(impl, logger));
}

}  // namespace drivers
