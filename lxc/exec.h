// ExecTask's plugin side: runs one command inside a task's container
// through the exec helper (exec_helper.h) and collects what it wrote.
//
// runExec works on the calling thread alone: it spawns the helper, reads
// the command's output and the helper's status from pipes with poll until
// the command has ended or the timeout has passed, and needs no container
// lock, so other calls on the same task and other tasks go on meanwhile.
// Each call costs no thread beyond the caller's, two processes (the helper
// and the command) and three pipes. All functions may be called from any
// thread at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "plugins/drivers/driver.h"

namespace lxc {

// How much of each of the command's output streams is kept.
inline constexpr size_t kExecOutputCap = 1 << 20;

// One output stream, keeping its first cap bytes and counting the rest.
// Not thread-safe.
class cappedOutput {
 public:
  explicit cappedOutput(size_t cap = kExecOutputCap) : cap_(cap) {}
  void append(const char* data, size_t size);
  // The bytes kept; when some were dropped, followed by the line
  // "[truncated N bytes]" (on a line of its own) naming how many.
  std::string text() const;
  size_t dropped() const { return dropped_; }

 private:
  const size_t cap_;
  std::string kept_;
  size_t dropped_ = 0;
};

struct execRequest {
  std::string lxcPath;
  std::string containerName;
  std::vector<std::string> argv;  // not empty
  // "NAME=value" entries the command gets besides liblxc's PATH and
  // container=lxc: the task's environment.
  std::vector<std::string> env;
  common::Duration timeout;  // positive
  // The plugin binary, which serves as the helper.
  std::string helperPath = "/proc/self/exe";
};

// Runs the command and returns its output and exit result (exit code and
// signal by exitResultFromWaitStatus). Fails when the helper cannot be
// started, when the command cannot be started ("unable to start command
// ...", "unable to attach to the container ..."), and when the timeout
// passes first: then the command's whole session is killed and the text is
// "command timed out after D".
common::Result<std::shared_ptr<drivers::ExecTaskResult>> runExec(const execRequest& request);

// Sends SIGKILL to every live process of session sid (through pidfds, each
// checked to still be in the session once pinned), again until none is
// left or a few rounds have passed; a sid <= 1 is refused. The number of
// processes signalled.
int killSession(int sid);

}  // namespace lxc
