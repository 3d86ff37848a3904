/*
 * Drives real busybox containers through a launched plugin and compares the plugin's answers with
 * what liblxc and the cgroup file system show. A test normally goes from StartPlugin to NewTask,
 * hands that message to Start and finishes with StopAndDestroy. Building the message records the
 * container's name under mu_, which lets TearDown remove the container even if the test stopped
 * halfway. Helpers that return a value report trouble as a gtest failure and hand back an empty,
 * null or nullopt result, so a caller has to check it before going on.
 */
#include "support/lxc_task_fixture.h"

#include <fcntl.h>
#include <lxc/lxccontainer.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testhost/containers.h"
#include "testhost/schema.h"

extern char** environ;

namespace e2e {

using testhost::driverpb::TaskConfig;
using testhost::driverpb::TaskHandle;

// The result -1 stands for a failed spawn, a failed waitpid and a child ended by a signal alike. A
// child that exits with 3 gives 3; one killed by SIGKILL gives -1.
int RunTool(const std::vector<std::string>& args) {
  const pid_t pid = SpawnTool(args);
  if (pid < 0) return -1;
  int status = 0;
  // A signal handled by the test process can interrupt waitpid; without the retry the child would
  // be left unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// args must hold at least the program name, because argv[0] is what posix_spawnp looks up in PATH.
pid_t SpawnTool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which outlive the spawn call. The cast only
  // satisfies the char* signature; the strings are not modified.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno, and pid is not meaningful
  // after a failure, so -1 is returned explicitly.
  return rc == 0 ? pid : -1;
}

// Copies the stream buffer up to end of file without asking for a size first, which suits /proc
// and cgroup files that report a size of zero.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Searches two levels: the entries of /sys/fs/cgroup itself, and the entries of each directory
// found there. The first level serves a unified tree, the second separate hierarchies such as
// memory or devices.
std::vector<std::string> CgroupsOf(const std::string& name) {
  std::vector<std::string> found;
  std::vector<std::string> hierarchies = {"/sys/fs/cgroup"};
  std::error_code ec;
  // The error_code overloads end the loop instead of throwing, since cgroup directories can vanish
  // while they are being listed.
  for (std::filesystem::directory_iterator it("/sys/fs/cgroup", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->is_directory()) hierarchies.push_back(it->path().string());
  }
  for (const std::string& h : hierarchies) {
    std::error_code inner;
    for (std::filesystem::directory_iterator it(h, inner);
         !inner && it != std::filesystem::directory_iterator(); it.increment(inner)) {
      // A substring match is needed because liblxc may decorate the name, as in lxc.payload.NAME.
      // An empty name would match every entry.
      if (it->path().filename().string().find(name) != std::string::npos) {
        found.push_back(it->path().string());
      }
    }
  }
  return found;
}

void ExpectNoCgroupsOf(const std::string& name) {
  std::vector<std::string> left;
  // The lambda stores each scan in left, so the failure text printed after the wait lists the
  // directories that were still there.
  EXPECT_TRUE(Eventually(
      [&] {
        left = CgroupsOf(name);
        return left.empty();
      },
      std::chrono::seconds(30)))
      << ::testing::PrintToString(left);
}

void LxcTaskFixture::SetUp() {
  PluginFixture::SetUp();
  // A fatal failure in the base SetUp only returns from that function, so it has to be checked
  // again before Scratch() is used.
  if (HasFatalFailure()) return;
  // The skip returns from SetUp with lxc_path_ still empty. TearDown runs all the same and then
  // finds no recorded containers.
  if (geteuid() != 0) GTEST_SKIP() << "real containers need root";
  lxc_path_ = Scratch() + "/lxc";
  std::filesystem::create_directories(lxc_path_);
}

void LxcTaskFixture::TearDown() {
  std::vector<std::string> containers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taking the list in one swap keeps mu_ free during the removals, which may be slow.
    containers.swap(containers_);
  }
  for (const std::string& name : containers) {
    // Names stay recorded after StopAndDestroy, so this also receives containers that the test has
    // already destroyed. An error for one name fails the test but does not stop the loop.
    common::Error err = testhost::RemoveContainer(lxc_path_, name);
    EXPECT_FALSE(err) << err.message();
  }
  // The base teardown comes last because lxc_path_ lies under the base fixture's Scratch()
  // directory.
  PluginFixture::TearDown();
}

