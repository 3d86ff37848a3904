// Removal of containers that tasks left behind.
//
// A task's container outlives the plugin (a plugin that is shut down or
// killed leaves it running, for recovery) and a failed start may leave one
// behind, so the demo and the tests remove the containers they made with
// the LXC command-line tools, whatever happened to the task. Stateless;
// safe from any thread.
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
