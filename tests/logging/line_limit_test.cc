// Lines never exceed kMaxLineBytes: long values are shortened with a marker,
// and too many fields are left out and counted.

#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "logging/json.h"
#include "logging/json_value.h"
#include "logging/logger.h"

namespace logging {
namespace {

// Oversized entries go through a logger into a StringOutput, and the resulting line must stay
// within kMaxLineBytes, parse as JSON and account for what it lost. ParseCut splits a shortened
// value into its kept prefix and the count in its marker, so a test can compare the prefix with
// the input and add up the sizes. OnlyLine swaps in an empty output after reading, so it must
// follow exactly one entry, and the next entry needs a new logger. The last test skips the logger
// and gives BuildJSONLine much smaller limits.
struct Cut {
  std::string kept;
  size_t removed = 0;
};

// The kept prefix and the removed count of a shortened value; nullopt when
// the value does not end with a marker.
std::optional<Cut> ParseCut(const std::string& value) {
  static const std::string kHead = "...[truncated ", kTail = " bytes]";
  // The size test comes first because the subtraction after it would wrap for a value shorter than
  // the tail.
  if (value.size() < kTail.size() ||
      value.compare(value.size() - kTail.size(), kTail.size(), kTail) != 0) {
    return std::nullopt;
  }
  // Searching from the end finds the real marker even if the text before it contains similar
  // words. For "abc...[truncated 12 bytes]" the head is at 3, so kept is "abc" and removed is 12.
  const size_t head = value.rfind(kHead);
  if (head == std::string::npos) return std::nullopt;
  const size_t digits_at = head + kHead.size();
  const std::string digits = value.substr(digits_at, value.size() - kTail.size() - digits_at);
  // std::stoul throws on text without digits and accepts trailing junk, so both are ruled out
  // before the call.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return Cut{value.substr(0, head), std::stoul(digits)};
}

// With its default error handler, dump() throws on a string that is not valid UTF-8, which makes
// it usable as a validator.
bool ValidUtf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

class LineLimitTest : public ::testing::Test {
 protected:
  // Binds to the output held in out_ at this moment, so it has to be called again after out_ is
  // replaced.
  LoggerPtr Logger() {
    LoggerOptions o;
    o.output = out_;
    o.level = Level::Trace;
    o.JSONFormat = true;
    o.Name = "lxc";
    return New(o);
  }
  // The one line written, checked against the limit, parsed.
  nlohmann::json OnlyLine() {
    const std::string contents = out_->Contents();
    // EXPECT is used here because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_LE(contents.size(), kMaxLineBytes);
    EXPECT_EQ(std::count(contents.begin(), contents.end(), '\n'), 1);
    EXPECT_EQ(contents.back(), '\n');
    // The size is saved before the output is replaced, since tests check afterwards how full the
    // line was.
    last_size_ = contents.size();
    out_ = std::make_shared<StringOutput>();
    return nlohmann::json::parse(contents);
  }
  // The timestamp pattern requires all six fraction digits and a complete zone, so a timestamp cut
  // short to save bytes would fail.
  static void ExpectReservedWhole(const nlohmann::json& j) {
    EXPECT_EQ(j["@level"], "info");
    EXPECT_TRUE(
        std::regex_match(j["@timestamp"].get<std::string>(),
                         std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d\d:\d\d))")));
  }

