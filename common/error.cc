/*
 * Represents a failure as a shared, immutable state and success as a null one, and supplies the
 * text helpers around it. Errorf and StringPrintf both format through StringVPrintf, while Wrap
 * builds a new failure from an old one's text and flag. Quote walks its input by code point,
 * taking each length from DecodeUtf8 and asking IsPrintable whether the bytes may stay as they
 * are.
 */
#include "common/error.h"

#include <cstdio>
#include <cstdint>

namespace common {

namespace {
// message() returns a reference, so success needs a string that outlives the call.
const std::string kEmpty;
}

Error Error::Msg(std::string text) {
  Error e;
  // nullopt leaves the flag absent, which callers can tell apart from a flag of false.
  e.state_ = std::make_shared<const State>(State{std::move(text), std::nullopt});
  return e;
}

Error Error::Recoverable(std::string text, bool recoverable) {
  Error e;
  e.state_ = std::make_shared<const State>(State{std::move(text), recoverable});
  return e;
}

const std::string& Error::message() const { return state_ ? state_->text : kEmpty; }

std::optional<bool> Error::recoverable() const {
  return state_ ? state_->recoverable : std::nullopt;
}

std::string StringVPrintf(const char* format, va_list args) {
  va_list copy;
  // vsnprintf uses up the va_list it is given, so the first pass runs on a copy and args stays
  // fresh for the second.
  va_copy(copy, args);
  char buf[256];
  int n = std::vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // n leaves out the terminator: 255 characters still fit the buffer, 256 need the second pass.
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  // The extra byte takes the terminator that vsnprintf writes; the resize drops it again.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string StringPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = StringVPrintf(format, args);
  va_end(args);
  return s;
}

Error Errorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = StringVPrintf(format, args);
  va_end(args);
  return Error::Msg(std::move(s));
}

Error Wrap(std::string_view context, const Error& cause) {
  if (cause.ok()) return cause;
  std::string text(context);
  text += ": ";
  text += cause.message();
  // Tests whether a flag is present, not its value, so a flag of false is carried over too.
  if (cause.recoverable()) return Error::Recoverable(std::move(text), *cause.recoverable());
  return Error::Msg(std::move(text));
}

namespace {

// Decodes one UTF-8 sequence at s[i]. Returns its length, or 0 when invalid.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: for E2 82 AC, v goes from 0x2 to 0x82 to 0x20AC.
    v = (v << 6) | (cc & 0x3F);
  }
  // Reject overlong forms, surrogates and values beyond Unicode.
  if ((len == 2 && v < 0x80) || (len == 3 && v < 0x800) || (len == 4 && v < 0x10000) ||
      v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    return 0;
  }
  *cp = v;
  return len;
}

// Approximates Go's strconv.IsPrint: control characters and a few invisible
// separators are not printable; everything else is.
bool IsPrintable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD) return false;  // soft hyphen
  if (cp == 0x2028 || cp == 0x2029) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x202A && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  // The mask ignores the plane, so the last two code points of each one match, such as 0x1FFFE and
  // 0x1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;       // noncharacters
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t len = DecodeUtf8(s, i, &cp);
    if (len == 0) {
      // Escapes a single byte and resumes at the next, so valid text after a bad byte is kept. The
      // cast stops a byte such as 0xFF from being sign-extended and printed as ffffffff.
      out += StringPrintf("\\x%02x", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (IsPrintable(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          out += StringPrintf("\\x%02x", cp);
        } else if (cp < 0x10000) {
          out += StringPrintf("\\u%04x", cp);
        } else {
          out += StringPrintf("\\U%08x", cp);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace common
