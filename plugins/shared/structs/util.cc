#include "plugins/shared/structs/attribute.h"

namespace structs {

ProtoAttribute ConvertStructAttribute(const Attribute& in) {
  ProtoAttribute out;
  if (!in.Unit.empty()) out.set_unit(in.Unit);
  // One value travels; a record with several slots set sends the first of
  // Int, Float, String, Bool.
  if (in.Int.has_value()) {
    out.set_int_val(*in.Int);
  } else if (in.Float.has_value()) {
    out.set_float_val(*in.Float);
  } else if (in.String.has_value()) {
    out.set_string_val(*in.String);
  } else if (in.Bool.has_value()) {
    out.set_bool_val(*in.Bool);
  }
  return out;
}

std::unique_ptr<ProtoAttributeMap> ConvertStructAttributeMap(const AttributeMap* in) {
  if (in == nullptr) return nullptr;
  auto out = std::make_unique<ProtoAttributeMap>();
  for (const auto& [name, attr] : *in) {
    // A map never holds a null reference; should one slip in, it travels as
    // an attribute with no value rather than being dereferenced.
    (*out)[name] = attr ? ConvertStructAttribute(*attr) : ProtoAttribute();
  }
  return out;
}

}  // namespace structs
