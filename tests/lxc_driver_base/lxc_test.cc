// Container preparation: input validation, mount entry lines, volumes,
// devices, log settings and limits, against real files and a scripted
// liblxc.
#include "lxc/lxc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lxc_driver_base/test_util.h"
#include "support/lxc_fake.h"

namespace lxc {
namespace {

using lxctest::CapturedLog;
using lxctest::MakeTask;
using lxctest::TempDir;
using support::FakeApi;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(ContainerName, TaskNameHyphenAllocation) {
  // MakeTask takes the task name, the allocation ID and the allocation directory. Only the first
  // two enter the container name, and later tests look the container up in the fake under this
  // joined form, for example web-a1.
  auto task = MakeTask("web", "1b2c", "/alloc");
  EXPECT_EQ(containerName(*task), "web-1b2c");
}

// The two parts end up in the container's name and so in a directory name. A slash or a bare ".."
// would lead to another directory, and a control character could break the line-based text that
// the values are written into.
TEST(ValidateTaskIdentity, RefusesUnsafeNames) {
  struct Case {
    std::string name;
    std::string alloc;
    std::string error;  // empty: accepted
  };
  // A bad value is quoted with escapes in the message, so a NUL shows up as \x00. The dot rule is
  // for names that are exactly "." or "..": web.v2 passes, and ../../etc is refused for its slash.
  // The NUL case gives the length 3, since the literal would otherwise end after the a.
  const Case cases[] = {
      {"web", "1b2c-77", ""},
      {"web.v2", "x_y", ""},
      {"", "a", "invalid task name \"\": must not be empty"},
      {".", "a", "invalid task name \".\": must not be \".\" or \"..\""},
      {"..", "a", "invalid task name \"..\": must not be \".\" or \"..\""},
      {"a/b", "a", "invalid task name \"a/b\": must not contain \"/\""},
      {"../../etc", "a", "invalid task name \"../../etc\": must not contain \"/\""},
      {std::string("a\0b", 3), "a",
       "invalid task name \"a\\x00b\": must not contain a control character"},
      {"a\nlxc.hook.pre-start=x", "a",
       "invalid task name \"a\\nlxc.hook.pre-start=x\": must not contain a control character"},
      {"tab\there", "a", "invalid task name \"tab\\there\": must not contain a control character"},
      {"web", "", "invalid allocation ID \"\": must not be empty"},
      {"web", "..", "invalid allocation ID \"..\": must not be \".\" or \"..\""},
      {"web", "x/y", "invalid allocation ID \"x/y\": must not contain \"/\""},
      {"web", "a\rb", "invalid allocation ID \"a\\rb\": must not contain a control character"},
  };
  for (const Case& c : cases) {
    auto task = MakeTask(c.name, c.alloc, "/alloc");
    // The message of a successful result is empty, so one comparison covers both the accepted and
    // the refused cases.
    common::Error err = validateTaskIdentity(*task);
    EXPECT_EQ(err.message(), c.error) << common::Quote(c.name) << " " << common::Quote(c.alloc);
  }
}

TEST(ValidateTemplateOptions, RefusesUnsafeTemplateInput) {
  const std::string kForbidden =
      ": must not set the container's path, name, root file system or id mapping";
  struct Case {
    std::string tmpl;
    std::vector<std::string> args;
    std::string error;
  };
  // Option parsers such as getopt_long accept shortened long options and bundled short ones, so
  // the forbidden options are refused in those forms too: --pa for --path, -vp/x for a bundle with
  // p in it. --release passes although it starts like --rootfs, because it is no prefix of that
  // name. After a lone "--" nothing is an option any more, so --path is accepted there, but
  // control characters are still refused. A "--" that comes after --path does not help.
  const Case cases[] = {
      {"busybox", {}, ""},
      {"", {}, ""},
      {"download", {"--variant", "default", "--no-validate", "--flush-cache"}, ""},
      {"busybox", {"--release=1", "-a", "amd64", "-r", "x"}, ""},
      {"busybox", {"--", "--path", "-n", "--rootfs=/"}, ""},
      {"../../srv/evil", {}, "invalid template name \"../../srv/evil\": must not contain \"/\""},
      {"/usr/share/lxc/templates/lxc-busybox",
       {},
       "invalid template name \"/usr/share/lxc/templates/lxc-busybox\": must not contain \"/\""},
      {"busy\nbox",
       {},
       "invalid template name \"busy\\nbox\": must not contain a control character"},
      {"busybox",
       {"ok\nlxc.hook.start = /bin/sh"},
       "invalid template argument \"ok\\nlxc.hook.start = /bin/sh\": must not contain a control "
       "character"},
      {"busybox",
       {"--", "x\n"},
       "invalid template argument \"x\\n\": must not contain a control character"},
      {"busybox", {"--path"}, "invalid template argument \"--path\"" + kForbidden},
      {"busybox", {"--path=/srv/x"}, "invalid template argument \"--path=/srv/x\"" + kForbidden},
      {"busybox", {"--pa", "/x"}, "invalid template argument \"--pa\"" + kForbidden},
      {"busybox", {"--name=other"}, "invalid template argument \"--name=other\"" + kForbidden},
      {"busybox", {"--na"}, "invalid template argument \"--na\"" + kForbidden},
      {"busybox", {"--rootfs", "/"}, "invalid template argument \"--rootfs\"" + kForbidden},
      {"busybox", {"--roo=/"}, "invalid template argument \"--roo=/\"" + kForbidden},
      {"busybox", {"--mapped-uid", "0"}, "invalid template argument \"--mapped-uid\"" + kForbidden},
      {"busybox", {"--mapped-gid=0"}, "invalid template argument \"--mapped-gid=0\"" + kForbidden},
      {"busybox", {"--mapped"}, "invalid template argument \"--mapped\"" + kForbidden},
      {"busybox", {"-path", "/x"}, "invalid template argument \"-path\"" + kForbidden},
      {"busybox", {"-rootfs=/"}, "invalid template argument \"-rootfs=/\"" + kForbidden},
      {"busybox", {"-ro"}, "invalid template argument \"-ro\"" + kForbidden},
      {"busybox", {"-mapped-uid"}, "invalid template argument \"-mapped-uid\"" + kForbidden},
      {"busybox", {"-p", "/x"}, "invalid template argument \"-p\"" + kForbidden},
      {"busybox", {"-n", "other"}, "invalid template argument \"-n\"" + kForbidden},
      {"busybox", {"-vp/x"}, "invalid template argument \"-vp/x\"" + kForbidden},
      {"busybox", {"-xn"}, "invalid template argument \"-xn\"" + kForbidden},
      {"busybox",
       {"--release", "1", "--path", "/x", "--"},
       "invalid template argument \"--path\"" + kForbidden},
  };
  for (const Case& c : cases) {
    TemplateOptions options;
    options.Template = c.tmpl;
    options.ExtraArgs = c.args;
    // The arguments are printed as a list because many cases share the template busybox and differ
    // only in them.
    EXPECT_EQ(validateTemplateOptions(options).message(), c.error)
        << common::Quote(c.tmpl) << " " << ::testing::PrintToString(c.args);
  }
}

TEST(ValidateTemplateOptions, RefusesControlCharactersInTemplateOptions) {
  struct Case {
    // A pointer to member lets one loop body damage any of the three fields, so covering a further
    // string option takes just one more row.
    std::string TemplateOptions::*field;
    std::string error;
  };
  const Case cases[] = {
      {&TemplateOptions::Distro, "invalid distro \"a\\nb\": must not contain a control character"},
      {&TemplateOptions::Release,
       "invalid release \"a\\nb\": must not contain a control character"},
      {&TemplateOptions::Arch, "invalid arch \"a\\nb\": must not contain a control character"},
  };
  for (const Case& c : cases) {
    TemplateOptions options;
    options.Template = "download";
    options.Distro = "debian";
    options.Release = "bookworm";
    options.Arch = "amd64";
    // Proves the options valid before one field is damaged, so the error below can only come from
    // that field.
    EXPECT_TRUE(validateTemplateOptions(options).ok());
    options.*c.field = "a\nb";
    EXPECT_EQ(validateTemplateOptions(options).message(), c.error);
  }
}

TEST(ValidateTaskPaths, RefusesControlBytesInEveryPath) {
  using std::string_literals::operator""s;
  // Each case puts one bad path into an otherwise valid task.
  struct Case {
    const char* what;
    // Gets both the driver's task, which holds mounts and devices, and the LXC options, which hold
    // the volumes, since a bad path can sit in either.
    std::function<void(drivers::TaskConfig&, TaskConfig&)> put;
    std::string error;
  };
  // The order is container path first, then host path, the reverse of the host:container order in
  // a volume string. Swapping them here would make the messages name the wrong side.
  auto mount = [](std::string task_path, std::string host_path) {
    return std::make_shared<drivers::MountConfig>(
        drivers::MountConfig{std::move(task_path), std::move(host_path), true});
  };
  // Permissions start as the valid "r"; the cases about permissions overwrite them after the
  // device was added.
  auto device = [](std::string task_path, std::string host_path) {
    return std::make_shared<drivers::DeviceConfig>(
        drivers::DeviceConfig{std::move(task_path), std::move(host_path), "r"});
  };
  const std::string kControl = ": must not contain a control character";
  const Case cases[] = {
      {"NUL in a mount host path",
       [&](drivers::TaskConfig& t, TaskConfig&) {
         // The s suffix builds a std::string from the whole literal, so the NUL in the middle
         // survives. A plain literal would be cut to /srv/da and be a valid path.
         t.Mounts.push_back(mount("/data", "/srv/da\0ta"s));
       },
       "invalid mount host path \"/srv/da\\x00ta\"" + kControl},
      {"NUL in a mount task path",
       [&](drivers::TaskConfig& t, TaskConfig&) {
         t.Mounts.push_back(mount("/data\0 x"s, "/srv/data"));
       },
       "invalid mount task path \"/data\\x00 x\"" + kControl},
      {"line break in a mount host path",
       [&](drivers::TaskConfig& t, TaskConfig&) {
         // In a file read line by line, the text after the break would be a setting of its own,
         // here a hook that runs a program.
         t.Mounts.push_back(mount("/data", "/srv\nlxc.hook.start=/x"));
       },
       "invalid mount host path \"/srv\\nlxc.hook.start=/x\"" + kControl},
      {"the second mount is checked too",
       [&](drivers::TaskConfig& t, TaskConfig&) {
         // A good mount goes in front of the bad one, so a check that stopped at the first entry
         // would miss it.
         t.Mounts.push_back(mount("/a", "/srv/a"));
         t.Mounts.push_back(mount("/b", "/srv/\tb"));
       },
       "invalid mount host path \"/srv/\\tb\"" + kControl},
      {"NUL in a device host path",
       [&](drivers::TaskConfig& t, TaskConfig&) {
         t.Devices.push_back(device("/dev/null", "/dev/null\0"s));
       },
       "invalid device host path \"/dev/null\\x00\"" + kControl},
      {"escape in a device task path",
       [&](drivers::TaskConfig& t, TaskConfig&) {
         t.Devices.push_back(device("/dev/\x1bx", "/dev/null"));
       },
       "invalid device task path \"/dev/\\x1bx\"" + kControl},
      {"empty mount host path",
       [&](drivers::TaskConfig& t, TaskConfig&) { t.Mounts.push_back(mount("/data", "")); },
       "invalid mount host path \"\": must not be empty"},
      {"empty device host path",
       [&](drivers::TaskConfig& t, TaskConfig&) { t.Devices.push_back(device("/dev/x", "")); },
       "invalid device host path \"\": must not be empty"},
      {"line break in device permissions",
       [&](drivers::TaskConfig& t, TaskConfig&) {
         t.Devices.push_back(device("/dev/zero", "/dev/zero"));
         // Permissions have a rule of their own: just the letters r, w and m are allowed, which
         // rules out line breaks without a separate check.
         t.Devices.back()->Permissions = "rw\nlxc.hook.start=/x";
       },
       "invalid device permissions \"rw\\nlxc.hook.start=/x\": must be made of r, w and m"},
      {"a word for device permissions",
       [&](drivers::TaskConfig& t, TaskConfig&) {
         t.Devices.push_back(device("/dev/zero", "/dev/zero"));
         // The word begins with a valid r, so the check has to look at the whole string and not
         // only at its first letter.
         t.Devices.back()->Permissions = "read";
       },
       "invalid device permissions \"read\": must be made of r, w and m"},
      {"NUL in a volume",
       [](drivers::TaskConfig&, TaskConfig& o) { o.Volumes = {"data:/srv/da\0ta"s}; },
       "invalid volume path \"data:/srv/da\\x00ta\"" + kControl},
      {"DEL in a volume",
       [](drivers::TaskConfig&, TaskConfig& o) {
         // DEL is 0x7f, above the range below 0x20 where the other control characters lie, so it
         // needs its own test in the code. The bad volume is second, which shows that the whole
         // list is walked.
         o.Volumes = {"ok:/ok", "da\x7fta:/srv"};
       },
       "invalid volume path \"da\\x7fta:/srv\"" + kControl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto task = MakeTask("web", "a1", "/var/alloc/a1");
    // Spaces and UTF-8 are fine: the mount line escapes or keeps them.
    task->Mounts = {mount("/with space", "/srv/with space"), mount("/ü", "/srv/ü")};
    // The task now holds valid entries of all three kinds once the volume below is set, so
    // accepting it shows that the check does not simply refuse mounts or devices.
    task->Devices = {device("/dev/null", "/dev/null")};
    TaskConfig options;
    options.Volumes = {"data:/srv/data"};
    EXPECT_TRUE(validateTaskPaths(*task, options).ok());
    // The one change between the accepted call above and the refused calls below.
    c.put(*task, options);
    EXPECT_EQ(validateTaskPaths(*task, options).message(), c.error);
    // The combined check must return the same text, which shows that it includes the path check
    // and passes its error on unchanged.
    EXPECT_EQ(validateTaskInput(*task, options).message(), c.error);
  }
}

TEST(ValidateTaskEnvironment, RefusesWhatTheConfigurationFileCannotHold) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  };
  // Names are held to a stricter rule than values. A name must not be empty or contain "=", which
  // would move the border between name and value, nor any control character, a tab included. A
  // value may hold tabs and "=", but not \n, \r or NUL, because it has to fit on one configuration
  // line.
  const Case cases[] = {
      {{{"TARVO_ALLOC_ID", "a1"}, {"GREETING", "hello world"}, {"EMPTY", ""}}, ""},
      {{{"", "x"}}, "invalid environment variable name \"\": must not be empty"},
      {{{"A=B", "x"}}, "invalid environment variable name \"A=B\": must not contain \"=\""},
      {{{"A\nB", "x"}},
       "invalid environment variable name \"A\\nB\": must not contain a control character"},
      {{{"A\tB", "x"}},
       "invalid environment variable name \"A\\tB\": must not contain a control character"},
      {{{"X", "one\nlxc.init.cmd = /bin/evil"}},
       "invalid value of environment variable \"X\": must not contain a line break"},
      {{{"X", "one\r"}},
       "invalid value of environment variable \"X\": must not contain a line break"},
      {{{"X", std::string("a\0b", 3)}},
       "invalid value of environment variable \"X\": must not contain a NUL byte"},
      // Other bytes are the task's business.
      {{{"X", "tab\tand = sign"}}, ""},
  };
  for (const Case& c : cases) {
    auto task = MakeTask("web", "a1", "/alloc");
    task->Env = c.env;
    EXPECT_EQ(validateTaskEnvironment(*task).message(), c.error);
    // With default options and an otherwise valid task the combined check has nothing else to
    // refuse, so its message must equal that of the environment check.
    EXPECT_EQ(validateTaskInput(*task, TaskConfig()).message(), c.error);
  }
}

TEST(ValidateTaskResources, RefusesWhatTheNodeCannotApply) {
  TempDir dir;
  // Temporary files take the place of the node's own lists, which makes the result independent of
  // the machine that runs the test. "0-3,6" means the CPUs 0, 1, 2, 3 and 6.
  const std::string cpus = dir.path() + "/cpu-online";
  const std::string mems = dir.path() + "/node-online";
  // The temporary stream is destroyed at the end of the statement, so the text is flushed before
  // the check reads the file.
  std::ofstream(cpus) << "0-3,6\n";
  std::ofstream(mems) << "0\n";
  struct Case {
    const char* what;
    std::function<void(drivers::LinuxResources&)> set;
    std::string error;
    // Defaults to false, so only the row about a missing list has to give it.
    bool noNodeList = false;  // the memory node list is missing
  };
  // A range is checked number by number and the first one that is not online is named: 2-5 fails
  // at 4, since 2 and 3 are in 0-3. Without a node list node 0 alone counts as online, so 0-1
  // fails at 1. The limits are inclusive: -1000 and 1000 pass, -1001 and 1001 do not.
  const Case cases[] = {
      {"nothing set", [](drivers::LinuxResources&) {}, ""},
      {"cores the node has",
       [](drivers::LinuxResources& r) {
         r.CpusetCPUs = "0-1,6";
         r.CpusetMems = "0";
       },
       ""},
      {"a core not online", [](drivers::LinuxResources& r) { r.CpusetCPUs = "2-5"; },
       "invalid cpuset_cpus \"2-5\": CPU 4 is not online (online: 0-3,6)"},
      {"not a list", [](drivers::LinuxResources& r) { r.CpusetCPUs = "0-1\nlxc.x = y"; },
       "invalid cpuset_cpus \"0-1\\nlxc.x = y\": expected a list of numbers and ranges such as "
       "\"0-3,6\""},
      {"a memory node not online", [](drivers::LinuxResources& r) { r.CpusetMems = "1"; },
       "invalid cpuset_mems \"1\": memory node 1 is not online (online: 0)"},
      {"no node list: node 0 only", [](drivers::LinuxResources& r) { r.CpusetMems = "0-1"; },
       "invalid cpuset_mems \"0-1\": memory node 1 is not online (online: 0)", true},
      {"lowest oom adjustment", [](drivers::LinuxResources& r) { r.OOMScoreAdj = -1000; }, ""},
      {"highest oom adjustment", [](drivers::LinuxResources& r) { r.OOMScoreAdj = 1000; }, ""},
      {"oom adjustment too high", [](drivers::LinuxResources& r) { r.OOMScoreAdj = 1001; },
       "invalid oom_score_adj 1001: must be within -1000..1000"},
      {"oom adjustment too low", [](drivers::LinuxResources& r) { r.OOMScoreAdj = -1001; },
       "invalid oom_score_adj -1001: must be within -1000..1000"},
      {"quota and period",
       [](drivers::LinuxResources& r) {
         // A quota of 50000 in a period of 100000 microseconds is half of one CPU, and both values
         // lie within their limits.
         r.CPUQuota = 50000;
         r.CPUPeriod = 100000;
       },
       ""},
      {"quota too small", [](drivers::LinuxResources& r) { r.CPUQuota = 999; },
       "invalid cpu_quota 999: must be at least 1000 microseconds"},
      {"period too long",
       [](drivers::LinuxResources& r) {
         // The quota is valid, so the refusal must come from the period, which is one above the
         // largest value of 1000000. The period is only looked at when a quota is set; the row
         // below passes with a period of 5 for that reason.
         r.CPUQuota = 50000;
         r.CPUPeriod = 1000001;
       },
       "invalid cpu_period 1000001: must be within 1000..1000000 microseconds"},
      {"period without a quota is no limit", [](drivers::LinuxResources& r) { r.CPUPeriod = 5; },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto task = MakeTask("web", "a1", "/alloc");
    // Dereferenced without a check: MakeTask has to supply both the resources and their Linux
    // part.
    c.set(*task->Resources->LinuxResources);
    EXPECT_EQ(
        validateTaskResources(*task, cpus, c.noNodeList ? dir.path() + "/absent" : mems).message(),
        c.error);
  }
  // The node's own lists by default: this machine has CPU 0 online.
  auto task = MakeTask("web", "a1", "/alloc");
  // From here on no paths are passed, so the lists of the running machine are used.
  task->Resources->LinuxResources->CpusetCPUs = "0";
  EXPECT_TRUE(validateTaskResources(*task).ok());
  task->Resources->LinuxResources->CpusetCPUs = "1048575";
  // The number is a well-formed list, so the refusal is about the CPU not being online. Only the
  // start of the message is compared, because the list of online CPUs at its end differs between
  // machines.
  EXPECT_THAT(validateTaskInput(*task, TaskConfig()).message(),
              HasSubstr("invalid cpuset_cpus \"1048575\": CPU 1048575 is not online"));
  // No Linux resources means nothing to check here. setResourceLimits is stricter and refuses the
  // same task, as a later test shows.
  task->Resources->LinuxResources = nullptr;
  EXPECT_TRUE(validateTaskResources(*task).ok());
}

TEST(ConfigureTaskProcesses, EnvironmentOomAndCpusetItemsOfEachVersion) {
  struct Case {
    bool cgroup2;
    // A list of pairs and not a map, so the order of the items is compared too and the repeated
    // key lxc.environment can appear twice.
    std::vector<std::pair<std::string, std::string>> items;
  };
  // The environment is a sorted map, so GREETING comes out before TARVO_ALLOC_ID although the test
  // sets them the other way round. Only the cpuset keys depend on the cgroup version: the prefix
  // is lxc.cgroup for v1 and lxc.cgroup2 for v2.
  const Case cases[] = {
      {false,
       {{"lxc.environment", "GREETING=hello world"},
        {"lxc.environment", "TARVO_ALLOC_ID=a1"},
        {"lxc.proc.oom_score_adj", "500"},
        {"lxc.cgroup.cpuset.cpus", "0-1"},
        {"lxc.cgroup.cpuset.mems", "0"}}},
      {true,
       {{"lxc.environment", "GREETING=hello world"},
        {"lxc.environment", "TARVO_ALLOC_ID=a1"},
        {"lxc.proc.oom_score_adj", "500"},
        {"lxc.cgroup2.cpuset.cpus", "0-1"},
        {"lxc.cgroup2.cpuset.mems", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cgroup2 ? "v2" : "v1");
    auto api = FakeApi::Make();
    // Open returns a Result that is opened with the star unchecked; a failure here would be an
    // error in the test set-up, not a case under test.
    auto container = *Container::Open(*api, "web-a1", "/lxc");
    // Before the start only the node's layout is known.
    container->SetNodeCgroupVersion(c.cgroup2 ? CgroupVersion::kV2 : CgroupVersion::kV1);
    auto task = MakeTask("web", "a1", "/alloc");
    task->Env = {{"TARVO_ALLOC_ID", "a1"}, {"GREETING", "hello world"}};
    auto& r = *task->Resources->LinuxResources;
    r.OOMScoreAdj = 500;
    r.CpusetCPUs = "0-1";
    r.CpusetMems = "0";
    ASSERT_TRUE(configureTaskProcesses(*container, *task).ok());
    EXPECT_EQ(api->Snapshot("web-a1").configItems, c.items);
  }
  // Nothing to set: no item at all.
  auto api = FakeApi::Make();
  auto container = *Container::Open(*api, "web-a1", "/lxc");
  // A task straight from MakeTask has no environment, no adjustment of the out-of-memory score and
  // no cpuset, and unset values must not be written as empty items or zeros.
  ASSERT_TRUE(configureTaskProcesses(*container, *MakeTask("web", "a1", "/alloc")).ok());
  EXPECT_THAT(api->Snapshot("web-a1").configItems, IsEmpty());
}

TEST(ConfigureTaskProcesses, RefusedItemsWithTheirTexts) {
  struct Case {
    const char* refused;
    std::string error;
  };
  const Case cases[] = {
      {"lxc.environment",
       "error setting environment variable \"K\": setting config item for the container failed"},
      {"lxc.proc.oom_score_adj",
       "error setting oom_score_adj: setting config item for the container failed"},
      {"lxc.cgroup.cpuset.cpus",
       "error setting cpuset cpus: setting config item for the container failed"},
      {"lxc.cgroup.cpuset.mems",
       "error setting cpuset mems: setting config item for the container failed"},
  };
  for (const Case& c : cases) {
    auto api = FakeApi::Make();
    // Set before the container is opened, so the refusal holds from the first item on.
    api->RefuseConfigKey(c.refused);
    auto container = *Container::Open(*api, "web-a1", "/lxc");
    auto task = MakeTask("web", "a1", "/alloc");
    // One variable, an adjustment and both cpuset lists are given, so each of the four keys is
    // really reached. With one of them left out, the row that refuses its key would see no error.
    // No node version is set in this test, and the keys used are those of v1.
    task->Env = {{"K", "V"}};
    auto& r = *task->Resources->LinuxResources;
    r.OOMScoreAdj = -5;
    r.CpusetCPUs = "0";
    r.CpusetMems = "0";
    EXPECT_EQ(configureTaskProcesses(*container, *task).message(), c.error);
  }
}

TEST(TemplateArgs, ArgumentLists) {
  struct Case {
    const char* what;
    TemplateOptions options;
    std::vector<std::string> args;
    std::string error;
  };
  // The extra arguments are part of the base, so the rows also show that they come after the
  // options the driver adds itself.
  auto download = [](bool no_validate, bool flush) {
    TemplateOptions o;
    o.Template = "download";
    o.Distro = "debian";
    o.Release = "bookworm";
    o.Arch = "amd64";
    o.DisableGPGValidation = no_validate;
    o.FlushCache = flush;
    o.ExtraArgs = {"--extra", "1"};
    return o;
  };
  // The distro and the switch for GPG validation are set on purpose although they belong to the
  // download template. No expected list contains them, so passing them to another template would
  // be noticed.
  auto other = [](std::string release, std::string arch, bool flush) {
    TemplateOptions o;
    o.Template = "busybox";
    o.Distro = "never-passed";
    o.Release = std::move(release);
    o.Arch = std::move(arch);
    o.FlushCache = flush;
    o.DisableGPGValidation = true;
    return o;
  };
  TemplateOptions missing_arch = download(false, false);
  // The download template needs distro, release and architecture together; one missing value is
  // enough for the error.
  missing_arch.Arch.clear();
  // An empty template name is treated as download. The cleared distro proves it: another template
  // would have accepted the options without one.
  TemplateOptions empty_name = download(false, false);
  empty_name.Template.clear();
  empty_name.Distro.clear();
  // Sets the fields that templateOptions() leaves empty when it is given the task's options, so
  // this order of arguments is reached only by filling the structure directly.
  TemplateOptions unfilled = download(false, false);
  unfilled.Variant = "cloud";
  unfilled.Server = "images.example";
  unfilled.KeyID = "0xabc";
  unfilled.KeyServer = "keys.example";
  unfilled.ForceCache = true;
  unfilled.FlushCache = true;
  TemplateOptions busybox_extra = other("", "", false);
  busybox_extra.ExtraArgs = {"--user", "x"};

  // The order is fixed: first distro, release and architecture, then variant, server and keys,
  // then the switches, then the extra arguments. For other templates release, architecture and
  // flush-cache are each left out when unset, and an empty list is a valid result rather than an
  // error.
  const Case cases[] = {
      {"download, six then extra",
       download(false, false),
       {"--dist", "debian", "--release", "bookworm", "--arch", "amd64", "--extra", "1"},
       ""},
      {"download, no-validate before flush-cache",
       download(true, true),
       {"--dist", "debian", "--release", "bookworm", "--arch", "amd64", "--no-validate",
        "--flush-cache", "--extra", "1"},
       ""},
      {"download without arch", missing_arch, {}, "insufficient number of arguments were supplied"},
      {"empty template is download",
       empty_name,
       {},
       "insufficient number of arguments were supplied"},
      {"download, every option",
       unfilled,
       {"--dist", "debian", "--release", "bookworm", "--arch", "amd64", "--variant", "cloud",
        "--server", "images.example", "--keyid", "0xabc", "--keyserver", "keys.example",
        "--flush-cache", "--force-cache", "--extra", "1"},
       ""},
      {"other template, nothing", other("", "", false), {}, ""},
      {"other template, release arch flush",
       other("1.36", "x86_64", true),
       {"--release", "1.36", "--arch", "x86_64", "--flush-cache"},
       ""},
      {"other template, arch only", other("", "x86_64", false), {"--arch", "x86_64"}, ""},
      {"other template, extra only", busybox_extra, {"--user", "x"}, ""},
  };
  for (const Case& c : cases) {
    common::Result<std::vector<std::string>> args = TemplateArgs(c.options);
    // An empty error text marks a row that must succeed. ASSERT_TRUE has to come before the star,
    // because there is no list to read in a failed result.
    if (c.error.empty()) {
      ASSERT_TRUE(args.ok()) << c.what << ": " << args.error().message();
      EXPECT_EQ(*args, c.args) << c.what;
    } else {
      EXPECT_EQ(args.error().message(), c.error) << c.what;
    }
  }
}

// The fields of a mount line are separated by white space, so a space, tab or line break inside a
// path is written as a backslash and three octal digits, as in fstab: 040, 011 and 012.
TEST(EscapeMountField, EscapesSeparatorsAndBackslash) {
  EXPECT_EQ(escapeMountField("/plain/path"), "/plain/path");
  EXPECT_EQ(escapeMountField("/a b"), "/a\\040b");
  EXPECT_EQ(escapeMountField("/a\tb"), "/a\\011b");
  EXPECT_EQ(escapeMountField("/a\nb"), "/a\\012b");
  // The path really contains a backslash followed by 040. Were the backslash left alone, a reader
  // would turn the four characters into a space and mount another path; as \134 it comes back as
  // typed.
  EXPECT_EQ(escapeMountField("/a\\040b"), "/a\\134040b");
  // A path that imitates the following fields stays one field, since its spaces are escaped.
  // Commas are kept, because they mean something only in the options field.
  EXPECT_EQ(escapeMountField("/x none rw,bind,create=dir,x-evil"),
            "/x\\040none\\040rw,bind,create=dir,x-evil");
}

// A real directory and a real file on disk, because the kind of the host path decides between
// create=dir and create=file. The log is captured so that tests can count the warnings.
class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path() + "/dir";
    file_ = tmp_.path() + "/file";
    std::filesystem::create_directory(dir_);
    std::ofstream(file_) << "x";
  }
  TempDir tmp_;
  std::string dir_;
  std::string file_;
  CapturedLog log_;
};

TEST_F(MountTest, FormatMountLines) {
  struct Case {
    std::string host;
    std::string task;
    bool read_only;
    std::string line;
  };
  const std::string missing = tmp_.path() + "/missing";
  // The target is written relative to the container's root, so leading slashes are dropped, even
  // three of them. The read-only flag turns rw into ro. A host path that does not exist is no
  // error and is taken for a directory.
  const Case cases[] = {
      {dir_, "/srv/dir", false, dir_ + " srv/dir none rw,bind,create=dir"},
      {file_, "/etc/file", true, file_ + " etc/file none ro,bind,create=file"},
      {file_, "///x", false, file_ + " x none rw,bind,create=file"},
      {missing, "/m", false, missing + " m none rw,bind,create=dir"},
      {dir_, "/a b", false, dir_ + " a\\040b none rw,bind,create=dir"},
  };
  for (const Case& c : cases) {
    common::Result<std::string> line = formatMount(c.host, c.task, c.read_only, log_.logger);
    ASSERT_TRUE(line.ok()) << line.error().message();
    EXPECT_EQ(*line, c.line);
  }
  // Only the missing host path was warned about.
  auto warnings = log_.Entries("failed to find mount host path type, defaulting to dir type");
  // Five lines were formatted through the same log, so a single entry shows that the existing
  // paths raised no warning. The assert protects the index used below.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["@level"], "warn");
  EXPECT_EQ(warnings[0]["path"], missing);
  EXPECT_THAT(warnings[0]["error"].get<std::string>(), HasSubstr("no such file or directory"));
}

TEST_F(MountTest, FormatMountFollowsLinks) {
  const std::string link = tmp_.path() + "/link";
  std::filesystem::create_symlink(dir_, link);
  // The kind is taken from what the link points to, while the line keeps the path of the link
  // itself. The device lookup tested further down does the opposite and does not follow links.
  common::Result<std::string> line = formatMount(link, "/l", false, log_.logger);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, link + " l none rw,bind,create=dir");
}

TEST_F(MountTest, TargetsOutsideTheContainerAreRefused) {
  struct Case {
    std::string task;
    std::string error;
  };
  // ".." is refused wherever it stands as a part of the path, without working out where the path
  // would end. A path of which nothing is left without slashes and single dots, such as /./., is
  // the root itself and would cover the whole container.
  const Case cases[] = {
      {"../../etc", "invalid container path \"../../etc\": must not contain \"..\""},
      {"/a/../../b", "invalid container path \"/a/../../b\": must not contain \"..\""},
      {"/..", "invalid container path \"/..\": must not contain \"..\""},
      {"/", "invalid container path \"/\": must not be the container root"},
      {"", "invalid container path \"\": must not be the container root"},
      {"/./.", "invalid container path \"/./.\": must not be the container root"},
  };
  // The same target is tried in four ways: directly, as a mount, as a device and as a volume. The
  // text must not differ, so the volume code has to use the same check and not one of its own.
  for (const Case& c : cases) {
    EXPECT_EQ(formatMount(dir_, c.task, false, log_.logger).error().message(), c.error);
    auto task = MakeTask("web", "a1", tmp_.path());
    task->Mounts.push_back(
        std::make_shared<drivers::MountConfig>(drivers::MountConfig{c.task, dir_, false}));
    EXPECT_EQ(mountEntries(*task, TaskConfig{}, true, log_.logger).error().message(), c.error);
    auto dev_task = MakeTask("web", "a1", tmp_.path());
    dev_task->Devices.push_back(
        std::make_shared<drivers::DeviceConfig>(drivers::DeviceConfig{c.task, "/dev/null", "rwm"}));
    EXPECT_EQ(mountEntries(*dev_task, TaskConfig{}, true, log_.logger).error().message(), c.error);
    TaskConfig options;
    options.Volumes = {"data:" + c.task};
    // An empty container path in a volume is caught earlier, with an error about the volume;
    // VolumeTest covers that text.
    if (!c.task.empty()) {
      EXPECT_EQ(mountEntries(*MakeTask("web", "a1", tmp_.path()), options, true, log_.logger)
                    .error()
                    .message(),
                c.error);
    }
  }
}

TEST_F(MountTest, TaskDirectoriesOnly) {
  auto task = MakeTask("web", "a1", "/var/alloc/a1");
  common::Result<std::vector<std::string>> lines =
      mountEntries(*task, TaskConfig{}, false, log_.logger);
  ASSERT_TRUE(lines.ok());
  // These three entries come first in every list of mounts. local and secrets lie in the task's
  // own directory, alloc beside it in the allocation. The targets are directories whether or not
  // the host paths exist, since a missing path is taken for one.
  EXPECT_THAT(*lines, ElementsAre("/var/alloc/a1/web/local local none rw,bind,create=dir",
                                  "/var/alloc/a1/alloc alloc none rw,bind,create=dir",
                                  "/var/alloc/a1/web/secrets secrets none rw,bind,create=dir"));
  common::Result<std::vector<std::string>> cgroup = devicesCgroupEntries(*task);
  ASSERT_TRUE(cgroup.ok());
  // A task without devices gives an empty list and no error, so the caller can apply the result
  // without a special case.
  EXPECT_THAT(*cgroup, IsEmpty());
}

TEST_F(MountTest, TaskDirectoriesAreEscaped) {
  auto task = MakeTask("web", "a1", "/var/my alloc");
  common::Result<std::vector<std::string>> lines =
      mountEntries(*task, TaskConfig{}, false, log_.logger);
  ASSERT_TRUE(lines.ok());
  // The escaping covers the directories that the driver adds itself and not only paths given by
  // the user. Unescaped, the space would end the host field after /var/my.
  EXPECT_EQ((*lines)[0], "/var/my\\040alloc/web/local local none rw,bind,create=dir");
}

TEST_F(MountTest, MountsAndDevicesInOrder) {
  auto task = MakeTask("web", "a1", "/var/alloc/a1");
  task->Mounts = {
      std::make_shared<drivers::MountConfig>(drivers::MountConfig{"/etc/f", file_, true}),
      std::make_shared<drivers::MountConfig>(drivers::MountConfig{"/srv", dir_, false}),
  };
  // Permissions "rwm" and "r" lead to two different effects: the mount option and the cgroup rule.
  task->Devices = {
      std::make_shared<drivers::DeviceConfig>(
          drivers::DeviceConfig{"/dev/null", "/dev/null", "rwm"}),
      std::make_shared<drivers::DeviceConfig>(drivers::DeviceConfig{"/dev/zero", "/dev/zero", "r"}),
  };
  common::Result<std::vector<std::string>> lines =
      mountEntries(*task, TaskConfig{}, false, log_.logger);
  ASSERT_TRUE(lines.ok()) << lines.error().message();
  // Three task directories, two mounts and two devices make seven lines. The assert keeps the
  // fixed indexes below within the list.
  ASSERT_EQ(lines->size(), 7u);
  EXPECT_EQ((*lines)[3], file_ + " etc/f none ro,bind,create=file");
  EXPECT_EQ((*lines)[4], dir_ + " srv none rw,bind,create=dir");
  EXPECT_EQ((*lines)[5], "/dev/null dev/null none rw,bind,create=file");
  // The device permission "r" has no w, so the bind mount becomes read-only as well.
  EXPECT_EQ((*lines)[6], "/dev/zero dev/zero none ro,bind,create=file");
  common::Result<std::vector<std::string>> cgroup = devicesCgroupEntries(*task);
  ASSERT_TRUE(cgroup.ok());
  // The letter c stands for a character device, followed by major and minor number as read from
  // the node: Linux has 1:3 for /dev/null and 1:5 for /dev/zero. The permissions are passed on as
  // given.
  EXPECT_THAT(*cgroup, ElementsAre("c 1:3 rwm", "c 1:5 r"));
}

TEST_F(MountTest, DeviceLookupFailures) {
  struct Case {
    std::string host;
    std::string error;
  };
  const std::string link = tmp_.path() + "/null-link";
  std::filesystem::create_symlink("/dev/null", link);
  const Case cases[] = {
      {file_, "not a device node"},
      {dir_, "not a device node"},
      // Looked up without following the link: the link itself is no node.
      {link, "not a device node"},
      {tmp_.path() + "/missing", "no such file or directory"},
  };
  // The error is the bare reason without the device's path, so the path is printed with the
  // failure instead.
  for (const Case& c : cases) {
    auto task = MakeTask("web", "a1", tmp_.path());
    task->Devices = {
        std::make_shared<drivers::DeviceConfig>(drivers::DeviceConfig{"/dev/x", c.host, "rwm"})};
    EXPECT_EQ(devicesCgroupEntries(*task).error().message(), c.error) << c.host;
  }
}

// Volumes with a real task directory, links inside and out of it.
class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    alloc_ = tmp_.path() + "/alloc";
    task_dir_ = alloc_ + "/web";
    outside_ = tmp_.path() + "/outside";
    // Only data and data/sub really exist inside the task directory; the rows with other names
    // rely on them being absent.
    std::filesystem::create_directories(task_dir_ + "/data/sub");
    std::filesystem::create_directories(outside_);
    // Its text lies inside the task directory, but its target does not. The row
    // escape/deeper/still goes on beneath it with parts that do not exist, so the link has to be
    // resolved even when the full path cannot be.
    std::filesystem::create_symlink(outside_, task_dir_ + "/escape");
    // A relative link that stays inside. It must be accepted, so links cannot simply be refused
    // altogether.
    std::filesystem::create_symlink("data/sub", task_dir_ + "/inner");
    // The target does not exist, so a check that treated an unresolvable path as harmless would
    // let this one through.
    std::filesystem::create_symlink(outside_ + "/nothing", task_dir_ + "/dangling");
    // A relative link is resolved from the directory it lies in. From alloc/web/data three steps
    // up lead past web and alloc to the temporary root, and so to the outside directory.
    std::filesystem::create_symlink("../../../outside", task_dir_ + "/data/up");
  }

  // Builds a task with one volume and returns the mount lines. allow stands for the driver setting
  // that permits host paths outside the task directory.
  common::Result<std::vector<std::string>> Entries(const std::string& volume, bool allow) {
    auto task = MakeTask("web", "a1", alloc_);
    TaskConfig options;
    options.Volumes = {volume};
    return mountEntries(*task, options, allow, log_.logger);
  }

  TempDir tmp_;
  std::string alloc_;
  std::string task_dir_;
  std::string outside_;
  CapturedLog log_;
};

