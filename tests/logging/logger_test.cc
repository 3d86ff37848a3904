// Entries written by the logger: the JSON and text forms, pair rules, the
// logger family, levels, time zones, the line-logger adapter, concurrency.

#include "logging/logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "logging/json_value.h"
#include "logging/stdlog.h"

namespace logging {
namespace {

// Replaces the timestamp value, which is the only part that changes between
// runs, so whole lines can be compared.
std::string MaskTimestamp(const std::string& line) {
  // The value pattern stops at the next quote. A message with similar text is not touched, because
  // its own quotes are written with a backslash and do not match.
  static const std::regex kTimestamp(R"("@timestamp":"[^"]*")");
  return std::regex_replace(line, kTimestamp, R"("@timestamp":"TS")");
}

class LoggerTest : public ::testing::Test {
 protected:
  // The level defaults to Trace so that filtering does not hide entries from tests about content.
  // Each call creates a new root, so a level set on one does not reach another, while the output
  // is shared.
  LoggerPtr JSONLogger(Level level = Level::Trace, std::string name = "") {
    LoggerOptions o;
    o.Name = std::move(name);
    o.level = level;
    o.output = out_;
    o.JSONFormat = true;
    return New(o);
  }
  std::vector<std::string> Lines() const { return out_->Lines(); }
  std::string OnlyLine() const {
    auto lines = Lines();
    EXPECT_EQ(lines.size(), 1u);
    // A missing line is reported by the EXPECT above. Returning an empty string then avoids
    // indexing an empty vector.
    return lines.empty() ? "" : MaskTimestamp(lines[0]);
  }
  std::vector<nlohmann::json> Parsed() const {
    std::vector<nlohmann::json> out;
    // parse throws on malformed text, so a broken line fails the test even if no field is checked.
    for (const auto& l : Lines()) out.push_back(nlohmann::json::parse(l));
    return out;
  }

  // Loops that compare one entry per row replace this before they create the logger, because a
  // logger writes to the output it was given.
  std::shared_ptr<StringOutput> out_ = std::make_shared<StringOutput>();
};

struct EntryCase {
  std::string name;
  Level level;
  std::string message;
  Pairs pairs;
  std::string expected;  // with the timestamp masked
};

TEST_F(LoggerTest, JSONEntries) {
  // 120000000 ns is 0.12 s, and the row using it expects .12 without trailing zeros, unlike
  // "@timestamp" with its fixed six digits.
  const common::Time when = common::Time::FromUnix(1700000000, 120000000);
  const EntryCase cases[] = {
      {"keys in byte order",
       Level::Debug,
       "plugin address",
       {"network", "unix", "address", "/run/p.sock"},
       R"({"@level":"debug","@message":"plugin address","@timestamp":"TS","address":"/run/p.sock","network":"unix"})"},
      {"error value becomes its message",
       Level::Error,
       "failed",
       {"error", common::Errorf("unable to create container: %s", "no <space>")},
       R"({"@level":"error","@message":"failed","@timestamp":"TS","error":"unable to create container: no \u003cspace\u003e"})"},
      {"success error is null",
       Level::Info,
       "m",
       {"error", common::Error()},
       R"({"@level":"info","@message":"m","@timestamp":"TS","error":null})"},
      {"unpaired key gets <unknown>",
       Level::Info,
       "m",
       {"lonely"},
       R"({"@level":"info","@message":"m","@timestamp":"TS","lonely":"\u003cunknown\u003e"})"},
      {"non-string key skipped, others kept",
       Level::Info,
       "m",
       {"a", 1, 42, "x", "b", 2},
       R"({"@level":"info","@message":"m","@timestamp":"TS","a":1,"b":2})"},
      {"@level overridden by a pair",
       Level::Info,
       "m",
       {"@level", "custom"},
       R"({"@level":"custom","@message":"m","@timestamp":"TS"})"},
      {"@message overridden by a pair",
       Level::Info,
       "m",
       {"@message", 7},
       R"({"@level":"info","@message":7,"@timestamp":"TS"})"},
      {"trailing stack trace",
       Level::Error,
       "boom",
       {"a", 1, CapturedStacktrace{"main()\n\tfile.cc:10\n"}},
       R"({"@level":"error","@message":"boom","@timestamp":"TS","a":1,"stacktrace":"main()\n\tfile.cc:10\n"})"},
      {"paired stack trace is a plain value",
       Level::Error,
       "boom",
       {"trace", CapturedStacktrace{"t"}},
       R"({"@level":"error","@message":"boom","@timestamp":"TS","trace":"t"})"},
      {"later pair wins",
       Level::Info,
       "m",
       {"k", 1, "k", "two"},
       R"({"@level":"info","@message":"m","@timestamp":"TS","k":"two"})"},
      {"format",
       Level::Info,
       "m",
       {"line", Fmt("%s:%04d", "a", 7)},
       R"({"@level":"info","@message":"m","@timestamp":"TS","line":"a:0007"})"},
      {"scalars",
       Level::Info,
       "m",
       {"n", nullptr, "t", true, "f", false, "i", -3, "u", uint64_t{18446744073709551615u}, "d",
        0.25},
       R"({"@level":"info","@message":"m","@timestamp":"TS","d":0.25,"f":false,"i":-3,"n":null,"t":true,"u":18446744073709551615})"},
      {"records and lists",
       Level::Info,
       "m",
       {"cfg", nlohmann::json{{"volumes", {"/a", "/b"}}, {"enabled", true}}},
       R"({"@level":"info","@message":"m","@timestamp":"TS","cfg":{"enabled":true,"volumes":["/a","/b"]}})"},
      {"point in time",
       Level::Info,
       "m",
       {"at", when},
       R"({"@level":"info","@message":"m","@timestamp":"TS","at":"2023-11-14T22:13:20.12Z"})"},
      {"newlines escaped",
       Level::Warn,
       "two\nlines",
       {"v", "a\r\nb"},
       R"({"@level":"warn","@message":"two\nlines","@timestamp":"TS","v":"a\r\nb"})"},
      {"keys are escaped too and sort by their raw bytes",
       Level::Info,
       "m",
       {"<k>", 1},
       R"({"\u003ck\u003e":1,"@level":"info","@message":"m","@timestamp":"TS"})"},
      {"keys sorting before @",
       Level::Info,
       "m",
       {"0", 1, "!", 2},
       R"({"!":2,"0":1,"@level":"info","@message":"m","@timestamp":"TS"})"},
      {"level outside the table",
       static_cast<Level>(9),
       "m",
       {},
       R"({"@level":"all","@message":"m","@timestamp":"TS"})"},
  };
  for (const auto& c : cases) {
    out_ = std::make_shared<StringOutput>();
    JSONLogger()->Log(c.level, c.message, c.pairs);
    const std::string contents = out_->Contents();
    // Messages, values and stack traces with line breaks must still give one physical line, so the
    // only newline is the one that ends the entry.
    EXPECT_EQ(std::count(contents.begin(), contents.end(), '\n'), 1) << c.name;
    EXPECT_EQ(contents.back(), '\n') << c.name;
    EXPECT_EQ(OnlyLine(), c.expected) << c.name;
  }
}

TEST_F(LoggerTest, LevelFilteringAndQueries) {
  // Listed in ascending order, because the expected output is collected in this order and has to
  // match the order of the calls below.
  const Level all[] = {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error};
  for (const Level setting : all) {
    out_ = std::make_shared<StringOutput>();
    auto logger = JSONLogger(setting);
    logger->Trace("t");
    logger->Debug("d");
    logger->Info("i");
    logger->Warn("w");
    logger->Error("e");
    std::vector<std::string> levels;
    for (const auto& j : Parsed()) levels.push_back(j["@level"]);
    std::vector<std::string> expected;
    for (const Level l : all) {
      // Relies on the enum values rising from Trace to Error. For the setting Warn this collects
      // "warn" and "error".
      if (l >= setting) expected.emplace_back(LevelName(l));
    }
    EXPECT_EQ(levels, expected) << LevelName(setting);
    // Trace is the lowest of the five settings, so equality is enough here, while the other
    // queries compare with <=.
    EXPECT_EQ(logger->IsTrace(), setting == Level::Trace);
    EXPECT_EQ(logger->IsDebug(), setting <= Level::Debug);
    EXPECT_EQ(logger->IsInfo(), setting <= Level::Info);
    EXPECT_EQ(logger->IsWarn(), setting <= Level::Warn);
    EXPECT_TRUE(logger->IsError());
  }
}

TEST_F(LoggerTest, NoLevelMeansInfo) {
  // NoLevel has to act as Info, not as "let everything through": the Debug entry is dropped and
  // the Info entry kept.
  auto logger = JSONLogger(Level::NoLevel);
  logger->Debug("dropped");
  logger->Info("kept");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Parsed()[0]["@message"], "kept");
  EXPECT_FALSE(logger->IsDebug());
  EXPECT_TRUE(logger->IsInfo());
}

TEST_F(LoggerTest, NamesOfTheFamily) {
  auto root = JSONLogger();
  auto lxc = root->Named("lxc");
  auto a = root->Named("a");
  // Named joins names with a dot, ResetNamed discards the name built so far, and With keeps it, so
  // a name added after With still extends "a" to "a.x".
  const struct {
    LoggerPtr logger;
    const char* module;  // nullptr: no "@module"
  } cases[] = {
      {root, nullptr},
      {lxc, "lxc"},
      {a->Named("b"), "a.b"},
      {a->Named("b")->ResetNamed("c"), "c"},
      {a->With({"k", 1})->Named("x"), "a.x"},
  };
  for (const auto& c : cases) {
    // The whole family writes to one output, so each row is checked by the growth of the line
    // count and the last line.
    const size_t before = Lines().size();
    c.logger->Info("m");
    auto lines = Parsed();
    ASSERT_EQ(lines.size(), before + 1);
    const auto& j = lines.back();
    if (c.module == nullptr) {
      EXPECT_FALSE(j.contains("@module"));
    } else {
      EXPECT_EQ(j["@module"], c.module);
    }
  }
}

TEST_F(LoggerTest, WithAddsSortedPairsAndLaterValuesWin) {
  auto root = JSONLogger();
  // The first With has an even count, so it is accepted, but the pair whose key is 5 is dropped.
  // The second With replaces k with 2 and leaves zed alone.
  auto child = root->With({"zed", 1, "k", 1, 5, "non-string key"})->With({"k", 2, "alpha", "a"});
  child->Info("m", {"call", true});
  // A pair given in the call beats an implied pair with the same key, for this entry only.
  child->Info("m", {"zed", "call wins"});
  // With returns a new logger, so the root must not show any of the child's pairs.
  root->Info("parent unchanged");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      MaskTimestamp(lines[0]),
      R"({"@level":"info","@message":"m","@timestamp":"TS","alpha":"a","call":true,"k":2,"zed":1})");
  EXPECT_EQ(
      MaskTimestamp(lines[1]),
      R"({"@level":"info","@message":"m","@timestamp":"TS","alpha":"a","k":2,"zed":"call wins"})");
  EXPECT_EQ(MaskTimestamp(lines[2]),
            R"({"@level":"info","@message":"parent unchanged","@timestamp":"TS"})");
}

TEST_F(LoggerTest, WithPairsCountInTheOddRule) {
  // An entry's unpaired key follows the implied pairs.
  JSONLogger()->With({"a", 1})->Info("m", {"b"});
  // Together the items are a, 1, b: the implied pair is complete, so b is the one without a value.
  EXPECT_EQ(
      OnlyLine(),
      R"({"@level":"info","@message":"m","@timestamp":"TS","a":1,"b":"\u003cunknown\u003e"})");
}

TEST(LoggerDeathTest, WithOddPairsEndsTheProcess) {
  // This style starts the test program again for the child instead of only forking it, which
  // matters in a program where other tests start threads. The child runs this test from its
  // beginning up to the death statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LoggerOptions o;
  o.output = std::make_shared<StringOutput>();
  auto logger = New(o);
  // Three items leave b without a value. An entry tolerates that, but With ends the process with
  // this message. The pattern is a regular expression, so the parentheses are escaped.
  EXPECT_DEATH(logger->With({"a", 1, "b"}), "With\\(\\) call requires paired arguments");
}

TEST_F(LoggerTest, SetLevelIsSharedByTheWholeFamily) {
  auto root = JSONLogger(Level::Info);
  auto named = root->Named("lxc");
  auto with = named->With({"task_id", "t1"});
  auto sibling = root->ResetNamed("other");
  // The level is changed through a grandchild, and the root and a sibling made by ResetNamed must
  // see it, so the level cannot be copied when a logger is derived.
  with->SetLevel(Level::Error);
  for (const auto& l : {root, named, with, sibling}) {
    l->Info("silenced");
    l->Warn("silenced");
    EXPECT_FALSE(l->IsInfo());
  }
  EXPECT_TRUE(Lines().empty());
  // Lowering the level from another member must work as well, so the sharing runs in both
  // directions.
  sibling->SetLevel(Level::Trace);
  root->Trace("now written");
  with->Debug("and this");
  auto lines = Parsed();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["@message"], "now written");
  EXPECT_EQ(lines[1]["task_id"], "t1");
}

