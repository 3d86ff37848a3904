/*
 * Drives one plugin process through a scripted session and prints a line for each step. Setup
 * reads the task and the plugin configuration and makes a private work directory; a failure there
 * ends the run. After the launch, failures are only recorded, so that shutdown and cleanup still
 * happen. Replies feed later steps: the task schema encodes the task's options, and the task ID
 * ties events and calls together. The log and event callbacks write to the same Report, so it is
 * created first and outlives them.
 */
#include "testhost/demo.h"

#include <google/protobuf/util/time_util.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "testhost/containers.h"
#include "testhost/events.h"
#include "testhost/host.h"
#include "testhost/logs.h"
#include "testhost/schema.h"
#include "testhost/task.h"

namespace testhost {

namespace {

namespace fs = std::filesystem;
using google::protobuf::util::TimeUtil;

// Step lines, written whole even while the plugin's log lines arrive.
class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}

  void Ok(const std::string& step, const std::string& detail = "") {
    Line("ok    " + step + (detail.empty() ? "" : ": " + detail));
  }
  // An Error that tests true is a failure. The result lets the cleanup in RunDemo decide whether
  // the work directory may go.
  bool Check(const std::string& step, const common::Error& err, const std::string& detail = "") {
    if (err) {
      Fail(step, err.message());
      return false;
    }
    Ok(step, detail);
    return true;
  }
  // Nothing resets failed_, so one failed step makes the whole run return 1, whatever succeeds
  // after it.
  void Fail(const std::string& step, const std::string& why) {
    failed_ = true;
    Line("FAIL  " + step + ": " + why);
  }
  void Skip(const std::string& step, const std::string& why) { Line("skip  " + step + ": " + why); }
  void Detail(const std::string& text) { Line("        " + text); }
  void Plugin(const LogLine& l) { Line("        [plugin] " + FormatLogLine(l)); }
  bool failed() const { return failed_; }

 private:
  void Line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    out_ << text << std::endl;
  }
  std::ostream& out_;
  std::mutex mu_;
  // Not guarded by mu_: Fail runs on RunDemo's own thread alone, while the log and event callbacks
  // use Plugin and Detail.
  bool failed_ = false;
};

// Strings are quoted, which tells an empty one from an attribute with no value, printed as
// (empty). The unit follows the text: the integer 512 with unit MiB gives 512 MiB.
std::string AttributeText(const corvane::tarvo::plugins::shared::structs::Attribute& a) {
  std::string v;
  switch (a.value_case()) {
    case corvane::tarvo::plugins::shared::structs::Attribute::kBoolVal:
      v = a.bool_val() ? "true" : "false";
      break;
    case corvane::tarvo::plugins::shared::structs::Attribute::kStringVal:
      v = common::Quote(a.string_val());
      break;
    case corvane::tarvo::plugins::shared::structs::Attribute::kIntVal:
      v = std::to_string(a.int_val());
      break;
    case corvane::tarvo::plugins::shared::structs::Attribute::kFloatVal:
      v = std::to_string(a.float_val());
      break;
    default:
      v = "(empty)";
  }
  if (!a.unit().empty()) v += " " + a.unit();
  return v;
}

// One line per attribute of an Object schema: name, type, required, default.
void DescribeSchema(Report& report, const SpecProto& spec) {
  if (!spec.has_object()) {
    report.Detail("(not an object schema)");
    return;
  }
  std::map<std::string, std::string> lines;  // sorted by name
  for (const auto& [key, node] : spec.object().attributes()) {
    // A node with a default wraps the real attribute: type and required flag come from its
    // primary, the default text from its literal. A node n of type number with literal 2 prints as
    // "n: number default 2".
    const SpecProto* attr = &node;
    std::string dflt;
    if (node.has_default_()) {
      attr = &node.default_().primary();
      dflt = " default " + node.default_().default_().literal().value();
    }
    std::string line = key + ": " + attr->attr().type();
    if (attr->attr().required()) line += " required";
    lines[key] = line + dflt;
  }
  for (const auto& [k, line] : lines) report.Detail(line);
}

