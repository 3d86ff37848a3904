// What a running busybox task sees inside its container (its directories,
// mounts, volumes, devices and the node's network), recovery after the
// plugin process was killed outright, and the starts that are refused with
// their texts. Real containers through the real plugin binary; needs root,
// liblxc and the busybox template.
#include <fcntl.h>
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>
#include <lxc/lxccontainer.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "e2e/plugin_fixture.h"
#include "testhost/containers.h"
#include "testhost/schema.h"
#include "testhost/task.h"

extern char** environ;

namespace e2e {
namespace {

using namespace testhost;  // NOLINT: test of the whole host library

constexpr auto kContainerDeadline = std::chrono::seconds(300);

// Runs a program with the given arguments (no shell); its exit code, or -1.
int RunTool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a program with the given arguments (no shell) and stdin from
// /dev/null, without waiting; its pid, or -1.
pid_t SpawnTool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

bool Running(const std::string& lxc_path, const std::string& name) {
  lxc_container* c = lxc_container_new(name.c_str(), lxc_path.c_str());
  if (c == nullptr) return false;
  bool running = c->is_running(c);
  lxc_container_put(c);
  return running;
}

bool Defined(const std::string& lxc_path, const std::string& name) {
  lxc_container* c = lxc_container_new(name.c_str(), lxc_path.c_str());
  if (c == nullptr) return false;
  bool defined = c->is_defined(c);
  lxc_container_put(c);
  return defined;
}

// The container's device cgroup allow list, as liblxc reads it (the same
// read lxc-cgroup does).
std::string DevicesList(const std::string& lxc_path, const std::string& name) {
  lxc_container* c = lxc_container_new(name.c_str(), lxc_path.c_str());
  if (c == nullptr) return "";
  std::string out;
  char buf[16384] = {};
  int n = c->get_cgroup_item(c, "devices.list", buf, sizeof(buf) - 1);
  if (n > 0) out.assign(buf, std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1));
  lxc_container_put(c);
  return out;
}

// One cgroup item of the running container as liblxc reads it, trimmed.
std::string CgroupValue(const std::string& lxc_path, const std::string& name, const char* item) {
  lxc_container* c = lxc_container_new(name.c_str(), lxc_path.c_str());
  if (c == nullptr) return "";
  char buf[4096] = {};
  int n = c->get_cgroup_item(c, item, buf, sizeof(buf) - 1);
  lxc_container_put(c);
  std::string out(buf, n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1) : 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of one "Key:\tvalue" line of /proc/<pid>/status.
std::string StatusField(const std::string& pid, const std::string& key) {
  std::istringstream in(ReadText("/proc/" + pid + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) != 0) continue;
    std::string value = line.substr(key.size() + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    return value;
  }
  return "";
}

// A configuration item of the running container, asked of its monitor (the
// plugin sets the items in memory only, so the file does not have them).
std::string RunningConfigItem(const std::string& lxc_path, const std::string& name,
                              const char* key) {
  lxc_container* c = lxc_container_new(name.c_str(), lxc_path.c_str());
  if (c == nullptr) return "";
  std::string out;
  char* value = c->get_running_config_item(c, key);
  if (value != nullptr) {
    out = value;
    free(value);
  }
  lxc_container_put(c);
  return out;
}

std::string ReadLink(const std::string& path) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink(path, ec);
  return ec ? "error: " + ec.message() : target.string();
}

bool HasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l == line) return true;
  }
  return false;
}

class TaskInsideTest : public PluginFixture {
 protected:
  void SetUp() override {
    PluginFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "real containers need root";
    lxc_path_ = Scratch() + "/lxc";
    std::filesystem::create_directories(lxc_path_);
  }

