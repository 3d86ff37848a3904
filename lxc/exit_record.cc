/*
 * Stores and reads back the small text files that describe how a container's life ended. Each
 * writer formats its value and passes it to writeFileAtomically; each reader goes through
 * readWholeFile and then a strict parser. The readers differ in how they treat trouble:
 * readExitRecord tells a missing file from a damaged one, while readMonitorPid and readOomKills
 * answer nullopt for both. No state is kept between calls, so the directory's files are all that
 * callers share.
 */
#include "lxc/exit_record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <charconv>
#include <sstream>

#include "lxc/exit_status.h"

namespace lxc {

namespace {

// Reads errno, so callers build the error before they call close or unlink, either of which may
// overwrite it.
common::Error systemFailure(const char* step, const std::string& path) {
  return common::Errorf("%s %s: %s", step, common::Quote(path).c_str(), strerror(errno));
}

// The whole file, or nullopt when it does not exist; an error otherwise.
common::Result<std::optional<std::string>> readWholeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a success with an empty optional, which lets callers tell "not written"
    // from "cannot be read".
    if (errno == ENOENT) return std::optional<std::string>();
    return systemFailure("cannot open", path);
  }
  std::string content;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      common::Error err = systemFailure("cannot read", path);
      close(fd);
      return err;
    }
    if (n == 0) break;
    // The size is checked after each chunk, so content never holds more than 4096 + 512 = 4608
    // bytes. A file of exactly 4096 bytes still passes.
    content.append(buffer, static_cast<size_t>(n));
    // The files are a few bytes; anything large is not one of them.
    if (content.size() > 4096) {
      close(fd);
      return common::Errorf("file %s is too large", common::Quote(path).c_str());
    }
  }
  close(fd);
  return std::optional<std::string>(std::move(content));
}

// Accepts text only when the number fills it completely. For "12x" from_chars stops at the x, so
// ptr differs from end and the result is nullopt; a value too large for Number, a leading space
// and a plus sign are refused as well.
template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
  Number value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// For " 42\n" first is 1 and the last kept character is at 2, so the length is 2 - 1 + 1 = 2 and
// "42" remains. Text of blanks alone gives an empty string, which parseNumber refuses.
std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

}  // namespace

std::string containerDirectory(const std::string& lxcPath, const std::string& name) {
  if (lxcPath.empty()) return "";
  return lxcPath + "/" + name;
}

// An unknown kill count is treated as zero, so OOMKilled is set only on a recorded kill.
drivers::ExitResult exitResultFromRecord(const ExitRecord& record) {
  drivers::ExitResult result = exitResultFromWaitStatus(record.waitStatus);
  result.OOMKilled = record.oomKills.value_or(0) > 0;
  return result;
}

common::Error writeFileAtomically(const std::string& path, const std::string& content) {
  // The temporary file sits beside the target because rename cannot cross filesystems. The PID in
  // its name keeps two processes writing the same path from sharing one temporary file.
  const std::string temporary = path + ".tmp." + std::to_string(getpid());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return systemFailure("cannot create", temporary);
  size_t written = 0;
  // write may take only part of the data, so each round continues from the bytes already written.
  while (written < content.size()) {
    const ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      common::Error err = systemFailure("cannot write", temporary);
      close(fd);
      unlink(temporary.c_str());
      return err;
    }
    written += static_cast<size_t>(n);
  }
  // The data has to be on disk before the rename. Otherwise a crash could leave the final name on
  // a file whose content was never stored.
  if (fsync(fd) != 0) {
    common::Error err = systemFailure("cannot sync", temporary);
    close(fd);
    unlink(temporary.c_str());
    return err;
  }
  close(fd);
  // Replaces an existing target in one step; until then, readers of path see the old content.
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    common::Error err = systemFailure("cannot rename", temporary);
    unlink(temporary.c_str());
    return err;
  }
  // The rename itself lasts only once the directory is on disk.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  // For "/a" dir is empty and the root is opened; for a bare "a" it is ".". Failures from here on
  // are not reported, as the new file is already in place under its name.
  const int dirFd = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return common::Error();
}

