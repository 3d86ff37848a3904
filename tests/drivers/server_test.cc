// The driver service over a real gRPC server on a unix socket, with a fake
// driver behind it.

#include "plugins/drivers/server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drivers/fake_driver.h"
#include "google/rpc/status.pb.h"
#include "plugins/drivers/plugin.h"
#include "plugins/drivers/utils.h"
#include "plugins/shared/structs/proto/recoverable_error.pb.h"

namespace drivers_test {
namespace {

namespace proto = ::corvane::tarvo::plugins::drivers::proto;
using RecoverableErrorPb = ::corvane::tarvo::plugins::shared::structs::RecoverableError;

// Runs the driver service end to end: a generated client stub talks over a unix socket to a server
// on which PluginDriver registered itself, and a FakeDriver answers behind it. A test typically
// sets the fake's functions, calls Start, issues calls through stub_, and compares what the driver
// received with what the client got back. Values cross from the server's threads to the test
// thread through a Mailbox. The later tests follow the context handed to the driver and check that
// it ends on cancellation, on shutdown and when a call finishes normally.
constexpr auto kRpcDeadline = std::chrono::seconds(120);
// Bounds the waits on mailboxes and contexts. It is half the RPC deadline, so a missing
// driver-side event is normally reported as such before the call itself times out.
constexpr auto kWait = std::chrono::seconds(60);

// The process id separates test processes that run side by side, and the static counter separates
// calls within one process: the third call in process 77 yields "tarvo-drv-77-2.sock". The name is
// kept short because the system limits a unix socket path to roughly a hundred bytes.
std::string UniqueSocketPath() {
  static std::atomic<int> counter{0};
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  return (dir /
          ("tarvo-drv-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".sock"))
      .string();
}

// Hands a value from a driver thread to the test thread.
template <typename T>
class Mailbox {
 public:
  void Put(T v) { ch_->Send(std::move(v)); }
  // Waits generously; fails the test when nothing arrives.
  T Take() {
    common::ChannelStatus st;
    std::optional<T> v = ch_->Recv(&st, {}, kWait);
    EXPECT_TRUE(v.has_value()) << "nothing arrived";
    // The failure above does not stop the test, so the caller gets a default value, such as a null
    // pointer or an empty string. Callers that dereference the result assert on it first.
    return v ? std::move(*v) : T();
  }

 private:
  // Buffered, so a driver thread can Put its value and answer the RPC before the test thread calls
  // Take. Most unary tests take only after the call has returned; without a buffer both sides
  // would wait for each other.
  common::ChannelPtr<T> ch_ = common::MakeChannel<T>(16);
};

// Returned by pointer because a ClientContext can be neither copied nor moved. It serves a single
// RPC, so each call needs a new one. The deadline turns a server that hangs into a failed status
// instead of a test that does not end.
std::unique_ptr<grpc::ClientContext> CallCtx() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + kRpcDeadline);
  return ctx;
}

class DriversServerTest : public ::testing::Test {
 protected:
  // Also called by hand in the recoverable-error test, where a second pass needs a new fake with a
  // zero counter.
  void SetUp() override { driver_ = std::make_shared<FakeDriver>(); }