  void TearDown() override {
    for (pid_t pid : helpers_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    // Containers first: they must go even when the test failed midway.
    for (const std::string& name : containers_) {
      common::Error err = RemoveContainer(lxc_path_, name);
      EXPECT_FALSE(err) << err.message();
    }
    PluginFixture::TearDown();
  }

  PluginHost* StartPlugin() {
    LaunchOptions o = Options();
    o.deadlines.container = kContainerDeadline;
    PluginHost* host = Launch(o);
    if (host == nullptr) return nullptr;
    EXPECT_FALSE(host->CheckHealth());
    EXPECT_FALSE(host->OpenBroker());
    common::Error err = host->Configure(nlohmann::json{{"lxc_path", lxc_path_}});
    EXPECT_FALSE(err) << err.message();
    return err ? nullptr : host;
  }

  static TaskDescription Busybox() {
    TaskDescription task;
    task.name = "busybox";
    task.job_name = "e2e";
    task.task_group_name = "e2e";
    task.alloc_id = NewUniqueId("e2e");
    task.config = {{"template", "busybox"}};
    return task;
  }

  // The StartTask message of task in a fresh allocation directory (kept in
  // *dir when given). The container is removed at the end of the test when
  // track is set.
  driverpb::TaskConfig NewTask(PluginHost* host, const TaskDescription& task,
                               AllocDir* dir = nullptr, bool track = true) {
    if (track) containers_.push_back(ContainerName(task.name, task.alloc_id));
    auto schema = host->client().TaskConfigSchema();
    EXPECT_TRUE(schema.ok()) << StatusText(schema.status);
    common::Result<std::string> bytes = EncodeWithSchema(schema.reply.spec(), task.config);
    EXPECT_TRUE(bytes.ok()) << bytes.error().message();
    common::Result<AllocDir> made =
        AllocDir::Create(Scratch() + "/allocs", task.alloc_id, task.name);
    EXPECT_TRUE(made.ok()) << made.error().message();
    if (!made.ok()) return driverpb::TaskConfig();
    if (dir != nullptr && made.ok()) *dir = *made;
    std::string id = task.alloc_id + "/" + NewUniqueId("t");
    return BuildTaskConfig(task, id, *made, bytes.ok() ? *bytes : "");
  }

  bool WaitForState(PluginHost* host, const std::string& id, driverpb::TaskState state) {
    return Eventually(
        [&] {
          auto r = host->client().InspectTask(id);
          return r.ok() && r.reply.task().state() == state;
        },
        std::chrono::seconds(180));
  }

  // Stops (outright: busybox ignores the halt request), waits for the end
  // and destroys the task.
  void StopAndDestroy(PluginHost* host, const std::string& id) {
    PluginClient& client = host->client();
    auto stop = client.StopTask(id, std::chrono::seconds(1), "");
    ASSERT_TRUE(stop.ok()) << StatusText(stop.status);
    auto wait = client.WaitTask(id, std::chrono::seconds(300));
    ASSERT_TRUE(wait.ok()) << StatusText(wait.status);
    EXPECT_EQ(wait.reply.err(), "");
    ASSERT_TRUE(WaitForState(host, id, driverpb::EXITED));
    auto destroy = client.DestroyTask(id, false);
    ASSERT_TRUE(destroy.ok()) << StatusText(destroy.status);
    EXPECT_EQ(client.InspectTask(id).message(), "task not found for given id");
  }

  std::string lxc_path_;
  std::vector<std::string> containers_;
  std::vector<pid_t> helpers_;  // background tools, killed at the end
};

TEST_F(TaskInsideTest, TaskDirsMountsVolumesAndDevicesAreInside) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  const std::string shared = Scratch() + "/shared";
  std::filesystem::create_directories(shared);
  std::ofstream(shared + "/from-host") << "host\n";
  // /dev/fuse where the node has it (not in busybox's own device list);
  // /dev/null otherwise.
  const std::string device = access("/dev/fuse", F_OK) == 0 ? "/dev/fuse" : "/dev/null";
  struct stat dev_st;
  ASSERT_EQ(stat(device.c_str(), &dev_st), 0);

  TaskDescription task = Busybox();
  task.mounts = {{"/mnt/shared", shared, true}};
  task.devices = {{device, device, "rwm"}};
  task.config["volumes"] = {"data:/srv/data"};
  AllocDir dir;
  driverpb::TaskConfig tc = NewTask(host, task, &dir);
  const std::string container = containers_.back();
  std::filesystem::create_directories(dir.TaskDir() + "/data");
  std::ofstream(dir.TaskDir() + "/data/from-volume") << "volume\n";

