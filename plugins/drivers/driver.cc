#include "plugins/drivers/driver.h"

#include <string_view>
#include <vector>

namespace drivers {

namespace {

// Lexically cleans a slash-separated path: collapses repeated separators,
// drops "." elements and resolves ".." against the element before it. A
// rooted path stays rooted and cannot climb above the root; an empty result
// is ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path keeps leading ".."
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

// Joins the non-empty elements with "/" and cleans the result; all empty
// elements give the empty string.
std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(e);
  }
  if (joined.empty()) return joined;
  return CleanPath(joined);
}

}  // namespace

drivers::TaskDir TaskConfig::TaskDir() const {
  drivers::TaskDir dir;
  dir.Dir = JoinPath({AllocDir, Name});
  dir.SharedAllocDir = JoinPath({AllocDir, SharedAllocName});
  dir.LogDir = JoinPath({AllocDir, SharedAllocName, LogDirName});
  dir.SharedTaskDir = JoinPath({dir.Dir, SharedAllocName});
  dir.LocalDir = JoinPath({dir.Dir, TaskLocal});
  dir.SecretsDir = JoinPath({dir.Dir, TaskSecrets});
  return dir;
}

const common::Error& ErrTaskNotFound() {
  static const common::Error kErr = common::Error::Msg("task not found for given id");
  return kErr;
}

}  // namespace drivers