  // Call after the fake's functions are set: the server threads read them.
  void Start() {
    // The null logger is accepted here; the entry and the test share ownership of the driver.
    entry_ = std::make_unique<PluginDriver>(driver_, nullptr);
    socket_ = UniqueSocketPath();
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket_, grpc::InsecureServerCredentials());
    // A fatal assertion leaves only this helper, not the test that called it, so after a failure
    // here stub_ is still unset in the test body.
    ASSERT_TRUE(entry_->GRPCServer(nullptr, &builder).ok());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    // Creating a channel does not connect yet. A connection problem would therefore appear as the
    // status of the first call, not at this point.
    stub_ = proto::Driver::NewStub(
        grpc::CreateChannel("unix:" + socket_, grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    // server_ is null when the test did not call Start or has already reset it. Shutdown without a
    // deadline lets running handlers finish, so a handler that does not return would keep the test
    // blocked here.
    if (server_) {
      server_->Shutdown();
      server_->Wait();
    }
    std::error_code ec;
    // The error_code overload does not throw, so it does not matter if the socket file is already
    // gone.
    if (!socket_.empty()) std::filesystem::remove(socket_, ec);
  }

  static std::unique_ptr<grpc::ClientContext> Ctx() { return CallCtx(); }

  // Members are destroyed in reverse order, so the stub and the server go before the plugin entry
  // and the driver. A gRPC server does not own the services registered on its builder, which is
  // why the entry is held for as long as the server exists.
  std::shared_ptr<FakeDriver> driver_;
  std::unique_ptr<PluginDriver> entry_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<proto::Driver::Stub> stub_;
  std::string socket_;
};

// Fills in the wire message without checking or normalising it, so tests can also build durations
// that break the protobuf rules, such as Seconds(1, -1).
google::protobuf::Duration Seconds(int64_t s, int32_t n = 0) {
  google::protobuf::Duration d;
  d.set_seconds(s);
  d.set_nanos(n);
  return d;
}

// Reads a stream to its end and returns its status.
template <typename Reader, typename Msg>
grpc::Status Drain(Reader* reader, std::vector<Msg>* out) {
  // One message object is reused for each Read, so push_back stores a copy. Finish comes after
  // Read has returned false; called earlier, it could wait behind messages that nobody has read.
  Msg m;
  while (reader->Read(&m)) out->push_back(m);
  return reader->Finish();
}

// --- Error mapping, all thirteen methods ---------------------------------------

struct Invocation {
  const char* name;
  // True for StartTask and TaskStats, the two methods whose status is expected to carry the
  // driver's recoverable flag. The other entries must lose it and report a plain UNKNOWN.
  bool carries_recoverable;
  std::function<grpc::Status(proto::Driver::Stub*)> call;
};

// Msg comes first so that callers can name it while Reader is deduced from the argument. The
// messages are dropped and the final status is what counts. Taking the reader by value ends it
// before the caller's context goes away, which must outlive the stream.
template <typename Msg, typename Reader>
grpc::Status FinishStream(std::unique_ptr<Reader> reader) {
  Msg m;
  while (reader->Read(&m)) {
  }
  return reader->Finish();
}

std::vector<Invocation> AllMethods() {
  using S = proto::Driver::Stub;
  // One entry per service method, each with its own context and the smallest request that reaches
  // the driver. StopTask, TaskStats and ExecTask therefore carry a valid duration: without it the
  // service would answer with a duration error and the driver's own error would not be seen.
  return {
      {"TaskConfigSchema", false,
       [](S* s) {
         auto c = CallCtx();
         proto::TaskConfigSchemaResponse r;
         return s->TaskConfigSchema(c.get(), {}, &r);
       }},
      {"Capabilities", false,
       [](S* s) {
         auto c = CallCtx();
         proto::CapabilitiesResponse r;
         return s->Capabilities(c.get(), {}, &r);
       }},
      {"Fingerprint", false,
       [](S* s) {
         auto c = CallCtx();
         return FinishStream<proto::FingerprintResponse>(s->Fingerprint(c.get(), {}));
       }},
      {"RecoverTask", false,
       [](S* s) {
         auto c = CallCtx();
         proto::RecoverTaskRequest q;
         // Setting a field also makes the handle present in the request, so the call does not
         // arrive without one.
         q.mutable_handle()->set_version(1);
         proto::RecoverTaskResponse r;
         return s->RecoverTask(c.get(), q, &r);
       }},
      {"StartTask", true,
       [](S* s) {
         auto c = CallCtx();
         proto::StartTaskRequest q;
         q.mutable_task()->set_id("t1");
         proto::StartTaskResponse r;
         return s->StartTask(c.get(), q, &r);
       }},
      {"WaitTask", false,
       [](S* s) {
         auto c = CallCtx();
         proto::WaitTaskRequest q;
         q.set_task_id("t1");
         proto::WaitTaskResponse r;
         return s->WaitTask(c.get(), q, &r);
       }},
      {"StopTask", false,
       [](S* s) {
         auto c = CallCtx();
         proto::StopTaskRequest q;
         q.set_task_id("t1");
         *q.mutable_timeout() = Seconds(1);
         proto::StopTaskResponse r;
         return s->StopTask(c.get(), q, &r);
       }},
      {"DestroyTask", false,
       [](S* s) {
         auto c = CallCtx();
         proto::DestroyTaskRequest q;
         q.set_task_id("t1");
         proto::DestroyTaskResponse r;
         return s->DestroyTask(c.get(), q, &r);
       }},
      {"InspectTask", false,
       [](S* s) {
         auto c = CallCtx();
         proto::InspectTaskRequest q;
         q.set_task_id("t1");
         proto::InspectTaskResponse r;
         return s->InspectTask(c.get(), q, &r);
       }},
      {"TaskStats", true,
       [](S* s) {
         auto c = CallCtx();
         proto::TaskStatsRequest q;
         q.set_task_id("t1");
         *q.mutable_collection_interval() = Seconds(1);
         return FinishStream<proto::TaskStatsResponse>(s->TaskStats(c.get(), q));
       }},
      {"TaskEvents", false,
       [](S* s) {
         auto c = CallCtx();
         return FinishStream<proto::DriverTaskEvent>(s->TaskEvents(c.get(), {}));
       }},
      {"SignalTask", false,
       [](S* s) {
         auto c = CallCtx();
         proto::SignalTaskRequest q;
         q.set_task_id("t1");
         q.set_signal("SIGHUP");
         proto::SignalTaskResponse r;
         return s->SignalTask(c.get(), q, &r);
       }},
      {"ExecTask", false,
       [](S* s) {
         auto c = CallCtx();
         proto::ExecTaskRequest q;
         q.set_task_id("t1");
         q.add_command("true");
         *q.mutable_timeout() = Seconds(1);
         proto::ExecTaskResponse r;
         return s->ExecTask(c.get(), q, &r);
       }},
  };
}

// Makes every operation of the fake fail with err.
void FailEverything(FakeDriver* d, const common::Error& err) {
  // Each lambda captures err by value because it runs later on a server thread, when the caller's
  // temporary error is gone. The base plugin operations config_schema, plugin_info and set_config
  // stay unset; the calls in AllMethods do not use them.
  d->task_config_schema = [err] { return common::Result<veskspec::SpecPtr>(err); };
  d->capabilities = [err] { return common::Result<Capabilities>(err); };
  d->fingerprint = [err](const common::ContextPtr&) {
    return common::Result<Stream<Fingerprint>>(err);
  };
  d->recover_task = [err](const std::shared_ptr<const TaskHandle>&) { return err; };
  d->start_task = [err](const std::shared_ptr<TaskConfig>&) {
    return common::Result<std::pair<std::shared_ptr<TaskHandle>, std::shared_ptr<DriverNetwork>>>(
        err);
  };
  d->wait_task = [err](const common::ContextPtr&, const std::string&) {
    return common::Result<Stream<ExitResult>>(err);
  };
  d->stop_task = [err](const std::string&, Duration, const std::string&) { return err; };
  d->destroy_task = [err](const std::string&, bool) { return err; };
  d->inspect_task = [err](const std::string&) {
    return common::Result<std::shared_ptr<TaskStatus>>(err);
  };
  d->task_stats = [err](const common::ContextPtr&, const std::string&, Duration) {
    return common::Result<Stream<structs::TaskResourceUsage>>(err);
  };
  d->task_events = [err](const common::ContextPtr&) {
    return common::Result<Stream<TaskEvent>>(err);
  };
  d->signal_task = [err](const std::string&, const std::string&) { return err; };
  d->exec_task = [err](const std::string&, const std::vector<std::string>&, Duration) {
    return common::Result<std::shared_ptr<ExecTaskResult>>(err);
  };
}

TEST_F(DriversServerTest, PlainDriverErrorsAreUnknownWithTheText) {
  // This error has no recoverable flag, so even StartTask and TaskStats fall back to UNKNOWN with
  // empty details.
  FailEverything(driver_.get(), ErrTaskNotFound());
  Start();
  for (const Invocation& inv : AllMethods()) {
    SCOPED_TRACE(inv.name);
    grpc::Status st = inv.call(stub_.get());
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "task not found for given id");
    EXPECT_EQ(st.error_details(), "");
  }
  // The table has thirteen entries and each must reach the driver exactly once. A lower count
  // would mean a request was answered too early, a higher one that an operation was repeated.
  EXPECT_EQ(driver_->calls.load(), 13);
}

// The detail of a status: exactly one RecoverableError, or a test failure.
std::optional<bool> RecoverableDetail(const grpc::Status& st) {
  google::rpc::Status rich;
  // The binary details of a gRPC status hold a serialized google.rpc.Status, which repeats the
  // code and message and wraps the typed detail in an Any.
  EXPECT_TRUE(rich.ParseFromString(st.error_details()));
  // The numeric value of FAILED_PRECONDITION, matching the outer status code that the caller
  // checks.
  EXPECT_EQ(rich.code(), 9);
  EXPECT_EQ(rich.message(), st.error_message());
  EXPECT_EQ(rich.details_size(), 1);
  // Leaves before details(0) is read, which would be out of range on an empty list. The empty
  // optional differs from both true and false, so the caller's comparison fails as well.
  if (rich.details_size() != 1) return std::nullopt;
  EXPECT_EQ(rich.details(0).type_url(),
            "type.googleapis.com/corvane.tarvo.plugins.shared.structs.RecoverableError");
  RecoverableErrorPb detail;
  // UnpackTo checks the type URL against the target message and returns false on a mismatch,
  // leaving no usable flag.
  EXPECT_TRUE(rich.details(0).UnpackTo(&detail));
  return detail.recoverable();
}

TEST_F(DriversServerTest, RecoverableErrorsCarryTheirFlagFromStartAndStatsOnly) {
  // False is tested as well as true because an explicit "not recoverable" must still travel as a
  // detail. It must not be treated like an error without a flag.
  for (bool flag : {true, false}) {
    SCOPED_TRACE(flag);
    // The body runs a whole fixture cycle for each flag. The new fake must get its failing
    // functions before Start, as the server threads read them.
    SetUp();
    FailEverything(driver_.get(), common::Error::Recoverable("try again later", flag));
    Start();
    for (const Invocation& inv : AllMethods()) {
      SCOPED_TRACE(inv.name);
      grpc::Status st = inv.call(stub_.get());
      EXPECT_EQ(st.error_message(), "try again later");
      if (inv.carries_recoverable) {
        EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
        EXPECT_EQ(RecoverableDetail(st), std::optional<bool>(flag));
      } else {
        EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
        EXPECT_EQ(st.error_details(), "");
      }
    }
    TearDown();
    // TearDown stops the server but keeps the pointer. Clearing it destroys the old server before
    // the next Start replaces its plugin entry, and makes the framework's own TearDown at the end
    // skip a second shutdown.
    server_.reset();
  }
}

// --- Unary methods --------------------------------------------------------------

TEST_F(DriversServerTest, TaskConfigSchemaSendsTheSpec) {
  veskspec::SpecPtr spec =
      veskspec::NewObject({{"template", veskspec::NewAttr("template", "string", true)}});
  driver_->task_config_schema = [spec] { return common::Result<veskspec::SpecPtr>(spec); };
  Start();
  auto c = Ctx();
  proto::TaskConfigSchemaResponse r;
  ASSERT_TRUE(stub_->TaskConfigSchema(c.get(), {}, &r).ok());
  // The spec crosses the wire, so the test compares content through the serialized bytes rather
  // than object identity.
  EXPECT_EQ(r.spec().SerializeAsString(), spec->SerializeAsString());
}

TEST_F(DriversServerTest, CapabilitiesMapIsolation) {
  // iso is the driver's own string and want is its wire value. The empty string and "none" both
  // map to NONE, and the two flags vary independently of the isolation so that a mixed-up field
  // would show.
  struct Case {
    const char* iso;
    proto::DriverCapabilities::FSIsolation want;
    bool signals;
    bool exec;
  };
  const Case cases[] = {
      {"", proto::DriverCapabilities::NONE, false, false},
      {"none", proto::DriverCapabilities::NONE, true, false},
      {"chroot", proto::DriverCapabilities::CHROOT, false, true},
      {"image", proto::DriverCapabilities::IMAGE, true, true},
  };
  // The driver is not told which row the client is testing, so it counts calls: call n answers
  // with row n. This works because the client loop sends one call at a time in the same order. The
  // shared pointer keeps the counter common to copies of the lambda.
  auto next = std::make_shared<std::atomic<int>>(0);
  std::vector<Case> all(std::begin(cases), std::end(cases));
  driver_->capabilities = [next, all] {
    const Case& c = all[static_cast<size_t>(next->fetch_add(1))];
    Capabilities caps;
    caps.FSIsolation = c.iso;
    caps.SendSignals = c.signals;
    caps.Exec = c.exec;
    return common::Result<Capabilities>(caps);
  };
  Start();
  for (const Case& c : all) {
    SCOPED_TRACE(c.iso);
    auto ctx = Ctx();
    proto::CapabilitiesResponse r;
    ASSERT_TRUE(stub_->Capabilities(ctx.get(), {}, &r).ok());
    EXPECT_EQ(r.capabilities().fs_isolation(), c.want);
    EXPECT_EQ(r.capabilities().send_signals(), c.signals);
    EXPECT_EQ(r.capabilities().exec(), c.exec);
  }
}

TEST_F(DriversServerTest, RecoverTaskConvertsTheHandle) {
  Mailbox<std::shared_ptr<const TaskHandle>> got;
  // got is a local captured by reference, so no call may use this function after the test body has
  // ended. The unary call below has returned by then.
  driver_->recover_task = [&got](const std::shared_ptr<const TaskHandle>& h) {
    got.Put(h);
    return common::Error();
  };
  Start();
  proto::RecoverTaskRequest q;
  // The driver function takes only a handle, so this id has nowhere to go. The task is identified
  // by the id in the handle's config, "t9" here.
  q.set_task_id("ignored");
  q.mutable_handle()->set_version(1);
  q.mutable_handle()->set_state(proto::RUNNING);
  // The length is given explicitly because the second byte is zero; built from a plain C string
  // the state would be one byte long. The test thus also shows that driver state is carried as raw
  // bytes.
  q.mutable_handle()->set_driver_state(std::string("\x82\x00", 2));
  q.mutable_handle()->mutable_config()->set_id("t9");
  auto c = Ctx();
  proto::RecoverTaskResponse r;
  ASSERT_TRUE(stub_->RecoverTask(c.get(), q, &r).ok());
  std::shared_ptr<const TaskHandle> h = got.Take();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Version, 1);
  EXPECT_EQ(h->State, "running");
  EXPECT_EQ(h->DriverState, std::string("\x82\x00", 2));
  ASSERT_NE(h->Config, nullptr);
  EXPECT_EQ(h->Config->ID, "t9");
}

// Builds a wire task that fills scalars, maps, nested resources, a mount and a device. Each map
// has a single entry: protobuf does not promise an order for map entries in serialized form, and
// the start test compares serialized bytes.
proto::TaskConfig RequestTask() {
  proto::TaskConfig t;
  t.set_id("t1");
  t.set_name("web");
  t.set_job_name("job");
  t.set_task_group_name("group");
  t.set_alloc_id("a1");
  t.set_alloc_dir("/var/alloc/a1");
  t.set_user("nobody");
  t.set_stdout_path("out");
  t.set_stderr_path("err");
  t.set_msgpack_driver_config(std::string("\x80", 1));
  (*t.mutable_env())["HOME"] = "/root";
  (*t.mutable_device_env())["GPU"] = "0";
  auto* res = t.mutable_resources();
  res->mutable_allocated_resources()->mutable_memory()->set_memory_mb(256);
  res->mutable_allocated_resources()->mutable_cpu()->set_cpu_shares(100);
  res->mutable_linux_resources()->set_percentticks(0.5);
  // 1 << 28 is 268435456 bytes, which is the same 256 MiB as the memory_mb value above, now in
  // bytes.
  res->mutable_linux_resources()->set_memory_limit_bytes(1 << 28);
  auto* m = t.add_mounts();
  m->set_task_path("/data");
  m->set_host_path("/srv");
  m->set_readonly(true);
  auto* d = t.add_devices();
  d->set_task_path("/dev/x");
  d->set_host_path("/dev/y");
  d->set_cgroup_permissions("rw");
  return t;
}

TEST_F(DriversServerTest, StartTaskLikeTheLxcDriver) {
  Mailbox<std::shared_ptr<TaskConfig>> got;
  driver_->start_task = [&got](const std::shared_ptr<TaskConfig>& cfg) {
    got.Put(cfg);
    auto h = std::make_shared<TaskHandle>();
    h->Version = 1;
    // Returning the received config means the response holds a task that was converted from the
    // wire and back again. A field lost in either direction breaks the byte comparison below.
    h->Config = cfg;
    h->DriverState = "state-bytes";
    return common::Result<std::pair<std::shared_ptr<TaskHandle>, std::shared_ptr<DriverNetwork>>>(
        std::make_pair(h, nullptr));
  };
  Start();
  proto::StartTaskRequest q;
  *q.mutable_task() = RequestTask();
  auto c = Ctx();
  proto::StartTaskResponse r;
  ASSERT_TRUE(stub_->StartTask(c.get(), q, &r).ok());
  EXPECT_EQ(r.result(), proto::StartTaskResponse::SUCCESS);
  EXPECT_EQ(r.driver_error_msg(), "");
  EXPECT_EQ(r.handle().version(), 1);
  // The driver left State unset, and that is sent as UNKNOWN instead of failing the call.
  EXPECT_EQ(r.handle().state(), proto::UNKNOWN);
  EXPECT_EQ(r.handle().driver_state(), "state-bytes");
  // The null network in the returned pair leaves the field absent, rather than present and empty.
  EXPECT_FALSE(r.has_network_override());
  // The handle carries the task description back as it arrived.
  EXPECT_EQ(r.handle().config().SerializeAsString(), q.task().SerializeAsString());

  std::shared_ptr<TaskConfig> cfg = got.Take();
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->ID, "t1");
  EXPECT_EQ(cfg->Name, "web");
  EXPECT_EQ(cfg->AllocID, "a1");
  EXPECT_EQ(cfg->Env.at("HOME"), "/root");
  EXPECT_EQ(cfg->DeviceEnv.at("GPU"), "0");
  // The driver config arrives as undecoded bytes, again built with an explicit length for the
  // comparison.
  EXPECT_EQ(cfg->rawDriverConfig(), std::string("\x80", 1));
  ASSERT_NE(cfg->Resources, nullptr);
  ASSERT_NE(cfg->Resources->TarvoResources, nullptr);
  EXPECT_EQ(cfg->Resources->TarvoResources->Memory.MemoryMB, 256);
  EXPECT_EQ(cfg->Resources->TarvoResources->Cpu.CpuShares, 100);
  ASSERT_NE(cfg->Resources->LinuxResources, nullptr);
  EXPECT_EQ(cfg->Resources->LinuxResources->PercentTicks, 0.5);
  ASSERT_EQ(cfg->Mounts.size(), 1u);
  EXPECT_TRUE(cfg->Mounts[0]->Readonly);
  ASSERT_EQ(cfg->Devices.size(), 1u);
  EXPECT_EQ(cfg->Devices[0]->Permissions, "rw");
  // Derived on the driver's side from two fields of the request: the allocation directory
  // "/var/alloc/a1" joined with the name "web", then "secrets".
  EXPECT_EQ(cfg->TaskDir().SecretsDir, "/var/alloc/a1/web/secrets");
}

