// The container reference: one liblxc container object with its own
// read/write lock, the driver's creation verbosity and the cgroup version
// of the container's cgroup; with it, the template arguments that creation
// passes and their validation, and the wait for a stopped container.
//
// Every operation takes the lock: changes exclusively, queries shared, so
// calls on one container never overlap while calls on different containers
// run in parallel. The checks (defined, running) are made under the same
// hold of the lock as the liblxc call they guard. A Container is shared by
// std::shared_ptr between a task's handle and its background loops; all
// methods may be called from any thread. Failures are "%s: %q" texts (the
// check's text and the quoted container name) or liblxc's fixed failure
// texts below.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "lxc/api.h"
#include "lxc/cgroup.h"
#include "lxc/config.h"

namespace lxc {

// Backing stores by enumeration value; 0 is taken as kBackingDir.
enum BackingStore {
  kBackingDefault = 0,
  kBackingBtrfs = 1,
  kBackingDir = 2,
  kBackingLvm = 3,
  kBackingZfs = 4,
  kBackingAufs = 5,
  kBackingOverlayfs = 6,
  kBackingLoopback = 7,
  kBackingBest = 8,
};
// The liblxc name of a backing store ("dir" for 0 and unknown values).
std::string BackingStoreName(int backing_store);

// What creation receives from task start.
struct TemplateOptions {
  std::string Template;  // empty means "download"
  int Backend = kBackingDefault;
  std::string Distro;
  std::string Release;
  std::string Arch;
  std::string Variant;
  std::string Server;
  std::string KeyID;
  std::string KeyServer;
  bool DisableGPGValidation = false;
  bool FlushCache = false;
  bool ForceCache = false;
  std::vector<std::string> ExtraArgs;
};

// The template's argument list for these options (without liblxc's own
// --path/--name/--rootfs, which liblxc adds), or
// "insufficient number of arguments were supplied" for a "download"
// template without distribution, release or architecture. The options are
// not validated here (see validateTemplateOptions).
common::Result<std::vector<std::string>> TemplateArgs(const TemplateOptions& options);

// Refuses a template name with "/" (liblxc would run it as a script path)
// or a control character; control characters in the distribution, release,
// architecture and every template argument (liblxc writes them into the
// container's configuration file, where a line break would add items); and
// template arguments that set the container's path, name, root file system
// or id mapping (--path, --name, --rootfs, --mapped-uid, --mapped-gid, their
// prefixes, "=value" and single-dash forms, short clusters with p or n), up
// to a "--". Create refuses such options with the same text.
common::Error validateTemplateOptions(const TemplateOptions& options);

// The timeout liblxc's shutdown gets: whole seconds, fraction cut off; a
// negative timeout is 0 (liblxc would wait for ever) and a huge one is
// capped at the largest int.
int shutdownSeconds(common::Duration timeout);

// How a Shutdown or Stop ended.
enum class StopOutcome {
  kStopped,
  // The container was not running when asked, or it had ended by the time
  // liblxc reported that it could not stop it: it does not run either way.
  kWasNotRunning,
  kFailed,
};

// The outcome of a Shutdown or Stop; error holds its text for any outcome
// but kStopped ("container is not running: %q" when it was not running
// when asked).
struct StopResult {
  StopOutcome outcome = StopOutcome::kStopped;
  common::Error error;

  bool stopped() const { return outcome == StopOutcome::kStopped; }
  // Whether the container no longer runs, however that came about.
  bool notRunning() const { return outcome != StopOutcome::kFailed; }
};

class Container {
 public:
  // Opens the container object name under lxc_path through api. Fails with
  // "allocating the container failed" when liblxc returns no object.
  static common::Result<std::shared_ptr<Container>> Open(Api& api, const std::string& name,
                                                         const std::string& lxc_path);

  explicit Container(std::unique_ptr<ContainerApi> api);
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // The creation verbosity; kVerbosityQuiet when opened.
  void SetVerbosity(int verbosity);
  int Verbosity() const;

  // "setting config item for the container failed" when liblxc refuses.
  common::Error SetConfigItem(const std::string& key, const std::string& value);
  // Sets legacy_key, and when liblxc refuses that key, current_key instead:
  // current liblxc only knows the newer names of some items.
  common::Error SetConfigItemWithFallback(const std::string& legacy_key,
                                          const std::string& current_key, const std::string& value);
  // "setting cgroup item for the container failed".
  common::Error SetCgroupItem(const std::string& key, const std::string& value);
  // Writes the memory limit item (cgroup.h names it); must be running.
  // "setting memory limit for the container failed" when liblxc refuses.
  common::Error SetMemoryLimit(const std::string& item, const std::string& value);

  // The node's cgroup version, which CgroupItemVersion falls back on; v1
  // until set. The driver sets it when it opens the container.
  void SetNodeCgroupVersion(CgroupVersion version);
  // The version whose item names this container's cgroup has. Before the
  // container runs, the node's. Once it runs, what liblxc answers for the
  // probe items of the node's version and then of the other (the node's
  // when it answers neither); that answer is kept for the life of this
  // reference.
  CgroupVersion CgroupItemVersion() const;

  // Must not be defined. Validates the options, builds the argument list and
  // runs the template ("creating the container failed" when liblxc fails).
  common::Error Create(const TemplateOptions& options);
  // Must not be running; starts it in the background (ContainerApi::Start).
  common::Error Start();
  // Why the last Start failed, beyond its text; empty when nothing more is
  // known.
  std::string StartFailure() const;
  // Must be running; liblxc's clean shutdown, waiting up to the timeout in
  // whole seconds (see shutdownSeconds). "shutting down the container
  // failed" when liblxc fails.
  StopResult Shutdown(common::Duration timeout);
  // Must be running. "stopping the container failed" when liblxc fails.
  StopResult Stop();
  // Must be defined, then must not be running.
  common::Error Destroy();

  // Queries (shared lock, except the name, which never changes).
  std::string Name() const;
  // The container directory it was opened under.
  std::string Path() const;
  // lxc_path/<name>, where the container's configuration and the monitor's
  // files are (exit_record.h); empty when the directory is unknown.
  const std::string& Directory() const { return directory_; }
  // -1 when not running.
  int InitPid() const;
  bool Running() const;
  bool Defined() const;
  // The item's value trimmed of surrounding white space and split at "\n";
  // an empty or unreadable value gives one empty line.
  std::vector<std::string> ReadCgroupItem(const std::string& key) const;
  // The item's raw text; nullopt when liblxc cannot read it.
  std::optional<std::string> CgroupItemText(const std::string& key) const;

 private:
  // "%s: %q" with the check's text and the container's name.
  common::Error checkFailure(const char* text) const;
  // The result of a liblxc stop or shutdown whose answer was ok, with text
  // as its failure (lock_ held).
  StopResult stopResult(bool ok, const char* text) const;

  mutable std::shared_mutex lock_;
  const std::unique_ptr<ContainerApi> api_;
  const std::string name_;
  const std::string path_;
  const std::string directory_;
  int verbosity_ = kVerbosityQuiet;
  static constexpr int kUnconfirmed = -1;
  std::atomic<CgroupVersion> nodeCgroupVersion_{CgroupVersion::kV1};
  // The CgroupVersion learnt from liblxc, as an int; kUnconfirmed before.
  mutable std::atomic<int> confirmedCgroupVersion_{kUnconfirmed};
};

using ContainerPtr = std::shared_ptr<Container>;

// Polls until liblxc no longer reports the container running; false when
// it still does after timeout.
bool waitUntilStopped(const Container& container, common::Duration timeout);

}  // namespace lxc
