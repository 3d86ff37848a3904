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

class ContainerApi {
 public:
  virtual ~ContainerApi() = default;

  virtual std::string Name() const = 0;
  virtual bool IsDefined() = 0;
  virtual bool IsRunning() = 0;
  // liblxc's create(t, bdevtype, specs = NULL, flags, argv). argv empty =
  // no argument array at all.
  virtual bool Create(const std::string& template_name, const std::string& bdev_type, int flags,
                      const std::vector<std::string>& argv) = 0;
  virtual bool SetConfigItem(const std::string& key, const std::string& value) = 0;
  // start(useinit = 0, argv = NULL).
  virtual bool Start() = 0;
  // -1 when not running.
  virtual int InitPid() = 0;
  virtual bool SetCgroupItem(const std::string& key, const std::string& value) = 0;
  // The item's raw text; nullopt when liblxc cannot read it.
  virtual std::optional<std::string> GetCgroupItem(const std::string& key) = 0;
  virtual bool Shutdown(int timeout_seconds) = 0;
  virtual bool Stop() = 0;
  virtual bool Destroy() = 0;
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
