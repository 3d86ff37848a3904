// The driver's periods: how often its background loops look, and how long
// it waits for a container or an exit record before it gives up.
//
// A plain value, copied into the driver and its exit watch when they are
// made; it never changes afterwards. The defaults are the values a node
// runs with; tests make a driver with shorter ones, so that they need not
// wait the node's periods out.
#pragma once

#include <chrono>

#include "common/context.h"

namespace lxc {

struct DriverPeriods {
  // How often the fingerprint loop sends a fingerprint after the first one.
  common::Duration fingerprint = std::chrono::seconds(30);
  // How often the exit watch probes each watched init process, and how
  // often it delivers an exit result again to a wait that keeps reading.
  common::Duration exitWatch = std::chrono::seconds(2);
  // How long the exit watch looks for the exit record of a task whose init
  // has gone while its monitor still runs, and how often.
  common::Duration exitRecordWait = std::chrono::seconds(5);
  common::Duration exitRecordPoll = std::chrono::milliseconds(100);
  // How long DestroyTask, and the cleanup of a failed start, wait for a
  // stopped container to be reported stopped before they destroy it.
  common::Duration destroySettle = std::chrono::seconds(10);
};

}  // namespace lxc
