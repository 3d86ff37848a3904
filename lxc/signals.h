// Signals for SignalTask: the Linux signal names the host sends, and their
// delivery to a task's container init without the risk of PID reuse.
//
// Stateless functions, safe from any thread. Failures are error values.
#pragma once

#include <string>

#include "common/error.h"
#include "lxc/container.h"

namespace lxc {

// The text of a task that is no longer there to receive a signal.
inline constexpr const char* kTaskExitedText = "task has already exited";

// The number of a signal name as the host writes it: upper case with the
// "SIG" prefix ("SIGTERM", "SIGKILL", and the aliases "SIGIOT", "SIGCLD",
// "SIGPOLL"). Numbers, names without the prefix and real-time signals are
// refused, as is anything else: "unknown signal %q".
common::Result<int> signalNumber(const std::string& name);

// Sends sig to initPid, the init process the task's handle holds, but only
// while liblxc still reports that same PID as the container's init: the
// process is pinned by a pidfd first, so the check and the delivery address
// the same process even if the PID is reused meanwhile. A PID <= 0, a
// process that has gone, or a container whose init is now another PID
// fails with kTaskExitedText; no signal is then sent to anything.
common::Error signalInit(const Container& container, int initPid, int sig);

}  // namespace lxc
