// The task event as a log value, apart from the broadcaster's header so that
// only the files that need it compile the JSON library. A pure function;
// callable from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "plugins/drivers/driver.h"

namespace eventer {

// The event as logged under "event": its fields by name, the timestamp in
// RFC 3339, the error as its text (null for none).
nlohmann::json EventJSON(const drivers::TaskEvent& event);

}  // namespace eventer
