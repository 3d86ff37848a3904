// The real liblxc behind the Api seam.
//
// RealContainerApi owns one reference to a struct lxc_container and drops it
// (lxc_container_put) when destroyed. It is not thread-safe: its owner, the
// container reference, serialises calls. RealLxcApi keeps no state.
#pragma once

#include <lxc/lxccontainer.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lxc/api.h"

namespace lxc {

class RealContainerApi : public ContainerApi {
 public:
  // Takes over the reference c.
  explicit RealContainerApi(struct lxc_container* c) : c_(c) {}
  ~RealContainerApi() override;
  RealContainerApi(const RealContainerApi&) = delete;
  RealContainerApi& operator=(const RealContainerApi&) = delete;

  std::string Name() const override;
  std::string Path() const override;
  bool IsDefined() override;
  bool IsRunning() override;
  bool Create(const std::string& template_name, const std::string& bdev_type, int flags,
              const std::vector<std::string>& argv) override;
  bool SetConfigItem(const std::string& key, const std::string& value) override;
  bool Start() override;
  std::string StartFailure() const override { return startFailure_; }
  bool ReplaceConfig(const std::string& path) override;
  bool StartForeground(int* lxcStatus) override;
  int InitPid() override;
  bool SetCgroupItem(const std::string& key, const std::string& value) override;
  std::optional<std::string> GetCgroupItem(const std::string& key) override;
  bool Shutdown(int timeout_seconds) override;
  bool Stop() override;
  bool Destroy() override;
  int Attach(const AttachCommand& command) override;

 private:
  struct lxc_container* const c_;
  std::string startFailure_;
};

class RealLxcApi : public Api {
 public:
  std::string Version() override;
  std::string GlobalConfigItem(const std::string& key) override;
  std::unique_ptr<ContainerApi> NewContainer(const std::string& name,
                                             const std::string& lxc_path) override;
};

}  // namespace lxc
