// Points in time with nanosecond resolution, a zone offset and a distinct
// unset value (the zero Time, 0001-01-01T00:00:00Z). Plain value type.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace common {

// Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
inline constexpr int64_t kUnixToInternal = 62135596800LL;

struct Time {
  // Seconds since 0001-01-01T00:00:00Z (UTC) and nanoseconds within it.
  int64_t seconds = 0;
  int32_t nanos = 0;
  // The zone the time is shown in: offset east of UTC in seconds. utc marks
  // a time held in UTC itself (distinct from a local zone at offset 0).
  int32_t offset_seconds = 0;
  bool utc = true;

  bool IsZero() const { return seconds == 0 && nanos == 0; }
  // Seconds since the Unix epoch; saturates at the int64 range.
  int64_t UnixSeconds() const;
  // Nanoseconds since the Unix epoch; saturates at the int64 range.
  int64_t UnixNanos() const;

  static Time FromUnix(int64_t unix_seconds, int32_t nanos);  // in UTC; saturates
  static Time FromUnixNanos(int64_t unix_nanos);              // in UTC
  // The wall clock, in the local zone (TZ / localtime rules).
  static Time Now();
  // The same instant in the local zone.
  Time Local() const;

  // Same instant (zones ignored).
  bool Equal(const Time& o) const { return seconds == o.seconds && nanos == o.nanos; }
};

// Broken-down calendar fields of t in its own zone.
struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
  int32_t nanos;
  int32_t offset_seconds;
};
CivilTime ToCivil(const Time& t);

// How FormatTime writes a time. The defaults give RFC 3339 with up to nine
// fractional digits ("2006-01-02T15:04:05.999999999Z07:00").
struct TimeLayout {
  enum class Zone {
    kColon,    // "Z" at a zero offset, else "+07:00"
    kCompact,  // "Z" at a zero offset, else "+0700"
    kNone,     // nothing: the reader knows the zone
  };
  char date_separator = '-';  // between year, month and day
  char time_separator = 'T';  // between the date and the time of day
  int fraction_digits = 9;    // 0..9 digits of the second after a ".", truncated
  bool trim_fraction = true;  // drop its trailing zeros, and the "." with the last
  Zone zone = Zone::kColon;
};

// "YYYY-MM-DDThh:mm:ss", then the fraction and the zone, in t's own zone,
// with the separators, digits and zone form of the layout. The year has at
// least four digits.
std::string FormatTime(const Time& t, const TimeLayout& layout);

// FormatTime with the default layout.
std::string FormatRFC3339Nano(const Time& t);

// A duration as Go prints one: "0s", "750ns", "1.5µs", "42ms", "1.234s",
// "2m3.5s", "1h0m0s"; the fraction has no trailing zeros and a negative
// duration a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// Offset east of UTC, in seconds, of the local zone at the given Unix time.
int32_t LocalOffsetAt(int64_t unix_seconds);

}  // namespace common