TEST_F(LoggerTest, CallerOnlyWithIncludeLocationAndAKnownPosition) {
  LoggerOptions o;
  o.output = out_;
  o.JSONFormat = true;
  o.IncludeLocation = true;
  auto with_location = New(o);
  // Has to stay directly above the Info call, because the expected line number is computed from
  // this position.
  const int line = __LINE__ + 1;
  with_location->Info("here");
  // A direct call to Log carries no source position, so "@caller" is omitted even with
  // IncludeLocation set.
  with_location->Log(Level::Info, "unknown position", {});
  JSONLogger()->Info("no location");
  auto lines = Parsed();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["@caller"], std::string(__FILE__) + ":" + std::to_string(line));
  EXPECT_FALSE(lines[1].contains("@caller"));
  EXPECT_FALSE(lines[2].contains("@caller"));
}

// Sets TZ for one test and restores it afterwards.
class ZoneTest : public LoggerTest {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    // The text is copied because the pointer from getenv may become invalid once setenv changes
    // the variable.
    if (had_tz_) saved_tz_ = tz;
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different things to the C library, so the flag decides
    // between restoring and unsetting.
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps its zone rules until they are read again. Without this call, later code
    // in the process could still use the last test zone.
    tzset();
  }
  // Uses the named zone, or the same rules written as a POSIX TZ string when
  // the zone database lacks it.
  static void UseZone(const char* zone) {
    // POSIX strings count offsets westward, so IST-5:30 lies east of UTC and prints as +05:30.
    // M3.2.0 and M11.1.0 mean the second Sunday in March and the first in November.
    static const std::map<std::string, std::string> kPosix = {
        {"UTC", "UTC0"},
        {"Asia/Kolkata", "IST-5:30"},
        {"America/New_York", "EST5EDT,M3.2.0,M11.1.0"},
        {"America/St_Johns", "NST3:30NDT,M3.2.0,M11.1.0"},
    };
    const std::string file = std::string("/usr/share/zoneinfo/") + zone;
    // A zone without an entry in the map counts as known, so at() below is reached only for names
    // the map contains and cannot throw.
    const bool known = access(file.c_str(), R_OK) == 0 || !kPosix.count(zone);
    setenv("TZ", known ? zone : kPosix.at(zone).c_str(), 1);
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string saved_tz_;
};

