// The unix-socket listener: fresh names, the socket file's life, failures.
#include "plugin/listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "tests/plugin/test_util.h"

namespace plugin {
namespace {

using plugintest::Exists;
using plugintest::IsSocket;
using TestDir = plugintest::TempDir;

int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(ListenerTest, FreshSocketNamedPluginAndNineDigits) {
  TestDir dir;
  std::set<std::string> paths;
  std::vector<ListenerPtr> listeners;
  const std::regex name(
      std::regex_replace(dir.path(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      "/plugin[0-9]{9}");
  for (int i = 0; i < 5; ++i) {
    auto made = serverListener(dir.path());
    ASSERT_TRUE(made.ok()) << made.error().message();
    ListenerPtr l = *made;
    EXPECT_EQ(l->Network(), "unix");
    EXPECT_TRUE(std::regex_match(l->Address(), name)) << l->Address();
    EXPECT_TRUE(IsSocket(l->Address()));
    paths.insert(l->Address());
    listeners.push_back(l);
  }
  EXPECT_EQ(paths.size(), 5u);
  for (auto& l : listeners) EXPECT_TRUE(l->Close().ok());
  EXPECT_TRUE(dir.Entries().empty());
}

TEST(ListenerTest, SocketPathIsCleanWhateverTheDirectoryIsSpelt) {
  TestDir dir;
  const std::regex name(
      std::regex_replace(dir.path(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      "/plugin[0-9]{9}");
  ASSERT_EQ(mkdir((dir.path() + "/x").c_str(), 0700), 0);
  for (const std::string& spelt :
       {dir.path() + "/", dir.path() + "//", dir.path() + "/./", dir.path() + "/x/.."}) {
    auto made = serverListener(spelt);
    ASSERT_TRUE(made.ok()) << spelt << ": " << made.error().message();
    EXPECT_TRUE(std::regex_match((*made)->Address(), name)) << spelt << ": " << (*made)->Address();
    EXPECT_TRUE((*made)->Close().ok());
  }
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"x"});
}

TEST(ListenerTest, AcceptsAConnection) {
  TestDir dir;
  auto made = serverListener(dir.path());
  ASSERT_TRUE(made.ok()) << made.error().message();
  int client = Connect((*made)->Address());
  ASSERT_GE(client, 0);
  // Accepted on the listening descriptor, as the connection server does.
  int conn = accept4((*made)->Fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0) << strerror(errno);
  ASSERT_EQ(write(client, "hi", 2), 2);
  char buf[2];
  ASSERT_EQ(read(conn, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "hi");
  close(conn);
  close(client);
  EXPECT_TRUE((*made)->Close().ok());
}

TEST(ListenerTest, CloseDeletesTheSocketFile) {
  TestDir dir;
  auto made = serverListener(dir.path());
  ASSERT_TRUE(made.ok());
  const std::string path = (*made)->Address();
  ASSERT_TRUE(Exists(path));
  common::Error err = (*made)->Close();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ((*made)->Fd(), -1);
  // Nobody listens any more.
  EXPECT_EQ(Connect(path), -1);
}

TEST(ListenerTest, CloseReportsAFileThatIsAlreadyGone) {
  TestDir dir;
  auto made = serverListener(dir.path());
  ASSERT_TRUE(made.ok());
  const std::string path = (*made)->Address();
  ASSERT_EQ(unlink(path.c_str()), 0);
  common::Error err = (*made)->Close();
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find(path), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("No such file or directory"), std::string::npos) << err.message();
  EXPECT_EQ((*made)->Fd(), -1);
}

TEST(ListenerTest, SecondCloseFailsAndDeletesNothing) {
  TestDir dir;
  auto made = serverListener(dir.path());
  ASSERT_TRUE(made.ok());
  const std::string path = (*made)->Address();
  ASSERT_TRUE((*made)->Close().ok());
  // Someone else's file at the same path stays.
  std::ofstream(path) << "other";
  EXPECT_FALSE((*made)->Close().ok());
  EXPECT_TRUE(Exists(path));
}

TEST(ListenerTest, MissingDirectoryFails) {
  TestDir dir;
  auto made = serverListener(dir.path() + "/missing");
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().message().find(dir.path() + "/missing/plugin"), std::string::npos)
      << made.error().message();
  EXPECT_TRUE(dir.Entries().empty());
}

TEST(ListenerTest, PathTooLongForASocketFailsWithoutLeavingAFile) {
  TestDir dir;
  std::string deep = dir.path() + "/" + std::string(100, 'd');
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  auto made = serverListener(deep);
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().message().find("bind"), std::string::npos) << made.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(deep));
}

TEST(ListenerTest, UsesTMPDIRElseTmp) {
  TestDir dir;
  struct Case {
    const char* tmpdir;  // null: unset
    std::string want_dir;
  } cases[] = {{dir.path().c_str(), dir.path()}, {"", "/tmp"}, {nullptr, "/tmp"}};
  for (const auto& c : cases) {
    if (c.tmpdir) {
      setenv("TMPDIR", c.tmpdir, 1);
    } else {
      unsetenv("TMPDIR");
    }
    EXPECT_EQ(plugin::TempDir(), c.want_dir);
    auto made = serverListener();
    ASSERT_TRUE(made.ok()) << made.error().message();
    EXPECT_EQ((*made)->Address().rfind(c.want_dir + "/plugin", 0), 0u) << (*made)->Address();
    EXPECT_TRUE((*made)->Close().ok());
  }
}

}  // namespace
}  // namespace plugin
