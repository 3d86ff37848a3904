// Error values and results.
//
// An Error is either success (the default) or a failure carrying a message
// text. Errors are values: cheap to copy, immutable, safe to share between
// threads. A failure may also carry a "recoverable" flag, which the driver
// protocol reports to the host for some calls.
#pragma once

#include <cstdarg>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace common {

class Error {
 public:
  // Success.
  Error() = default;

  // A failure with the given message text.
  static Error Msg(std::string text);
  // A failure that also answers recoverable().
  static Error Recoverable(std::string text, bool recoverable);

  bool ok() const { return state_ == nullptr; }
  explicit operator bool() const { return state_ != nullptr; }  // true on failure

  // The message text; empty on success.
  const std::string& message() const;
  // Present only for recoverable errors.
  std::optional<bool> recoverable() const;

  // Errors compare equal when both succeed or both carry the same text.
  bool operator==(const Error& other) const { return message() == other.message() && ok() == other.ok(); }

 private:
  struct State {
    std::string text;
    std::optional<bool> recoverable;
  };
  std::shared_ptr<const State> state_;
};

// printf-style failure.
Error Errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "context: cause". Success stays success.
Error Wrap(std::string_view context, const Error& cause);

// printf into a std::string.
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string StringVPrintf(const char* format, va_list args);

// The %q form of a string: double-quoted, with Go-style escapes (\a \b \f \n
// \r \t \v \\ \", \xNN for bytes of invalid UTF-8, \uNNNN / \UNNNNNNNN for
// non-printable code points). Printable UTF-8 is kept as is.
std::string Quote(std::string_view text);

// A value or a failure.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}            // NOLINT: implicit on purpose
  Result(Error error) : error_(std::move(error)) {}        // NOLINT: must be a failure
  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace common
