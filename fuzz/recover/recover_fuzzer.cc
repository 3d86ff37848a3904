// RecoverTask over the scripted liblxc with task handles as the host hands
// them back after a restart. The first byte chooses the form of the rest:
// 0 the whole handle as the driver service's protobuf message; 1 the
// msgpack task state of a current handle; 2 the JSON record of a handle
// written by the old task runner.
//
// Properties: every container the driver opens has a plain name (no "/",
// not "." or "..", no control byte) and lies in the driver's own container
// directory, whatever the handle says; a recovered task can be inspected
// under the ID it was filed under, and recovering the same current handle
// again succeeds without opening another container.

#include <google/protobuf/stubs/logging.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "lxc/config.h"
#include "lxc/driver.h"
#include "plugins/base/msgpack.h"
#include "plugins/drivers/utils.h"
#include "support/lxc_fake.h"

namespace {

constexpr const char* kContainerDir = "/nonexistent/tarvo-fuzz-lxc";

void Require(bool holds, const char* property, std::string_view subject) {
  if (holds) return;
  fprintf(stderr, "property broken: %s: %.*s\n", property, static_cast<int>(subject.size()),
          subject.data());
  __builtin_trap();
}

bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::shared_ptr<drivers::TaskHandle> HandleFrom(uint8_t form, std::string_view rest) {
  auto handle = std::make_shared<drivers::TaskHandle>();
  switch (form) {
    case 0: {
      drivers::proto::TaskHandle pb;
      if (!pb.ParseFromArray(rest.data(), static_cast<int>(rest.size()))) return nullptr;
      return drivers::TaskHandleFromProto(&pb);
    }
    case 1:
      handle->Version = 1;
      break;
    case 2:
      handle->Version = 0;
      break;
    default:
      return nullptr;
  }
  handle->Config = std::make_shared<drivers::TaskConfig>();
  handle->Config->ID = "fuzz-task";
  handle->DriverState = std::string(rest);
  return handle;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Invalid UTF-8 in a string field is a refused parse; protobuf also logs
  // each one, which would drown the fuzzer's own output.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::shared_ptr<drivers::TaskHandle> handle =
      HandleFrom(data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!handle) return 0;

  auto api = support::FakeApi::Make();
  // Whatever container a handle names is there and running, with this
  // process as its init.
  const int self = static_cast<int>(getpid());
  api->On(support::kOpInitPid, [self](support::FakeContainer& c, const auto&) {
    c.defined = true;
    c.running = true;
    c.initPid = self;
    return std::optional<bool>();
  });
  {
    std::shared_ptr<lxc::Driver> driver = lxc::NewLXCDriverWithApi(logging::Discard(), api);
    lxc::Config config;
    config.Enabled = true;
    config.LXCPath = kContainerDir;
    base::Config bc;
    if (base::MsgPackEncode(&bc.PluginConfig, config) || driver->SetConfig(bc)) __builtin_trap();

    const bool recovered = driver->RecoverTask(handle).ok();
    const size_t opened = api->CallsOf(support::kOpNew).size();
    if (recovered && opened > 0) {
      // A current handle's task is filed under the ID of the description in
      // its stored state; an old runner's under the handle's own.
      std::string id = handle->Config ? handle->Config->ID : "";
      if (handle->Version != 0) {
        lxc::TaskState state;
        Require(!handle->GetDriverState(&state), "a recovered state decodes", id);
        id = state.TaskConfig ? state.TaskConfig->ID : "";
      }
      auto status = driver->InspectTask(id);
      Require(status.ok(), "a recovered task can be inspected", id);
      if (handle->Version != 0 && handle->Config && handle->Config->ID == id) {
        Require(driver->RecoverTask(handle).ok(), "recovering again succeeds", id);
        Require(api->CallsOf(support::kOpNew).size() == opened,
                "recovering again opens no container", id);
      }
    }
    driver->Shutdown(nullptr);
  }
  for (const support::FakeCall& call : api->CallsOf(support::kOpNew)) {
    Require(IsPlainName(call.args[0]), "opened container has a plain name", call.args[0]);
    Require(call.args[1] == kContainerDir, "opened container in the driver's directory",
            call.args[1]);
  }
  return 0;
}
