// Typed node attributes, their conversion to the wire and the unit table.
//
// Attribute is plain data; exactly one value slot is meant to be set, which
// Validate checks. The conversion never fails and returns new objects owned
// by the caller. The unit table is built during static initialisation and
// only read afterwards, so every function here may be called from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "plugins/shared/structs/proto/attribute.pb.h"

namespace structs {

struct Attribute {
  std::optional<double> Float;
  std::optional<int64_t> Int;
  std::optional<std::string> String;
  std::optional<bool> Bool;
  std::string Unit;

  common::Error Validate() const;
};

using AttributePtr = std::shared_ptr<const Attribute>;
using AttributeMap = std::map<std::string, AttributePtr>;

inline AttributePtr NewBoolAttribute(bool b) {
  auto a = std::make_shared<Attribute>();
  a->Bool = b;
  return a;
}
inline AttributePtr NewStringAttribute(std::string s) {
  auto a = std::make_shared<Attribute>();
  a->String = std::move(s);
  return a;
}

using ProtoAttribute = ::corvane::tarvo::plugins::shared::structs::Attribute;
using ProtoAttributeMap = google::protobuf::Map<std::string, ProtoAttribute>;

// Model map to wire map, for what the plugin sends. An absent map (null)
// yields an absent map. The value slot is the first set of Int, Float,
// String, Bool; a record with none set travels with no value.
std::unique_ptr<ProtoAttributeMap> ConvertStructAttributeMap(const AttributeMap* in);
ProtoAttribute ConvertStructAttribute(const Attribute& in);

enum class BaseUnit : uint16_t { kByte = 1, kByteRate = 2, kHertz = 3, kWatt = 4 };

struct Unit {
  std::string Name;
  BaseUnit Base;
  int64_t Multiplier;
  bool InverseMultiplier;
};

// The 33 units, by exact name; null when unknown.
const Unit* LookupUnit(const std::string& name);
size_t UnitCount();

}  // namespace structs