  std::shared_ptr<StringOutput> out_ = std::make_shared<StringOutput>();
  size_t last_size_ = 0;
};

TEST_F(LineLimitTest, LongValueIsShortenedWithAMarker) {
  std::string value;
  // Counting numbers give text without a short repeating pattern, so the prefix comparison below
  // would notice a piece taken from the wrong place.
  for (size_t i = 0; value.size() < 200 * 1024; ++i) value += std::to_string(i) + ",";
  Logger()->Info("starting lxc task", {"driver_cfg", value, "task_id", "t-1"});
  const auto j = OnlyLine();
  ExpectReservedWhole(j);
  EXPECT_EQ(j["@message"], "starting lxc task");
  EXPECT_EQ(j["@module"], "lxc");
  EXPECT_EQ(j["task_id"], "t-1");
  const auto cut = ParseCut(j["driver_cfg"]);
  ASSERT_TRUE(cut);
  EXPECT_EQ(value.substr(0, cut->kept.size()), cut->kept);
  // No byte is lost from the account: what was kept plus the count in the marker must equal the
  // input size.
  EXPECT_EQ(cut->kept.size() + cut->removed, value.size());
  // The line is filled, not cut far below the limit.
  EXPECT_GT(last_size_, kMaxLineBytes - 64);
}

TEST_F(LineLimitTest, EscapedCharactersAreNeverSplit) {
  const std::string value(70000, '<');  // 6 bytes each once escaped
  Logger()->Info("m", {"v", value});
  const auto j = OnlyLine();
  ExpectReservedWhole(j);
  const auto cut = ParseCut(j["v"]);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->kept, std::string(cut->kept.size(), '<'));
  EXPECT_EQ(cut->kept.size() + cut->removed, value.size());
  // Allows 200 bytes for the other fields and the marker, and divides the rest by the 6 bytes each
  // '<' takes on the line.
  EXPECT_GT(cut->kept.size(), (kMaxLineBytes - 200) / 6);
}

TEST_F(LineLimitTest, MultiByteCharactersAroundTheCut) {
  // The characters are 2, 3, 4 and 3 bytes long. The last one is U+2028, which is written as a
  // six-byte escape, so its size on the line differs from its raw size.
  const std::string characters[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe2\x80\xa8"};
  for (const auto& ch : characters) {
    // Shift the cut through every position inside a character.
    for (size_t shift = 0; shift < 4; ++shift) {
      std::string value(shift, 'a');
      while (value.size() < 100000) value += ch;
      Logger()->Info("m", {"v", value});
      const auto j = OnlyLine();
      const auto cut = ParseCut(j["v"]);
      ASSERT_TRUE(cut);
      EXPECT_TRUE(ValidUtf8(cut->kept));
      EXPECT_EQ(value.substr(0, cut->kept.size()), cut->kept);
      // The prefix holds shift single bytes followed by whole characters. With shift 1 and a
      // two-byte character, a kept size of 7 passes (6 % 2 is 0) and 8 would mean half a
      // character.
      EXPECT_EQ((cut->kept.size() - shift) % ch.size(), 0u) << "split character";
      EXPECT_EQ(cut->kept.size() + cut->removed, value.size());
    }
  }
}

TEST_F(LineLimitTest, LongestValuesShareACommonCap) {
  const std::string big(150000, 'b'), medium(60000, 'm'), small(5000, 's');
  Logger()->Info("m", {"big", big, "medium", medium, "small", small, "tiny", "t"});
  const auto j = OnlyLine();
  // Values below the common cap are untouched: only the two longest give up bytes, even though big
  // is much longer than medium.
  EXPECT_EQ(j["small"], small);
  EXPECT_EQ(j["tiny"], "t");
  const std::string b = j["big"], m = j["medium"];
  ASSERT_TRUE(ParseCut(b));
  // Subtracting the smaller size from the larger keeps the unsigned difference from wrapping.
  ASSERT_TRUE(ParseCut(m));
  // Both capped at the same size (their markers may differ by a digit).
  EXPECT_LE(b.size() > m.size() ? b.size() - m.size() : m.size() - b.size(), 2u);
}

TEST_F(LineLimitTest, MessageIsCutOnlyWhenNothingElseFits) {
  // The pair can give up its bytes: the message stays whole.
  const std::string message(40000, 'M');
  // Message and value are equally long here, so a choice by length alone could cut either one. The
  // value must be the one that yields.
  Logger()->Info(message, {"v", std::string(40000, 'v')});
  auto j = OnlyLine();
  EXPECT_EQ(j["@message"], message);
  EXPECT_TRUE(ParseCut(j["v"]));

  // A message longer than the line: it is cut, the short pairs are not.
  const std::string huge(200000, 'H');
  Logger()->Info(huge, {"error", common::Errorf("short cause"), "path", "/var/lib/lxc"});
  j = OnlyLine();
  ExpectReservedWhole(j);
  EXPECT_EQ(j["error"], "short cause");
  EXPECT_EQ(j["path"], "/var/lib/lxc");
  EXPECT_EQ(j["@module"], "lxc");
  const auto cut = ParseCut(j["@message"]);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->kept.size() + cut->removed, huge.size());
}

TEST_F(LineLimitTest, TooManyFieldsAreLeftOutAndCounted) {
  Pairs pairs;
  for (int i = 0; i < 6000; ++i) {
    // Zero padding to five digits makes byte order equal numeric order, which the loop below
    // relies on to tell kept keys from dropped ones.
    pairs.emplace_back(common::StringPrintf("key%05d", i));
    pairs.emplace_back(common::StringPrintf("value number %d", i));
  }
  Logger()->Info("m", pairs);
  const auto j = OnlyLine();
  ExpectReservedWhole(j);
  EXPECT_EQ(j["@message"], "m");
  ASSERT_TRUE(j.contains("truncated_fields"));
  const int dropped = j["truncated_fields"];
  int kept = 0;
  for (int i = 0; i < 6000; ++i) {
    const std::string key = common::StringPrintf("key%05d", i);
    // With 1000 fields dropped, key00000 to key04999 must be present and key05000 onwards absent.
    if (i < 6000 - dropped) {
      // The first fields in key order are the ones kept.
      ASSERT_TRUE(j.contains(key)) << key;
      ++kept;
    } else {
      EXPECT_FALSE(j.contains(key)) << key;
    }
  }
  EXPECT_GT(kept, 0);
  EXPECT_EQ(kept + dropped, 6000);
  // A field such as "key05999":"value number 5999" takes 31 bytes with its comma, so a gap of 200
  // or more would mean fields were dropped that still had room.
  EXPECT_GT(last_size_, kMaxLineBytes - 200);
}

TEST_F(LineLimitTest, LongNonStringValuesBecomeShortenedText) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 30000; ++i) list.push_back(i);
  Logger()->Info("m", {"list", list});
  const auto j = OnlyLine();
  // The conversion to std::string throws unless the list has been turned into a string.
  const auto cut = ParseCut(j["list"]);
  ASSERT_TRUE(cut);
  // The kept text is a prefix of the compact dump, so it normally ends mid-list without a closing
  // bracket.
  EXPECT_EQ(cut->kept, list.dump().substr(0, cut->kept.size()));
}

