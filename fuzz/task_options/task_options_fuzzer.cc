// A task's options and description as the host sends them, through all
// that task start does with them: the msgpack decode of the options, the
// validation of the task's identity and template options, the mount entry
// lines, and a whole start on the scripted liblxc.
//
// The first byte chooses how the options arrive: built from fields of the
// input and encoded (so that validation sees varied but well-formed
// options), or the rest of the input as raw driver configuration bytes.
//
// Properties, checked on every call the scripted liblxc received, whether
// the start was accepted or refused:
// - the template name holds no "/" and no control byte, and no template
//   argument holds a control byte;
// - every "lxc.mount.entry" line has four non-empty fields separated by
//   single spaces, and no raw line break or NUL;
// - no configuration value holds a line break or NUL.
// And of the validator itself: options it accepts carry no "/" in the
// template name and no control byte in any template text.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"
#include "lxc/config.h"
#include "lxc/driver.h"
#include "lxc/lxc.h"
#include "plugins/base/msgpack.h"
#include "support/lxc_fake.h"

namespace {

void Require(bool holds, const char* property, std::string_view subject) {
  if (holds) return;
  fprintf(stderr, "property broken: %s: %.*s\n", property, static_cast<int>(subject.size()),
          subject.data());
  __builtin_trap();
}

bool HasControlByte(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

void CheckTemplateOptions(const lxc::TemplateOptions& o) {
  Require(o.Template.find('/') == std::string::npos, "template name without \"/\"", o.Template);
  for (const std::string* text : {&o.Template, &o.Distro, &o.Release, &o.Arch, &o.Variant,
                                  &o.Server, &o.KeyID, &o.KeyServer}) {
    Require(!HasControlByte(*text), "template text without control bytes", *text);
  }
  for (const std::string& arg : o.ExtraArgs) {
    Require(!HasControlByte(arg), "template argument without control bytes", arg);
  }
}

void CheckMountLine(std::string_view line) {
  Require(!HasLineBreakOrNul(line), "mount line without line break or NUL", line);
  size_t fields = 0;
  size_t start = 0;
  for (;;) {
    const size_t space = line.find(' ', start);
    const std::string_view field = line.substr(start, space - start);
    Require(!field.empty(), "mount line without empty fields", line);
    ++fields;
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  Require(fields == 4, "mount line of four fields", line);
}

// What the scripted liblxc received for one container.
void CheckReceived(const support::FakeApi& api) {
  for (const support::FakeCall& call : api.Calls()) {
    if (call.op == support::kOpCreate) {
      Require(!call.args.empty(), "create with a template", call.container);
      const std::string& name = call.args[0];
      Require(name.find('/') == std::string::npos, "created template without \"/\"", name);
      Require(!HasControlByte(name), "created template without control bytes", name);
      for (size_t i = 3; i < call.args.size(); ++i) {
        Require(!HasControlByte(call.args[i]), "template argument without control bytes",
                call.args[i]);
      }
    } else if (call.op == support::kOpSetConfigItem) {
      Require(call.args.size() == 2, "configuration item with key and value", call.container);
      Require(!HasLineBreakOrNul(call.args[1]), "configuration value without line break or NUL",
              call.args[1]);
      if (call.args[0] == lxc::kKeyMountEntry) CheckMountLine(call.args[1]);
    }
  }
}

std::string Text(FuzzedDataProvider& in, size_t max_length) {
  return in.ConsumeRandomLengthString(max_length);
}

lxc::TaskConfig OptionsFrom(FuzzedDataProvider& in) {
  lxc::TaskConfig o;
  o.Template = Text(in, 24);
  o.Distro = Text(in, 16);
  o.Release = Text(in, 16);
  o.Arch = Text(in, 16);
  o.DisableGPGValidation = in.ConsumeBool();
  o.FlushCache = in.ConsumeBool();
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) o.TemplateArgs.push_back(Text(in, 32));
  o.LogLevel = Text(in, 8);
  o.Verbosity = Text(in, 8);
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) o.Volumes.push_back(Text(in, 64));
  return o;
}

std::shared_ptr<drivers::TaskConfig> TaskFrom(FuzzedDataProvider& in) {
  auto task = std::make_shared<drivers::TaskConfig>();
  task->ID = "fuzz-task";
  task->Name = Text(in, 24);
  task->AllocID = Text(in, 40);
  task->AllocDir = "/nonexistent/tarvo-fuzz/" + Text(in, 24);
  task->Resources = std::make_shared<drivers::Resources>();
  task->Resources->TarvoResources = std::make_shared<drivers::AllocatedTaskResources>();
  task->Resources->TarvoResources->Memory.MemoryMB = in.ConsumeIntegral<int64_t>();
  task->Resources->LinuxResources = std::make_shared<drivers::LinuxResources>();
  task->Resources->LinuxResources->CPUShares = in.ConsumeIntegral<int64_t>();
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    auto mount = std::make_shared<drivers::MountConfig>();
    mount->HostPath = Text(in, 48);
    mount->TaskPath = Text(in, 48);
    mount->Readonly = in.ConsumeBool();
    task->Mounts.push_back(mount);
  }
  for (int n = in.ConsumeIntegralInRange(0, 2); n > 0; --n) {
    auto device = std::make_shared<drivers::DeviceConfig>();
    device->HostPath = Text(in, 32);
    device->TaskPath = Text(in, 32);
    device->Permissions = Text(in, 8);
    task->Devices.push_back(device);
  }
  return task;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool raw = in.ConsumeBool();
  const bool allow_volumes = in.ConsumeBool();
  std::shared_ptr<drivers::TaskConfig> task = TaskFrom(in);
  if (raw) {
    task->setRawDriverConfig(in.ConsumeRemainingBytesAsString());
  } else if (task->EncodeConcreteDriverConfig(OptionsFrom(in))) {
    __builtin_trap();  // every record of strings and lists encodes
  }

  lxc::TaskConfig options;
  const bool decoded = !task->DecodeDriverConfig(&options);
  if (decoded && !lxc::validateTemplateOptions(lxc::templateOptions(options))) {
    CheckTemplateOptions(lxc::templateOptions(options));
  }

  auto api = support::FakeApi::Make();
  api->SetStartPid(static_cast<int>(getpid()));
  {
    std::shared_ptr<lxc::Driver> driver = lxc::NewLXCDriverWithApi(logging::Discard(), api);
    lxc::Config config;
    config.Enabled = true;
    config.AllowVolumes = allow_volumes;
    base::Config bc;
    if (base::MsgPackEncode(&bc.PluginConfig, config) || driver->SetConfig(bc)) __builtin_trap();
    auto started = driver->StartTask(task);
    // The driver, and with it the started task, goes at the end of this
    // block; the scripted containers go with the fake.
    if (started.ok()) {
      Require(decoded, "a start only with decoded options", task->rawDriverConfig());
    } else {
      Require(api->CallsOf(support::kOpStart).empty() || decoded,
              "no container started from undecoded options", started.error().message());
    }
    driver->Shutdown(nullptr);
  }
  CheckReceived(*api);
  return 0;
}
