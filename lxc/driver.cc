/*
 * Ties the plugin interface to the container code: it keeps the configuration, detects the node's
 * cgroup layout, reports the fingerprint and hands out containers prepared for that layout.
 * SetConfig replaces the configuration as a whole, and readers work on the snapshot that config()
 * returns. The layout is detected once, on first use, and then serves the fingerprint, the
 * statistics files and the containers alike. One context made in the constructor spans the
 * driver's life; Shutdown and the destructor cancel it.
 */
#include "lxc/driver.h"

#include <fstream>
#include <sstream>

#include "drivers/shared/eventer/eventer.h"
#include "lxc/api_real.h"
#include "lxc/cgroup_leftovers.h"
#include "lxc/console.h"
#include "lxc/fingerprints.h"
#include "lxc/lxc.h"
#include "lxc/start_marker.h"
#include "lxc/state.h"

namespace lxc {

namespace {

constexpr const char* kDevelSuffix = "-devel";

}  // namespace

// A null logger is replaced by a discarding one, so the rest of the driver can log without testing
// for it. config_ starts as a default Config rather than null, which lets config() be dereferenced
// before SetConfig has run.
Driver::Driver(const logging::LoggerPtr& logger, std::shared_ptr<Api> api,
               const DriverPeriods& periods)
    : api_(std::move(api)),
      periods_(periods),
      logger_((logger ? logger : logging::Discard())->Named("lxc")),
      tasks_(std::make_shared<taskStore>()),
      config_(std::make_shared<const Config>()) {
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  ctx_ = ctx;
  signalShutdown_ = cancel;
  // Needs ctx_, so the context has to be made first; cancelling that context is how the eventer
  // learns of the shutdown.
  eventer_ = eventer::NewEventer(ctx_, logger_);
  consoles_ = std::make_shared<consoleRelay>(logger_);
}

Driver::~Driver() { signalShutdown_(); }

std::shared_ptr<Driver> NewLXCDriverWithApi(const logging::LoggerPtr& logger,
                                            std::shared_ptr<Api> api, std::string cgroupTree,
                                            const DriverPeriods& periods) {
  auto driver = std::make_shared<Driver>(logger, std::move(api), periods);
  // Set after construction and before the driver is handed out, so no caller sees it without its
  // tree. An empty tree turns off the removal of leftover cgroups and the reading of cgroup files.
  driver->cgroupTree_ = std::move(cgroupTree);
  return driver;
}

std::shared_ptr<Driver> NewLXCDriver(const logging::LoggerPtr& logger,
                                     const DriverPeriods& periods) {
  return NewLXCDriverWithApi(logger, RealApi(), kCgroupTree, periods);
}

void Driver::removeCgroupsOf(const std::string& name) const {
  if (cgroupTree_.empty()) return;
  for (const std::string& path : removeCgroupLeftovers(name, cgroupTree_)) {
    logger_->Debug("removed a cgroup the container left behind", {"path", path});
  }
}

common::Result<veskspec::SpecPtr> Driver::ConfigSchema() { return configSpec(); }

common::Result<base::PluginInfoResponse> Driver::PluginInfo() { return pluginInfo(); }

// Decodes into a fresh Config, so a failed decode leaves the configuration in use untouched. An
// empty PluginConfig is no error and puts the defaults in force.
common::Error Driver::SetConfig(const base::Config& config) {
  auto next = std::make_shared<Config>();
  if (!config.PluginConfig.empty()) {
    common::Error err = base::MsgPackDecode(config.PluginConfig, next.get());
    if (err) return err;
  }
  {
    // The block ends the hold before the cleanup below, which calls lxcPath() and through it
    // config(). That locks configLock_ again, and a std::mutex locked twice by one thread would
    // deadlock.
    std::lock_guard<std::mutex> hold(configLock_);
    config_ = std::move(next);
    // Without an AgentConfig the earlier agent settings stay, unlike config_, which is replaced on
    // each successful call.
    if (config.AgentConfig) tarvoConfig_ = config.AgentConfig->Driver;
  }
  // Starts that an earlier plugin process did not live to finish left
  // containers that no host knows of.
  removeInterruptedStarts(*api_, lxcPath(), logger_,
                          [this](const std::string& name) { removeCgroupsOf(name); });
  return common::Error();
}

common::Result<veskspec::SpecPtr> Driver::TaskConfigSchema() { return taskConfigSpec(); }

common::Result<drivers::Capabilities> Driver::Capabilities() { return capabilities(); }

common::Result<drivers::Stream<drivers::TaskEvent>> Driver::TaskEvents(
    const common::ContextPtr& ctx) {
  return eventer_->TaskEvents(ctx);
}

// Cancels the driver's context and returns at once; it does not wait for the work that watches the
// context to end.
common::Error Driver::Shutdown(const common::ContextPtr& /*ctx*/) {
  signalShutdown_();
  return common::Error();
}

// Hands out a shared pointer to a constant Config. A caller that keeps it sees one consistent
// configuration even if SetConfig swaps in another meanwhile.
std::shared_ptr<const Config> Driver::config() const {
  std::lock_guard<std::mutex> hold(configLock_);
  return config_;
}

std::shared_ptr<const base::ClientDriverConfig> Driver::tarvoConfig() const {
  std::lock_guard<std::mutex> hold(configLock_);
  return tarvoConfig_;
}

// Read anew on each call, so a changed LXCPath applies to containers opened afterwards. An empty
// one means liblxc's own global setting.
std::string Driver::lxcPath() const {
  std::shared_ptr<const Config> current = config();
  if (!current->LXCPath.empty()) return current->LXCPath;
  return api_->GlobalConfigItem("lxc.lxcpath");
}

std::string Driver::lxcVersion() const {
  std::string version = api_->Version();
  const std::string suffix = kDevelSuffix;
  // The size is compared first because the subtraction is unsigned and would wrap for a version
  // shorter than the suffix. "4.0.0-devel" has 11 characters, 6 of them the suffix, and becomes
  // "4.0.0 (devel)".
  if (version.size() >= suffix.size() &&
      version.compare(version.size() - suffix.size(), suffix.size(), suffix) == 0) {
    version = common::StringPrintf("%s (devel)",
                                   version.substr(0, version.size() - suffix.size()).c_str());
  }
  return version;
}

// Null tells the caller to get its statistics from liblxc instead, so a failure here is logged and
// not returned.
std::shared_ptr<cgroupFileSource> Driver::cgroupFilesFor(int pid) const {
  if (cgroupTree_.empty()) return nullptr;
  // Has to come before cgroupHierarchies_ is used, since this call is what fills it.
  const cgroupNode& node = cgroupLayout();
  if (node.layout == CgroupLayout::kNone) return nullptr;
  auto files = cgroupFilesOf(cgroupHierarchies_, cgroupVersionOf(node.layout), cgroupRoot_, pid);
  if (!files.ok()) {
    logger_->Warn("cgroup files not found: statistics ask liblxc",
                  {"pid", static_cast<int64_t>(pid), "error", files.error()});
    return nullptr;
  }
  return *files;
}

const cgroupNode& Driver::cgroupLayout() const {
  // Callers on several threads may arrive together: one detects while the others wait, and
  // afterwards they all read the finished members without a lock. A later change of the node's
  // cgroup mounts is not noticed by this driver.
  std::call_once(cgroupDetected_, [this] {
    cgroupNode_ = detectCgroupLayout(cgroupRoot_);
    std::ifstream mounts(cgroupRoot_ + "/proc/self/mountinfo");
    std::ostringstream mountinfo;
    // If the file cannot be opened nothing is inserted, and the parser gets an empty text.
    mountinfo << mounts.rdbuf();
    cgroupHierarchies_ = parseCgroupHierarchies(mountinfo.str());
    const CgroupVersion version = cgroupVersionOf(cgroupNode_.layout);
    if (cgroupNode_.layout == CgroupLayout::kNone) {
      logger_->Warn("no usable cgroup hierarchy found: limits and statistics will fail");
    } else {
      logger_->Info("cgroup layout detected", {"layout", cgroupLayoutName(cgroupNode_.layout),
                                               "version", cgroupVersionName(version)});
    }
    if (!cgroupNode_.missingControllers.empty()) {
      std::string names;
      for (const std::string& name : cgroupNode_.missingControllers) {
        // The comma goes before each name but the first, giving for example "cpu,memory".
        names += (names.empty() ? "" : ",") + name;
      }
      logger_->Warn("cgroup controllers missing: limits and statistics will fail",
                    {"controllers", names});
    }
  });
  return cgroupNode_;
}

std::shared_ptr<drivers::Fingerprint> Driver::buildFingerprint() const {
  auto fp = std::make_shared<drivers::Fingerprint>();
  const std::string version = lxcVersion();
  std::shared_ptr<const Config> current = config();
  // An empty version counts like a disabled plugin: both give the undetected state and the text
  // "disabled". The cgroup layout is not asked for in that case.
  if (current->Enabled && !version.empty()) {
    fp->Health = drivers::HealthStateHealthy;
    fp->HealthDescription = "ready";
    fp->Attributes["driver.lxc"] = structs::NewBoolAttribute(true);
    fp->Attributes["driver.lxc.version"] = structs::NewStringAttribute(version);
    const CgroupLayout layout = cgroupLayout().layout;
    if (layout != CgroupLayout::kNone) {
      fp->Attributes["driver.lxc.cgroup"] =
          structs::NewStringAttribute(cgroupVersionName(cgroupVersionOf(layout)));
    }
  } else {
    fp->Health = drivers::HealthStateUndetected;
    fp->HealthDescription = "disabled";
  }
  // Stands outside the branch above, so the volumes attribute is reported whatever the health.
  if (current->AllowVolumes) {
    fp->Attributes["driver.lxc.volumes.enabled"] = structs::NewBoolAttribute(true);
  }
  return fp;
}

common::Result<drivers::Stream<drivers::Fingerprint>> Driver::Fingerprint(
    const common::ContextPtr& ctx) {
  // Passes both the caller's context and the driver's own, which Shutdown cancels.
  return fingerprints_->Open(ctx, ctx_, periods_.fingerprint);
}

common::Result<ContainerPtr> Driver::initializeContainer(const drivers::TaskConfig& task,
                                                         const lxc::TaskConfig& options) const {
  common::Result<ContainerPtr> container =
      lxc::initializeContainer(*api_, lxcPath(), task, options);
  if (container.ok()) (*container)->SetNodeCgroupVersion(cgroupVersionOf(cgroupLayout().layout));
  return container;
}

common::Result<ContainerPtr> Driver::openContainer(const std::string& name) const {
  common::Result<ContainerPtr> container = Container::Open(*api_, name, lxcPath());
  // A newly opened Container assumes v1. Without this step it would give v1 item names on a v2
  // node until it runs and can be probed.
  if (container.ok()) (*container)->SetNodeCgroupVersion(cgroupVersionOf(cgroupLayout().layout));
  return container;
}

}  // namespace lxc
