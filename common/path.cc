/*
 * Rebuilds slash-separated paths from a stack of their elements; joining only glues non-empty
 * pieces together and leaves the normalising to the cleaner, and a separate byte scan looks for
 * control characters.
 */
#include "common/path.h"

#include <vector>

namespace common {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A kept ".." must not be popped by the next one: "a/../../.." pushes a, pops it, then keeps
      // both remaining ".." and gives "../..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(element);  // nothing left to climb out of lexically
      }
      continue;
    }
    parts.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(element);
  }
  if (joined.empty()) return joined;
  return CleanPath(joined);
}

bool HasControlCharacter(std::string_view text) {
  // Where char is signed, bytes from 0x80 up would compare as negative and so fall below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace common
