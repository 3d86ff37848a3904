// The structured logger.
//
// A Logger writes entries (a message and alternating key/value pairs) as one
// JSON object per line, or in the text form. Loggers made by Named,
// ResetNamed and With share their parent's lock, output and level cell, so
// SetLevel on any of them changes the whole family. Every method may be
// called from any thread. Loggers are shared by std::shared_ptr and live as
// long as any holder keeps them; an Output lives as long as the loggers that
// write to it. Each entry is written whole under the family's lock, and no
// line is longer than kMaxLineBytes (long values are shortened with a
// visible marker). An entry below the current level costs one atomic read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace logging {

enum class Level : int32_t { NoLevel = 0, Trace = 1, Debug = 2, Info = 3, Warn = 4, Error = 5 };

// The level's name in "@level": "trace" ... "error"; "all" for any other
// number (NoLevel included).
std::string_view LevelName(Level level);

// A value rendered as printf-formatted text. The format string always comes
// from the caller's code, never from input.
struct Format {
  std::string text;
};
Format Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A stack trace; as the last, unpaired argument it is written under
// "stacktrace".
struct CapturedStacktrace {
  std::string text;
};

// A record, list or map of an entry: a shared JSON library value whose type
// this header does not name, so that files that log need not compile the
// library. Made from an nlohmann::json value through the Value constructor
// that logging/json_value.h enables; read only by the logger's .cc files.
class JsonValue {
 public:
  explicit JsonValue(std::shared_ptr<const void> value) : value_(std::move(value)) {}
  const void* get() const { return value_.get(); }

 private:
  std::shared_ptr<const void> value_;
};

// Says whether T is the JSON library's value type and shares one as a
// JsonValue; logging/json_value.h specialises it for nlohmann::json.
template <typename T>
struct JsonValueOf {
  static constexpr bool kIsJson = false;
};

// One key or value of an entry's pairs. Records, lists and maps are given as
// nlohmann::json values (with logging/json_value.h included).
class Value {
 public:
  using Variant = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string,
                               common::Error, Format, CapturedStacktrace, common::Time, JsonValue>;
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}             // NOLINT
  Value(bool b) : v_(b) {}                           // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(double d) : v_(d) {}                         // NOLINT
  Value(float f) : v_(static_cast<double>(f)) {}     // NOLINT
  Value(common::Error e) : v_(std::move(e)) {}       // NOLINT
  Value(Format f) : v_(std::move(f)) {}              // NOLINT
  Value(CapturedStacktrace s) : v_(std::move(s)) {}  // NOLINT
  Value(common::Time t) : v_(t) {}                   // NOLINT
  template <typename J, std::enable_if_t<JsonValueOf<std::decay_t<J>>::kIsJson, int> = 0>
  Value(J&& j) : v_(JsonValueOf<std::decay_t<J>>::Share(std::forward<J>(j))) {}  // NOLINT
  template <typename I,
            std::enable_if_t<
                std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>, int> = 0>
  Value(I i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                             std::is_unsigned_v<I>,
                                         int> = 0>
  Value(I i) : v_(static_cast<uint64_t>(i)) {}  // NOLINT

  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

using Pairs = std::vector<Value>;

// Where lines go. Write must accept whole lines; errors are ignored by the
// logger.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// Writes to a file descriptor: a close-on-exec duplicate of it, taken at
// construction, so that the output stays put when the original number is
// later pointed elsewhere (as the standard streams are); for a pipe, an open
// file description of its own in non-blocking mode, so that a reader who
// stops reading never blocks a logging caller. SIGPIPE is held off for each
// write, so a closed reader loses lines and does not end the process. A
// full descriptor is waited on for about a second before the rest of a line
// is dropped; after such a wait ran out, lines that find no room at all are
// dropped at once until one fits again.
std::shared_ptr<Output> FdOutput(int fd);
// Collects lines in memory (tests).
class StringOutput : public Output {
 public:
  void Write(std::string_view bytes) override;
  std::string Contents() const;
  // The contents split at newlines, without them.
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
};

struct LoggerOptions {
  std::string Name;
  Level level = Level::NoLevel;       // NoLevel: Info
  std::shared_ptr<Output> output;     // null: the process's standard error now
  std::shared_ptr<std::mutex> mutex;  // null: a new one
  bool JSONFormat = false;
  bool IncludeLocation = false;
  std::string TimeFormat;  // strftime-like layout of the text form; empty: default
};

// Largest line, newline included, that the logger writes.
inline constexpr size_t kMaxLineBytes = 65536;

class Logger {
 public:
  virtual ~Logger() = default;

  // An entry whose source position is unknown.
  virtual void Log(Level level, std::string_view message, const Pairs& pairs) = 0;
  // An entry written at a known source position, which IncludeLocation
  // adds to the line. Loggers that keep no positions just Log.
  virtual void LogAt(Level level, std::string_view message, const Pairs& pairs,
                     const std::source_location& where) {
    (void)where;
    Log(level, message, pairs);
  }
  void Trace(std::string_view message, const Pairs& pairs = {},
             const std::source_location& where = std::source_location::current()) {
    LogAt(Level::Trace, message, pairs, where);
  }
  void Debug(std::string_view message, const Pairs& pairs = {},
             const std::source_location& where = std::source_location::current()) {
    LogAt(Level::Debug, message, pairs, where);
  }
  void Info(std::string_view message, const Pairs& pairs = {},
            const std::source_location& where = std::source_location::current()) {
    LogAt(Level::Info, message, pairs, where);
  }
  void Warn(std::string_view message, const Pairs& pairs = {},
            const std::source_location& where = std::source_location::current()) {
    LogAt(Level::Warn, message, pairs, where);
  }
  void Error(std::string_view message, const Pairs& pairs = {},
             const std::source_location& where = std::source_location::current()) {
    LogAt(Level::Error, message, pairs, where);
  }

  virtual bool IsTrace() const = 0;
  virtual bool IsDebug() const = 0;
  virtual bool IsInfo() const = 0;
  virtual bool IsWarn() const = 0;
  virtual bool IsError() const = 0;

  virtual std::shared_ptr<Logger> Named(std::string_view name) const = 0;
  virtual std::shared_ptr<Logger> ResetNamed(std::string_view name) const = 0;
  // Pairs must be even in number with string keys; an odd number ends the
  // process with "With() call requires paired arguments" (a programming
  // error, never reached by input).
  virtual std::shared_ptr<Logger> With(const Pairs& pairs) const = 0;
  virtual void SetLevel(Level level) = 0;
};

using LoggerPtr = std::shared_ptr<Logger>;

LoggerPtr New(const LoggerOptions& options);

// A logger that drops everything (tests, benchmarks).
LoggerPtr Discard();

}  // namespace logging
