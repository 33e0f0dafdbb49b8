// Calls into the packet interface from wherever outside code runs while the driver has frames
// on its private stack: receivers, the completion upcall, interrupt handlers that come during
// the BIOS waits of the board sequences or while the caller's interrupts are enabled. Each
// caller calls from a stack of its own and from the stack it was given; the outer work and
// the nested call each end with their own result, frames go where they belong once, nothing
// is written outside, and the driver ends idle.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "hw/regs.h"
#include "reentry.h"
#include "vpc/devices/ethernet.h"
#include "vpc/devices/wire.h"

namespace {

using api::ErrorCode;
using api::Function;
using vpc::FarAddress;
using vpc::Frame;
using vpc::Registers;

namespace labels = rguest::reentry_labels;

// Another device's line: IRQ 1 of the master 8259, above the slave's cascade in priority, so
// that it also comes while the controller's interrupt is in service.
constexpr int kOtherIrq = 1;
constexpr uint8_t kOtherVector = 0x08 + kOtherIrq;

// What the nested call is, and where it runs.
enum class Nested { Statistics, Send, AccessRelease, Reset, Terminate };
constexpr Nested kAllNested[] = {Nested::Statistics, Nested::Send, Nested::AccessRelease, Nested::Reset};
// Where the interrupt or a board sequence has the controller, terminate is tried as well: it
// must be refused with nothing lost, as the driver would otherwise go on in freed memory.
constexpr Nested kWhileBusy[] = {Nested::Statistics, Nested::Send, Nested::AccessRelease, Nested::Reset,
                                 Nested::Terminate};
enum class From { OwnStack, GivenStack };
constexpr From kBothStacks[] = {From::OwnStack, From::GivenStack};

std::string Name(Nested n, From f) {
  static const char* const names[] = {"get_statistics", "send_pkt", "access_type/release_type", "reset_interface",
                                      "terminate"};
  return std::string(names[int(n)]) + (f == From::OwnStack ? " from its own stack" : " from the stack it was given");
}

// The answers a nested call must get at a moment: send_pkt and reset_interface are refused
// while the board is brought up, re-initialised or shut down, reset_interface also while the
// interrupt has the controller, terminate whenever either has it. (A handle that the sequence
// has closed: BAD_HANDLE.)
struct Expect {
  ErrorCode send = ErrorCode::SUCCESS;
  ErrorCode reset = ErrorCode::SUCCESS;
  ErrorCode terminate = ErrorCode::CANT_TERMINATE;
};

ErrorCode Result(const Registers& r) {
  return r.carry() ? ErrorCode(r.dh()) : ErrorCode::SUCCESS;
}

class ReentryTest : public q7test::DriverFixture {
 protected:
  void SetUp() override { machine_config.timer_tick = false; }
  void TearDown() override {
    Reboot();
    wire_.reset();
  }

  // The machine with the controller on a wire, another device's handler on IRQ 1 (which makes
  // the nested call when one is armed), and q7 installed with ARGS.
  void InstallOnWire(const std::string& args = "0x60") {
    nic().set_access_log(false);
    vpc::WireSettings settings;
    settings.keep_log = false;
    wire_ = std::make_unique<vpc::Wire>(&machine().clock(), settings);
    nic().connect(*wire_);
    wire_->observe([this](const vpc::WireFrame& f) { on_wire.push_back(f.frame); });
    FarAddress irq = Shape(labels::irq_handler, labels::irq_body, [this](Registers& r) { RunArmed(r); });
    machine().set_vector(kOtherVector, irq);
    machine().far_call({irq.segment, labels::unmask_irq1}, machine().client_registers());
    ASSERT_TRUE(Install(args).resident);
    top_ = Symbol("__stack_top").offset;
  }

  // A fresh copy of the entry shapes, ROUTINE's slot pointing at BODY; returns ROUTINE.
  FarAddress Shape(uint16_t routine, uint16_t slot, std::function<void(Registers&)> body) {
    FarAddress code = machine().place(rguest::reentry, sizeof rguest::reentry);
    FarAddress host = machine().host_routine(std::move(body));
    machine().write16({code.segment, slot}, host.offset);
    machine().write16({code.segment, uint16_t(slot + 2)}, host.segment);
    return {code.segment, routine};
  }