int64_t NowMicros() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Nanoseconds are truncated, as in the timestamp's six digits. Finer values here could make a
  // correct timestamp look earlier than the reading taken before it.
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

TEST_F(ZoneTest, TimestampUsesTheLocalZoneWithSixDigits) {
  // Groups 1 to 7 are the date, time and microseconds, 8 is the whole zone suffix, and 9 to 11 are
  // its sign, hours and minutes, which stay empty for Z.
  static const std::regex kLayout(
      R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{6})(Z|([+-])(\d\d):(\d\d))$)");
  const struct {
    const char* zone;
    std::set<std::string> suffixes;  // acceptable zone suffixes (DST may apply)
  } cases[] = {
      {"UTC", {"Z"}},
      {"Asia/Kolkata", {"+05:30"}},
      {"America/New_York", {"-05:00", "-04:00"}},
      {"America/St_Johns", {"-03:30", "-02:30"}},
  };
  for (const auto& c : cases) {
    UseZone(c.zone);
    out_ = std::make_shared<StringOutput>();
    // The clock is read on both sides of the call, so the timestamp must fall between the
    // readings, however slow the machine is.
    const int64_t before = NowMicros();
    JSONLogger()->Info("m");
    const int64_t after = NowMicros();
    const std::string ts = Parsed().at(0)["@timestamp"];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ts, m, kLayout)) << c.zone << ": " << ts;
    EXPECT_TRUE(c.suffixes.count(m[8].str())) << c.zone << ": " << ts;
    // Read the wall-clock fields back as an instant.
    struct tm tm = {};
    // struct tm counts years from 1900 and months from 0.
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    int64_t offset = 0;
    // Z leaves the hour and minute groups empty, and std::stoi would throw on them. For -03:30 the
    // result is (10800 + 1800) * -1 = -12600.
    if (m[8] != "Z") {
      offset = (std::stoi(m[10]) * 3600 + std::stoi(m[11]) * 60) * (m[9] == "-" ? -1 : 1);
    }
    // timegm reads the fields as UTC, so the offset is subtracted to reach the real instant:
    // 18:43:20 at -12600 becomes 22:13:20 UTC.
    const int64_t micros = (static_cast<int64_t>(timegm(&tm)) - offset) * 1000000 + std::stoi(m[7]);
    EXPECT_GE(micros, before) << c.zone << ": " << ts;
    EXPECT_LE(micros, after) << c.zone << ": " << ts;
    // And the offset is the zone's offset at that instant.
    const time_t secs = static_cast<time_t>(micros / 1000000);
    struct tm local;
    localtime_r(&secs, &local);
    // tm_gmtoff is in seconds east of UTC, the same sign convention as offset. Using the entry's
    // own instant picks the right side of a daylight saving change.
    EXPECT_EQ(offset, local.tm_gmtoff) << c.zone;
  }
}

