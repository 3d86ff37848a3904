/*
 * Converts between an internal second count, Unix time and calendar fields, and prints times and
 * durations as text. Instants stay in UTC: the zone offset is added only in ToCivil, which
 * FormatTime calls before it lays out the fields. Conversions that would leave the int64 range
 * saturate instead of wrapping. The local offset is looked up when a time is made local, then
 * carried with the value.
 */
#include "common/time.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "common/error.h"

namespace common {

int64_t Time::UnixSeconds() const {
  int64_t out;
  // Times read from stored state may lie anywhere in the int64 range.
  if (__builtin_sub_overflow(seconds, kUnixToInternal, &out)) {
    return std::numeric_limits<int64_t>::min();
  }
  return out;
}

int64_t Time::UnixNanos() const {
  const int64_t unix = UnixSeconds();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Checked before multiplying, because signed overflow is undefined: above 9223372036 seconds the
  // product no longer fits.
  if (unix > kMax / 1000000000LL) return kMax;
  if (unix < kMin / 1000000000LL) return kMin;
  int64_t base = unix * 1000000000LL;
  // At 9223372036 seconds only 854775807 ns of room is left; comparing with kMax - nanos keeps the
  // test itself from overflowing.
  if (base > kMax - nanos) return kMax;
  return base + nanos;
}

Time Time::FromUnix(int64_t unix_seconds, int32_t nanos) {
  Time t;
  if (__builtin_add_overflow(unix_seconds, kUnixToInternal, &t.seconds)) {
    t.seconds = std::numeric_limits<int64_t>::max();
  }
  t.nanos = nanos;
  return t;
}

Time Time::FromUnixNanos(int64_t unix_nanos) {
  int64_t sec = unix_nanos / 1000000000LL;
  int64_t ns = unix_nanos % 1000000000LL;
  // Division truncates towards zero, but nanos must count forward from the second: -1 ns becomes
  // second -1 with 999999999 ns.
  if (ns < 0) {
    ns += 1000000000LL;
    sec -= 1;
  }
  return FromUnix(sec, static_cast<int32_t>(ns));
}

int32_t LocalOffsetAt(int64_t unix_seconds) {
  time_t tt = static_cast<time_t>(unix_seconds);
  struct tm tm_local;
  // Fails when the year does not fit struct tm; the time is then shown at offset 0.
  if (localtime_r(&tt, &tm_local) == nullptr) return 0;
  return static_cast<int32_t>(tm_local.tm_gmtoff);
}

Time Time::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t = FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
  return t.Local();
}

Time Time::Local() const {
  Time t = *this;
  t.utc = false;
  t.offset_seconds = LocalOffsetAt(UnixSeconds());
  return t;
}

namespace {

// Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  // Shifts the origin to 0000-03-01, so that a leap day falls at the end of a year. Day 0 becomes
  // 719468: era 4, day 135080 of it, year 369, day 306, March-based month 10, which gives
  // 1970-01-01.
  z += 719468;
  // Floors the division for days before the origin, keeping doe within 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t yy = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yy + (*m <= 2 ? 1 : 0);
}

}  // namespace

CivilTime ToCivil(const Time& t) {
  const int32_t off = t.utc ? 0 : t.offset_seconds;
  int64_t local;
  if (__builtin_add_overflow(t.UnixSeconds(), off, &local)) {
    local = off < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  // One second before the epoch gives rem -1, which becomes 86399 on day -1: 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  CivilTime c;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>((rem % 3600) / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = t.nanos;
  c.offset_seconds = off;
  return c;
}

std::string FormatTime(const Time& t, const TimeLayout& layout) {
  const CivilTime c = ToCivil(t);
  const char d = layout.date_separator;
  std::string out =
      StringPrintf("%04lld%c%02d%c%02d%c%02d:%02d:%02d", static_cast<long long>(c.year), d, c.month,
                   d, c.day, layout.time_separator, c.hour, c.minute, c.second);
  const int digits = std::clamp(layout.fraction_digits, 0, 9);
  if (digits > 0) {
    int32_t scale = 1;
    // With 3 digits scale ends at 1000000, so 1234567 ns prints as "001": truncated, not rounded.
    for (int i = digits; i < 9; ++i) scale *= 10;
    std::string fraction = StringPrintf("%0*d", digits, static_cast<int>(c.nanos / scale));
    if (layout.trim_fraction) {
      while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    }
    if (!fraction.empty()) out += "." + fraction;
  }
  if (layout.zone == TimeLayout::Zone::kNone) return out;
  // Tests the offset, not utc, so a local zone at offset 0 also prints "Z".
  if (c.offset_seconds == 0) {
    out += "Z";
    return out;
  }
  int32_t off = c.offset_seconds;
  // The sign is taken before dividing: at -1800 the hours are 0 and could not carry it, yet the
  // result must be "-00:30".
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  const int hours = off / 3600;
  const int minutes = (off % 3600) / 60;
  if (layout.zone == TimeLayout::Zone::kColon) {
    out += StringPrintf("%c%02d:%02d", sign, hours, minutes);
  } else {
    out += StringPrintf("%c%02d%02d", sign, hours, minutes);
  }
  return out;
}

std::string FormatRFC3339Nano(const Time& t) { return FormatTime(t, TimeLayout()); }

namespace {

// "whole[.fraction]" of value / 10^digits, the fraction without trailing
// zeros.
std::string FixedPoint(uint64_t value, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  std::string fraction = std::to_string(value % scale);
  // Restores the leading zeros that to_string drops: 1050 with 3 digits leaves 50, padded to "050"
  // and trimmed to give "1.05".
  fraction.insert(0, static_cast<size_t>(digits) - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t count = d.count();
  if (count == 0) return "0s";
  // The magnitude as unsigned, so that the most negative count has one too.
  const uint64_t ns = count < 0 ? ~static_cast<uint64_t>(count) + 1 : static_cast<uint64_t>(count);
  const std::string sign = count < 0 ? "-" : "";
  constexpr uint64_t kSecond = 1000000000ULL;
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + FixedPoint(ns, 3) + "\u00b5s";
  if (ns < kSecond) return sign + FixedPoint(ns, 6) + "ms";
  const uint64_t hours = ns / (3600 * kSecond);
  const uint64_t minutes = ns / (60 * kSecond) % 60;
  // The seconds keep the sub-second part: 3723.5 s splits into 1 hour, 2 minutes and "3.5s".
  const std::string seconds = FixedPoint(ns % (60 * kSecond), 9) + "s";
  if (hours > 0)
    return sign + std::to_string(hours) + "h" + std::to_string(minutes) + "m" + seconds;
  if (minutes > 0) return sign + std::to_string(minutes) + "m" + seconds;
  return sign + seconds;
}

}  // namespace common
