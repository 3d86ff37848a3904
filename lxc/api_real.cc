#include "lxc/api_real.h"

#include <errno.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "lxc/exit_record.h"
#include "lxc/monitor.h"

namespace lxc {

namespace {

// Carried into the attached process, which runs attachedCommand.
struct attachPayload {
  char** argv;
  int execErrorFd;
};

// Runs in the attached process, inside the container: a session of its own
// (so that the command and everything it starts can be found and killed
// together), then the program itself.
int attachedCommand(void* data) {
  const auto* payload = static_cast<const attachPayload*>(data);
  (void)setsid();
  execvp(payload->argv[0], payload->argv);
  const int err = errno;
  if (payload->execErrorFd >= 0) {
    (void)!write(payload->execErrorFd, &err, sizeof err);
  }
  _exit(127);
}

// A null-terminated array of pointers into strings, which must outlive it.
std::vector<char*> cArray(std::vector<std::string>& strings) {
  std::vector<char*> array;
  array.reserve(strings.size() + 1);
  for (std::string& s : strings) array.push_back(s.data());
  array.push_back(nullptr);
  return array;
}

}  // namespace

RealContainerApi::~RealContainerApi() { lxc_container_put(c_); }

std::string RealContainerApi::Name() const { return c_->name ? c_->name : ""; }

std::string RealContainerApi::Path() const { return c_->config_path ? c_->config_path : ""; }

bool RealContainerApi::IsDefined() { return c_->is_defined(c_); }

bool RealContainerApi::IsRunning() { return c_->is_running(c_); }

bool RealContainerApi::Create(const std::string& template_name, const std::string& bdev_type,
                              int flags, const std::vector<std::string>& argv) {
  // liblxc wants a null-terminated array of mutable strings, or none at all.
  std::vector<std::string> copies(argv);
  std::vector<char*> array;
  array.reserve(copies.size() + 1);
  for (std::string& arg : copies) array.push_back(arg.data());
  array.push_back(nullptr);
  return c_->create(c_, template_name.c_str(), bdev_type.c_str(), nullptr, flags,
                    argv.empty() ? nullptr : array.data());
}

bool RealContainerApi::SetConfigItem(const std::string& key, const std::string& value) {
  return c_->set_config_item(c_, key.c_str(), value.c_str());
}

bool RealContainerApi::Start() {
  startFailure_.clear();
  // The monitor opens the container afresh: the configuration set through
  // this object reaches it as a file beside the container's own.
  const std::string lxcPath = c_->config_path ? c_->config_path : "";
  const std::string name = Name();
  const std::string dir = containerDirectory(lxcPath, name);
  // A record of an earlier life must not pass for this one's.
  if (!dir.empty()) removeMonitorFiles(dir);
  if (dir.empty() || !c_->save_config(c_, (dir + "/" + kStartConfigFile).c_str())) {
    startFailure_ = "cannot hand the configuration to the monitor";
    return false;
  }
  common::Error err = launchMonitor(lxcPath, name, [this] { return c_->is_running(c_); });
  if (err) startFailure_ = err.message();
  return err.ok();
}

bool RealContainerApi::ReplaceConfig(const std::string& path) {
  c_->clear_config(c_);
  return c_->load_config(c_, path.c_str());
}

bool RealContainerApi::StartForeground(int* lxcStatus) {
  if (!c_->want_daemonize(c_, false)) return false;
  if (!c_->start(c_, 0, nullptr)) return false;
  *lxcStatus = c_->error_num;
  return true;
}

int RealContainerApi::InitPid() { return c_->init_pid(c_); }

bool RealContainerApi::SetCgroupItem(const std::string& key, const std::string& value) {
  return c_->set_cgroup_item(c_, key.c_str(), value.c_str());
}

std::optional<std::string> RealContainerApi::GetCgroupItem(const std::string& key) {
  // First learn the length, then read into a buffer one byte longer; a
  // value that changed length in between is not used.
  int length = c_->get_cgroup_item(c_, key.c_str(), nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::string buffer(static_cast<size_t>(length) + 1, '\0');
  int read = c_->get_cgroup_item(c_, key.c_str(), buffer.data(), length + 1);
  if (read != length) return std::nullopt;
  buffer.resize(static_cast<size_t>(length));
  return buffer;
}

bool RealContainerApi::Shutdown(int timeout_seconds) { return c_->shutdown(c_, timeout_seconds); }

bool RealContainerApi::Stop() { return c_->stop(c_); }

bool RealContainerApi::Destroy() { return c_->destroy(c_); }

int RealContainerApi::Attach(const AttachCommand& command) {
  if (command.argv.empty()) return -1;
  std::vector<std::string> argv(command.argv);
  std::vector<std::string> env(command.env);
  std::vector<char*> argvArray = cArray(argv);
  std::vector<char*> envArray = cArray(env);
  attachPayload payload{argvArray.data(), command.execErrorFd};

  char root[] = "/";
  lxc_attach_options_t options = LXC_ATTACH_OPTIONS_DEFAULT;
  options.initial_cwd = root;
  options.env_policy = LXC_ATTACH_CLEAR_ENV;
  options.extra_env_vars = envArray.data();
  options.stdin_fd = command.stdinFd;
  options.stdout_fd = command.stdoutFd;
  options.stderr_fd = command.stderrFd;
  pid_t pid = -1;
  if (c_->attach(c_, attachedCommand, &payload, &options, &pid) != 0) return -1;
  return pid > 0 ? static_cast<int>(pid) : -1;
}

std::string RealLxcApi::Version() {
  const char* version = lxc_get_version();
  return version ? version : "";
}

std::string RealLxcApi::GlobalConfigItem(const std::string& key) {
  // liblxc keeps each global value in a static slot that it fills without a
  // lock. The values are read once per process, under a lock, and kept here.
  static std::mutex globalConfigLock;
  static std::map<std::string, std::string> globalConfig;
  std::lock_guard<std::mutex> lock(globalConfigLock);
  auto it = globalConfig.find(key);
  if (it == globalConfig.end()) {
    const char* value = lxc_get_global_config_item(key.c_str());
    it = globalConfig.emplace(key, value ? value : "").first;
  }
  return it->second;
}

std::unique_ptr<ContainerApi> RealLxcApi::NewContainer(const std::string& name,
                                                       const std::string& lxc_path) {
  struct lxc_container* c =
      lxc_container_new(name.c_str(), lxc_path.empty() ? nullptr : lxc_path.c_str());
  if (c == nullptr) return nullptr;
  return std::make_unique<RealContainerApi>(c);
}

std::shared_ptr<Api> RealApi() {
  static const std::shared_ptr<Api> kApi = std::make_shared<RealLxcApi>();
  return kApi;
}

}  // namespace lxc
