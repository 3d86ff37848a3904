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

// One demo run: its steps in their order and what they share. The session
// owns what the run makes, and its destructor is the one place that undoes
// it, however the run ends: a started task that its own steps did not get
// to the end of (a step threw) is stopped and destroyed, the task's streams
// are closed, the plugin is killed if it still runs, and then the container
// and the work directory are removed. Before the plugin has run there is
// nothing to keep, so the work directory goes silently; after it, --keep
// leaves both in place and names them. Used on one thread.
class DemoSession {
 public:
  DemoSession(const DemoOptions& options, Report& report) : options_(options), report_(report) {}
  ~DemoSession();
  DemoSession(const DemoSession&) = delete;
  DemoSession& operator=(const DemoSession&) = delete;

  // Runs the steps. False when one that the others need failed before the
  // plugin ran (reading the task or the plugin's configuration, making the
  // work directory, the launch); the others then did not run. Every later
  // failure is reported and the run goes on.
  bool Run();

 private:
  bool ReadTask();
  bool PrepareWorkDirectory();
  bool LaunchPlugin();
  void ReportHandshake();
  void CheckServices();
  void DescribePlugin();
  void ConfigurePlugin();
  void ReadCapabilities();
  void TakeFingerprint();
  void StartTask();
  void WatchStartEvents();
  void InspectTask();
  void SampleStats();
  void RunCommand();
  void EchoToConsole();
  void SendSignal();
  void StopTask();
  void ReportWait();
  void DestroyTask();
  void ShutDownPlugin();
  void EndTaskLeftBehind();
  void RemoveLeftovers();

  const DemoOptions& options_;
  Report& report_;
  TaskDescription task_;
  std::string container_;
  std::string work_;  // empty until made
  nlohmann::json plugin_config_ = nlohmann::json::object();
  std::string lxc_path_;
  std::unique_ptr<PluginHost> host_;
  bool launched_ = false;  // the plugin ran (also once the destructor has let host_ go)
  std::optional<RpcResult<driverpb::TaskConfigSchemaResponse>> task_schema_;
  std::unique_ptr<TaskEventWatcher> events_;
  std::unique_ptr<LogCollector> logs_;
  std::string task_id_;
  bool started_ = false;
  bool task_ended_ = false;  // the end-of-task steps have run
  // Like the real host, the demo waits for the task's end from the moment
  // it runs.
  std::thread waiter_;
  std::optional<RpcResult<driverpb::WaitTaskResponse>> wait_result_;
};

bool DemoSession::Run() {
  if (!ReadTask() || !PrepareWorkDirectory() || !LaunchPlugin()) return false;
  ReportHandshake();
  CheckServices();
  DescribePlugin();
  ConfigurePlugin();
  ReadCapabilities();
  TakeFingerprint();
  StartTask();
  if (started_) {
    WatchStartEvents();
    waiter_ = std::thread(
        [this] { wait_result_ = host_->client().WaitTask(task_id_, std::chrono::seconds(600)); });
    InspectTask();
    SampleStats();
    RunCommand();
    EchoToConsole();
    SendSignal();
    StopTask();
    waiter_.join();
    ReportWait();
    InspectTask();
    DestroyTask();
    task_ended_ = true;
  }
  ShutDownPlugin();
  return true;
}

bool DemoSession::ReadTask() {
  if (!options_.task_file.empty()) {
    common::Result<TaskDescription> loaded = LoadTaskDescription(options_.task_file);
    if (!loaded.ok()) {
      report_.Fail("read task", loaded.error().message());
      return false;
    }
    task_ = *loaded;
  } else {
    task_.name = options_.task_name;
    task_.config["template"] = "busybox";
  }
  if (!options_.template_name.empty()) task_.config["template"] = options_.template_name;
  if (task_.alloc_id.empty()) task_.alloc_id = NewUniqueId("demo");
  container_ = ContainerName(task_.name, task_.alloc_id);
  report_.Ok("read task", common::StringPrintf("%s (allocation %s)", task_.name.c_str(),
                                               task_.alloc_id.c_str()));
  return true;
}