TEST_F(DriversServerTest, StartTaskWithNetworkAndWithoutTask) {
  driver_->start_task = [](const std::shared_ptr<TaskConfig>& cfg) {
    auto h = std::make_shared<TaskHandle>();
    h->Version = 1;
    h->Config = cfg;
    // A request without a task still gives the driver a non-null config with empty fields. The
    // state "exited", checked below, shows that the empty-id branch was taken.
    h->State = cfg->ID.empty() ? "exited" : "running";
    auto net = std::make_shared<DriverNetwork>();
    net->IP = "10.1.2.3";
    net->AutoAdvertise = true;
    // The sum is 4294975376, which does not fit in 32 bits. The wire field keeps the low 32 bits,
    // so the client sees 8080.
    net->PortMap["http"] = (int64_t{1} << 32) + 8080;
    return common::Result<std::pair<std::shared_ptr<TaskHandle>, std::shared_ptr<DriverNetwork>>>(
        std::make_pair(h, net));
  };
  Start();
  auto c = Ctx();
  proto::StartTaskResponse r;
  ASSERT_TRUE(stub_->StartTask(c.get(), proto::StartTaskRequest(), &r).ok());
  ASSERT_TRUE(r.has_network_override());
  EXPECT_EQ(r.network_override().addr(), "10.1.2.3");
  EXPECT_TRUE(r.network_override().auto_advertise());
  EXPECT_EQ(r.network_override().port_map().at("http"), 8080);
  EXPECT_EQ(r.handle().state(), proto::EXITED);
  // The config is present although the request had no task, because the driver attached the empty
  // config it was given.
  EXPECT_TRUE(r.handle().has_config());
}

