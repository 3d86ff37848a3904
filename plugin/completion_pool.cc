#include "plugin/completion_pool.h"

#include <grpc/grpc.h>
#include <grpc/support/time.h>
#include <grpcpp/ext/health_check_service_server_builder_option.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>

#include <chrono>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "common/channel.h"

namespace plugin {

namespace {

// Runs the service's first requests at the end of BuildAndStart, when the
// server has started and its methods can be requested.
class startHook final : public grpc::ServerBuilderPlugin {
 public:
  explicit startHook(std::function<void()> start) : start_(std::move(start)) {}
  std::string name() override { return "tarvo_completion_pool"; }
  void InitServer(grpc::ServerInitializer*) override {}
  void Finish(grpc::ServerInitializer*) override {
    if (start_) start_();
    start_ = nullptr;
  }
  void ChangeArguments(const std::string&, void*) override {}

 private:
  std::function<void()> start_;
};

class startHookOption final : public grpc::ServerBuilderOption {
 public:
  explicit startHookOption(std::function<void()> start) : start_(std::move(start)) {}
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    plugins->push_back(std::make_unique<startHook>(std::move(start_)));
  }

 private:
  std::function<void()> start_;
};

// The pools attached to one builder. The server built from it destroys
// its health-check interface (the hook below) after its shutdown and before
// it destroys itself; the hook ends the pools there, so that nothing on
// their queues outlives the server, whoever destroys the server when.
struct poolGroup {
  std::mutex mu;
  std::vector<std::weak_ptr<CompletionPool>> pools;
};

class serverEndHook final : public grpc::HealthCheckServiceInterface {
 public:
  explicit serverEndHook(std::shared_ptr<poolGroup> group) : group_(std::move(group)) {}
  ~serverEndHook() override {
    std::vector<std::weak_ptr<CompletionPool>> pools;
    {
      std::lock_guard<std::mutex> lock(group_->mu);
      pools.swap(group_->pools);
    }
    for (const auto& weak : pools) {
      if (auto pool = weak.lock()) pool->Shutdown();
    }
  }
  // The server's built-in health checking is not used; the plugin serves
  // its own health service.
  void SetServingStatus(const std::string&, bool) override {}
  void SetServingStatus(bool) override {}

 private:
  std::shared_ptr<poolGroup> group_;
};

// Groups of the builders that have not built their server yet.
struct builderGroups {
  std::mutex mu;
  std::map<grpc::ServerBuilder*, std::weak_ptr<poolGroup>> groups;
};

builderGroups& Groups() {
  static builderGroups* groups = new builderGroups();  // never destroyed
  return *groups;
}

// A built builder's address may come again: its entry goes.
void ForgetBuilder(grpc::ServerBuilder* builder) {
  builderGroups& g = Groups();
  std::lock_guard<std::mutex> lock(g.mu);
  g.groups.erase(builder);
}

// The group of builder, made (with its hook) on the first attach.
std::shared_ptr<poolGroup> GroupOf(grpc::ServerBuilder* builder) {
  builderGroups& g = Groups();
  std::lock_guard<std::mutex> lock(g.mu);
  auto& groups = g.groups;
  // Builders destroyed without building leave expired entries.
  for (auto it = groups.begin(); it != groups.end();) {
    it = it->second.expired() ? groups.erase(it) : std::next(it);
  }
  if (auto group = groups[builder].lock()) return group;
  auto group = std::make_shared<poolGroup>();
  groups[builder] = group;
  // The option, owned by the builder, keeps the group alive until the
  // server takes the hook.
  builder->SetOption(std::make_unique<grpc::HealthCheckServiceServerBuilderOption>(
      std::make_unique<serverEndHook>(group)));
  return group;
}

}  // namespace

namespace {
thread_local CompletionPool::Collector* current_collector = nullptr;
}  // namespace

CompletionPool::Collector::Collector() : outer_(current_collector) { current_collector = this; }

CompletionPool::Collector::~Collector() { current_collector = outer_; }

std::shared_ptr<CompletionPool> CompletionPool::Attach(grpc::ServerBuilder* builder, size_t threads,
                                                       std::function<void(CompletionPool*)> start) {
  // Not a listening queue: the server's connections are polled by the
  // synchronous server's threads, never by the pool's (see the engine
  // choice in Serve).
  std::shared_ptr<CompletionPool> pool(new CompletionPool(builder->AddCompletionQueue(false)));
  try {
    // New calls come seldom and their handlers only start operations: one
    // thread on the server's queue is enough.
    pool->threads_.emplace_back([p = pool.get()] { p->Run(p->queue_.get()); });
    for (size_t i = 0; i < threads; ++i)
      pool->threads_.emplace_back([p = pool.get()] { p->Run(p->calls_.get()); });
  } catch (const std::system_error&) {
    pool->Shutdown();
    return nullptr;
  }
  if (current_collector != nullptr) current_collector->pools.push_back(pool);
  std::shared_ptr<poolGroup> group = GroupOf(builder);
  {
    std::lock_guard<std::mutex> lock(group->mu);
    group->pools.push_back(pool);
  }
  // The hook holds the pool weakly: a pool whose service is gone starts
  // nothing.
  std::weak_ptr<CompletionPool> weak = pool;
  builder->SetOption(std::make_unique<startHookOption>([weak, builder, start = std::move(start)] {
    ForgetBuilder(builder);
    if (auto p = weak.lock()) start(p.get());
  }));
  return pool;
}

