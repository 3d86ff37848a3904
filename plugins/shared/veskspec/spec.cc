#include "plugins/shared/veskspec/spec.h"

namespace veskspec {

namespace pb = ::corvane::tarvo::plugins::shared::veskspec;

// The protobuf message owns its children by value, so every builder copies
// the nodes it is given; the copies are made once, while the trees are
// built at start-up. A null child leaves the slot empty.

SpecPtr NewObject(const std::map<std::string, SpecPtr>& attributes) {
  auto spec = std::make_shared<Spec>();
  pb::Object* object = spec->mutable_object();
  auto* fields = object->mutable_attributes();
  for (const auto& [key, value] : attributes) {
    Spec& slot = (*fields)[key];
    if (value != nullptr) slot.CopyFrom(*value);
  }
  return spec;
}

SpecPtr NewAttr(const std::string& name, const std::string& type, bool required) {
  auto spec = std::make_shared<Spec>();
  pb::Attr* attr = spec->mutable_attr();
  attr->set_name(name);
  attr->set_type(type);
  attr->set_required(required);
  return spec;
}

SpecPtr NewLiteral(const std::string& value) {
  auto spec = std::make_shared<Spec>();
  spec->mutable_literal()->set_value(value);
  return spec;
}

SpecPtr NewDefault(const SpecPtr& primary, const SpecPtr& fallback) {
  auto spec = std::make_shared<Spec>();
  pb::Default* node = spec->mutable_default_();
  if (primary != nullptr) node->mutable_primary()->CopyFrom(*primary);
  if (fallback != nullptr) node->mutable_default_()->CopyFrom(*fallback);
  return spec;
}

}  // namespace veskspec