TEST_F(DriversServerTest, WaitTaskAnswers) {
  struct Case {
    const char* name;
    std::shared_ptr<ExitResult> result;  // null: close without a value
    bool has_result;
    int32_t code;
    int32_t signal;
    bool oom;
    const char* err;
  };
  auto r137 = std::make_shared<ExitResult>();
  r137->ExitCode = 137;
  r137->Signal = 9;
  auto failed = std::make_shared<ExitResult>();
  failed->OOMKilled = true;
  failed->Err = common::Error::Msg("wait failed");
  auto wide = std::make_shared<ExitResult>();
  // The value is 4294967299; its low 32 bits are 3, which is what the "narrowed" row expects.
  wide->ExitCode = (int64_t{1} << 32) + 3;
  const std::vector<Case> cases = {
      {"killed", r137, true, 137, 9, false, ""},
      {"wait error", failed, true, 0, 0, true, "wait failed"},
      {"narrowed", wide, true, 3, 0, false, ""},
      {"closed without value", nullptr, false, 0, 0, false, "channel closed"},
  };
  // Picks the row by call number, which matches the client loop because the calls run one after
  // another.
  auto next = std::make_shared<std::atomic<int>>(0);
  driver_->wait_task = [next, cases](const common::ContextPtr&, const std::string& id) {
    EXPECT_EQ(id, "t1");
    const Case& c = cases[static_cast<size_t>(next->fetch_add(1))];
    // One slot lets Send complete before anybody reads. Closing straight afterwards does not lose
    // the value: the first three rows expect the buffered result, and the last row expects the
    // close itself to be reported.
    auto ch = common::MakeChannel<std::shared_ptr<const ExitResult>>(1);
    if (c.result) ch->Send(c.result);
    ch->Close();
    return common::Result<Stream<ExitResult>>(ch);
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Ctx();
    proto::WaitTaskRequest q;
    q.set_task_id("t1");
    proto::WaitTaskResponse r;
    // The RPC succeeds in every row, even when waiting failed. Such errors are reported in the
    // response's err field, and the "wait error" row shows that err and a result can be present
    // together.
    ASSERT_TRUE(stub_->WaitTask(ctx.get(), q, &r).ok());
    EXPECT_EQ(r.has_result(), c.has_result);
    // When no result is present, the accessor returns the default message, so the zeros in the
    // last row can be compared without a separate branch.
    EXPECT_EQ(r.result().exit_code(), c.code);
    EXPECT_EQ(r.result().signal(), c.signal);
    EXPECT_EQ(r.result().oom_killed(), c.oom);
    EXPECT_EQ(r.err(), c.err);
  }
}

TEST_F(DriversServerTest, StopTaskConvertsTimeout) {
  Mailbox<std::string> got;
  driver_->stop_task = [&got](const std::string& id, Duration t, const std::string& sig) {
    // Joins the three arguments into one string so that a single comparison covers their values
    // and their order.
    got.Put(id + "|" + std::to_string(t.count()) + "|" + sig);
    return common::Error();
  };
  Start();
  proto::StopTaskRequest q;
  q.set_task_id("t1");
  q.set_signal("SIGTERM");
  *q.mutable_timeout() = Seconds(5, 3);
  auto c = Ctx();
  proto::StopTaskResponse r;
  ASSERT_TRUE(stub_->StopTask(c.get(), q, &r).ok());
  // Five seconds and three nanoseconds become 5 * 1000000000 + 3 = 5000000003, so Duration counts
  // nanoseconds here.
  EXPECT_EQ(got.Take(), "t1|5000000003|SIGTERM");
}

