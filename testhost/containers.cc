/*
 * Builds a container's name from its task and allocation, and removes a container by running the
 * LXC tools one after the other.
 */
#include "testhost/containers.h"

#include <filesystem>

#include "testhost/process.h"

namespace testhost {

std::string ContainerName(const std::string& task_name, const std::string& alloc_id) {
  return task_name + "-" + alloc_id;
}

common::Error RemoveContainer(const std::string& lxc_path, const std::string& name) {
  // The name and path go to the tools as separate arguments, never
  // through a shell.
  (void)RunCommand({"lxc-stop", "-P", lxc_path, "-n", name, "-k"}, Seconds(120));
  common::Result<CommandResult> destroy =
      RunCommand({"lxc-destroy", "-P", lxc_path, "-n", name, "-f"}, Seconds(120));
  std::error_code ec;
  // What is left on disk decides, not the exit status: lxc-destroy also fails for a container that
  // never existed, which counts as removed.
  if (!std::filesystem::exists(std::filesystem::path(lxc_path) / name, ec)) {
    return common::Error();
  }
  if (!destroy.ok()) return common::Wrap("lxc-destroy", destroy.error());
  return common::Errorf("lxc-destroy %s: %s: %s", name.c_str(), destroy->status.ToString().c_str(),
                        destroy->output.c_str());
}

}  // namespace testhost