// A status of 256 with two kills becomes "wait_status 256" and "oom_kills 2", each ended by a
// newline.
std::string formatExitRecord(const ExitRecord& record) {
  std::string text = "wait_status " + std::to_string(record.waitStatus) + "\n";
  text += "oom_kills " + (record.oomKills ? std::to_string(*record.oomKills) : "unknown") + "\n";
  return text;
}

// Takes the two lines in either order, but each exactly once: a repeated key fails its have-flag
// test and ends in the branch for unexpected lines, as an empty line does.
common::Result<ExitRecord> parseExitRecord(const std::string& text) {
  ExitRecord record;
  bool haveStatus = false;
  bool haveOom = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    // Without a space the count is npos, so the whole line becomes the key and value is empty,
    // which is then refused as a number.
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "wait_status" && !haveStatus) {
      std::optional<int> status = parseNumber<int>(value);
      if (!status) return common::Errorf("bad wait status %s", common::Quote(value).c_str());
      record.waitStatus = *status;
      haveStatus = true;
    } else if (key == "oom_kills" && !haveOom) {
      if (value != "unknown") {
        std::optional<uint64_t> kills = parseNumber<uint64_t>(value);
        if (!kills) return common::Errorf("bad oom kill count %s", common::Quote(value).c_str());
        record.oomKills = kills;
      }
      // Also set for "unknown", which leaves oomKills empty. A record that says the count is
      // unknown is complete; one that lacks the line is not.
      haveOom = true;
    } else {
      return common::Errorf("unexpected line %s", common::Quote(line).c_str());
    }
  }
  if (!haveStatus || !haveOom) return common::Error::Msg("incomplete exit record");
  return record;
}

common::Error writeExitRecord(const std::string& dir, const ExitRecord& record) {
  return writeFileAtomically(dir + "/" + kExitRecordFile, formatExitRecord(record));
}

common::Result<std::optional<ExitRecord>> readExitRecord(const std::string& dir) {
  const std::string path = dir + "/" + kExitRecordFile;
  common::Result<std::optional<std::string>> text = readWholeFile(path);
  if (!text.ok()) return text.error();
  // No file means no record and is not an error. Text that is present but does not parse is an
  // error naming the path.
  if (!text->has_value()) return std::optional<ExitRecord>();
  common::Result<ExitRecord> record = parseExitRecord(**text);
  if (!record.ok()) {
    return common::Wrap("damaged exit record " + common::Quote(path), record.error());
  }
  return std::optional<ExitRecord>(*record);
}

common::Error writeMonitorPid(const std::string& dir, int pid) {
  return writeFileAtomically(dir + "/" + kMonitorPidFile, std::to_string(pid) + "\n");
}

std::optional<int> readMonitorPid(const std::string& dir) {
  common::Result<std::optional<std::string>> text = readWholeFile(dir + "/" + kMonitorPidFile);
  if (!text.ok() || !text->has_value()) return std::nullopt;
  // The file ends with a newline, which parseNumber would refuse, hence the trimming.
  std::optional<int> pid = parseNumber<int>(trimmed(**text));
  // Zero and negative numbers name process groups to calls such as kill, so they never leave here
  // as a PID.
  if (!pid || *pid <= 0) return std::nullopt;
  return pid;
}

common::Error writeOomKills(const std::string& dir, uint64_t kills) {
  return writeFileAtomically(dir + "/" + kOomKillsFile, std::to_string(kills) + "\n");
}

// A stored 0 comes back as 0, distinct from the nullopt of a missing or damaged file.
std::optional<uint64_t> readOomKills(const std::string& dir) {
  common::Result<std::optional<std::string>> text = readWholeFile(dir + "/" + kOomKillsFile);
  if (!text.ok() || !text->has_value()) return std::nullopt;
  return parseNumber<uint64_t>(trimmed(**text));
}

// A file that does not exist makes unlink fail, which is ignored. The file named by
// kStartConfigFile is not touched.
void removeMonitorFiles(const std::string& dir) {
  for (const char* file : {kExitRecordFile, kMonitorPidFile, kOomKillsFile}) {
    unlink((dir + "/" + file).c_str());
  }
}

}  // namespace lxc