TEST_F(DriversServerTest, BadDurationsFailBeforeTheDriver) {
  // No driver function is set. If a request got through, it would fail with "not expected in this
  // test" and raise the counter, and both are caught below.
  Start();
  struct Case {
    const char* name;
    std::function<grpc::Status()> call;
    const char* prefix;
  };
  const Case cases[] = {
      {"stop without timeout",
       [this] {
         auto c = Ctx();
         proto::StopTaskRequest q;
         q.set_task_id("t1");
         proto::StopTaskResponse r;
         return stub_->StopTask(c.get(), q, &r);
       },
       "duration: nil Duration"},
      {"stop with mixed signs",
       [this] {
         auto c = Ctx();
         // One second combined with minus one nanosecond is invalid, since both parts of a
         // protobuf Duration must have the same sign.
         proto::StopTaskRequest q;
         *q.mutable_timeout() = Seconds(1, -1);
         proto::StopTaskResponse r;
         return stub_->StopTask(c.get(), q, &r);
       },
       "duration: "},
      {"exec without timeout",
       [this] {
         auto c = Ctx();
         proto::ExecTaskRequest q;
         proto::ExecTaskResponse r;
         return stub_->ExecTask(c.get(), q, &r);
       },
       "duration: nil Duration"},
      {"stats without interval",
       [this] {
         auto c = Ctx();
         proto::TaskStatsRequest q;
         q.set_task_id("t1");
         // TaskStats puts its own text in front of the duration error, unlike StopTask and
         // ExecTask. Being a stream, it reports the failure through Finish.
         return FinishStream<proto::TaskStatsResponse>(stub_->TaskStats(c.get(), q));
       },
       "failed to parse collection interval: duration: nil Duration"},
      {"stats with interval out of range",
       [this] {
         auto c = Ctx();
         // 400000000000 seconds is beyond the protobuf Duration limit of 315576000000 seconds,
         // about ten thousand years.
         proto::TaskStatsRequest q;
         *q.mutable_collection_interval() = Seconds(400000000000LL);
         return FinishStream<proto::TaskStatsResponse>(stub_->TaskStats(c.get(), q));
       },
       "failed to parse collection interval: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status st = c.call();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the text may vary and is printed on failure.
    EXPECT_EQ(st.error_message().rfind(c.prefix, 0), 0u) << st.error_message();
  }
  EXPECT_EQ(driver_->calls.load(), 0);
}

TEST_F(DriversServerTest, DestroyAndSignalPassTheirArguments) {
  Mailbox<std::string> got;
  driver_->destroy_task = [&got](const std::string& id, bool force) {
    // The flag appears as a suffix, so a lost force would give "destroy t1" and fail the
    // comparison. Each Take follows its own call, so one mailbox is enough for both methods.
    got.Put("destroy " + id + (force ? " force" : ""));
    return common::Error();
  };
  driver_->signal_task = [&got](const std::string& id, const std::string& sig) {
    got.Put("signal " + id + " " + sig);
    return common::Error();
  };
  Start();
  {
    auto c = Ctx();
    proto::DestroyTaskRequest q;
    q.set_task_id("t1");
    q.set_force(true);
    proto::DestroyTaskResponse r;
    ASSERT_TRUE(stub_->DestroyTask(c.get(), q, &r).ok());
    EXPECT_EQ(got.Take(), "destroy t1 force");
  }
  {
    auto c = Ctx();
    proto::SignalTaskRequest q;
    q.set_task_id("t2");
    q.set_signal("SIGUSR1");
    proto::SignalTaskResponse r;
    ASSERT_TRUE(stub_->SignalTask(c.get(), q, &r).ok());
    EXPECT_EQ(got.Take(), "signal t2 SIGUSR1");
  }
}

TEST_F(DriversServerTest, InspectTask) {
  // Three calls with the same request walk through the three cases of the switch; the blocks below
  // have to keep that order.
  auto next = std::make_shared<std::atomic<int>>(0);
  driver_->inspect_task = [next](const std::string& id) {
    auto st = std::make_shared<TaskStatus>();
    st->ID = id;
    st->Name = "web";
    st->StartedAt = common::Time::FromUnix(1700000000, 0);
    switch (next->fetch_add(1)) {
      case 0:  // running, LXC style
        st->State = "running";
        st->DriverAttributes = {{"pid", "4242"}};
        break;
      case 1: {  // exited, with a network
        st->State = "exited";
        st->CompletedAt = common::Time::FromUnix(1700000100, 500);
        st->ExitResult = std::make_shared<ExitResult>();
        st->ExitResult->ExitCode = 2;
        st->NetworkOverride = std::make_shared<DriverNetwork>();
        st->NetworkOverride->IP = "10.0.0.9";
        break;
      }
      default: {  // a completion time the wire cannot carry
        common::Time bad;
        // seconds counts from the zero time in year 1, not from 1970, so -10 lies ten seconds
        // before the earliest moment a protobuf Timestamp can hold.
        bad.seconds = -10;
        st->CompletedAt = bad;
        break;
      }
    }
    return common::Result<std::shared_ptr<TaskStatus>>(st);
  };
  Start();
  proto::InspectTaskRequest q;
  q.set_task_id("t1");
  {
    auto c = Ctx();
    proto::InspectTaskResponse r;
    ASSERT_TRUE(stub_->InspectTask(c.get(), q, &r).ok());
    EXPECT_EQ(r.task().id(), "t1");
    EXPECT_EQ(r.task().state(), proto::RUNNING);
    EXPECT_EQ(r.task().started_at().seconds(), 1700000000);
    // The driver set neither a completion time nor an exit result for the running task. Both
    // fields are sent nevertheless, the result as zeros, so a client has to look at the state to
    // learn whether the task has ended.
    ASSERT_TRUE(r.task().has_completed_at());
    EXPECT_EQ(r.task().completed_at().seconds(), -62135596800LL);
    EXPECT_EQ(r.task().completed_at().nanos(), 0);
    ASSERT_TRUE(r.task().has_result());
    EXPECT_EQ(r.task().result().exit_code(), 0);
    EXPECT_EQ(r.task().result().signal(), 0);
    EXPECT_FALSE(r.task().result().oom_killed());
    EXPECT_EQ(r.driver().attributes().at("pid"), "4242");
    // Unlike the exit result, a missing network stays absent in the response.
    EXPECT_FALSE(r.has_network_override());
  }
  {
    auto c = Ctx();
    proto::InspectTaskResponse r;
    ASSERT_TRUE(stub_->InspectTask(c.get(), q, &r).ok());
    EXPECT_EQ(r.task().state(), proto::EXITED);
    EXPECT_EQ(r.task().completed_at().seconds(), 1700000100);
    // The 500 given to FromUnix arrives unchanged as nanoseconds, so the fraction is not rounded
    // away.
    EXPECT_EQ(r.task().completed_at().nanos(), 500);
    EXPECT_EQ(r.task().result().exit_code(), 2);
    ASSERT_TRUE(r.has_network_override());
    EXPECT_EQ(r.network_override().addr(), "10.0.0.9");
  }
  {
    auto c = Ctx();
    proto::InspectTaskResponse r;
    grpc::Status st = stub_->InspectTask(c.get(), q, &r);
    // One time that cannot be converted fails the whole call. The client gets no partly filled
    // answer, only an error whose text names the limit.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_NE(st.error_message().find("0001-01-01"), std::string::npos) << st.error_message();
  }
}

TEST_F(DriversServerTest, ExecTaskWithoutExitResultSendsZeros) {
  Mailbox<std::string> got;
  driver_->exec_task = [&got](const std::string& id, const std::vector<std::string>& cmd,
                              Duration timeout) {
    // Puts the id, the timeout in nanoseconds and the command words on one line. Two seconds
    // become 2000000000, and the words must keep their order.
    std::string line = id + " " + std::to_string(timeout.count());
    for (const auto& a : cmd) line += " " + a;
    got.Put(line);
    auto r = std::make_shared<ExecTaskResult>();
    // Seven bytes with a zero in the middle. The explicit length keeps the part after the zero,
    // and the client check uses the same form to show that output is treated as binary.
    r->Stdout = std::string("out\0put", 7);
    r->Stderr = "err";
    return common::Result<std::shared_ptr<ExecTaskResult>>(r);
  };
  Start();
  proto::ExecTaskRequest q;
  q.set_task_id("t1");
  q.add_command("ls");
  q.add_command("-l");
  *q.mutable_timeout() = Seconds(2);
  auto c = Ctx();
  proto::ExecTaskResponse r;
  ASSERT_TRUE(stub_->ExecTask(c.get(), q, &r).ok());
  EXPECT_EQ(got.Take(), "t1 2000000000 ls -l");
  EXPECT_EQ(r.stdout(), std::string("out\0put", 7));
  EXPECT_EQ(r.stderr(), "err");
  // The driver left the exit result unset, yet a result is present with exit code 0. A client
  // cannot tell this apart from a real exit with code 0.
  ASSERT_TRUE(r.has_result());
  EXPECT_EQ(r.result().exit_code(), 0);
}

// --- Streams --------------------------------------------------------------------

TEST_F(DriversServerTest, FingerprintStreamEndsOkWhenChannelCloses) {
  driver_->fingerprint = [](const common::ContextPtr&) {
    // Two slots hold both fingerprints, so the function can send, close and return before the
    // server starts to read.
    auto ch = common::MakeChannel<std::shared_ptr<const Fingerprint>>(2);
    auto a = std::make_shared<Fingerprint>();
    a->Attributes["driver.lxc"] = structs::NewBoolAttribute(true);
    a->Health = "healthy";
    a->HealthDescription = "ready";
    // An error on the fingerprint neither ends the stream nor changes its final status: the second
    // message still arrives and the call ends OK.
    a->Err = common::Error::Msg("never sent");
    auto b = std::make_shared<Fingerprint>();
    ch->Send(a);
    ch->Send(b);
    ch->Close();
    return common::Result<Stream<Fingerprint>>(ch);
  };
  Start();
  auto c = Ctx();
  std::vector<proto::FingerprintResponse> got;
  grpc::Status st = Drain(stub_->Fingerprint(c.get(), {}).get(), &got);
  EXPECT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].health(), proto::FingerprintResponse::HEALTHY);
  EXPECT_EQ(got[0].health_description(), "ready");
  EXPECT_TRUE(got[0].attributes().at("driver.lxc").bool_val());
  // The second fingerprint was left at its defaults. An unset health is sent as UNDETECTED and the
  // attribute map stays empty.
  EXPECT_EQ(got[1].health(), proto::FingerprintResponse::UNDETECTED);
  EXPECT_TRUE(got[1].attributes().empty());
}

