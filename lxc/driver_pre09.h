// Recovery of task handles written by the scheduler's older, pre-plugin
// task runner: their driver state is a JSON record instead of msgpack.
//
// Stateless and safe to call from any thread.
#pragma once

#include <string_view>

#include "client/state/08types.h"
#include "common/error.h"

namespace lxc {

// The legacy record in bytes, or "failed to decode 0.8 driver state: %v"
// with the JSON reader's text.
common::Result<state::TaskRunnerHandle08> UnmarshalPre09HandleID(std::string_view bytes);

}  // namespace lxc