// The work directory (the plugin's TMPDIR, the allocation's directory and,
// unless configured otherwise, the containers) and the plugin's
// configuration.
bool DemoSession::PrepareWorkDirectory() {
  work_ = MakeTempDir();
  if (work_.empty()) {
    report_.Fail("make work directory", "mkdtemp failed");
    return false;
  }
  if (!options_.plugin_config_file.empty()) {
    std::ifstream in(options_.plugin_config_file);
    if (in.is_open()) plugin_config_ = nlohmann::json::parse(in, nullptr, false);
    if (!in.is_open() || plugin_config_.is_discarded() || !plugin_config_.is_object()) {
      report_.Fail("read plugin configuration",
                   options_.plugin_config_file + " does not hold a JSON object");
      return false;
    }
  }
  if (!options_.lxc_path.empty()) plugin_config_["lxc_path"] = options_.lxc_path;
  if (!plugin_config_.contains("lxc_path")) plugin_config_["lxc_path"] = work_ + "/lxc";
  if (!plugin_config_["lxc_path"].is_string()) {
    report_.Fail("read plugin configuration", "lxc_path must be a string");
    return false;
  }
  lxc_path_ = plugin_config_["lxc_path"].get<std::string>();
  std::error_code ec;
  fs::create_directories(work_ + "/tmp", ec);
  fs::create_directories(lxc_path_, ec);
  return true;
}

bool DemoSession::LaunchPlugin() {
  LaunchOptions launch = DefaultLaunchOptions(options_.plugin);
  launch.mtls = options_.mtls;
  launch.env["TMPDIR"] = work_ + "/tmp";
  launch.on_stderr_line = [&report = report_, verbose = options_.verbose](const LogLine& l) {
    if (verbose || !l.structured || (l.level != "trace" && l.level != "debug")) report.Plugin(l);
  };
  common::Result<std::unique_ptr<PluginHost>> launched = PluginHost::Launch(launch);
  if (!launched.ok()) {
    report_.Fail("launch", launched.error().message());
    return false;
  }
  host_ = std::move(*launched);
  launched_ = true;
  report_.Ok("launch", common::StringPrintf("pid %d", static_cast<int>(host_->process().pid())));
  return true;
}

void DemoSession::ReportHandshake() {
  const Handshake& hs = host_->handshake();
  report_.Ok("handshake", common::Quote(host_->handshake_line()));
  report_.Detail(common::StringPrintf(
      "core version %d, protocol version %d, network %s, address %s, transport %s, %s",
      hs.core_version, hs.app_version, hs.network.c_str(), hs.address.c_str(), hs.protocol.c_str(),
      hs.tls() ? common::StringPrintf("server certificate %zu bytes (mutual TLS)",
                                      hs.server_cert_der.size())
                     .c_str()
               : "no certificate (plain)"));
  if (!hs.tls()) return;
  common::Result<CertificateInfo> info = InspectCertificate(hs.server_cert_der);
  if (info.ok()) {
    report_.Detail(common::StringPrintf("server certificate for %s, key %s %s, CA %s",
                                        info->subject_common_name.c_str(), info->key_type.c_str(),
                                        info->key_curve.c_str(), info->is_ca ? "yes" : "no"));
  }
}

void DemoSession::CheckServices() {
  report_.Check("health", host_->CheckHealth(), "\"plugin\" is SERVING");
  report_.Check("broker", host_->OpenBroker(), "stream open");
}

// The plugin's identity and the schema of its configuration.
void DemoSession::DescribePlugin() {
  PluginClient& client = host_->client();
  auto info = client.PluginInfo();
  if (info.ok()) {
    std::string versions;
    for (const auto& v : info.reply.plugin_api_versions())
      versions += (versions.empty() ? "" : ",") + v;
    report_.Ok("PluginInfo",
               common::StringPrintf("type %s, name %s, version %s, API versions [%s]",
                                    basepb::PluginType_Name(info.reply.type()).c_str(),
                                    info.reply.name().c_str(), info.reply.plugin_version().c_str(),
                                    versions.c_str()));
  } else {
    report_.Fail("PluginInfo", StatusText(info.status));
  }

  auto schema = client.ConfigSchema();
  if (schema.ok()) {
    report_.Ok("ConfigSchema");
    DescribeSchema(report_, schema.reply.spec());
  } else {
    report_.Fail("ConfigSchema", StatusText(schema.status));
  }
}

