// Tests of the msgpack value codec: the forms it writes (cross-checked with
// msgpack-cxx as an independent reader), the forms it accepts, its error
// texts, records, points in time and the stored driver state.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <msgpack.hpp>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec_test_util.h"
#include "common/time.h"
#include "plugins/base/msgpack.h"
#include "plugins/drivers/driver.h"

namespace codectest {
namespace {

// ---- Printing decoded values ---------------------------------------------

std::string Show(bool v) { return v ? "true" : "false"; }
// Leaves bool to the overload above. The 8-bit types print as numbers here, not as characters,
// because to_string promotes them to int.
template <typename T>
std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, std::string> Show(T v) {
  return std::to_string(v);
}
// to_chars writes the shortest text that reads back as the same T. Keeping T matters: the largest
// float prints as 3.4028235e+38, while widened to double it would show many more digits. No
// terminator is written, hence the end pointer in res.
template <typename T>
std::enable_if_t<std::is_floating_point_v<T>, std::string> Show(T v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, res.ptr);
}
// The text is not escaped, so expected strings hold its bytes as they are.
std::string Show(const std::string& v) { return "\"" + v + "\""; }
// A plain function wins over the vector template below, so byte lists print as hex and stay
// distinct from lists of numbers.
std::string Show(const std::vector<uint8_t>& v) {
  return "bytes(" + Hex(std::string(v.begin(), v.end())) + ")";
}
// Prints the stored parts, not a calendar date, so that UTC (utc=true off=0) and a local zone at
// offset 0 (utc=false off=0) differ.
std::string Show(const common::Time& t) {
  return "sec=" + std::to_string(t.seconds) + " nanos=" + std::to_string(t.nanos) +
         " utc=" + Show(t.utc) + " off=" + std::to_string(t.offset_seconds);
}
std::string Show(const Inner& v) { return "{" + Show(v.Name) + " " + Show(v.Count) + "}"; }
std::string Show(const std::shared_ptr<Inner>& v) { return v ? Show(*v) : "null"; }
// The Show for the element type is looked up from here. For a standard type that finds only
// overloads declared above this line, so a new one belongs before it.
template <typename T>
std::string Show(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + Show(v[i]);
  return out + "]";
}
// Entries come out in key order whatever their order in the input: b:2 followed by a:1 prints
// {a:1,b:2}.
template <typename T>
std::string Show(const std::map<std::string, T>& v) {
  std::string out = "{";
  // Anything beyond the opening brace means an entry has been written, so a comma is due.
  for (const auto& [k, x] : v) out += (out.size() > 1 ? "," : "") + k + ":" + Show(x);
  return out + "}";
}

// Decodes the input into a fresh T and prints the value or the error.
template <typename T>
std::string DecodeAs(std::string_view input) {
  // Value-initialized, so numbers start at zero and whatever the input leaves out prints as the
  // zero value.
  T value{};
  common::Error err = base::MsgPackDecode(input, &value);
  // Errors and values share one string, which lets a table state either outcome in a single
  // column.
  if (err) return "error: " + err.message();
  return Show(value);
}

// The 15 time bytes after the str header: seconds since year 1, nanos,
// offset in minutes.
std::string TimeBody(const char* seconds_hex, const char* nanos_hex, const char* offset_hex) {
  // One version byte, eight of seconds, four of nanoseconds and two of offset, each big-endian. An
  // offset of ff ff marks UTC.
  return Bytes("01") + Bytes(seconds_hex) + Bytes(nanos_hex) + Bytes(offset_hex);
}

// ---- Encoding forms --------------------------------------------------------

struct EncodeCase {
  // Names the row in the failure trace, since all rows run inside one test.
  std::string name;
  // Hides the type of the value, so rows for integers, text, lists and records fit in one table.
  std::function<common::Error(std::string*)> encode;
  std::string want_prefix;  // hex
  // Long values give only their header and first byte as the prefix and rely on this total for the
  // rest.
  size_t want_size;         // total bytes; 0: the prefix is the whole encoding
  // Reads the bytes back with msgpack-cxx and compares with the value.
  std::function<void(const msgpack::object&)> cross_check;
};

// Both lambdas hold their own copy of the value, so a row stays valid after the arguments are
// gone. T selects the encoding under test, which is why the rows spell out int64_t{...} or
// std::string(...).
template <typename T>
EncodeCase Enc(std::string name, T value, std::string want_prefix, size_t want_size = 0) {
  EncodeCase c;
  c.name = std::move(name);
  c.encode = [value](std::string* out) { return base::MsgPackEncode(out, value); };
  c.want_prefix = std::move(want_prefix);
  c.want_size = want_size;
  // as<T>() throws when the bytes hold another kind of value or one out of range for T, so a wrong
  // form fails here as well as a wrong value.
  c.cross_check = [value](const msgpack::object& obj) { EXPECT_EQ(obj.as<T>(), value); };
  return c;
}

// The integer 1 takes one byte, so the encoded size is the header plus n: 16 for 15 elements, 19
// for 16 and 65541 for 65536.
std::vector<int64_t> Ones(size_t n) { return std::vector<int64_t>(n, 1); }
// The encoded size of Entries(n): header, then each key "kN" and a fixint.
size_t EntriesSize(size_t n) {
  // The header is one byte up to 15 entries, three up to 65535 and five beyond.
  size_t size = n < 16 ? 1 : n <= 0xffff ? 3 : 5;
  // Per entry: the header of the key, the letter k, the digits, and the value. For n = 15 that is
  // 1 + 10 * 4 + 5 * 5 = 66.
  for (size_t i = 0; i < n; ++i) size += 1 + 1 + std::to_string(i).size() + 1;
  return size;
}
std::map<std::string, int64_t> Entries(size_t n) {
  std::map<std::string, int64_t> m;
  // The remainder keeps each value at 99 or below, where it fits a one-byte fixint, as EntriesSize
  // assumes.
  for (size_t i = 0; i < n; ++i) m["k" + std::to_string(i)] = static_cast<int64_t>(i % 100);
  return m;
}

// Built anew on each call; both encoding tests walk the same rows, one for the exact bytes and one
// for the meaning.
std::vector<EncodeCase> EncodeCases() {
  // Rows sit on both sides of each change of form. A signed value that is not negative takes the
  // unsigned forms, so 127 is 7f, 128 is cc 80 and 256 is cd 01 00; a negative one is e0 at -32
  // but d0 df at -33. Text has no 8-bit header: 31 bytes fit in bf, while 32 already need da 00
  // 20, giving 35 bytes in all. Floats keep their declared width and are not written as integers,
  // even when whole.
  std::vector<EncodeCase> cases = {
      Enc("false", false, "c2"),
      Enc("true", true, "c3"),
      Enc("int 0", int64_t{0}, "00"),
      Enc("int 127", int64_t{127}, "7f"),
      Enc("int 128", int64_t{128}, "cc 80"),
      Enc("int 255", int64_t{255}, "cc ff"),
      Enc("int 256", int64_t{256}, "cd 01 00"),
      Enc("int 65535", int64_t{65535}, "cd ff ff"),
      Enc("int 65536", int64_t{65536}, "ce 00 01 00 00"),
      Enc("int 4294967295", int64_t{4294967295LL}, "ce ff ff ff ff"),
      Enc("int 4294967296", int64_t{4294967296LL}, "cf 00 00 00 01 00 00 00 00"),
      Enc("int max", std::numeric_limits<int64_t>::max(), "cf 7f ff ff ff ff ff ff ff"),
      Enc("int -1", int64_t{-1}, "ff"),
      Enc("int -32", int64_t{-32}, "e0"),
      Enc("int -33", int64_t{-33}, "d0 df"),
      Enc("int -128", int64_t{-128}, "d0 80"),
      Enc("int -129", int64_t{-129}, "d1 ff 7f"),
      Enc("int -32768", int64_t{-32768}, "d1 80 00"),
      Enc("int -32769", int64_t{-32769}, "d2 ff ff 7f ff"),
      Enc("int32 min", int64_t{std::numeric_limits<int32_t>::min()}, "d2 80 00 00 00"),
      Enc("below int32 min", int64_t{std::numeric_limits<int32_t>::min()} - 1,
          "d3 ff ff ff ff 7f ff ff ff"),
      Enc("int min", std::numeric_limits<int64_t>::min(), "d3 80 00 00 00 00 00 00 00"),
      Enc("int8 -5", int8_t{-5}, "fb"),
      Enc("int8 -100", int8_t{-100}, "d0 9c"),
      Enc("int16 300", int16_t{300}, "cd 01 2c"),
      Enc("int32 100000", int32_t{100000}, "ce 00 01 86 a0"),
      Enc("uint8 200", uint8_t{200}, "cc c8"),
      Enc("uint16 65535", uint16_t{65535}, "cd ff ff"),
      Enc("uint32 max", std::numeric_limits<uint32_t>::max(), "ce ff ff ff ff"),
      Enc("uint64 5", uint64_t{5}, "05"),
      Enc("uint64 max", std::numeric_limits<uint64_t>::max(), "cf ff ff ff ff ff ff ff ff"),
      Enc("double 1.5", 1.5, "cb 3f f8 00 00 00 00 00 00"),
      Enc("double -2", -2.0, "cb c0 00 00 00 00 00 00 00"),
      Enc("float 1.5", 1.5f, "ca 3f c0 00 00"),
      Enc("float 0", 0.0f, "ca 00 00 00 00"),
      Enc("empty text", std::string(), "a0"),
      Enc("text abc", std::string("abc"), "a3 61 62 63"),
      Enc("text of 31 bytes", std::string(31, 'x'), "bf 78", 32),
      Enc("text of 32 bytes", std::string(32, 'x'), "da 00 20 78", 35),
      Enc("text of 200 bytes", std::string(200, 'x'), "da 00 c8 78", 203),
      Enc("text of 65535 bytes", std::string(65535, 'x'), "da ff ff 78", 65538),
      Enc("text of 65536 bytes", std::string(65536, 'x'), "db 00 01 00 00 78", 65541),
      Enc("bytes in the str family", std::vector<uint8_t>{1, 2, 3}, "a3 01 02 03"),
      Enc("empty list", std::vector<int64_t>(), "90"),
      Enc("list of 15", Ones(15), "9f 01", 16),
      Enc("list of 16", Ones(16), "dc 00 10 01", 19),
      Enc("list of 65535", Ones(65535), "dc ff ff 01", 65538),
      Enc("list of 65536", Ones(65536), "dd 00 01 00 00 01", 65541),
      Enc("list of text", std::vector<std::string>{"a", "bc"}, "92 a1 61 a2 62 63"),
      Enc("empty map", std::map<std::string, int64_t>(), "80"),
      Enc("map in key order", std::map<std::string, int64_t>{{"b", 2}, {"a", 1}},
          "82 a1 61 01 a1 62 02"),
      Enc("map of 15", Entries(15), "8f", EntriesSize(15)),
      Enc("map of 16", Entries(16), "de 00 10", EntriesSize(16)),
      Enc("map of 65535", Entries(65535), "de ff ff", EntriesSize(65535)),
      Enc("map of 65536", Entries(65536), "df 00 01 00 00", EntriesSize(65536)),
  };
  // References to records: null is nil; a record is a map with sorted keys.
  EncodeCase null_ref;
  // The three reference rows are built by hand because Enc compares with ==, which for shared_ptr
  // compares addresses and not contents.
  null_ref.name = "absent record";
  null_ref.encode = [](std::string* out) {
    return base::MsgPackEncode(out, std::shared_ptr<Inner>());
  };
  null_ref.want_prefix = "c0";
  // The member has no default in EncodeCase, so a row built this way must set it; left out, its
  // value would be indeterminate.
  null_ref.want_size = 0;
  null_ref.cross_check = [](const msgpack::object& obj) { EXPECT_TRUE(obj.is_nil()); };
  cases.push_back(null_ref);

  EncodeCase ref;
  ref.name = "record reference";
  ref.encode = [](std::string* out) {
    return base::MsgPackEncode(out, std::make_shared<Inner>(Inner{"x", 5}));
  };
  // 82 opens a map of two entries. Count comes first with 05, then Name with a1 78, although the
  // initializer gives Name first: keys are sorted, not written in the order of the members.
  ref.want_prefix = "82 a5 43 6f 75 6e 74 05 a4 4e 61 6d 65 a1 78";  // Count, then Name
  ref.want_size = 0;
  ref.cross_check = [](const msgpack::object& obj) {
    // The values stay raw objects, as the entries have different types and one map type could not
    // hold them converted.
    auto m = obj.as<std::map<std::string, msgpack::object>>();
    EXPECT_EQ(m.at("Name").as<std::string>(), "x");
    EXPECT_EQ(m.at("Count").as<int64_t>(), 5);
  };
  cases.push_back(ref);

  // A null inside a list must be written as nil. Skipping it would shift the later elements and
  // make the header count wrong.
  EncodeCase list_of_refs;
  list_of_refs.name = "list of references";
  list_of_refs.encode = [](std::string* out) {
    std::vector<std::shared_ptr<Inner>> v = {nullptr, std::make_shared<Inner>()};
    return base::MsgPackEncode(out, v);
  };
  // 92 announces two elements: c0 for the null and then a full record with Count 0 and an empty
  // Name. A default record is therefore distinct from an absent one.
  list_of_refs.want_prefix = "92 c0 82 a5 43 6f 75 6e 74 00 a4 4e 61 6d 65 a0";
  list_of_refs.want_size = 0;
  list_of_refs.cross_check = [](const msgpack::object& obj) {
    ASSERT_EQ(obj.type, msgpack::type::ARRAY);
    ASSERT_EQ(obj.via.array.size, 2u);
    EXPECT_TRUE(obj.via.array.ptr[0].is_nil());
    EXPECT_EQ(obj.via.array.ptr[1].type, msgpack::type::MAP);
  };
  cases.push_back(list_of_refs);
  return cases;
}

TEST(MsgpackEncode, WritesTheSmallestFormOfEachKind) {
  for (const EncodeCase& c : EncodeCases()) {
    SCOPED_TRACE(c.name);
    // The old content must be replaced; an encoder that appended to it would fail the size check.
    std::string out = "stale bytes";
    ASSERT_TRUE(c.encode(&out).ok());
    const std::string want = Bytes(c.want_prefix);
    // A size of 0 means that the prefix is the complete encoding, so its own length is the one to
    // expect.
    const size_t want_size = c.want_size ? c.want_size : want.size();
    EXPECT_EQ(out.size(), want_size);
    EXPECT_EQ(Hex(out.substr(0, want.size())), Hex(want));
    // Never the str8 or bin forms.
    if (!out.empty()) {
      // d9 is str8 and c4 to c6 are the three bin forms. Readers of the older raw format know
      // neither. Only the first byte is looked at, so this covers the outermost value and not text
      // inside lists or maps.
      const uint8_t first = static_cast<uint8_t>(out[0]);
      EXPECT_NE(first, 0xd9);
      EXPECT_TRUE(first < 0xc4 || first > 0xc6) << Hex(out.substr(0, 1));
    }
  }
}

// A round trip through the same codec could hide an error made in both directions; a second
// implementation does not share it.
TEST(MsgpackEncode, EncodingsReadBackWithAnIndependentReader) {
  for (const EncodeCase& c : EncodeCases()) {
    SCOPED_TRACE(c.name);
    std::string out;
    ASSERT_TRUE(c.encode(&out).ok());
    // unpack moves this past the object it read. Reaching the end of the buffer shows that the
    // encoding is exactly one value with nothing behind it.
    std::size_t offset = 0;
    // The handle owns the memory of nested arrays and maps, so it has to outlive the object passed
    // to the check.
    msgpack::object_handle handle = msgpack::unpack(out.data(), out.size(), offset);
    EXPECT_EQ(offset, out.size());
    c.cross_check(handle.get());
  }
}

// ---- Records ---------------------------------------------------------------

// The stored driver state's shape, with the fields declared out of key order.
struct StateLike {
  // Null in the key order test, where it is written as nil, and filled in the task handle test.
  std::shared_ptr<drivers::TaskConfig> TaskConfig;
  common::Time StartedAt;
  std::string ContainerName;
};
// The unnamed pointer only selects the overload by its type. The fields are listed out of key
// order on purpose of the tests below: the encoder has to sort them itself.
auto MsgpackFields(const StateLike*) {
  return std::make_tuple(base::MsgpackField("TaskConfig", &StateLike::TaskConfig),
                         base::MsgpackField("StartedAt", &StateLike::StartedAt),
                         base::MsgpackField("ContainerName", &StateLike::ContainerName));
}

TEST(MsgpackRecord, StateEntriesComeInKeyOrderWithTheTimeAsFifteenBytes) {
  StateLike state;
  state.ContainerName = "web-1234";
  // The stored seconds count from year 1, which lies 62135596800 before the Unix epoch, so this
  // instant is written as 63835596800, or 0e dc e5 e8 00 in hex.
  state.StartedAt = common::Time::FromUnix(1700000000, 123);
  std::string out;
  ASSERT_TRUE(base::MsgPackEncode(&out, state).ok());
  // 83 is a map of three. af is a text header for 15 bytes, the time body; 7b is 123 nanoseconds
  // and ff ff stands for UTC. The null TaskConfig still takes an entry, with c0 as its value.
  const std::string want =
      Bytes("83") + Str("ContainerName") + Str("web-1234") + Str("StartedAt") + Bytes("af") +
      TimeBody("00 00 00 0e dc e5 e8 00", "00 00 00 7b", "ff ff") + Str("TaskConfig") + Bytes("c0");
  EXPECT_EQ(Hex(out), Hex(want));

  // Starts from an empty record, so each value checked below has come from the bytes.
  StateLike back;
  ASSERT_TRUE(base::MsgPackDecode(out, &back).ok());
  EXPECT_EQ(back.ContainerName, "web-1234");
  EXPECT_TRUE(back.StartedAt.Equal(state.StartedAt));
  EXPECT_TRUE(back.StartedAt.utc);
  EXPECT_EQ(back.TaskConfig, nullptr);
}

TEST(MsgpackRecord, ManyFieldsUseTheSixteenBitHeaderAndSortedKeys) {
  // Values are chosen to need the full width of their field: minimum or maximum where possible,
  // 70000 beyond 16 bits, 4000000000 beyond a signed 32-bit integer and -1e300 beyond the range of
  // a float. 0.25 is exact in binary, so it can be compared with ==.
  Kinds k;
  k.Text = "hello";
  k.Flag = true;
  k.I8 = -100;
  k.I16 = -300;
  k.I32 = 70000;
  k.I64 = std::numeric_limits<int64_t>::min();
  k.U8 = 255;
  k.U16 = 65535;
  k.U32 = 4000000000u;
  k.U64 = std::numeric_limits<uint64_t>::max();
  k.F32 = 0.25f;
  k.F64 = -1e300;
  k.List = {"a", "", "c"};
  k.Map = {{"x", -7}, {"y", 1LL << 40}};
  k.Ref = std::make_shared<Inner>(Inner{"ref", 3});
  k.At = common::Time::FromUnix(1, 2);
  k.Value = Inner{"val", -1};
  // Not valid UTF-8 and with a zero byte in front, so this shows that bytes pass unchanged and
  // that nothing stops at the zero.
  k.Bytes = {0, 255};
  std::string out;
  ASSERT_TRUE(base::MsgPackEncode(&out, k).ok());
  ASSERT_GE(out.size(), 3u);
  // A one-byte map header holds at most 15 entries. The 18 fields need de with a 16-bit count, and
  // 0x12 is 18.
  EXPECT_EQ(Hex(out.substr(0, 3)), "de 00 12");

  std::size_t offset = 0;
  msgpack::object_handle handle = msgpack::unpack(out.data(), out.size(), offset);
  EXPECT_EQ(offset, out.size());
  const msgpack::object& obj = handle.get();
  ASSERT_EQ(obj.type, msgpack::type::MAP);
  // The keys are collected in a vector because the std::map beside it sorts by itself and would
  // hide a wrong order on the wire.
  std::vector<std::string> keys;
  std::map<std::string, msgpack::object> m;
  for (uint32_t i = 0; i < obj.via.map.size; ++i) {
    ASSERT_EQ(obj.via.map.ptr[i].key.type, msgpack::type::STR);
    keys.push_back(obj.via.map.ptr[i].key.as<std::string>());
    m[keys.back()] = obj.via.map.ptr[i].val;
  }
  // The order is by byte value, not by number: I16 comes before I8 because '1' sorts before '8',
  // and Flag follows F64 because digits sort before letters.
  EXPECT_THAT(
      keys, testing::ElementsAre("At", "Bytes", "F32", "F64", "Flag", "I16", "I32", "I64", "I8",
                                 "List", "Map", "Ref", "Text", "U16", "U32", "U64", "U8", "Value"));
  EXPECT_EQ(m["Text"].as<std::string>(), "hello");
  EXPECT_EQ(m["Flag"].as<bool>(), true);
  EXPECT_EQ(m["I8"].as<int8_t>(), -100);
  EXPECT_EQ(m["I16"].as<int16_t>(), -300);
  EXPECT_EQ(m["I32"].as<int32_t>(), 70000);
  EXPECT_EQ(m["I64"].as<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(m["U8"].as<uint8_t>(), 255);
  EXPECT_EQ(m["U16"].as<uint16_t>(), 65535);
  EXPECT_EQ(m["U32"].as<uint32_t>(), 4000000000u);
  EXPECT_EQ(m["U64"].as<uint64_t>(), std::numeric_limits<uint64_t>::max());
  // The wire type is checked on its own, since msgpack-cxx also converts a float64 when asked for
  // a float.
  EXPECT_EQ(m["F32"].type, msgpack::type::FLOAT32);
  EXPECT_EQ(m["F32"].as<float>(), 0.25f);
  EXPECT_EQ(m["F64"].type, msgpack::type::FLOAT64);
  EXPECT_EQ(m["F64"].as<double>(), -1e300);
  EXPECT_EQ(m["List"].as<std::vector<std::string>>(), k.List);
  EXPECT_EQ((m["Map"].as<std::map<std::string, int64_t>>()), k.Map);
  auto ref = m["Ref"].as<std::map<std::string, msgpack::object>>();
  EXPECT_EQ(ref.at("Name").as<std::string>(), "ref");
  EXPECT_EQ(ref.at("Count").as<int64_t>(), 3);
  // Seen by another reader, a time is just text of 15 bytes; nothing on the wire marks it as a
  // time.
  ASSERT_EQ(m["At"].type, msgpack::type::STR);
  EXPECT_EQ(m["At"].via.str.size, 15u);
  using ObjectMap = std::map<std::string, msgpack::object>;
  EXPECT_EQ(m["Value"].as<ObjectMap>().at("Name").as<std::string>(), "val");
  ASSERT_EQ(m["Bytes"].type, msgpack::type::STR);
  // The explicit length keeps the leading zero byte from ending the literal.
  EXPECT_EQ(m["Bytes"].as<std::string>(), std::string("\x00\xff", 2));

  Kinds back;
  ASSERT_TRUE(base::MsgPackDecode(out, &back).ok());
  EXPECT_EQ(back.Text, k.Text);
  EXPECT_EQ(back.Flag, k.Flag);
  EXPECT_EQ(back.I8, k.I8);
  EXPECT_EQ(back.I16, k.I16);
  EXPECT_EQ(back.I32, k.I32);
  EXPECT_EQ(back.I64, k.I64);
  EXPECT_EQ(back.U8, k.U8);
  EXPECT_EQ(back.U16, k.U16);
  EXPECT_EQ(back.U32, k.U32);
  EXPECT_EQ(back.U64, k.U64);
  EXPECT_EQ(back.F32, k.F32);
  EXPECT_EQ(back.F64, k.F64);
  EXPECT_EQ(back.List, k.List);
  EXPECT_EQ(back.Map, k.Map);
  // Fatal, because the next line dereferences the pointer.
  ASSERT_NE(back.Ref, nullptr);
  // Compares the printed contents; the decoded record is a new object, so the pointers differ.
  EXPECT_EQ(Show(*back.Ref), Show(*k.Ref));
  EXPECT_TRUE(back.At.Equal(k.At));
  EXPECT_EQ(Show(back.Value), Show(k.Value));
  EXPECT_EQ(back.Bytes, k.Bytes);
}

// A record whose key is declared in lower case, like the plugin's task options.
struct Options {
  std::string Template;
  std::vector<std::string> TemplateArgs;
};
// The wire key is whatever string is given here and need not match the member. It could not match
// for the first one, as template is a C++ keyword.
auto MsgpackFields(const Options*) {
  return std::make_tuple(base::MsgpackField("template", &Options::Template),
                         base::MsgpackField("template_args", &Options::TemplateArgs));
}

TEST(MsgpackRecord, DeclaredKeysAreWrittenAndMatchedExactly) {
  Options o;
  o.Template = "busybox";
  std::string out;
  ASSERT_TRUE(base::MsgPackEncode(&out, o).ok());
  // The empty argument list is still written, as 90, and not left out. "template" sorts before
  // "template_args" because it is a prefix of it.
  EXPECT_EQ(Hex(out), Hex(Bytes("82") + Str("template") + Str("busybox") + Str("template_args") +
                          Bytes("90")));

  struct Case {
    const char* name;
    std::string input;
    std::string want_template;
  };
  // A key that differs only in case, or that uses the name of the C++ member, counts as unknown.
  // Such an entry is skipped without an error, so a misspelled key shows only as a field left at
  // its default.
  const Case cases[] = {
      {"declared key", Bytes("81") + Str("template") + Str("busybox"), "busybox"},
      {"capital first letter names no field", Bytes("81") + Str("Template") + Str("busybox"), ""},
      {"field name itself names no field", Bytes("81") + Str("TemplateArgs") + Bytes("91 a1 61"),
       ""},
      {"upper case names no field", Bytes("81") + Str("TEMPLATE") + Str("busybox"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options got;
    ASSERT_TRUE(base::MsgPackDecode(c.input, &got).ok());
    EXPECT_EQ(got.Template, c.want_template);
    EXPECT_TRUE(got.TemplateArgs.empty());
  }
}

// Every msgpack form a value can take is skipped whole under a key that names
// no field, and the next entry is read normally.
TEST(MsgpackRecord, UnknownKeysAreSkippedWhateverTheyHold) {
  // Each row puts a different form under the unknown key. Together they cover the fixed, 8, 16 and
  // 32-bit sizes of the format, the extension types, and a nested map that itself contains the key
  // Name.
  struct Case {
    const char* name;
    const char* value_hex;
  };
  const Case cases[] = {
      {"positive fixint", "7f"},
      {"negative fixint", "e0"},
      {"nil", "c0"},
      {"false", "c2"},
      {"true", "c3"},
      {"float32", "ca 3f c0 00 00"},
      {"float64", "cb 3f f8 00 00 00 00 00 00"},
      {"uint8", "cc 01"},
      {"uint16", "cd 00 01"},
      {"uint32", "ce 00 00 00 01"},
      {"uint64", "cf 00 00 00 00 00 00 00 01"},
      {"int8", "d0 01"},
      {"int16", "d1 00 01"},
      {"int32", "d2 00 00 00 01"},
      {"int64", "d3 00 00 00 00 00 00 00 01"},
      {"fixstr", "a3 61 62 63"},
      {"str8", "d9 03 61 62 63"},
      {"str16", "da 00 03 61 62 63"},
      {"str32", "db 00 00 00 03 61 62 63"},
      {"bin8", "c4 02 01 02"},
      {"bin16", "c5 00 02 01 02"},
      {"bin32", "c6 00 00 00 02 01 02"},
      {"fixarray", "92 01 a1 61"},
      {"array16", "dc 00 02 01 02"},
      {"array32", "dd 00 00 00 02 01 02"},
      {"fixmap", "81 a1 61 01"},
      {"map16", "de 00 01 a1 61 01"},
      {"map32", "df 00 00 00 01 a1 61 01"},
      {"nested map", "82 a1 61 92 01 81 a1 62 81 a1 63 90 a4 4e 61 6d 65 a1 7a"},
      {"fixext1", "d4 01 01"},
      {"fixext2", "d5 01 01 02"},
      {"fixext4", "d6 01 01 02 03 04"},
      {"fixext8", "d7 01 01 02 03 04 05 06 07 08"},
      {"fixext16", "d8 01 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"},
      {"ext8", "c7 03 01 61 62 63"},
      {"ext16", "c8 00 03 01 61 62 63"},
      {"ext32", "c9 00 00 00 03 01 61 62 63"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A map of two entries: the unknown one and then Name. If skipping consumed a byte too many or
    // too few, Name would not be found where the decoder looks next and the result would not be
    // {"ok" 0}.
    const std::string input =
        Bytes("82") + Str("Zz") + Bytes(c.value_hex) + Str("Name") + Str("ok");
    EXPECT_EQ(DecodeAs<Inner>(input), "{\"ok\" 0}");
  }
  // 0xc1 is no msgpack form at all.
  EXPECT_EQ(DecodeAs<Inner>(Bytes("82") + Str("Zz") + Bytes("c1") + Str("Name") + Str("ok")),
            "error: [pos 5]: Unrecognized descriptor byte: c1");
}

TEST(MsgpackRecord, NilSetsTheZeroValue) {
  // Each field named in the input starts out with a value other than zero, so an untouched field
  // would be noticed.
  Kinds k;
  k.Text = "x";
  k.Flag = true;
  k.I64 = 9;
  k.F64 = 1.5;
  k.List = {"a"};
  k.Map = {{"a", 1}};
  k.Ref = std::make_shared<Inner>(Inner{"r", 1});
  k.At = common::Time::FromUnix(5, 0);
  k.Value = Inner{"v", 2};
  k.Bytes = {1};
  // 8a announces ten entries and must match the number of keys in the loop; adding a key means
  // raising it.
  std::string input = Bytes("8a");
  for (const char* key :
       {"Text", "Flag", "I64", "F64", "List", "Map", "Ref", "At", "Value", "Bytes"}) {
    input += Str(key) + Bytes("c0");
  }
  ASSERT_TRUE(base::MsgPackDecode(input, &k).ok());
  EXPECT_EQ(k.Text, "");
  EXPECT_FALSE(k.Flag);
  EXPECT_EQ(k.I64, 0);
  EXPECT_EQ(k.F64, 0);
  EXPECT_TRUE(k.List.empty());
  EXPECT_TRUE(k.Map.empty());
  // Nil drops the reference itself; it does not reset the record it pointed to.
  EXPECT_EQ(k.Ref, nullptr);
  EXPECT_TRUE(k.At.IsZero());
  EXPECT_EQ(Show(k.Value), Show(Inner{}));
  EXPECT_TRUE(k.Bytes.empty());

  // A top-level nil zeroes the whole target.
  Inner whole{"name", 4};
  // c0 in place of the map behaves as if each field had been nil, and is not the error that other
  // non-map values give.
  ASSERT_TRUE(base::MsgPackDecode(Bytes("c0"), &whole).ok());
  EXPECT_EQ(Show(whole), Show(Inner{}));
}

TEST(MsgpackRecord, AbsentReferenceIsMadeAndAPresentOneIsReadInPlace) {
  Kinds k;
  // The input carries only Count, so what becomes of Name tells a new record from one that was
  // already there.
  const std::string input = Bytes("81") + Str("Ref") + Bytes("81") + Str("Count") + Bytes("07");
  ASSERT_TRUE(base::MsgPackDecode(input, &k).ok());
  ASSERT_NE(k.Ref, nullptr);
  // Starting from null, the decoder makes a default record first, which leaves Name empty.
  EXPECT_EQ(Show(*k.Ref), "{\"\" 7}");

  auto existing = std::make_shared<Inner>(Inner{"kept", 1});
  k.Ref = existing;
  ASSERT_TRUE(base::MsgPackDecode(input, &k).ok());
  // The same object is filled in place, so other holders of this pointer see the new Count while
  // Name keeps "kept". A caller that wants a separate record has to clear the reference before
  // decoding.
  EXPECT_EQ(k.Ref.get(), existing.get());
  EXPECT_EQ(Show(*k.Ref), "{\"kept\" 7}");
}

// Leaving a key out differs from sending nil, which would zero the field. Decoding into a used
// record therefore merges, and a caller who wants only the input must start with a fresh one.
TEST(MsgpackRecord, FieldsLeftOutKeepTheirValues) {
  Kinds k;
  k.Text = "kept";
  k.I64 = 3;
  ASSERT_TRUE(base::MsgPackDecode(Bytes("81") + Str("I64") + Bytes("05"), &k).ok());
  EXPECT_EQ(k.Text, "kept");
  EXPECT_EQ(k.I64, 5);
}

// ---- Decoding forms and errors --------------------------------------------

struct DecodeCase {
  // Each row is an input, the type to read it as and the printed outcome.
  const char* name;
  std::string input;
  // Each instance of DecodeAs has this signature whatever its T, so a plain function pointer is
  // enough to carry the type.
  std::string (*decode)(std::string_view);
  std::string want;
};

// The seconds are 63835596800 since year 1, which is 1700000000 in Unix time, followed by 123
// nanoseconds and the UTC mark.
const std::string kUtcTime = TimeBody("00 00 00 0e dc e5 e8 00", "00 00 00 7b", "ff ff");

// The target type sets the range, not the form on the wire: cc 7f fits an int8 as 127, while cc 80
// overflows with 128. The position in an error counts the bytes consumed, including the value at
// fault, so the three bytes cd 01 2c fail at pos 3, but a wrong descriptor fails right after its
// own byte. A record may also arrive as an array, filled by position: surplus elements are skipped
// and missing ones leave their fields as they were.
std::vector<DecodeCase> DecodeCases() {
  // Input that ends exactly where a read would begin gives EOF, and input that ends within one
  // gives unexpected EOF: cd alone against cd 01. In the time rows the offset is in signed
  // minutes, so fe d4 is -300 and prints as -18000 seconds. Nanoseconds of a second or more carry
  // over: 3b 9a ca 05 is 1000000005, which turns second 1 into second 2 plus 5 nanoseconds. At the
  // top of the range the carry of 4 seconds wraps round to a negative number.
  return {
      // Booleans.
      {"bool false", Bytes("c2"), DecodeAs<bool>, "false"},
      {"bool true", Bytes("c3"), DecodeAs<bool>, "true"},
      {"bool from 0x00", Bytes("00"), DecodeAs<bool>, "false"},
      {"bool from 0x01", Bytes("01"), DecodeAs<bool>, "true"},
      {"bool from 0x02", Bytes("02"), DecodeAs<bool>,
       "error: [pos 1]: Invalid single-byte value for bool: Unrecognized descriptor byte: 2"},
      {"bool from the text true", Str("true"), DecodeAs<bool>,
       "error: [pos 1]: Invalid single-byte value for bool: Unrecognized descriptor byte: a4"},
      {"bool from nil", Bytes("c0"), DecodeAs<bool>, "false"},
      {"trailing bytes ignored", Bytes("c3 ff ff c1"), DecodeAs<bool>, "true"},
      // Signed integers.
      {"int8 127", Bytes("7f"), DecodeAs<int8_t>, "127"},
      {"int8 -1", Bytes("ff"), DecodeAs<int8_t>, "-1"},
      {"int8 -32", Bytes("e0"), DecodeAs<int8_t>, "-32"},
      {"int8 from int8 form", Bytes("d0 80"), DecodeAs<int8_t>, "-128"},
      {"int8 from uint8 form", Bytes("cc 7f"), DecodeAs<int8_t>, "127"},
      {"int8 from int64 form", Bytes("d3 ff ff ff ff ff ff ff fe"), DecodeAs<int8_t>, "-2"},
      {"int8 128", Bytes("cc 80"), DecodeAs<int8_t>, "error: [pos 2]: Overflow int value: 128"},
      {"int8 300", Bytes("cd 01 2c"), DecodeAs<int8_t>, "error: [pos 3]: Overflow int value: 300"},
      {"int8 -129", Bytes("d1 ff 7f"), DecodeAs<int8_t>,
       "error: [pos 3]: Overflow int value: -129"},
      {"int8 from bool", Bytes("c3"), DecodeAs<int8_t>,
       "error: [pos 1]: Unhandled single-byte unsigned integer value: Unrecognized descriptor "
       "byte: c3"},
      {"int8 from float", Bytes("ca 3f c0 00 00"), DecodeAs<int8_t>,
       "error: [pos 1]: Unhandled single-byte unsigned integer value: Unrecognized descriptor "
       "byte: ca"},
      {"int64 from text", Str("1"), DecodeAs<int64_t>,
       "error: [pos 1]: Unhandled single-byte unsigned integer value: Unrecognized descriptor "
       "byte: a1"},
      {"int16 max", Bytes("cd 7f ff"), DecodeAs<int16_t>, "32767"},
      {"int16 32768", Bytes("cd 80 00"), DecodeAs<int16_t>,
       "error: [pos 3]: Overflow int value: 32768"},
      {"int16 min", Bytes("d1 80 00"), DecodeAs<int16_t>, "-32768"},
      {"int16 -32769", Bytes("d2 ff ff 7f ff"), DecodeAs<int16_t>,
       "error: [pos 5]: Overflow int value: -32769"},
      {"int32 max", Bytes("ce 7f ff ff ff"), DecodeAs<int32_t>, "2147483647"},
      {"int32 2147483648", Bytes("ce 80 00 00 00"), DecodeAs<int32_t>,
       "error: [pos 5]: Overflow int value: 2147483648"},
      {"int32 min", Bytes("d2 80 00 00 00"), DecodeAs<int32_t>, "-2147483648"},
      {"int32 -2147483649", Bytes("d3 ff ff ff ff 7f ff ff ff"), DecodeAs<int32_t>,
       "error: [pos 9]: Overflow int value: -2147483649"},
      {"int64 max", Bytes("cf 7f ff ff ff ff ff ff ff"), DecodeAs<int64_t>, "9223372036854775807"},
      {"int64 beyond max", Bytes("cf 80 00 00 00 00 00 00 00"), DecodeAs<int64_t>,
       "error: [pos 9]: Overflow int value: 9223372036854775808"},
      {"int64 min", Bytes("d3 80 00 00 00 00 00 00 00"), DecodeAs<int64_t>, "-9223372036854775808"},
      // Unsigned integers.
      {"uint8 -1", Bytes("ff"), DecodeAs<uint8_t>,
       "error: [pos 1]: Assigning negative signed value: -1, to unsigned type"},
      {"uint8 -128", Bytes("d0 80"), DecodeAs<uint8_t>,
       "error: [pos 2]: Assigning negative signed value: -128, to unsigned type"},
      {"uint64 -1 in int64 form", Bytes("d3 ff ff ff ff ff ff ff ff"), DecodeAs<uint64_t>,
       "error: [pos 9]: Assigning negative signed value: -1, to unsigned type"},
      {"uint8 255", Bytes("cc ff"), DecodeAs<uint8_t>, "255"},
      {"uint8 from positive int8 form", Bytes("d0 7f"), DecodeAs<uint8_t>, "127"},
      {"uint8 256", Bytes("cd 01 00"), DecodeAs<uint8_t>,
       "error: [pos 3]: Overflow uint value: 256"},
      {"uint16 from int16 form", Bytes("d1 01 00"), DecodeAs<uint16_t>, "256"},
      {"uint16 65536", Bytes("ce 00 01 00 00"), DecodeAs<uint16_t>,
       "error: [pos 5]: Overflow uint value: 65536"},
      {"uint32 max", Bytes("ce ff ff ff ff"), DecodeAs<uint32_t>, "4294967295"},
      {"uint32 4294967296", Bytes("cf 00 00 00 01 00 00 00 00"), DecodeAs<uint32_t>,
       "error: [pos 9]: Overflow uint value: 4294967296"},
      {"uint64 max", Bytes("cf ff ff ff ff ff ff ff ff"), DecodeAs<uint64_t>,
       "18446744073709551615"},
      {"uint8 from bool", Bytes("c2"), DecodeAs<uint8_t>,
       "error: [pos 1]: Unhandled single-byte unsigned integer value: Unrecognized descriptor "
       "byte: c2"},
      // Floats.
      {"float from float32", Bytes("ca 3f c0 00 00"), DecodeAs<float>, "1.5"},
      {"float from float64", Bytes("cb 3f f8 00 00 00 00 00 00"), DecodeAs<float>, "1.5"},
      {"float from fixint", Bytes("07"), DecodeAs<float>, "7"},
      {"float from negative fixint", Bytes("fd"), DecodeAs<float>, "-3"},
      {"float from uint16", Bytes("cd 01 00"), DecodeAs<float>, "256"},
      {"float largest finite", Bytes("cb 47 ef ff ff e0 00 00 00"), DecodeAs<float>,
       "3.4028235e+38"},
      {"float 1e39", Bytes("cb 48 07 82 87 f4 9c 4a 1d"), DecodeAs<float>,
       "error: [pos 9]: msgpack: float32 overflow: 1e+39"},
      {"float -1e39", Bytes("cb c8 07 82 87 f4 9c 4a 1d"), DecodeAs<float>,
       "error: [pos 9]: msgpack: float32 overflow: -1e+39"},
      {"float infinity", Bytes("cb 7f f0 00 00 00 00 00 00"), DecodeAs<float>, "inf"},
      {"float from text", Str("1"), DecodeAs<float>,
       "error: [pos 1]: Unhandled single-byte unsigned integer value: Unrecognized descriptor "
       "byte: a1"},
      {"double 1e39", Bytes("cb 48 07 82 87 f4 9c 4a 1d"), DecodeAs<double>, "1e+39"},
      {"double from float32", Bytes("ca 3f c0 00 00"), DecodeAs<double>, "1.5"},
      {"double from bool", Bytes("c3"), DecodeAs<double>,
       "error: [pos 1]: Unhandled single-byte unsigned integer value: Unrecognized descriptor "
       "byte: c3"},
      // Text.
      {"text fixstr", Bytes("a3 61 62 63"), DecodeAs<std::string>, "\"abc\""},
      {"text empty", Bytes("a0"), DecodeAs<std::string>, "\"\""},
      {"text str8", Bytes("d9 03 61 62 63"), DecodeAs<std::string>, "\"abc\""},
      {"text str16", Bytes("da 00 03 61 62 63"), DecodeAs<std::string>, "\"abc\""},
      {"text str32", Bytes("db 00 00 00 03 61 62 63"), DecodeAs<std::string>, "\"abc\""},
      {"text bin8", Bytes("c4 03 61 62 63"), DecodeAs<std::string>, "\"abc\""},
      {"text bin16", Bytes("c5 00 03 61 62 63"), DecodeAs<std::string>, "\"abc\""},
      {"text bin32", Bytes("c6 00 00 00 03 61 62 63"), DecodeAs<std::string>, "\"abc\""},
      {"text from nil", Bytes("c0"), DecodeAs<std::string>, "\"\""},
      {"text from fixint", Bytes("01"), DecodeAs<std::string>,
       "error: [pos 1]: readContainerLen: Unrecognized descriptor byte: hex: 1, decimal: 1"},
      {"text from bool", Bytes("c3"), DecodeAs<std::string>,
       "error: [pos 1]: readContainerLen: Unrecognized descriptor byte: hex: c3, decimal: 195"},
      {"text from array", Bytes("91 a1 61"), DecodeAs<std::string>,
       "error: [pos 1]: readContainerLen: Unrecognized descriptor byte: hex: 91, decimal: 145"},
      // Lists.
      {"list empty", Bytes("90"), DecodeAs<std::vector<std::string>>, "[]"},
      {"list fixarray", Bytes("92 a1 61 a1 62"), DecodeAs<std::vector<std::string>>,
       "[\"a\",\"b\"]"},
      {"list array16", Bytes("dc 00 02 a1 61 a1 62"), DecodeAs<std::vector<std::string>>,
       "[\"a\",\"b\"]"},
      {"list array32", Bytes("dd 00 00 00 01 a1 61"), DecodeAs<std::vector<std::string>>,
       "[\"a\"]"},
      {"list with nil element", Bytes("92 c0 a1 62"), DecodeAs<std::vector<std::string>>,
       "[\"\",\"b\"]"},
      {"list of integers", Bytes("93 01 ff cd 01 00"), DecodeAs<std::vector<int64_t>>,
       "[1,-1,256]"},
      {"list from text", Str("a"), DecodeAs<std::vector<std::string>>,
       "error: [pos 1]: readContainerLen: Unrecognized descriptor byte: hex: a1, decimal: 161"},
      {"list from map", Bytes("81 a1 61 a1 62"), DecodeAs<std::vector<std::string>>,
       "error: [pos 1]: readContainerLen: Unrecognized descriptor byte: hex: 81, decimal: 129"},
      {"list with a bad element", Bytes("92 a1 61 01"), DecodeAs<std::vector<std::string>>,
       "error: [pos 4]: readContainerLen: Unrecognized descriptor byte: hex: 1, decimal: 1"},
      {"byte list from str", Bytes("a3 01 02 03"), DecodeAs<std::vector<uint8_t>>,
       "bytes(01 02 03)"},
      {"byte list from bin", Bytes("c4 02 ff 00"), DecodeAs<std::vector<uint8_t>>, "bytes(ff 00)"},
      {"byte list from array", Bytes("93 01 02 cc ff"), DecodeAs<std::vector<uint8_t>>,
       "bytes(01 02 ff)"},
      {"byte list element too big", Bytes("91 cd 01 00"), DecodeAs<std::vector<uint8_t>>,
       "error: [pos 4]: Overflow uint value: 256"},
      // Maps.
      {"map empty", Bytes("80"), DecodeAs<std::map<std::string, int64_t>>, "{}"},
      {"map fixmap", Bytes("82 a1 62 02 a1 61 01"), DecodeAs<std::map<std::string, int64_t>>,
       "{a:1,b:2}"},
      {"map map16", Bytes("de 00 01 a1 61 01"), DecodeAs<std::map<std::string, int64_t>>, "{a:1}"},
      {"map map32", Bytes("df 00 00 00 01 a1 61 01"), DecodeAs<std::map<std::string, int64_t>>,
       "{a:1}"},
      {"map nil value", Bytes("81 a1 61 c0"), DecodeAs<std::map<std::string, int64_t>>, "{a:0}"},
      {"map bin key", Bytes("81 c4 01 61 05"), DecodeAs<std::map<std::string, int64_t>>, "{a:5}"},
      {"map from array", Bytes("91 01"), DecodeAs<std::map<std::string, int64_t>>,
       "error: [pos 1]: readContainerLen: Unrecognized descriptor byte: hex: 91, decimal: 145"},
      {"map integer key", Bytes("81 01 01"), DecodeAs<std::map<std::string, int64_t>>,
       "error: [pos 2]: readContainerLen: Unrecognized descriptor byte: hex: 1, decimal: 1"},
      {"map bad value", Bytes("81 a1 61 c3"), DecodeAs<std::map<std::string, int64_t>>,
       "error: [pos 4]: Unhandled single-byte unsigned integer value: Unrecognized descriptor "
       "byte: c3"},
      // Records.
      {"record from map", Bytes("82") + Str("Name") + Str("x") + Str("Count") + Bytes("05"),
       DecodeAs<Inner>, "{\"x\" 5}"},
      {"record from array", Bytes("92") + Str("x") + Bytes("05"), DecodeAs<Inner>, "{\"x\" 5}"},
      {"record from array16", Bytes("dc 00 02") + Str("x") + Bytes("05"), DecodeAs<Inner>,
       "{\"x\" 5}"},
      {"record array surplus skipped", Bytes("94") + Str("x") + Bytes("05 c3 92 01 02"),
       DecodeAs<Inner>, "{\"x\" 5}"},
      {"record array missing fields", Bytes("91") + Str("x"), DecodeAs<Inner>, "{\"x\" 0}"},
      {"record array nil field", Bytes("92 c0 05"), DecodeAs<Inner>, "{\"\" 5}"},
      {"record from text", Str("x"), DecodeAs<Inner>,
       "error: only encoded map or array can be decoded into a struct"},
      {"record from integer", Bytes("05"), DecodeAs<Inner>,
       "error: only encoded map or array can be decoded into a struct"},
      {"record from bool", Bytes("c3"), DecodeAs<Inner>,
       "error: only encoded map or array can be decoded into a struct"},
      {"record empty map", Bytes("80"), DecodeAs<Inner>, "{\"\" 0}"},
      {"record key of other case", Bytes("81") + Str("name") + Str("x"), DecodeAs<Inner>,
       "{\"\" 0}"},
      {"record bin key", Bytes("81 c4 04") + "Name" + Str("x"), DecodeAs<Inner>, "{\"x\" 0}"},
      {"record str8 key", Bytes("81 d9 04") + "Name" + Str("x"), DecodeAs<Inner>, "{\"x\" 0}"},
      {"record nil key", Bytes("81 c0 01"), DecodeAs<Inner>, "{\"\" 0}"},
      {"record integer key", Bytes("81 01") + Str("x"), DecodeAs<Inner>,
       "error: [pos 2]: readContainerLen: Unrecognized descriptor byte: hex: 1, decimal: 1"},
      {"record repeated key, last wins",
       Bytes("82") + Str("Count") + Bytes("05") + Str("Count") + Bytes("06"), DecodeAs<Inner>,
       "{\"\" 6}"},
      {"record field error", Bytes("81") + Str("Count") + Str("x"), DecodeAs<Inner>,
       "error: [pos 8]: Unhandled single-byte unsigned integer value: Unrecognized descriptor "
       "byte: a1"},
      {"reference from nil", Bytes("c0"), DecodeAs<std::shared_ptr<Inner>>, "null"},
      {"reference from map", Bytes("81") + Str("Name") + Str("x"), DecodeAs<std::shared_ptr<Inner>>,
       "{\"x\" 0}"},
      {"reference from text", Str("x"), DecodeAs<std::shared_ptr<Inner>>,
       "error: only encoded map or array can be decoded into a struct"},
      {"list of references", Bytes("92 c0 80"), DecodeAs<std::vector<std::shared_ptr<Inner>>>,
       "[null,{\"\" 0}]"},
      // Points in time.
      {"time in UTC", Bytes("af") + kUtcTime, DecodeAs<common::Time>,
       "sec=63835596800 nanos=123 utc=true off=0"},
      {"time in bin form", Bytes("c4 0f") + kUtcTime, DecodeAs<common::Time>,
       "sec=63835596800 nanos=123 utc=true off=0"},
      {"time in str8 form", Bytes("d9 0f") + kUtcTime, DecodeAs<common::Time>,
       "sec=63835596800 nanos=123 utc=true off=0"},
      {"time at offset 0",
       Bytes("af") + TimeBody("00 00 00 00 00 00 00 01", "00 00 00 00", "00 00"),
       DecodeAs<common::Time>, "sec=1 nanos=0 utc=false off=0"},
      {"time at offset +60",
       Bytes("af") + TimeBody("00 00 00 00 00 00 00 01", "00 00 00 00", "00 3c"),
       DecodeAs<common::Time>, "sec=1 nanos=0 utc=false off=3600"},
      {"time at offset -300",
       Bytes("af") + TimeBody("00 00 00 00 00 00 00 01", "00 00 00 00", "fe d4"),
       DecodeAs<common::Time>, "sec=1 nanos=0 utc=false off=-18000"},
      {"time before year 1",
       Bytes("af") + TimeBody("ff ff ff ff ff ff ff ff", "3b 9a c9 ff", "ff ff"),
       DecodeAs<common::Time>, "sec=-1 nanos=999999999 utc=true off=0"},
      {"time nanos beyond a second carry",
       Bytes("af") + TimeBody("00 00 00 00 00 00 00 01", "3b 9a ca 05", "ff ff"),
       DecodeAs<common::Time>, "sec=2 nanos=5 utc=true off=0"},
      {"time carry at the top of the range wraps",
       Bytes("af") + TimeBody("7f ff ff ff ff ff ff ff", "ff ff ff ff", "ff ff"),
       DecodeAs<common::Time>, "sec=-9223372036854775805 nanos=294967295 utc=true off=0"},
      {"time from nil", Bytes("c0"), DecodeAs<common::Time>, "sec=0 nanos=0 utc=true off=0"},
      {"time no data", Bytes("a0"), DecodeAs<common::Time>, "error: Time.UnmarshalBinary: no data"},
      {"time unsupported version", Bytes("a1 02"), DecodeAs<common::Time>,
       "error: Time.UnmarshalBinary: unsupported version"},
      {"time version 2 of full length", Bytes("af 02") + kUtcTime.substr(1), DecodeAs<common::Time>,
       "error: Time.UnmarshalBinary: unsupported version"},
      {"time too short", Bytes("a2 01 00"), DecodeAs<common::Time>,
       "error: Time.UnmarshalBinary: invalid length"},
      {"time too long", Bytes("b0") + kUtcTime + Bytes("00"), DecodeAs<common::Time>,
       "error: Time.UnmarshalBinary: invalid length"},
      {"time from integer", Bytes("05"), DecodeAs<common::Time>,
       "error: [pos 1]: readContainerLen: Unrecognized descriptor byte: hex: 5, decimal: 5"},
      // Input that ends early.
      {"nothing for a bool", "", DecodeAs<bool>, "error: EOF"},
      {"nothing for a record", "", DecodeAs<Inner>, "error: EOF"},
      {"nothing for text", "", DecodeAs<std::string>, "error: EOF"},
      {"no bytes after a uint16 header", Bytes("cd"), DecodeAs<int64_t>, "error: EOF"},
      {"one of two uint16 bytes", Bytes("cd 01"), DecodeAs<int64_t>, "error: unexpected EOF"},
      {"part of a float64", Bytes("cb 3f f8"), DecodeAs<double>, "error: unexpected EOF"},
      {"no text payload", Bytes("a5"), DecodeAs<std::string>, "error: EOF"},
      {"part of a text payload", Bytes("a5 61 62"), DecodeAs<std::string>, "error: unexpected EOF"},
      {"part of a str16 length", Bytes("da 00"), DecodeAs<std::string>, "error: unexpected EOF"},
      {"missing list element", Bytes("92 a1 61"), DecodeAs<std::vector<std::string>>, "error: EOF"},
      {"missing map value", Bytes("81 a1 61"), DecodeAs<std::map<std::string, int64_t>>,
       "error: EOF"},
      {"missing record entry", Bytes("82") + Str("Name") + Str("x"), DecodeAs<Inner>, "error: EOF"},
      {"part of a record key", Bytes("81 a4 4e 61"), DecodeAs<Inner>, "error: unexpected EOF"},
      {"part of a time", Bytes("af 01 02"), DecodeAs<common::Time>, "error: unexpected EOF"},
      {"part of a skipped value", Bytes("81") + Str("Zz") + Bytes("cf 00 01"), DecodeAs<Inner>,
       "error: unexpected EOF"},
  };
}

TEST(MsgpackDecode, AcceptedFormsAndErrorTexts) {
  for (const DecodeCase& c : DecodeCases()) {
    SCOPED_TRACE(c.name);
    // The input is printed on failure, because the name alone does not show which bytes were read.
    EXPECT_EQ(c.decode(c.input), c.want) << Hex(c.input);
  }
}

// A record whose boolean value header is the 23rd byte of the input.
TEST(MsgpackDecode, PositionCountsTheBytesReadSoFar) {
  // The map header is byte 1, the key Text takes 5 bytes, its value 11 and the key Flag 5, which
  // makes 22. The header of the last value is therefore byte 23, at index 22.
  const std::string input =
      Bytes("82") + Str("Text") + Str("0123456789") + Str("Flag") + Str("true");
  // Checks the test data itself: if the input were laid out differently, the position expected
  // below would mean nothing.
  ASSERT_EQ(static_cast<uint8_t>(input[22]), 0xa4);
  Kinds k;
  common::Error err = base::MsgPackDecode(input, &k);
  EXPECT_EQ(err.message(),
            "[pos 23]: Invalid single-byte value for bool: Unrecognized descriptor byte: a4");
  EXPECT_EQ(k.Text, "0123456789");  // filled up to the error
}

// Containers nested in a skipped value or a decoded record are capped.
TEST(MsgpackDecode, DeepNestingFailsInsteadOfExhaustingTheStack) {
  // Builds a record whose unknown key x holds the given number of one-element arrays, each inside
  // the last, with nil at the centre. 0x91 is an array of one.
  auto nested = [](size_t levels) {
    std::string s = Bytes("81") + Str("x");
    s += std::string(levels, static_cast<char>(0x91));
    s += Bytes("c0");
    return s;
  };
  // The record itself is the first level.
  EXPECT_EQ(DecodeAs<Inner>(nested(999)), "{\"\" 0}");
  // The record and 999 arrays make 1000 levels and pass; one more array fails. The position is the
  // byte of that last array: one for the map, two for the key and 1000 for the arrays give 1003.
  EXPECT_EQ(DecodeAs<Inner>(nested(1000)),
            "error: [pos 1003]: msgpack: nesting deeper than 1000 levels");
  // Far beyond the cap: a decoder that recursed for each level here could overflow its stack, so
  // the depth has to be tested on the way down.
  const std::string deep = nested(200000);
  Inner target;
  EXPECT_THAT(base::MsgPackDecode(deep, &target).message(),
              testing::HasSubstr("nesting deeper than 1000 levels"));
  // Nested maps count the same way.
  std::string maps = Bytes("81") + Str("x");
  // Each round opens a map with the key k, whose value is the next map. The innermost value is
  // missing, but the cap is reached long before the end of the input, so the error is about depth
  // and not EOF.
  for (int i = 0; i < 5000; ++i) maps += Bytes("81 a1 6b");
  EXPECT_THAT(DecodeAs<Inner>(maps), testing::HasSubstr("nesting deeper than 1000 levels"));
}

// ---- Points in time ----------------------------------------------------------

common::Time Zoned(int64_t unix_seconds, int32_t offset_seconds) {
  // The offset does not shift the instant: the seconds stay those of the UTC time, and only the
  // zone stored beside them changes. The offset is not limited to real zones, so the tests can
  // reach the ends of the field.
  common::Time t = common::Time::FromUnix(unix_seconds, 0);
  t.utc = false;
  t.offset_seconds = offset_seconds;
  return t;
}

TEST(MsgpackTime, ZoneOffsetsAsWritten) {
  struct Case {
    const char* name;
    common::Time time;
    // Errors carry the prefix "error: ", as in DecodeAs.
    std::string want;  // hex of the whole encoding, or the error
  };
  // 0e 77 91 f7 00 is 62135596800, the number of seconds from year 1 to the Unix epoch.
  const std::string epoch = "00 00 00 0e 77 91 f7 00";
  // The offset is written as signed 16-bit minutes: +5:30 is 330, or 01 4a. A local zone at offset
  // 0 writes 00 00 and stays distinct from UTC. Minus one minute would be ff ff, the mark for UTC,
  // and so it is refused. 30 seconds cannot be expressed in minutes, and 32768 minutes is one more
  // than the field can hold.
  const Case cases[] = {
      {"utc", common::Time::FromUnix(0, 0), "af 01 " + epoch + " 00 00 00 00 ff ff"},
      {"zero time", common::Time(), "af 01 00 00 00 00 00 00 00 00 00 00 00 00 ff ff"},
      {"nanoseconds", common::Time::FromUnix(0, 999999999),
       "af 01 " + epoch + " 3b 9a c9 ff ff ff"},
      {"local zone at offset 0", Zoned(0, 0), "af 01 " + epoch + " 00 00 00 00 00 00"},
      {"offset +5:30", Zoned(0, 19800), "af 01 " + epoch + " 00 00 00 00 01 4a"},
      {"offset -5:00", Zoned(0, -18000), "af 01 " + epoch + " 00 00 00 00 fe d4"},
      {"largest offset", Zoned(0, 32767 * 60), "af 01 " + epoch + " 00 00 00 00 7f ff"},
      {"smallest offset", Zoned(0, -32768 * 60), "af 01 " + epoch + " 00 00 00 00 80 00"},
      {"fractional minute", Zoned(0, 30),
       "error: Time.MarshalBinary: zone offset has fractional minute"},
      {"offset of minus one minute", Zoned(0, -60),
       "error: Time.MarshalBinary: unexpected zone offset"},
      {"offset too large", Zoned(0, 32768 * 60),
       "error: Time.MarshalBinary: unexpected zone offset"},
      {"offset too small", Zoned(0, -32769 * 60),
       "error: Time.MarshalBinary: unexpected zone offset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "untouched";
    common::Error err = base::MsgPackEncode(&out, c.time);
    if (err) {
      EXPECT_EQ("error: " + err.message(), c.want);
      // A failed encoding must not leave partial bytes behind, so a caller may keep its previous
      // value in the same string.
      EXPECT_EQ(out, "untouched");
      continue;
    }
    EXPECT_EQ(Hex(out), c.want);
    common::Time back;
    ASSERT_TRUE(base::MsgPackDecode(out, &back).ok());
    // The instant, the UTC flag and the offset are checked one by one, so a lost zone cannot hide
    // behind an equal instant.
    EXPECT_TRUE(back.Equal(c.time));
    EXPECT_EQ(back.utc, c.time.utc);
    EXPECT_EQ(back.offset_seconds, c.time.offset_seconds);
  }
}

TEST(MsgpackTime, ErrorInsideARecordFailsTheWholeEncoding) {
  Kinds k;
  // 45 seconds is no whole minute, so this field cannot be encoded. At is also the first key in
  // sorted order, yet the map header and the key must not show up in the output.
  k.At = Zoned(0, 45);
  std::string out = "untouched";
  EXPECT_EQ(base::MsgPackEncode(&out, k).message(),
            "Time.MarshalBinary: zone offset has fractional minute");
  EXPECT_EQ(out, "untouched");
}

TEST(MsgpackTime, LocalClockRoundTrips) {
  // Uses the zone and clock of the machine, so the offset bytes vary from run to run and only the
  // fixed leading bytes are compared.
  const common::Time now = common::Time::Now();
  std::string out;
  ASSERT_TRUE(base::MsgPackEncode(&out, now).ok());
  // One header byte and 15 bytes of time, whatever the zone.
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(Hex(out.substr(0, 2)), "af 01");
  common::Time back;
  ASSERT_TRUE(base::MsgPackDecode(out, &back).ok());
  EXPECT_TRUE(back.Equal(now));
  EXPECT_EQ(back.utc, now.utc);
  EXPECT_EQ(back.offset_seconds, now.offset_seconds);
}

// ---- The stored driver state ---------------------------------------------------

std::shared_ptr<drivers::TaskConfig> FullTaskConfig() {
  // Shared by the tests of stored state. The values are picked to be noticed when lost or mixed
  // up: empty and non-ASCII text, negative numbers, a null inside a list and both states of a
  // flag.
  auto c = std::make_shared<drivers::TaskConfig>();
  c->ID = "alloc-1/web/abcd";
  c->JobName = "job";
  c->TaskGroupName = "group";
  c->Name = "web";
  c->Env = {{"PATH", "/bin:/usr/bin"}, {"EMPTY", ""}, {"UNICODE", "h\xc3\xa9llo"}};
  c->DeviceEnv = {{"DEV", "1"}};
  c->Resources = std::make_shared<drivers::Resources>();
  c->Resources->TarvoResources = std::make_shared<drivers::AllocatedTaskResources>();
  c->Resources->TarvoResources->Cpu.CpuShares = 500;
  c->Resources->TarvoResources->Memory.MemoryMB = 256;
  auto net = std::make_shared<drivers::NetworkResource>();
  net->Device = "eth0";
  net->CIDR = "10.0.0.0/8";
  net->IP = "10.0.0.1";
  net->MBits = 100;
  net->ReservedPorts = {{"http", 80}};
  // The labels are not in alphabetical order, so a list that got sorted on the way would be
  // caught.
  net->DynamicPorts = {{"db", 25000}, {"admin", 25001}};
  // The null second entry checks that positions in a list of references survive the round trip.
  c->Resources->TarvoResources->Networks = {net, nullptr};
  c->Resources->LinuxResources = std::make_shared<drivers::LinuxResources>();
  auto& lin = *c->Resources->LinuxResources;
  lin.CPUPeriod = 100000;
  // Negative here and in OOMScoreAdj, so these fields must travel as signed numbers.
  lin.CPUQuota = -1;
  lin.CPUShares = 512;
  lin.MemoryLimitBytes = 256LL * 1024 * 1024;
  lin.OOMScoreAdj = -1000;
  lin.CpusetCPUs = "0-3";
  lin.CpusetMems = "0";
  // Exact in binary, so the decoded value can be compared with ==.
  lin.PercentTicks = 0.125;
  c->Devices = {std::make_shared<drivers::DeviceConfig>(
      drivers::DeviceConfig{"/dev/fuse", "/dev/fuse", "rwm"})};
  c->Mounts = {
      std::make_shared<drivers::MountConfig>(drivers::MountConfig{"/data", "/srv/data", true}),
      std::make_shared<drivers::MountConfig>(drivers::MountConfig{"/tmp/x", "/tmp/y", false})};
  c->User = "nobody";
  c->AllocDir = "/var/lib/alloc/1";
  c->StdoutPath = "/var/lib/alloc/1/alloc/logs/web.stdout.0";
  c->StderrPath = "/var/lib/alloc/1/alloc/logs/web.stderr.0";
  c->AllocID = "1";
  // The word busybox appears nowhere else in this configuration, so the round trip test can search
  // the encoded bytes for it.
  c->setRawDriverConfig(Bytes("81") + Str("template") + Str("busybox"));
  return c;
}

TEST(MsgpackDriverState, TaskConfigRoundTrips) {
  const auto original = FullTaskConfig();
  std::string out;
  ASSERT_TRUE(base::MsgPackEncode(&out, *original).ok());

  // Valid msgpack, keyed by the field names in sorted order.
  std::size_t offset = 0;
  // Read first with msgpack-cxx, so that the layout is judged independently of the decoder used
  // further down.
  msgpack::object_handle handle = msgpack::unpack(out.data(), out.size(), offset);
  EXPECT_EQ(offset, out.size());
  const msgpack::object& obj = handle.get();
  ASSERT_EQ(obj.type, msgpack::type::MAP);
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < obj.via.map.size; ++i) {
    keys.push_back(obj.via.map.ptr[i].key.as<std::string>());
  }
  // AllocDir precedes AllocID and DeviceEnv precedes Devices because upper case sorts by byte
  // value and before lower case. The list is exhaustive: a field added to the stored configuration
  // has to be added here too.
  EXPECT_THAT(keys, testing::ElementsAre("AllocDir", "AllocID", "DeviceEnv", "Devices", "Env", "ID",
                                         "JobName", "Mounts", "Name", "Resources", "StderrPath",
                                         "StdoutPath", "TaskGroupName", "User"));
  // The driver configuration bytes are private and not written.
  EXPECT_EQ(out.find("busybox"), std::string::npos);

  drivers::TaskConfig back;
  ASSERT_TRUE(base::MsgPackDecode(out, &back).ok());
  EXPECT_EQ(back.ID, original->ID);
  EXPECT_EQ(back.JobName, original->JobName);
  EXPECT_EQ(back.TaskGroupName, original->TaskGroupName);
  EXPECT_EQ(back.Name, original->Name);
  EXPECT_EQ(back.Env, original->Env);
  EXPECT_EQ(back.DeviceEnv, original->DeviceEnv);
  EXPECT_EQ(back.User, original->User);
  EXPECT_EQ(back.AllocDir, original->AllocDir);
  EXPECT_EQ(back.StdoutPath, original->StdoutPath);
  EXPECT_EQ(back.StderrPath, original->StderrPath);
  EXPECT_EQ(back.AllocID, original->AllocID);
  // Since these bytes are not stored, a configuration restored from state comes back without them,
  // and code that needs the driver options after a restore must get them some other way.
  EXPECT_TRUE(back.rawDriverConfig().empty());
  // The fatal checks guard the references taken below, which would otherwise dereference null.
  ASSERT_NE(back.Resources, nullptr);
  ASSERT_NE(back.Resources->TarvoResources, nullptr);
  const auto& tarvo = *back.Resources->TarvoResources;
  EXPECT_EQ(tarvo.Cpu.CpuShares, 500);
  EXPECT_EQ(tarvo.Memory.MemoryMB, 256);
  ASSERT_EQ(tarvo.Networks.size(), 2u);
  ASSERT_NE(tarvo.Networks[0], nullptr);
  // The null came back as null and not as a default record.
  EXPECT_EQ(tarvo.Networks[1], nullptr);
  EXPECT_EQ(tarvo.Networks[0]->IP, "10.0.0.1");
  EXPECT_EQ(tarvo.Networks[0]->MBits, 100);
  ASSERT_EQ(tarvo.Networks[0]->DynamicPorts.size(), 2u);
  EXPECT_EQ(tarvo.Networks[0]->DynamicPorts[1].Label, "admin");
  EXPECT_EQ(tarvo.Networks[0]->DynamicPorts[1].Value, 25001);
  ASSERT_EQ(tarvo.Networks[0]->ReservedPorts.size(), 1u);
  EXPECT_EQ(tarvo.Networks[0]->ReservedPorts[0].Value, 80);
  ASSERT_NE(back.Resources->LinuxResources, nullptr);
  const auto& lin = *back.Resources->LinuxResources;
  EXPECT_EQ(lin.CPUPeriod, 100000);
  EXPECT_EQ(lin.CPUQuota, -1);
  EXPECT_EQ(lin.CPUShares, 512);
  EXPECT_EQ(lin.MemoryLimitBytes, 256LL * 1024 * 1024);
  EXPECT_EQ(lin.OOMScoreAdj, -1000);
  EXPECT_EQ(lin.CpusetCPUs, "0-3");
  EXPECT_EQ(lin.CpusetMems, "0");
  EXPECT_EQ(lin.PercentTicks, 0.125);
  ASSERT_EQ(back.Devices.size(), 1u);
  EXPECT_EQ(back.Devices[0]->TaskPath, "/dev/fuse");
  EXPECT_EQ(back.Devices[0]->HostPath, "/dev/fuse");
  EXPECT_EQ(back.Devices[0]->Permissions, "rwm");
  ASSERT_EQ(back.Mounts.size(), 2u);
  EXPECT_EQ(back.Mounts[0]->TaskPath, "/data");
  EXPECT_EQ(back.Mounts[0]->HostPath, "/srv/data");
  EXPECT_TRUE(back.Mounts[0]->Readonly);
  EXPECT_FALSE(back.Mounts[1]->Readonly);

  std::string again;
  // Encoding the decoded copy must give the same bytes. This also covers stored values not
  // compared one by one above, such as the CIDR and the device of the network.
  ASSERT_TRUE(base::MsgPackEncode(&again, back).ok());
  EXPECT_EQ(Hex(again), Hex(out));
}

TEST(MsgpackDriverState, StateThroughTheTaskHandle) {
  StateLike state;
  state.ContainerName = "web-1";
  state.StartedAt = common::Time::Now();
  state.TaskConfig = FullTaskConfig();
  drivers::TaskHandle handle;
  // SetDriverState has to replace these bytes. If it appended, the first byte checked below would
  // still be the letter o.
  handle.DriverState = "old bytes";
  ASSERT_TRUE(handle.SetDriverState(state).ok());
  ASSERT_GE(handle.DriverState.size(), 1u);
  // 0x83 is a map of three entries, one for each field of StateLike.
  EXPECT_EQ(static_cast<uint8_t>(handle.DriverState[0]), 0x83);

  StateLike back;
  ASSERT_TRUE(handle.GetDriverState(&back).ok());
  EXPECT_EQ(back.ContainerName, "web-1");
  EXPECT_TRUE(back.StartedAt.Equal(state.StartedAt));
  // Fatal, as the lines below read through the pointer.
  ASSERT_NE(back.TaskConfig, nullptr);
  EXPECT_EQ(back.TaskConfig->Mounts.size(), 2u);
  EXPECT_EQ(back.TaskConfig->Env, state.TaskConfig->Env);
}

TEST(MsgpackDriverState, DriverConfigBytes) {
  drivers::TaskConfig config;
  Options options;
  options.Template = "busybox";
  options.TemplateArgs = {"--arch", "amd64"};
  // Encodes the options and keeps the bytes inside config, where DecodeDriverConfig finds them;
  // the two calls share no other state here.
  ASSERT_TRUE(config.EncodeConcreteDriverConfig(options).ok());
  Options back;
  ASSERT_TRUE(config.DecodeDriverConfig(&back).ok());
  EXPECT_EQ(back.Template, "busybox");
  EXPECT_EQ(back.TemplateArgs, options.TemplateArgs);

  // Empty bytes reach the codec and fail.
  drivers::TaskConfig empty;
  Options none;
  // No bytes at all is an error and not an empty record, which would be the single byte 80. A
  // configuration must therefore have been given its bytes before it is decoded.
  EXPECT_EQ(empty.DecodeDriverConfig(&none).message(), "EOF");
}

// ---- Concurrency -----------------------------------------------------------

// Used by nothing else, so its key tables are first built by these threads.
struct FirstUse {
  // Declared as A, B, C but listed below as C, B, A, so the expected output depends on the keys
  // having been sorted.
  int64_t A = 0;
  std::string B;
  std::vector<int64_t> C;
};
auto MsgpackFields(const FirstUse*) {
  return std::make_tuple(base::MsgpackField("C", &FirstUse::C),
                         base::MsgpackField("B", &FirstUse::B),
                         base::MsgpackField("A", &FirstUse::A));
}

TEST(MsgpackConcurrency, FirstUseFromManyThreads) {
  // A map of three: A with 01, B with the text x, and C with an array that holds 02.
  const std::string want = "83 a1 41 01 a1 42 a1 78 a1 43 91 02";
  constexpr int kThreads = 16;
  // Sized before the threads start. Each thread assigns only the element at its own index, so the
  // vectors never reallocate and need no lock.
  std::vector<std::string> encoded(kThreads);
  std::vector<std::string> decoded(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value, because the loop variable changes while the threads run.
    threads.emplace_back([i, &encoded, &decoded] {
      FirstUse v;
      v.A = 1;
      v.B = "x";
      v.C = {2};
      std::string out;
      // A failed encoding leaves this element empty, and the comparison after the join reports it.
      if (base::MsgPackEncode(&out, v).ok()) encoded[i] = Hex(out);
      FirstUse back;
      common::Error err = base::MsgPackDecode(out, &back);
      // Puts A, B and C together as 1, x and [2], or stores the error text, so the main thread can
      // tell a wrong value from a failure.
      decoded[i] = err ? err.message() : std::to_string(back.A) + back.B + Show(back.C);
    });
  }
  // All threads must be finished before their results are read, and the checks then run on the
  // test thread alone.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(encoded[i], want);
    EXPECT_EQ(decoded[i], "1x[2]");
  }
}

}  // namespace
}  // namespace codectest
