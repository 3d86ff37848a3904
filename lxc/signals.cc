// SignalTask: a named signal to a task's container init.

#include "lxc/signals.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

#include "lxc/driver.h"
#include "lxc/handle.h"
#include "lxc/state.h"

namespace lxc {

namespace {

struct signalEntry {
  const char* name;
  int number;
};

// The Linux signals by the names the host uses, aliases included.
constexpr signalEntry kSignals[] = {
    {"SIGHUP", SIGHUP},       {"SIGINT", SIGINT},       {"SIGQUIT", SIGQUIT},
    {"SIGILL", SIGILL},       {"SIGTRAP", SIGTRAP},     {"SIGABRT", SIGABRT},
    {"SIGIOT", SIGIOT},       {"SIGBUS", SIGBUS},       {"SIGFPE", SIGFPE},
    {"SIGKILL", SIGKILL},     {"SIGUSR1", SIGUSR1},     {"SIGSEGV", SIGSEGV},
    {"SIGUSR2", SIGUSR2},     {"SIGPIPE", SIGPIPE},     {"SIGALRM", SIGALRM},
    {"SIGTERM", SIGTERM},     {"SIGSTKFLT", SIGSTKFLT}, {"SIGCHLD", SIGCHLD},
    {"SIGCLD", SIGCHLD},      {"SIGCONT", SIGCONT},     {"SIGSTOP", SIGSTOP},
    {"SIGTSTP", SIGTSTP},     {"SIGTTIN", SIGTTIN},     {"SIGTTOU", SIGTTOU},
    {"SIGURG", SIGURG},       {"SIGXCPU", SIGXCPU},     {"SIGXFSZ", SIGXFSZ},
    {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF},     {"SIGWINCH", SIGWINCH},
    {"SIGIO", SIGIO},         {"SIGPOLL", SIGPOLL},     {"SIGPWR", SIGPWR},
    {"SIGSYS", SIGSYS},
};

// The raw system calls: glibc's wrappers are not on every build host, and
// a kernel without them answers ENOSYS either way.
int pidfdOpen(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

class fileDescriptor {
 public:
  explicit fileDescriptor(int fd) : fd_(fd) {}
  ~fileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  fileDescriptor(const fileDescriptor&) = delete;
  fileDescriptor& operator=(const fileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  const int fd_;
};

common::Error sendFailure(int sig, int err) {
  if (err == ESRCH) return common::Error::Msg(kTaskExitedText);
  return common::Errorf("unable to send signal %d to the task: %s", sig, strerror(err));
}

}  // namespace

common::Result<int> signalNumber(const std::string& name) {
  for (const signalEntry& entry : kSignals) {
    if (name == entry.name) return entry.number;
  }
  return common::Errorf("unknown signal %s", common::Quote(name).c_str());
}

common::Error signalInit(const Container& container, int initPid, int sig) {
  // kill() with 0 or a negative PID would address process groups or every
  // process on the node.
  if (initPid <= 0) return common::Error::Msg(kTaskExitedText);
  fileDescriptor pidfd(pidfdOpen(initPid));
  if (pidfd.get() < 0 && errno != ENOSYS) {
    if (errno == ESRCH) return common::Error::Msg(kTaskExitedText);
    return common::Errorf("unable to open the task's init process: %s", strerror(errno));
  }
  // With the process pinned, the PID cannot pass to another process before
  // the signal: if liblxc still names it as the container's init, the
  // pidfd is that init.
  if (container.InitPid() != initPid) return common::Error::Msg(kTaskExitedText);
  if (pidfd.get() >= 0) {
    if (pidfdSendSignal(pidfd.get(), sig) != 0) return sendFailure(sig, errno);
    return common::Error();
  }
  // No pidfds on this kernel: the narrow window between the check and the
  // signal remains.
  if (::kill(initPid, sig) != 0) return sendFailure(sig, errno);
  return common::Error();
}

common::Error Driver::SignalTask(const std::string& task_id, const std::string& signal) {
  std::shared_ptr<taskHandle> handle = tasks_->Get(task_id);
  if (!handle) return drivers::ErrTaskNotFound();
  common::Result<int> sig = signalNumber(signal);
  if (!sig.ok()) return sig.error();
  if (!handle->IsRunning()) return common::Error::Msg(kTaskExitedText);
  common::Error err = signalInit(*handle->container(), handle->initPid(), *sig);
  if (err) return err;
  handle->logger()->Debug("sent signal to task", {"task_id", task_id, "signal", signal});
  return common::Error();
}

}  // namespace lxc