  auto start = host->client().StartTask(tc);
  ASSERT_TRUE(start.ok()) << StatusText(start.status) << host->process().StderrText();
  auto inspect = host->client().InspectTask(tc.id());
  ASSERT_TRUE(inspect.ok()) << StatusText(inspect.status);
  ASSERT_EQ(inspect.reply.task().state(), driverpb::RUNNING);
  const std::string pid = inspect.reply.driver().attributes().at("pid");
  ASSERT_GT(std::stoi(pid), 0);
  const std::string root = "/proc/" + pid + "/root";

  for (const char* inside :
       {"/local", "/alloc", "/secrets", "/mnt/shared/from-host", "/srv/data/from-volume"}) {
    EXPECT_TRUE(std::filesystem::exists(root + inside)) << inside;
  }
  // The mount is read-only inside.
  EXPECT_NE(access((root + "/mnt/shared/from-host").c_str(), W_OK), 0);
  struct stat inside_st;
  ASSERT_EQ(stat((root + device).c_str(), &inside_st), 0) << device;
  EXPECT_TRUE(S_ISCHR(inside_st.st_mode));
  EXPECT_EQ(inside_st.st_rdev, dev_st.st_rdev);

  // The node's network namespace.
  EXPECT_EQ(ReadLink("/proc/" + pid + "/ns/net"), ReadLink("/proc/self/ns/net"));

  const std::string allowed = "c " + std::to_string(major(dev_st.st_rdev)) + ":" +
                              std::to_string(minor(dev_st.st_rdev)) + " rwm";
  // The container runs with the allow rule. The busybox container denies
  // no device to begin with, so its cgroup may list the rule itself or
  // the allow-everything line that covers it; either way the device is open
  // to the container.
  std::string rules = RunningConfigItem(lxc_path_, container, "lxc.cgroup.devices.allow");
  EXPECT_TRUE(HasLine(rules, allowed)) << allowed << " not in:\n" << rules;
  std::string list = DevicesList(lxc_path_, container);
  EXPECT_TRUE(HasLine(list, allowed) || HasLine(list, "a *:* rwm"))
      << allowed << " not allowed by:\n"
      << list;

  StopAndDestroy(host, tc.id());
  EXPECT_FALSE(Defined(lxc_path_, container));
  // The volume's data is the task's and stays.
  EXPECT_TRUE(std::filesystem::exists(dir.TaskDir() + "/data/from-volume"));
}

TEST_F(TaskInsideTest, RecoveryAfterThePluginIsKilled) {
  PluginHost* first = StartPlugin();
  ASSERT_NE(first, nullptr);
  driverpb::TaskConfig tc = NewTask(first, Busybox());
  const std::string container = containers_.back();
  auto start = first->client().StartTask(tc);
  ASSERT_TRUE(start.ok()) << StatusText(start.status) << first->process().StderrText();
  const driverpb::TaskHandle handle = start.reply.handle();
  auto before = first->client().InspectTask(tc.id());
  ASSERT_TRUE(before.ok()) << StatusText(before.status);

  // No shutdown: the plugin dies at once, the container stays.
  common::Error err = first->process().Signal(SIGKILL);
  ASSERT_FALSE(err) << err.message();
  std::optional<ExitStatus> ended = first->process().Wait(std::chrono::seconds(60));
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(Running(lxc_path_, container));

  PluginHost* second = StartPlugin();
  ASSERT_NE(second, nullptr);
  PluginClient& client = second->client();
  driverpb::RecoverTaskRequest recover;
  recover.set_task_id(tc.id());
  *recover.mutable_handle() = handle;
  auto r = client.RecoverTask(recover);
  ASSERT_TRUE(r.ok()) << StatusText(r.status);

  auto inspect = client.InspectTask(tc.id());
  ASSERT_TRUE(inspect.ok()) << StatusText(inspect.status);
  EXPECT_EQ(inspect.reply.task().state(), driverpb::RUNNING);
  EXPECT_EQ(inspect.reply.task().started_at(), before.reply.task().started_at());
  lxc_container* c = lxc_container_new(container.c_str(), lxc_path_.c_str());
  ASSERT_NE(c, nullptr);
  const pid_t init_pid = c->init_pid(c);
  lxc_container_put(c);
  EXPECT_GT(init_pid, 0);
  EXPECT_EQ(inspect.reply.driver().attributes().at("pid"), std::to_string(init_pid));

  StopAndDestroy(second, tc.id());
  EXPECT_FALSE(Defined(lxc_path_, container));
}

