/*
 * Turns template options into an argument list and carries one liblxc container through its life
 * behind a lock: open, configure, create, start, stop and destroy. Creation validates the options
 * first and builds the arguments second, since TemplateArgs passes on whatever it is given.
 * Operations that depend on the container's state test it and call liblxc under one exclusive
 * hold, while queries share the lock. The cgroup version lives apart in atomics and is settled by
 * the first probe of a running container. waitUntilStopped stands outside the class and polls
 * through Running().
 */
#include "lxc/container.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string_view>
#include <thread>

#include "common/path.h"
#include "lxc/exit_record.h"

namespace lxc {

std::string BackingStoreName(int backing_store) {
  switch (backing_store) {
    case kBackingBtrfs:
      return "btrfs";
    case kBackingLvm:
      return "lvm";
    case kBackingZfs:
      return "zfs";
    case kBackingAufs:
      return "aufs";
    case kBackingOverlayfs:
      return "overlayfs";
    case kBackingLoopback:
      return "loopback";
    case kBackingBest:
      return "best";
    // kBackingDefault and kBackingDir have no case of their own, so an enumerator added without a
    // case here would become "dir" as well.
    default:
      return "dir";
  }
}

namespace {

// Callers test the returned error as a condition, so the empty error means that the text passed.
// The label in what opens the message, as in "invalid release ...".
common::Error ValidateTemplateText(const char* what, const std::string& value) {
  if (!common::HasControlCharacter(value)) return common::Error();
  return common::Errorf("invalid %s %s: must not contain a control character", what,
                        common::Quote(value).c_str());
}

// The long options through which a template argument would change where
// and as what the container is made.
constexpr std::string_view kForbiddenLongOptions[] = {"path", "name", "rootfs", "mapped-uid",
                                                      "mapped-gid"};

// The name has to be the beginning of an option, not the other way round: "pa" matches "path",
// while "paths" does not, because substr(0, 5) of "path" is still "path".
bool IsPrefixOfForbidden(std::string_view name) {
  // The empty string begins any option, so without this test "--=x", whose name part is empty,
  // would count as forbidden.
  if (name.empty()) return false;
  for (std::string_view option : kForbiddenLongOptions) {
    if (option.substr(0, name.size()) == name) return true;
  }
  return false;
}

// Whether arg could set one of the forbidden options: as "--opt[=v]" or an
// abbreviation of it, as the single-dash long form "-opt[=v]", or as a short
// option cluster holding -p or -n.
bool SetsForbiddenOption(std::string_view arg) {
  // A lone "-" or a word without a dash is not an option. The size test also has to come first for
  // arg[1] to exist.
  if (arg.size() < 2 || arg[0] != '-') return false;
  if (arg[1] == '-') {
    std::string_view name = arg.substr(2);
    // Without "=" find gives npos and substr keeps the whole name, so "--rootfs" and "--rootfs=/x"
    // both come out as "rootfs".
    return IsPrefixOfForbidden(name.substr(0, name.find('=')));
  }
  std::string_view body = arg.substr(1);
  std::string_view name = body.substr(0, body.find('='));
  // At least two letters are needed because "r" and "m" also begin forbidden names: "-r" passes,
  // but "-ro" is refused as a beginning of "rootfs", which the search for p and n below would not
  // notice.
  if (name.size() >= 2 && IsPrefixOfForbidden(name)) return true;
  // In a cluster the letter can stand at any place, so the whole body is searched, text after "="
  // included: "-abn" is refused, and so is "-a=up".
  return body.find('p') != std::string_view::npos || body.find('n') != std::string_view::npos;
}

}  // namespace

common::Result<std::vector<std::string>> TemplateArgs(const TemplateOptions& o) {
  std::vector<std::string> args;
  const std::string name = o.Template.empty() ? "download" : o.Template;
  if (name == "download") {
    // Tested before the list is built, since these three are added unconditionally and a missing
    // one would leave its option with an empty value.
    if (o.Distro.empty() || o.Release.empty() || o.Arch.empty()) {
      return common::Error::Msg("insufficient number of arguments were supplied");
    }
    args = {"--dist", o.Distro, "--release", o.Release, "--arch", o.Arch};
    if (!o.Variant.empty()) args.insert(args.end(), {"--variant", o.Variant});
    if (!o.Server.empty()) args.insert(args.end(), {"--server", o.Server});
    if (!o.KeyID.empty()) args.insert(args.end(), {"--keyid", o.KeyID});
    if (!o.KeyServer.empty()) args.insert(args.end(), {"--keyserver", o.KeyServer});
    if (o.DisableGPGValidation) args.push_back("--no-validate");
    if (o.FlushCache) args.push_back("--flush-cache");
    if (o.ForceCache) args.push_back("--force-cache");
  } else {
    // Other templates get the release, the architecture and the flush flag; the remaining named
    // fields have no effect here. With Release "9" and nothing else set, the list starts as
    // "--release", "9".
    if (!o.Release.empty()) args.insert(args.end(), {"--release", o.Release});
    if (!o.Arch.empty()) args.insert(args.end(), {"--arch", o.Arch});
    if (o.FlushCache) args.push_back("--flush-cache");
  }
  // Appended last, so a "--" among the extra arguments cannot turn the options generated above
  // into plain operands.
  args.insert(args.end(), o.ExtraArgs.begin(), o.ExtraArgs.end());
  return args;
}

// Checks the name, then the other texts, then the extra arguments, and returns the first failure.
// An empty field passes, so missing values are left for TemplateArgs to report.
common::Error validateTemplateOptions(const TemplateOptions& o) {
  if (o.Template.find('/') != std::string::npos) {
    return common::Errorf("invalid template name %s: must not contain \"/\"",
                          common::Quote(o.Template).c_str());
  }
  const std::pair<const char*, const std::string*> texts[] = {
      {"template name", &o.Template}, {"distro", &o.Distro},
      {"release", &o.Release},        {"arch", &o.Arch},
      {"image_variant", &o.Variant},  {"image_server", &o.Server},
      {"gpg_key_id", &o.KeyID},       {"gpg_key_server", &o.KeyServer},
  };
  for (const auto& [what, value] : texts) {
    common::Error err = ValidateTemplateText(what, *value);
    if (err) return err;
  }
  bool options_end = false;
  for (const std::string& arg : o.ExtraArgs) {
    common::Error err = ValidateTemplateText("template argument", arg);
    if (err) return err;
    // After "--" words are operands, so the option test stops, but the control character test
    // above still runs. The list "-x", "--", "--path" passes, while "--path" on its own is
    // refused.
    if (options_end) continue;
    if (arg == "--") {
      options_end = true;
      continue;
    }
    if (SetsForbiddenOption(arg)) {
      return common::Errorf(
          "invalid template argument %s: must not set the container's path, name, root file "
          "system or id mapping",
          common::Quote(arg).c_str());
    }
  }
  return common::Error();
}

common::Result<std::shared_ptr<Container>> Container::Open(Api& api, const std::string& name,
                                                           const std::string& lxc_path) {
  std::unique_ptr<ContainerApi> c = api.NewContainer(name, lxc_path);
  // Tested here because the Container constructor calls Name() and Path() on the object at once.
  if (!c) return common::Error::Msg("allocating the container failed");
  return std::make_shared<Container>(std::move(c));
}

// Members are initialized in the order the class declares them, and each of the last three reads
// earlier ones. Moving api_, name_ or path_ further down in the class would make these
// initializers read members that do not exist yet.
Container::Container(std::unique_ptr<ContainerApi> api)
    : api_(std::move(api)),
      name_(api_->Name()),
      path_(api_->Path()),
      directory_(containerDirectory(path_, name_)) {}

// Reads nothing but the constant name, so it takes no lock and can be called while the caller
// holds lock_.
common::Error Container::checkFailure(const char* text) const {
  return common::Errorf("%s: %s", text, common::Quote(name_).c_str());
}

// Create reads the verbosity under the same lock, so a change made during a creation waits for it
// to end and applies to the next one.
void Container::SetVerbosity(int verbosity) {
  std::unique_lock<std::shared_mutex> hold(lock_);
  verbosity_ = verbosity;
}

int Container::Verbosity() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return verbosity_;
}