std::string MakeTempDir() {
  const char* tmp = getenv("TMPDIR");
  // mkdtemp writes the chosen name over the X's, so it needs a mutable buffer, and templ then
  // holds the real path. An empty result tells the caller that no directory was made.
  std::string templ =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarvo-demo-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) return "";
  return templ;
}

std::string StatsLine(const driverpb::TaskStats& s) {
  const auto& u = s.agg_resource_usage();
  return common::StringPrintf(
      "at %s: memory rss %llu cache %llu max usage %llu kernel %llu; cpu %.2f%% (user %.2f, "
      "system %.2f); measured memory fields %d, cpu fields %d",
      TimeUtil::ToString(s.timestamp()).c_str(), static_cast<unsigned long long>(u.memory().rss()),
      static_cast<unsigned long long>(u.memory().cache()),
      static_cast<unsigned long long>(u.memory().max_usage()),
      static_cast<unsigned long long>(u.memory().kernel_usage()), u.cpu().percent(),
      u.cpu().user_mode(), u.cpu().system_mode(), u.memory().measured_fields_size(),
      u.cpu().measured_fields_size());
}

std::string StatusLine(const driverpb::InspectTaskResponse& r) {
  const auto& t = r.task();
  std::string pid;
  auto it = r.driver().attributes().find("pid");
  if (it != r.driver().attributes().end()) pid = it->second;
  return common::StringPrintf("state %s, started %s, completed %s, exit code %d, signal %d, pid %s",
                              driverpb::TaskState_Name(t.state()).c_str(),
                              TimeUtil::ToString(t.started_at()).c_str(),
                              TimeUtil::ToString(t.completed_at()).c_str(), t.result().exit_code(),
                              t.result().signal(), pid.c_str());
}

}  // namespace