// The configuration sent with the schema's defaults, and the schema of a
// task's configuration.
void DemoSession::ConfigurePlugin() {
  ConfigMap applied;
  report_.Check("SetConfig", host_->Configure(plugin_config_, &applied), "");
  report_.Detail("sent " + ConfigToString(applied));

  task_schema_ = host_->client().TaskConfigSchema();
  if (task_schema_->ok()) {
    report_.Ok("TaskConfigSchema");
    DescribeSchema(report_, task_schema_->reply.spec());
  } else {
    report_.Fail("TaskConfigSchema", StatusText(task_schema_->status));
  }
}

void DemoSession::ReadCapabilities() {
  auto caps = host_->client().Capabilities();
  if (caps.ok()) {
    const auto& c = caps.reply.capabilities();
    report_.Ok("Capabilities",
               common::StringPrintf(
                   "send signals %s, exec %s, filesystem isolation %s",
                   c.send_signals() ? "yes" : "no", c.exec() ? "yes" : "no",
                   driverpb::DriverCapabilities::FSIsolation_Name(c.fs_isolation()).c_str()));
  } else {
    report_.Fail("Capabilities", StatusText(caps.status));
  }
}

// The first fingerprint; the stream is closed after it.
void DemoSession::TakeFingerprint() {
  auto fp = host_->client().Fingerprint();
  driverpb::FingerprintResponse first;
  if (fp->Next(&first)) {
    report_.Ok("Fingerprint",
               common::StringPrintf(
                   "health %s (%s)",
                   driverpb::FingerprintResponse::HealthState_Name(first.health()).c_str(),
                   first.health_description().c_str()));
    std::map<std::string, std::string> attrs;
    for (const auto& [k, v] : first.attributes()) attrs[k] = AttributeText(v);
    for (const auto& [k, v] : attrs) report_.Detail(k + " = " + v);
    if (first.health() != driverpb::FingerprintResponse::HEALTHY) {
      report_.Fail("Fingerprint", "the driver is not healthy on this node");
    }
  } else {
    report_.Fail("Fingerprint", "stream ended: " + StatusText(fp->Finish()));
  }
  fp->Cancel();
}

// Opens the task's event stream and its log pipes (read as the agent's log
// collector reads them), then starts the task.
void DemoSession::StartTask() {
  PluginClient& client = host_->client();
  task_id_ = task_.alloc_id + "/" + task_.name + "/" + NewUniqueId("t");
  events_ = TaskEventWatcher::Open(client, [this](const driverpb::DriverTaskEvent& e) {
    if (e.task_id() == task_id_) report_.Detail("event: " + e.message());
  });
  report_.Check("TaskEvents", events_->WaitRegistered(std::chrono::seconds(30)), "stream open");
  if (!task_schema_->ok()) {
    report_.Skip("StartTask", "no task schema");
    return;
  }
  common::Result<std::string> driver_config =
      EncodeWithSchema(task_schema_->reply.spec(), task_.config);
  common::Result<AllocDir> dir = AllocDir::Create(work_ + "/allocs", task_.alloc_id, task_.name);
  if (!driver_config.ok()) {
    report_.Fail("StartTask", "task configuration: " + driver_config.error().message());
    return;
  }
  if (!dir.ok()) {
    report_.Fail("StartTask", dir.error().message());
    return;
  }
  auto collector = LogCollector::Create(dir->StdoutFifo(), dir->StderrFifo());
  if (collector.ok()) {
    logs_ = std::move(*collector);
    report_.Ok("log pipes", dir->StdoutFifo() + " and " + dir->StderrFifo());
  } else {
    report_.Fail("log pipes", collector.error().message());
  }
  auto start = client.StartTask(BuildTaskConfig(task_, task_id_, *dir, *driver_config));
  if (!start.ok()) {
    report_.Fail("StartTask", StatusText(start.status));
    return;
  }
  started_ = true;
  report_.Ok("StartTask", common::StringPrintf("task %s in container %s, handle version %d, driver "
                                               "state %zu bytes",
                                               task_id_.c_str(), container_.c_str(),
                                               start.reply.handle().version(),
                                               start.reply.handle().driver_state().size()));
}