TEST_F(VolumeTest, Lines) {
  const std::string kDisabled = "absolute bind-mount volume in config but volumes are disabled";
  struct Case {
    std::string volume;
    bool allow;
    std::string line;  // the volume's line, when accepted
    std::string error;
  };
  // A relative host path is joined to the task directory and tidied: ../../etc from alloc/web
  // becomes etc in the temporary root. Without permission the result must lie in the task
  // directory. ../web2 is a neighbour whose path merely begins with the same letters, so comparing
  // the text up to web is not enough. A path that does not exist yet is accepted, and the line
  // keeps the given path of a link instead of its target.
  const Case cases[] = {
      {"data:/srv/data", false, task_dir_ + "/data srv/data none rw,bind,create=dir", ""},
      {"data:/srv/data", true, task_dir_ + "/data srv/data none rw,bind,create=dir", ""},
      {"./data/../data/sub:/s", false, task_dir_ + "/data/sub s none rw,bind,create=dir", ""},
      {"not-yet/there:/n", false, task_dir_ + "/not-yet/there n none rw,bind,create=dir", ""},
      {"inner:/i", false, task_dir_ + "/inner i none rw,bind,create=dir", ""},
      {"/opt/data:/data", false, "", kDisabled},
      {"/opt/data:/data", true, "/opt/data data none rw,bind,create=dir", ""},
      {"/opt/data:/data:ro", true, "/opt/data data none rw,bind,create=dir", ""},
      {"../../etc:/etc", false, "", kDisabled},
      {"../web2:/x", false, "", kDisabled},
      {"../../etc:/etc", true, tmp_.path() + "/etc etc none rw,bind,create=dir", ""},
      // Inside by its text, outside once the links are followed.
      {"escape:/e", false, "", kDisabled},
      {"escape/deeper/still:/e", false, "", kDisabled},
      {"data/up:/u", false, "", kDisabled},
      {"dangling:/d", false, "", kDisabled},
      {"escape:/e", true, task_dir_ + "/escape e none rw,bind,create=dir", ""},
      {"my data:/a b", true, task_dir_ + "/my\\040data a\\040b none rw,bind,create=dir", ""},
      {"data", false, "",
       "invalid volume \"data\": expected a host path and a container path separated by \":\""},
      {"/opt/data", true, "",
       "invalid volume \"/opt/data\": expected a host path and a container path separated by "
       "\":\""},
      {"data:", true, "", "invalid volume \"data:\": the container path is empty"},
      {"data::ro", true, "", "invalid volume \"data::ro\": the container path is empty"},
      {"data:/", true, "", "invalid container path \"/\": must not be the container root"},
      {"data:/../../x", true, "", "invalid container path \"/../../x\": must not contain \"..\""},
  };
  for (const Case& c : cases) {
    common::Result<std::vector<std::string>> lines = Entries(c.volume, c.allow);
    if (c.error.empty()) {
      ASSERT_TRUE(lines.ok()) << c.volume << ": " << lines.error().message();
      // The three task directories come first, so one accepted volume makes four lines and is the
      // last of them.
      ASSERT_EQ(lines->size(), 4u);
      EXPECT_EQ(lines->back(), c.line) << c.volume;
    } else {
      EXPECT_EQ(lines.error().message(), c.error) << c.volume << " allow=" << c.allow;
    }
  }
}

