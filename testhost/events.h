// The host's reader of the plugin's task event stream.
//
// TaskEventWatcher opens one TaskEvents stream and reads it on a thread of
// its own for as long as the watcher lives, keeping every event and handing
// each to an optional callback as it arrives. The plugin says nothing when
// a stream opens, so WaitRegistered makes sure the stream is heard: it asks
// for starts of a probe task that the plugin refuses before it makes
// anything, until the refusal arrives as an event. Events may be read from
// any thread; the callback runs on the reader thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "testhost/client.h"

namespace testhost {

class TaskEventWatcher {
 public:
  using Callback = std::function<void(const driverpb::DriverTaskEvent&)>;

  // Opens the stream on client (which must outlive the watcher).
  static std::unique_ptr<TaskEventWatcher> Open(PluginClient& client, Callback on_event = nullptr);
  ~TaskEventWatcher();  // cancels the stream and joins the reader
  TaskEventWatcher(const TaskEventWatcher&) = delete;
  TaskEventWatcher& operator=(const TaskEventWatcher&) = delete;

  // Waits until the plugin's driver delivers to this stream (see above).
  common::Error WaitRegistered(std::chrono::nanoseconds timeout);

  // The events so far whose task ID is task_id (all when empty).
  std::vector<driverpb::DriverTaskEvent> Events(const std::string& task_id = "") const;
  // Waits until task_id has at least n events; false on timeout or when the
  // stream has ended before.
  bool WaitForEvents(const std::string& task_id, size_t n, std::chrono::nanoseconds timeout) const;
  bool Ended() const;

 private:
  TaskEventWatcher() = default;
  void ReadLoop();

  PluginClient* client_ = nullptr;
  Callback on_event_;
  std::unique_ptr<ServerStream<driverpb::DriverTaskEvent>> stream_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<driverpb::DriverTaskEvent> events_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace testhost
