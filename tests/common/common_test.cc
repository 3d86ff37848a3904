#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "common/channel.h"
#include "common/context.h"
#include "common/error.h"
#include "common/path.h"
#include "common/time.h"

namespace common {
namespace {

using namespace std::chrono_literals;

// Wrapping a success has to stay a success, so a caller can wrap a result without testing it
// first. The recoverable mark is an optional bool, hence the check that it is present before its
// value is read.
TEST(ErrorTest, WrapKeepsTheCauseAndSuccessStaysSuccess) {
  EXPECT_TRUE(Wrap("ctx", Error()).ok());
  Error e = Wrap("unable to create container", Error::Msg("boom"));
  EXPECT_EQ(e.message(), "unable to create container: boom");
  Error r = Wrap("x", Error::Recoverable("y", true));
  ASSERT_TRUE(r.recoverable().has_value());
  EXPECT_TRUE(*r.recoverable());
}

TEST(QuoteTest, EscapesLikeGo) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"web", "\"web\""},         {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"x\ny\t", "\"x\\ny\\t\""}, {std::string("\x01", 1), "\"\\x01\""},
      {"\xff", "\"\\xff\""},      {"h\xc3\xa9", "\"h\xc3\xa9\""},
      {"\x7f", "\"\\x7f\""},      {"\xe2\x80\xa8", "\"\\u2028\""},
      {" 2", "\" 2\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(PathTest, CleanPathResolvesElementsLexically) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"a//b///c", "a/b/c"},
      {"//a//b//", "/a/b"},
      {"a/./b/.", "a/b"},
      {"./a/./", "a"},
      {"a/b/..", "a"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a/../..", "../.."},
      {"../../x", "../../x"},
      {"..", ".."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../../b", "/b"},
      {"/srv/data/../../etc/passwd", "/etc/passwd"},
      {"a/.../b", "a/.../b"},
      {"a/..b/c", "a/..b/c"},
      {"/.hidden/./x", "/.hidden/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.out) << '"' << c.in << '"';
    // A cleaned path is its own clean form.
    EXPECT_EQ(CleanPath(c.out), c.out) << '"' << c.in << '"';
  }
}

TEST(PathTest, JoinPathSkipsEmptyElementsAndCleans) {
  const struct {
    std::initializer_list<std::string_view> elements;
    const char* out;
  } cases[] = {
      {{}, ""},
      {{"", ""}, ""},
      {{"", "b"}, "b"},
      {{"a", ""}, "a"},
      {{"a", "b"}, "a/b"},
      {{"/tmp/", "plugin1"}, "/tmp/plugin1"},
      {{"/alloc", "web", "local"}, "/alloc/web/local"},
      {{"/alloc", "", "local"}, "/alloc/local"},
      {{"/task", "../etc"}, "/etc"},
      {{"/task", "/abs"}, "/task/abs"},
      {{"a", ".."}, "."},
      {{".", "."}, "."},
      {{"", "/"}, "/"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (std::string_view e : c.elements) shown.append("\"").append(e).append("\" ");
    EXPECT_EQ(JoinPath(c.elements), c.out) << shown;
  }
}

TEST(PathTest, ControlCharactersAreTheC0BytesAndDel) {
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    const bool control = b < 0x20 || b == 0x7f;
    EXPECT_EQ(HasControlCharacter(one), control) << b;
    EXPECT_EQ(HasControlCharacter("name" + one + "tail"), control) << b;
  }
  EXPECT_FALSE(HasControlCharacter(""));
  EXPECT_FALSE(HasControlCharacter("h\xc3\xa9 \xe2\x80\xa8"));
  EXPECT_TRUE(HasControlCharacter(std::string("a\0b", 3)));
}

// Cancelling one child must leave the parent running. The second child is never cancelled itself,
// so its end can only have come down from the parent.
TEST(ContextTest, ChildEndsWithParentAndNotTheOtherWayRound) {
  auto [parent, cancel_parent] = Context::WithCancel(nullptr);
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [other, cancel_other] = Context::WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_EQ(child->Err().message(), "context canceled");
  cancel_parent();
  EXPECT_TRUE(other->Done());
  EXPECT_FALSE(Context::Background()->Done());
}

// The parent's cancellation is already over when the child is made, so no later event would reach
// it. The state has to be taken over at creation.
TEST(ContextTest, ChildOfAnEndedParentStartsEnded) {
  auto [parent, cancel] = Context::WithCancel(nullptr);
  cancel();
  auto [child, c2] = Context::WithCancel(parent);
  EXPECT_TRUE(child->Done());
}

TEST(ContextTest, WaitAnyWakesOnTheFirstEndedContext) {
  auto [a, cancel_a] = Context::WithCancel(nullptr);
  auto [b, cancel_b] = Context::WithCancel(nullptr);
  Duration short_wait = 10ms;
  // False means the time ran out with neither context ended. The later call passes a null
  // duration, which sets no limit, so it returns only through the cancellation of b.
  EXPECT_FALSE(WaitAny({&a, &b}, &short_wait));
  // The init-capture gives the thread its own copy of the cancel function; in C++17 a lambda
  // cannot capture a structured binding by name.
  std::thread t([&, cb = cancel_b] {
    std::this_thread::sleep_for(20ms);
    cb();
  });
  EXPECT_TRUE(WaitAny({&a, &b}, nullptr));
  t.join();
}

TEST(ChannelTest, HandOffSendWaitsForAReceiver) {
  auto ch = MakeChannel<int>();
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_EQ(ch->Send(7), ChannelStatus::kOk);
    sent = true;
  });
  // If the sender is slow to start, sent is still false, so a short sleep can weaken this check
  // but not make it fail wrongly. The final check comes after the join because Send may return
  // before the flag is stored.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load());
  auto v = ch->Recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

// No receiver is waiting on this zero-capacity channel, so each Send can end only through its time
// limit, a listed context or the close.
TEST(ChannelTest, SendGivesUpOnTimeoutCancelAndClose) {
  auto ch = MakeChannel<int>();
  EXPECT_EQ(ch->Send(1, {}, Duration(5ms)), ChannelStatus::kTimeout);
  auto [ctx, cancel] = Context::WithCancel(nullptr);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_EQ(ch->Send(2, {ctx}), ChannelStatus::kCancelled);
  t.join();
  // Values of senders that gave up are never delivered.
  ChannelStatus st;
  // Values 1 and 2 were withdrawn with their senders, so an open channel has nothing to give and
  // the receive times out. After the close the same call needs no limit, since it returns at once
  // with kClosed.
  EXPECT_FALSE(ch->Recv(&st, {}, Duration(1ms)).has_value());
  EXPECT_EQ(st, ChannelStatus::kTimeout);
  ch->Close();
  EXPECT_EQ(ch->Send(3), ChannelStatus::kClosed);
  EXPECT_FALSE(ch->Recv(&st).has_value());
  EXPECT_EQ(st, ChannelStatus::kClosed);
}

TEST(ChannelTest, BufferedValuesSurviveClose) {
  auto ch = MakeChannel<int>(2);
  EXPECT_EQ(ch->Send(1), ChannelStatus::kOk);
  EXPECT_EQ(ch->Send(2), ChannelStatus::kOk);
  // Both slots are taken, so this send times out and 3 must not enter the buffer. The last receive
  // below proves it: after 1 and 2 it finds the channel closed and drained.
  EXPECT_EQ(ch->Send(3, {}, Duration(1ms)), ChannelStatus::kTimeout);
  ch->Close();
  EXPECT_EQ(*ch->Recv(), 1);
  EXPECT_EQ(*ch->Recv(), 2);
  EXPECT_FALSE(ch->Recv().has_value());
}

// A receiver that must not block: TryRecv takes what is there, and
// NotifyWhenReady runs its function once, on the thread that brings the
// next value or the close, or says at once that one is there.
TEST(ChannelTest, NotifiedReceiverTakesWithoutWaiting) {
  struct Case {
    const char* name;
    size_t capacity;
    bool close_instead;  // the close wakes the receiver, not a value
  };
  for (const Case& c : {Case{"hand-off", 0, false}, Case{"buffered", 1, false},
                        Case{"close of a hand-off", 0, true}, Case{"close", 1, true}}) {
    SCOPED_TRACE(c.name);
    auto ch = MakeChannel<int>(c.capacity);
    ChannelStatus st;
    // An empty open channel reports kTimeout although nothing was waited for; kClosed is kept for
    // a channel that can deliver no more.
    EXPECT_FALSE(ch->TryRecv(&st).has_value());
    EXPECT_EQ(st, ChannelStatus::kTimeout);
    std::atomic<int> calls{0};
    std::thread::id caller;
    ASSERT_FALSE(ch->NotifyWhenReady([&] {
      // The id is a plain variable, written before the atomic increment. The main thread reads it
      // after seeing the count change and joining the producer, so the write is visible by then.
      caller = std::this_thread::get_id();
      calls.fetch_add(1);
    }));
    std::thread producer([&] {
      if (c.close_instead) {
        ch->Close();
      } else {
        EXPECT_EQ(ch->Send(5), ChannelStatus::kOk);
      }
    });
    // The hand-off sender waits until the value is taken: only the
    // notification can tell this thread to take it.
    while (calls.load() == 0) std::this_thread::sleep_for(1ms);
    std::optional<int> v = ch->TryRecv(&st);
    if (c.close_instead) {
      EXPECT_FALSE(v.has_value());
      EXPECT_EQ(st, ChannelStatus::kClosed);
    } else {
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, 5);
    }
    // The id is saved before the join, because a joined std::thread reports the default id and the
    // comparison below would fail.
    const std::thread::id producer_id = producer.get_id();
    producer.join();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(caller, producer_id);
    // Ready now (closed): nothing is kept, nothing runs.
    ch->Close();
    // True means the function was not stored. In the close cases this follows a second Close,
    // which therefore has to be harmless.
    EXPECT_TRUE(ch->NotifyWhenReady([&] { calls.fetch_add(1); }));
    EXPECT_EQ(calls.load(), 1);
  }
}

// The mark of a sender that holds no lock is the thread's own, nests, and
// each scope restores what it found.
TEST(ChannelTest, InlineReadyScopeMarksOnlyItsThreadWhileItLives) {
  EXPECT_FALSE(InlineReadyScope::Active());
  {
    InlineReadyScope outer;
    EXPECT_TRUE(InlineReadyScope::Active());
    bool other = true;
    std::thread([&] { other = InlineReadyScope::Active(); }).join();
    EXPECT_FALSE(other);
    {
      InlineReadyScope notHere(false);
      EXPECT_FALSE(InlineReadyScope::Active());
      {
        InlineReadyScope again;
        EXPECT_TRUE(InlineReadyScope::Active());
      }
      EXPECT_FALSE(InlineReadyScope::Active());
    }
    EXPECT_TRUE(InlineReadyScope::Active());
  }
  EXPECT_FALSE(InlineReadyScope::Active());
}

TEST(ChannelTest, DroppedNotificationIsNotRun) {
  auto ch = MakeChannel<int>(1);
  std::atomic<int> calls{0};
  ASSERT_FALSE(ch->NotifyWhenReady([&] { calls.fetch_add(1); }));
  // A null function takes the place of the stored one and so drops it. Capacity 1 lets the send
  // finish with no receiver, and the value is still there to take after the close.
  ASSERT_FALSE(ch->NotifyWhenReady(nullptr));
  EXPECT_EQ(ch->Send(1), ChannelStatus::kOk);
  ch->Close();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(*ch->TryRecv(), 1);
}

TEST(TimeTest, UnixConversionsAndFormatting) {
  Time t = Time::FromUnix(0, 0);
  EXPECT_EQ(t.seconds, kUnixToInternal);
  EXPECT_EQ(FormatRFC3339Nano(t), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(Time()), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().IsZero());
  // One nanosecond before 1970 is stored as second -1 plus 999999999 nanoseconds, since
  // -1000000000 + 999999999 = -1. Rounding the seconds down keeps the nanosecond part
  // non-negative.
  Time u = Time::FromUnixNanos(-1);
  EXPECT_EQ(u.UnixSeconds(), -1);
  EXPECT_EQ(u.nanos, 999999999);
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(1136214245, 500000000)), "2006-01-02T15:04:05.5Z");
  Time z = Time::FromUnix(1136214245, 0);
  z.utc = false;
  // The offset changes the printed clock and suffix, not the instant: 15:04:05 minus seven hours
  // prints as 08:04:05-07:00.
  z.offset_seconds = -7 * 3600;
  EXPECT_EQ(FormatRFC3339Nano(z), "2006-01-02T08:04:05-07:00");
}