  // A stack of the client's own, away from the one its calls run on.
  Registers OwnStack() {
    if (own_stack_.segment == 0)
      own_stack_ = machine().client_alloc(2048) + uint16_t(2048 - 16);
    Registers in = machine().client_registers();
    in.ss = own_stack_.segment;
    in.esp = own_stack_.offset;
    return in;
  }
  // The stack that R's code runs on, below what it holds.
  Registers GivenStack(const Registers& r) {
    Registers in = machine().client_registers();
    in.ss = r.ss;
    in.esp = r.esp & 0xFFFF;
    return in;
  }

  // A broadcast IPv4 frame from the wire, and one to send, numbered.
  static Frame WireFrame(uint8_t number) {
    return vpc::MakeEthernetFrame(vpc::kBroadcastMac, {0x02, 0, 0, 0, 0, 7}, 0x0800,
                                  std::vector<uint8_t>(46, number));
  }
  static Frame SendFrame(uint16_t number) {
    std::vector<uint8_t> payload(46, uint8_t(number));
    payload[0] = uint8_t(number >> 8);
    return vpc::MakeEthernetFrame(vpc::kBroadcastMac, {0x02, 0x51, 0x37, 0, 0, 1}, 0x0806, payload);
  }

  // access_type for every frame with a receiver that copies each frame into its buffer, keeps
  // it in `received` and runs `during_upcall(r)` in both of its calls.
  void OpenReceiver(bool iret = false) {
    receiver_buffer_ = machine().client_alloc(1536);
    auto body = [this](Registers& r) {
      if (r.ax() == 0) {
        r.es = receiver_buffer_.segment;
        r.set_di(receiver_buffer_.offset);
      } else {
        received.push_back(machine().read_bytes(receiver_buffer_, r.cx()));
      }
      if (during_upcall)
        during_upcall(r);
    };
    FarAddress receiver = iret ? Shape(labels::iret_routine, labels::iret_body, body) : machine().host_routine(body);
    Registers in = machine().client_registers();
    in.es = receiver.segment;
    in.set_di(receiver.offset);
    in.set_bx(0xFFFF);
    in.set_cx(0);
    Registers out = CallPacket(0x0201, in);
    ASSERT_FALSE(out.carry()) << "access_type";
    handle = out.ax();
  }

  // send_pkt of FRAME with the caller's registers IN, from a buffer of the outer calls' or of
  // the nested calls'.
  Registers SendPkt(const Frame& frame, Registers in, bool nested_call = false) {
    FarAddress& at = nested_call ? nested_frame_ : outer_frame_;
    if (at.segment == 0)
      at = machine().client_alloc(1514);
    machine().write_bytes(at, frame);
    in.ds = at.segment;
    in.set_si(at.offset);
    in.set_cx(uint16_t(frame.size()));
    return CallPacket(Function::SEND_PKT, in);
  }

  // The nested call WHAT, with the registers (and stack) IN. Its result goes to `nested`.
  void NestedCall(Nested what, Registers in) {
    ErrorCode result = ErrorCode::SUCCESS;
    switch (what) {
      case Nested::Statistics: {
        Registers out = CallPacket(Function::GET_STATISTICS, in);
        result = Result(out);
        if (!out.carry() && !(FarAddress{out.ds, out.si()} ==
                              Symbol("driver_state") + uint16_t(offsetof(api::DriverState, statistics))))
          nested.problems += "get_statistics: DS:SI is not the statistics; ";
        break;
      }
      case Nested::Send: {
        Frame frame = SendFrame(uint16_t(++frames_made_));
        result = Result(SendPkt(frame, in, true));
        if (result == ErrorCode::SUCCESS)
          nested.sent.push_back(frame);
        break;
      }
      case Nested::AccessRelease: {
        if (refusing_receiver_.segment == 0)
          refusing_receiver_ = machine().host_routine([](Registers& r) {
            r.es = 0;
            r.set_di(0);
          });
        if (type_.segment == 0) {
          type_ = machine().client_alloc(2);
          machine().write_bytes(type_, {0x88, 0xB5});
        }
        const FarAddress type = type_;
        Registers access = in;
        access.ds = type.segment;
        access.set_si(type.offset);
        access.set_cx(2);
        access.set_bx(0xFFFF);
        access.set_dl(0);
        access.es = refusing_receiver_.segment;
        access.set_di(refusing_receiver_.offset);
        Registers out = CallPacket(0x0201, access);
        result = Result(out);
        if (result == ErrorCode::SUCCESS) {
          Registers release = in;
          release.set_bx(out.ax());
          result = Result(CallPacket(Function::RELEASE_TYPE, release));
        }
        break;
      }
      case Nested::Reset:
      case Nested::Terminate: {
        in.set_bx(handle);
        result = Result(CallPacket(what == Nested::Reset ? Function::RESET_INTERFACE : Function::TERMINATE, in));
        break;
      }
    }
    nested.results.push_back(result);
  }

