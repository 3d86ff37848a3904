// The files a container's monitor keeps beside the container's
// configuration (in the container directory, lxc_path/<name>): how the
// container's init ended, the monitor's PID while it runs, the out-of-memory
// kill count that the container's stop hook read, and the configuration the
// plugin hands the monitor at start.
//
// The exit record outlives the plugin: a new plugin process reads it for a
// recovered task whose container has stopped. Every file is written
// atomically (a temporary file in the same directory, fsync, rename), so a
// reader sees a whole file or none. Stateless functions; safe from any
// thread and any process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "plugins/drivers/driver.h"

namespace lxc {

// The file names inside the container directory.
inline constexpr const char* kExitRecordFile = "tarvo.exit-status";
inline constexpr const char* kMonitorPidFile = "tarvo.monitor-pid";
inline constexpr const char* kOomKillsFile = "tarvo.oom-kills";
inline constexpr const char* kStartConfigFile = "tarvo.start-config";

// The container directory of a container; empty when lxcPath is empty.
std::string containerDirectory(const std::string& lxcPath, const std::string& name);

struct ExitRecord {
  // The init's wait status, as waitpid reports it.
  int waitStatus = 0;
  // Out-of-memory kills in the container's memory cgroup during its life;
  // nullopt when they could not be read.
  std::optional<uint64_t> oomKills;

  bool operator==(const ExitRecord& other) const = default;
};

// The exit code and signal of the record's wait status; OOMKilled when the
// cgroup recorded at least one kill.
drivers::ExitResult exitResultFromRecord(const ExitRecord& record);

// Writes content to path atomically. Failures name the step and the path.
common::Error writeFileAtomically(const std::string& path, const std::string& content);

// The record as text ("wait_status N", "oom_kills N" or "oom_kills unknown",
// one per line) and back. Parsing refuses anything else.
std::string formatExitRecord(const ExitRecord& record);
common::Result<ExitRecord> parseExitRecord(const std::string& text);

common::Error writeExitRecord(const std::string& dir, const ExitRecord& record);
// nullopt when there is no record; an error when it cannot be read or does
// not parse.
common::Result<std::optional<ExitRecord>> readExitRecord(const std::string& dir);

// The monitor's PID file; nullopt when absent or not a positive number.
common::Error writeMonitorPid(const std::string& dir, int pid);
std::optional<int> readMonitorPid(const std::string& dir);

// The stop hook's count of out-of-memory kills; nullopt when absent or
// damaged.
common::Error writeOomKills(const std::string& dir, uint64_t kills);
std::optional<uint64_t> readOomKills(const std::string& dir);

// Removes the files of an earlier life before the container starts again.
void removeMonitorFiles(const std::string& dir);

}  // namespace lxc
