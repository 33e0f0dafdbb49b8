// Small stand-ins for the machine's side of vpc/device.h: a manual clock, a byte-array memory and a recording pin.
#pragma once

#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "vpc/device.h"

namespace vpc::testing {

// Virtual time moves only when a test says so; events run in time order, ties in order of scheduling.
class ManualClock : public Clock {
 public:
  VirtualTime now() const override { return now_; }
  EventId schedule(VirtualTime at, std::function<void()> event) override {
    EventId id = next_id_++;
    queue_.emplace(std::make_pair(std::max(at, now_), id), std::move(event));
    return id;
  }
  void cancel(EventId id) override {
    for (auto it = queue_.begin(); it != queue_.end(); ++it)
      if (it->first.second == id) {
        queue_.erase(it);
        return;
      }
  }
  // Runs every event due up to THEN (including those that events schedule meanwhile).
  void run_until(VirtualTime then) {
    while (!queue_.empty() && queue_.begin()->first.first <= then) {
      auto node = queue_.extract(queue_.begin());
      now_ = node.key().first;
      node.mapped()();
    }
    now_ = std::max(now_, then);
  }
  void advance(VirtualTime by) { run_until(now_ + by); }
  size_t pending() const { return queue_.size(); }

 private:
  VirtualTime now_ = 0;
  EventId next_id_ = 1;
  std::map<std::pair<VirtualTime, EventId>, std::function<void()>> queue_;
};

// Guest memory as one byte array from physical address 0.
class ByteMemory : public DmaMemory {
 public:
  explicit ByteMemory(size_t size = 1 << 20) : bytes_(size, 0) {}
  bool read(uint32_t address, void* data, size_t length) override {
    if (uint64_t{address} + length > bytes_.size()) return false;
    std::memcpy(data, &bytes_[address], length);
    return true;
  }
  bool write(uint32_t address, const void* data, size_t length) override {
    if (uint64_t{address} + length > bytes_.size()) return false;
    std::memcpy(&bytes_[address], data, length);
    return true;
  }
  uint8_t* at(uint32_t address) { return &bytes_[address]; }
  uint32_t dword(uint32_t address) const {
    uint32_t value;
    std::memcpy(&value, &bytes_[address], 4);
    return value;
  }
  void set_dword(uint32_t address, uint32_t value) { std::memcpy(&bytes_[address], &value, 4); }

 private:
  std::vector<uint8_t> bytes_;
};

// An interrupt pin that remembers its level and every change of it.
class RecordingPin : public InterruptPin {
 public:
  void set_level(bool asserted) override {
    if (asserted != level_) changes_.push_back(asserted);
    level_ = asserted;
  }
  bool level() const { return level_; }
  const std::vector<bool>& changes() const { return changes_; }

 private:
  bool level_ = false;
  std::vector<bool> changes_;
};

}  // namespace vpc::testing