TEST(TimeTest, LayoutsChooseSeparatorsFractionAndZone) {
  using Zone = TimeLayout::Zone;
  Time plus = Time::FromUnix(1136214245, 40500000);  // 2006-01-02T15:04:05.0405Z
  plus.utc = false;
  plus.offset_seconds = 5 * 3600 + 45 * 60;  // 20:49:05 at +05:45
  Time minus = Time::FromUnix(1136214245, 0);
  minus.utc = false;
  minus.offset_seconds = -7 * 3600;  // 08:04:05 at -07:00
  const struct {
    TimeLayout layout;
    std::string plus, minus;
  } cases[] = {
      {{}, "2006-01-02T20:49:05.0405+05:45", "2006-01-02T08:04:05-07:00"},
      {{.fraction_digits = 2}, "2006-01-02T20:49:05.04+05:45", "2006-01-02T08:04:05-07:00"},
      {{.fraction_digits = 3}, "2006-01-02T20:49:05.04+05:45", "2006-01-02T08:04:05-07:00"},
      {{.fraction_digits = 6, .trim_fraction = false},
       "2006-01-02T20:49:05.040500+05:45",
       "2006-01-02T08:04:05.000000-07:00"},
      {{.fraction_digits = 1, .trim_fraction = false},
       "2006-01-02T20:49:05.0+05:45",
       "2006-01-02T08:04:05.0-07:00"},
      {{.fraction_digits = 0, .trim_fraction = false},
       "2006-01-02T20:49:05+05:45",
       "2006-01-02T08:04:05-07:00"},
      {{.fraction_digits = 12}, "2006-01-02T20:49:05.0405+05:45", "2006-01-02T08:04:05-07:00"},
      {{.zone = Zone::kCompact}, "2006-01-02T20:49:05.0405+0545", "2006-01-02T08:04:05-0700"},
      {{.zone = Zone::kNone}, "2006-01-02T20:49:05.0405", "2006-01-02T08:04:05"},
      {{.date_separator = '/', .time_separator = ' ', .fraction_digits = 0, .zone = Zone::kNone},
       "2006/01/02 20:49:05",
       "2006/01/02 08:04:05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(plus, c.layout), c.plus);
    EXPECT_EQ(FormatTime(minus, c.layout), c.minus);
  }
  // A zero offset is "Z" in either zone form, also for a local zone at UTC.
  Time local_utc = Time::FromUnix(0, 0);
  local_utc.utc = false;
  EXPECT_EQ(FormatTime(local_utc, {.zone = Zone::kCompact}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatTime(Time::FromUnix(0, 0), {}), "1970-01-01T00:00:00Z");
}

TEST(TimeTest, DurationsPrintAsGoPrintsThem) {
  using std::chrono::nanoseconds;
  // Below one second a single unit is picked by size, so 1500 ns prints as 1.5µs. From there on
  // smaller units stay even when zero, as in 1h0m0s. The minimum has no positive int64_t
  // counterpart, so negating it before printing would overflow.
  const struct {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5\u00b5s"},
      {42000000, "42ms"},
      {1234567, "1.234567ms"},
      {1000000000, "1s"},
      {1234000000, "1.234s"},
      {123500000000, "2m3.5s"},
      {3600000000000, "1h0m0s"},
      {-1500000000, "-1.5s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text) << c.ns;
  }
}

// Moving between the two epochs adds or subtracts kUnixToInternal, and UnixNanos also scales by
// 1000000000. At these limits either step would leave int64_t, so the result is clamped to the
// nearest end. For formatting, the tests ask just for some text, including where a positive offset
// is added to the largest second.
TEST(TimeTest, ExtremeStoredTimesSaturateInsteadOfOverflowing) {
  Time earliest;
  earliest.seconds = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(earliest.UnixSeconds(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(earliest.UnixNanos(), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(FormatRFC3339Nano(earliest).empty());
  Time latest;
  latest.seconds = std::numeric_limits<int64_t>::max();
  latest.utc = false;
  latest.offset_seconds = 3600;
  EXPECT_EQ(latest.UnixNanos(), std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(FormatRFC3339Nano(latest).empty());
  EXPECT_EQ(Time::FromUnix(std::numeric_limits<int64_t>::max(), 0).seconds,
            std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace common