  // Arms one nested call for the next run of RunArmed (the IRQ 1 handler's body, or any other
  // routine that calls it).
  void Arm(Nested what, From from) {
    armed_ = true;
    arm_what_ = what;
    arm_from_ = from;
  }
  void RunArmed(const Registers& r) {
    if (!armed_)
      return;
    armed_ = false;
    NestedCall(arm_what_, arm_from_ == From::OwnStack ? OwnStack() : GivenStack(r));
  }

  // INT 15h hooked: each wait's depth (the SP of its frame) is kept in `wait_depths`, and IRQ 1
  // raised at the start of the wait that InterruptWait names.
  void HookWaits() {
    FarAddress next = machine().vector(0x15);
    FarAddress hook = Shape(labels::int15_hook, labels::int15_body, [this](Registers& r) {
      wait_depths.push_back(uint16_t(r.sp() + 4));  // above the hook's own far return
      if (int(wait_depths.size()) - 1 == wait_to_interrupt_)
        machine().pulse_irq(kOtherIrq);
    });
    machine().write16({hook.segment, labels::int15_next}, next.offset);
    machine().write16({hook.segment, uint16_t(labels::int15_next + 2)}, next.segment);
    machine().set_vector(0x15, hook);
  }
  // The wait number AT (from 0, counted from now; -1 for none).
  void InterruptWait(int at) {
    wait_depths.clear();
    wait_to_interrupt_ = at;
  }

  // FRAME, sent, went out once; at most once if a reset came while it was only queued.
  void ExpectOnWire(const Frame& frame, bool reset_came, const std::string& where) {
    long count = std::count(on_wire.begin(), on_wire.end(), frame);
    if (reset_came)
      EXPECT_LE(count, 1) << where;
    else
      EXPECT_EQ(count, 1) << where;
  }

  // The nested call made exactly once with the answer that EXPECT names for it; the frames it
  // sent went out once each; nothing was written outside; the driver idle with its whole
  // stack free, its line open, and working: a frame from the wire reaches the receiver, a
  // frame sent reaches the wire. (After a terminate only the first checks apply.)
  void CheckRow(Nested what, const Expect& expect, const std::string& where, bool removed = false) {
    EXPECT_EQ(machine().reports_text(), "") << where;
    machine().clear_reports();
    ErrorCode want = what == Nested::Send        ? expect.send
                     : what == Nested::Reset     ? expect.reset
                     : what == Nested::Terminate ? expect.terminate
                                                 : ErrorCode::SUCCESS;
    EXPECT_EQ(nested.results, std::vector<ErrorCode>{want}) << where;
    EXPECT_EQ(nested.problems, "") << where;
    if (removed) {
      nested = {};
      return;
    }
    machine().advance(2 * vpc::kMillisecond);
    for (const Frame& frame : nested.sent)
      EXPECT_EQ(std::count(on_wire.begin(), on_wire.end(), frame), 1) << where << ": a frame sent";
    nested = {};
    ExpectIdleAndWorking(where);
  }
  void ExpectIdleAndWorking(const std::string& where) {
    EXPECT_EQ(IsrBusy(), 0) << where;
    EXPECT_EQ(machine().read16(Symbol("stack_free_top")), top_) << where;
    EXPECT_EQ(machine().read8(Symbol("line_deferred")), 0) << where;
    EXPECT_EQ(machine().pic_mask(true) & (1 << (q7_irq - 8)), 0) << where << ": the line closed";
    EXPECT_EQ(machine().pic_in_service(false) | machine().pic_in_service(true), 0) << where;
    EXPECT_FALSE(nic().interrupt_asserted()) << where;
    received.clear();
    nic().frame_from_wire(WireFrame(0x77));
    Frame probe = SendFrame(0x7777);
    EXPECT_FALSE(SendPkt(probe, machine().client_registers()).carry()) << where << ": send_pkt afterwards";
    machine().advance(2 * vpc::kMillisecond);
    EXPECT_EQ(received, std::vector<std::vector<uint8_t>>{WireFrame(0x77)}) << where << ": a frame afterwards";
    EXPECT_EQ(std::count(on_wire.begin(), on_wire.end(), probe), 1) << where << ": a frame sent afterwards";
    received.clear();
    on_wire.clear();
  }