TEST(MountVolumes, AppliesMountsThenDevicePermissions) {
  auto api = FakeApi::Make();
  auto container = *Container::Open(*api, "web-a1", "/lxc");
  auto task = MakeTask("web", "a1", "/var/alloc/a1");
  task->Devices = {std::make_shared<drivers::DeviceConfig>(
      drivers::DeviceConfig{"/dev/null", "/dev/null", "rwm"})};
  TaskConfig options;
  options.Volumes = {"/opt:/opt"};
  // The temporary log lives until the end of the whole statement, so its logger is valid during
  // the call but must not be kept afterwards.
  ASSERT_TRUE(mountVolumes(*container, *task, options, true, lxctest::CapturedLog().logger).ok());
  support::FakeContainer state = api->Snapshot("web-a1");
  // Mount entries follow a fixed order: task directories, then devices, then volumes. Mounts of
  // the task would come before the devices.
  EXPECT_THAT(state.ConfigItems("lxc.mount.entry"),
              ElementsAre("/var/alloc/a1/web/local local none rw,bind,create=dir",
                          "/var/alloc/a1/alloc alloc none rw,bind,create=dir",
                          "/var/alloc/a1/web/secrets secrets none rw,bind,create=dir",
                          "/dev/null dev/null none rw,bind,create=file",
                          "/opt opt none rw,bind,create=dir"));
  // The device needs two settings: the bind mount makes the node visible, and this rule lets the
  // container use it.
  EXPECT_THAT(state.ConfigItems("lxc.cgroup.devices.allow"), ElementsAre("c 1:3 rwm"));
  // Every mount entry was set before the first device line.
  std::vector<std::string> keys;
  for (const auto& [key, value] : state.configItems) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("lxc.mount.entry", "lxc.mount.entry", "lxc.mount.entry",
                                "lxc.mount.entry", "lxc.mount.entry", "lxc.cgroup.devices.allow"));
}

