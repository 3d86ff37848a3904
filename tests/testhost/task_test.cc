/*
 * Follows a task from its JSON description to the config message handed to a driver.
 * ParseTaskDescription and LoadTaskDescription produce a TaskDescription, AllocDir::Create makes
 * the directories on disk, and BuildTaskConfig joins the two with an id and the encoded driver
 * config. The directory tests share a fixture that gives each test its own base path, named with
 * NewUniqueId, and deletes it afterwards.
 */
#include "testhost/task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>

namespace testhost {
namespace {

namespace fs = std::filesystem;

// Every value differs from zero or empty, so a field the parser dropped would show up as a failed
// comparison.
TEST(ParseTaskDescriptionTest, FullDescription) {
  common::Result<TaskDescription> t = ParseTaskDescription(R"({
    "name": "web", "job_name": "j", "task_group_name": "g", "alloc_id": "a1", "user": "nobody",
    "resources": {"memory_mb": 128, "cpu_shares": 100, "cpuset_cpus": "0-1", "cpuset_mems": "0",
                  "cpu_period": 50000, "cpu_quota": 25000, "oom_score_adj": -7},
    "env": {"K": "V"},
    "mounts": [{"task_path": "/data", "host_path": "/srv/data", "readonly": true}],
    "devices": [{"task_path": "/dev/null", "host_path": "/dev/null", "cgroup_permissions": "rwm"}],
    "config": {"template": "busybox"}
  })");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->name, "web");
  EXPECT_EQ(t->job_name, "j");
  EXPECT_EQ(t->task_group_name, "g");
  EXPECT_EQ(t->alloc_id, "a1");
  EXPECT_EQ(t->user, "nobody");
  EXPECT_EQ(t->memory_mb, 128);
  EXPECT_EQ(t->cpu_shares, 100);
  EXPECT_EQ(t->cpuset_cpus, "0-1");
  EXPECT_EQ(t->cpuset_mems, "0");
  EXPECT_EQ(t->cpu_period, 50000);
  EXPECT_EQ(t->cpu_quota, 25000);
  EXPECT_EQ(t->oom_score_adj, -7);
  EXPECT_EQ(t->env.at("K"), "V");
  // The size is asserted first because indexing an empty list would be undefined behaviour.
  ASSERT_EQ(t->mounts.size(), 1u);
  EXPECT_TRUE(t->mounts[0].readonly);
  EXPECT_EQ(t->mounts[0].host_path, "/srv/data");
  ASSERT_EQ(t->devices.size(), 1u);
  EXPECT_EQ(t->devices[0].cgroup_permissions, "rwm");
  EXPECT_EQ(t->config["template"], "busybox");
}

// Text that is not valid JSON, such as "{", must come back as an error result with the same
// message as a wrong top-level type. From the fourth case on, a mistake in another field is paired
// with a name, so the missing-name error cannot stand in for it. Unknown keys are refused inside
// resources as well as at the top level.
TEST(ParseTaskDescriptionTest, Refusals) {
  struct Case {
    const char* json;
    const char* error_part;
  } cases[] = {
      {"[]", "not a JSON object"},
      {"{", "not a JSON object"},
      {"{}", "needs a \"name\""},
      {R"({"name": "x", "nmae": "y"})", "unknown key \"nmae\""},
      {R"({"name": 5})", "name must be a string"},
      {R"({"name": "x", "resources": {"memory_mb": "1"}})", "memory_mb must be an integer"},
      {R"({"name": "x", "resources": {"memory": 1}})", "unknown key \"memory\""},
      {R"({"name": "x", "resources": {"cpuset_cpus": 1}})", "cpuset_cpus must be a string"},
      {R"({"name": "x", "resources": {"oom_score_adj": "1"}})", "oom_score_adj must be an integer"},
      {R"({"name": "x", "env": {"K": 1}})", "env K must be a string"},
      {R"({"name": "x", "mounts": [{"task_path": 1}]})", "task_path must be a string"},
      {R"({"name": "x", "devices": {}})", "devices must be an array"},
      {R"({"name": "x", "config": []})", "config must be an object"},
  };
  for (const Case& c : cases) {
    common::Result<TaskDescription> t = ParseTaskDescription(c.json);
    ASSERT_FALSE(t.ok()) << c.json;
    EXPECT_NE(t.error().message().find(c.error_part), std::string::npos)
        << c.json << ": " << t.error().message();
  }
}

TEST(ParseTaskDescriptionTest, TheBundledExampleIsABusyboxTask) {
  // The build must define this macro as the root of the test sources, since the example is found
  // relative to it and not to the working directory.
  const char* src = TARVO_TEST_SOURCE_DIR;
  common::Result<TaskDescription> t =
      LoadTaskDescription(std::string(src) + "/testhost/examples/busybox-task.json");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->config["template"], "busybox");
  EXPECT_GT(t->memory_mb, 0);
  EXPECT_FALSE(LoadTaskDescription(std::string(src) + "/no/such/file.json").ok());
}

// An id is the prefix, the process id and a further part, so with prefix a in process 42 it starts
// with a-42-. The limited character set lets ids serve as path components, as the fixture below
// does.
TEST(NewUniqueIdTest, DistinctAndNameSafe) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewUniqueId("a");
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(id.rfind("a-" + std::to_string(getpid()) + "-", 0), 0u) << id;
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos)
        << id;
    // insert reports false in second when the id was already in the set, so a repeat fails here.
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

