// The exec helper: the plugin binary started again in a mode of its own to
// run one ExecTask command inside a container.
//
// liblxc's attach forks, and forking the multi-threaded plugin to call
// liblxc in the child is unsafe. The plugin therefore spawns its own binary
// with kExecHelperArg as the first argument, and that fresh,
// single-threaded process opens the container and attaches. The host never
// passes arguments, and the mode also needs the status pipe on descriptor
// 3, so it cannot be entered by accident; without both the binary serves
// the plugin as always.
//
// The helper's command line is: binary kExecHelperArg lxc_path name
// argv0 [args...]. Its descriptors: 0 the command's environment, entries
// "NAME=value" each ended by a NUL byte (a file, so that the plugin never
// waits to write it; the environment is not passed on the command line,
// where every user of the node could read it, nor as the helper's own,
// which would steer its dynamic loader), 1 and 2 the command's standard
// output and error (liblxc's own complaints land on 2 as well), 3 the
// status pipe, on which it writes text lines:
//   "pid N"    the command runs, as process N (the leader of its session);
//   "exit S"   the command ended with wait status S;
//   "error T"  the command could not be started, T says why.
// It exits when the command has ended.
#pragma once

#include <string>
#include <vector>

#include "lxc/api.h"

namespace lxc {

inline constexpr const char kExecHelperArg[] = "--tarvo-lxc-internal-exec-helper";
// The helper's status pipe.
inline constexpr int kExecHelperStatusFd = 3;

// Whether the command line asks for the exec helper.
bool isExecHelperInvocation(int argc, char** argv);

// The helper's whole run, from main: checks the command line and the
// status pipe, then runExecHelper with the real liblxc. Its exit status.
int execHelperMain(int argc, char** argv);

// Runs argv with the environment env in the container name under lxcPath
// through api (standard input /dev/null) and reports on statusFd as
// described above; waits for the command's end. 0 when the command ran, 1
// when it could not be started.
int runExecHelper(Api& api, const std::string& lxcPath, const std::string& name,
                  const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  int statusFd);

// The NUL-ended entries read from fd up to its end.
std::vector<std::string> readEnvironment(int fd);

}  // namespace lxc
