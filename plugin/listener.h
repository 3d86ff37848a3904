// Unix-socket listeners for the plugin's gRPC server and the broker.
//
// serverListener makes a fresh socket file "plugin" + nine random digits in
// the temporary directory and listens on it. The returned listener owns the
// socket and its file: Close closes the socket and then deletes the file.
// Accept may run on one thread while another thread owns the life of the
// listener; Close must not race with a thread still blocked in Accept (stop
// the accepting thread first: it polls Fd() together with its own stop
// signal).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"

namespace plugin {

class Listener {
 public:
  virtual ~Listener() = default;

  // Waits for the next connection; the new descriptor is close-on-exec and
  // owned by the caller.
  virtual common::Result<int> Accept() = 0;
  // The listening descriptor, for polling; -1 once closed.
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

  common::Result<int> Accept() override;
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

// Opens a listener in TempDir().
common::Result<ListenerPtr> serverListener();
// Opens a listener in dir.
common::Result<ListenerPtr> serverListenerIn(const std::string& dir);

}  // namespace plugin
