// The JSON text of log values: escapes, numbers, nested values, timestamps.

#include "logging/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace logging {
namespace {

// Feeds fixed inputs to the appenders and timestamp formatters and compares the whole resulting
// text, mostly from tables of input and expected output. The appenders write into a string given
// by pointer, so each check hands them a fresh empty one; otherwise earlier output would end up in
// the comparison. The tests share no state and can run in any order. The last one sets the JSON
// timestamp beside the RFC 3339 and text forms, so a change to one form shows up against the
// others.
struct EscapeCase {
  std::string name;
  std::string input;
  std::string expected;
};

TEST(JSONStringTest, EscapesLikeTheHostReader) {
  const EscapeCase cases[] = {
      {"plain", "hello", R"("hello")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"html characters", "<a href=\"x\">&</a>",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"short control escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control bytes", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete is kept", "\x7f", "\"\x7f\""},
      {"two-byte character", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"four-byte character", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"line separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"invalid lead byte", "\xff", R"("\ufffd")"},
      {"truncated sequence, one mark per byte", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"truncated sequence before ascii",
       "\xe2\x82"
       "a",
       R"("\ufffd\ufffda")"},
      {"overlong encoding", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate half", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"largest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(c.input, &out);
    EXPECT_EQ(out, c.expected) << c.name;
    // Whatever the input, the result is valid JSON text.
    EXPECT_TRUE(nlohmann::json::accept(out)) << c.name;
  }
}

TEST(JSONFloatTest, ShortestFormWithExponentOutsideTheDecimalRange) {
  // Plain decimals run from 1e-6 up to but not including 1e21: 1e20 is written out with all its
  // digits, while 1e21 becomes 1e+21. The exponent carries its sign and no padding zero, as in
  // 1e-7, and negative zero keeps its minus.
  const struct {
    double value;
    std::string expected;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-2.25e300, "-2.25e+300"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONFloat(c.value, &out);
    EXPECT_EQ(out, c.expected) << c.value;
  }
  // JSON has no number for NaN or the infinities, so these must come out as quoted strings. Only
  // the type is checked, not the wording.
  for (const double special : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    std::string out;
    AppendJSONFloat(special, &out);
    EXPECT_TRUE(nlohmann::json::parse(out).is_string()) << out;
  }
}

TEST(JSONValueTest, NestedValuesSortKeysAndEscape) {
  // Keys are expected in byte order, not alphabetically without case: "@" (0x40) comes before "A"
  // (0x41), and both before the lower-case letters.
  nlohmann::json record = {
      {"zeta", 1},
      {"Alpha", {{"b", true}, {"a", nullptr}}},
      {"list", {1, "x<y", 2.5}},
      {"@at", "&"},
  };
  std::string out;
  AppendJSON(record, &out);
  EXPECT_EQ(out,
            R"({"@at":"\u0026","Alpha":{"a":null,"b":true},"list":[1,"x\u003cy",2.5],"zeta":1})");

  std::string bytes;
  // Binary values become padded base64: the first three bytes give aGkh, and the single byte 0xff
  // left over gives /w==.
  AppendJSON(nlohmann::json::binary({'h', 'i', '!', 0xff}), &bytes);
  EXPECT_EQ(bytes, R"("aGkh/w==")");
}

TEST(JSONTimestampTest, SixTruncatedDigitsAndZoneOffset) {
  // The offset changes only how the instant is shown: 1700000000 is 22:13:20 in UTC, and with
  // 19800 seconds (+05:30) it reads 03:43:20 on the next day.
  const auto at = [](int64_t unix, int32_t nanos, int32_t offset, bool utc) {
    common::Time t = common::Time::FromUnix(unix, nanos);
    t.offset_seconds = offset;
    t.utc = utc;
    return t;
  };
  // Digits past the microsecond are cut, never rounded: 999999999 ns stays .999999 instead of
  // carrying into the next second. A zero offset prints Z even when utc is false.
  const struct {
    common::Time time;
    std::string expected;
  } cases[] = {
      {at(0, 0, 0, true), "1970-01-01T00:00:00.000000Z"},
      {at(1700000000, 123456789, 0, true), "2023-11-14T22:13:20.123456Z"},
      {at(1700000000, 999999999, 0, false), "2023-11-14T22:13:20.999999Z"},
      {at(1700000000, 1000, 19800, false), "2023-11-15T03:43:20.000001+05:30"},
      {at(1700000000, 0, -18000, false), "2023-11-14T17:13:20.000000-05:00"},
      {at(1700000000, 500, -12600, false), "2023-11-14T18:43:20.000000-03:30"},
      {at(951782400, 0, 3600, false), "2000-02-29T01:00:00.000000+01:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatJSONTimestamp(c.time), c.expected);
}

// The three forms a log line or a stored record shows a time in, side by
// side for the same instants: any change to one of them shows here.
TEST(LogTimestampsTest, EachFormOfTheSameInstants) {
  const auto at = [](int64_t unix, int32_t nanos, int32_t offset, bool utc) {
    common::Time t = common::Time::FromUnix(unix, nanos);
    t.offset_seconds = offset;
    t.utc = utc;
    return t;
  };
  // For 120000000 ns the forms show .12, .120000 and .120: only the RFC 3339 one drops trailing
  // zeros, and the text one writes its offset without a colon. An offset of -1800 must keep its
  // minus although its hour part is zero, and -1 ns falls in the last second of 1969.
  const struct {
    common::Time time;
    std::string rfc3339, json, text;
  } cases[] = {
      {at(0, 0, 0, true), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000000Z",
       "1970-01-01T00:00:00.000Z"},
      {common::Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000000Z",
       "0001-01-01T00:00:00.000Z"},
      {common::Time::FromUnixNanos(-1), "1969-12-31T23:59:59.999999999Z",
       "1969-12-31T23:59:59.999999Z", "1969-12-31T23:59:59.999Z"},
      {at(1700000000, 123456789, 0, true), "2023-11-14T22:13:20.123456789Z",
       "2023-11-14T22:13:20.123456Z", "2023-11-14T22:13:20.123Z"},
      {at(1700000000, 999999999, 0, false), "2023-11-14T22:13:20.999999999Z",
       "2023-11-14T22:13:20.999999Z", "2023-11-14T22:13:20.999Z"},
      {at(1700000000, 1000, 19800, false), "2023-11-15T03:43:20.000001+05:30",
       "2023-11-15T03:43:20.000001+05:30", "2023-11-15T03:43:20.000+0530"},
      {at(1700000000, 0, -18000, false), "2023-11-14T17:13:20-05:00",
       "2023-11-14T17:13:20.000000-05:00", "2023-11-14T17:13:20.000-0500"},
      {at(1700000000, 120000000, -12600, false), "2023-11-14T18:43:20.12-03:30",
       "2023-11-14T18:43:20.120000-03:30", "2023-11-14T18:43:20.120-0330"},
      {at(1700000000, 100, -1800, false), "2023-11-14T21:43:20.0000001-00:30",
       "2023-11-14T21:43:20.000000-00:30", "2023-11-14T21:43:20.000-0030"},
      {at(951782400, 5000000, 3600, false), "2000-02-29T01:00:00.005+01:00",
       "2000-02-29T01:00:00.005000+01:00", "2000-02-29T01:00:00.005+0100"},
      {at(253402300799, 10, 0, true), "9999-12-31T23:59:59.00000001Z",
       "9999-12-31T23:59:59.000000Z", "9999-12-31T23:59:59.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::FormatRFC3339Nano(c.time), c.rfc3339);
    EXPECT_EQ(FormatJSONTimestamp(c.time), c.json);
    EXPECT_EQ(FormatTextTimestamp(c.time), c.text);
  }
}

}  // namespace
}  // namespace logging