  struct NestedRun {
    std::vector<ErrorCode> results;
    std::vector<Frame> sent;
    std::string problems;
  };
  NestedRun nested;
  std::vector<Frame> on_wire;
  std::vector<std::vector<uint8_t>> received;
  std::function<void(Registers&)> during_upcall;
  std::vector<uint16_t> wait_depths;
  uint16_t handle = 0;

 private:
  std::unique_ptr<vpc::Wire> wire_;
  FarAddress own_stack_, receiver_buffer_, refusing_receiver_, outer_frame_, nested_frame_, type_;
  uint16_t top_ = 0;
  int frames_made_ = 0;
  bool armed_ = false;
  Nested arm_what_ = Nested::Statistics;
  From arm_from_ = From::OwnStack;
  int wait_to_interrupt_ = -1;
};

// A receiver that moves to a stack of its own in its second upcall and calls get_statistics
// there: the call's frames must not land on the interrupt's, which are still live below the
// upcall. (It used to write into the vector table and count a frame's bytes wrong.)
TEST_F(ReentryTest, ReceiverCallsFromItsOwnStack) {
  InstallOnWire();
  OpenReceiver();
  Registers nested_out;
  during_upcall = [&](Registers& r) {
    if (r.ax() == 1)
      nested_out = CallPacket(Function::GET_STATISTICS, OwnStack());
  };
  nic().frame_from_wire(WireFrame(1));
  machine().advance(2 * vpc::kMillisecond);
  EXPECT_EQ(machine().reports_text(), "");
  EXPECT_FALSE(nested_out.carry());
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], WireFrame(1));
  EXPECT_EQ(State().statistics.packets_in, 1u);
  EXPECT_EQ(State().statistics.bytes_in, 60u);
  EXPECT_EQ(IsrBusy(), 0);
}

// A program that calls reset_interface again and again while its timer hook (INT 1Ch) calls
// get_statistics from a stack of its own: the ticks come inside the BIOS waits of the
// re-initialisation, on the driver's stack. (The reset used to return on the hook's stack.)
TEST_F(ReentryTest, TimerHookCallsFromItsOwnStackDuringResets) {
  machine_config.timer_tick = true;
  InstallOnWire();
  OpenReceiver();
  int ticks = 0, failed = 0;
  FarAddress hook = Shape(labels::iret_routine, labels::iret_body, [&](Registers&) {
    ++ticks;
    failed += CallPacket(Function::GET_STATISTICS, OwnStack()).carry();
  });
  machine().set_vector(0x1C, hook);
  Registers in = machine().client_registers();
  in.set_bx(handle);
  in.ebp = 0x5EED0001;
  for (int i = 0; i < 4000 && ticks < 5; ++i) {
    Registers out = CallPacket(Function::RESET_INTERFACE, in);
    ASSERT_FALSE(out.carry()) << "reset_interface " << i;
    ASSERT_EQ(out.ss, in.ss) << "reset_interface " << i;
    ASSERT_EQ(out.esp, in.esp) << "reset_interface " << i;
    ASSERT_EQ(out.ebp, in.ebp) << "reset_interface " << i;
  }
  EXPECT_GE(ticks, 5);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(machine().reports_text(), "");
  machine().clear_reports();
  nic().frame_from_wire(WireFrame(2));
  machine().advance(2 * vpc::kMillisecond);
  EXPECT_EQ(received.size(), 1u);
  EXPECT_EQ(IsrBusy(), 0);
}