TEST(MountVolumes, FailuresAndWhatWasApplied) {
  struct Case {
    const char* what;
    std::vector<std::string> volumes;
    std::string device;  // host path of one device; empty for none
    std::function<void(FakeApi&)> script;
    std::string error;
    // Counts the attempts, so the call that is refused is included.
    size_t applied;  // set_config_item calls made
  };
  // The lists of mounts and device rules are worked out completely before the first item is set,
  // so bad input leaves the container untouched with 0 calls. Only a refusal by liblxc itself can
  // come midway: the device row makes 3 calls for the directories, 1 for the device's mount and 1
  // for the refused rule, 5 in all.
  const Case cases[] = {
      {"volume without a container path refused before anything is applied",
       {"/opt:/opt", "data"},
       "",
       nullptr,
       "invalid volume \"data\": expected a host path and a container path separated by \":\"",
       0},
      {"disabled volume refused before anything is applied",
       {"/opt:/opt"},
       "",
       nullptr,
       "",  // checked below with allow=false
       0},
      {"bad device refused before anything is applied",
       {},
       "/etc/hostname",
       nullptr,
       "not a device node",
       0},
      {"liblxc refuses the second mount line",
       {},
       "",
       [](FakeApi& api) {
         api.On(
             support::kOpSetConfigItem,
             [](support::FakeContainer& c, const std::vector<std::string>&) -> std::optional<bool> {
               // One stored item means the first mount line went through, so exactly the second
               // call is refused. For any other count nullopt lets the fake carry on as usual.
               if (c.configItems.size() == 1) return false;
               return std::nullopt;
             });
       },
       "error setting bind mount \"/var/alloc/a1/alloc alloc none rw,bind,create=dir\" error: "
       "setting config item for the container failed",
       2},
      {"liblxc refuses the device line",
       {},
       "/dev/null",
       [](FakeApi& api) { api.RefuseConfigKey("lxc.cgroup.devices.allow"); },
       "error setting cgroup permission \"c 1:3 rwm\" error: setting config item for the "
       "container failed",
       5},
  };
  for (const Case& c : cases) {
    auto api = FakeApi::Make();
    // The script is nullptr in several rows, and calling an empty std::function would throw.
    if (c.script) c.script(*api);
    auto container = *Container::Open(*api, "web-a1", "/lxc");
    auto task = MakeTask("web", "a1", "/var/alloc/a1");
    if (!c.device.empty()) {
      task->Devices = {std::make_shared<drivers::DeviceConfig>(
          drivers::DeviceConfig{"/dev/x", c.device, "rwm"})};
    }
    TaskConfig options;
    options.Volumes = c.volumes;
    // The one row with an empty error is the row that needs volumes switched off, so the flag
    // follows from it and the expected text is filled in below.
    const bool allow = !c.error.empty();
    common::Error err =
        mountVolumes(*container, *task, options, allow, lxctest::CapturedLog().logger);
    EXPECT_EQ(err.message(), c.error.empty()
                                 ? "absolute bind-mount volume in config but volumes are disabled"
                                 : c.error)
        << c.what;
    EXPECT_EQ(api->CallsOf(support::kOpSetConfigItem).size(), c.applied) << c.what;
  }
}

