// The console relay with pipes standing in for the console FIFO and the
// host's log pipe, its line endings, and the log paths it opens.
#include "lxc/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace lxc {
namespace {

using namespace std::chrono_literals;

// Checks the condition every 10 ms for up to 60 s. The extra check at the end counts a condition
// that came true during the last sleep. The condition can run many times, so callers may let it
// read or write a little more on each call.
bool WaitFor(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Owns both ends of a pipe. A test can move one end into the relay and keep the other, and
// whatever is left closes with the struct. The flags apply to both ends.
struct Pipe {
  uniqueFd read;
  uniqueFd write;
  static Pipe Make(int flags = O_CLOEXEC) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, flags), 0);
    return Pipe{uniqueFd(fds[0]), uniqueFd(fds[1])};
  }
};

// Reads until there is nothing more. An end of file and an empty non-blocking pipe both stop the
// loop, so the descriptor must be non-blocking, or the call hangs while a writer is still open.
std::string ReadAvailable(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(LineEndings, CarriageReturnsBeforeNewlinesGoAcrossChunks) {
  const struct {
    std::vector<std::string> chunks;
    std::string want;
  } cases[] = {
      {{"a\r\nb\r\n"}, "a\nb\n"}, {{"a\r", "\nb"}, "a\nb"},   {{"a\r", "b"}, "a\rb"},
      {{"\r\r\n"}, "\r\n"},       {{"a\r", "", "\n"}, "a\n"}, {{"plain"}, "plain"},
  };
  for (const auto& c : cases) {
    // A fresh converter for each case, because it remembers a trailing carriage return between
    // chunks: "a\r" then "\nb" gives "a\nb", while "a\r" then "b" must still bring the return
    // back. An empty chunk in between must not change that.
    lineEndings e;
    std::string got;
    for (const std::string& chunk : c.chunks) got += e.Next(chunk.data(), chunk.size());
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.chunks);
  }
}

TEST(ConsoleRelay, RelaysDropsWhatTheTargetCannotTakeAndLetsGoOfAClosedSource) {
  consoleRelay relay(nullptr);
  Pipe source = Pipe::Make();
  Pipe target = Pipe::Make(O_CLOEXEC | O_NONBLOCK);
  // The raw numbers stay valid after Attach, since only the other end of each pipe is moved away.
  const int sourceWriter = source.write.get();
  const int targetReader = target.read.get();
  // Only the read end changes: the two ends of a pipe have separate status flags, so the test's
  // writes to the source still block when it is full.
  fcntl(source.read.get(), F_SETFL, O_NONBLOCK);
  relay.Attach("t1", std::move(source.read), std::move(target.write));
  EXPECT_EQ(relay.attachedCount(), 1u);

  ASSERT_EQ(write(sourceWriter, "hello\r\n", 7), 7);
  std::string got;
  ASSERT_TRUE(WaitFor([&] {
    // Output may arrive in pieces, so it is gathered over several polls.
    got += ReadAvailable(targetReader);
    return got == "hello\n";
  })) << got;

  // Nobody reads the target: far more than it holds still leaves the
  // source writable, the rest is dropped.
  const std::string block(64 * 1024, 'x');
  // 32 blocks of 64 KiB make 2 MiB, far above the 64 KiB a Linux pipe holds by default.
  for (int i = 0; i < 32; ++i) {
    size_t done = 0;
    ASSERT_TRUE(WaitFor([&] {
      const ssize_t n = write(sourceWriter, block.data() + done, block.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
      return done == block.size();
    })) << "the relay stopped draining its source";
  }
  EXPECT_TRUE(WaitFor([&] { return relay.droppedBytes("t1") > 0; }));

  // The source's writer goes: the relay lets go of the task by itself.
  source.write.reset();
  EXPECT_TRUE(WaitFor([&] { return relay.attachedCount() == 0; }));
}

TEST(ConsoleRelay, DetachClosesBothEnds) {
  consoleRelay relay(nullptr);
  Pipe source = Pipe::Make();
  Pipe target = Pipe::Make(O_CLOEXEC | O_NONBLOCK);
  relay.Attach("t1", std::move(source.read), std::move(target.write));
  relay.Detach("t1");
  relay.Detach("unknown");
  // Checked without waiting, so Detach must have forgotten the task by the time it returns.
  EXPECT_EQ(relay.attachedCount(), 0u);
  // The target's reader sees the end, the source's writer a broken pipe.
  char c;
  // An open but empty pipe gives -1 here, so only 0 proves that the write end is closed.
  EXPECT_TRUE(WaitFor([&] { return read(target.read.get(), &c, 1) == 0; }));
  // Otherwise the write below would kill the test process instead of returning EPIPE.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write(source.write.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

class ConsoleLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "console_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // Copied only now, because mkdtemp writes the real name over the X characters in place.
    root_ = tmpl;
    alloc_ = root_ + "/alloc1";
    std::filesystem::create_directories(alloc_ + "/alloc/logs");
    std::ofstream(root_ + "/outside.log") << "outside\n";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
  std::string alloc_;
};

TEST_F(ConsoleLogTest, WhatEachPathGivesWithVolumesDisabledAndEnabled) {
  const std::string logs = alloc_ + "/alloc/logs";
  ASSERT_EQ(mkfifo((logs + "/fifo").c_str(), 0600), 0);
  std::ofstream(logs + "/file") << "old\n";
  std::filesystem::create_symlink(root_ + "/outside.log", logs + "/out-link");
  std::filesystem::create_symlink("file", logs + "/in-link");
  std::filesystem::create_directories(logs + "/dir");
  const struct {
    std::string path;
    bool allowVolumes;
    std::string wantError;  // a part of the text; empty: opened
  } cases[] = {
      {logs + "/fifo", false, ""},
      {logs + "/file", false, ""},
      {logs + "/in-link", false, ""},
      {logs + "/missing", false, ""},
      {logs + "/out-link", false, "is outside the allocation directory"},
      {logs + "/../../../outside.log", false, "is outside the allocation directory"},
      {root_ + "/outside.log", false, "is outside the allocation directory"},
      {logs + "/dir", false, "is not a FIFO or a regular file"},
      {"/dev/null", true, "is not a FIFO or a regular file"},
      {"relative.log", true, "is not an absolute path"},
      {logs + "/out-link", true, ""},
      {logs + "/no-dir/x", false, "No such file or directory"},
  };
  // The cases share one directory and run in order, each successful one appending "new", so adding
  // or moving a case can change the contents expected at the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    common::Result<uniqueFd> fd = openConsoleLog(c.path, alloc_, c.allowVolumes);
    if (c.wantError.empty()) {
      ASSERT_TRUE(fd.ok()) << fd.error().message();
      // Never blocks: a FIFO without a reader takes the write at once.
      EXPECT_EQ(write(fd->get(), "new\n", 4), 4);
    } else {
      ASSERT_FALSE(fd.ok());
      EXPECT_NE(fd.error().message().find(c.wantError), std::string::npos) << fd.error().message();
    }
  }
  std::ifstream file(logs + "/file");
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "old\nnew\nnew\n");  // through the file and the link to it
  std::ifstream outside(root_ + "/outside.log");
  std::string o((std::istreambuf_iterator<char>(outside)), std::istreambuf_iterator<char>());
  EXPECT_EQ(o, "outside\nnew\n");  // only through the link with volumes enabled
}

}  // namespace
}  // namespace lxc
