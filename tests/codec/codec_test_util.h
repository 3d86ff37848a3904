// Helpers shared by the codec tests: hex conversion and the test records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/time.h"
#include "plugins/base/msgpack.h"

namespace codectest {

// "cd 01 2c" -> the three bytes. Spaces are ignored.
inline std::string Bytes(std::string_view hex) {
  std::string out;
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      continue;
    }
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<char>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// The bytes as lower-case hex pairs separated by spaces.
inline std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A msgpack str header and payload for text.
inline std::string Str(std::string_view text) {
  std::string out;
  if (text.size() < 32) {
    out.push_back(static_cast<char>(0xa0 | text.size()));
  } else {
    out.push_back(static_cast<char>(0xda));
    out.push_back(static_cast<char>(text.size() >> 8));
    out.push_back(static_cast<char>(text.size() & 0xff));
  }
  out.append(text);
  return out;
}

struct Inner {
  std::string Name;
  int64_t Count = 0;
};
inline auto MsgpackFields(const Inner*) {
  return std::make_tuple(base::MsgpackField("Name", &Inner::Name),
                         base::MsgpackField("Count", &Inner::Count));
}

// One field of every supported kind, declared out of key order. Eighteen
// fields, so its map header is the 16-bit form.
struct Kinds {
  std::string Text;
  bool Flag = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::vector<std::string> List;
  std::map<std::string, int64_t> Map;
  std::shared_ptr<Inner> Ref;
  common::Time At;
  Inner Value;
  std::vector<uint8_t> Bytes;
};
inline auto MsgpackFields(const Kinds*) {
  using K = Kinds;
  return std::make_tuple(base::MsgpackField("Text", &K::Text), base::MsgpackField("Flag", &K::Flag),
                         base::MsgpackField("I8", &K::I8), base::MsgpackField("I16", &K::I16),
                         base::MsgpackField("I32", &K::I32), base::MsgpackField("I64", &K::I64),
                         base::MsgpackField("U8", &K::U8), base::MsgpackField("U16", &K::U16),
                         base::MsgpackField("U32", &K::U32), base::MsgpackField("U64", &K::U64),
                         base::MsgpackField("F32", &K::F32), base::MsgpackField("F64", &K::F64),
                         base::MsgpackField("List", &K::List), base::MsgpackField("Map", &K::Map),
                         base::MsgpackField("Ref", &K::Ref), base::MsgpackField("At", &K::At),
                         base::MsgpackField("Value", &K::Value),
                         base::MsgpackField("Bytes", &K::Bytes));
}

}  // namespace codectest