// Shares one fake and one valid task among the tests. Tests with a table make a fake of their own
// per row, so calls counted in one row do not add to the next.
class InitializeTest : public ::testing::Test {
 protected:
  // The container path /srv/lxc is fixed here and turns up again as the second argument of the
  // recorded open call.
  common::Result<ContainerPtr> Init(const TaskConfig& options) {
    return initializeContainer(*api_, "/srv/lxc", *task_, options);
  }
  std::shared_ptr<FakeApi> api_ = FakeApi::Make();
  std::shared_ptr<drivers::TaskConfig> task_ = MakeTask("web", "1b2c", "/var/alloc/1b2c");
};

TEST_F(InitializeTest, OpensByNameUnderPathAndSetsLog) {
  common::Result<ContainerPtr> c = Init(TaskConfig{});
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->Name(), "web-1b2c");
  auto opened = api_->CallsOf(support::kOpNew);
  // Opening happens exactly once; the assert also guards the index below.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_THAT(opened[0].args, ElementsAre("web-1b2c", "/srv/lxc"));
  support::FakeContainer state = api_->Snapshot("web-1b2c");
  // No level was given, so the default ERROR is used. The log file goes into the task's directory
  // and is named after the task: /var/alloc/1b2c, then web, then web-lxc.log.
  EXPECT_EQ(state.ConfigItem("lxc.loglevel"), "ERROR");
  EXPECT_EQ(state.ConfigItem("lxc.logfile"), "/var/alloc/1b2c/web/web-lxc.log");
  EXPECT_EQ((*c)->Verbosity(), kVerbosityQuiet);
}

