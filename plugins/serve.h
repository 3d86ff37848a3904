// The process entry's dispatch by plugin kind.
//
// Serve creates the root logger (JSON, level Trace, on the standard error
// the process has now), asks the factory for the plugin object and serves it
// according to its kind. Called once, from the main thread; returns when
// serving has ended.
#pragma once

#include <functional>
#include <memory>

#include "logging/logger.h"
#include "plugins/base/base.h"

namespace plugins {

// Any plugin object; its kind is found by what it implements. May be null.
using PluginObject = std::shared_ptr<base::BasePlugin>;
using PluginFactory = std::function<PluginObject(const logging::LoggerPtr& logger)>;

void Serve(const PluginFactory& factory);

}  // namespace plugins