nlohmann::json LxcTaskFixture::PluginConfig(const nlohmann::json& extra) const {
  nlohmann::json config = extra;
  // Set after extra is copied, so an lxc_path given in extra is overridden and a test cannot leave
  // its own directory by accident.
  config["lxc_path"] = lxc_path_;
  return config;
}

testhost::PluginHost* LxcTaskFixture::StartPlugin(testhost::LaunchOptions options,
                                                  const nlohmann::json& extra) {
  // Replaces whatever container deadline the caller put into options.
  options.deadlines.container = kContainerDeadline;
  testhost::PluginHost* host = Launch(options);
  if (host == nullptr) return nullptr;
  // Health, broker and configuration are all tried even when an earlier one failed, so a single
  // run shows every failing step. Any one error makes the result null.
  common::Error health = host->CheckHealth();
  EXPECT_FALSE(health) << health.message();
  common::Error broker = host->OpenBroker();
  EXPECT_FALSE(broker) << broker.message();
  common::Error err = host->Configure(PluginConfig(extra));
  EXPECT_FALSE(err) << err.message();
  return health || broker || err ? nullptr : host;
}

testhost::TaskDescription LxcTaskFixture::Busybox(const std::string& alloc_prefix) {
  testhost::TaskDescription task;
  task.name = "busybox";
  task.job_name = "e2e";
  task.task_group_name = "e2e";
  // The task name is the same for every call, so the unique allocation id is what keeps container
  // names apart.
  task.alloc_id = testhost::NewUniqueId(alloc_prefix);
  task.config = {{"template", "busybox"}};
  return task;
}

// Asks the plugin for its schema on each call, so the plugin must be running. StartTasksAtOnce
// relies on the empty string as the sign of failure.
std::string LxcTaskFixture::EncodeOptions(testhost::PluginHost* host,
                                          const nlohmann::json& options) {
  auto schema = host->client().TaskConfigSchema();
  EXPECT_TRUE(schema.ok()) << testhost::StatusText(schema.status);
  if (!schema.ok()) return "";
  common::Result<std::string> bytes = testhost::EncodeWithSchema(schema.reply.spec(), options);
  EXPECT_TRUE(bytes.ok()) << bytes.error().message();
  return bytes.ok() ? *bytes : "";
}

TaskConfig LxcTaskFixture::NewTask(testhost::PluginHost* host,
                                   const testhost::TaskDescription& task, testhost::AllocDir* dir) {
  return NewTaskWith(task, EncodeOptions(host, task.config), dir);
}

TaskConfig LxcTaskFixture::NewTaskWith(const testhost::TaskDescription& task,
                                       const std::string& encoded_options,
                                       testhost::AllocDir* dir) {
  // Recorded before any step that can fail and before the task can be started, so no container can
  // exist without TearDown knowing its name.
  Track(testhost::ContainerName(task.name, task.alloc_id));
  common::Result<testhost::AllocDir> made =
      testhost::AllocDir::Create(Scratch() + "/allocs", task.alloc_id, task.name);
  EXPECT_TRUE(made.ok()) << made.error().message();
  if (!made.ok()) return TaskConfig();
  // dir is written only on success; after a failure the caller's object is unchanged and the
  // returned message is empty.
  if (dir != nullptr) *dir = *made;
  // The last part makes task ids differ even when the same description is used twice; the
  // container name, built from task name and allocation id, would then be the same.
  const std::string id = task.alloc_id + "/" + task.name + "/" + testhost::NewUniqueId("t");
  return testhost::BuildTaskConfig(task, id, *made, encoded_options);
}

void LxcTaskFixture::Track(const std::string& container) {
  std::lock_guard<std::mutex> lock(mu_);
  containers_.push_back(container);
}

