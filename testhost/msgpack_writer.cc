/*
 * Serialises a configuration map to MessagePack, and separately to readable text. Map writes a
 * header with the entry count and then each key followed by its value, with Value choosing the
 * encoding from the variant's current type. Headers carry counts and no end marker exists, so
 * exactly the announced number of items has to follow. EncodeConfig wraps this for callers that
 * need just the bytes.
 */
#include "testhost/msgpack_writer.h"

#include "common/error.h"

namespace testhost {

void MsgpackWriter::BigEndian(uint64_t v, int width) {
  // Most significant byte first: 300 with width 2 gives 01 2c. The shift must be signed, since the
  // loop ends when it drops below zero.
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) Byte((v >> shift) & 0xff);
}

void MsgpackWriter::Nil() { Byte(0xc0); }

void MsgpackWriter::Bool(bool value) { Byte(value ? 0xc3 : 0xc2); }

void MsgpackWriter::Str(std::string_view text) {
  size_t n = text.size();
  // The length counts bytes, not characters. Up to 31 it shares a byte with the type tag, so "abc"
  // starts with a3; a 40-byte text starts with da 00 28.
  if (n < 32) {
    Byte(0xa0 | static_cast<uint8_t>(n));
  } else if (n <= 0xffff) {
    Byte(0xda);
    BigEndian(n, 2);
  } else {
    Byte(0xdb);
    BigEndian(n, 4);
  }
  out_.append(text);
}

void MsgpackWriter::ArrayHeader(uint32_t count) {
  if (count < 16) {
    Byte(0x90 | static_cast<uint8_t>(count));
  } else if (count <= 0xffff) {
    Byte(0xdc);
    BigEndian(count, 2);
  } else {
    Byte(0xdd);
    BigEndian(count, 4);
  }
}

// The count is in pairs, so twice as many items follow. A map of 3 entries starts with 83, one of
// 20 with de 00 14.
void MsgpackWriter::MapHeader(uint32_t count) {
  if (count < 16) {
    Byte(0x80 | static_cast<uint8_t>(count));
  } else if (count <= 0xffff) {
    Byte(0xde);
    BigEndian(count, 2);
  } else {
    Byte(0xdf);
    BigEndian(count, 4);
  }
}

void MsgpackWriter::Value(const ConfigValue& value) {
  if (std::holds_alternative<std::monostate>(value)) {
    Nil();
  } else if (const bool* b = std::get_if<bool>(&value)) {
    Bool(*b);
  } else if (const std::string* s = std::get_if<std::string>(&value)) {
    Str(*s);
  } else {
    const auto& list = std::get<std::vector<std::string>>(value);
    ArrayHeader(static_cast<uint32_t>(list.size()));
    for (const std::string& item : list) Str(item);
  }
}

// A map holding just "a" = true becomes 81 a1 61 c3: one pair, a one-byte string, the letter and
// true.
void MsgpackWriter::Map(const ConfigMap& map) {
  MapHeader(static_cast<uint32_t>(map.size()));
  for (const auto& [key, value] : map) {
    Str(key);
    Value(value);
  }
}

std::string EncodeConfig(const ConfigMap& map) {
  MsgpackWriter w;
  w.Map(map);
  return w.bytes();
}

// Follows the same type order as Value but writes text, with an unset value shown as null. An
// empty map gives "{}" and an empty list "[]".
std::string ConfigToString(const ConfigMap& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    out += common::Quote(key) + ": ";
    if (std::holds_alternative<std::monostate>(value)) {
      out += "null";
    } else if (const bool* b = std::get_if<bool>(&value)) {
      out += *b ? "true" : "false";
    } else if (const std::string* s = std::get_if<std::string>(&value)) {
      out += common::Quote(*s);
    } else {
      out += "[";
      const auto& list = std::get<std::vector<std::string>>(value);
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ", ";
        out += common::Quote(list[i]);
      }
      out += "]";
    }
  }
  return out + "}";
}

}  // namespace testhost
