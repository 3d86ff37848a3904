#include "plugins/drivers/driver.h"

#include "common/path.h"

namespace drivers {

drivers::TaskDir TaskConfig::TaskDir() const {
  drivers::TaskDir dir;
  dir.Dir = common::JoinPath({AllocDir, Name});
  dir.SharedAllocDir = common::JoinPath({AllocDir, SharedAllocName});
  dir.LogDir = common::JoinPath({AllocDir, SharedAllocName, LogDirName});
  dir.SharedTaskDir = common::JoinPath({dir.Dir, SharedAllocName});
  dir.LocalDir = common::JoinPath({dir.Dir, TaskLocal});
  dir.SecretsDir = common::JoinPath({dir.Dir, TaskSecrets});
  return dir;
}

const common::Error& ErrTaskNotFound() {
  static const common::Error kErr = common::Error::Msg("task not found for given id");
  return kErr;
}

}  // namespace drivers
