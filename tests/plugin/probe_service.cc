/*
 * Answers the probe's calls: one returns its input, one stays blocked, and one finds out which
 * descriptors a new process inherits. For the last, ChildFds spawns the running executable with a
 * pipe as standard output, and ListChildFds, running in that child, writes its descriptor numbers
 * into the pipe. ChildFds reads to end of file before it waits for the exit status, so the child
 * can't stall on a full pipe. Hang and Release share released_ under mu_.
 */
#include "tests/plugin/probe_service.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

namespace plugintest {

grpc::Status ProbeService::Echo(grpc::ServerContext*, const probe::Blob* request,
                                probe::Blob* reply) {
  reply->set_data(request->data());
  return grpc::Status::OK;
}

grpc::Status ProbeService::Hang(grpc::ServerContext*, const probe::Blob*, probe::Blob*) {
  hanging_.fetch_add(1);
  if (logger_) logger_->Info("probe call hanging");
  std::unique_lock<std::mutex> lock(mu_);
  // A Release that came first isn't lost, since the predicate is tested before sleeping. Nothing
  // resets released_, so later calls return at once.
  cv_.wait(lock, [this] { return released_; });
  return grpc::Status::OK;
}

void ProbeService::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  released_ = true;
  cv_.notify_all();
}

grpc::Status ProbeService::ChildFds(grpc::ServerContext*, const probe::Blob*, probe::Blob* reply) {
  char self[PATH_MAX];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (len <= 0) return grpc::Status(grpc::StatusCode::INTERNAL, "readlink /proc/self/exe");
  // readlink adds no terminator; the size passed above leaves room for it.
  self[len] = '\0';
  // Its own descriptors are close-on-exec like everything else here: the
  // child gets only the duplicate on its standard output.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return grpc::Status(grpc::StatusCode::INTERNAL, "pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char* argv[] = {self, nullptr};
  char mode[] = "PROBE_MODE=list-fds";
  char* envp[] = {mode, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, self, &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  // While this end stays open here, the read loop below would never see end of file.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return grpc::Status(grpc::StatusCode::INTERNAL, "posix_spawn");
  }
  std::string listed;
  char buf[512];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    listed.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "child failed: " + listed);
  }
  reply->set_data(listed);
  return grpc::Status::OK;
}

int ListChildFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 3;
  std::set<int> fds;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = atoi(entry->d_name);
    // The listing itself holds a descriptor open, which must not count as inherited.
    if (fd != dirfd(dir)) fds.insert(fd);
  }
  closedir(dir);
  std::string text;
  for (int fd : fds) text += (text.empty() ? "" : " ") + std::to_string(fd);
  return write(STDOUT_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                             : 4;
}

}  // namespace plugintest
