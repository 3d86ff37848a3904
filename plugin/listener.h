// Unix-socket listeners for the plugin's gRPC server and the broker.
//
// serverListener makes a fresh socket file "plugin" + nine random digits in
// a directory (the temporary directory unless another is given) and listens
// on it. The returned listener owns the socket and its file: Close closes
// the socket and then deletes the file. The serving thread polls Fd()
// together with its own stop signal and accepts on it; Close must not race
// with a thread still using Fd() (stop that thread first).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"

namespace plugin {

class Listener {
 public:
  virtual ~Listener() = default;

  // The listening descriptor, for polling and accepting; -1 once closed.
  virtual int Fd() const = 0;
  // "unix".
  virtual std::string Network() const = 0;
  // The socket file's path.
  virtual std::string Address() const = 0;
  virtual common::Error Close() = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

// A listener whose socket file is deleted when it is closed. Close closes the
// inner socket and, only if that succeeded, deletes the file at Path; its
// result is the deletion's result.
class rmListener : public Listener {
 public:
  rmListener(int fd, std::string path);
  ~rmListener() override;
  rmListener(const rmListener&) = delete;
  rmListener& operator=(const rmListener&) = delete;

  int Fd() const override;
  std::string Network() const override { return "unix"; }
  std::string Address() const override { return Path; }
  common::Error Close() override;

  const std::string Path;

 private:
  mutable std::mutex mu_;
  int fd_;
};

// The temporary directory: TMPDIR, else /tmp.
std::string TempDir();

// Opens a listener in dir.
common::Result<ListenerPtr> serverListener(const std::string& dir = TempDir());

}  // namespace plugin