TEST_F(ZoneTest, TextFormDefaultLayout) {
  const struct {
    const char* zone;
    // Spliced into a regular expression, which is why the plus sign is escaped. New York accepts
    // -0500 and -0400, as the test may run in either season.
    const char* suffix_pattern;
  } cases[] = {{"UTC", "Z"}, {"Asia/Kolkata", R"(\+0530)"}, {"America/New_York", R"(-0[45]00)"}};
  for (const auto& c : cases) {
    UseZone(c.zone);
    out_ = std::make_shared<StringOutput>();
    LoggerOptions o;
    o.output = out_;
    New(o)->Info("m");
    // The default text layout differs from the JSON one: three fraction digits instead of six, and
    // a zone offset without a colon.
    const std::regex layout(std::string(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})") +
                            c.suffix_pattern + R"( \[INFO \] m$)");
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_TRUE(std::regex_match(Lines()[0], layout)) << c.zone << ": " << Lines()[0];
  }
}

struct TextCase {
  std::string name;
  std::string logger_name;
  Level level;
  std::string message;
  Pairs pairs;
  std::string expected;  // everything after the time and its space
};

TEST_F(LoggerTest, TextEntries) {
  // Level tags are padded to five characters. White space in a value, including a line break,
  // brings quotes around it but no escaping, so a text entry may span several lines. A stack trace
  // is printed below the entry even when it was paired, and its key is then dropped, whereas the
  // JSON form keeps it as an ordinary value.
  const TextCase cases[] = {
      {"no pairs, no colon", "", Level::Info, "plain", {}, "[INFO ] plain\n"},
      {"name", "lxc", Level::Warn, "m", {}, "[WARN ] lxc: m\n"},
      {"pairs", "", Level::Debug, "m", {"a", 1, "b", "text"}, "[DEBUG] m: a=1 b=text\n"},
      {"quoted only with white space",
       "",
       Level::Trace,
       "m",
       {"s", "two words", "t", "tab\there", "n", "x\ny", "r", "c\rr", "q", "no\"escape"},
       "[TRACE] m: s=\"two words\" t=\"tab\there\" n=\"x\ny\" r=\"c\rr\" q=no\"escape\n"},
      {"values in their text form",
       "",
       Level::Error,
       "m",
       {"e", common::Errorf("bad"), "f", Fmt("%03d", 5), "b", true, "nil", nullptr, "d", 1.5, "big",
        1e7, "u", uint64_t{7}},
       "[ERROR] m: e=bad f=005 b=true nil=<nil> d=1.5 big=1e+07 u=7\n"},
      {"unknown level", "", static_cast<Level>(42), "m", {}, "[UNKN ] m\n"},
      {"unpaired key", "", Level::Info, "m", {"k"}, "[INFO ] m: k=<unknown>\n"},
      {"trailing stack trace after the line",
       "",
       Level::Error,
       "m",
       {"a", 1, CapturedStacktrace{"frame 1\nframe 2\n"}},
       "[ERROR] m: a=1\nframe 1\nframe 2\n"},
      {"only a stack trace",
       "",
       Level::Error,
       "m",
       {CapturedStacktrace{"frames\n"}},
       "[ERROR] m\nframes\n"},
      {"paired stack trace set aside",
       "",
       Level::Error,
       "m",
       {"st", CapturedStacktrace{"S\n"}, "a", 2},
       "[ERROR] m: a=2\nS\n"},
  };
  // Removes the first run of non-blank characters and one space. That is exactly the time, because
  // the default layout contains no space.
  static const std::regex kTime(R"(^\S+ )");
  for (const auto& c : cases) {
    out_ = std::make_shared<StringOutput>();
    LoggerOptions o;
    o.Name = c.logger_name;
    o.level = Level::Trace;
    o.output = out_;
    New(o)->Log(c.level, c.message, c.pairs);
    EXPECT_EQ(
        std::regex_replace(out_->Contents(), kTime, "", std::regex_constants::format_first_only),
        c.expected)
        << c.name;
  }
}