// Each receiver upcall, of a receiver that returns far and of one that returns by IRET. The
// interrupt has the controller: reset_interface and terminate are refused.
TEST_F(ReentryTest, FromEachReceiverUpcall) {
  const Expect expect{ErrorCode::SUCCESS, ErrorCode::CANT_RESET};
  for (bool iret : {false, true}) {
    InstallOnWire();
    OpenReceiver(iret);
    uint8_t number = 0;
    for (uint16_t upcall : {0, 1})
      for (Nested what : kWhileBusy)
        for (From from : kBothStacks) {
          std::string where = std::string(iret ? "IRET" : "far-return") + " receiver, upcall " +
                              std::to_string(upcall + 1) + ", " + Name(what, from);
          Arm(what, from);
          during_upcall = [this, upcall](Registers& r) {
            if (r.ax() == upcall)
              RunArmed(r);
          };
          nic().frame_from_wire(WireFrame(++number));
          machine().advance(2 * vpc::kMillisecond);
          during_upcall = nullptr;
          EXPECT_EQ(received, std::vector<std::vector<uint8_t>>{WireFrame(number)}) << where;
          CheckRow(what, expect, where);
        }
    Reboot();
  }
}

// The as_send_pkt completion upcall, on the caller's stack.
TEST_F(ReentryTest, FromTheCompletionUpcall) {
  InstallOnWire();
  OpenReceiver();
  Registers at_upcall;
  bool upcalled = false;
  FarAddress upcall = machine().host_routine([&](Registers& r) {
    upcalled = true;
    at_upcall = r;
    RunArmed(r);
  });
  int number = 0;
  const FarAddress at = machine().client_alloc(1514);
  for (Nested what : kAllNested)
    for (From from : kBothStacks) {
      std::string where = "completion upcall, " + Name(what, from);
      Arm(what, from);
      upcalled = false;
      Frame frame = SendFrame(uint16_t(0x1000 + ++number));
      machine().write_bytes(at, frame);
      Registers in = machine().client_registers();
      in.ds = at.segment;
      in.set_si(at.offset);
      in.set_cx(uint16_t(frame.size()));
      in.es = upcall.segment;
      in.set_di(upcall.offset);
      Registers out = CallPacket(Function::AS_SEND_PKT, in);
      EXPECT_FALSE(out.carry()) << where;
      EXPECT_EQ(out.esp, in.esp) << where;
      EXPECT_TRUE(upcalled) << where;
      machine().advance(2 * vpc::kMillisecond);
      ExpectOnWire(frame, what == Nested::Reset, where);
      CheckRow(what, {}, where);
    }
}

// An interrupt handler, on a stack of its own or on the driver's that it interrupted, taken
// inside each BIOS wait of every board sequence: the delayed bring-up (the first call after
// -d), reset_interface, terminate (the shut-down with the PHY's power save), the restart on a
// fatal cause and the link check on a PHY event (both at interrupt time). send_pkt is
// refused throughout; reset_interface and terminate too, or find the handle already closed.
TEST_F(ReentryTest, FromAnInterruptHandlerInEachBiosWaitOfEveryBoardSequence) {
  struct Sequence {
    const char* name;
    const char* args;
    Expect expect;
    bool fresh;        // needs a fresh installation for each wait
    bool open_first;   // the receiver's handle opened before the sequence
    bool removes;      // ends with the driver removed
    std::function<void(const std::string&)> run;
  };
  const Sequence sequences[] = {
      {"delayed bring-up", "-d 0x60", {ErrorCode::CANT_SEND, ErrorCode::BAD_HANDLE, ErrorCode::BAD_HANDLE}, true,
       false, false,
       [this](const std::string& where) {
         OpenReceiver();
         EXPECT_NE(State().flags & api::FLAG_BOARD_READY, 0) << where;
       }},
      {"reset_interface", "0x60", {ErrorCode::CANT_SEND, ErrorCode::CANT_RESET}, false, true, false,
       [this](const std::string& where) {
         Registers in = machine().client_registers();
         in.set_bx(handle);
         EXPECT_FALSE(CallPacket(Function::RESET_INTERFACE, in).carry()) << where;
       }},
      {"terminate", "0x60", {ErrorCode::CANT_SEND, ErrorCode::BAD_HANDLE, ErrorCode::BAD_HANDLE}, true, true, true,
       [this](const std::string& where) {
         Registers in = machine().client_registers();
         in.set_bx(handle);
         EXPECT_FALSE(CallPacket(Function::TERMINATE, in).carry()) << where;
       }},
      {"restart on a fatal cause", "0x60", {ErrorCode::CANT_SEND, ErrorCode::CANT_RESET}, false, true, false,
       [this](const std::string&) {
         nic().raise_causes(hw::INT_RESTART_9);
         machine().advance(20 * vpc::kMillisecond);
       }},
      {"link check on a PHY event", "0x60", {ErrorCode::CANT_SEND, ErrorCode::CANT_RESET}, false, true, false,
       [this](const std::string&) {
         nic().raise_causes(hw::INT_PHY_EVENT);
         machine().advance(20 * vpc::kMillisecond);
       }},
  };
  for (const Sequence& s : sequences) {
    // The sequence's waits; one of each depth is interrupted (the waits of a poll loop repeat
    // at the depth of the first, the same moment for an entry).
    InstallOnWire(s.args);
    if (s.open_first)
      OpenReceiver();
    HookWaits();
    InterruptWait(-1);
    s.run(s.name);
    std::vector<int> chosen;
    for (size_t k = 0; k < wait_depths.size(); ++k)
      if (std::find(wait_depths.begin(), wait_depths.begin() + long(k), wait_depths[k]) == wait_depths.begin() + long(k))
        chosen.push_back(int(k));
    EXPECT_GT(chosen.size(), 2u) << s.name;
    const size_t waits = wait_depths.size();
    Reboot();
    bool installed = false;
    for (int k : chosen)
      for (Nested what : kWhileBusy)
        for (From from : kBothStacks) {
          std::string where = std::string(s.name) + ", wait " + std::to_string(k) + " of " + std::to_string(waits) +
                              ", " + Name(what, from);
          if (!installed) {
            InstallOnWire(s.args);
            if (s.open_first)
              OpenReceiver();
            HookWaits();
            installed = true;
          }
          InterruptWait(k);
          Arm(what, from);
          s.run(where);
          InterruptWait(-1);
          CheckRow(what, s.expect, where, s.removes);
          if (s.fresh) {
            Reboot();
            installed = false;
          }
        }
    if (installed)
      Reboot();
  }
}