void DemoSession::WatchStartEvents() {
  if (events_->WaitForEvents(task_id_, 4, std::chrono::seconds(30))) {
    report_.Ok("start events", "4 steps reported");
  } else {
    report_.Fail("start events",
                 common::StringPrintf("%zu of 4 arrived", events_->Events(task_id_).size()));
  }
}

void DemoSession::InspectTask() {
  auto inspect = host_->client().InspectTask(task_id_);
  if (inspect.ok()) {
    report_.Ok("InspectTask", StatusLine(inspect.reply));
  } else {
    report_.Fail("InspectTask", StatusText(inspect.status));
  }
}

void DemoSession::SampleStats() {
  if (options_.stats_samples <= 0) return;
  auto stats = host_->client().TaskStats(task_id_, std::chrono::seconds(1));
  int got = 0;
  driverpb::TaskStatsResponse sample;
  while (got < options_.stats_samples && stats->Next(&sample)) {
    ++got;
    report_.Detail(common::StringPrintf("sample %d ", got) + StatsLine(sample.stats()));
  }
  stats->Cancel();
  if (got == options_.stats_samples) {
    report_.Ok("TaskStats", common::StringPrintf("%d samples", got));
  } else {
    report_.Fail("TaskStats", common::StringPrintf("stream ended after %d samples: %s", got,
                                                   StatusText(stats->Finish()).c_str()));
  }
}

void DemoSession::RunCommand() {
  if (options_.exec_command.empty()) return;
  std::string line;
  for (const std::string& word : options_.exec_command) line += (line.empty() ? "" : " ") + word;
  auto exec = host_->client().ExecTask(task_id_, options_.exec_command, std::chrono::seconds(30));
  if (!exec.ok()) {
    report_.Fail("ExecTask", line + ": " + StatusText(exec.status));
    return;
  }
  const auto& r = exec.reply.result();
  report_.Ok("ExecTask", common::StringPrintf("%s: exit code %d, signal %d", line.c_str(),
                                              r.exit_code(), r.signal()));
  for (const auto& [name, text] :
       {std::pair{"stdout", exec.reply.stdout()}, std::pair{"stderr", exec.reply.stderr()}}) {
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) report_.Detail(std::string(name) + ": " + l);
  }
}

// A line on the container's console reaches the task's stdout log.
void DemoSession::EchoToConsole() {
  if (!logs_) return;
  const std::string line = "hello from the console of " + container_;
  auto exec = host_->client().ExecTask(task_id_, {"sh", "-c", "echo '" + line + "' > /dev/console"},
                                       std::chrono::seconds(30));
  if (!exec.ok()) {
    report_.Fail("console", StatusText(exec.status));
  } else if (logs_->WaitForStdout(line + "\n", std::chrono::seconds(30))) {
    report_.Ok("console", common::Quote(line) + " arrived in the task's stdout log");
  } else {
    report_.Fail("console", "the line did not arrive in the task's stdout log");
  }
}

void DemoSession::SendSignal() {
  if (options_.signal.empty()) return;
  auto signal = host_->client().SignalTask(task_id_, options_.signal);
  if (signal.ok()) {
    report_.Ok("SignalTask", options_.signal);
  } else {
    report_.Fail("SignalTask", options_.signal + ": " + StatusText(signal.status));
  }
}

// busybox's init ignores the halt request, so the grace period runs out and
// the driver stops the container outright.
void DemoSession::StopTask() {
  auto stop =
      host_->client().StopTask(task_id_, std::chrono::seconds(options_.stop_timeout_seconds), "");
  if (stop.ok()) {
    report_.Ok("StopTask",
               common::StringPrintf("grace period %d s", options_.stop_timeout_seconds));
  } else {
    report_.Fail("StopTask", StatusText(stop.status));
  }
}

