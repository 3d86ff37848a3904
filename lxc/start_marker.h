// Marks of task starts in progress, kept as small files beside the
// containers, so that a container whose start was cut short is not left
// behind.
//
// A start places its mark before the container is created and removes it
// when StartTask returns, whatever the outcome. A mark that outlives its
// process means that the process died in the middle of the start (with its
// host, or killed): no host ever got the task's handle, so nobody could
// recover or destroy the container. removeInterruptedStarts, run by the next
// plugin process once it knows the container directory, stops and destroys
// such containers and drops their marks. A mark records the pid and start
// time of its process, so that a start still in progress in a live process
// is never touched.
//
// Marks live in "<lxc_path>/.starting/<container name>"; container names
// always hold a "-", so the directory's name cannot be a container's.
// Functions here are stateless apart from the files and safe from any
// thread; a container's mark is placed and removed by the one start that
// owns its name.
#pragma once

#include <functional>
#include <string>

#include "logging/logger.h"
#include "lxc/api.h"

namespace lxc {

// The directory of the marks under lxc_path.
std::string startMarkerDir(const std::string& lxc_path);

// One start's mark, removed by the destructor. A mark that cannot be
// written is logged ("failed to mark a start in progress") and the start
// goes on without it.
class startMarker {
 public:
  startMarker(const std::string& lxc_path, const std::string& name,
              const logging::LoggerPtr& logger);
  ~startMarker();
  startMarker(const startMarker&) = delete;
  startMarker& operator=(const startMarker&) = delete;

 private:
  std::string path_;  // empty when no mark was placed
};

// Removes the container of every mark under lxc_path whose process has
// ended: waits (bounded) for a template run of it that the dead process
// left behind, stops the container if it runs, destroys it, and drops the
// mark once the container is gone. Logs "removed the container of an
// interrupted start" with the key "container", or a warning with the
// failure, in which case the mark stays for the next try. Marks of live
// processes are left alone. removed (may be empty) is called with the name
// of every container removed, for the cleanup of what it left outside its
// directory (its cgroups).
void removeInterruptedStarts(Api& api, const std::string& lxc_path,
                             const logging::LoggerPtr& logger,
                             const std::function<void(const std::string&)>& removed = nullptr);

}  // namespace lxc
