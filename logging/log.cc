// Level names, formatted values and the logger that drops everything.

#include <cstdarg>

#include "logging/logger.h"

namespace logging {

// The views point at string literals, so they stay valid for the whole run.
std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    default:
      return "all";
  }
}

// The text is stored in f before the return because va_end must still run after the arguments are
// read.
Format Fmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Format f{common::StringVPrintf(format, args)};
  va_end(args);
  return f;
}

namespace {

// Keeps no name, pairs or level, so derived loggers can all be the one shared instance, and the
// level checks stay false whatever SetLevel is given.
class DiscardLogger final : public Logger {
 public:
  void Log(Level, std::string_view, const Pairs&) override {}
  void LogAt(Level, std::string_view, const Pairs&, const std::source_location&) override {}
  bool IsTrace() const override { return false; }
  bool IsDebug() const override { return false; }
  bool IsInfo() const override { return false; }
  bool IsWarn() const override { return false; }
  bool IsError() const override { return false; }
  LoggerPtr Named(std::string_view) const override { return Discard(); }
  LoggerPtr ResetNamed(std::string_view) const override { return Discard(); }
  LoggerPtr With(const Pairs&) const override { return Discard(); }
  void SetLevel(Level) override {}
};

}  // namespace

// The static is set up once, even with concurrent first calls, and is never deleted, so it stays
// usable while other statics are destroyed at exit.
LoggerPtr Discard() {
  static const LoggerPtr* const kDiscard = new LoggerPtr(std::make_shared<DiscardLogger>());
  return *kDiscard;
}

}  // namespace logging
