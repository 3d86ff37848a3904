// drivers::Serve: serves a driver plugin to the host.
//
// Builds the driver plugin's serve configuration (the shared Handshake, the
// plugin set { "base", "driver" }, the default gRPC server, the given
// logger) and calls plugin::Serve. Called once, from the main thread;
// returns when serving has ended.
#pragma once

#include <memory>

#include "logging/logger.h"
#include "plugin/server.h"
#include "plugins/drivers/driver.h"

namespace drivers {

// The configuration Serve hands to plugin::Serve (exposed for tests).
plugin::ServeConfig DriverServeConfig(const std::shared_ptr<DriverPlugin>& impl,
                                      const logging::LoggerPtr& logger);

void Serve(std::shared_ptr<DriverPlugin> impl, logging::LoggerPtr logger);

}  // namespace drivers