// SetUp only computes the path and creates nothing, so AllocDir::Create has to make the missing
// base directory too.
class AllocDirTest : public ::testing::Test {
 protected:
  void SetUp() override { base_ = fs::temp_directory_path() / NewUniqueId("tarvo-alloc-test"); }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw on a filesystem error, and a base that was never
    // created is not an error for it.
    fs::remove_all(base_, ec);
  }
  fs::path base_;
};

TEST_F(AllocDirTest, MakesTheTaskDirectoriesAndRemovesThem) {
  common::Result<AllocDir> d = AllocDir::Create(base_.string(), "a1", "web");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->path(), (base_ / "a1").string());
  EXPECT_EQ(d->TaskDir(), (base_ / "a1" / "web").string());
  for (const char* sub : {"alloc", "alloc/logs", "web/local", "web/secrets"}) {
    EXPECT_TRUE(fs::is_directory(base_ / "a1" / sub)) << sub;
  }
  struct stat st;
  ASSERT_EQ(stat((base_ / "a1/web/secrets").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner has full access, group
  // and others none.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Remove returns something that tests false on success, the reverse of the ok() convention used
  // by Create.
  EXPECT_FALSE(d->Remove());
  EXPECT_FALSE(fs::exists(base_ / "a1"));
}

// Both names must be single path components. With task "../x" the task directory would land beside
// a1 instead of inside it, and an empty alloc name would make the base itself the allocation
// directory. "a/b" stays below the base but is refused as well.
TEST_F(AllocDirTest, RefusesNamesThatLeaveTheBase) {
  for (auto [alloc, task] : {std::pair{"..", "web"}, std::pair{"a/b", "web"}, std::pair{"", "web"},
                             std::pair{"a1", "../x"}, std::pair{"a1", ""}}) {
    EXPECT_FALSE(AllocDir::Create(base_.string(), alloc, task).ok()) << alloc << " " << task;
  }
}

TEST_F(AllocDirTest, BuildTaskConfigCarriesEverything) {
  TaskDescription t;
  t.name = "web";
  t.job_name = "j";
  t.task_group_name = "g";
  t.alloc_id = "a1";
  t.memory_mb = 256;
  t.cpu_shares = 512;
  t.cpuset_cpus = "0-1";
  t.cpuset_mems = "0";
  t.cpu_period = 50000;
  t.cpu_quota = 25000;
  t.oom_score_adj = 500;
  t.env = {{"K", "V"}};
  t.mounts = {{"/data", "/srv/data", true}};
  t.devices = {{"/dev/null", "/dev/null", "rw"}};
  common::Result<AllocDir> d = AllocDir::Create(base_.string(), "a1", "web");
  ASSERT_TRUE(d.ok());
  // The explicit length makes this a one-byte string, which must reach the message unchanged.
  auto tc = BuildTaskConfig(t, "a1/web/1", *d, std::string("\x80", 1));

  EXPECT_EQ(tc.id(), "a1/web/1");
  EXPECT_EQ(tc.name(), "web");
  EXPECT_EQ(tc.job_name(), "j");
  EXPECT_EQ(tc.task_group_name(), "g");
  EXPECT_EQ(tc.alloc_id(), "a1");
  EXPECT_EQ(tc.alloc_dir(), d->path());
  // The fifo names are derived from the task name, here web, with a leading dot.
  EXPECT_EQ(tc.stdout_path(), d->LogDir() + "/.web.stdout.fifo");
  EXPECT_EQ(tc.stderr_path(), d->LogDir() + "/.web.stderr.fifo");
  EXPECT_EQ(tc.msgpack_driver_config(), std::string("\x80", 1));
  EXPECT_EQ(tc.env().at("K"), "V");
  EXPECT_EQ(tc.resources().allocated_resources().memory().memory_mb(), 256);
  // The one cpu_shares input is written to two places, the allocated resources and the Linux
  // resources.
  EXPECT_EQ(tc.resources().allocated_resources().cpu().cpu_shares(), 512);
  EXPECT_EQ(tc.resources().linux_resources().cpu_shares(), 512);
  // The limit is memory_mb in bytes: 256 * 1024 * 1024 = 268435456.
  EXPECT_EQ(tc.resources().linux_resources().memory_limit_bytes(), 268435456);
  EXPECT_EQ(tc.resources().linux_resources().cpuset_cpus(), "0-1");
  EXPECT_EQ(tc.resources().linux_resources().cpuset_mems(), "0");
  EXPECT_EQ(tc.resources().linux_resources().cpu_period(), 50000);
  EXPECT_EQ(tc.resources().linux_resources().cpu_quota(), 25000);
  EXPECT_EQ(tc.resources().linux_resources().oom_score_adj(), 500);
  ASSERT_EQ(tc.mounts_size(), 1);
  EXPECT_TRUE(tc.mounts(0).readonly());
  EXPECT_EQ(tc.mounts(0).task_path(), "/data");
  ASSERT_EQ(tc.devices_size(), 1);
  EXPECT_EQ(tc.devices(0).cgroup_permissions(), "rw");
}

}  // namespace
}  // namespace testhost
