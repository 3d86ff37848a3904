/*
 * Pins down when a line of log text counts as a structured entry and what becomes of one that does
 * not. The timestamp layout is tested alone first, then as one of the conditions ParseLogLine
 * applies beside valid JSON and string-typed fields. A line that fails a condition still comes
 * back as a LogLine, with structured false and a reason, and FormatLogLine then gives its raw text
 * unchanged.
 */
#include "testhost/log_line.h"

#include <gtest/gtest.h>

namespace testhost {
namespace {

TEST(IsLogTimestampTest, Layouts) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"2024-05-06T07:08:09.123456Z", true},
      {"2024-05-06T07:08:09.123456+02:00", true},
      {"2024-05-06T07:08:09.123456-07:30", true},
      {"2024-05-06T07:08:09.12345Z", false},       // five digits
      {"2024-05-06T07:08:09.1234567Z", false},     // seven digits
      {"2024-05-06T07:08:09Z", false},             // none
      {"2024-05-06 07:08:09.123456Z", false},      // no T
      {"2024-05-06T07:08:09.123456+0200", false},  // offset without colon
      {"2024-05-06T07:08:09.123456", false},       // no zone
      {"2024-05-06T07:08:09.123456Zx", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLogTimestamp(c.text), c.ok) << c.text;
}

TEST(ParseLogLineTest, StructuredEntry) {
  LogLine l =
      ParseLogLine(R"({"@level":"debug","@message":"plugin address","@module":"lxc",)"
                   R"("@timestamp":"2024-05-06T07:08:09.123456Z","address":"/tmp/p","count":3})");
  ASSERT_TRUE(l.structured) << l.plain_reason;
  EXPECT_EQ(l.level, "debug");
  EXPECT_EQ(l.message, "plugin address");
  EXPECT_EQ(l.module, "lxc");
  EXPECT_TRUE(l.KnownLevel());
  EXPECT_EQ(l.Field("address"), "/tmp/p");
  // Extra fields are read as text: the JSON number 3 becomes "3", and a key that is absent gives
  // an empty string.
  EXPECT_EQ(l.Field("count"), "3");
  EXPECT_EQ(l.Field("missing"), "");
  EXPECT_EQ(FormatLogLine(l), "[debug] lxc: plugin address address=/tmp/p count=3");
}

TEST(ParseLogLineTest, PlainLines) {
  // No closing brace here, so rows add "}" themselves; the truncated row leaves it out to break
  // the JSON.
  const std::string ts = R"("@timestamp":"2024-05-06T07:08:09.123456Z")";
  struct Case {
    std::string raw;
    const char* reason;
  } cases[] = {
      {"This binary is a plugin. These are not meant to be executed directly.",
       "not a JSON object"},
      {R"(["@level"])", "not a JSON object"},
      {R"({"@level":"info","@message":"m",)" + ts, "not"},  // truncated JSON
      {R"({"@message":"m",)" + ts + "}", "@level is not a string"},
      {R"({"@level":5,"@message":"m",)" + ts + "}", "@level is not a string"},
      {R"({"@level":"info","@message":null,)" + ts + "}", "@message is not a string"},
      {R"({"@level":"info","@message":"m","@timestamp":"2024-05-06T07:08:09.123Z"})",
       "@timestamp has the wrong layout"},
      {R"({"@level":"info","@message":"m","@timestamp":1})", "@timestamp is not a string"},
  };
  for (const Case& c : cases) {
    LogLine l = ParseLogLine(c.raw);
    EXPECT_FALSE(l.structured) << c.raw;
    EXPECT_NE(l.plain_reason.find(c.reason), std::string::npos) << c.raw << ": " << l.plain_reason;
    EXPECT_EQ(FormatLogLine(l), c.raw);
  }
}

TEST(ParseLogLineTest, LineLimitIncludesTheNewline) {
  // Pads the message until the whole line has exactly size bytes. A size below head plus tail
  // would wrap the unsigned subtraction.
  auto entry_of_size = [](size_t size) {
    std::string head = R"({"@level":"info","@message":")";
    std::string tail = R"(","@timestamp":"2024-05-06T07:08:09.123456Z"})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  // The text passed in has no newline, so kMaxLogLineBytes - 1 bytes just fit and one more does
  // not.
  EXPECT_TRUE(ParseLogLine(entry_of_size(kMaxLogLineBytes - 1)).structured);
  EXPECT_FALSE(ParseLogLine(entry_of_size(kMaxLogLineBytes)).structured);
}

TEST(ParseLogLineTest, UnknownLevelIsStructuredButNotShown) {
  LogLine l =
      ParseLogLine(R"({"@level":"all","@message":"m","@timestamp":"2024-05-06T07:08:09.123456Z"})");
  // An unlisted level does not turn the line plain, so callers need KnownLevel as well as
  // structured.
  EXPECT_TRUE(l.structured);
  EXPECT_FALSE(l.KnownLevel());
}

}  // namespace
}  // namespace testhost
