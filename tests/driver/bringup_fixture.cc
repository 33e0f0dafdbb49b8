// Helpers of the bring-up tests.
#include "bringup_fixture.h"

#include <iomanip>
#include <ostream>

namespace q7test {

std::ostream& operator<<(std::ostream& out, const Access& a) {
  // The base is set back to decimal at the end because std::hex sticks to the stream, while setw
  // applies to the one value only.
  return out << (a.write ? "W " : "R ") << vpc::Q7Controller::RegisterName(a.offset) << " 0x"
             << std::hex << std::setw(8) << std::setfill('0') << a.value << std::dec;
}

// A negative OFFSET, the default, lets every register through; configuration cycles are dropped
// even when their offset matches.
std::vector<Access> BringupTest::Accesses(int offset) {
  std::vector<Access> out;
  for (const RegisterAccess& a : nic().access_log())
    if (a.kind == RegisterAccess::Kind::Register && (offset < 0 || a.offset == offset))
      out.push_back({a.offset, a.value, a.write});
  return out;
}

std::vector<Access> BringupTest::Writes(int offset) {
  std::vector<Access> out;
  for (const Access& a : Accesses(offset))
    if (a.write)
      out.push_back(a);
  return out;
}

std::vector<std::pair<uint8_t, uint16_t>> BringupTest::PhyWrites() {
  std::vector<std::pair<uint8_t, uint16_t>> out;
  for (const vpc::PhyAccess& a : nic().phy().access_log())
    if (a.write)
      out.push_back({a.reg, a.value});
  return out;
}

// Replays the PHY writes in order, remembering the last index selected. One selection covers each
// data write up to the next; -1 equals no 16-bit index, so data written before a logged selection
// is left out.
std::vector<uint16_t> BringupTest::DebugWrites(uint16_t index) {
  std::vector<uint16_t> out;
  int selected = -1;
  for (auto [reg, value] : PhyWrites()) {
    if (reg == phy::PHY_DEBUG_ADDR)
      selected = value;
    else if (reg == phy::PHY_DEBUG_DATA && selected == index)
      out.push_back(value);
  }
  return out;
}

std::vector<std::pair<uint16_t, uint32_t>> BringupTest::ConfigWrites() {
  std::vector<std::pair<uint16_t, uint32_t>> out;
  for (const RegisterAccess& a : nic().access_log())
    if (a.kind == RegisterAccess::Kind::Config && a.write)
      out.push_back({a.offset, a.value});
  return out;
}

// Polls the log once per microsecond of virtual time, for at most 30 s. The first scan runs at
// once from the log's beginning, so a matching write already logged fires ACTION immediately:
// clear the log before arming, not after, as the scan position is kept.
void BringupTest::WhenWritten(uint16_t offset, uint32_t value, std::function<void()> action) {
  struct Watch {
    size_t scanned = 0;
    vpc::VirtualTime until = 0;
    std::function<void()> tick;
  };
  auto watch = std::make_shared<Watch>();
  vpc::Clock& clock = machine().clock();
  watch->until = clock.now() + 30 * vpc::kSecond;
  // The watch holds itself through its tick until it fires or gives up.
  watch->tick = [this, watch, offset, value, action, &clock] {
    const auto& log = nic().access_log();
    for (; watch->scanned < log.size(); ++watch->scanned) {
      const RegisterAccess& a = log[watch->scanned];
      if (a.kind == RegisterAccess::Kind::Register && a.write && a.offset == offset &&
          a.value == value) {
        action();
        // Clearing the tick destroys the running closure with its captures, so ACTION must run
        // before this and nothing captured may be used after it.
        watch->tick = nullptr;
        return;
      }
    }
    if (clock.now() >= watch->until) {
      watch->tick = nullptr;
      return;
    }
    // The scheduled callback holds its own reference, which keeps the watch alive while its tick
    // clears itself.
    clock.schedule(clock.now() + vpc::kMicrosecond, [watch] {
      if (watch->tick)
        watch->tick();
    });
  };
  watch->tick();
}

vpc::FarAddress BringupTest::InterruptHandler(std::function<void(vpc::Registers&)> body) {
  return machine().host_routine([this, body](vpc::Registers& r) {
    body(r);
    // The routine ends with RETF: move the return address over FLAGS and take FLAGS back.
    vpc::FarAddress sp{r.ss, r.sp()};
    // All three words are read before any is written, since the writes overlap CS and FLAGS. With
    // SP raised by 2, RETF's 4 bytes release the same 6 as IRET.
    uint16_t ip = machine().read16(sp);
    uint16_t cs = machine().read16(sp + 2);
    uint16_t flags = machine().read16(sp + 4);
    machine().write16(sp + 2, ip);
    machine().write16(sp + 4, cs);
    r.set_sp(uint16_t(r.sp() + 2));
    // FLAGS as the interrupt found them, but the carry and zero flags as BODY left them, as a
    // service returns its results.
    constexpr uint32_t kResultFlags = vpc::cpu_flags::kCarry | vpc::cpu_flags::kZero;
    // Bit 1 of FLAGS always reads as set on x86.
    r.eflags = (flags & ~kResultFlags) | (r.eflags & kResultFlags) | 0x0002;
  });
}

std::vector<uint16_t> BringupTest::Eois(bool by_driver) {
  std::vector<uint16_t> out;
  // The driver's image counts as the 64 KB from its segment: 0x1234 gives 0x12340 up to, but not
  // including, 0x22340.
  uint32_t begin = uint32_t(segment()) * 16, end = begin + 0x10000;
  for (const vpc::IoAccess& io : machine().io_log()) {
    bool driver = io.block >= begin && io.block < end;
    if (io.write && io.value == 0x20 && (io.port == 0x20 || io.port == 0xA0) && driver == by_driver)
      out.push_back(io.port);
  }
  return out;
}

}  // namespace q7test
