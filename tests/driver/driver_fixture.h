// The common fixture of the driver tests: a virtual PC with a Q7 controller, the real q7.com
// (or the q7probe build) run inside it, its symbols, its state and the guards checked at the end.
//
//   class MyTest : public q7test::DriverFixture {};
//   TEST_F(MyTest, Something) {
//     q7_config.phy.cable_plugged = false;        // settings first ...
//     auto r = Install("0x60");                   // ... then boot, plug, run "q7 0x60"
//     vpc::Registers out = CallPacket(CallAx(Function::DRIVER_INFO, 0xFF));
//     EXPECT_EQ(State().link_up, 0);
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/driver_state.h"
#include "vpc/devices/ethernet.h"
#include "vpc/devices/q7_controller.h"
#include "vpc/machine/machine.h"

namespace q7test {

using api::CallAx;
using api::Function;

constexpr uint8_t kPacketVector = 0x60;
constexpr uint8_t kProbeVector = 0x66;   // where ProbeEntry is hooked for q7probe
constexpr vpc::PciLocation kQ7Location{0, 5, 0};

// The build tree whose DOS programs the tests run: this build's, or the one that the
// environment's Q7_PROGRAM_TREE names (the driver built with other compiler options).
inline std::string ProgramTree() {
  const char* tree = std::getenv("Q7_PROGRAM_TREE");
  return tree && *tree ? tree : Q7_PROGRAM_TREE;
}
inline std::string DriverDirectory() { return ProgramTree() + "/driver"; }
inline std::string GuestDirectory() { return ProgramTree() + "/tests/driver/guest"; }
// The folder of each guest program the tests run.
inline std::string ProgramDirectory(const std::string& program) {
  return program == "q7" ? DriverDirectory() : GuestDirectory();
}

class DriverFixture : public ::testing::Test {
 protected:
  // Change these before the first use of machine() / nic().
  vpc::MachineConfig machine_config;
  vpc::Q7Config q7_config;
  int q7_irq = 11;  // the line the controller's pin drives; Install() puts it into q7_config

  vpc::Machine& machine() {
    if (!machine_) {
      if (machine_config.program_path.empty())  // a test may name folders of its own
        machine_config.program_path = {DriverDirectory(), GuestDirectory()};
      machine_ = std::make_unique<vpc::Machine>(machine_config);
      // The guard knows the packet interface's buffers: the driver may write those a call or a
      // receiver hands it, and nothing else of its callers.
      machine_->watch_packet_interface(kPacketVector);
    }
    return *machine_;
  }

  vpc::Q7Controller& nic() {
    if (!nic_) {
      if (q7_irq >= 0 && q7_irq <= 15)
        q7_config.interrupt_line = uint8_t(q7_irq);
      nic_ = &machine().emplace_device<vpc::Q7Controller>(kQ7Location, q7_irq, q7_config);
    }
    return *nic_;
  }

  // The vector of the controller's interrupt line.
  uint8_t LineVector() const { return uint8_t(q7_irq < 8 ? 0x08 + q7_irq : 0x68 + q7_irq); }

  // Another PCI device on the controller's line.
  vpc::SharedLineDevice& AddSharedLineDevice() {
    return machine().emplace_device<vpc::SharedLineDevice>(vpc::PciLocation{0, 9, 0}, q7_irq,
                                                           uint16_t(Q7_PCI_VENDOR_ID), uint16_t(0x0100),
                                                           uint8_t(q7_irq));
  }
  // OTHER's own driver, hooked on the line (before q7, which chains to it): acknowledges OTHER
  // if it asserts and sends the end of interrupt to both 8259s.
  void HookSharedLineDriver(vpc::SharedLineDevice& other) {
    vpc::FarAddress acknowledge = machine().host_routine([&other](vpc::Registers&) {
      if (other.asserted()) other.config_write(vpc::SharedLineDevice::CFG_PENDING, 1, 1);
    });
    // A host routine returns far; the interrupt wants IRET: a small stub calls it.
    const uint8_t handler[] = {0x9A, uint8_t(acknowledge.offset), uint8_t(acknowledge.offset >> 8),
                               uint8_t(acknowledge.segment), uint8_t(acknowledge.segment >> 8),  // call far
                               0x50, 0xB0, 0x20, 0xE6, 0xA0, 0xE6, 0x20, 0x58,  // push ax; EOI slave, master; pop ax
                               0xCF};                                           // iret
    machine().set_vector(LineVector(), machine().place(handler, sizeof handler));
  }

