// JSON text and timestamps for log lines, and the line-length limit.
//
// The encoding follows the host's JSON reader conventions: strings escape
// '"', '\\' and control characters, and also '<', '>', '&', U+2028 and U+2029
// as \uXXXX; every byte that is not part of valid UTF-8 becomes \ufffd.
// Object keys are written in ascending byte order. All functions are pure and
// may be called from any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"

namespace logging {

// Appends s as a quoted JSON string.
void AppendJSONString(std::string_view s, std::string* out);

// Appends the escaped form of the one character (or one invalid byte) that
// starts at s[i], without quotes. Returns how many bytes of s it consumed.
size_t AppendEscapedUnit(std::string_view s, size_t i, std::string* out);

// Appends a number in the shortest form that reads back as the same double:
// plain decimals for magnitudes in [1e-6, 1e21), exponent form otherwise.
// NaN and the infinities have no JSON form and become the strings "NaN",
// "+Inf" and "-Inf".
void AppendJSONFloat(double d, std::string* out);

// Appends a JSON value: objects with sorted keys, binary data as base64.
void AppendJSON(const nlohmann::json& value, std::string* out);

// "2006-01-02T15:04:05.000000Z07:00" in t's own zone: six fractional digits
// (truncated) and "Z" for a zero offset.
std::string FormatJSONTimestamp(const common::Time& t);

// "2006-01-02T15:04:05.000Z0700" in t's own zone: the text form's time when
// no layout is set; three fractional digits (truncated), an offset without
// a colon and "Z" for a zero offset.
std::string FormatTextTimestamp(const common::Time& t);

// How readily a field gives up bytes when a line is too long.
enum class FieldRank {
  kCuttable = 0,  // ordinary pairs: shortened first, left out when nothing else helps
  kCutLast = 1,   // "@message", "@module": shortened only when nothing else fits
  kNeverCut = 2,  // "@level", "@timestamp": kept whole
};

// One key and its value, the value already encoded as JSON.
struct LineField {
  std::string key;    // raw key
  std::string value;  // encoded value
  // What a shortened value keeps a prefix of: the raw string for string
  // values; empty for any other kind, whose JSON text is then used.
  std::string raw;
  bool is_string = false;
  FieldRank rank = FieldRank::kCuttable;
};

// Builds "{...}\n" from fields with distinct keys, sorted by key, at most
// max_bytes long including the newline. When the fields do not fit, the
// longest values are shortened to a common cap and end with
// "...[truncated N bytes]" (N counted on the original value), cut at character
// boundaries; "@message"/"@module" are shortened only when that is not
// enough; and when even the shortest values do not fit, the last fields are
// left out and their count is written under "truncated_fields".
std::string BuildJSONLine(std::vector<LineField> fields, size_t max_bytes);

// The rank of a field by its key.
FieldRank RankOfKey(std::string_view key);

}  // namespace logging
