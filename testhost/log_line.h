// The host's reading of one line of a plugin's standard error.
//
// A plugin logs one JSON object per line; a few plain texts come before its
// handshake. ParseLogLine classifies a line the way the host shows it: as a
// structured entry when it is a JSON object whose "@message", "@level" and
// "@timestamp" are strings and whose timestamp has the exact layout with six
// fractional digits, otherwise as plain text. Stateless and thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace testhost {

// The longest line the host reads, newline included.
inline constexpr size_t kMaxLogLineBytes = 65536;

struct LogLine {
  std::string raw;  // the line without its newline

  // Set when the line is a structured entry.
  bool structured = false;
  // Why the line is plain text; empty for structured entries.
  std::string plain_reason;
  std::string level;      // "@level"
  std::string message;    // "@message"
  std::string timestamp;  // "@timestamp"
  std::string module;     // "@module", empty when absent
  nlohmann::json fields;  // the whole object (structured entries only)

  // The level is one of the five names the host shows.
  bool KnownLevel() const;
  // The value under key as text: strings as they are, other JSON values in
  // their JSON form; empty when absent.
  std::string Field(const std::string& key) const;
};

LogLine ParseLogLine(std::string_view raw);

// "2006-01-02T15:04:05.000000Z" or with a "+07:00" / "-07:00" offset.
bool IsLogTimestamp(std::string_view text);

// One line for a human: "[level] module: message key=value ..." for entries,
// the raw text for plain lines.
std::string FormatLogLine(const LogLine& line);

}  // namespace testhost
