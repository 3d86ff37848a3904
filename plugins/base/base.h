// The base plugin interface that every plugin implements, and its records.
//
// Records are plain data. A BasePlugin is called concurrently from the gRPC
// server's threads and guards its own state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "plugins/shared/veskspec/spec.h"

namespace base {

inline constexpr const char* kPluginTypeDriver = "driver";
inline constexpr const char* kPluginTypeDevice = "device";

struct PluginInfoResponse {
  std::string Type;
  std::vector<std::string> PluginApiVersions;
  std::string PluginVersion;
  std::string Name;
};

struct ClientDriverConfig {
  uint64_t ClientMaxPort = 0;
  uint64_t ClientMinPort = 0;
};

struct AgentConfig {
  std::shared_ptr<const ClientDriverConfig> Driver;  // may be null
};

struct Config {
  std::string ApiVersion;
  std::string PluginConfig;  // msgpack bytes; may be empty
  std::shared_ptr<const base::AgentConfig> AgentConfig;  // always set by the base service
};

class BasePlugin {
 public:
  virtual ~BasePlugin() = default;
  virtual common::Result<veskspec::SpecPtr> ConfigSchema() = 0;
  virtual common::Result<PluginInfoResponse> PluginInfo() = 0;
  virtual common::Error SetConfig(const Config& config) = 0;
};

}  // namespace base
