/*
 * Collects task events on a reader thread and lets other threads query or await them. ReadLoop
 * appends to events_ under mu_ and wakes the waiters. Once the stream ends, ended_ stays set, so
 * waits return without running out their timeout.
 */
#include "testhost/events.h"

#include "testhost/task.h"

namespace testhost {

namespace {

constexpr auto kProbeInterval = std::chrono::milliseconds(100);

}  // namespace

std::unique_ptr<TaskEventWatcher> TaskEventWatcher::Open(PluginClient& client, Callback on_event) {
  std::unique_ptr<TaskEventWatcher> w(new TaskEventWatcher());
  w->client_ = &client;
  w->on_event_ = std::move(on_event);
  w->stream_ = client.TaskEvents();
  // Started last, because ReadLoop uses stream_ and on_event_ at once.
  w->reader_ = std::thread([raw = w.get()] { raw->ReadLoop(); });
  return w;
}

TaskEventWatcher::~TaskEventWatcher() {
  // Cancelling first makes a blocked Next return; otherwise the join could hang.
  stream_->Cancel();
  reader_.join();
  (void)stream_->Finish();
}

void TaskEventWatcher::ReadLoop() {
  driverpb::DriverTaskEvent event;
  while (stream_->Next(&event)) {
    // Called without mu_, so the callback may call Events, which does not yet hold this event.
    if (on_event_) on_event_(event);
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(event);
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

common::Error TaskEventWatcher::WaitRegistered(std::chrono::nanoseconds timeout) {
  // No driver configuration at all: refused before any container exists.
  driverpb::TaskConfig probe;
  // One ID serves all attempts, so a late refusal of an earlier attempt counts too.
  probe.set_id(NewUniqueId("event-probe"));
  probe.set_name("event-probe");
  probe.set_alloc_id(NewUniqueId("probe"));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto refused = client_->StartTask(probe);
    if (refused.ok()) return common::Error::Msg("the probe task was started");
    if (WaitForEvents(probe.id(), 1, kProbeInterval)) return common::Error();
    if (Ended()) return common::Error::Msg("the task event stream ended");
  }
  return common::Error::Msg("the task event stream heard nothing");
}

std::vector<driverpb::DriverTaskEvent> TaskEventWatcher::Events(const std::string& task_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<driverpb::DriverTaskEvent> out;
  for (const auto& e : events_) {
    if (task_id.empty() || e.task_id() == task_id) out.push_back(e);
  }
  return out;
}

bool TaskEventWatcher::WaitForEvents(const std::string& task_id, size_t n,
                                     std::chrono::nanoseconds timeout) const {
  auto enough = [&] {
    size_t count = 0;
    for (const auto& e : events_) count += e.task_id() == task_id ? 1 : 0;
    return count >= n;
  };
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return enough() || ended_; });
  // Counts again, so a stream that ended after delivering n events still gives true.
  return enough();
}

bool TaskEventWatcher::Ended() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ended_;
}

}  // namespace testhost
