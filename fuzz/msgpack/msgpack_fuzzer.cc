// Feeds arbitrary bytes to the msgpack reader for records of every field
// kind and for every record the driver decodes: the plugin configuration,
// a task's options, the task description and the stored task state.
// Whatever decodes must encode again, and the encoding must be a fixed
// point: decoding it and encoding the result gives the same bytes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "lxc/config.h"
#include "plugins/base/msgpack.h"
#include "plugins/drivers/driver.h"

namespace {

struct Leaf {
  std::string Name;
  int8_t Small = 0;
  uint16_t Port = 0;
  float Ratio = 0;
};
auto MsgpackFields(const Leaf*) {
  return std::make_tuple(
      base::MsgpackField("Name", &Leaf::Name), base::MsgpackField("Small", &Leaf::Small),
      base::MsgpackField("Port", &Leaf::Port), base::MsgpackField("Ratio", &Leaf::Ratio));
}

struct Everything {
  bool Flag = false;
  int64_t I64 = 0;
  uint64_t U64 = 0;
  uint8_t U8 = 0;
  double F64 = 0;
  std::string Text;
  std::vector<uint8_t> Bytes;
  std::vector<std::string> List;
  std::map<std::string, std::vector<int32_t>> Map;
  std::shared_ptr<Leaf> Ref;
  std::vector<std::shared_ptr<Leaf>> Refs;
  Leaf Value;
  common::Time At;
};
auto MsgpackFields(const Everything*) {
  using E = Everything;
  return std::make_tuple(base::MsgpackField("Flag", &E::Flag), base::MsgpackField("I64", &E::I64),
                         base::MsgpackField("U64", &E::U64), base::MsgpackField("U8", &E::U8),
                         base::MsgpackField("F64", &E::F64), base::MsgpackField("Text", &E::Text),
                         base::MsgpackField("Bytes", &E::Bytes),
                         base::MsgpackField("List", &E::List), base::MsgpackField("Map", &E::Map),
                         base::MsgpackField("Ref", &E::Ref), base::MsgpackField("Refs", &E::Refs),
                         base::MsgpackField("Value", &E::Value), base::MsgpackField("At", &E::At));
}

struct State {
  std::string ContainerName;
  common::Time StartedAt;
  std::shared_ptr<drivers::TaskConfig> TaskConfig;
};
auto MsgpackFields(const State*) {
  return std::make_tuple(base::MsgpackField("ContainerName", &State::ContainerName),
                         base::MsgpackField("StartedAt", &State::StartedAt),
                         base::MsgpackField("TaskConfig", &State::TaskConfig));
}

template <typename T>
void Check(std::string_view input) {
  T first{};
  if (base::MsgPackDecode(input, &first)) return;
  std::string once;
  if (base::MsgPackEncode(&once, first)) __builtin_trap();
  T second{};
  if (base::MsgPackDecode(once, &second)) __builtin_trap();
  std::string twice;
  if (base::MsgPackEncode(&twice, second)) __builtin_trap();
  // NaN payloads survive bit for bit, so even floats must agree.
  if (once != twice) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Check<Everything>(input);
  Check<State>(input);
  Check<lxc::Config>(input);
  Check<lxc::TaskConfig>(input);
  Check<lxc::TaskState>(input);
  Check<drivers::TaskConfig>(input);
  Check<std::vector<std::string>>(input);
  Check<std::map<std::string, int64_t>>(input);
  Check<common::Time>(input);
  return 0;
}