// Random strings that stress escaping: plain text, characters that escape
// to six bytes, multi-byte characters, invalid bytes and control bytes.
std::string RandomText(std::mt19937_64& rng, size_t length) {
  // The last three pieces are not valid UTF-8 by themselves, but neighbours can join: E2 82
  // followed by 80 forms a valid character.
  static const std::string pieces[] = {"a",
                                       "Z",
                                       " ",
                                       "<",
                                       ">",
                                       "&",
                                       "\"",
                                       "\\",
                                       "\n",
                                       "\t",
                                       "\x01",
                                       "\xc3\xa9",
                                       "\xe2\x82\xac",
                                       "\xf0\x9f\x98\x80",
                                       "\xe2\x80\xa8",
                                       "\xff",
                                       "\x80",
                                       "\xe2\x82"};
  std::string s;
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  // Mostly runs of one piece, so long stretches of one escape kind occur.
  while (s.size() < length) {
    const std::string& p = pieces[pick(rng)];
    // The length is tested before each piece is added, so the result can exceed it by up to three
    // bytes when a four-byte piece comes last. A length of 0 gives an empty string.
    const size_t run = std::uniform_int_distribution<size_t>(1, 64)(rng);
    for (size_t i = 0; i < run && s.size() < length; ++i) s += p;
  }
  return s;
}

size_t RandomLength(std::mt19937_64& rng) {
  // Out of 20 draws, on average one is long, one medium and 18 at most 40 bytes, so most entries
  // fit and a steady share does not.
  switch (std::uniform_int_distribution<int>(0, 19)(rng)) {
    case 0:
      return std::uniform_int_distribution<size_t>(20000, 150000)(rng);
    case 1:
      return std::uniform_int_distribution<size_t>(1000, 20000)(rng);
    default:
      return std::uniform_int_distribution<size_t>(0, 40)(rng);
  }
}

