/*
 * Fixes the byte output of the msgpack encoder for configuration values, from single scalars up to
 * a whole map. Expected bytes are written as hex, with counts chosen on both sides of the points
 * where the header form changes. One test decodes the output with the msgpack library, so
 * agreement does not rest on the hand-written hex alone.
 */
#include "testhost/msgpack_writer.h"

#include <gtest/gtest.h>

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

namespace testhost {
namespace {

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned bytes keep c >> 4 within 0 to 15; a signed char such as 0xc3 would give a negative
  // index.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(MsgpackWriterTest, ScalarForms) {
  struct Case {
    ConfigValue value;
    std::string hex;
  } cases[] = {
      {std::monostate{}, "c0"},
      {false, "c2"},
      {true, "c3"},
      {std::string(""), "a0"},
      {std::string("true"), "a474727565"},
      {std::vector<std::string>{}, "90"},
      {std::vector<std::string>{"a", "b"}, "92a161a162"},
  };
  for (const Case& c : cases) {
    MsgpackWriter w;
    w.Value(c.value);
    EXPECT_EQ(Hex(w.bytes()), c.hex);
  }
}

// The msgpack format also has a one-byte length form (d9) for strings, which must not appear:
// length 200 goes straight to da with the two-byte length 00c8.
TEST(MsgpackWriterTest, StringHeadersNeverUseStr8) {
  struct Case {
    size_t length;
    std::string header_hex;
  } cases[] = {
      {31, "bf"}, {32, "da0020"}, {200, "da00c8"}, {65535, "daffff"}, {65536, "db00010000"},
  };
  for (const Case& c : cases) {
    MsgpackWriter w;
    w.Str(std::string(c.length, 'x'));
    // Two hex digits make one byte, so "da0020" is a 3-byte header and the 32-character row must
    // total 35 bytes.
    ASSERT_EQ(w.bytes().size(), c.header_hex.size() / 2 + c.length) << c.length;
    EXPECT_EQ(Hex(w.bytes().substr(0, c.header_hex.size() / 2)), c.header_hex) << c.length;
  }
}

TEST(MsgpackWriterTest, ContainerHeaders) {
  struct Case {
    uint32_t count;
    std::string array_hex, map_hex;
  } cases[] = {
      {0, "90", "80"},
      {15, "9f", "8f"},
      {16, "dc0010", "de0010"},
      {65535, "dcffff", "deffff"},
      {65536, "dd00010000", "df00010000"},
  };
  // Only headers are written, so a count of 65536 needs no elements. Up to 15 the count sits in
  // the first byte (9f, 8f); 16 moves to two bytes, 65536 to four.
  for (const Case& c : cases) {
    MsgpackWriter a, m;
    a.ArrayHeader(c.count);
    m.MapHeader(c.count);
    EXPECT_EQ(Hex(a.bytes()), c.array_hex) << c.count;
    EXPECT_EQ(Hex(m.bytes()), c.map_hex) << c.count;
  }
}

TEST(MsgpackWriterTest, ConfigMapExactBytes) {
  ConfigMap m{{"enabled", true}, {"volumes_enabled", false}};
  // 82 opens a map of two entries, and a7 and af are string headers for keys of 7 and 15 bytes,
  // each followed directly by its value.
  EXPECT_EQ(Hex(EncodeConfig(m)),
            "82"
            "a7656e61626c6564"
            "c3"
            "af766f6c756d65735f656e61626c6564"
            "c2");
}

// An independent msgpack reader sees exactly the values written.
TEST(MsgpackWriterTest, ReadableByAnotherImplementation) {
  // Twenty entries and a 300-character string exceed the one-byte header forms, so the longer ones
  // are decoded too.
  std::vector<std::string> long_list;
  for (int i = 0; i < 20; ++i) long_list.push_back("arg" + std::to_string(i));
  ConfigMap m{{"template", std::string("busybox")},
              {"template_args", long_list},
              {"flush_cache", true},
              {"log_level", std::monostate{}},
              {"long", std::string(300, 'z')}};
  std::string bytes = EncodeConfig(m);

  msgpack::object_handle oh = msgpack::unpack(bytes.data(), bytes.size());
  const msgpack::object& obj = oh.get();
  // The type is asserted first because via is a union, and its map member is valid only for a MAP.
  ASSERT_EQ(obj.type, msgpack::type::MAP);
  ASSERT_EQ(obj.via.map.size, 5u);
  // Copies of msgpack::object are shallow, so oh must outlive this map.
  std::map<std::string, msgpack::object> entries;
  for (uint32_t i = 0; i < obj.via.map.size; ++i) {
    const auto& kv = obj.via.map.ptr[i];
    ASSERT_EQ(kv.key.type, msgpack::type::STR);
    entries[kv.key.as<std::string>()] = kv.val;
  }
  EXPECT_EQ(entries["template"].as<std::string>(), "busybox");
  EXPECT_EQ(entries["template_args"].as<std::vector<std::string>>(), long_list);
  EXPECT_TRUE(entries["flush_cache"].as<bool>());
  EXPECT_TRUE(entries["log_level"].is_nil());
  EXPECT_EQ(entries["long"].as<std::string>(), std::string(300, 'z'));
}

TEST(ConfigToStringTest, Readable) {
  ConfigMap m{{"a", true},
              {"b", std::string("x\"y")},
              {"c", std::vector<std::string>{"1", "2"}},
              {"d", std::monostate{}}};
  // In the raw literal \" is two characters: the quote inside the value has to come out escaped.
  EXPECT_EQ(ConfigToString(m), R"({"a": true, "b": "x\"y", "c": ["1", "2"], "d": null})");
}

}  // namespace
}  // namespace testhost
