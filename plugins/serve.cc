/*
 * Picks the serving path by the plugin object's runtime type, with one logger for factory and
 * server.
 */
#include "plugins/serve.h"

#include <unistd.h>

#include <string_view>

#include "plugins/drivers/driver.h"
#include "plugins/drivers/serve.h"

namespace plugins {

void Serve(const PluginFactory& factory) {
  logging::LoggerOptions options;
  options.level = logging::Level::Trace;
  options.JSONFormat = true;
  logging::LoggerPtr logger = logging::New(options);

  // An empty factory gives null, which fails the cast below just as a wrong kind does.
  PluginObject object = factory ? factory(logger) : nullptr;
  // This program has driver plugins only; any other kind is refused.
  if (auto driver = std::dynamic_pointer_cast<drivers::DriverPlugin>(object)) {
    drivers::Serve(std::move(driver), logger);
    return;
  }
  constexpr std::string_view kUnsupported = "Unsupported plugin type\n";
  // write bypasses stdio's buffer, so earlier output must be flushed first to keep its order.
  fflush(stdout);
  ssize_t n = write(STDOUT_FILENO, kUnsupported.data(), kUnsupported.size());
  (void)n;
}

}  // namespace plugins