// A caller that keeps interrupts enabled (PUSHF and a far call) sends a frame, with IRQ 1
// raised at each instruction of the call: the driver disables them for the call, so the
// handler runs before it or after it, never inside, and both frames go out once.
TEST_F(ReentryTest, FromAnInterruptHandlerAtEachInstructionOfSendPktWithInterruptsEnabled) {
  InstallOnWire();
  OpenReceiver();
  FarAddress caller = Shape(labels::if_caller, labels::iret_body, [](Registers&) {});
  int number = 0;
  const FarAddress at = machine().client_alloc(1514);
  auto send = [&](const Frame& frame) {
    machine().write_bytes(at, frame);
    Registers in = machine().client_registers();
    in.ds = at.segment;
    in.set_si(at.offset);
    in.set_cx(uint16_t(frame.size()));
    in.set_ax(api::CallAx(Function::SEND_PKT));
    in.ebp = 0x5EED0004;
    Registers out = machine().far_call(caller, in);
    EXPECT_EQ(out.esp, in.esp);
    EXPECT_EQ(out.ebp, in.ebp);
    EXPECT_TRUE(out.interrupts_enabled());
    return out;
  };
  send(SendFrame(0x2000));
  const uint64_t length = machine().last_call().instructions + machine().last_call().rep_iterations;
  ASSERT_GT(length, 100u);
  machine().advance(2 * vpc::kMillisecond);
  on_wire.clear();
  for (Nested what : kAllNested)
    for (From from : kBothStacks)
      for (uint64_t k = 0; k <= length; ++k) {
        std::string where = "send_pkt's instruction " + std::to_string(k) + ", " + Name(what, from);
        Frame frame = SendFrame(uint16_t(0x2001 + number++));
        Arm(what, from);
        machine().at_instruction(k, [this] { machine().pulse_irq(kOtherIrq); });
        EXPECT_FALSE(send(frame).carry()) << where;
        machine().advance(2 * vpc::kMillisecond);
        ExpectOnWire(frame, what == Nested::Reset, where);
        CheckRow(what, {}, where);
      }
}