// Once the launch has succeeded there is no return before the end, because an early one would skip
// the Shutdown and the container removal below.
int RunDemo(const DemoOptions& options, std::ostream& out) {
  Report report(out);

  common::Result<TaskDescription> task = TaskDescription{};
  if (!options.task_file.empty()) {
    task = LoadTaskDescription(options.task_file);
    if (!task.ok()) {
      report.Fail("read task", task.error().message());
      return 1;
    }
  } else {
    task->name = options.task_name;
    task->config["template"] = "busybox";
  }
  if (!options.template_name.empty()) task->config["template"] = options.template_name;
  if (task->alloc_id.empty()) task->alloc_id = NewUniqueId("demo");
  report.Ok("read task",
            common::StringPrintf("%s (allocation %s)", task->name.c_str(), task->alloc_id.c_str()));

  std::error_code ec;
  std::string work = MakeTempDir();
  if (work.empty()) {
    report.Fail("make work directory", "mkdtemp failed");
    return 1;
  }
  nlohmann::json plugin_config = nlohmann::json::object();
  if (!options.plugin_config_file.empty()) {
    std::ifstream in(options.plugin_config_file);
    // The false argument makes bad JSON come back as a discarded value where parse would otherwise
    // throw. A file that does not open leaves the empty object in place, so is_open is tested
    // again below.
    if (in.is_open()) plugin_config = nlohmann::json::parse(in, nullptr, false);
    if (!in.is_open() || plugin_config.is_discarded() || !plugin_config.is_object()) {
      report.Fail("read plugin configuration",
                  options.plugin_config_file + " does not hold a JSON object");
      fs::remove_all(work, ec);
      return 1;
    }
  }
  if (!options.lxc_path.empty()) plugin_config["lxc_path"] = options.lxc_path;
  if (!plugin_config.contains("lxc_path")) plugin_config["lxc_path"] = work + "/lxc";
  // get<std::string>() below throws on other JSON types, so a number or null is turned away here.
  if (!plugin_config["lxc_path"].is_string()) {
    report.Fail("read plugin configuration", "lxc_path must be a string");
    fs::remove_all(work, ec);
    return 1;
  }
  std::string plugin_tmp = work + "/tmp";
  std::string lxc_path = plugin_config["lxc_path"].get<std::string>();
  fs::create_directories(plugin_tmp, ec);
  fs::create_directories(lxc_path, ec);

  LaunchOptions launch = DefaultLaunchOptions(options.plugin);
  launch.mtls = options.mtls;
  launch.env["TMPDIR"] = plugin_tmp;
  // Holds report by reference, so report is declared before the host. Unstructured lines always
  // pass; a structured one is held back only when its level is trace or debug and verbose is off.
  launch.on_stderr_line = [&report, verbose = options.verbose](const LogLine& l) {
    if (verbose || !l.structured || (l.level != "trace" && l.level != "debug")) report.Plugin(l);
  };

  common::Result<std::unique_ptr<PluginHost>> launched = PluginHost::Launch(launch);
  if (!launched.ok()) {
    report.Fail("launch", launched.error().message());
    fs::remove_all(work, ec);
    return 1;
  }
  PluginHost& host = **launched;
  const Handshake& hs = host.handshake();
  report.Ok("launch", common::StringPrintf("pid %d", static_cast<int>(host.process().pid())));
  report.Ok("handshake", common::Quote(host.handshake_line()));
  // The string behind c_str() is a temporary, but it lives until the whole statement ends, so the
  // pointer is still valid when the outer call formats it.
  report.Detail(common::StringPrintf(
      "core version %d, protocol version %d, network %s, address %s, transport %s, %s",
      hs.core_version, hs.app_version, hs.network.c_str(), hs.address.c_str(), hs.protocol.c_str(),
      hs.tls() ? common::StringPrintf("server certificate %zu bytes (mutual TLS)",
                                      hs.server_cert_der.size())
                     .c_str()
               : "no certificate (plain)"));
  if (hs.tls()) {
    common::Result<CertificateInfo> info = InspectCertificate(hs.server_cert_der);
    if (info.ok()) {
      report.Detail(common::StringPrintf("server certificate for %s, key %s %s, CA %s",
                                         info->subject_common_name.c_str(), info->key_type.c_str(),
                                         info->key_curve.c_str(), info->is_ca ? "yes" : "no"));
    }
  }

  PluginClient& client = host.client();
  report.Check("health", host.CheckHealth(), "\"plugin\" is SERVING");
  report.Check("broker", host.OpenBroker(), "stream open");

  auto info = client.PluginInfo();
  if (info.ok()) {
    std::string versions;
    for (const auto& v : info.reply.plugin_api_versions())
      versions += (versions.empty() ? "" : ",") + v;
    report.Ok("PluginInfo",
              common::StringPrintf("type %s, name %s, version %s, API versions [%s]",
                                   basepb::PluginType_Name(info.reply.type()).c_str(),
                                   info.reply.name().c_str(), info.reply.plugin_version().c_str(),
                                   versions.c_str()));
  } else {
    report.Fail("PluginInfo", StatusText(info.status));
  }

  auto schema = client.ConfigSchema();
  if (schema.ok()) {
    report.Ok("ConfigSchema");
    DescribeSchema(report, schema.reply.spec());
  } else {
    report.Fail("ConfigSchema", StatusText(schema.status));
  }

  ConfigMap applied;
  report.Check("SetConfig", host.Configure(plugin_config, &applied), "");
  report.Detail("sent " + ConfigToString(applied));

  auto task_schema = client.TaskConfigSchema();
  if (task_schema.ok()) {
    report.Ok("TaskConfigSchema");
    DescribeSchema(report, task_schema.reply.spec());
  } else {
    report.Fail("TaskConfigSchema", StatusText(task_schema.status));
  }

  auto caps = client.Capabilities();
  if (caps.ok()) {
    const auto& c = caps.reply.capabilities();
    report.Ok("Capabilities",
              common::StringPrintf(
                  "send signals %s, exec %s, filesystem isolation %s",
                  c.send_signals() ? "yes" : "no", c.exec() ? "yes" : "no",
                  driverpb::DriverCapabilities::FSIsolation_Name(c.fs_isolation()).c_str()));
  } else {
    report.Fail("Capabilities", StatusText(caps.status));
  }

  {
    // A stream, of which the session takes just the first message; it is cancelled before the task
    // begins.
    auto fp = client.Fingerprint();
    driverpb::FingerprintResponse first;
    if (fp->Next(&first)) {
      report.Ok("Fingerprint",
                common::StringPrintf(
                    "health %s (%s)",
                    driverpb::FingerprintResponse::HealthState_Name(first.health()).c_str(),
                    first.health_description().c_str()));
      std::map<std::string, std::string> attrs;
      for (const auto& [k, v] : first.attributes()) attrs[k] = AttributeText(v);
      for (const auto& [k, v] : attrs) report.Detail(k + " = " + v);
      if (first.health() != driverpb::FingerprintResponse::HEALTHY) {
        report.Fail("Fingerprint", "the driver is not healthy on this node");
      }
    } else {
      report.Fail("Fingerprint", "stream ended: " + StatusText(fp->Finish()));
    }
    fp->Cancel();
  }

  // The task.
  std::string container = ContainerName(task->name, task->alloc_id);
  std::optional<AllocDir> alloc_dir;
  // The last part is new on each run, even when the file fixes the allocation ID. With allocation
  // a1 and task web, the ID is a1/web/ plus that part, and the container is web-a1.
  std::string task_id = task->alloc_id + "/" + task->name + "/" + NewUniqueId("t");
  bool started = false;
  // The task's events as they arrive, and its log pipes read as the
  // agent's log collector reads them.
  std::unique_ptr<TaskEventWatcher> events =
      TaskEventWatcher::Open(client, [&report, &task_id](const driverpb::DriverTaskEvent& e) {
        // Runs on the watcher's reader thread; report and task_id are declared earlier and so
        // outlive it. The filter drops the events of WaitRegistered's probe, which has an ID of
        // its own.
        if (e.task_id() == task_id) report.Detail("event: " + e.message());
      });
  // Comes before StartTask, since events sent before the stream is heard would be lost and the
  // wait for four start events would fall short.
  report.Check("TaskEvents", events->WaitRegistered(std::chrono::seconds(30)), "stream open");
  std::unique_ptr<LogCollector> logs;
  if (task_schema.ok()) {
    common::Result<std::string> driver_config =
        EncodeWithSchema(task_schema.reply.spec(), task->config);
    common::Result<AllocDir> dir = AllocDir::Create(work + "/allocs", task->alloc_id, task->name);
    if (!driver_config.ok()) {
      report.Fail("StartTask", "task configuration: " + driver_config.error().message());
    } else if (!dir.ok()) {
      report.Fail("StartTask", dir.error().message());
    } else {
      alloc_dir = *dir;
      // The pipes get their reader before the task starts, because opening a FIFO for writing
      // normally blocks until a reader has it open. Without a collector the start is still tried,
      // and only the console check is dropped.
      auto collector = LogCollector::Create(alloc_dir->StdoutFifo(), alloc_dir->StderrFifo());
      if (collector.ok()) {
        logs = std::move(*collector);
        report.Ok("log pipes", alloc_dir->StdoutFifo() + " and " + alloc_dir->StderrFifo());
      } else {
        report.Fail("log pipes", collector.error().message());
      }
      auto start = client.StartTask(BuildTaskConfig(*task, task_id, *alloc_dir, *driver_config));
      if (start.ok()) {
        started = true;
        report.Ok(
            "StartTask",
            common::StringPrintf("task %s in container %s, handle version %d, driver "
                                 "state %zu bytes",
                                 task_id.c_str(), container.c_str(), start.reply.handle().version(),
                                 start.reply.handle().driver_state().size()));
      } else {
        report.Fail("StartTask", StatusText(start.status));
      }
    }
  } else {
    report.Skip("StartTask", "no task schema");
  }

  if (started) {
    // At least four events with this ID must come within 30 seconds; more also pass. If the stream
    // ends first, the wait is cut short.
    if (events->WaitForEvents(task_id, 4, std::chrono::seconds(30))) {
      report.Ok("start events", "4 steps reported");
    } else {
      report.Fail("start events",
                  common::StringPrintf("%zu of 4 arrived", events->Events(task_id).size()));
    }
    // Like the real host, wait for the task's end from the moment it runs.
    std::optional<RpcResult<driverpb::WaitTaskResponse>> wait_result;
    // WaitTask blocks until the task ends, so it gets a thread while this one goes on using the
    // same client. wait_result needs no lock because it is read only after the join. Each path
    // from here has to reach that join: destroying a thread that is still joinable calls
    // std::terminate.
    std::thread waiter([&] { wait_result = client.WaitTask(task_id, std::chrono::seconds(600)); });

    auto inspect = client.InspectTask(task_id);
    if (inspect.ok()) {
      report.Ok("InspectTask", StatusLine(inspect.reply));
    } else {
      report.Fail("InspectTask", StatusText(inspect.status));
    }

    if (options.stats_samples > 0) {
      auto stats = client.TaskStats(task_id, std::chrono::seconds(1));
      int got = 0;
      driverpb::TaskStatsResponse sample;
      // The count is tested first, so with stats_samples 3 the loop ends after the third message
      // and does not wait for a fourth.
      while (got < options.stats_samples && stats->Next(&sample)) {
        ++got;
        report.Detail(common::StringPrintf("sample %d ", got) + StatsLine(sample.stats()));
      }
      stats->Cancel();
      if (got == options.stats_samples) {
        report.Ok("TaskStats", common::StringPrintf("%d samples", got));
      } else {
        report.Fail("TaskStats", common::StringPrintf("stream ended after %d samples: %s", got,
                                                      StatusText(stats->Finish()).c_str()));
      }
    }

    if (!options.exec_command.empty()) {
      std::string line;
      // Joined for display alone. ExecTask gets the separate words, so {"echo", "a b"} stays two
      // arguments though it prints as echo a b.
      for (const std::string& word : options.exec_command) line += (line.empty() ? "" : " ") + word;
      auto exec = client.ExecTask(task_id, options.exec_command, std::chrono::seconds(30));
      // Judges the call, not the command: one that ran and ended with exit code 1 is still
      // reported as ok, with its code shown.
      if (exec.ok()) {
        const auto& r = exec.reply.result();
        report.Ok("ExecTask", common::StringPrintf("%s: exit code %d, signal %d", line.c_str(),
                                                   r.exit_code(), r.signal()));
        for (const auto& [name, text] :
             {std::pair{"stdout", exec.reply.stdout()}, std::pair{"stderr", exec.reply.stderr()}}) {
          // Gives each output line its own prefix. Text without a final newline still yields its
          // last line, and empty text prints nothing.
          std::istringstream lines(text);
          for (std::string l; std::getline(lines, l);) report.Detail(std::string(name) + ": " + l);
        }
      } else {
        report.Fail("ExecTask", line + ": " + StatusText(exec.status));
      }
    }

    // A line on the container's console reaches the task's stdout log.
    if (logs) {
      const std::string line = "hello from the console of " + container;
      // The redirection to the console needs a shell, which ExecTask does not supply, hence sh -c.
      auto exec = client.ExecTask(task_id, {"sh", "-c", "echo '" + line + "' > /dev/console"},
                                  std::chrono::seconds(30));
      // A successful call does not show that the text reached the log, so that is waited for
      // separately. The newline in the awaited text makes sure the line arrived whole.
      if (!exec.ok()) {
        report.Fail("console", StatusText(exec.status));
      } else if (logs->WaitForStdout(line + "\n", std::chrono::seconds(30))) {
        report.Ok("console", common::Quote(line) + " arrived in the task's stdout log");
      } else {
        report.Fail("console", "the line did not arrive in the task's stdout log");
      }
    }

    if (!options.signal.empty()) {
      auto signal = client.SignalTask(task_id, options.signal);
      if (signal.ok()) {
        report.Ok("SignalTask", options.signal);
      } else {
        report.Fail("SignalTask", options.signal + ": " + StatusText(signal.status));
      }
    }

    // busybox's init ignores the halt request, so the grace period runs out
    // and the driver stops the container outright.
    auto stop = client.StopTask(task_id, std::chrono::seconds(options.stop_timeout_seconds), "");
    if (stop.ok()) {
      report.Ok("StopTask",
                common::StringPrintf("grace period %d s", options.stop_timeout_seconds));
    } else {
      report.Fail("StopTask", StatusText(stop.status));
    }

    // StopTask comes first because WaitTask answers when the task ends; joining earlier would
    // block here for as long as the task ran.
    waiter.join();
    if (wait_result && wait_result->ok() && wait_result->reply.err().empty()) {
      // A nonzero signal takes precedence over the exit code: signal 9 gives "killed by signal 9",
      // while signal 0 with exit code 3 gives "exited with status 3".
      const auto& r = wait_result->reply.result();
      // How the task's init really ended, as its container's monitor saw it.
      const std::string how = r.signal() != 0
                                  ? common::StringPrintf("killed by signal %d", r.signal())
                                  : common::StringPrintf("exited with status %d", r.exit_code());
      report.Ok("WaitTask",
                common::StringPrintf("init %s: exit code %d, signal %d, OOM killed %s", how.c_str(),
                                     r.exit_code(), r.signal(), r.oom_killed() ? "yes" : "no"));
    } else if (wait_result && wait_result->ok()) {
      report.Fail("WaitTask", wait_result->reply.err());
    } else {
      report.Fail("WaitTask", wait_result ? StatusText(wait_result->status) : "no answer");
    }

    auto after = client.InspectTask(task_id);
    if (after.ok()) {
      report.Ok("InspectTask", StatusLine(after.reply));
    } else {
      report.Fail("InspectTask", StatusText(after.status));
    }

    auto destroy = client.DestroyTask(task_id, false);
    if (destroy.ok()) {
      report.Ok("DestroyTask", task_id);
    } else {
      report.Fail("DestroyTask", StatusText(destroy.status));
    }
  }

  // Runs whether or not a task started. exit.ok() tells if the shutdown went through and
  // exit->Success() how the process ended, so a bad exit status fails "exit" but not "Shutdown".
  common::Result<ExitStatus> exit = host.Shutdown();
  if (exit.ok()) {
    report.Ok("Shutdown", "controller asked the plugin to stop");
    if (exit->Success()) {
      report.Ok("exit", exit->ToString());
    } else {
      report.Fail("exit", exit->ToString());
    }
  } else {
    report.Fail("Shutdown", exit.error().message());
  }
  // A log line longer than the agent reads would have stopped its reading
  // of the plugin's stderr.
  host.process().WaitOutputClosed(std::chrono::seconds(10));
  // Checked after the wait above, so that lines written while the plugin was exiting are counted
  // too.
  report.Check("plugin log", host.process().StderrFailure(),
               common::StringPrintf("%zu lines, none over %zu bytes",
                                    host.process().StderrLines().size(), kMaxLogLineBytes));
  if (host.SocketGone()) {
    report.Ok("socket", hs.address + " is gone");
  } else {
    report.Fail("socket", hs.address + " still exists");
  }

  if (options.keep) {
    report.Detail("kept container " + container + " under " + lxc_path + " and " + work);
  } else {
    bool clean = true;
    // A failed start may leave a container directory behind, so the disk is checked as well. After
    // DestroyTask the container may be gone already, which RemoveContainer counts as success.
    if (started || fs::exists(fs::path(lxc_path) / container, ec)) {
      clean =
          report.Check("cleanup", RemoveContainer(lxc_path, container), "container " + container);
    }
    // By default the containers live under work. Deleting it after a failed removal could pull the
    // files from under a running container, so the directory then stays.
    if (clean) {
      fs::remove_all(work, ec);
    } else {
      report.Detail("left " + work + " in place");
    }
  }
  out << (report.failed() ? "demo FAILED" : "demo passed") << std::endl;
  return report.failed() ? 1 : 0;
}

}  // namespace testhost