TEST_F(LoggerTest, TextFormLocationAndTimeFormat) {
  LoggerOptions o;
  o.output = out_;
  o.IncludeLocation = true;
  // A date-only format shows that TimeFormat replaces the whole default layout, including the
  // fraction and the zone.
  o.TimeFormat = "%Y/%m/%d";
  const int line = __LINE__ + 1;
  New(o)->Info("m");
  std::string file = __FILE__;
  const size_t last = file.rfind('/');
  // Looks for the slash before the last one, so /src/logging/a.cc shortens to logging/a.cc. If
  // there is no second slash, prev is npos and prev + 1 wraps to 0, which keeps the whole path.
  const size_t prev = file.rfind('/', last - 1);
  const std::string short_file = file.substr(prev + 1);
  const std::regex expected(R"(^\d{4}/\d\d/\d\d \[INFO \] )" + short_file + ":" +
                            std::to_string(line) + R"(: m$)");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_TRUE(std::regex_match(Lines()[0], expected)) << Lines()[0];
}

TEST_F(LoggerTest, StandardLoggerEntries) {
  const struct {
    std::string input;
    bool infer;
    std::string level;
    std::string message;
  } cases[] = {
      {"plain line\n", false, "info", "plain line"},
      {"[DEBUG] not inferred \t\n", false, "info", "[DEBUG] not inferred"},
      {"[DEBUG] d", true, "debug", "d"},
      {"[TRACE]   t  \n", true, "trace", "t"},
      {"[INFO]i", true, "info", "i"},
      {"[WARN] careful\n\n", true, "warn", "careful"},
      {"[ERROR] broke", true, "error", "broke"},
      {"[ERR] broke", true, "error", "broke"},
      {"  [ERROR] not leading", true, "info", "  [ERROR] not leading"},
      {"[warn] case matters", true, "info", "[warn] case matters"},
      {"no tag", true, "info", "no tag"},
  };
  for (const auto& c : cases) {
    out_ = std::make_shared<StringOutput>();
    StandardLogger std_logger(JSONLogger(), StandardLoggerOptions{c.infer});
    // Write reports the full input size although the tag and trailing blanks are not logged, so a
    // caller does not mistake trimming for a short write.
    EXPECT_EQ(std_logger.Write(c.input), c.input.size()) << c.input;
    auto lines = Parsed();
    ASSERT_EQ(lines.size(), 1u) << c.input;
    EXPECT_EQ(lines[0]["@level"], c.level) << c.input;
    EXPECT_EQ(lines[0]["@message"], c.message) << c.input;
  }
}