std::optional<TaskHandle> LxcTaskFixture::Start(testhost::PluginHost* host,
                                                const TaskConfig& task) {
  auto start = host->client().StartTask(task);
  // The streamed text, including the plugin's standard error, is evaluated only when the
  // expectation fails.
  EXPECT_TRUE(start.ok()) << testhost::StatusText(start.status) << host->process().StderrText();
  if (!start.ok()) return std::nullopt;
  return start.reply.handle();
}

std::vector<StartedTask> LxcTaskFixture::StartTasksAtOnce(testhost::PluginHost* host, size_t n,
                                                          const std::string& alloc_prefix) {
  // Encoded once and shared by all n messages, since the template options are the same for each
  // task.
  const std::string options = EncodeOptions(host, Busybox().config);
  if (options.empty()) return {};
  std::vector<StartedTask> tasks(n);
  for (StartedTask& t : tasks) {
    t.config = NewTaskWith(Busybox(alloc_prefix), options);
    t.container = testhost::ContainerName(t.config.name(), t.config.alloc_id());
  }
  std::vector<char> started(n, 0);  // not vector<bool>: each thread writes its own element
  ForEachAtOnce(n, [&](size_t i) {
    // The reference stays valid because tasks is not resized while the threads run, and each
    // thread touches only its own index.
    StartedTask& t = tasks[i];
    auto start = host->client().StartTask(t.config);
    EXPECT_TRUE(start.ok()) << t.container << ": " << testhost::StatusText(start.status);
    if (!start.ok()) return;
    // Marked before the inspection, so a task that did start is returned even if InspectTask
    // fails; its pid is then empty.
    started[i] = 1;
    t.handle = start.reply.handle();
    auto inspect = host->client().InspectTask(t.config.id());
    EXPECT_TRUE(inspect.ok()) << testhost::StatusText(inspect.status);
    if (inspect.ok()) t.pid = inspect.reply.driver().attributes().at("pid");
  });
  std::vector<StartedTask> out;
  // Keeps index order and closes the gaps: with n = 3 and a failed start at index 1, the result
  // holds tasks 0 and 2.
  for (size_t i = 0; i < n; ++i) {
    if (started[i]) out.push_back(std::move(tasks[i]));
  }
  return out;
}

std::optional<testhost::driverpb::ExitResult> LxcTaskFixture::WaitExit(
    testhost::PluginHost* host, const std::string& id, std::chrono::seconds deadline) {
  auto waited = host->client().WaitTask(id, deadline);
  EXPECT_TRUE(waited.ok()) << testhost::StatusText(waited.status);
  if (!waited.ok()) return std::nullopt;
  // An error text in the reply fails the test, yet the result is still returned for further
  // checks.
  EXPECT_EQ(waited.reply.err(), "");
  return waited.reply.result();
}

std::optional<testhost::driverpb::InspectTaskResponse> LxcTaskFixture::WaitForState(
    testhost::PluginHost* host, const std::string& id, testhost::driverpb::TaskState state,
    std::chrono::seconds timeout) {
  std::optional<testhost::driverpb::InspectTaskResponse> last;
  const bool reached = Eventually(
      [&] {
        auto r = host->client().InspectTask(id);
        // A failed inspection counts as not there yet and adds no failure, so the caller has to
        // check for nullopt.
        if (!r.ok()) return false;
        last = r.reply;
        return r.reply.task().state() == state;
      },
      timeout);
  return reached ? last : std::nullopt;
}

// The assertions return from this function only; a caller that must not continue has to check
// HasFatalFailure. The exit and the EXITED state are awaited first because the final destroy is
// made without force.
void LxcTaskFixture::StopAndDestroy(testhost::PluginHost* host, const std::string& id,
                                    const std::string& container) {
  auto stop = host->client().StopTask(id, std::chrono::seconds(1), "");
  ASSERT_TRUE(stop.ok()) << testhost::StatusText(stop.status);
  ASSERT_TRUE(WaitExit(host, id, kContainerDeadline).has_value());
  ASSERT_TRUE(WaitForState(host, id, testhost::driverpb::EXITED).has_value());
  DestroyAndExpectNothingLeft(host, id, container);
}

