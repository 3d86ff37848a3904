#include "lxc/exit_status.h"

#include <sys/wait.h>

namespace lxc {

drivers::ExitResult exitResultFromWaitStatus(int status) {
  drivers::ExitResult result;
  if (WIFEXITED(status)) {
    result.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.Signal = WTERMSIG(status);
    result.ExitCode = 128 + result.Signal;
  }
  return result;
}

int waitStatusFromLxcStatus(int lxcStatus) {
  if ((lxcStatus & 0xff) == 0x7f) {
    const int signal = (lxcStatus >> 8) & 0x7f;
    // A signal number alone is the wait status of a death by that signal.
    if (signal > 0) return signal;
  }
  return lxcStatus;
}

}  // namespace lxc