// Builds a sample whose values and Measured lists do not agree. Usage and TotalTicks have values
// but are not listed, and the test below expects both as zero on the client. "Swap" is listed, but
// it is expected to be missing from the measured fields.
structs::TaskResourceUsage Sample(int64_t ts) {
  structs::TaskResourceUsage s;
  s.Timestamp = ts;
  s.ResourceUsage = std::make_shared<structs::ResourceUsage>();
  s.ResourceUsage->MemoryStats = std::make_shared<structs::MemoryStats>();
  s.ResourceUsage->MemoryStats->RSS = 100;
  s.ResourceUsage->MemoryStats->Swap = 5;
  s.ResourceUsage->MemoryStats->Usage = 777;
  s.ResourceUsage->MemoryStats->Measured = {"RSS",       "Cache",        "Swap",
                                            "Max Usage", "Kernel Usage", "Kernel Max Usage"};
  s.ResourceUsage->CpuStats = std::make_shared<structs::CpuStats>();
  s.ResourceUsage->CpuStats->Percent = 12.5;
  s.ResourceUsage->CpuStats->TotalTicks = 99;
  s.ResourceUsage->CpuStats->Measured = {"System Mode", "User Mode", "Percent"};
  return s;
}

TEST_F(DriversServerTest, TaskStatsStreamForwardsSamplesUntilClosed) {
  Mailbox<std::string> got_args;
  driver_->task_stats = [&got_args](const common::ContextPtr&, const std::string& id,
                                    Duration interval) {
    got_args.Put(id + " " + std::to_string(interval.count()));
    // The capacity equals the number of samples, so both Sends finish although the server has not
    // been given the channel yet.
    auto ch = common::MakeChannel<std::shared_ptr<const structs::TaskResourceUsage>>(2);
    ch->Send(std::make_shared<structs::TaskResourceUsage>(Sample(2250000000LL)));
    ch->Send(std::make_shared<structs::TaskResourceUsage>(Sample(-1)));
    ch->Close();
    return common::Result<Stream<structs::TaskResourceUsage>>(ch);
  };
  Start();
  proto::TaskStatsRequest q;
  q.set_task_id("t1");
  *q.mutable_collection_interval() = Seconds(1, 500000000);
  auto c = Ctx();
  std::vector<proto::TaskStatsResponse> got;
  grpc::Status st = Drain(stub_->TaskStats(c.get(), q).get(), &got);
  EXPECT_TRUE(st.ok()) << st.error_message();
  // One second plus 500000000 nanoseconds is an interval of 1500000000 nanoseconds.
  EXPECT_EQ(got_args.Take(), "t1 1500000000");
  ASSERT_EQ(got.size(), 2u);
  const proto::TaskStats& s0 = got[0].stats();
  // 2250000000 nanoseconds split into 2 whole seconds and 250000000 nanoseconds.
  EXPECT_EQ(s0.timestamp().seconds(), 2);
  EXPECT_EQ(s0.timestamp().nanos(), 250000000);
  // A Timestamp's nanos may not be negative, so -1 nanosecond is written as -1 second plus
  // 999999999 nanoseconds. Plain integer division would give 0 seconds and -1 nanoseconds instead.
  EXPECT_EQ(got[1].stats().timestamp().seconds(), -1);
  EXPECT_EQ(got[1].stats().timestamp().nanos(), 999999999);
  const proto::MemoryUsage& mem = s0.agg_resource_usage().memory();
  // Six names went in and five values are expected, in the same order, with Swap dropped. The
  // repeated field is copied to a vector of int so that it can be compared with the enum values.
  EXPECT_EQ(std::vector<int>(mem.measured_fields().begin(), mem.measured_fields().end()),
            (std::vector<int>{proto::MemoryUsage::RSS, proto::MemoryUsage::CACHE,
                              proto::MemoryUsage::MAX_USAGE, proto::MemoryUsage::KERNEL_USAGE,
                              proto::MemoryUsage::KERNEL_MAX_USAGE}));
  EXPECT_EQ(mem.rss(), 100u);
  EXPECT_EQ(mem.usage(), 0u);
  const proto::CPUUsage& cpu = s0.agg_resource_usage().cpu();
  EXPECT_EQ(cpu.percent(), 12.5);
  EXPECT_EQ(cpu.total_ticks(), 0);
  EXPECT_EQ(cpu.measured_fields_size(), 3);
}

