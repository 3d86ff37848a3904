// Long calls at scale through the real plugin binary with real busybox
// containers: many tasks, each with an open WaitTask and a TaskStats
// stream, cost the plugin only a few threads, and once the calls are gone
// (the host cancels them, or its connection drops) the plugin's threads and
// open call states are back where they were. Needs root, liblxc and the
// busybox template.
#include <dirent.h>
#include <grpcpp/create_channel_posix.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "support/lxc_task_fixture.h"

namespace e2e {
namespace {

using namespace testhost;  // NOLINT: test of the whole host library

constexpr size_t kTasks = 50;
// Threads the open calls may add: the sampler and gRPC grow a little with
// load, a thread per call would add a hundred.
constexpr int kHandful = 8;

int ThreadCount(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// The thread count once it has stopped moving for a moment.
int SettledThreadCount(pid_t pid) {
  int last = ThreadCount(pid);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int now = ThreadCount(pid);
    if (now == last) return now;
    last = now;
  }
  return last;
}

// The open long calls the plugin last logged (each start and end of one
// logs the count), or nullopt before any.
std::optional<int> LoggedOpenCalls(Process& process) {
  std::optional<int> count;
  for (const LogLine& line : process.StderrLines()) {
    if (line.message == "long call started" || line.message == "long call ended") {
      count = std::stoi(line.Field("count"));
    }
  }
  return count;
}

// A plain HTTP/2 channel over a unix socket of our own, so that the test
// can drop the connection under the calls (shutdown of the socket).
struct OwnConnection {
  int fd = -1;
  std::shared_ptr<grpc::Channel> channel;

  bool Open(const std::string& path) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
    // gRPC takes the descriptor; shutdown below still reaches it.
    channel = grpc::CreateInsecureChannelFromFd("plugin", fd);
    return channel != nullptr;
  }
  void Drop() const { shutdown(fd, SHUT_RDWR); }
};

// The host's long calls on one channel: a WaitTask (asynchronous, so no
// thread waits here) and a TaskStats stream per task.
class OpenCalls {
 public:
  explicit OpenCalls(const std::shared_ptr<grpc::Channel>& channel)
      : stub_(driverpb::Driver::NewStub(channel)) {}

  ~OpenCalls() { Cancel(); }

  // Opens both calls for task_id; the stream's first sample must come.
  bool Open(const std::string& task_id) {
    auto wait = std::make_unique<waitCall>();
    driverpb::WaitTaskRequest wq;
    wq.set_task_id(task_id);
    wait->reader = stub_->AsyncWaitTask(&wait->ctx, wq, &cq_);
    wait->reader->Finish(&wait->resp, &wait->status, wait.get());
    waits_.push_back(std::move(wait));

    auto stats = std::make_unique<statsCall>();
    driverpb::TaskStatsRequest sq;
    sq.set_task_id(task_id);
    SetDuration(std::chrono::seconds(1), sq.mutable_collection_interval());
    stats->reader = stub_->TaskStats(&stats->ctx, sq);
    driverpb::TaskStatsResponse first;
    const bool live = stats->reader->Read(&first);
    stats_.push_back(std::move(stats));
    return live;
  }

  // No WaitTask has returned yet.
  bool AllWaiting() {
    void* tag;
    bool ok;
    return cq_.AsyncNext(&tag, &ok, std::chrono::system_clock::now()) ==
           grpc::CompletionQueue::TIMEOUT;
  }

  // Ends every call from the host's side and collects what is left.
  void Cancel() {
    if (done_) return;
    done_ = true;
    for (auto& w : waits_) w->ctx.TryCancel();
    for (auto& s : stats_) s->ctx.TryCancel();
    for (auto& s : stats_) s->reader->Finish();
    for (size_t i = 0; i < waits_.size(); ++i) {
      void* tag;
      bool ok;
      cq_.Next(&tag, &ok);
    }
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }

