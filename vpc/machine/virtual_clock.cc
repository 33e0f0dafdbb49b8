// The machine's virtual clock.
#include "vpc/machine/virtual_clock.h"

namespace vpc {

// Pending events sit in order of time, then id, and a second map from id to time lets cancel
// rebuild the ordered key.
Clock::EventId VirtualClock::schedule(VirtualTime at, std::function<void()> event) {
  // With now_ at 9, a request for 5 is stored as 9, behind earlier ones for 9.
  if (at < now_) at = now_;
  EventId id = next_id_++;
  events_.emplace(std::make_pair(at, id), std::move(event));
  times_.emplace(id, at);
  if (on_schedule) on_schedule(at);
  return id;
}

void VirtualClock::cancel(EventId id) {
  auto it = times_.find(id);
  if (it == times_.end()) return;
  events_.erase({it->second, id});
  times_.erase(it);
}

bool VirtualClock::run_due() {
  bool ran = false;
  while (!events_.empty() && events_.begin()->first.first <= now_) {
    // Both maps drop the event before it runs, so its callback can schedule or cancel, even its
    // own id.
    auto node = events_.extract(events_.begin());
    times_.erase(node.key().second);
    node.mapped()();
    ran = true;
  }
  return ran;
}

}  // namespace vpc
