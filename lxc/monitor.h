// The container monitor: every container the plugin starts runs under a
// process of its own that learns how the container's init ends.
//
// liblxc's daemonized start keeps init's exit status in a monitor process
// the caller cannot ask, and it moves the calling process into the
// monitor's cgroup, which then outlives the container. So the plugin starts
// its own monitor instead: the plugin binary re-executed with an argument
// list the host never passes, detached (its own session, reparented away
// from the plugin, the standard streams on /dev/null and no descriptor of
// the plugin's but its report socket). The monitor loads the configuration the
// plugin handed it, runs the container in the foreground through liblxc
// until it stops, and records init's wait status and the out-of-memory kill
// count in the container directory (exit_record.h). The count is read by a
// stop hook (the monitor's binary again) while the container's cgroups
// still exist: liblxc removes them before its foreground start returns.
//
// The monitor is the starting executable itself (/proc/self/exe): every
// program that starts containers through the real liblxc seam must call
// monitorMain first thing in main when isMonitorInvocation says so, as the
// plugin's entry does.
//
// launchMonitor runs in the plugin on any thread; it forks nothing itself
// (posix_spawn) and keeps no state. The other functions run in the helper
// processes, which have a single thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "lxc/api.h"

namespace lxc {

// The arguments that select the helper modes (argv[1]).
inline constexpr const char* kMonitorModeArgument = "--tarvo-lxc-container-monitor";
inline constexpr const char* kStopHookModeArgument = "--tarvo-lxc-container-stop-hook";

// How long launchMonitor waits for the container to run.
inline constexpr common::Duration kMonitorStartTimeout = std::chrono::seconds(60);

// Whether argv asks for a helper mode: the monitor (exactly the mode
// argument, the container directory and the name) or the stop hook (the
// mode argument and what liblxc appends). The host starts the plugin with
// no arguments, so it never selects one.
bool isMonitorInvocation(int argc, char** argv);
// Runs the helper mode argv selects with the real liblxc; the process's
// exit status.
int monitorMain(int argc, char** argv);

// Plugin side: starts the monitor of container name under lxcPath, whose
// start configuration (kStartConfigFile) has been written, and waits until
// running() answers true. Fails with the monitor's own report when it could
// not start the container, when it ended without one, or when the
// container did not run within kMonitorStartTimeout. A container that ran
// and ended before it was seen running (its exit record exists) counts as
// started.
common::Error launchMonitor(const std::string& lxcPath, const std::string& name,
                            const std::function<bool()>& running);

// The monitor's work once detached: opens the container through api, loads
// the start configuration, adds stopHook as its stop hook, runs it in the
// foreground and writes the exit record. A failure before the container ran
// is written to reportFd (one line) and gives exit status 1. reportFd stays
// open until the container has stopped.
int runMonitor(Api& api, const std::string& lxcPath, const std::string& name, int reportFd,
               const std::string& stopHook);

// The out-of-memory kill count of one memory cgroup directory, from v1's or
// v2's counter file (cgroup.h); nullopt when neither can be read.
std::optional<uint64_t> readOomKillCount(const std::string& cgroupDir);

// The stop hook's work: finds the container's cgroup directories among the
// descriptors that liblxc in the monitor monitorPid holds open
// ("lxc.payload.*"), reads the kill count and writes it to dir
// (kOomKillsFile). Nothing is written when no count can be read.
void runStopHook(int monitorPid, const std::string& dir);

}  // namespace lxc
