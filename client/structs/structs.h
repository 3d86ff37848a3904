// Resource usage samples. Plain data: only the fields named in Measured
// carry meaning.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace structs {

// Holds usage samples as nested records: a task record points to one usage and a map of more, and
// each usage points to a memory and a CPU record. These strings are the entries for a Measured
// list, which tells a field measured as 0 from one not measured. Some differ from the field's
// spelling, as "Max Usage" for MaxUsage.
inline constexpr const char* kMeasuredRSS = "RSS";
inline constexpr const char* kMeasuredCache = "Cache";
inline constexpr const char* kMeasuredSwap = "Swap";
inline constexpr const char* kMeasuredUsage = "Usage";
inline constexpr const char* kMeasuredMaxUsage = "Max Usage";
inline constexpr const char* kMeasuredKernelUsage = "Kernel Usage";
inline constexpr const char* kMeasuredKernelMaxUsage = "Kernel Max Usage";
inline constexpr const char* kMeasuredSystemMode = "System Mode";
inline constexpr const char* kMeasuredUserMode = "User Mode";
inline constexpr const char* kMeasuredTotalTicks = "Total Ticks";
inline constexpr const char* kMeasuredThrottledPeriods = "Throttled Periods";
inline constexpr const char* kMeasuredThrottledTime = "Throttled Time";
inline constexpr const char* kMeasuredPercent = "Percent";

struct MemoryStats {
  uint64_t RSS = 0;
  uint64_t Cache = 0;
  uint64_t Swap = 0;
  uint64_t Usage = 0;
  uint64_t MaxUsage = 0;
  uint64_t KernelUsage = 0;
  uint64_t KernelMaxUsage = 0;
  std::vector<std::string> Measured;
};

struct CpuStats {
  double SystemMode = 0;
  double UserMode = 0;
  double TotalTicks = 0;
  uint64_t ThrottledPeriods = 0;
  uint64_t ThrottledTime = 0;
  double Percent = 0;
  std::vector<std::string> Measured;
};

struct ResourceUsage {
  // The structs:: prefix is needed because the member takes the type's own name. Both pointers
  // start null, and copies of the struct share the records.
  std::shared_ptr<structs::MemoryStats> MemoryStats;
  std::shared_ptr<structs::CpuStats> CpuStats;
};

struct TaskResourceUsage {
  std::shared_ptr<structs::ResourceUsage> ResourceUsage;
  int64_t Timestamp = 0;  // nanoseconds since the Unix epoch
  // Keys sort as text, so "10" comes before "9".
  std::map<std::string, std::shared_ptr<structs::ResourceUsage>> Pids;  // may be empty
};

}  // namespace structs
