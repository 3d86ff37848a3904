// A task's console in its standard output log.
//
// liblxc's monitor writes the container's console output to the console
// log file ("lxc.console.logfile") with blocking writes: pointed at the
// host's log pipe, a reader that stops reading stalls the monitor (its
// command socket too) and, once the console's own buffer is full, every
// task process that writes to /dev/console. So liblxc writes into a FIFO of
// the driver's own beside the container's configuration (consoleFifoPath),
// opened by the monitor for reading and writing, and the driver relays what
// arrives there to the host's pipe without ever waiting for it: output the
// host's pipe cannot take at once is dropped. While no plugin runs (after a
// crash, before RecoverTask) the driver's FIFO keeps up to
// kConsoleFifoBytes for the next plugin to relay.
//
// consoleRelay does that for every task of a driver with one thread (epoll)
// started with the first task. It owns the descriptors it is given; every
// method may be called from any thread. The destructor stops the thread and
// closes all descriptors.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "logging/logger.h"
#include "plugins/drivers/driver.h"

namespace lxc {

// How much console output the driver's FIFO holds for a plugin that is not
// reading (the kernel may grant less).
inline constexpr int kConsoleFifoBytes = 1 << 20;
// The name of the driver's console FIFO inside the container's directory.
inline constexpr const char* kConsoleFifoName = "console.fifo";

// A file descriptor closed when it goes away; -1 holds none.
class uniqueFd {
 public:
  uniqueFd() = default;
  explicit uniqueFd(int fd) : fd_(fd) {}
  ~uniqueFd() { reset(); }
  uniqueFd(uniqueFd&& other) noexcept : fd_(other.release()) {}
  uniqueFd& operator=(uniqueFd&& other) noexcept;
  uniqueFd(const uniqueFd&) = delete;
  uniqueFd& operator=(const uniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens the host's log path for the relay's writes, which never wait: a
// FIFO for reading and writing without blocking (so that opening needs no
// reader and a reader that goes away causes no SIGPIPE), a regular file
// for appending, a path that does not exist as a new regular file (0640).
// Anything else is refused: "console log %q is not a FIFO or a regular
// file". Unless volumes are allowed, the path and every link on the way to
// it must stay inside the task's allocation directory: "console log %q is
// outside the allocation directory". Other failures: "cannot open console
// log %q: <reason>".
common::Result<uniqueFd> openConsoleLog(const std::string& path, const std::string& allocDir,
                                        bool allowVolumes);

// The driver's console FIFO of a container: <lxcPath>/<name>/console.fifo.
std::string consoleFifoPath(const std::string& lxcPath, const std::string& name);
// Makes the driver's console FIFO afresh (mode 0600; an earlier one is
// replaced) and opens its reading end without blocking.
common::Result<uniqueFd> makeConsoleFifo(const std::string& path);
// Opens the reading end of an existing console FIFO without blocking;
// refuses anything but a FIFO.
common::Result<uniqueFd> openConsoleFifo(const std::string& path);

// Turns each "\r\n" into "\n" across chunk boundaries (the console is a
// terminal that ends its lines with both); a lone "\r" stays.
class lineEndings {
 public:
  // The normalised text of the next chunk; a trailing "\r" is held back
  // until the next chunk shows whether "\n" follows.
  std::string Next(const char* data, size_t size);

 private:
  bool heldCR_ = false;
};

class consoleRelay {
 public:
  explicit consoleRelay(logging::LoggerPtr logger);
  ~consoleRelay();
  consoleRelay(const consoleRelay&) = delete;
  consoleRelay& operator=(const consoleRelay&) = delete;

  // Relays from source (the reading end of a console FIFO) to target (see
  // openConsoleLog) for the task until Detach, or until the source's last
  // writer has gone (then both are closed). A task already attached is
  // detached first. Failures to watch source are logged.
  void Attach(const std::string& taskID, uniqueFd source, uniqueFd target);
  // Stops relaying for the task and closes its descriptors; nothing when it
  // is not attached.
  void Detach(const std::string& taskID);

  // Tests: how many tasks are relayed, and the bytes dropped for one.
  size_t attachedCount() const;
  uint64_t droppedBytes(const std::string& taskID) const;

 private:
  struct relayed;

  void startLocked();
  void loop();
  // Reads what source holds and writes it on; false once the source has
  // no writer left. Called with mu_ held.
  bool pump(relayed& r);
  void closeLocked(std::map<uint64_t, std::unique_ptr<relayed>>::iterator it);

  const logging::LoggerPtr logger_;
  mutable std::mutex mu_;  // guards everything below, held while relaying
  uniqueFd epoll_;
  uniqueFd wake_;                                        // eventfd that ends the loop
  std::map<uint64_t, std::unique_ptr<relayed>> relays_;  // by key
  std::map<std::string, uint64_t> keys_;                 // task ID to key
  uint64_t nextKey_ = 1;
  std::thread thread_;
};

}  // namespace lxc