TEST_F(TaskInsideTest, FailuresWithTheirTexts) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  const std::string regular = Scratch() + "/not-a-device";
  std::ofstream(regular) << "plain\n";
  std::string online_cpus = ReadText("/sys/devices/system/cpu/online");
  while (!online_cpus.empty() && online_cpus.back() == '\n') online_cpus.pop_back();

  struct Case {
    const char* label;
    std::function<void(TaskDescription*)> shape;
    std::string message;  // empty: filled from the container name below
    bool disable_volumes = false;
    bool predefine = false;
    std::string task_name;  // set in the message after the allocation is made
  };
  const std::vector<Case> cases = {
      {"already defined", [](TaskDescription*) {}, "", false, true, ""},
      {"absolute volume, volumes disabled",
       [](TaskDescription* t) { t->config["volumes"] = {"/srv/host-data:/srv/data"}; },
       "absolute bind-mount volume in config but volumes are disabled", true, false, ""},
      {"not a device node",
       [&](TaskDescription* t) {
         t->devices = {{"/dev/plain", regular, "rwm"}};
       },
       "not a device node", false, false, ""},
      {"rootfs template argument",
       [](TaskDescription* t) { t->config["template_args"] = {"--rootfs=/x"}; },
       "invalid template argument \"--rootfs=/x\": must not set the container's path, name, "
       "root file system or id mapping",
       false, false, ""},
      {"task name with a slash", [](TaskDescription*) {},
       "invalid task name \"a/b\": must not contain \"/\"", false, false, "a/b"},
      {"a CPU the node does not have", [](TaskDescription* t) { t->cpuset_cpus = "4095"; },
       "invalid cpuset_cpus \"4095\": CPU 4095 is not online (online: " + online_cpus + ")", false,
       false, ""},
      {"OOM adjustment out of range", [](TaskDescription* t) { t->oom_score_adj = 1001; },
       "invalid oom_score_adj 1001: must be within -1000..1000", false, false, ""},
      {"variable name with =",
       [](TaskDescription* t) {
         t->env = {{"A=B", "1"}};
       },
       "invalid environment variable name \"A=B\": must not contain \"=\"", false, false, ""},
      {"value with a line break",
       [](TaskDescription* t) {
         t->env = {{"X", "1\nlxc.x = y"}};
       },
       "invalid value of environment variable \"X\": must not contain a line break", false, false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.disable_volumes) {
      common::Error err =
          host->Configure(nlohmann::json{{"lxc_path", lxc_path_}, {"volumes_enabled", false}});
      ASSERT_FALSE(err) << err.message();
    }
    TaskDescription task = Busybox();
    c.shape(&task);
    const bool valid_name = c.task_name.empty();
    driverpb::TaskConfig tc = NewTask(host, task, nullptr, valid_name);
    if (!valid_name) tc.set_name(c.task_name);
    const std::string container = ContainerName(task.name, task.alloc_id);
    std::string message = c.message;
    if (c.predefine) {
      ASSERT_EQ(RunTool({"lxc-create", "-P", lxc_path_, "-t", "busybox", "-n", container}), 0);
      message =
          "unable to create container: container already defined: " + common::Quote(container);
    }
    auto start = host->client().StartTask(tc);
    EXPECT_EQ(start.code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(start.message(), message);
    EXPECT_EQ(host->client().InspectTask(tc.id()).message(), "task not found for given id");
    if (valid_name) {
      EXPECT_FALSE(Running(lxc_path_, container));
      // Only the container made beforehand is left; it is not the task's.
      EXPECT_EQ(Defined(lxc_path_, container), c.predefine);
    }
    if (c.disable_volumes) {
      common::Error err = host->Configure(nlohmann::json{{"lxc_path", lxc_path_}});
      ASSERT_FALSE(err) << err.message();
    }
  }
  EXPECT_FALSE(host->CheckHealth());
}

