// The host's side of a plugin's configuration schema.
//
// A plugin publishes the shape of each configuration as a Spec tree. The
// host checks the user's configuration (here a JSON object) against it,
// fills in the defaults the tree names, and sends the result as msgpack.
// The trees understood are those plugins build: an Object of attributes,
// each an Attr or a Default whose primary is an Attr and whose default is a
// Literal. Stateless and thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "plugins/shared/veskspec/vesk_spec.pb.h"
#include "testhost/msgpack_writer.h"

namespace testhost {

using SpecProto = corvane::tarvo::plugins::shared::veskspec::Spec;

// The checked configuration: every attribute the user gave, converted to
// its declared type, plus the default of every Default attribute the user
// left out. Fails on a key the schema does not know, a value of the wrong
// type, a missing required attribute or a schema node of another kind.
common::Result<ConfigMap> ApplySchema(const SpecProto& schema, const nlohmann::json& config);

// ApplySchema followed by msgpack encoding.
common::Result<std::string> EncodeWithSchema(const SpecProto& schema, const nlohmann::json& config);

}  // namespace testhost
