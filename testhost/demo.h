// The demo session: one plugin process driven through a whole task life.
//
// RunDemo launches the plugin, checks the handshake, health and broker,
// reads the plugin's identity and schemas, configures it with the schema
// defaults, takes the first fingerprint, then starts one task, inspects it,
// samples its statistics, runs a command in it (and sends it a signal when
// asked), stops, waits for, inspects and destroys it, and
// finally shuts the plugin down and checks its exit, its socket and that no
// log line was longer than the host reads. Every step is reported as one
// readable line on out. However the run ends, the plugin does not outlive
// the call, and neither do the task's container and the work directory
// unless keep is set. Runs on the calling thread.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace testhost {

struct DemoOptions {
  std::string plugin;  // plugin executable
  // Task description (JSON); empty: a task named task_name whose only
  // option is template.
  std::string task_file;
  std::string task_name = "busybox";
  std::string template_name;  // overrides the description's "template" when set
  // Plugin configuration (a JSON object); empty: none, only defaults.
  std::string plugin_config_file;
  bool mtls = false;
  int stats_samples = 3;
  int stop_timeout_seconds = 2;
  // Run in the task after its samples (ExecTask, no shell); empty: none.
  std::vector<std::string> exec_command = {"hostname"};
  // Sent to the task before it is stopped (SignalTask); empty: none.
  std::string signal;
  // Container directory for the plugin, overriding the configuration's
  // "lxc_path"; when neither names one, a private temporary directory.
  std::string lxc_path;
  bool keep = false;     // leave the containers and the allocation directory
  bool verbose = false;  // show every plugin log line, not only info and above
};

// Returns 0 when every step succeeded, 1 otherwise.
int RunDemo(const DemoOptions& options, std::ostream& out);

}  // namespace testhost
