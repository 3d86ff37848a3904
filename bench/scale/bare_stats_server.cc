#include "bench/scale/bare_stats_server.h"

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/time.h"
#include "logging/logger.h"
#include "lxc/cgroup_files.h"
#include "lxc/handle.h"
#include "lxc/stats.h"
#include "plugins/drivers/proto/driver.grpc.pb.h"
#include "plugins/drivers/utils.h"

namespace bench {
namespace {

namespace driverpb = ::corvane::tarvo::plugins::drivers::proto;
using SystemClock = std::chrono::system_clock;

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) out.push_back(field);
  return out;
}

// A task's cgroup files, opened at their first read and kept open; shared
// by every stream of the task, as the driver shares one per task.
using TaskTable = std::map<std::string, std::shared_ptr<lxc::cgroupFileSource>>;

bool ReadTasks(const std::string& path, TaskTable* out) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> f = SplitTabs(line);
    if (f.size() < 3) return false;
    lxc::cgroupDirs dirs;
    dirs.version = f[1] == "v2" ? lxc::CgroupVersion::kV2 : lxc::CgroupVersion::kV1;
    if (f[2] != "-") dirs.unified = f[2];
    for (size_t i = 3; i < f.size(); ++i) {
      const size_t eq = f[i].find('=');
      if (eq == std::string::npos) return false;
      dirs.byController.emplace_back(f[i].substr(0, eq), f[i].substr(eq + 1));
    }
    const lxc::CgroupVersion version = dirs.version;
    (*out)[f[0]] =
        std::make_shared<lxc::cgroupFileSource>(std::move(dirs), lxc::cgroupCpuItems(version));
  }
  return true;
}

// One sample of a task as the driver takes it: CPU and memory items read
// and parsed, CPU rates from the stream's trackers. Null when the CPU part
// cannot be read.
std::shared_ptr<structs::TaskResourceUsage> Sample(const lxc::cgroupFileSource& source,
                                                   lxc::cpuRateTrackers& trackers,
                                                   const logging::LoggerPtr& logger) {
  const lxc::cgroupCpuRead read = lxc::readCgroupCpu(source.version(), source);
  if (read.err || source.gone()) return nullptr;
  return lxc::usageRecord(read, trackers, lxc::readCgroupMemory(source.version(), source, logger),
                          common::Time::Now().UnixNanos());
}

// One TaskStats call, from its request to its end. Its operations run one
// after another (write, then the alarm for the next sample, then the next
// write); the end-of-call notice can arrive at any time, on any thread of
// the queue, so the call's state is under a lock. The call deletes itself
// once the call has ended and none of its operations is outstanding.
class StatsCall {
 public:
  enum class Op { kRequest, kWrite, kAlarm, kFinish, kDone };
  struct Tag {
    StatsCall* call;
    Op op;
  };

  StatsCall(driverpb::Driver::AsyncService* service, grpc::ServerCompletionQueue* cq,
            const TaskTable* tasks, logging::LoggerPtr logger)
      : service_(service), cq_(cq), tasks_(tasks), logger_(std::move(logger)) {
    ctx_.AsyncNotifyWhenDone(&doneTag_);
    service_->RequestTaskStats(&ctx_, &request_, &writer_, cq_, cq_, &requestTag_);
  }

