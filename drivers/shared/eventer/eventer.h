// The task event broadcaster.
//
// An Eventer fans every emitted TaskEvent out to all registered consumers,
// one consumer after the other in registration order, giving each at most
// its send timeout to take the event. Each TaskEvents call registers a
// consumer and returns its hand-off channel; the broadcaster's own loop
// closes that channel, exactly once, after the consumer's context has
// ended. A consumer is retired as soon as its context ends (no event is
// needed for that), at the latest at the next delivery or sweep.
//
// EmitEvent waits for the loop; Publish never does: it queues the event
// (a bounded queue) for a publishing thread that emits queued events in
// order, so that a task start is never held up by a slow consumer.
//
// The loop and the publishing thread run from construction until the
// driver's context ends or the Eventer is destroyed; the destructor stops
// and joins both and leaves open channels open. TaskEvents, EmitEvent and
// Publish may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/context.h"
#include "common/error.h"
#include "logging/logger.h"
#include "plugins/drivers/driver.h"

namespace eventer {

// Longest wait to hand one event to one consumer.
inline constexpr common::Duration DefaultSendEventTimeout = std::chrono::seconds(2);
// Quiet time after which the consumer list is swept.
inline constexpr common::Duration ConsumerGCInterval = std::chrono::minutes(1);
// How many published events may wait for the loop; more are dropped.
inline constexpr size_t kPublishQueueCapacity = 1024;

class loopWaker;

class Eventer {
 public:
  using EventPtr = std::shared_ptr<const drivers::TaskEvent>;

  // Starts the event loop. ctx is the driver's context: its end stops the
  // loop. A null ctx never ends; a null logger discards.
  Eventer(common::ContextPtr ctx, logging::LoggerPtr logger, common::Duration sendEventTimeout,
          common::Duration consumerGCInterval);
  ~Eventer();

  Eventer(const Eventer&) = delete;
  Eventer& operator=(const Eventer&) = delete;

  // Registers a consumer for the given context (a null one never ends) and
  // returns its channel. Never fails, also after the loop has stopped; waits
  // while a delivery pass is in progress.
  common::Result<drivers::Stream<drivers::TaskEvent>> TaskEvents(const common::ContextPtr& ctx);

  // Waits until the loop takes the event or the driver's context ends; in
  // the latter case returns that context's error. No time limit of its own.
  common::Error EmitEvent(EventPtr event);

  // Queues the event for the loop and returns at once. False when it was
  // not queued: no event, the driver's context has ended, or
  // kPublishQueueCapacity events already wait (then the event is dropped
  // with the warning "task event dropped").
  bool Publish(EventPtr event);

 private:
  struct eventConsumer;
  using ConsumerPtr = std::shared_ptr<eventConsumer>;

  void eventLoop();
  void publishLoop();
  void deliver(const EventPtr& event);
  void sweep();

  const common::ContextPtr ctx_;
  // Ends with ctx_ or at destruction; the loop watches this one.
  common::ContextPtr loopCtx_;
  common::CancelFunc stopLoop_;
  const logging::LoggerPtr logger_;
  const common::Duration sendEventTimeout_;
  const common::Duration consumerGCInterval_;
  const common::ChannelPtr<EventPtr> events_;     // hand-off to the loop
  const common::ChannelPtr<EventPtr> published_;  // queued by Publish
  const std::shared_ptr<loopWaker> waker_;

  // Guards consumers_. Held for registration, a whole delivery pass and a
  // sweep.
  std::mutex consumersLock_;
  std::vector<ConsumerPtr> consumers_;  // oldest first

  std::thread loop_;
  std::thread publisher_;
};

std::shared_ptr<Eventer> NewEventer(common::ContextPtr ctx, logging::LoggerPtr logger);
// The same with other times than the defaults.
std::shared_ptr<Eventer> NewEventer(common::ContextPtr ctx, logging::LoggerPtr logger,
                                    common::Duration sendEventTimeout,
                                    common::Duration consumerGCInterval);

}  // namespace eventer
