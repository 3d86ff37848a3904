#include "drivers/shared/eventer/eventer.h"

#include <optional>
#include <utility>

#include "common/time.h"
#include "drivers/shared/eventer/event_json.h"
#include "logging/json_value.h"

namespace eventer {

// Interrupts the loop's wait when a consumer's context ends, so that the
// consumer is retired at once instead of at the next event or sweep. The
// loop arms a fresh wake context at the start of every pass; a context
// watcher ends it. The pending flag keeps a request made between two passes.
class loopWaker {
 public:
  // Called from context watchers: sets the flag and ends the wake context.
  void Notify() {
    common::ContextPtr wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      pending_ = true;
      wake = wake_;
    }
    if (wake) wake->Cancel();
  }

  // Returns whether a retirement was asked for since the last call, and the
  // context that the next request ends.
  common::ContextPtr Arm(bool* pending) {
    common::ContextPtr wake = common::Context::WithCancel(nullptr).first;
    std::lock_guard<std::mutex> lock(mu_);
    *pending = pending_;
    pending_ = false;
    wake_ = wake;
    return wake;
  }

 private:
  std::mutex mu_;
  bool pending_ = false;
  common::ContextPtr wake_;
};

struct Eventer::eventConsumer {
  common::Duration timeout;
  common::ContextPtr ctx;
  drivers::Stream<drivers::TaskEvent> ch;
  logging::LoggerPtr logger;
  uint64_t watch = 0;  // the watcher on ctx that wakes the loop
};

Eventer::Eventer(common::ContextPtr ctx, logging::LoggerPtr logger,
                 common::Duration sendEventTimeout, common::Duration consumerGCInterval)
    : ctx_(ctx ? std::move(ctx) : common::Context::Background()),
      logger_(logger ? std::move(logger) : logging::Discard()),
      sendEventTimeout_(sendEventTimeout),
      consumerGCInterval_(consumerGCInterval),
      events_(common::MakeChannel<EventPtr>(0)),
      published_(common::MakeChannel<EventPtr>(kPublishQueueCapacity)),
      waker_(std::make_shared<loopWaker>()) {
  auto [loopCtx, stop] = common::Context::WithCancel(ctx_);
  loopCtx_ = std::move(loopCtx);
  stopLoop_ = std::move(stop);
  loop_ = std::thread([this] { eventLoop(); });
  publisher_ = std::thread([this] { publishLoop(); });
}

Eventer::~Eventer() {
  stopLoop_();
  loop_.join();
  publisher_.join();
  std::lock_guard<std::mutex> lock(consumersLock_);
  for (const ConsumerPtr& c : consumers_) c->ctx->RemoveWatcher(c->watch);
}

common::Result<drivers::Stream<drivers::TaskEvent>> Eventer::TaskEvents(
    const common::ContextPtr& ctx) {
  auto consumer = std::make_shared<eventConsumer>();
  consumer->timeout = sendEventTimeout_;
  consumer->ctx = ctx ? ctx : common::Context::Background();
  consumer->ch = common::MakeChannel<EventPtr>(0);
  consumer->logger = logger_;
  std::lock_guard<std::mutex> lock(consumersLock_);
  consumers_.push_back(consumer);
  // Added after the consumer is listed, so that a context that has already
  // ended (the watcher then runs at once) finds it there.
  std::weak_ptr<loopWaker> weak = waker_;
  consumer->watch = consumer->ctx->AddWatcher([weak] {
    if (auto waker = weak.lock()) waker->Notify();
  });
  return consumer->ch;
}

common::Error Eventer::EmitEvent(EventPtr event) {
  // A channel of this protocol never carries a null reference.
  if (!event) return common::Error::Msg("no event given");
  // An ended context fails at once, even if the loop could still take it.
  if (ctx_->Done()) return ctx_->Err();
  if (events_->Send(event, {ctx_}) != common::ChannelStatus::kOk) return ctx_->Err();
  if (logger_->IsTrace()) logger_->Trace("emitting event", {"event", EventJSON(*event)});
  return common::Error();
}

