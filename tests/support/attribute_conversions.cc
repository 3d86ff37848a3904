/*
 * Turns protobuf attributes back into model attributes, singly or as a map whose entries each go
 * through the single conversion.
 */
#include "tests/support/attribute_conversions.h"

namespace support {

structs::AttributePtr ConvertProtoAttribute(const structs::ProtoAttribute& in) {
  auto out = std::make_shared<structs::Attribute>();
  // Copied before the switch, so a message without a value still keeps its unit.
  out->Unit = in.unit();
  switch (in.value_case()) {
    case structs::ProtoAttribute::kFloatVal:
      out->Float = in.float_val();
      break;
    case structs::ProtoAttribute::kIntVal:
      out->Int = in.int_val();
      break;
    case structs::ProtoAttribute::kStringVal:
      out->String = in.string_val();
      break;
    case structs::ProtoAttribute::kBoolVal:
      out->Bool = in.bool_val();
      break;
    case structs::ProtoAttribute::VALUE_NOT_SET:
      break;
  }
  return out;
}

std::unique_ptr<structs::AttributeMap> ConvertProtoAttributeMap(
    const structs::ProtoAttributeMap* in) {
  // Keeps an absent map distinct from an empty one, which yields a new empty map.
  if (in == nullptr) return nullptr;
  auto out = std::make_unique<structs::AttributeMap>();
  for (const auto& [name, attr] : *in) (*out)[name] = ConvertProtoAttribute(attr);
  return out;
}

}  // namespace support
