/*
 * Runs one command inside a container from a separate process and tells the parent how it went
 * through text lines on a pipe. execHelperMain takes the environment from descriptor 0 and then
 * hands over to runExecHelper, which attaches, reports the pid, learns through a second, private
 * pipe whether the program could be executed, and reaps the process before reporting its end. The
 * order matters: descriptor 0 is read before it is replaced, and the private pipe is read before
 * the wait.
 */
#include "lxc/exec_helper.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "common/error.h"

namespace lxc {

namespace {

// One status line; a failed write leaves nobody to tell.
void report(int fd, const std::string& line) {
  std::string text = line + "\n";
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

// Setting fd to -1 makes a second call on the same variable do nothing.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Retries when a signal interrupts the wait. Any other failure gives -1 with errno still set for
// the caller's message.
int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

bool isExecHelperInvocation(int argc, char** argv) {
  return argc >= 2 && argv[1] != nullptr && strcmp(argv[1], kExecHelperArg) == 0;
}

int execHelperMain(int argc, char** argv) {
  struct stat st {};
  // Binary, mode argument, path, name and the program make five entries, so the command taken from
  // argv + 4 is never empty. fstat fails on a closed descriptor, which turns that case away too.
  if (argc < 5 || ::fstat(kExecHelperStatusFd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    std::fprintf(stderr, "%s: %s is for the plugin's own use\n", argv[0], kExecHelperArg);
    return 2;
  }
  // The command must not inherit the status pipe: its end of file tells the
  // plugin that this process has ended.
  ::fcntl(kExecHelperStatusFd, F_SETFD, FD_CLOEXEC);
  // Nobody would read the result once the plugin is gone.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that ends after the prctl call. One that ended earlier
  // sends nothing, but its child may by now belong to process 1.
  if (::getppid() == 1) return 2;
  std::vector<std::string> command(argv + 4, argv + argc);
  // Must come before the dup2 below, which replaces descriptor 0.
  std::vector<std::string> env = readEnvironment(0);
  // The command reads nothing.
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0 || ::dup2(devnull, 0) < 0) {
    report(kExecHelperStatusFd, "error unable to open /dev/null");
    return 1;
  }
  ::close(devnull);
  return runExecHelper(*RealApi(), argv[2], argv[3], command, env, kExecHelperStatusFd);
}

std::vector<std::string> readEnvironment(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  std::vector<std::string> entries;
  size_t start = 0;
  // With "A=1\0B=2\0" the first entry starts at 0 and the second at 4; the search from 8 then
  // finds nothing. Bytes after the last NUL form no entry.
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    entries.push_back(text.substr(start, end - start));
  }
  return entries;
}

int runExecHelper(Api& api, const std::string& lxcPath, const std::string& name,
                  const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  int statusFd) {
  std::unique_ptr<ContainerApi> container = api.NewContainer(name, lxcPath);
  if (!container) {
    report(statusFd, "error allocating the container failed");
    return 1;
  }
  if (!container->IsRunning()) {
    report(statusFd,
           common::StringPrintf("error container is not running: %s", common::Quote(name).c_str()));
    return 1;
  }
  int execError[2] = {-1, -1};
  // Close-on-exec is what makes this pipe work: a successful exec closes the command's write end
  // without writing, while a failed one leaves an errno to read.
  if (::pipe2(execError, O_CLOEXEC) != 0) {
    report(statusFd, common::StringPrintf("error unable to make a pipe: %s", strerror(errno)));
    return 1;
  }
  AttachCommand command;
  command.argv = argv;
  command.env = env;
  command.execErrorFd = execError[1];
  const int pid = container->Attach(command);
  // This process's own copy of the write end has to go before the read below, which would
  // otherwise never see end of file.
  closeFd(execError[1]);
  if (pid <= 0) {
    closeFd(execError[0]);
    report(statusFd, "error unable to attach to the container");
    return 1;
  }
  // Sent before the outcome of the exec is known, so an error line can still follow a pid line.
  report(statusFd, common::StringPrintf("pid %d", pid));

  // End of file: the program was executed. An errno: it could not be.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(execError[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  closeFd(execError[0]);
  // Reaps the process in both cases, so a command whose exec failed leaves no zombie either.
  const int status = waitFor(pid);
  if (n == static_cast<ssize_t>(sizeof err)) {
    report(statusFd,
           common::StringPrintf("error unable to start command %s: %s",
                                common::Quote(argv.empty() ? "" : argv[0]).c_str(), strerror(err)));
    return 1;
  }
  if (status < 0) {
    report(statusFd,
           common::StringPrintf("error unable to wait for the command: %s", strerror(errno)));
    return 1;
  }
  // The raw wait status is sent, not the exit code: a command that exits with 3 is reported as
  // "exit 768" (3 << 8).
  report(statusFd, common::StringPrintf("exit %d", status));
  return 0;
}

}  // namespace lxc
