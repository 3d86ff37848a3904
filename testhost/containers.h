// Removal of containers that tasks left behind.
//
// A driver never deletes a task's container (its root file system stays
// under the container directory after the task is destroyed), so the demo
// and the tests remove the containers they made with the LXC command-line
// tools. Stateless; safe from any thread.
#pragma once

#include <string>

#include "common/error.h"

namespace testhost {

// Stops (killing) and destroys the container name under lxc_path. Success
// when the container no longer exists afterwards, also when it never did.
common::Error RemoveContainer(const std::string& lxc_path, const std::string& name);

// The container name a driver gives a task: task name, "-", allocation id.
std::string ContainerName(const std::string& task_name, const std::string& alloc_id);

}  // namespace testhost