// A producer that holds no lock marks its sends as such: the stream's
// state then takes each sample on the producer's own thread. So a try
// with no wait on a hand-off channel succeeds even while every thread of
// the long-call pool is held up by a slow driver call (no other thread
// could take the value), and the rest of the samples and the close, sent
// the same way, reach the host in order.
TEST_F(DriversServerTest, TaskStatsTakesSamplesOnTheSendingThreadWhenItHoldsNoLock) {
  constexpr int kSamples = 40;
  constexpr size_t kPoolThreads = driverPluginServer::kLongCallThreads;
  auto stats = common::MakeChannel<std::shared_ptr<const structs::TaskResourceUsage>>(0);
  driver_->task_stats = [stats](const common::ContextPtr&, const std::string&, Duration) {
    return common::Result<Stream<structs::TaskResourceUsage>>(stats);
  };
  // Each wait holds its pool thread until released.
  Mailbox<int> waiting;
  auto release = common::MakeChannel<int>(kPoolThreads);
  driver_->wait_task = [&waiting, release](const common::ContextPtr&, const std::string&) {
    waiting.Put(1);
    (void)release->Recv(nullptr, {}, kWait);
    return common::Result<Stream<ExitResult>>(common::Errorf("released"));
  };
  Start();
  proto::TaskStatsRequest q;
  q.set_task_id("t1");
  *q.mutable_collection_interval() = Seconds(1);
  auto c = Ctx();
  std::vector<proto::TaskStatsResponse> got;
  Mailbox<int> received;
  std::thread reader([&] {
    auto stream = stub_->TaskStats(c.get(), q);
    for (proto::TaskStatsResponse m; stream->Read(&m);) {
      got.push_back(m);
      if (got.size() == 1) received.Put(1);
    }
    grpc::Status st = stream->Finish();
    EXPECT_TRUE(st.ok()) << st.error_message();
  });
  // The stream is open once the channel has its receiver: a try with no
  // wait is taken then. The first one is tried before the pool is held up.
  common::InlineReadyScope noLockHeld;
  const auto trySend = [&](int i) {
    return stats->Send(std::make_shared<structs::TaskResourceUsage>(Sample(i)), {},
                       Duration::zero());
  };
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (trySend(0) != common::ChannelStatus::kOk && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Once the host has sample 0, its write's completion is on the pool's
  // queue ahead of the waits below, so the stream waits again before they
  // hold up every pool thread.
  received.Take();
  std::vector<std::thread> waits;
  for (size_t i = 0; i < kPoolThreads; ++i) {
    waits.emplace_back([&] {
      auto ctx = Ctx();
      proto::WaitTaskResponse r;
      EXPECT_FALSE(stub_->WaitTask(ctx.get(), proto::WaitTaskRequest(), &r).ok());
    });
  }
  for (size_t i = 0; i < kPoolThreads; ++i) waiting.Take();
  // The write's completion may still be running: tries fail until the
  // stream waits again.
  common::ChannelStatus first = trySend(1);
  for (int tries = 0; first != common::ChannelStatus::kOk && tries < 2000; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    first = trySend(1);
  }
  EXPECT_EQ(first, common::ChannelStatus::kOk);
  for (size_t i = 0; i < kPoolThreads; ++i) release->Send(1);
  for (auto& t : waits) t.join();
  for (int i = 2; i < kSamples; ++i) {
    while (trySend(i) != common::ChannelStatus::kOk && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  stats->Close();
  reader.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kSamples));
  for (int i = 0; i < kSamples; ++i) {
    EXPECT_EQ(got[static_cast<size_t>(i)].stats().timestamp().nanos(), i);
  }
}

TEST_F(DriversServerTest, TaskEventsStreamEndsOnCloseOrAbsentEvent) {
  // Even calls end with an absent event (what follows is not sent), odd
  // calls with the channel's close.
  auto next = std::make_shared<std::atomic<int>>(0);
  driver_->task_events = [next](const common::ContextPtr&) {
    // Three slots are needed by the branch that sends an event, a null and another event before
    // the server reads anything.
    auto ch = common::MakeChannel<std::shared_ptr<const TaskEvent>>(3);
    auto ev = std::make_shared<TaskEvent>();
    ev->TaskID = "t1";
    ev->AllocID = "a1";
    ev->TaskName = "web";
    ev->Timestamp = common::Time::FromUnix(1700000000, 9);
    ev->Message = "started";
    ev->Annotations = {{"k", "v"}};
    ev->Err = common::Error::Msg("never sent");
    ch->Send(ev);
    // The first call sees 0 and takes the null branch. That channel is left open, so the null
    // alone has to end the stream.
    if (next->fetch_add(1) % 2 == 0) {
      ch->Send(nullptr);
      ch->Send(ev);
    } else {
      ch->Close();
    }
    return common::Result<Stream<TaskEvent>>(ch);
  };
  Start();
  // The order of the labels follows the call counter: the first pass gets the absent event, the
  // second the closed channel.
  for (const char* ending : {"absent event", "channel closed"}) {
    SCOPED_TRACE(ending);
    auto c = Ctx();
    std::vector<proto::DriverTaskEvent> got;
    grpc::Status st = Drain(stub_->TaskEvents(c.get(), {}).get(), &got);
    EXPECT_TRUE(st.ok()) << st.error_message();
    // Holds for both endings. In the first pass a count of two would mean the server skipped the
    // null and went on reading.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].task_id(), "t1");
    EXPECT_EQ(got[0].alloc_id(), "a1");
    EXPECT_EQ(got[0].task_name(), "web");
    EXPECT_EQ(got[0].timestamp().seconds(), 1700000000);
    EXPECT_EQ(got[0].timestamp().nanos(), 9);
    EXPECT_EQ(got[0].message(), "started");
    EXPECT_EQ(got[0].annotations().at("k"), "v");
  }
}

TEST_F(DriversServerTest, TaskEventWithUnsendableTimeEndsTheStreamWithError) {
  driver_->task_events = [](const common::ContextPtr&) {
    auto ch = common::MakeChannel<std::shared_ptr<const TaskEvent>>(2);
    auto good = std::make_shared<TaskEvent>();
    good->Message = "first";
    auto bad = std::make_shared<TaskEvent>();
    // 253402300800 is 10000-01-01T00:00:00Z, one second past the last second a protobuf Timestamp
    // can hold.
    bad->Timestamp = common::Time::FromUnix(253402300800LL, 0);
    ch->Send(good);
    ch->Send(bad);
    ch->Close();
    return common::Result<Stream<TaskEvent>>(ch);
  };
  Start();
  auto c = Ctx();
  std::vector<proto::DriverTaskEvent> got;
  grpc::Status st = Drain(stub_->TaskEvents(c.get(), {}).get(), &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_NE(st.error_message().find("10000-01-01"), std::string::npos) << st.error_message();
  // The message sent before the failure still reaches the client. A conversion error ends the
  // stream from that point on, without undoing what was delivered.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message(), "first");
  // The zero time travels as 0001-01-01T00:00:00Z.
  EXPECT_EQ(got[0].timestamp().seconds(), -62135596800LL);
}

// A driver whose streams never close and never look at their context: only
// the call's end can stop the server's loops.
struct StuckStreams {
  // Receives the context of each call, which tells the test that the driver was reached and lets
  // it watch for the context's end.
  Mailbox<common::ContextPtr> contexts;
  // Kept open for the test's lifetime.
  Stream<Fingerprint> fingerprints = common::MakeChannel<std::shared_ptr<const Fingerprint>>(1);
  Stream<structs::TaskResourceUsage> samples =
      common::MakeChannel<std::shared_ptr<const structs::TaskResourceUsage>>(1);
  Stream<TaskEvent> events = common::MakeChannel<std::shared_ptr<const TaskEvent>>(1);
  Stream<ExitResult> exits = common::MakeChannel<std::shared_ptr<const ExitResult>>(1);

  // The lambdas capture this, so the object has to stay in place while calls can still reach the
  // driver. The three stream functions send one message each, giving the client something to read.
  // wait_task sends nothing, because a single value would complete that call. The channel has one
  // slot, so a Send with no reader finishes at once.
  void Install(FakeDriver* d) {
    d->fingerprint = [this](const common::ContextPtr& ctx) {
      contexts.Put(ctx);
      fingerprints->Send(std::make_shared<Fingerprint>());
      return common::Result<Stream<Fingerprint>>(fingerprints);
    };
    d->task_stats = [this](const common::ContextPtr& ctx, const std::string&, Duration) {
      contexts.Put(ctx);
      samples->Send(std::make_shared<structs::TaskResourceUsage>(Sample(1)));
      return common::Result<Stream<structs::TaskResourceUsage>>(samples);
    };
    d->task_events = [this](const common::ContextPtr& ctx) {
      contexts.Put(ctx);
      events->Send(std::make_shared<TaskEvent>());
      return common::Result<Stream<TaskEvent>>(events);
    };
    d->wait_task = [this](const common::ContextPtr& ctx, const std::string&) {
      contexts.Put(ctx);
      return common::Result<Stream<ExitResult>>(exits);
    };
  }
};

TEST_F(DriversServerTest, ClientCancelEndsTheDriverContextOfEveryLongCall) {
  StuckStreams stuck;
  stuck.Install(driver_.get());
  Start();
  struct Case {
    const char* name;
    std::function<grpc::Status(grpc::ClientContext*, const std::function<void()>&)> run;
  };
  // Each case starts its call, waits for the driver to be reached, cancels
  // through the callback, and returns the call's final status.
  const Case cases[] = {
      {"Fingerprint",
       [this](grpc::ClientContext* c, const std::function<void()>& cancel) {
         auto reader = stub_->Fingerprint(c, {});
         proto::FingerprintResponse m;
         // The first message shows that the server's send loop is running, so the cancel that
         // follows hits an open stream rather than a call still being set up.
         EXPECT_TRUE(reader->Read(&m));
         cancel();
         // Messages may still be on their way when the cancel takes effect, so the reader is
         // drained before Finish fetches the status.
         while (reader->Read(&m)) {
         }
         return reader->Finish();
       }},
      {"TaskStats",
       [this](grpc::ClientContext* c, const std::function<void()>& cancel) {
         proto::TaskStatsRequest q;
         *q.mutable_collection_interval() = Seconds(1);
         auto reader = stub_->TaskStats(c, q);
         proto::TaskStatsResponse m;
         EXPECT_TRUE(reader->Read(&m));
         cancel();
         while (reader->Read(&m)) {
         }
         return reader->Finish();
       }},
      {"TaskEvents",
       [this](grpc::ClientContext* c, const std::function<void()>& cancel) {
         auto reader = stub_->TaskEvents(c, {});
         proto::DriverTaskEvent m;
         EXPECT_TRUE(reader->Read(&m));
         cancel();
         while (reader->Read(&m)) {
         }
         return reader->Finish();
       }},
      {"WaitTask",
       [this](grpc::ClientContext* c, const std::function<void()>& cancel) {
         proto::WaitTaskResponse r;
         grpc::Status st;
         // A unary call blocks its thread until the answer comes, so it runs on a second thread
         // while this one waits for the driver and cancels. st is read only after the join, which
         // also keeps the captured locals alive long enough.
         std::thread call([&] { st = stub_->WaitTask(c, proto::WaitTaskRequest(), &r); });
         cancel();
         call.join();
         return st;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Ctx();
    common::ContextPtr driver_ctx;
    grpc::Status st = c.run(ctx.get(), [&] {
      // Blocks until the driver has been called. Cancelling sooner could end the call before the
      // server hands over any context.
      driver_ctx = stuck.contexts.Take();
      // Leaves only this lambda on failure. The cancel is then not sent, and the call stays open
      // until its deadline.
      ASSERT_NE(driver_ctx, nullptr);
      // The context must still be live before the cancel; otherwise the check after the call would
      // prove nothing.
      EXPECT_FALSE(driver_ctx->Done());
      ctx->TryCancel();
    });
    EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
    ASSERT_NE(driver_ctx, nullptr);
    // The shared pointer keeps the context usable after the call. The client may see its CANCELLED
    // status before the server has noticed, hence a wait instead of an immediate check.
    EXPECT_TRUE(driver_ctx->WaitFor(kWait));
  }
  // TearDown's Shutdown waits for every handler: the loops must have ended
  // although no channel was closed.
}

TEST_F(DriversServerTest, ServerShutdownEndsOpenStreams) {
  StuckStreams stuck;
  stuck.Install(driver_.get());
  Start();
  // Three streams are open at the same time and each needs its own client context.
  auto c1 = Ctx();
  auto c2 = Ctx();
  auto c3 = Ctx();
  proto::TaskStatsRequest q;
  *q.mutable_collection_interval() = Seconds(1);
  auto fp = stub_->Fingerprint(c1.get(), {});
  auto stats = stub_->TaskStats(c2.get(), q);
  auto events = stub_->TaskEvents(c3.get(), {});
  std::vector<common::ContextPtr> driver_ctxs;
  // Taking three contexts makes sure all three handlers have reached the driver before the
  // shutdown. They may arrive in any order, which is why they are treated alike afterwards.
  for (int i = 0; i < 3; ++i) driver_ctxs.push_back(stuck.contexts.Take());
  for (const auto& ctx : driver_ctxs) ASSERT_NE(ctx, nullptr);
  // Cancels whatever is still running at once and waits for the handlers.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  // Cleared so that TearDown does not shut the same server down again.
  server_.reset();
  for (const auto& ctx : driver_ctxs) EXPECT_TRUE(ctx->WaitFor(kWait));
  proto::FingerprintResponse m1;
  // Reading until false and then calling Finish completes each client call. The statuses are not
  // compared; the assertions here are on the driver's contexts.
  while (fp->Read(&m1)) {
  }
  fp->Finish();
  proto::TaskStatsResponse m2;
  while (stats->Read(&m2)) {
  }
  stats->Finish();
  proto::DriverTaskEvent m3;
  while (events->Read(&m3)) {
  }
  events->Finish();
}

// A driver whose channels are closed at once: every long call ends by
// itself, and the context the driver got must end with it, so that a
// producer watching it stops too.
TEST_F(DriversServerTest, DriverContextEndsWhenTheCallEndsByItself) {
  Mailbox<common::ContextPtr> contexts;
  driver_->fingerprint = [&contexts](const common::ContextPtr& ctx) {
    contexts.Put(ctx);
    // No slots are needed because nothing is sent. The closed channel ends the stream at once,
    // without messages and with an OK status.
    auto ch = common::MakeChannel<std::shared_ptr<const Fingerprint>>(0);
    ch->Close();
    return common::Result<Stream<Fingerprint>>(ch);
  };
  driver_->task_stats = [&contexts](const common::ContextPtr& ctx, const std::string&, Duration) {
    contexts.Put(ctx);
    auto ch = common::MakeChannel<std::shared_ptr<const structs::TaskResourceUsage>>(0);
    ch->Close();
    return common::Result<Stream<structs::TaskResourceUsage>>(ch);
  };
  driver_->task_events = [&contexts](const common::ContextPtr& ctx) {
    contexts.Put(ctx);
    auto ch = common::MakeChannel<std::shared_ptr<const TaskEvent>>(0);
    ch->Close();
    return common::Result<Stream<TaskEvent>>(ch);
  };
  driver_->wait_task = [&contexts](const common::ContextPtr& ctx, const std::string&) {
    contexts.Put(ctx);
    // This channel has one slot for the value and is left open: a single exit result is enough to
    // finish WaitTask.
    auto ch = common::MakeChannel<std::shared_ptr<const ExitResult>>(1);
    ch->Send(std::make_shared<ExitResult>());
    return common::Result<Stream<ExitResult>>(ch);
  };
  Start();
  const std::pair<const char*, std::function<grpc::Status()>> calls[] = {
      {"Fingerprint",
       [this] {
         auto c = Ctx();
         return FinishStream<proto::FingerprintResponse>(stub_->Fingerprint(c.get(), {}));
       }},
      {"TaskStats",
       [this] {
         auto c = Ctx();
         proto::TaskStatsRequest q;
         *q.mutable_collection_interval() = Seconds(1);
         return FinishStream<proto::TaskStatsResponse>(stub_->TaskStats(c.get(), q));
       }},
      {"TaskEvents",
       [this] {
         auto c = Ctx();
         return FinishStream<proto::DriverTaskEvent>(stub_->TaskEvents(c.get(), {}));
       }},
      {"WaitTask",
       [this] {
         auto c = Ctx();
         proto::WaitTaskResponse r;
         return stub_->WaitTask(c.get(), proto::WaitTaskRequest(), &r);
       }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    grpc::Status st = call();
    EXPECT_TRUE(st.ok()) << st.error_message();
    // The calls run one at a time, so the context in the mailbox belongs to the call that has just
    // returned.
    common::ContextPtr ctx = contexts.Take();
    ASSERT_NE(ctx, nullptr);
    // The context may end slightly after the client has its status, so this waits. If it did not
    // end, a producer watching it would go on working for a call that is over.
    EXPECT_TRUE(ctx->WaitFor(kWait));
  }
}

TEST(DriversPluginEntryTest, EntryRefusesLegacyTransport) {
  // No server or socket is needed: the entry is expected to refuse both legacy calls by itself,
  // even with null arguments and no logger.
  PluginDriver entry(std::make_shared<FakeDriver>(), nullptr);
  EXPECT_TRUE(entry.IsGRPCPlugin());
  EXPECT_EQ(entry.Server(nullptr).message(), "net/rpc plugin protocol not supported");
  EXPECT_EQ(entry.Client(nullptr).message(), "net/rpc plugin protocol not supported");
}

}  // namespace
}  // namespace drivers_test
