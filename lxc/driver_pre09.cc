#include "lxc/driver_pre09.h"

#include "lxc/driver.h"
#include "lxc/handle.h"
#include "lxc/lxc.h"
#include "lxc/state.h"

namespace lxc {

common::Result<state::TaskRunnerHandle08> UnmarshalPre09HandleID(std::string_view bytes) {
  common::Result<state::TaskRunnerHandle08> record = state::DecodeTaskRunnerHandle08(bytes);
  if (!record.ok()) return common::Wrap("failed to decode 0.8 driver state", record.error());
  return record;
}

common::Error Driver::recoverPre09Task(const std::shared_ptr<const drivers::TaskHandle>& handle) {
  common::Result<state::TaskRunnerHandle08> record = UnmarshalPre09HandleID(handle->DriverState);
  if (!record.ok()) return common::Wrap("failed to decode pre09 driver handle", record.error());
  // The container directory is the driver's own, whatever the record's
  // LxcPath says.
  common::Error err = validateContainerName(record->ContainerName);
  // Checked before opening, because the name becomes the last part of the container's directory
  // path.
  if (err) return err;
  common::Result<ContainerPtr> container = openContainer(record->ContainerName);
  if (!container.ok()) return common::Wrap("failed to create container ref", container.error());

  // This is -1 when the container no longer runs; the task is registered and watched all the same.
  const int initPid = (*container)->InitPid();
  std::shared_ptr<const drivers::TaskConfig> config = handle->Config;
  if (!config) config = std::make_shared<drivers::TaskConfig>();
  // The legacy record has no start time.
  auto task = std::make_shared<taskHandle>(*container, initPid, config, common::Time(), logger_);
  // Attached before the table and the exit watch can share the handle with other threads.
  task->useCgroupFiles(cgroupFilesFor(initPid));
  tasks_->Set(config->ID, task);
  exits_->Watch(task);
  return common::Error();
}

}  // namespace lxc
