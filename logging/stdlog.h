// An adapter that turns the writes of a plain-text line logger into entries.
//
// Every Write becomes one entry of the wrapped logger, its trailing spaces,
// tabs and newlines removed. With InferLevels, a leading tag ("[TRACE]",
// "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]" or "[ERR]") picks the level and is
// removed; text without a tag is an Info entry. The adapter holds a shared
// reference to its logger and may be used from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "logging/logger.h"

namespace logging {

struct StandardLoggerOptions {
  bool InferLevels = false;
};

class StandardLogger {
 public:
  explicit StandardLogger(LoggerPtr logger, StandardLoggerOptions options = {});

  // One entry from the text; reports the whole input as written.
  size_t Write(std::string_view bytes);
  // Formats a line the way the platform's line logger does and writes it.
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  LoggerPtr logger_;
  StandardLoggerOptions options_;
};

}  // namespace logging
