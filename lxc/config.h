// The LXC driver's configuration records, schemas and option tables.
//
// Config is the plugin configuration the host sets; TaskConfig the per-task
// options decoded from a task's driver configuration; TaskState the driver
// state stored in every task handle. All three are plain data with a
// msgpack field list. The schemas, tables, plugin info and capabilities are
// built once and are read-only afterwards, so they may be read from any
// thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/time.h"
#include "plugins/base/base.h"
#include "plugins/base/msgpack.h"
#include "plugins/drivers/driver.h"
#include "plugins/shared/veskspec/spec.h"

namespace lxc {

struct Config {
  bool Enabled = false;
  bool AllowVolumes = false;
  std::string LXCPath;
};

struct TaskConfig {
  std::string Template;
  std::string Distro;
  std::string Release;
  std::string Arch;
  std::string ImageVariant;
  std::string ImageServer;
  std::string GPGKeyID;
  std::string GPGKeyServer;
  bool DisableGPGValidation = false;
  bool FlushCache = false;
  bool ForceCache = false;
  std::vector<std::string> TemplateArgs;
  std::string LogLevel;
  std::string Verbosity;
  std::vector<std::string> Volumes;
};

// The driver state of a task handle; keys are the field names.
struct TaskState {
  std::shared_ptr<drivers::TaskConfig> TaskConfig;
  std::string ContainerName;
  common::Time StartedAt;
};

inline auto MsgpackFields(const Config*) {
  return std::make_tuple(base::MsgpackField("enabled", &Config::Enabled),
                         base::MsgpackField("volumes_enabled", &Config::AllowVolumes),
                         base::MsgpackField("lxc_path", &Config::LXCPath));
}

inline auto MsgpackFields(const TaskConfig*) {
  using T = TaskConfig;
  return std::make_tuple(
      base::MsgpackField("template", &T::Template), base::MsgpackField("distro", &T::Distro),
      base::MsgpackField("release", &T::Release), base::MsgpackField("arch", &T::Arch),
      base::MsgpackField("image_variant", &T::ImageVariant),
      base::MsgpackField("image_server", &T::ImageServer),
      base::MsgpackField("gpg_key_id", &T::GPGKeyID),
      base::MsgpackField("gpg_key_server", &T::GPGKeyServer),
      base::MsgpackField("disable_gpg", &T::DisableGPGValidation),
      base::MsgpackField("flush_cache", &T::FlushCache),
      base::MsgpackField("force_cache", &T::ForceCache),
      base::MsgpackField("template_args", &T::TemplateArgs),
      base::MsgpackField("log_level", &T::LogLevel), base::MsgpackField("verbosity", &T::Verbosity),
      base::MsgpackField("volumes", &T::Volumes));
}

// Declared order: TaskConfig, ContainerName, StartedAt.
inline auto MsgpackFields(const TaskState*) {
  return std::make_tuple(base::MsgpackField("TaskConfig", &TaskState::TaskConfig),
                         base::MsgpackField("ContainerName", &TaskState::ContainerName),
                         base::MsgpackField("StartedAt", &TaskState::StartedAt));
}

// Creation verbosity: bit 0 set means quiet.
inline constexpr int kVerbosityQuiet = 1;
inline constexpr int kVerbosityVerbose = 2;

// The "verbosity" option to a creation verbosity; nullopt when the value is
// not in the table (exact, case-sensitive match; "" is quiet).
std::optional<int> LookupVerbosity(const std::string& option);
// The "log_level" option to a liblxc priority number; nullopt when unknown.
std::optional<int> LookupLogLevel(const std::string& option);
// liblxc's name of a priority number ("TRACE" ... "FATAL", else "NOTSET").
std::string LogPriorityName(int priority);

// The static records.
const base::PluginInfoResponse& pluginInfo();
const drivers::Capabilities& capabilities();
const veskspec::SpecPtr& configSpec();
const veskspec::SpecPtr& taskConfigSpec();

// printf-style "%+v" text of the options (field names and values), for logs.
std::string FormatTaskConfig(const TaskConfig& options);

}  // namespace lxc
