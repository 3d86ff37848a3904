// Configuration schema trees and their builders.
//
// A Spec is the protobuf message itself; trees are built once at start-up,
// never changed afterwards, and may be serialized concurrently. Builders
// never fail and check nothing.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "plugins/shared/veskspec/vesk_spec.pb.h"

namespace veskspec {

using Spec = ::corvane::tarvo::plugins::shared::veskspec::Spec;
using SpecPtr = std::shared_ptr<const Spec>;

SpecPtr NewObject(const std::map<std::string, SpecPtr>& attributes);
SpecPtr NewAttr(const std::string& name, const std::string& type, bool required);
SpecPtr NewLiteral(const std::string& value);
SpecPtr NewDefault(const SpecPtr& primary, const SpecPtr& fallback);

}  // namespace veskspec
