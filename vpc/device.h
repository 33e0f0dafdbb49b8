// The interface between the virtual PC's machine and its device models.
//
// A device model sees exactly what a PCI card sees: configuration cycles addressed to it,
// bus-master access to guest memory, one interrupt line and the passage of time. The machine
// implements the first three interfaces below; a device implements PciFunction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vpc {

// Virtual time in nanoseconds since the machine was powered on.
using VirtualTime = uint64_t;

constexpr VirtualTime kMicrosecond = 1000;
constexpr VirtualTime kMillisecond = 1000 * kMicrosecond;
constexpr VirtualTime kSecond = 1000 * kMillisecond;

// The machine's clock. Events run in time order when virtual time reaches them, between
// guest instructions (never inside a device access), in the order they were scheduled when
// their times are equal.
class Clock {
 public:
  using EventId = uint64_t;
  virtual ~Clock() = default;
  virtual VirtualTime now() const = 0;
  virtual EventId schedule(VirtualTime at, std::function<void()> event) = 0;
  // Cancelling an event that already ran or was cancelled is a no-op.
  virtual void cancel(EventId id) = 0;
};

// Guest physical memory as a bus master reaches it. Addresses are physical (the machine has
// 1 MB of conventional memory plus whatever it maps above); an access that falls outside the
// mapped memory fails as a whole and returns false, and the caller counts it as a fault.
class DmaMemory {
 public:
  virtual ~DmaMemory() = default;
  virtual bool read(uint32_t address, void* data, size_t length) = 0;
  virtual bool write(uint32_t address, const void* data, size_t length) = 0;
};

// One PCI interrupt pin as the device drives it. Level-sensitive: the line is asserted while
// any device sharing it asserts it.
class InterruptPin {
 public:
  virtual ~InterruptPin() = default;
  virtual void set_level(bool asserted) = 0;
};

// A PCI function on the virtual bus. Offsets are 0..255; size is 1, 2 or 4 and the offset is
// aligned to it. Registers that a function does not implement read as zero and ignore writes.
class PciFunction {
 public:
  virtual ~PciFunction() = default;
  virtual uint32_t config_read(uint8_t offset, unsigned size) = 0;
  virtual void config_write(uint8_t offset, unsigned size, uint32_t value) = 0;
};

// What the machine hands a device when it plugs it in.
struct DeviceContext {
  Clock* clock = nullptr;
  DmaMemory* memory = nullptr;
  InterruptPin* pin = nullptr;
};

}  // namespace vpc