TEST_F(LoggerTest, StandardLoggerFollowsTheLevel) {
  StandardLogger std_logger(JSONLogger(Level::Warn), StandardLoggerOptions{true});
  // The level is inferred first and filtered second. At Warn this line is dropped as info, and the
  // next one passes as error.
  std_logger.Printf("[INFO] dropped %d", 1);
  std_logger.Printf("[ERROR] kept %d", 2);
  auto lines = Parsed();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["@message"], "kept 2");
}

TEST_F(LoggerTest, ConcurrentEntriesStayWhole) {
  constexpr int kThreads = 16;
  constexpr int kEntries = 400;
  auto root = JSONLogger();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads are running. The references
    // stay valid because the threads are joined before the function ends.
    threads.emplace_back([&, t] {
      auto logger = root->Named("t" + std::to_string(t))->With({"thread", t});
      for (int i = 0; i < kEntries; ++i) {
        // Some entries are long enough to be written in several pieces.
        const std::string payload(static_cast<size_t>((i % 7) * 1500), static_cast<char>('a' + t));
        // Payloads run from 0 to 9000 bytes and use one letter per thread, so text mixed in from
        // another entry would show. The quote field adds characters that need escaping.
        logger->Info("entry", {"seq", i, "payload", payload, "quote", "\"<&>\""});
      }
    });
  }
  // Joining first makes sure that all 16 * 400 = 6400 entries have been written before the output
  // is read.
  for (auto& th : threads) th.join();
  std::vector<int> next(kThreads, 0);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEntries));
  for (const auto& line : lines) {
    const auto j = nlohmann::json::parse(line);
    const int t = j["thread"];
    // The range is checked with ASSERT because t indexes next below.
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // Each thread's entries appear in its own order.
    EXPECT_EQ(j["seq"], next[static_cast<size_t>(t)]++);
    EXPECT_EQ(j["@module"], "t" + std::to_string(t));
    const std::string payload = j["payload"];
    EXPECT_EQ(payload, std::string(payload.size(), static_cast<char>('a' + t)));
  }
}

TEST(DiscardTest, DropsEverythingAndAnswersNoToLevels) {
  auto d = Discard();
  d->Error("nothing", {"a"});
  // A real logger ends the process on this unpaired key, but the discarding one must accept it,
  // and so must the loggers derived from it.
  d->With({"a"})->Named("x")->Info("still nothing");
  EXPECT_FALSE(d->IsError());
  EXPECT_FALSE(d->Named("n")->IsTrace());
}

}  // namespace
}  // namespace logging
