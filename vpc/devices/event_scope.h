// Clock events owned by one model: every event still pending is cancelled when the owner goes away.
#pragma once

#include <functional>
#include <memory>
#include <set>

#include "vpc/device.h"

namespace vpc {

class EventScope {
 public:
  explicit EventScope(Clock* clock) : clock_(clock), pending_(std::make_shared<std::set<Clock::EventId>>()) {}
  EventScope(const EventScope&) = delete;
  EventScope& operator=(const EventScope&) = delete;
  ~EventScope() { cancel_all(); }

  Clock::EventId schedule(VirtualTime at, std::function<void()> event) {
    // The id is known only after schedule() returns, and a clock may run nothing before that.
    auto id = std::make_shared<Clock::EventId>(0);
    std::weak_ptr<std::set<Clock::EventId>> pending = pending_;
    *id = clock_->schedule(at, [pending, id, event = std::move(event)] {
      if (auto set = pending.lock()) set->erase(*id);
      event();
    });
    pending_->insert(*id);
    return *id;
  }

  void cancel(Clock::EventId id) {
    if (pending_->erase(id)) clock_->cancel(id);
  }

  void cancel_all() {
    for (Clock::EventId id : *pending_) clock_->cancel(id);
    pending_->clear();
  }

  Clock* clock() const { return clock_; }
  VirtualTime now() const { return clock_->now(); }

 private:
  Clock* clock_;
  std::shared_ptr<std::set<Clock::EventId>> pending_;
};

}  // namespace vpc
