#include <map>

#include "plugins/shared/structs/attribute.h"

namespace structs {

namespace {

constexpr int64_t kKi = 1024;
constexpr int64_t kMi = kKi * 1024;
constexpr int64_t kGi = kMi * 1024;
constexpr int64_t kTi = kGi * 1024;
constexpr int64_t kPi = kTi * 1024;
constexpr int64_t kEi = kPi * 1024;

constexpr int64_t kK = 1000;
constexpr int64_t kM = kK * 1000;
constexpr int64_t kG = kM * 1000;
constexpr int64_t kT = kG * 1000;
constexpr int64_t kP = kT * 1000;
constexpr int64_t kE = kP * 1000;

// Every unit an attribute may carry. There is deliberately no entry for the
// plain base quantities (bytes, bytes per second, hertz); "W" is the only
// unit of multiplier 1.
std::map<std::string, Unit> BuildUnitIndex() {
  const Unit units[] = {
      // Bytes, powers of 1024.
      {"KiB", BaseUnit::kByte, kKi, false},
      {"MiB", BaseUnit::kByte, kMi, false},
      {"GiB", BaseUnit::kByte, kGi, false},
      {"TiB", BaseUnit::kByte, kTi, false},
      {"PiB", BaseUnit::kByte, kPi, false},
      {"EiB", BaseUnit::kByte, kEi, false},
      // Bytes, powers of 1000; "kB" and "KB" are the same unit.
      {"kB", BaseUnit::kByte, kK, false},
      {"KB", BaseUnit::kByte, kK, false},
      {"MB", BaseUnit::kByte, kM, false},
      {"GB", BaseUnit::kByte, kG, false},
      {"TB", BaseUnit::kByte, kT, false},
      {"PB", BaseUnit::kByte, kP, false},
      {"EB", BaseUnit::kByte, kE, false},
      // Byte rates, powers of 1024.
      {"KiB/s", BaseUnit::kByteRate, kKi, false},
      {"MiB/s", BaseUnit::kByteRate, kMi, false},
      {"GiB/s", BaseUnit::kByteRate, kGi, false},
      {"TiB/s", BaseUnit::kByteRate, kTi, false},
      {"PiB/s", BaseUnit::kByteRate, kPi, false},
      {"EiB/s", BaseUnit::kByteRate, kEi, false},
      // Byte rates, powers of 1000.
      {"kB/s", BaseUnit::kByteRate, kK, false},
      {"KB/s", BaseUnit::kByteRate, kK, false},
      {"MB/s", BaseUnit::kByteRate, kM, false},
      {"GB/s", BaseUnit::kByteRate, kG, false},
      {"TB/s", BaseUnit::kByteRate, kT, false},
      {"PB/s", BaseUnit::kByteRate, kP, false},
      {"EB/s", BaseUnit::kByteRate, kE, false},
      // Power; a milliwatt is 1/1000 of the base unit.
      {"mW", BaseUnit::kWatt, kK, true},
      {"W", BaseUnit::kWatt, 1, false},
      {"kW", BaseUnit::kWatt, kK, false},
      {"MW", BaseUnit::kWatt, kM, false},
      {"GW", BaseUnit::kWatt, kG, false},
      // Frequency.
      {"MHz", BaseUnit::kHertz, kM, false},
      {"GHz", BaseUnit::kHertz, kG, false},
  };
  std::map<std::string, Unit> index;
  for (const Unit& u : units) index.emplace(u.Name, u);
  return index;
}

const std::map<std::string, Unit>& UnitIndex() {
  static const std::map<std::string, Unit> index = BuildUnitIndex();
  return index;
}

// Builds the table during static initialisation, so that later lookups from
// any thread only read it.
[[maybe_unused]] const bool kUnitIndexBuilt = !UnitIndex().empty();

}  // namespace

const Unit* LookupUnit(const std::string& name) {
  const auto& index = UnitIndex();
  auto it = index.find(name);
  return it == index.end() ? nullptr : &it->second;
}

size_t UnitCount() { return UnitIndex().size(); }

}  // namespace structs
