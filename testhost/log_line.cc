/*
 * Sorts raw stderr lines into structured entries and plain text, and renders either kind for
 * display. ParseLogLine applies its checks from cheapest to most specific and stops at the first
 * failure, leaving the reason in plain_reason. The structured flag is set only after the last
 * check, and Field and FormatLogLine rely on it before touching the JSON object.
 */
#include "testhost/log_line.h"

namespace testhost {

namespace {

bool Digits(std::string_view text, size_t pos, size_t count) {
  if (pos + count > text.size()) return false;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

bool CharAt(std::string_view text, size_t pos, char c) {
  return pos < text.size() && text[pos] == c;
}

}  // namespace

// Tests the shape and not the calendar: a month of 99 passes. Accepted texts are 27 characters
// long with "Z" or 32 with an offset.
bool IsLogTimestamp(std::string_view t) {
  // 0123456789012345678901234567
  // 2006-01-02T15:04:05.000000Z
  if (!(Digits(t, 0, 4) && CharAt(t, 4, '-') && Digits(t, 5, 2) && CharAt(t, 7, '-') &&
        Digits(t, 8, 2) && CharAt(t, 10, 'T') && Digits(t, 11, 2) && CharAt(t, 13, ':') &&
        Digits(t, 14, 2) && CharAt(t, 16, ':') && Digits(t, 17, 2) && CharAt(t, 19, '.') &&
        Digits(t, 20, 6))) {
    return false;
  }
  // The digit check at positions 20 to 25 has proved that there are at least 26 characters, so
  // substr cannot throw; the zone may be empty and then fails both tests.
  std::string_view zone = t.substr(26);
  if (zone == "Z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && Digits(zone, 1, 2) &&
         zone[3] == ':' && Digits(zone, 4, 2);
}

bool LogLine::KnownLevel() const {
  return level == "trace" || level == "debug" || level == "info" || level == "warn" ||
         level == "error";
}

std::string LogLine::Field(const std::string& key) const {
  // The contains test must come first, because reading a missing key through a const JSON object
  // is undefined behaviour.
  if (!structured || !fields.contains(key)) return "";
  const nlohmann::json& v = fields[key];
  if (v.is_string()) return v.get<std::string>();
  // The replace handler substitutes invalid UTF-8, where the default handler would throw.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

LogLine ParseLogLine(std::string_view raw) {
  LogLine line;
  line.raw = std::string(raw);
  // The 1 stands for the stripped newline: 65535 characters still fit the limit of 65536, one more
  // makes the line plain.
  if (raw.size() + 1 > kMaxLogLineBytes) {
    line.plain_reason = "line longer than the host reads";
    return line;
  }
  // With exceptions off, malformed input yields a discarded value, so arbitrary plugin output ends
  // up as plain text.
  nlohmann::json j = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    line.plain_reason = "not a JSON object";
    return line;
  }
  for (const char* key : {"@message", "@level", "@timestamp"}) {
    if (!j.contains(key) || !j[key].is_string()) {
      line.plain_reason = std::string(key) + " is not a string";
      return line;
    }
  }
  line.timestamp = j["@timestamp"].get<std::string>();
  if (!IsLogTimestamp(line.timestamp)) {
    line.plain_reason = "@timestamp has the wrong layout";
    return line;
  }
  line.structured = true;
  line.level = j["@level"].get<std::string>();
  line.message = j["@message"].get<std::string>();
  if (j.contains("@module") && j["@module"].is_string()) {
    line.module = j["@module"].get<std::string>();
  }
  // Moved last, since the reads above still need j.
  line.fields = std::move(j);
  return line;
}

std::string FormatLogLine(const LogLine& line) {
  if (!line.structured) return line.raw;
  std::string out = "[" + line.level + "] ";
  if (!line.module.empty()) out += line.module + ": ";
  out += line.message;
  for (const auto& [key, value] : line.fields.items()) {
    // Keys starting with "@" are left out, as the level, module and message are already in the
    // prefix. An entry with the further key pid = 42 ends in " pid=42".
    if (!key.empty() && key[0] == '@') continue;
    out +=
        " " + key + "=" +
        (value.is_string() ? value.get<std::string>()
                           : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return out;
}

}  // namespace testhost
