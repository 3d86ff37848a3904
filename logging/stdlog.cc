/*
 * Turns plain text into calls on a shared logger: Printf formats a line and hands it to Write,
 * which cuts the tail, looks for a leading tag in kTags and logs one entry.
 */
#include "logging/stdlog.h"

#include <cstdarg>
#include <utility>

namespace logging {

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view TrimRight(std::string_view s, std::string_view set) {
  const size_t end = s.find_last_not_of(set);
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

std::string_view Trim(std::string_view s) {
  s = TrimRight(s, kSpace);
  const size_t start = s.find_first_not_of(kSpace);
  return start == std::string_view::npos ? std::string_view() : s.substr(start);
}

struct Tag {
  std::string_view text;
  Level level;
};

// Tested in this order.
constexpr Tag kTags[] = {
    {"[DEBUG]", Level::Debug}, {"[TRACE]", Level::Trace}, {"[INFO]", Level::Info},
    {"[WARN]", Level::Warn},   {"[ERROR]", Level::Error}, {"[ERR]", Level::Error},
};

}  // namespace

StandardLogger::StandardLogger(LoggerPtr logger, StandardLoggerOptions options)
    : logger_(std::move(logger)), options_(options) {}

size_t StandardLogger::Write(std::string_view bytes) {
  const std::string_view text = TrimRight(bytes, " \t\n");
  if (options_.InferLevels) {
    for (const Tag& tag : kTags) {
      // The substr stops at the end of the text, so input shorter than a tag compares unequal. The
      // match is case-sensitive: "[WARN] disk low" logs "disk low" at Warn, while "[warn] disk
      // low" falls through to Info unchanged.
      if (text.substr(0, tag.text.size()) == tag.text) {
        logger_->Log(tag.level, Trim(text.substr(tag.text.size())), {});
        return bytes.size();
      }
    }
  }
  logger_->Log(Level::Info, text, {});
  return bytes.size();
}

void StandardLogger::Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = common::StringVPrintf(format, args);
  va_end(args);
  // Write cuts this newline off again, so it does not reach the entry.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  Write(line);
}

}  // namespace logging
