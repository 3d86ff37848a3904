// The Debian package that the build made, unpacked into a scratch root the
// way dpkg would install it: the plugin binary alone at its fixed place,
// dependencies that cover every library the binary loads plus LXC, and a
// demo task run by the installed binary (which re-executes itself as each
// container's monitor and exec helper, so it must work from there).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testhost/host.h"
#include "testhost/process.h"
#include "testhost/task.h"

namespace {

namespace fs = std::filesystem;

struct Output {
  testhost::ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs program to its end (at most timeout) and returns what it printed.
Output RunToEnd(const std::string& program, const std::vector<std::string>& args,
                testhost::Clock::duration timeout = std::chrono::seconds(60)) {
  testhost::SpawnOptions spawn;
  spawn.program = program;
  spawn.args = args;
  spawn.env = testhost::CurrentEnvironment();
  auto child = testhost::Process::Spawn(std::move(spawn));
  Output out;
  if (!child.ok()) {
    out.stderr_text = child.error().message();
    return out;
  }
  std::optional<testhost::ExitStatus> status = (*child)->Wait(timeout);
  if (!status) status = (*child)->Kill();
  (*child)->WaitOutputClosed(std::chrono::seconds(5));
  out.status = *status;
  out.stdout_text = (*child)->StdoutText();
  out.stderr_text = (*child)->StderrText();
  return out;
}

std::string Trim(std::string s) {
  const char* space = " \t\n";
  s.erase(0, s.find_first_not_of(space));
  s.erase(s.find_last_not_of(space) + 1);
  return s;
}

// The package names of a Depends field, alternatives included, without
// their version constraints.
std::set<std::string> DependedPackages(const std::string& depends) {
  std::set<std::string> names;
  std::string item;
  for (char c : depends + ",") {
    if (c != ',' && c != '|') {
      item += c;
      continue;
    }
    item = Trim(item.substr(0, item.find('(')));
    if (!item.empty()) names.insert(item);
    item.clear();
  }
  return names;
}

// The shared libraries that the binary names itself (DT_NEEDED).
std::vector<std::string> NeededLibraries(const std::string& binary) {
  Output elf = RunToEnd("/usr/bin/readelf", {"-d", binary});
  EXPECT_TRUE(elf.status.Success()) << elf.stderr_text;
  std::vector<std::string> needed;
  std::istringstream in(elf.stdout_text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    size_t open = line.find('[');
    size_t close = line.find(']', open);
    if (open != std::string::npos && close != std::string::npos) {
      needed.push_back(line.substr(open + 1, close - open - 1));
    }
  }
  return needed;
}

// The directory (last component, e.g. the multiarch triplet) in which the
// dynamic loader finds each library of binary; the loader itself is named
// by its path alone.
std::map<std::string, std::string> LoaderDirectories(const std::string& binary) {
  Output ldd = RunToEnd("/usr/bin/ldd", {binary});
  EXPECT_TRUE(ldd.status.Success()) << ldd.stderr_text;
  std::map<std::string, std::string> dirs;
  std::istringstream in(ldd.stdout_text);
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    size_t arrow = line.find(" => ");
    std::string path = arrow == std::string::npos ? line : line.substr(arrow + 4);
    path = path.substr(0, path.find(" ("));
    if (path.empty() || path[0] != '/') continue;
    std::string name =
        arrow == std::string::npos ? fs::path(path).filename().string() : line.substr(0, arrow);
    dirs[name] = fs::path(path).parent_path().filename().string();
  }
  return dirs;
}

// The packages that own a file dir/soname, as dpkg's database says.
std::set<std::string> OwningPackages(const std::string& dir, const std::string& soname) {
  Output search = RunToEnd("/usr/bin/dpkg", {"-S", "*/" + dir + "/" + soname});
  std::set<std::string> owners;
  std::istringstream in(search.stdout_text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("diversion ", 0) == 0) continue;
    std::string packages = line.substr(0, line.find(": "));
    for (std::string owner : DependedPackages(packages)) {
      owners.insert(owner.substr(0, owner.find(':')));
    }
  }
  return owners;
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = fs::temp_directory_path() / testhost::NewUniqueId("tarvo-package");
    fs::create_directories(scratch_);
    Output unpack = RunToEnd("/usr/bin/dpkg", {"-x", TARVO_DEB_FILE, Root()});
    ASSERT_TRUE(unpack.status.Success())
        << "dpkg -x " << TARVO_DEB_FILE << ": " << unpack.status.ToString() << "\n"
        << unpack.stderr_text;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  std::string Root() const { return (scratch_ / "root").string(); }
  std::string InstalledPlugin() const { return Root() + TARVO_PLUGIN_DIR + "/tarvo-driver-lxc"; }