// The interrupt handler delivering a frame to a receiver that returns from both upcalls with
// interrupts enabled, with IRQ 1 raised at each instruction of the handler: its handler's
// call comes wherever interrupts are enabled (as the receiver returns, or after the IRET).
// reset_interface is refused while the interrupt has the controller.
TEST_F(ReentryTest, FromAnInterruptHandlerAtEachInstructionOfTheInterruptHandler) {
  InstallOnWire();
  OpenReceiver();
  uint8_t busy_at_call = 0;
  FarAddress irq = Shape(labels::irq_handler, labels::irq_body, [&](Registers& r) {
    busy_at_call = IsrBusy();
    RunArmed(r);
  });
  machine().set_vector(kOtherVector, irq);
  during_upcall = [](Registers& r) { r.eflags |= vpc::cpu_flags::kInterrupt; };
  machine().clear_interrupt_log();
  nic().frame_from_wire(WireFrame(0));
  machine().advance(2 * vpc::kMillisecond);
  ASSERT_EQ(machine().interrupt_log().size(), 1u);
  const vpc::ExecutionCounts& cost = machine().interrupt_log()[0].cost;
  const uint64_t length = cost.instructions + cost.rep_iterations;
  ASSERT_GT(length, 100u);
  received.clear();
  uint8_t number = 0;
  for (Nested what : kAllNested)
    for (From from : kBothStacks)
      for (uint64_t k = 0; k <= length; ++k) {
        std::string where = "interrupt handler's instruction " + std::to_string(k) + ", " + Name(what, from);
        busy_at_call = 0xFF;
        Arm(what, from);
        machine().at_instruction(k, [this] { machine().pulse_irq(kOtherIrq); });
        nic().frame_from_wire(WireFrame(++number));
        machine().advance(2 * vpc::kMillisecond);
        EXPECT_NE(busy_at_call, 0xFF) << where << ": the handler's call never came";
        // A reset that comes before the interrupt (outside it) may drop the frame in flight.
        if (what == Nested::Reset && busy_at_call == 0)
          EXPECT_LE(received.size(), 1u) << where;
        else
          EXPECT_EQ(received.size(), 1u) << where;
        for (const std::vector<uint8_t>& frame : received)
          EXPECT_EQ(frame, WireFrame(number)) << where;
        CheckRow(what, {ErrorCode::SUCCESS, busy_at_call ? ErrorCode::CANT_RESET : ErrorCode::SUCCESS}, where);
      }
}


