// Records, lists and maps as log values: include this header (and with it
// the JSON library) where an nlohmann::json value is passed to a logger. It
// makes such a value a logging::Value; the logger keeps it shared and
// unchanged until the entry is written. Stateless; usable from any thread.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "logging/logger.h"

namespace logging {

template <>
struct JsonValueOf<nlohmann::json> {
  static constexpr bool kIsJson = true;
  static JsonValue Share(nlohmann::json value) {
    return JsonValue(std::make_shared<const nlohmann::json>(std::move(value)));
  }
};

// The value that JsonValueOf<nlohmann::json>::Share shared.
inline const nlohmann::json& JsonOf(const JsonValue& value) {
  return *static_cast<const nlohmann::json*>(value.get());
}

}  // namespace logging