common::Error Container::SetConfigItem(const std::string& key, const std::string& value) {
  std::unique_lock<std::shared_mutex> hold(lock_);
  if (!api_->SetConfigItem(key, value)) {
    return common::Error::Msg("setting config item for the container failed");
  }
  return common::Error();
}

common::Error Container::SetConfigItemWithFallback(const std::string& legacy_key,
                                                   const std::string& current_key,
                                                   const std::string& value) {
  // Both attempts share one hold, so no other change to this container can fall between them. A
  // refused legacy key is not reported as long as the current key is accepted.
  std::unique_lock<std::shared_mutex> hold(lock_);
  if (api_->SetConfigItem(legacy_key, value)) return common::Error();
  if (!api_->SetConfigItem(current_key, value)) {
    return common::Error::Msg("setting config item for the container failed");
  }
  return common::Error();
}

common::Error Container::SetCgroupItem(const std::string& key, const std::string& value) {
  std::unique_lock<std::shared_mutex> hold(lock_);
  if (!api_->SetCgroupItem(key, value)) {
    return common::Error::Msg("setting cgroup item for the container failed");
  }
  return common::Error();
}

common::Error Container::SetMemoryLimit(const std::string& item, const std::string& value) {
  std::unique_lock<std::shared_mutex> hold(lock_);
  // Asks api_ directly, as the other methods holding the lock do: Running() would lock lock_ a
  // second time on the same thread, which std::shared_mutex does not allow.
  if (!api_->IsRunning()) return checkFailure("container is not running");
  if (!api_->SetCgroupItem(item, value)) {
    return common::Error::Msg("setting memory limit for the container failed");
  }
  return common::Error();
}