// The deepest nesting: as_send_pkt from each completion upcall (on the caller's stack), each
// level on its own stack, until the private stack has no block left for the next call, which
// is refused with CANT_SEND and runs nothing. At the deepest level the upcall enables
// interrupts as a frame arrives: that interrupt finds no block either, is passed on with the
// line closed, and the frame is delivered once the calls have returned. Nothing below the
// stack's bottom is written. The figures: a block per entry, and the bytes each as_send_pkt
// level keeps below its block's top while its upcall runs.
TEST_F(ReentryTest, NestedUntilTheStackHasNoBlockLeft) {
  InstallOnWire();
  OpenReceiver();
  const uint16_t bottom = Symbol("__stack_bottom").offset, top = Symbol("__stack_top").offset;
  const uint16_t block = Symbol("__stack_block").offset;
  // From the end of the variables below it, which only an overflow writes.
  const int guard = machine().watch_stack(Symbol("__bss_end").linear(), Symbol("__stack_top").linear());
  std::vector<uint16_t> free_tops;  // stack_free_top in each level's upcall
  std::vector<Registers> results(64);  // of the call each level's upcall made
  bool deferred_then_opened = false;
  const FarAddress stacks = machine().client_alloc(64 * 256);
  const FarAddress frames = machine().client_alloc(64 * 64);
  FarAddress upcall;
  auto as_send = [&](int level) {
    Frame frame = SendFrame(uint16_t(0x3000 + level));
    FarAddress at = frames + uint16_t(64 * level);
    machine().write_bytes(at, frame);
    Registers in = machine().client_registers();
    in.ss = stacks.segment;
    in.esp = uint16_t(stacks.offset + 256 * (level + 1) - 16);
    in.ds = at.segment;
    in.set_si(at.offset);
    in.set_cx(uint16_t(frame.size()));
    in.es = upcall.segment;
    in.set_di(upcall.offset);
    if (level > 0)
      in.eflags &= ~vpc::cpu_flags::kInterrupt;  // as an upcall's own code runs
    return CallPacket(Function::AS_SEND_PKT, in);
  };
  upcall = machine().host_routine([&](Registers& r) {
    const int level = int(free_tops.size());
    free_tops.push_back(machine().read16(Symbol("stack_free_top")));
    if (level >= 60)
      return;
    Registers out = as_send(level + 1);
    results[size_t(level)] = out;
    if (out.carry()) {
      // The deepest level: the controller interrupts as the upcall returns with interrupts
      // enabled, and finds no block left.
      nic().frame_from_wire(WireFrame(0x5A));
      nic().raise_causes(hw::INT_RECEIVE);
      r.eflags |= vpc::cpu_flags::kInterrupt;
    } else if (results[size_t(level + 1)].carry()) {
      // Back one level above it: the line that interrupt closed is open again, its frame
      // not yet delivered (interrupts have stayed disabled since).
      deferred_then_opened = machine().read8(Symbol("line_deferred")) == 0 &&
                             (machine().pic_mask(true) & (1 << (q7_irq - 8))) == 0 && received.empty();
    }
  });
  Registers out = as_send(0);
  EXPECT_FALSE(out.carry());
  machine().advance(2 * vpc::kMillisecond);
  EXPECT_EQ(machine().reports_text(), "");
  machine().clear_reports();

  // Every call but the deepest went through; that one was refused before it queued anything.
  const int levels = int(free_tops.size());  // as_send_pkt calls that ran
  ASSERT_GE(levels, 3);
  ASSERT_LT(levels, 60);
  for (int n = 0; n < levels - 1; ++n)
    EXPECT_FALSE(results[size_t(n)].carry()) << "level " << n + 1;
  EXPECT_EQ(Result(results[size_t(levels - 1)]), ErrorCode::CANT_SEND);
  EXPECT_LT(free_tops.back(), bottom + block) << "refused with a block left";
  EXPECT_EQ(on_wire.size(), size_t(levels)) << "the frames of the calls that ran, once each";
  EXPECT_EQ(std::count(on_wire.begin(), on_wire.end(), SendFrame(uint16_t(0x3000 + levels))), 0);
  EXPECT_TRUE(deferred_then_opened);
  EXPECT_EQ(received, std::vector<std::vector<uint8_t>>{WireFrame(0x5A)});
  EXPECT_LE(machine().stack_depth(guard), uint32_t(top - bottom)) << "written below the stack";
  received.clear();
  on_wire.clear();
  ExpectIdleAndWorking("after the deepest nesting");

  // A level of as_send_pkt keeps this much while its upcall runs; each entry takes a block.
  const uint16_t per_level = uint16_t(free_tops[1] - free_tops[2]);
  for (int n = 2; n < levels; ++n)
    EXPECT_EQ(free_tops[size_t(n - 1)] - free_tops[size_t(n)], per_level) << "level " << n;
  std::printf("stack %u bytes, block %u; as_send_pkt levels %d, %u bytes each in its upcall\n", unsigned(top - bottom),
              unsigned(block), levels, unsigned(per_level));
}


// Start-up's DOS calls once the bring-up has hooked the line, with DOS on a stack of its own
// (as DOS works) and the controller interrupting during each with a fatal cause, whose
// restart goes deep: the interrupt enters from DOS's stack while the frames of the main
// routine and of its DOS call are live at the top of the private stack. Start-up goes on to
// residency and the driver works.
TEST_F(ReentryTest, InterruptDuringADosCallOfStartUp) {
  nic().set_access_log(false);
  int interrupted = 0;
  FarAddress hook = Shape(labels::int21_hook, labels::int21_body, [&](Registers& r) {
    // The driver's calls once it is up (its segment is DS; the installation is not done yet).
    const uint8_t flags = machine().read8({r.ds, uint16_t(Symbol("driver_state").offset + offsetof(api::DriverState, flags))});
    if ((r.ah() == 0x25 || r.ah() == 0x49) && (flags & api::FLAG_BOARD_READY)) {
      ++interrupted;
      nic().raise_causes(hw::INT_RESTART_9);
    }
  });
  FarAddress dos = machine().vector(0x21);
  machine().write16({hook.segment, labels::int21_next}, dos.offset);
  machine().write16({hook.segment, uint16_t(labels::int21_next + 2)}, dos.segment);
  machine().set_vector(0x21, hook);
  InstallOnWire();
  EXPECT_GE(interrupted, 2);
  EXPECT_EQ(machine().reports_text(), "");
  machine().clear_reports();
  OpenReceiver();
  ExpectIdleAndWorking("after start-up");
}

}  // namespace