 private:
  struct waitCall {
    grpc::ClientContext ctx;
    driverpb::WaitTaskResponse resp;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<driverpb::WaitTaskResponse>> reader;
  };
  struct statsCall {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<driverpb::TaskStatsResponse>> reader;
  };

  std::unique_ptr<driverpb::Driver::Stub> stub_;
  grpc::CompletionQueue cq_;
  std::vector<std::unique_ptr<waitCall>> waits_;
  std::vector<std::unique_ptr<statsCall>> stats_;
  bool done_ = false;
};

class LongCallsTest : public LxcTaskFixture {
 protected:
  // Starts n busybox tasks at once and returns their ids.
  std::vector<std::string> StartTasks(PluginHost* host, size_t n) {
    std::vector<std::string> ids;
    for (const StartedTask& t : StartTasksAtOnce(host, n, "calls")) ids.push_back(t.config.id());
    return ids;
  }
};

TEST_F(LongCallsTest, OpenWaitsAndStreamsHoldNoThreadAndLeaveNothingBehind) {
  PluginHost* host = StartPlugin();
  ASSERT_NE(host, nullptr);
  const pid_t pid = host->process().pid();
  std::vector<std::string> ids = StartTasks(host, kTasks);
  ASSERT_EQ(ids.size(), kTasks);

  // The sampler adds its workers on demand and keeps them: one round of
  // streams first, so that the baseline already has what the load needs.
  {
    OpenCalls warm(host->client().channel());
    for (const std::string& id : ids) ASSERT_TRUE(warm.Open(id)) << id;
  }
  // A call that ends at once gives the baseline of the logged count.
  ASSERT_EQ(host->client().WaitTask("no-such-task", std::chrono::seconds(60)).code(),
            grpc::StatusCode::UNKNOWN);
  ASSERT_TRUE(Eventually([&] { return LoggedOpenCalls(host->process()).has_value(); }));
  ASSERT_TRUE(Eventually([&] {
    auto n = LoggedOpenCalls(host->process());
    return n && *n == 0;
  })) << "long calls still open after the warm-up";
  const int baseline = SettledThreadCount(pid);
  ASSERT_GT(baseline, 0);

  struct Case {
    const char* name;
    bool drop_connection;  // else the host cancels each call
  };
  for (const Case& c : {Case{"host cancels", false}, Case{"connection drops", true}}) {
    SCOPED_TRACE(c.name);
    OwnConnection conn;
    ASSERT_TRUE(conn.Open(host->handshake().address));
    {
      OpenCalls calls(conn.channel);
      for (const std::string& id : ids) ASSERT_TRUE(calls.Open(id)) << id;
      ASSERT_TRUE(Eventually([&] {
        auto n = LoggedOpenCalls(host->process());
        return n && *n == static_cast<int>(2 * kTasks);
      })) << "open calls: "
          << LoggedOpenCalls(host->process()).value_or(-1);
      EXPECT_TRUE(calls.AllWaiting());
      const int open = SettledThreadCount(pid);
      EXPECT_LE(open, baseline + kHandful) << "baseline " << baseline;
      if (c.drop_connection) conn.Drop();
      calls.Cancel();
    }
    EXPECT_TRUE(Eventually([&] {
      auto n = LoggedOpenCalls(host->process());
      return n && *n == 0;
    })) << "open calls: "
        << LoggedOpenCalls(host->process()).value_or(-1);
    EXPECT_TRUE(Eventually([&] { return ThreadCount(pid) <= baseline; }))
        << "threads " << ThreadCount(pid) << ", baseline " << baseline;
  }

  // The tasks are still served as before.
  auto inspect = host->client().InspectTask(ids.front());
  ASSERT_TRUE(inspect.ok()) << StatusText(inspect.status);
  EXPECT_EQ(inspect.reply.task().state(), driverpb::RUNNING);
}

}  // namespace
}  // namespace e2e