  // A broadcast frame of 60 bytes from the wire (IPv4, from 02:00:00:00:00:07), its payload
  // all FILL.
  void BroadcastFromWire(uint8_t fill) {
    nic().frame_from_wire(vpc::MakeEthernetFrame(vpc::kBroadcastMac, {0x02, 0, 0, 0, 0, 7}, 0x0800,
                                                 std::vector<uint8_t>(46, fill)));
  }

  // Runs PROGRAM ARGS ("q7" or "q7probe") with the controller plugged in, and loads the
  // program's symbols. For q7probe, ProbeEntry is hooked at kProbeVector once it is resident.
  vpc::ProgramResult Install(const std::string& args = "0x60", const std::string& program = "q7") {
    nic();
    map_ = vpc::Machine::load_map(ProgramDirectory(program) + "/" + program + ".map");
    EXPECT_TRUE(map_.valid()) << program << ".map";
    vpc::ProgramResult result = machine().run(program + " " + args);
    segment_ = result.psp;
    if (result.resident)
      installed_.push_back({result.psp, State().pkt_int_no});
    if (result.resident && program == "q7probe")
      machine().set_vector(kProbeVector, Symbol("ProbeEntry"));
    return result;
  }

  // A symbol of the installed program, in its segment.
  vpc::FarAddress Symbol(const std::string& name) const {
    return {segment_, uint16_t(map_.at(name))};
  }
  uint16_t segment() const { return segment_; }

  // The driver's DriverState as it is now, and writes of single fields back into it.
  api::DriverState State() const {
    api::DriverState state;
    machine_->read(Symbol("driver_state").linear(), &state, sizeof state);
    return state;
  }
  // The interrupt's claim byte: 0 while no interrupt or board sequence has the controller.
  uint8_t IsrBusy() { return machine().read8(Symbol("isr_busy")); }
  template <class T>
  void WriteStateField(size_t offset, const T& value) {
    machine().write(Symbol("driver_state").linear() + uint32_t(offset), &value, sizeof value);
  }

  // The packet interface: AX = function << 8 | AL (api::CallAx), other registers from IN.
  vpc::Registers CallPacket(uint16_t ax, vpc::Registers in) {
    in.set_ax(ax);
    return machine().call_interrupt(kPacketVector, in);
  }
  vpc::Registers CallPacket(uint16_t ax) { return CallPacket(ax, machine().client_registers()); }
  // FUNCTION with AL = 0.
  vpc::Registers CallPacket(api::Function function, vpc::Registers in) {
    return CallPacket(api::CallAx(function), in);
  }
  vpc::Registers CallPacket(api::Function function) { return CallPacket(api::CallAx(function)); }

  // send_pkt of FRAME, from client memory of its own.
  vpc::Registers SendFrame(const std::vector<uint8_t>& frame) {
    vpc::FarAddress at = machine().client_alloc(frame.size());
    machine().write_bytes(at, frame);
    vpc::Registers in = machine().client_registers();
    in.ds = at.segment;
    in.set_si(at.offset);
    in.set_cx(uint16_t(frame.size()));
    return CallPacket(Function::SEND_PKT, in);
  }