TEST_F(LineLimitTest, RandomEntriesAlwaysFitAndParse) {
  // The fixed seed repeats the same entries on a given standard library, so the entry number in a
  // failure message is enough to find the case again.
  std::mt19937_64 rng(20240611);
  int shortened = 0, left_out = 0;
  for (int entry = 0; entry < 3000; ++entry) {
    // Half of the entries have at most 8 fields. The others have up to 60, or up to 4000 on every
    // 50th entry, which is what forces fields to be left out.
    const int fields =
        std::uniform_int_distribution<int>(0, 1)(rng) == 0
            ? std::uniform_int_distribution<int>(0, 8)(rng)
            : std::uniform_int_distribution<int>(0, entry % 50 == 0 ? 4000 : 60)(rng);
    Pairs pairs;
    for (int f = 0; f < fields; ++f) {
      const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
      // One key in ten is "@level", which may replace the built-in value with any type, so the
      // checks below do not look at it. Other keys ask for 1 to 30 bytes and are therefore not
      // empty.
      pairs.emplace_back(kind == 9 ? std::string("@level")
                                   : RandomText(rng, 1 + RandomLength(rng) % 30));
      switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
        case 0:
          pairs.emplace_back(static_cast<int64_t>(rng()));
          break;
        case 1:
          pairs.emplace_back(nlohmann::json{{"k", RandomText(rng, RandomLength(rng))}});
          break;
        case 2:
          pairs.emplace_back(common::Error::Msg(RandomText(rng, RandomLength(rng))));
          break;
        default:
          pairs.emplace_back(RandomText(rng, RandomLength(rng)));
      }
    }
    Logger()->Info(RandomText(rng, RandomLength(rng)), pairs);
    const std::string contents = out_->Contents();
    out_ = std::make_shared<StringOutput>();
    ASSERT_LE(contents.size(), kMaxLineBytes) << "entry " << entry;
    ASSERT_EQ(std::count(contents.begin(), contents.end(), '\n'), 1) << "entry " << entry;
    nlohmann::json j;
    ASSERT_NO_THROW(j = nlohmann::json::parse(contents)) << "entry " << entry;
    ASSERT_TRUE(j.is_object());
    EXPECT_TRUE(j["@timestamp"].is_string());
    EXPECT_TRUE(j["@message"].is_string());
    // Searching the raw line is reliable because no random piece contains a dot or a bracket, so
    // the marker cannot come from the input.
    if (contents.find("...[truncated ") != std::string::npos) ++shortened;
    if (j.contains("truncated_fields")) ++left_out;
  }
  // Both ways of making a line fit were exercised.
  EXPECT_GT(shortened, 100);
  EXPECT_GT(left_out, 0);
}

TEST(BuildJSONLineTest, RandomFieldsUnderSmallLimits) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::vector<LineField> fields;
    const auto add = [&](std::string key, std::string raw) {
      LineField f;
      f.key = key;
      f.rank = RankOfKey(key);
      // The escaped form is built from raw before raw is moved away. Swapping the two steps would
      // escape a moved-from string.
      AppendJSONString(raw, &f.value);
      f.raw = std::move(raw);
      f.is_string = true;
      fields.push_back(std::move(f));
    };
    add("@level", "info");
    add("@timestamp", "2024-06-11T10:00:00.000000Z");
    add("@message", RandomText(rng, std::uniform_int_distribution<size_t>(0, 400)(rng)));
    const int n = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int i = 0; i < n; ++i) {
      add("k" + std::to_string(i),
          RandomText(rng, std::uniform_int_distribution<size_t>(0, 300)(rng)));
    }
    const size_t limit = std::uniform_int_distribution<size_t>(200, 3000)(rng);
    // SIZE_MAX switches the limit off and gives the full line as a baseline. A line that already
    // fits must come back identical to it.
    const std::string whole = BuildJSONLine(fields, SIZE_MAX);
    const std::string line = BuildJSONLine(fields, limit);
    if (whole.size() <= limit) {
      ASSERT_EQ(line, whole);
      continue;
    }
    ASSERT_LE(line.size(), limit) << "round " << round;
    nlohmann::json j;
    ASSERT_NO_THROW(j = nlohmann::json::parse(line)) << line;
    EXPECT_EQ(j["@level"], "info");
    EXPECT_EQ(j["@timestamp"], "2024-06-11T10:00:00.000000Z");
    // Every value is whole or a prefix of the original plus its marker.
    for (const auto& f : fields) {
      // A field may be missing because it was left out to save space, which is allowed here.
      if (!j.contains(f.key)) continue;
      const std::string got = j[f.key];
      // The comparison uses the decoded value rather than raw, since escaping has already replaced
      // invalid bytes with U+FFFD.
      const auto original = nlohmann::json::parse(f.value).get<std::string>();
      if (got == original) continue;
      const auto cut = ParseCut(got);
      ASSERT_TRUE(cut) << f.key << ": " << got;
      EXPECT_EQ(original.substr(0, cut->kept.size()), cut->kept);
    }
  }
}

}  // namespace
}  // namespace logging
