// Helpers shared by the driver-object tests: temporary directories, task
// descriptions, a capturing logger and a minimal msgpack writer for bytes
// as the host would send them.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "plugins/drivers/driver.h"

namespace lxctest {

// A directory made fresh for one test and removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lxca-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A unique name part: this process and a counter.
inline std::string UniqueSuffix() {
  static std::atomic<int> counter{0};
  return std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// A task named name in allocation alloc, with its directories under
// alloc_dir and the given resources.
inline std::shared_ptr<drivers::TaskConfig> MakeTask(const std::string& name,
                                                     const std::string& alloc,
                                                     const std::string& alloc_dir,
                                                     int64_t memory_mb = 256,
                                                     int64_t cpu_shares = 512) {
  auto task = std::make_shared<drivers::TaskConfig>();
  task->ID = alloc + "/" + name + "/id";
  task->Name = name;
  task->AllocID = alloc;
  task->AllocDir = alloc_dir;
  task->Resources = std::make_shared<drivers::Resources>();
  task->Resources->TarvoResources = std::make_shared<drivers::AllocatedTaskResources>();
  task->Resources->TarvoResources->Memory.MemoryMB = memory_mb;
  task->Resources->LinuxResources = std::make_shared<drivers::LinuxResources>();
  task->Resources->LinuxResources->CPUShares = cpu_shares;
  return task;
}

// A logger that keeps its JSON lines.
struct CapturedLog {
  std::shared_ptr<logging::StringOutput> output = std::make_shared<logging::StringOutput>();
  logging::LoggerPtr logger;

  CapturedLog() {
    logging::LoggerOptions options;
    options.Name = "test";
    options.level = logging::Level::Trace;
    options.output = output;
    options.JSONFormat = true;
    logger = logging::New(options);
  }
  // The entries whose "@message" is message.
  std::vector<nlohmann::json> Entries(std::string_view message) const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : output->Lines()) {
      nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("@message", "") == message) out.push_back(entry);
    }
    return out;
  }
};

// Msgpack forms, written the way any msgpack library writes them.
namespace mp {
inline std::string Header(uint8_t fix, size_t fix_limit, uint8_t code16, size_t n) {
  std::string out;
  if (n < fix_limit) {
    out.push_back(static_cast<char>(fix | n));
  } else {
    out.push_back(static_cast<char>(code16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}
inline std::string Str(std::string_view s) {
  if (s.size() >= 32 && s.size() < 256) {
    return std::string{static_cast<char>(0xd9), static_cast<char>(s.size())} + std::string(s);
  }
  return Header(0xa0, 32, 0xda, s.size()) + std::string(s);
}
inline std::string Bool(bool b) { return std::string(1, static_cast<char>(b ? 0xc3 : 0xc2)); }
inline std::string Array(const std::vector<std::string>& items) {
  std::string out = Header(0x90, 16, 0xdc, items.size());
  for (const auto& item : items) out += item;
  return out;
}
inline std::string StrArray(const std::vector<std::string>& items) {
  std::vector<std::string> encoded;
  for (const auto& item : items) encoded.push_back(Str(item));
  return Array(encoded);
}
inline std::string Map(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = Header(0x80, 16, 0xde, entries.size());
  for (const auto& [key, value] : entries) out += Str(key) + value;
  return out;
}
}  // namespace mp

}  // namespace lxctest
