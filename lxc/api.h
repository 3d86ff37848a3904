// The one seam between the driver and liblxc.
//
// Every liblxc call the driver makes goes through these two interfaces: the
// library-wide queries (Api) and one container object (ContainerApi). The
// real implementation (api_real.h) is a thin wrapper over liblxc; tests use
// a scripted fake. A ContainerApi is not thread-safe on its own: the
// container reference (container.h) serialises calls with its lock. An Api
// may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lxc {

// A command for ContainerApi::Attach.
struct AttachCommand {
  // Run as given: argv[0] is looked up in the container's PATH, no shell.
  std::vector<std::string> argv;
  // "NAME=value" entries; the caller's environment is not passed on.
  std::vector<std::string> env;
  // The command's standard streams (descriptors of the caller).
  int stdinFd = 0;
  int stdoutFd = 1;
  int stderrFd = 2;
  // When the program cannot be executed, its errno (an int) is written
  // here and the process exits with status 127; a close-on-exec pipe's
  // read end thus sees end of file exactly when the program started.
  int execErrorFd = -1;
};

class ContainerApi {
 public:
  virtual ~ContainerApi() = default;

  virtual std::string Name() const = 0;
  // The container directory the object was opened under.
  virtual std::string Path() const = 0;
  virtual bool IsDefined() = 0;
  virtual bool IsRunning() = 0;
  // liblxc's create(t, bdevtype, specs = NULL, flags, argv). argv empty =
  // no argument array at all.
  virtual bool Create(const std::string& template_name, const std::string& bdev_type, int flags,
                      const std::vector<std::string>& argv) = 0;
  virtual bool SetConfigItem(const std::string& key, const std::string& value) = 0;
  // Starts the container in the background and answers once it runs. The
  // real implementation hands the container, with its configuration as set
  // through this object, to a monitor process of its own (monitor.h), which
  // records how the container's init ends.
  virtual bool Start() = 0;
  // Why the last Start failed, when more is known than that it failed.
  virtual std::string StartFailure() const { return ""; }
  // Replaces the configuration of this object with the file's
  // (clear_config, then load_config(path)).
  virtual bool ReplaceConfig(const std::string& path) = 0;
  // want_daemonize(false), then start(useinit = 0, argv = NULL): runs the
  // container in this process until it has stopped. On true, *lxcStatus is
  // liblxc's error_num: how the init ended (see waitStatusFromLxcStatus).
  virtual bool StartForeground(int* lxcStatus) = 0;
  // -1 when not running.
  virtual int InitPid() = 0;
  virtual bool SetCgroupItem(const std::string& key, const std::string& value) = 0;
  // The item's raw text; nullopt when liblxc cannot read it.
  virtual std::optional<std::string> GetCgroupItem(const std::string& key) = 0;
  virtual bool Shutdown(int timeout_seconds) = 0;
  virtual bool Stop() = 0;
  virtual bool Destroy() = 0;
  // attach() with the command: a process in the running container's
  // namespaces and cgroup, in a session of its own, started from / as the
  // container's root. It is a child of the calling process; returns its
  // PID, or -1 when liblxc cannot attach. liblxc forks: call it only from
  // a single-threaded process.
  virtual int Attach(const AttachCommand& command) = 0;
};

class Api {
 public:
  virtual ~Api() = default;
  // lxc_get_version().
  virtual std::string Version() = 0;
  // lxc_get_global_config_item(key); empty when unset.
  virtual std::string GlobalConfigItem(const std::string& key) = 0;
  // lxc_container_new(name, lxc_path); null when liblxc returns no object.
  virtual std::unique_ptr<ContainerApi> NewContainer(const std::string& name,
                                                     const std::string& lxc_path) = 0;
};

// The real liblxc.
std::shared_ptr<Api> RealApi();

}  // namespace lxc
