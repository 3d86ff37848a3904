// How a finished process's wait status reads to the host.
//
// The container's init and every command run inside a task end with a
// wait status (as waitpid reports it). The host wants an exit code and a
// signal: a process that exited by itself with status N has exit code N and
// signal 0; one killed by signal S has signal S and exit code 128 + S, as a
// shell reports it. Pure functions; safe from any thread.
#pragma once

#include "plugins/drivers/driver.h"

namespace lxc {

// The exit code and signal of a wait status; OOMKilled and Err stay unset.
// A status that is neither an exit nor a signal death (a stop or continue
// report) gives exit code and signal 0.
drivers::ExitResult exitResultFromWaitStatus(int status);

}  // namespace lxc
