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

}  // namespace lxc
