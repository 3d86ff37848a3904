// The task handle record written by the scheduler's older, pre-plugin task
// runner for an LXC task, and its JSON reader.
//
// The record is plain data. DecodeTaskRunnerHandle08 keeps no state and may
// be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace state {

// The old runner's plugin process and the address it listened on.
struct PluginConfig08 {
  int64_t Pid = 0;
  std::string AddrNet;
  std::string AddrName;
};

struct TaskRunnerHandle08 {
  std::string ContainerID;
  std::string Image;
  std::string ContainerName;
  std::string LxcPath;
  PluginConfig08 PluginConfig;
};

// Reads the JSON object in bytes. Keys match the field names regardless of
// letter case; other keys are ignored, a null value leaves its field at zero
// and a top-level null gives the zero record. The failure text is the JSON
// reader's own, or names the key whose value has the wrong type.
common::Result<TaskRunnerHandle08> DecodeTaskRunnerHandle08(std::string_view bytes);

}  // namespace state