TEST_F(TaskInsideTest, BusyTaskShowsItsCpuLoad) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  driverpb::TaskConfig tc = NewTask(host, Busybox());
  const std::string container = containers_.back();
  auto start = host->client().StartTask(tc);
  ASSERT_TRUE(start.ok()) << StatusText(start.status) << host->process().StderrText();

  pid_t busy = SpawnTool({"lxc-attach", "-P", lxc_path_, "-n", container, "--", "/bin/sh", "-c",
                          "while :; do :; done"});
  ASSERT_GT(busy, 0);
  helpers_.push_back(busy);

  // One busy loop keeps one CPU near 100 percent; a loaded node gives it
  // less, hence the low bound.
  auto stats = host->client().TaskStats(tc.id(), std::chrono::seconds(1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  double highest = 0;
  while (highest <= 20 && std::chrono::steady_clock::now() < deadline) {
    driverpb::TaskStatsResponse s;
    ASSERT_TRUE(stats->Next(&s)) << StatusText(stats->Finish());
    highest = std::max(highest, s.stats().agg_resource_usage().cpu().percent());
  }
  stats->Cancel();
  EXPECT_GT(highest, 20.0);

  StopAndDestroy(host, tc.id());
  EXPECT_FALSE(Defined(lxc_path_, container));
}

// Each tty is a pseudo-terminal from the node's shared pool: the container
// gets only the one its init runs a getty on, besides its console.
TEST_F(TaskInsideTest, TheContainerHasOneTtyBesidesItsConsole) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  driverpb::TaskConfig tc = NewTask(host, Busybox());
  const std::string container = containers_.back();
  auto start = host->client().StartTask(tc);
  ASSERT_TRUE(start.ok()) << StatusText(start.status) << host->process().StderrText();

  EXPECT_EQ(RunningConfigItem(lxc_path_, container, "lxc.tty.max"), "1");
  struct Case {
    const char* device;
    int exitCode;  // of "test -c" inside the container
  } cases[] = {{"/dev/tty1", 0}, {"/dev/console", 0}, {"/dev/tty2", 1}, {"/dev/tty5", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(RunTool({"lxc-attach", "-P", lxc_path_, "-n", container, "--", "/bin/test", "-c",
                       c.device}),
              c.exitCode);
  }
  StopAndDestroy(host, tc.id());
}

// Two streams opened together on one busy task are sampled at nearly the
// same moments; each rates its own counters, so both report the load and
// neither a rate that one busy loop cannot reach.
TEST_F(TaskInsideTest, TwoStreamsOnOneBusyTaskBothShowItsLoad) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  driverpb::TaskConfig tc = NewTask(host, Busybox());
  const std::string container = containers_.back();
  auto start = host->client().StartTask(tc);
  ASSERT_TRUE(start.ok()) << StatusText(start.status) << host->process().StderrText();

  pid_t busy = SpawnTool({"lxc-attach", "-P", lxc_path_, "-n", container, "--", "/bin/sh", "-c",
                          "while :; do :; done"});
  ASSERT_GT(busy, 0);
  helpers_.push_back(busy);
  // The loop is running once the task's counters grow between two samples.
  auto probe = host->client().TaskStats(tc.id(), std::chrono::milliseconds(200));
  ASSERT_TRUE(Eventually(
      [&] {
        driverpb::TaskStatsResponse s;
        return probe->Next(&s) && s.stats().agg_resource_usage().cpu().percent() > 20;
      },
      std::chrono::seconds(60)));
  probe->Cancel();

  auto first = host->client().TaskStats(tc.id(), std::chrono::milliseconds(500));
  auto second = host->client().TaskStats(tc.id(), std::chrono::milliseconds(500));
  constexpr int kSamples = 10;
  for (auto* stream : {&first, &second}) {
    std::vector<double> seen;
    driverpb::TaskStatsResponse s;
    // The first sample of a stream only primes its trackers.
    ASSERT_TRUE((*stream)->Next(&s)) << StatusText((*stream)->Finish());
    for (int i = 0; i < kSamples; ++i) {
      ASSERT_TRUE((*stream)->Next(&s)) << StatusText((*stream)->Finish());
      seen.push_back(s.stats().agg_resource_usage().cpu().percent());
    }
    std::string shown;
    for (double p : seen) shown += std::to_string(static_cast<int>(p)) + " ";
    SCOPED_TRACE(shown);
    // A loaded node may give the loop less than a whole CPU now and then,
    // but not most of the time; a rate far over one CPU is a miscount.
    const auto loaded = std::count_if(seen.begin(), seen.end(), [](double p) { return p > 20; });
    EXPECT_GE(loaded, kSamples / 2);
    EXPECT_LE(*std::max_element(seen.begin(), seen.end()), 150.0);
  }
  first->Cancel();
  second->Cancel();

  StopAndDestroy(host, tc.id());
}