TEST_F(InitializeTest, LogKeysFallBackWhenLegacyKeysAreRefused) {
  // Stands for a liblxc that knows only the newer names of the log settings. The legacy name is
  // tried first, and a refusal leads to the newer name instead of an error.
  api_->RefuseLegacyKeys();
  TaskConfig options;
  options.LogLevel = "warn";
  common::Result<ContainerPtr> c = Init(options);
  ASSERT_TRUE(c.ok()) << c.error().message();
  support::FakeContainer state = api_->Snapshot("web-1b2c");
  EXPECT_FALSE(state.ConfigItem("lxc.loglevel").has_value());
  EXPECT_FALSE(state.ConfigItem("lxc.logfile").has_value());
  EXPECT_EQ(state.ConfigItem("lxc.log.level"), "WARN");
  EXPECT_EQ(state.ConfigItem("lxc.log.file"), "/var/alloc/1b2c/web/web-lxc.log");
  // Each legacy key was tried first.
  std::vector<std::string> tried;
  for (const auto& call : api_->CallsOf(support::kOpSetConfigItem)) tried.push_back(call.args[0]);
  // The fallback is made for each setting separately: level in both names, then file in both
  // names. The refusal of the first legacy key is not remembered for the second.
  EXPECT_THAT(tried, ElementsAre("lxc.loglevel", "lxc.log.level", "lxc.logfile", "lxc.log.file"));
}

TEST_F(InitializeTest, LogSettingFailuresAreIgnored) {
  // Now both names of each setting fail. Logging is optional, so the container is still returned;
  // a refused network setting, by contrast, is an error.
  api_->Fail(support::kOpSetConfigItem);
  common::Result<ContainerPtr> c = Init(TaskConfig{});
  EXPECT_TRUE(c.ok()) << c.error().message();
}