void LxcTaskFixture::DestroyAndExpectNothingLeft(testhost::PluginHost* host, const std::string& id,
                                                 const std::string& container, bool force) {
  auto destroy = host->client().DestroyTask(id, force);
  ASSERT_TRUE(destroy.ok()) << testhost::StatusText(destroy.status);
  // The text is compared exactly, so a different wording in the plugin's reply fails this check.
  EXPECT_EQ(host->client().InspectTask(id).message(), "task not found for given id");
  const ContainerView view = Look(container);
  EXPECT_FALSE(view.running);
  EXPECT_FALSE(view.defined);
  ExpectNoCgroupsOf(container);
}

std::optional<testhost::ExitStatus> LxcTaskFixture::KillPlugin(testhost::PluginHost* host) {
  common::Error err = host->process().Signal(SIGKILL);
  EXPECT_FALSE(err) << err.message();
  // If the signal could not be sent, waiting would only use up the timeout.
  if (err) return std::nullopt;
  std::optional<testhost::ExitStatus> ended = host->process().Wait(std::chrono::seconds(60));
  EXPECT_TRUE(ended.has_value()) << "the killed plugin did not end";
  return ended;
}

// Adds no expectation of its own, so a test can also check a recovery that is meant to be refused.
testhost::RpcResult<testhost::driverpb::RecoverTaskResponse> LxcTaskFixture::Recover(
    testhost::PluginHost* host, const std::string& id, const TaskHandle& handle) {
  testhost::driverpb::RecoverTaskRequest recover;
  recover.set_task_id(id);
  *recover.mutable_handle() = handle;
  return host->client().RecoverTask(recover);
}

void LxcTaskFixture::ExpectCleanShutdown(testhost::PluginHost* host) {
  common::Result<testhost::ExitStatus> exit = host->Shutdown();
  // Must be an ASSERT, because the next line reads the value that exit holds only on success.
  ASSERT_TRUE(exit.ok()) << exit.error().message();
  EXPECT_TRUE(exit->Success()) << exit->ToString();
  EXPECT_TRUE(host->SocketGone());
}

ContainerView LxcTaskFixture::Look(const std::string& container) const {
  ContainerView v;
  // liblxc hands out an object even for a name that has no container, so existence is asked
  // separately with is_defined. Each object obtained here must be released with lxc_container_put.
  lxc_container* c = lxc_container_new(container.c_str(), lxc_path_.c_str());
  if (c == nullptr) return v;
  v.defined = c->is_defined(c);
  v.running = c->is_running(c);
  if (v.running) v.init_pid = c->init_pid(c);
  lxc_container_put(c);
  return v;
}

std::string LxcTaskFixture::CgroupValue(const std::string& container, const char* item) const {
  lxc_container* c = lxc_container_new(container.c_str(), lxc_path_.c_str());
  if (c == nullptr) return "";
  // Large enough for a device cgroup's whole allow list.
  char buf[16384] = {};
  const int n = c->get_cgroup_item(c, item, buf, sizeof(buf) - 1);
  lxc_container_put(c);
  // A negative n means an error and yields an empty string. A length beyond the buffer is cut to
  // 16383 bytes, so the copy never reads past buf.
  std::string out(buf, n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1) : 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string LxcTaskFixture::RunningConfigItem(const std::string& container, const char* key) const {
  lxc_container* c = lxc_container_new(container.c_str(), lxc_path_.c_str());
  if (c == nullptr) return "";
  std::string out;
  // liblxc allocates the returned string and the caller frees it. Null leaves out empty, which
  // looks the same as an item with an empty value.
  char* value = c->get_running_config_item(c, key);
  if (value != nullptr) {
    out = value;
    free(value);
  }
  lxc_container_put(c);
  return out;
}

std::vector<std::string> LxcTaskFixture::Attach(const std::string& container,
                                                const std::vector<std::string>& command) const {
  // Only builds the arguments; RunTool or SpawnTool runs them. The "--" ends lxc-attach's own
  // options, so in {"ls", "-l"} the -l reaches ls.
  std::vector<std::string> args = {"lxc-attach", "-P", lxc_path_, "-n", container, "--"};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

}  // namespace e2e