  fs::path scratch_;
};

TEST_F(PackageTest, HoldsOnlyTheExecutablePlugin) {
  struct stat st {};
  ASSERT_EQ(stat(InstalledPlugin().c_str(), &st), 0) << InstalledPlugin();
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(Root())) {
    if (!entry.is_directory()) files.push_back(entry.path().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{InstalledPlugin()});
}

TEST_F(PackageTest, DependsOnLxcAndEveryLibraryTheBinaryLoads) {
  Output field = RunToEnd("/usr/bin/dpkg-deb", {"-f", TARVO_DEB_FILE, "Depends"});
  ASSERT_TRUE(field.status.Success()) << field.stderr_text;
  const std::set<std::string> depends = DependedPackages(field.stdout_text);

  for (const char* package : {"lxc", "lxc-templates"}) {
    EXPECT_EQ(depends.count(package), 1u) << package << " missing from: " << field.stdout_text;
  }

  const std::vector<std::string> needed = NeededLibraries(InstalledPlugin());
  ASSERT_FALSE(needed.empty());
  const std::map<std::string, std::string> dirs = LoaderDirectories(InstalledPlugin());
  for (const std::string& soname : needed) {
    SCOPED_TRACE(soname);
    ASSERT_EQ(dirs.count(soname), 1u) << "the loader does not find it";
    std::set<std::string> owners = OwningPackages(dirs.at(soname), soname);
    ASSERT_FALSE(owners.empty()) << "no package owns it";
    bool listed = false;
    for (const std::string& owner : owners) listed = listed || depends.count(owner) > 0;
    EXPECT_TRUE(listed) << "none of its packages is in: " << field.stdout_text;
  }
}

// The package's version and the one the installed plugin reports to the host
// are the same release: Debian spells the pre-release separator "~" (so that
// the release candidate sorts before the release), the plugin "-".
TEST_F(PackageTest, CarriesTheVersionThePluginReports) {
  Output field = RunToEnd("/usr/bin/dpkg-deb", {"-f", TARVO_DEB_FILE, "Version"});
  ASSERT_TRUE(field.status.Success()) << field.stderr_text;
  const std::string package_version = Trim(field.stdout_text);

  auto host = testhost::PluginHost::Launch(testhost::DefaultLaunchOptions(InstalledPlugin()));
  ASSERT_TRUE(host.ok()) << host.error().message();
  auto info = (*host)->client().PluginInfo();
  ASSERT_TRUE(info.ok()) << testhost::StatusText(info.status);
  const std::string reported = info.reply.plugin_version();
  EXPECT_EQ(reported, "0.1.0-rc2");
  std::string as_debian = reported;
  std::replace(as_debian.begin(), as_debian.end(), '-', '~');
  EXPECT_EQ(package_version, as_debian) << "the plugin reports " << reported;
  common::Result<testhost::ExitStatus> exit = (*host)->Shutdown();
  ASSERT_TRUE(exit.ok()) << exit.error().message();
  EXPECT_TRUE(exit->Success()) << exit->ToString();
}

TEST_F(PackageTest, TheInstalledPluginRunsTheDemo) {
  Output demo = RunToEnd(TARVO_TESTHOST, {"demo", "--plugin", InstalledPlugin(), "--stats", "1"},
                         std::chrono::minutes(5));
  EXPECT_TRUE(demo.status.Success()) << demo.status.ToString() << "\n"
                                     << demo.stdout_text << demo.stderr_text;
  EXPECT_NE(demo.stdout_text.find("\ndemo passed"), std::string::npos) << demo.stdout_text;
}

}  // namespace