TEST_F(InitializeTest, LogLevelTable) {
  struct Case {
    std::string option;
    std::string level;  // empty: refused
  };
  // Only the exact lower-case words are accepted, so WARN is refused even though it is the value
  // liblxc is given. An empty option means the default.
  const Case cases[] = {
      {"", "ERROR"},    {"trace", "TRACE"}, {"debug", "DEBUG"}, {"info", "INFO"},
      {"warn", "WARN"}, {"error", "ERROR"}, {"notice", ""},     {"WARN", ""},
      {"Error", ""},    {"fatal", ""},
  };
  for (const Case& c : cases) {
    auto api = FakeApi::Make();
    TaskConfig options;
    options.LogLevel = c.option;
    common::Result<ContainerPtr> r = initializeContainer(*api, "/srv/lxc", *task_, options);
    if (c.level.empty()) {
      EXPECT_EQ(r.error().message(),
                "lxc driver config 'log_level' can only be trace, debug, info, warn or error")
          << c.option;
      // The level is checked before the first item is set, so a refusal leaves no half-configured
      // container.
      EXPECT_THAT(api->CallsOf(support::kOpSetConfigItem), IsEmpty()) << c.option;
    } else {
      ASSERT_TRUE(r.ok()) << c.option;
      EXPECT_EQ(api->Snapshot("web-1b2c").ConfigItem("lxc.loglevel"), c.level) << c.option;
    }
  }
}