void DemoSession::ReportWait() {
  if (wait_result_ && wait_result_->ok() && wait_result_->reply.err().empty()) {
    const auto& r = wait_result_->reply.result();
    // How the task's init really ended, as its container's monitor saw it.
    const std::string how = r.signal() != 0
                                ? common::StringPrintf("killed by signal %d", r.signal())
                                : common::StringPrintf("exited with status %d", r.exit_code());
    report_.Ok("WaitTask",
               common::StringPrintf("init %s: exit code %d, signal %d, OOM killed %s", how.c_str(),
                                    r.exit_code(), r.signal(), r.oom_killed() ? "yes" : "no"));
  } else if (wait_result_ && wait_result_->ok()) {
    report_.Fail("WaitTask", wait_result_->reply.err());
  } else {
    report_.Fail("WaitTask", wait_result_ ? StatusText(wait_result_->status) : "no answer");
  }
}

void DemoSession::DestroyTask() {
  auto destroy = host_->client().DestroyTask(task_id_, false);
  if (destroy.ok()) {
    report_.Ok("DestroyTask", task_id_);
  } else {
    report_.Fail("DestroyTask", StatusText(destroy.status));
  }
}

// Asks the plugin to stop and checks how it ended: its exit, its log lines
// (a line longer than the agent reads would have stopped its reading of the
// plugin's stderr) and its socket.
void DemoSession::ShutDownPlugin() {
  common::Result<ExitStatus> exit = host_->Shutdown();
  if (exit.ok()) {
    report_.Ok("Shutdown", "controller asked the plugin to stop");
    if (exit->Success()) {
      report_.Ok("exit", exit->ToString());
    } else {
      report_.Fail("exit", exit->ToString());
    }
  } else {
    report_.Fail("Shutdown", exit.error().message());
  }
  host_->process().WaitOutputClosed(std::chrono::seconds(10));
  report_.Check("plugin log", host_->process().StderrFailure(),
                common::StringPrintf("%zu lines, none over %zu bytes",
                                     host_->process().StderrLines().size(), kMaxLogLineBytes));
  const std::string& socket = host_->handshake().address;
  if (host_->SocketGone()) {
    report_.Ok("socket", socket + " is gone");
  } else {
    report_.Fail("socket", socket + " still exists");
  }
}

DemoSession::~DemoSession() {
  if (started_ && !task_ended_) EndTaskLeftBehind();
  events_.reset();
  logs_.reset();
  if (host_) {
    // Also ends a WaitTask call still open: its connection goes.
    host_->process().Kill();
    if (waiter_.joinable()) waiter_.join();
    host_.reset();
  }
  RemoveLeftovers();
}

// Stops and destroys the task when the run broke off before its own steps
// did; what fails here is left to the container's removal.
void DemoSession::EndTaskLeftBehind() {
  PluginClient& client = host_->client();
  (void)client.StopTask(task_id_, std::chrono::seconds(0), "SIGKILL");
  (void)client.DestroyTask(task_id_, true);
}

void DemoSession::RemoveLeftovers() {
  if (work_.empty()) return;
  std::error_code ec;
  if (!launched_) {
    fs::remove_all(work_, ec);
    return;
  }
  if (options_.keep) {
    report_.Detail("kept container " + container_ + " under " + lxc_path_ + " and " + work_);
    return;
  }
  bool clean = true;
  if (started_ || fs::exists(fs::path(lxc_path_) / container_, ec)) {
    clean =
        report_.Check("cleanup", RemoveContainer(lxc_path_, container_), "container " + container_);
  }
  if (clean) {
    fs::remove_all(work_, ec);
  } else {
    report_.Detail("left " + work_ + " in place");
  }
}

}  // namespace

int RunDemo(const DemoOptions& options, std::ostream& out) {
  Report report(out);
  bool ran = false;
  {
    DemoSession session(options, report);
    ran = session.Run();
  }  // the session's cleanup has reported by now
  if (!ran) return 1;
  out << (report.failed() ? "demo FAILED" : "demo passed") << std::endl;
  return report.failed() ? 1 : 0;
}

}  // namespace testhost