namespace {

// A queue served by Next that has no pollset: grpc++ makes such queues only
// for itself, so it is made through gRPC's C interface and handed over.
std::unique_ptr<grpc::CompletionQueue> NonPollingQueue() {
  grpc_completion_queue_attributes attributes{GRPC_CQ_CURRENT_VERSION, GRPC_CQ_NEXT,
                                              GRPC_CQ_NON_POLLING, nullptr};
  grpc_completion_queue* queue = grpc_completion_queue_create(
      grpc_completion_queue_factory_lookup(&attributes), &attributes, nullptr);
  return std::make_unique<grpc::CompletionQueue>(queue);
}

}  // namespace

CompletionPool::CompletionPool(std::unique_ptr<grpc::ServerCompletionQueue> queue)
    : queue_(std::move(queue)), calls_(NonPollingQueue()) {}

CompletionPool::~CompletionPool() { Shutdown(); }

void CompletionPool::Shutdown() {
  std::call_once(shutdown_, [this] {
    {
      std::unique_lock<std::shared_mutex> lock(ops_mu_);
      stopping_ = true;
    }
    queue_->Shutdown();
    calls_->Shutdown();
    for (auto& t : threads_) t.join();
    // Whatever a thread-less pool still holds (Attach failed midway).
    void* tag;
    bool ok;
    while (queue_->Next(&tag, &ok)) static_cast<CompletionTag*>(tag)->Complete(ok);
    while (calls_->Next(&tag, &ok)) static_cast<CompletionTag*>(tag)->Complete(ok);
  });
}

size_t CompletionPool::open_calls() const {
  std::lock_guard<std::mutex> lock(count_mu_);
  return open_calls_;
}

void CompletionPool::CallStarted() {
  std::lock_guard<std::mutex> lock(count_mu_);
  ++open_calls_;
  if (on_count_) on_count_(true, open_calls_);
}

void CompletionPool::CallEnded() {
  std::lock_guard<std::mutex> lock(count_mu_);
  --open_calls_;
  if (on_count_) on_count_(false, open_calls_);
}

void CompletionPool::Run(grpc::CompletionQueue* queue) {
  void* tag;
  bool ok;
  while (queue->Next(&tag, &ok)) static_cast<CompletionTag*>(tag)->Complete(ok);
}

bool Waker::Arm(grpc::CompletionQueue* queue, CompletionTag* tag) {
  if (armed_) return false;
  armed_ = true;
  // A deadline already past: gRPC posts the tag from this thread at once.
  // "Now" would be rounded up to the next millisecond and go through its
  // timer thread, two more thread hand-offs for every wake-up.
  alarm_.Set(queue, gpr_inf_past(GPR_CLOCK_MONOTONIC), tag);
  return true;
}

AsyncCall::AsyncCall(std::shared_ptr<CompletionPool> pool)
    : pool_(std::move(pool)),
      wake_op_(this,
               [this](bool) {
                 waker_.Fired();
                 OnWake();
               }),
      link_(std::make_shared<Wakeup::Link>()) {
  link_->call = this;
}

AsyncCall::~AsyncCall() {
  // After this no Wakeup reaches the call; one running now has finished.
  std::lock_guard<std::mutex> lock(link_->mu);
  link_->call = nullptr;
}

void AsyncCall::Matched() {
  matched_ = true;
  pool_->CallStarted();
}

AsyncCall::Wakeup AsyncCall::MakeWakeup() const {
  Wakeup w;
  w.link_ = link_;
  return w;
}

void AsyncCall::Wakeup::operator()() const {
  if (!link_) return;
  AsyncCall* release = nullptr;
  {
    std::lock_guard<std::mutex> lock(link_->mu);
    if (link_->call == nullptr) return;
    if (!common::InlineReadyScope::Active()) {
      link_->call->Wake();
      return;
    }
    if (link_->call->WakeHere()) release = link_->call;
  }
  // The destructor takes the link's lock.
  delete release;
}

bool AsyncCall::WakeHere() {
  // What the call does in OnWake must not itself run further wake-ups
  // inline on this thread.
  common::InlineReadyScope notHere(false);
  std::lock_guard<std::mutex> lock(mu_);
  if (released_ || waker_.armed()) return false;
  OnWake();
  return ReleasingLocked();
}

void AsyncCall::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  if (released_) return;
  WakeLocked();
}

void AsyncCall::WakeLocked() {
  pool_->StartOp([this] {
    if (waker_.Arm(pool_->callQueue(), &wake_op_)) ++outstanding_;
  });
}

bool AsyncCall::ReleasingLocked() {
  if (outstanding_ > 0 || released_) return false;
  released_ = true;
  if (matched_) pool_->CallEnded();
  return true;
}

void AsyncCall::Op::Complete(bool ok) {
  AsyncCall* call = call_;
  bool release;
  {
    std::lock_guard<std::mutex> lock(call->mu_);
    --call->outstanding_;
    handler_(ok);
    release = call->ReleasingLocked();
  }
  if (release) delete call;
}

}  // namespace plugin