// An atomic store, so it does not wait for a long operation that holds the lock. Once
// CgroupItemVersion has confirmed a version, a new node version no longer changes its answer.
void Container::SetNodeCgroupVersion(CgroupVersion version) { nodeCgroupVersion_.store(version); }

CgroupVersion Container::CgroupItemVersion() const {
  const int confirmed = confirmedCgroupVersion_.load();
  // The common path once the container has been probed: no lock and no call to liblxc.
  if (confirmed != kUnconfirmed) return static_cast<CgroupVersion>(confirmed);
  const CgroupVersion node = nodeCgroupVersion_.load();
  const CgroupVersion other = node == CgroupVersion::kV1 ? CgroupVersion::kV2 : CgroupVersion::kV1;
  CgroupVersion found = node;
  {
    std::shared_lock<std::shared_mutex> hold(lock_);
    // A container that does not run has no cgroup to ask about yet.
    if (!api_->IsRunning()) return node;
    // The other version is asked only when the node's probe gives nothing. On a v2 node, a
    // container that answers just the v1 probe makes found kV1; if neither probe answers, found
    // stays kV2.
    if (!api_->GetCgroupItem(cgroupItems(node).probe) &&
        api_->GetCgroupItem(cgroupItems(other).probe)) {
      found = other;
    }
  }
  // The early return for a container that is not running skips this store, so the question is
  // asked again once it runs. Threads that probe at the same time may each store their own answer.
  confirmedCgroupVersion_.store(static_cast<int>(found));
  return found;
}

common::Error Container::Create(const TemplateOptions& options) {
  std::unique_lock<std::shared_mutex> hold(lock_);
  // The exclusive hold lasts until the template has finished, so two creations through this
  // reference cannot both pass this test.
  if (api_->IsDefined()) return checkFailure("container already defined");
  // The arguments reach a template that runs as root; refuse what could
  // change its command or the container's paths.
  common::Error invalid = validateTemplateOptions(options);
  if (invalid) return invalid;
  // TemplateArgs applies the same default. The two must agree, or a template would run with
  // arguments built for another one.
  const std::string template_name = options.Template.empty() ? "download" : options.Template;
  // Covers both the building of the list and the liblxc call; running out of memory becomes an
  // ordinary error, and unwinding releases the lock.
  try {
    common::Result<std::vector<std::string>> args = TemplateArgs(options);
    if (!args.ok()) return args.error();
    const int flags = (verbosity_ & kVerbosityQuiet) ? 1 : 0;
    if (!api_->Create(template_name, BackingStoreName(options.Backend), flags, *args)) {
      return common::Error::Msg("creating the container failed");
    }
  } catch (const std::bad_alloc&) {
    return common::Error::Msg("allocating memory failed");
  }
  return common::Error();
}

