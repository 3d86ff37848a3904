// The host's msgpack writer for configuration values.
//
// The host sends a plugin its configurations as msgpack maps from attribute
// name to value, in the "str only" form: text is always written in the str
// family (fixstr, str16, str32; never str8 or bin). Only what a
// configuration can hold is supported: nil, booleans, strings and lists of
// strings. MsgpackWriter is a plain single-owner buffer builder; the free
// functions are stateless.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace testhost {

// One configuration value. std::monostate is nil.
using ConfigValue = std::variant<std::monostate, bool, std::string, std::vector<std::string>>;
// A configuration block: attribute name to value. Written in key order.
using ConfigMap = std::map<std::string, ConfigValue>;

class MsgpackWriter {
 public:
  void Nil();
  void Bool(bool value);
  void Str(std::string_view text);
  void ArrayHeader(uint32_t count);
  void MapHeader(uint32_t count);
  void Value(const ConfigValue& value);
  void Map(const ConfigMap& map);

  // Raw bytes appended as they are (for hand-made inputs).
  void Raw(std::string_view bytes) { out_.append(bytes); }

  const std::string& bytes() const { return out_; }

 private:
  void Byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void BigEndian(uint64_t v, int width);

  std::string out_;
};

// The msgpack bytes of a configuration map.
std::string EncodeConfig(const ConfigMap& map);

// Readable form for logs: {"enabled": true, "lxc_path": "/x"}.
std::string ConfigToString(const ConfigMap& map);

}  // namespace testhost