bool Eventer::Publish(EventPtr event) {
  if (!event || ctx_->Done()) return false;
  // A zero timeout: queued only where the buffer has room.
  if (published_->Send(event, {}, common::Duration::zero()) == common::ChannelStatus::kOk) {
    return true;
  }
  logger_->Warn("task event dropped", {"task_id", event->TaskID, "message", event->Message});
  return false;
}

void Eventer::publishLoop() {
  for (;;) {
    std::optional<EventPtr> event = published_->Recv(nullptr, {loopCtx_});
    if (!event) return;
    // The loop's own context too: it ends when the Eventer goes away.
    if (events_->Send(*event, {ctx_, loopCtx_}) != common::ChannelStatus::kOk) return;
    if (logger_->IsTrace()) logger_->Trace("emitting event", {"event", EventJSON(**event)});
  }
}

void Eventer::eventLoop() {
  for (;;) {
    bool retire = false;
    const common::ContextPtr wake = waker_->Arm(&retire);
    if (loopCtx_->Done()) break;
    if (retire) sweep();
    // A fresh timer each pass: the periodic sweep only runs after a full
    // interval with no event.
    common::ChannelStatus status = common::ChannelStatus::kOk;
    std::optional<EventPtr> event = events_->Recv(&status, {loopCtx_, wake}, consumerGCInterval_);
    if (event) {
      deliver(*event);
    } else if (status == common::ChannelStatus::kTimeout) {
      sweep();
    } else if (loopCtx_->Done()) {
      break;
    }
    // Otherwise a consumer's context ended; the next pass retires it.
  }
  logger_->Trace("task event loop shutdown");
}

void Eventer::deliver(const EventPtr& event) {
  std::lock_guard<std::mutex> lock(consumersLock_);
  std::vector<ConsumerPtr> kept;
  kept.reserve(consumers_.size());
  for (const ConsumerPtr& c : consumers_) {
    if (c->ctx->Done()) {
      c->ch->Close();
      continue;
    }
    switch (c->ch->Send(event, {c->ctx}, c->timeout)) {
      case common::ChannelStatus::kOk:
        kept.push_back(c);
        break;
      case common::ChannelStatus::kTimeout:
        // Lost for this consumer alone; a slow consumer is never retired.
        c->logger->Warn("timeout sending event",
                        {"task_id", event->TaskID, "message", event->Message});
        kept.push_back(c);
        break;
      case common::ChannelStatus::kCancelled:
        c->ch->Close();
        break;
      case common::ChannelStatus::kClosed:
        // Only this loop closes consumer channels; nothing left to do.
        break;
    }
  }
  consumers_.swap(kept);
}

void Eventer::sweep() {
  std::lock_guard<std::mutex> lock(consumersLock_);
  std::vector<ConsumerPtr> kept;
  kept.reserve(consumers_.size());
  for (const ConsumerPtr& c : consumers_) {
    if (c->ctx->Done()) {
      c->ch->Close();
    } else {
      kept.push_back(c);
    }
  }
  consumers_.swap(kept);
}

std::shared_ptr<Eventer> NewEventer(common::ContextPtr ctx, logging::LoggerPtr logger) {
  return NewEventer(std::move(ctx), std::move(logger), DefaultSendEventTimeout, ConsumerGCInterval);
}

std::shared_ptr<Eventer> NewEventer(common::ContextPtr ctx, logging::LoggerPtr logger,
                                    common::Duration sendEventTimeout,
                                    common::Duration consumerGCInterval) {
  return std::make_shared<Eventer>(std::move(ctx), std::move(logger), sendEventTimeout,
                                   consumerGCInterval);
}

nlohmann::json EventJSON(const drivers::TaskEvent& event) {
  nlohmann::json annotations = nlohmann::json::object();
  for (const auto& [key, value] : event.Annotations) annotations[key] = value;
  nlohmann::json err = nullptr;
  if (event.Err) err = event.Err.message();
  return nlohmann::json{{"TaskID", event.TaskID},
                        {"TaskName", event.TaskName},
                        {"AllocID", event.AllocID},
                        {"Timestamp", common::FormatRFC3339Nano(event.Timestamp)},
                        {"Message", event.Message},
                        {"Annotations", annotations},
                        {"Err", err}};
}

}  // namespace eventer