// The verbosity decides the quiet flag of the create call.
TEST_F(InitializeTest, VerbosityTableGivesCreateFlags) {
  struct Case {
    std::string option;
    std::string flags;  // empty: refused
  };
  // The flag is 1 for quiet and 0 for verbose, and an empty option means quiet. The words are
  // case-sensitive, as with the log level.
  const Case cases[] = {
      {"", "1"}, {"quiet", "1"}, {"verbose", "0"}, {"Verbose", ""}, {"loud", ""}, {"QUIET", ""},
  };
  for (const Case& c : cases) {
    auto api = FakeApi::Make();
    TaskConfig options;
    options.Template = "busybox";
    options.Verbosity = c.option;
    // An unknown log level too: the verbosity is looked at first.
    if (c.flags.empty()) options.LogLevel = "notice";
    // In the refused rows both options are wrong. The expected text is about the verbosity, which
    // pins down the order of the two checks.
    common::Result<ContainerPtr> r = initializeContainer(*api, "/srv/lxc", *task_, options);
    if (c.flags.empty()) {
      EXPECT_EQ(r.error().message(),
                "lxc driver config 'verbosity' can only be either quiet or verbose")
          << c.option;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.option;
    // The verbosity becomes visible only here: it was stored in the container by
    // initializeContainer and is turned into the flag when create is called.
    ASSERT_TRUE((*r)->Create(templateOptions(options)).ok());
    auto created = api->CallsOf(support::kOpCreate);
    ASSERT_EQ(created.size(), 1u);
    // The arguments recorded are the template, the kind of backing store and the flags. "dir" is
    // the plain directory store and is the same for each row.
    EXPECT_THAT(created[0].args, ElementsAre("busybox", "dir", c.flags)) << c.option;
    EXPECT_FALSE(created[0].hasArgv) << "an empty list is passed as no array";
  }
}

TEST_F(InitializeTest, TemplateOptionsFromTaskOptions) {
  // Sets the options that concern templates together, so that the expected list shows both what
  // reaches the template and what does not.
  TaskConfig options;
  options.Template = "download";
  options.Distro = "debian";
  options.Release = "bookworm";
  options.Arch = "amd64";
  options.ImageVariant = "cloud";
  options.ImageServer = "images.example";
  options.GPGKeyID = "0xabc";
  options.GPGKeyServer = "keys.example";
  options.ForceCache = true;
  options.DisableGPGValidation = true;
  options.FlushCache = true;
  options.TemplateArgs = {"--keep"};
  common::Result<ContainerPtr> r = Init(options);
  ASSERT_TRUE(r.ok());
  // The options take two steps: templateOptions() copies them out of the task's options, and
  // Create turns them into the argument list.
  ASSERT_TRUE((*r)->Create(templateOptions(options)).ok());
  auto created = api_->CallsOf(support::kOpCreate);
  ASSERT_EQ(created.size(), 1u);
  // The variant, server, key and force-cache options are not passed.
  EXPECT_THAT(created[0].args,
              ElementsAre("download", "dir", "1", "--dist", "debian", "--release", "bookworm",
                          "--arch", "amd64", "--no-validate", "--flush-cache", "--keep"));
  EXPECT_TRUE(created[0].hasArgv);
}

TEST_F(InitializeTest, OpenFailure) {
  // The fake returns no container object, and the text from the opening step must appear behind
  // the prefix that initializeContainer adds.
  api_->FailNewContainer();
  EXPECT_EQ(Init(TaskConfig{}).error().message(),
            "failed to initialize container: allocating the container failed");
}

TEST_F(InitializeTest, UnsafeInputRefusedBeforeAnyContainerIsOpened) {
  struct Case {
    std::string name;
    std::string alloc;
    std::string tmpl;
    std::vector<std::string> args;
    // Part of the input as well, because the task directory goes into the log file setting. A line
    // break in it is reported with the whole directory, including the task name at its end.
    std::string alloc_dir;
    std::string error;
  };
  const Case cases[] = {
      {"../x",
       "a",
       "busybox",
       {},
       "/var/alloc",
       "invalid task name \"../x\": must not contain \"/\""},
      {"web",
       "..",
       "busybox",
       {},
       "/var/alloc",
       "invalid allocation ID \"..\": must not be \".\" or \"..\""},
      {"web",
       "a",
       "/srv/script",
       {},
       "/var/alloc",
       "invalid template name \"/srv/script\": must not contain \"/\""},
      {"web",
       "a",
       "busybox",
       {"--rootfs=/"},
       "/var/alloc",
       "invalid template argument \"--rootfs=/\": must not set the container's path, name, root "
       "file system or id mapping"},
      {"web",
       "a",
       "busybox",
       {},
       "/var/al\nloc",
       "invalid task directory \"/var/al\\nloc/web\": must not contain a control character"},
  };
  for (const Case& c : cases) {
    auto api = FakeApi::Make();
    auto task = MakeTask(c.name, c.alloc, c.alloc_dir);
    TaskConfig options;
    options.Template = c.tmpl;
    options.TemplateArgs = c.args;
    EXPECT_EQ(initializeContainer(*api, "/srv/lxc", *task, options).error().message(), c.error);
    // Not a single call reached liblxc, not even the one that opens the container, so refused
    // input cannot touch an existing container of that name.
    EXPECT_THAT(api->Calls(), IsEmpty()) << c.error;
  }
}

TEST(ConfigureContainerNetwork, LegacyKeyThenCurrentKey) {
  {
    auto api = FakeApi::Make();
    auto c = *Container::Open(*api, "n1", "/lxc");
    ASSERT_TRUE(configureContainerNetwork(*c).ok());
    support::FakeContainer state = api->Snapshot("n1");
    // The legacy key was accepted, so the newer one must stay unset; setting both would be a
    // second, needless entry.
    EXPECT_EQ(state.ConfigItem("lxc.network.type"), "none");
    EXPECT_FALSE(state.ConfigItem("lxc.net.0.type").has_value());
  }
  {
    auto api = FakeApi::Make();
    api->RefuseLegacyKeys();
    auto c = *Container::Open(*api, "n2", "/lxc");
    ASSERT_TRUE(configureContainerNetwork(*c).ok());
    // With the legacy key refused, the same value none goes to the newer key.
    EXPECT_EQ(api->Snapshot("n2").ConfigItem("lxc.net.0.type"), "none");
  }
  {
    auto api = FakeApi::Make();
    api->RefuseLegacyKeys();
    // With both names refused there is nothing left to try and the error is returned. The network
    // type is therefore required, unlike the log settings.
    api->RefuseConfigKey("lxc.net.0.type");
    auto c = *Container::Open(*api, "n3", "/lxc");
    EXPECT_EQ(configureContainerNetwork(*c).message(),
              "error setting network type configuration: setting config item for the container "
              "failed");
  }
}

TEST(SetResourceLimits, MemoryThenCpuShares) {
  struct Case {
    const char* what;
    std::function<void(FakeApi&)> script;
    // Limits are written to a live cgroup, so a container that does not run is refused before any
    // write.
    bool running;
    std::string error;
    std::vector<std::pair<std::string, std::string>> writes;
  };
  // 256 MB are 256 x 1048576 = 268435456 bytes. Memory is written before the shares, so a refused
  // memory limit leaves no writes at all, while refused shares leave the memory limit in place.
  // Nothing is undone after a failure, and the caller has to deal with that.
  const Case cases[] = {
      {"both set",
       nullptr,
       true,
       "",
       {{"memory.limit_in_bytes", "268435456"}, {"cpu.shares", "512"}}},
      {"not running",
       nullptr,
       false,
       "unable to set memory limits: container is not running: \"web-a1\"",
       {}},
      {"memory refused, shares not set",
       [](FakeApi& api) { api.RefuseCgroupKey("memory.limit_in_bytes"); },
       true,
       "unable to set memory limits: setting memory limit for the container failed",
       {}},
      {"shares refused",
       [](FakeApi& api) { api.RefuseCgroupKey("cpu.shares"); },
       true,
       "unable to set cpu shares: setting cgroup item for the container failed",
       {{"memory.limit_in_bytes", "268435456"}}},
  };
  for (const Case& c : cases) {
    auto api = FakeApi::Make();
    if (c.script) c.script(*api);
    // Set directly on the fake, since this test needs the state and not a real start.
    api->Mutate("web-a1", [&](support::FakeContainer& s) { s.running = c.running; });
    auto container = *Container::Open(*api, "web-a1", "/lxc");
    // The last two arguments are the memory in MB and the CPU shares.
    auto task = MakeTask("web", "a1", "/alloc", 256, 512);
    EXPECT_EQ(setResourceLimits(*container, *task).message(), c.error) << c.what;
    EXPECT_EQ(api->Snapshot("web-a1").cgroupWrites, c.writes) << c.what;
  }
}

// A container whose cgroup is a v2 one gets memory.max and cpu.weight, the
// weight by the OCI runtimes' conversion of the shares.
TEST(SetResourceLimits, V2ItemsAndValues) {
  struct Case {
    int64_t memory_mb;
    int64_t shares;
    std::vector<std::pair<std::string, std::string>> writes;
  };
  // The weight is 1 + (shares - 2) x 9999 / 262142 in whole numbers, which maps 2..262144 onto
  // 1..10000. For 1024 shares that is 1 + 1022 x 9999 / 262142 = 1 + 38 = 39. Shares of 0 lie
  // below the range and give the lowest weight 1.
  const Case cases[] = {
      {256, 2, {{"memory.max", "268435456"}, {"cpu.weight", "1"}}},
      {256, 1024, {{"memory.max", "268435456"}, {"cpu.weight", "39"}}},
      {256, 262144, {{"memory.max", "268435456"}, {"cpu.weight", "10000"}}},
      {1, 0, {{"memory.max", "1048576"}, {"cpu.weight", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shares);
    auto api = FakeApi::Make();
    api->SetCgroup2();
    api->Mutate("web-a1", [](support::FakeContainer& s) { s.defined = true; });
    auto container = *Container::Open(*api, "web-a1", "/lxc");
    // Started for real in the fake, because the version is taken from the container's own cgroup,
    // which exists only from the start on. Start needs the container to be defined, hence the line
    // above.
    ASSERT_TRUE(container->Start().ok());
    auto task = MakeTask("web", "a1", "/alloc", c.memory_mb, c.shares);
    EXPECT_EQ(setResourceLimits(*container, *task).message(), "");
    EXPECT_EQ(api->Snapshot("web-a1").cgroupWrites, c.writes);
    // Checked after the limits were set: the container itself reports v2, although no node version
    // was given to it.
    EXPECT_EQ(container->CgroupItemVersion(), CgroupVersion::kV2);
  }
}

TEST(SetResourceLimits, HardCpuLimitAfterTheShares) {
  struct Case {
    bool cgroup2;
    const char* refused;
    std::string error;
    std::vector<std::pair<std::string, std::string>> writes;
  };
  // Only a quota is given, so the period falls back to 100000 and 50000 means half a CPU. v1 needs
  // two items, the period before the quota; v2 takes both in a single cpu.max. Shares of 512 give
  // the weight 1 + 510 x 9999 / 262142 = 20. When v1 refuses the quota, the period has already
  // been written and stays.
  const Case cases[] = {
      {false,
       nullptr,
       "",
       {{"memory.limit_in_bytes", "268435456"},
        {"cpu.shares", "512"},
        {"cpu.cfs_period_us", "100000"},
        {"cpu.cfs_quota_us", "50000"}}},
      {true,
       nullptr,
       "",
       {{"memory.max", "268435456"}, {"cpu.weight", "20"}, {"cpu.max", "50000 100000"}}},
      {false,
       "cpu.cfs_quota_us",
       "unable to set cpu limit: setting cgroup item for the container failed",
       {{"memory.limit_in_bytes", "268435456"},
        {"cpu.shares", "512"},
        {"cpu.cfs_period_us", "100000"}}},
      {true,
       "cpu.max",
       "unable to set cpu limit: setting cgroup item for the container failed",
       {{"memory.max", "268435456"}, {"cpu.weight", "20"}}},
  };
  for (const Case& c : cases) {
    // The null check is needed, because adding a null char pointer to a std::string is undefined.
    SCOPED_TRACE(std::string(c.cgroup2 ? "v2 " : "v1 ") + (c.refused ? c.refused : ""));
    auto api = FakeApi::Make();
    api->SetCgroup2(c.cgroup2);
    if (c.refused) api->RefuseCgroupKey(c.refused);
    api->Mutate("web-a1", [](support::FakeContainer& s) { s.defined = true; });
    auto container = *Container::Open(*api, "web-a1", "/lxc");
    ASSERT_TRUE(container->Start().ok());
    auto task = MakeTask("web", "a1", "/alloc", 256, 512);
    // The period is left unset on purpose, to bring out the default.
    task->Resources->LinuxResources->CPUQuota = 50000;
    EXPECT_EQ(setResourceLimits(*container, *task).message(), c.error);
    EXPECT_EQ(api->Snapshot("web-a1").cgroupWrites, c.writes);
  }
}

TEST(SetResourceLimits, MissingResourcesAreRefused) {
  auto api = FakeApi::Make();
  // Running, so that the refusals below cannot come from the state of the container.
  api->Mutate("web-a1", [](support::FakeContainer& s) { s.running = true; });
  auto container = *Container::Open(*api, "web-a1", "/lxc");
  auto task = MakeTask("web", "a1", "/alloc");
  // The parts are taken away one after another and not put back. Each message names the part
  // removed last, so the checks must run in the order resources, allocated resources, Linux
  // resources. In another order a missing outer part would be reported as a missing inner one or
  // be dereferenced.
  task->Resources->LinuxResources = nullptr;
  EXPECT_EQ(setResourceLimits(*container, *task).message(),
            "task resources missing: no Linux resources");
  task->Resources->TarvoResources = nullptr;
  EXPECT_EQ(setResourceLimits(*container, *task).message(),
            "task resources missing: no allocated task resources");
  task->Resources = nullptr;
  EXPECT_EQ(setResourceLimits(*container, *task).message(), "task resources missing: no resources");
  EXPECT_THAT(api->Snapshot("web-a1").cgroupWrites, IsEmpty());
}

// The byte count is MemoryMB x 1048576 in 64 bits: a size that is negative
// or would overflow is refused before anything is written.
TEST(SetResourceLimits, MemorySizesOutOfRange) {
  // The largest size whose byte count fits: 8796093022207 x 1048576 = 9223372036853727232, which
  // is 1048575 below INT64_MAX. One MB more would be exactly 2 to the power of 63 and overflow, so
  // the range must be checked before multiplying.
  constexpr int64_t kLargest = INT64_MAX / 1048576;  // 8796093022207
  struct Case {
    int64_t memory_mb;
    std::string error;
    std::string written;  // the limit written when accepted
  };
  // 0 is within the range and is written as 0, not taken as unset. INT64_MIN and INT64_MAX show
  // that the check itself does not overflow and that the message prints the size as it was given.
  const Case cases[] = {
      {0, "", "0"},
      {1, "", "1048576"},
      {kLargest, "", "9223372036853727232"},
      {kLargest + 1, "unable to set memory limits: memory of 8796093022208 MB is out of range", ""},
      {INT64_MAX, "unable to set memory limits: memory of 9223372036854775807 MB is out of range",
       ""},
      {-1, "unable to set memory limits: memory of -1 MB is out of range", ""},
      {INT64_MIN, "unable to set memory limits: memory of -9223372036854775808 MB is out of range",
       ""},
  };
  for (const Case& c : cases) {
    auto api = FakeApi::Make();
    api->Mutate("web-a1", [](support::FakeContainer& s) { s.running = true; });
    auto container = *Container::Open(*api, "web-a1", "/lxc");
    auto task = MakeTask("web", "a1", "/alloc", c.memory_mb, 512);
    EXPECT_EQ(setResourceLimits(*container, *task).message(), c.error) << c.memory_mb;
    const auto writes = api->Snapshot("web-a1").cgroupWrites;
    if (c.error.empty()) {
      // An accepted size is followed by the shares, so there are two writes. The assert protects
      // the index into the list.
      ASSERT_EQ(writes.size(), 2u) << c.memory_mb;
      EXPECT_EQ(writes[0].first, "memory.limit_in_bytes");
      EXPECT_EQ(writes[0].second, c.written) << c.memory_mb;
    } else {
      // The size is refused before the shares are reached, so not even those were written.
      EXPECT_THAT(writes, IsEmpty()) << c.memory_mb;
    }
  }
}

}  // namespace
}  // namespace lxc
