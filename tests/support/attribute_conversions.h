// The host's reading of typed attributes: wire attribute to model attribute,
// the reverse of structs::ConvertStructAttribute(Map), which the plugin uses
// to send its fingerprints. Tests and fuzz targets read what the plugin sent
// back through these.
//
// The conversions never fail, keep no state and may be called from any
// thread; results are new objects owned by the caller.
#pragma once

#include <memory>

#include "plugins/shared/structs/attribute.h"

namespace support {

// Sets the one slot the wire value names, and the unit; no slot for a wire
// attribute without a value.
structs::AttributePtr ConvertProtoAttribute(const structs::ProtoAttribute& in);
// An absent map (null) yields an absent map.
std::unique_ptr<structs::AttributeMap> ConvertProtoAttributeMap(
    const structs::ProtoAttributeMap* in);

}  // namespace support