  // access_type for every frame (class 1, type length 0) with a receiver that copies each frame
  // into a buffer of its own and counts it in *RECEIVED; the call's answer (the handle in AX).
  vpc::Registers OpenCatchAll(uint64_t* received) {
    vpc::FarAddress buffer = machine().client_alloc(1536);
    vpc::FarAddress receiver = machine().host_routine([buffer, received](vpc::Registers& r) {
      if (r.ax() == 0) {
        r.es = buffer.segment;
        r.set_di(buffer.offset);
      } else {
        ++*received;
      }
    });
    vpc::Registers in = machine().client_registers();
    in.es = receiver.segment;
    in.set_di(receiver.offset);
    in.set_bx(0xFFFF);
    in.set_cx(0);
    return CallPacket(CallAx(Function::ACCESS_TYPE, api::CLASS_ETHERNET_II), in);
  }

  // A probe of q7probe: AX = number << 8 | AL.
  vpc::Registers Probe(uint16_t ax, vpc::Registers in) {
    in.set_ax(ax);
    return machine().call_interrupt(kProbeVector, in);
  }
  vpc::Registers Probe(uint16_t ax) { return Probe(ax, machine().client_registers()); }

  // Register writes the controller saw since the log was last cleared, in order.
  std::vector<vpc::RegisterAccess> RegisterWrites() const {
    std::vector<vpc::RegisterAccess> writes;
    for (const vpc::RegisterAccess& a : nic_->access_log())
      if (a.write && a.kind == vpc::RegisterAccess::Kind::Register)
        writes.push_back(a);
    return writes;
  }

  // Violations and reports a test provokes on purpose are cleared by that test.
  void TearDown() override { CheckGuards(); }

  // For a table whose cases each need a fresh machine: checks the guards, then powers off;
  // the next use of machine() or nic() builds both again from the (changed) settings.
  void Reboot() {
    CheckGuards();
    nic_ = nullptr;
    machine_.reset();
    installed_.clear();
    segment_ = 0;
  }

 private:
  void CheckGuards() {
    if (machine_) {
      EXPECT_EQ(machine_->reports_text(), "") << "machine reports";
      EXPECT_EQ(machine_->arena_problems(), "") << "DOS memory arena";
      EXPECT_EQ(machine_->dangling_vectors(), "") << "vectors into freed memory";
      EXPECT_EQ(VectorProblems(), "") << "interrupt vectors";
    }
    if (nic_) {
      EXPECT_EQ(nic_->violations_text(), "") << "controller protocol violations";
    }
  }

  // Each copy that stayed resident sets only its two vectors, the packet interrupt's and its
  // line's; one that has been removed (its memory is DOS's again) last set the first to null
  // and the second back to what it found there.
  std::string VectorProblems() const {
    std::string problems;
    const uint8_t line_vector = LineVector();
    for (size_t i = 0; i < installed_.size(); ++i) {
      const Installed& copy = installed_[i];
      const vpc::VectorChange *first_line = nullptr, *last_line = nullptr, *last_packet = nullptr;
      for (const vpc::VectorChange& c : machine_->vector_changes()) {
        if (c.psp != copy.psp)
          continue;
        if (c.vector == line_vector) {
          if (!first_line)
            first_line = &c;
          last_line = &c;
        } else if (c.vector == copy.packet_vector) {
          last_packet = &c;
        } else {
          problems += "the copy at " + Hex(copy.psp) + " set vector " + Hex(c.vector) + "\n";
        }
      }
      bool later_copy_here = false;
      for (size_t k = i + 1; k < installed_.size(); ++k)
        later_copy_here |= installed_[k].psp == copy.psp;
      if (later_copy_here || !machine_->blocks_of(copy.psp).empty())
        continue;
      if (last_packet && !(last_packet->after == vpc::FarAddress{}))
        problems += "the removed copy at " + Hex(copy.psp) + " left its packet vector set\n";
      if (last_line && !(last_line->after == first_line->before))
        problems += "the removed copy at " + Hex(copy.psp) + " did not restore its line's vector\n";
    }
    return problems;
  }
  static std::string Hex(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
  }

  struct Installed {
    uint16_t psp;
    uint8_t packet_vector;
  };
  std::vector<Installed> installed_;
  std::unique_ptr<vpc::Machine> machine_;
  vpc::Q7Controller* nic_ = nullptr;
  vpc::MapFile map_;
  uint16_t segment_ = 0;
};

}  // namespace q7test