// Reserved cores, the OOM priority and the environment are the init's from
// its first instruction on.
TEST_F(TaskInsideTest, CoresOomPriorityAndEnvironmentReachTheInit) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  TaskDescription task = Busybox();
  task.cpuset_cpus = "0-1";
  task.oom_score_adj = 500;
  task.env = {{"TARVO_ALLOC_ID", task.alloc_id}, {"GREETING", "hello world"}};
  driverpb::TaskConfig tc = NewTask(host, task);
  const std::string container = containers_.back();
  auto start = host->client().StartTask(tc);
  ASSERT_TRUE(start.ok()) << StatusText(start.status) << host->process().StderrText();
  auto inspect = host->client().InspectTask(tc.id());
  ASSERT_TRUE(inspect.ok()) << StatusText(inspect.status);
  const std::string pid = inspect.reply.driver().attributes().at("pid");

  EXPECT_EQ(CgroupValue(lxc_path_, container, "cpuset.cpus"), "0-1");
  EXPECT_EQ(StatusField(pid, "Cpus_allowed_list"), "0-1");
  EXPECT_EQ(ReadText("/proc/" + pid + "/oom_score_adj"), "500\n");
  std::vector<std::string> environment;
  std::istringstream entries(ReadText("/proc/" + pid + "/environ"));
  for (std::string entry; std::getline(entries, entry, '\0');) environment.push_back(entry);
  for (const std::string& want :
       {"TARVO_ALLOC_ID=" + task.alloc_id, std::string("GREETING=hello world")}) {
    EXPECT_NE(std::find(environment.begin(), environment.end(), want), environment.end()) << want;
  }

  StopAndDestroy(host, tc.id());
  EXPECT_FALSE(Defined(lxc_path_, container));
}

// Two busy loops would take two CPUs; a quota of half a period holds them
// at about half of one.
TEST_F(TaskInsideTest, HardCpuLimitHoldsABusyTaskAtItsQuota) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  TaskDescription task = Busybox();
  task.cpu_quota = 50000;
  task.cpu_period = 100000;
  driverpb::TaskConfig tc = NewTask(host, task);
  const std::string container = containers_.back();
  auto start = host->client().StartTask(tc);
  ASSERT_TRUE(start.ok()) << StatusText(start.status) << host->process().StderrText();
  EXPECT_EQ(CgroupValue(lxc_path_, container, "cpu.cfs_period_us"), "100000");
  EXPECT_EQ(CgroupValue(lxc_path_, container, "cpu.cfs_quota_us"), "50000");

  for (int i = 0; i < 2; ++i) {
    pid_t busy = SpawnTool({"lxc-attach", "-P", lxc_path_, "-n", container, "--", "/bin/sh", "-c",
                            "while :; do :; done"});
    ASSERT_GT(busy, 0);
    helpers_.push_back(busy);
  }
  // Once the loops run, every sample stays near the quota; a loaded node may
  // give them less, hence the low bound.
  auto stats = host->client().TaskStats(tc.id(), std::chrono::seconds(1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  std::vector<double> busy_samples;
  while (busy_samples.size() < 6 && std::chrono::steady_clock::now() < deadline) {
    driverpb::TaskStatsResponse s;
    ASSERT_TRUE(stats->Next(&s)) << StatusText(stats->Finish());
    const double percent = s.stats().agg_resource_usage().cpu().percent();
    if (percent > 20 || !busy_samples.empty()) busy_samples.push_back(percent);
  }
  stats->Cancel();
  ASSERT_EQ(busy_samples.size(), 6u) << "the loops never showed";
  // The first busy sample may span the loops' start.
  for (size_t i = 1; i < busy_samples.size(); ++i) {
    EXPECT_GT(busy_samples[i], 25.0) << i;
    EXPECT_LT(busy_samples[i], 75.0) << i;
  }

  StopAndDestroy(host, tc.id());
  EXPECT_FALSE(Defined(lxc_path_, container));
}

}  // namespace
}  // namespace e2e
