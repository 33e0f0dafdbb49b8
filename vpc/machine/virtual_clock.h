// The machine's virtual clock: time moves with executed instructions and jumps in waits; events run in time order.
#pragma once

#include <functional>
#include <map>
#include <unordered_map>
#include <utility>

#include "vpc/device.h"

namespace vpc {

constexpr VirtualTime kNever = ~VirtualTime{0};

class VirtualClock : public Clock {
 public:
  VirtualTime now() const override { return now_; }
  EventId schedule(VirtualTime at, std::function<void()> event) override;
  void cancel(EventId id) override;

  // Time moves forward only.
  void add(VirtualTime delta) { now_ += delta; }
  void set(VirtualTime at) {
    if (at > now_) now_ = at;
  }
  VirtualTime next_event() const { return events_.empty() ? kNever : events_.begin()->first.first; }
  // Runs every event that is due, in order, including events that they schedule for now.
  // Returns whether any ran.
  bool run_due();
  size_t pending() const { return events_.size(); }

  // Called whenever an event is scheduled, so the CPU loop can end its slice earlier.
  std::function<void(VirtualTime)> on_schedule;

 private:
  VirtualTime now_ = 0;
  EventId next_id_ = 1;
  std::map<std::pair<VirtualTime, EventId>, std::function<void()>> events_;
  std::unordered_map<EventId, VirtualTime> times_;
};

}  // namespace vpc
