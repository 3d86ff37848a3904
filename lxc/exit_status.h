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

// The wait status of a container's init from what liblxc's foreground start
// leaves in the container object's error_num. liblxc reports an exit with
// status N as waitpid does (N << 8), but a death by signal S as (S << 8) |
// 0x7f, which waitpid uses for a stopped process; that form is turned into
// the signal death it stands for. Other values pass unchanged.
int waitStatusFromLxcStatus(int lxcStatus);

}  // namespace lxc