  void Proceed(Op op, bool ok) {
    bool remove = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (op != Op::kDone) outstanding_ = false;
      switch (op) {
        case Op::kRequest:
          if (!ok) return;  // the queue is shutting down
          new StatsCall(service_, cq_, tasks_, logger_);
          Open();
          break;
        case Op::kWrite:
          if (ok && !done_) {
            next_ += interval_;
            alarm_.Set(cq_, next_, &alarmTag_);
            alarmSet_ = outstanding_ = true;
          }
          break;
        case Op::kAlarm:
          alarmSet_ = false;
          if (ok && !done_) WriteSample();
          break;
        case Op::kFinish:
          break;
        case Op::kDone:
          done_ = true;
          // A pending alarm then fires at once, not ok; a pending write or
          // finish completes by itself.
          if (alarmSet_) alarm_.Cancel();
          break;
      }
      remove = done_ && !outstanding_;
    }
    if (remove) delete this;
  }

 private:
  void Open() {
    auto task = tasks_->find(request_.task_id());
    if (task == tasks_->end()) {
      writer_.Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "task not found"), &finishTag_);
      outstanding_ = true;
      return;
    }
    source_ = task->second;
    const auto& d = request_.collection_interval();
    interval_ = std::chrono::seconds(d.seconds()) + std::chrono::nanoseconds(d.nanos());
    if (interval_ <= SystemClock::duration::zero()) interval_ = std::chrono::seconds(1);
    next_ = SystemClock::now();
    WriteSample();
  }

  void WriteSample() {
    std::shared_ptr<structs::TaskResourceUsage> sample = Sample(*source_, trackers_, logger_);
    common::Result<driverpb::TaskStats> stats =
        sample ? drivers::TaskStatsToProto(*sample)
               : common::Result<driverpb::TaskStats>(common::Errorf("no sample"));
    if (!stats.ok()) {
      writer_.Finish(grpc::Status::OK, &finishTag_);
    } else {
      response_.Clear();
      *response_.mutable_stats() = std::move(*stats);
      writer_.Write(response_, &writeTag_);
    }
    outstanding_ = true;
  }

  driverpb::Driver::AsyncService* const service_;
  grpc::ServerCompletionQueue* const cq_;
  const TaskTable* const tasks_;
  const logging::LoggerPtr logger_;
  Tag requestTag_{this, Op::kRequest}, writeTag_{this, Op::kWrite}, alarmTag_{this, Op::kAlarm},
      finishTag_{this, Op::kFinish}, doneTag_{this, Op::kDone};

  std::mutex mu_;
  grpc::ServerContext ctx_;
  driverpb::TaskStatsRequest request_;
  grpc::ServerAsyncWriter<driverpb::TaskStatsResponse> writer_{&ctx_};
  driverpb::TaskStatsResponse response_;
  grpc::Alarm alarm_;
  std::shared_ptr<lxc::cgroupFileSource> source_;
  lxc::cpuRateTrackers trackers_;
  SystemClock::duration interval_{};
  SystemClock::time_point next_;
  bool outstanding_ = true;  // one of request, write, alarm, finish; first the request
  bool alarmSet_ = false;
  bool done_ = false;
};

}  // namespace

bool WriteBareStatsTasks(const std::string& path, const std::vector<BareStatsTask>& tasks) {
  std::ofstream out(path);
  for (const BareStatsTask& t : tasks) {
    out << t.id << '\t' << (t.dirs.version == lxc::CgroupVersion::kV2 ? "v2" : "v1") << '\t'
        << (t.dirs.unified.empty() ? "-" : t.dirs.unified);
    for (const auto& [controller, dir] : t.dirs.byController)
      out << '\t' << controller << '=' << dir;
    out << '\n';
  }
  return static_cast<bool>(out.flush());
}

int RunBareStatsServer(const std::vector<std::string>& args) {
  if (args.size() < 3) {
    std::fprintf(stderr, "bare stats server: socket, task file and thread count needed\n");
    return 2;
  }
  TaskTable tasks;
  if (!ReadTasks(args[1], &tasks)) {
    std::fprintf(stderr, "bare stats server: unreadable task file\n");
    return 2;
  }
  const int threads = std::max(1, std::atoi(args[2].c_str()));

  driverpb::Driver::AsyncService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + args[0], grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::ServerCompletionQueue> cq = builder.AddCompletionQueue();
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "bare stats server: cannot listen\n");
    return 1;
  }
  new StatsCall(&service, cq.get(), &tasks, logging::Discard());
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<std::thread> pollers;
  for (int i = 0; i < threads; ++i) {
    pollers.emplace_back([&] {
      void* tag = nullptr;
      bool ok = false;
      while (cq->Next(&tag, &ok)) {
        auto* t = static_cast<StatsCall::Tag*>(tag);
        t->call->Proceed(t->op, ok);
      }
    });
  }
  for (auto& t : pollers) t.join();
  return 0;
}

}  // namespace bench
