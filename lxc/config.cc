#include "lxc/config.h"

#include <string>

#include "build_config/build_config.h"

namespace lxc {

// Matching is exact and case-sensitive. An empty option counts as quiet, while an unknown one
// gives nullopt, so the caller can tell an unset option from a wrong one.
std::optional<int> LookupVerbosity(const std::string& option) {
  if (option.empty() || option == "quiet") return kVerbosityQuiet;
  if (option == "verbose") return kVerbosityVerbose;
  return std::nullopt;
}

std::optional<int> LookupLogLevel(const std::string& option) {
  // The numbers are the indexes of kNames in LogPriorityName, so the two tables must change
  // together: "warn" gives 4, which prints as "WARN". Index 3, "NOTICE", has no option here, and
  // an empty option selects 5, the same as "error".
  static const std::map<std::string, int> kLogLevels = {
      {"", 5}, {"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 4}, {"error", 5},
  };
  auto it = kLogLevels.find(option);
  if (it == kLogLevels.end()) return std::nullopt;
  return it->second;
}

std::string LogPriorityName(int priority) {
  static const char* const kNames[] = {"TRACE", "DEBUG", "INFO",  "NOTICE", "WARN",
                                       "ERROR", "CRIT",  "ALERT", "FATAL"};
  // The bound must follow the length of kNames, whose last index is 8; -1 or 9 gives "NOTSET"
  // instead of reading outside the array.
  if (priority < 0 || priority > 8) return "NOTSET";
  return kNames[priority];
}

const base::PluginInfoResponse& pluginInfo() {
  static const base::PluginInfoResponse kInfo{
      base::kPluginTypeDriver, {"v0.1.0"}, TARVO_PLUGIN_VERSION_TEXT, "lxc"};
  return kInfo;
}

const drivers::Capabilities& capabilities() {
  static const drivers::Capabilities kCapabilities{true, true, drivers::FSIsolationImage};
  return kCapabilities;
}

const veskspec::SpecPtr& configSpec() {
  // Each attribute is optional. The two booleans become true when left out, whereas lxc_path gets
  // no default here.
  static const veskspec::SpecPtr kSpec = veskspec::NewObject({
      {"enabled", veskspec::NewDefault(veskspec::NewAttr("enabled", "bool", false),
                                       veskspec::NewLiteral("true"))},
      {"volumes_enabled", veskspec::NewDefault(veskspec::NewAttr("volumes_enabled", "bool", false),
                                               veskspec::NewLiteral("true"))},
      {"lxc_path", veskspec::NewAttr("lxc_path", "string", false)},
  });
  return kSpec;
}

const veskspec::SpecPtr& taskConfigSpec() {
  static const veskspec::SpecPtr kSpec = [] {
    struct Row {
      const char* name;
      const char* type;
      bool required;
    };
    // Only template is required. The rows set no defaults, so an omitted option has to be handled
    // by whoever uses the decoded configuration.
    static const Row kRows[] = {
        {"template", "string", true},       {"distro", "string", false},
        {"release", "string", false},       {"arch", "string", false},
        {"image_variant", "string", false}, {"image_server", "string", false},
        {"gpg_key_id", "string", false},    {"gpg_key_server", "string", false},
        {"disable_gpg", "bool", false},     {"flush_cache", "bool", false},
        {"force_cache", "bool", false},     {"template_args", "list(string)", false},
        {"log_level", "string", false},     {"verbosity", "string", false},
        {"volumes", "list(string)", false},
    };
    std::map<std::string, veskspec::SpecPtr> attributes;
    for (const Row& row : kRows) {
      attributes[row.name] = veskspec::NewAttr(row.name, row.type, row.required);
    }
    return veskspec::NewObject(attributes);
  }();
  return kSpec;
}

namespace {

std::string FormatBool(bool b) { return b ? "true" : "false"; }

// Joins with single spaces and no quoting: an empty list gives "[]", and {"a", "b"} gives "[a b]",
// as does the single element "a b". The result is for reading, not for parsing back.
std::string FormatList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += " ";
    out += list[i];
  }
  return out + "]";
}

}  // namespace

// Fields are listed by hand, so a new TaskConfig field stays out of the text until it is added
// here.
std::string FormatTaskConfig(const TaskConfig& o) {
  return "{Template:" + o.Template + " Distro:" + o.Distro + " Release:" + o.Release +
         " Arch:" + o.Arch + " ImageVariant:" + o.ImageVariant + " ImageServer:" + o.ImageServer +
         " GPGKeyID:" + o.GPGKeyID + " GPGKeyServer:" + o.GPGKeyServer +
         " DisableGPGValidation:" + FormatBool(o.DisableGPGValidation) +
         " FlushCache:" + FormatBool(o.FlushCache) + " ForceCache:" + FormatBool(o.ForceCache) +
         " TemplateArgs:" + FormatList(o.TemplateArgs) + " LogLevel:" + o.LogLevel +
         " Verbosity:" + o.Verbosity + " Volumes:" + FormatList(o.Volumes) + "}";
}

}  // namespace lxc
