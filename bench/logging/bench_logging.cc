// Cost of a written entry against an entry dropped by its level. A dropped
// entry should cost one atomic read (plus building the call's pairs, which
// the caller does); the ratio printed at the end shows how far apart they are.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "logging/logger.h"

namespace {

// Takes lines and throws them away, so only the logger's own work is timed.
class NullOutput : public logging::Output {
 public:
  void Write(std::string_view bytes) override { benchmark::DoNotOptimize(bytes.data()); }
};

logging::LoggerPtr MakeLogger(logging::Level level, std::shared_ptr<logging::Output> out) {
  logging::LoggerOptions o;
  o.level = level;
  o.output = std::move(out);
  o.JSONFormat = true;
  return logging::New(o)->Named("lxc");
}

void LogTypicalEntry(const logging::LoggerPtr& logger) {
  logger->Info("starting lxc task", {"task_id", "c1a2b3/web/4f5e6d7c", "driver_cfg",
                                     "template=busybox release=1.36", "count", 3});
}

void BM_EntryWritten(benchmark::State& state) {
  auto logger = MakeLogger(logging::Level::Trace, std::make_shared<NullOutput>());
  for (auto _ : state) LogTypicalEntry(logger);
}
BENCHMARK(BM_EntryWritten);

void BM_EntryFilteredOut(benchmark::State& state) {
  auto logger = MakeLogger(logging::Level::Error, std::make_shared<NullOutput>());
  for (auto _ : state) LogTypicalEntry(logger);
}
BENCHMARK(BM_EntryFilteredOut);

// The logger's own share of a dropped entry, without the caller's pairs.
void BM_EntryWithoutPairsFilteredOut(benchmark::State& state) {
  auto logger = MakeLogger(logging::Level::Error, std::make_shared<NullOutput>());
  for (auto _ : state) logger->Trace("exit watch tick");
}
BENCHMARK(BM_EntryWithoutPairsFilteredOut);

void BM_IsTraceWhenFilteredOut(benchmark::State& state) {
  auto logger = MakeLogger(logging::Level::Info, std::make_shared<NullOutput>());
  for (auto _ : state) benchmark::DoNotOptimize(logger->IsTrace());
}
BENCHMARK(BM_IsTraceWhenFilteredOut);

void BM_EntryWrittenToDevNull(benchmark::State& state) {
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto logger = MakeLogger(logging::Level::Trace, logging::FdOutput(fd));
  close(fd);
  for (auto _ : state) LogTypicalEntry(logger);
}
BENCHMARK(BM_EntryWrittenToDevNull);

void BM_OversizedEntryShortened(benchmark::State& state) {
  auto logger = MakeLogger(logging::Level::Trace, std::make_shared<NullOutput>());
  const std::string value(200 * 1024, 'x');
  for (auto _ : state) logger->Info("m", {"v", value});
}
BENCHMARK(BM_OversizedEntryShortened);

// Keeps each benchmark's time per iteration for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        nanos_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Nanos(const std::string& name) const {
    auto it = nanos_.find(name);
    return it == nanos_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> nanos_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double written = reporter.Nanos("BM_EntryWritten");
  const double filtered = reporter.Nanos("BM_EntryFilteredOut");
  if (written > 0 && filtered > 0) {
    std::printf("entry written: %.1f ns, entry filtered out by level: %.1f ns, ratio %.1fx\n",
                written, filtered, written / filtered);
  }
  benchmark::Shutdown();
  return 0;
}