common::Error Container::Start() {
  std::unique_lock<std::shared_mutex> hold(lock_);
  if (api_->IsRunning()) return checkFailure("container is already running");
  if (!api_->Start()) return common::Error::Msg("starting the container failed");
  return common::Error();
}

std::string Container::StartFailure() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return api_->StartFailure();
}

int shutdownSeconds(common::Duration timeout) {
  // liblxc waits for ever on a negative timeout, with this container's lock
  // held; a count beyond int would wrap.
  if (timeout <= common::Duration::zero()) return 0;
  // 1500 ms gives 1 and 900 ms gives 0. The cap is applied in 64 bits, before the cast, because a
  // cast first would already have lost the high bits.
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return static_cast<int>(std::min<int64_t>(seconds, std::numeric_limits<int>::max()));
}

// The liblxc call is made in the caller's argument list, so it has ended when this body runs, and
// IsRunning() below describes the state after the attempt. The failure text is kept even when the
// outcome is kWasNotRunning.
StopResult Container::stopResult(bool ok, const char* text) const {
  if (ok) return StopResult{};
  // The init may end on its own while liblxc stops it; liblxc then fails
  // although nothing is left running.
  const StopOutcome outcome =
      api_->IsRunning() ? StopOutcome::kFailed : StopOutcome::kWasNotRunning;
  return StopResult{outcome, common::Error::Msg(text)};
}

StopResult Container::Shutdown(common::Duration timeout) {
  std::unique_lock<std::shared_mutex> hold(lock_);
  if (!api_->IsRunning()) {
    return StopResult{StopOutcome::kWasNotRunning, checkFailure("container is not running")};
  }
  // The lock stays held while liblxc waits, so queries such as Running() can block for as long as
  // the timeout; Name() and Path() still answer.
  return stopResult(api_->Shutdown(shutdownSeconds(timeout)), "shutting down the container failed");
}

StopResult Container::Stop() {
  std::unique_lock<std::shared_mutex> hold(lock_);
  if (!api_->IsRunning()) {
    return StopResult{StopOutcome::kWasNotRunning, checkFailure("container is not running")};
  }
  return stopResult(api_->Stop(), "stopping the container failed");
}

common::Error Container::Destroy() {
  std::unique_lock<std::shared_mutex> hold(lock_);
  // The order decides the text when both tests would fail. The single hold keeps a Start through
  // this reference from slipping in between the tests and the removal.
  if (!api_->IsDefined()) return checkFailure("container is not defined");
  if (api_->IsRunning()) return checkFailure("container is already running");
  if (!api_->Destroy()) return common::Error::Msg("destroying the container failed");
  return common::Error();
}

// The name never changes: no lock, so that it can be logged while an
// operation holds the container.
std::string Container::Name() const { return name_; }

std::string Container::Path() const { return path_; }

int Container::InitPid() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return api_->InitPid();
}

bool Container::Running() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return api_->IsRunning();
}

bool Container::Defined() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return api_->IsDefined();
}

// An unreadable item looks the same as an empty one here; a caller that has to tell them apart
// uses CgroupItemText, which also takes the lock.
std::vector<std::string> Container::ReadCgroupItem(const std::string& key) const {
  return cgroupLines(CgroupItemText(key).value_or(""));
}

std::optional<std::string> Container::CgroupItemText(const std::string& key) const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return api_->GetCgroupItem(key);
}

// How often waitUntilStopped asks liblxc again.
constexpr common::Duration kStopPoll = std::chrono::milliseconds(100);

bool waitUntilStopped(const Container& container, common::Duration timeout) {
  // The steady clock keeps the wait independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looks before testing the deadline, so a timeout of 0 still gets one answer. With 250 ms the
    // looks come at about 0, 100, 200 and 300 ms, and the last one returns false. The lock is free
    // during the sleep.
    if (!container.Running()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kStopPoll);
  }
}

}  // namespace lxc
