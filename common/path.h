// Lexical helpers for slash-separated paths and for the text that goes into
// them. Pure functions on strings: they never touch the file system, so a
// cleaned path may still name a symbolic link. Safe to call from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace common {

// Cleans a path lexically: repeated slashes collapse into one, "." elements
// are dropped, and each ".." removes the element before it. A rooted path
// stays rooted and a ".." at the root is dropped ("/../a" is "/a"); a relative
// path keeps the ".." elements it cannot resolve ("../a/../.." is "../.."). A
// trailing slash is dropped except on the root itself, and a path that
// cleans to nothing, the empty one included, is ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; when every
// element is empty the result is "" (not ".").
std::string JoinPath(std::initializer_list<std::string_view> elements);

// Whether text holds a control character: a byte below 0x20 (NUL, tab and the
// line breaks among them) or DEL (0x7f). Bytes of 0x80 and above are not
// control characters here, so UTF-8 text passes.
bool HasControlCharacter(std::string_view text);

}  // namespace common
