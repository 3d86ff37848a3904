// Helpers of task start shared with the other task operations.
//
// Stateless; each works on the container reference it is given, whose own
// lock serialises the liblxc calls, and may run concurrently for different
// containers.
#pragma once

#include <functional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "logging/logger.h"
#include "lxc/container.h"
#include "plugins/drivers/driver.h"

namespace lxc {

// Refuses a task description without its allocated task resources or its
// Linux resources: "task resources missing: ...".
common::Error requireTaskResources(const drivers::TaskConfig& task);
// requireTaskResources, and refuses a memory size that cannot be written as
// a byte count ("invalid task resources: ..."); task start asks this before
// any container exists.
common::Error checkTaskResources(const drivers::TaskConfig& task);

// Polls until liblxc no longer reports the container running; false when
// it still does after timeout.
bool waitUntilStopped(const Container& container, common::Duration timeout);

// Undoes a failed start: stops the container first when it was started,
// then destroys it and hands its name to removeCgroups, which removes the
// empty cgroups an earlier container of that name left behind. Every
// failure path passes it, so it has no default. A failure is logged
// ("failed to clean up from an error in Start") and never returned.
void startCleanup(Container& container, bool running, const logging::LoggerPtr& logger,
                  const std::function<void(const std::string&)>& removeCgroups);

}  // namespace lxc
