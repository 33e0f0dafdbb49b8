// The benchmark's scenarios: q7.com installed in the virtual PC with a Q7 controller, every
// figure counted exactly.
#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

#include "bench/bench.h"
#include "driver/api/packet_interface.h"
#include "vpc/devices/ethernet.h"
#include "vpc/devices/q7_controller.h"
#include "vpc/machine/machine.h"

namespace q7bench {
namespace {

using api::CallAx;
using api::Function;

// Must agree with the 0x60 in the argument strings that Measure() gives to Session: the driver
// installs on the vector named there, while Call() and a replying Receiver issue this one.
constexpr uint8_t kPacketVector = 0x60;
constexpr int kIrq = 11;
constexpr vpc::PciLocation kLocation{0, 5, 0};
// Raised by hand in Measure() to get an interrupt with no frame behind it.
constexpr uint32_t kCauseRxFrame = 1u << 17;
// Larger than the biggest entry of kFrameSizes (1514), so a receiver's single buffer takes any
// frame of the scenarios.
constexpr uint16_t kEntryBytes = 1536;
constexpr int kSpeedBursts = 300;  // of 16 full-size frames, for the virtual PC's own speed

// sti; jmp $+2; jmp $+2; cli; retf: lets a pending interrupt in inside a call of the test
// client, so that its counts (the longest run with IF clear among them) are the call's own.
constexpr uint8_t kOpenWindow[] = {0xFB, 0xEB, 0x00, 0xEB, 0x00, 0xFA, 0xCB};

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what);
}

// The text symbols of q7.elf (functions, and the labels of the assembly stubs), for --profile.
std::vector<std::pair<uint32_t, std::string>> TextSymbols(const std::string& elf_path) {
  // Walks the ELF32 section headers by hand: finds the index of .text, then reads each symbol
  // table and keeps the symbols defined in that section. The result is sorted by address with one
  // name per address, which AddProfileRanges() relies on to turn neighbouring symbols into ranges.
  std::ifstream in(elf_path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u16 = [&](size_t at) { return uint16_t(uint8_t(file.at(at)) | uint8_t(file.at(at + 1)) << 8); };
  auto u32 = [&](size_t at) { return uint32_t(u16(at) | uint32_t(u16(at + 2)) << 16); };
  // 52 bytes is the size of an ELF32 header, so the header reads below stay inside the file. The
  // literal is split because the E of ELF is a hex digit and would otherwise be taken into the
  // \x7F escape.
  if (file.size() < 52 || std::memcmp(file.data(), "\x7F" "ELF\x01", 5) != 0)
    Fail("not an ELF32 file: " + elf_path);
  uint32_t shoff = u32(32);
  uint16_t shentsize = u16(46), shnum = u16(48), shstrndx = u16(50);
  auto section = [&](unsigned i) { return size_t(shoff) + size_t(i) * shentsize; };
  auto name_of = [&](uint32_t strtab_offset, uint32_t name) { return std::string(&file.at(strtab_offset + name)); };
  // In a section header, offset 16 holds the section's position in the file. This is the table of
  // section names, needed to recognise .text.
  uint32_t shstr = u32(section(shstrndx) + 16);
  unsigned text = 0;
  for (unsigned i = 0; i < shnum; ++i)
    if (name_of(shstr, u32(section(i))) == ".text")
      text = i;
  std::vector<std::pair<uint32_t, std::string>> symbols;
  for (unsigned i = 0; i < shnum; ++i) {
    if (u32(section(i) + 4) != 2)  // SHT_SYMTAB
      continue;
    uint32_t offset = u32(section(i) + 16), size = u32(section(i) + 20);
    // The header's link field at offset 24 is the index of the string table that belongs to this
    // symbol table; symbol names are offsets into that one, not into the section names.
    uint32_t strtab = u32(section(u32(section(i) + 24)) + 16);
    // An entry is 16 bytes: name at 0, value at 4, type in the low four bits of byte 12, section
    // index at 14. The condition leaves out a partial entry at the end.
    for (uint32_t at = offset; at + 16 <= offset + size; at += 16) {
      uint8_t type = uint8_t(file.at(at + 12)) & 0x0F;
      if (u16(at + 14) != text || (type != 0 && type != 2))  // NOTYPE labels, FUNCs
        continue;
      std::string name = name_of(strtab, u32(at));
      // A kept label starts a new range in AddProfileRanges(), so a local label inside a routine
      // would take part of that routine's count.
      if (name.empty() || name[0] == '.' || name[0] == '$')
        continue;
      int status = 0;
      // A name that is not a C++ one, such as an assembly label, gives a nonzero status and stays
      // as it is; the result is then null, which free() accepts.
      char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
      if (status == 0) {
        name = demangled;
        // This has to go before the cut at the first parenthesis, because it contains one itself:
        // "q7::(anonymous namespace)::Foo(int)" becomes "q7::Foo", where cutting first would leave
        // "q7::".
        const std::string anonymous = "(anonymous namespace)::";
        for (size_t at; (at = name.find(anonymous)) != std::string::npos;)
          name.erase(at, anonymous.size());
        if (size_t paren = name.find('('); paren != std::string::npos)
          name.resize(paren);
      }
      std::free(demangled);
      symbols.emplace_back(u32(at + 4), name);
    }
  }
  // Pairs sort by address and then by name, so of several names for one address the alphabetically
  // first survives.
  std::sort(symbols.begin(), symbols.end());
  symbols.erase(std::unique(symbols.begin(), symbols.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                symbols.end());
  return symbols;
}

// One machine with the controller and an installed q7.
class Session {
 public:
  // Builds the machine, installs q7 with ARGS and sets up the counters, in that order: the ranges
  // need the segment at which the program stayed resident. A failed install, or any fault reported
  // during it, throws, so a constructed Session has a working driver.
  Session(const MeasureOptions& options, const std::string& args) : options_(options) {
    vpc::MachineConfig config;
    config.program_path = {options.driver_dir};
    config.timer_tick = false;  // nothing but the controller interrupts
    config.track_interrupt_flag = true;
    machine_ = std::make_unique<vpc::Machine>(config);
    vpc::Q7Config q7;
    q7.interrupt_line = kIrq;
    nic_ = &machine_->emplace_device<vpc::Q7Controller>(kLocation, kIrq, q7);
    nic_->set_access_log(false);
    map_ = vpc::Machine::load_map(options.driver_dir + "/q7.map");
    if (!map_.valid())
      Fail("cannot read " + options.driver_dir + "/q7.map");
    result_ = machine_->run("q7 " + args);
    if (!result_.resident)
      Fail("q7 " + args + " did not stay resident:\n" + result_.output);
    segment_ = result_.psp;
    // The range runs from the first byte after the PSP to the end of the resident part, which is
    // what makes Cost::instructions the driver's own; the BIOS and the client lie outside it.
    image_ = machine_->count_range(Linear(0x100), Linear(map_.at("__resident_end")));
    stack_ = machine_->watch_stack(Linear(map_.at("__stack_bottom")), Linear(map_.at("__stack_top")));
    if (options.profile)
      AddProfileRanges();
    Check("q7 " + args);
  }

  vpc::Machine& machine() { return *machine_; }
  vpc::Q7Controller& nic() { return *nic_; }
  const vpc::MapFile& map() const { return map_; }
  const vpc::ProgramResult& install() const { return result_; }
  uint16_t segment() const { return segment_; }
  // Map offsets count from the PSP segment, as in any .COM program, so real-mode arithmetic
  // applies: segment 1234h and offset 0100h give 12440h.
  uint32_t Linear(uint32_t offset) const { return uint32_t(segment_) * 16 + offset; }
  uint32_t Symbol(const char* name) const { return map_.at(name); }
  int stack() const { return stack_; }

  // The work of CALL, which makes one client call (call_interrupt or far_call) into the guest.
  Cost Measure(const std::string& scenario, const std::function<void()>& call) {
    // The range counts and the controller's counters run on from call to call, so they are noted
    // first and subtracted afterwards. last_call() covers one client call only, hence the rule
    // that CALL makes exactly one.
    uint64_t before = machine_->range_instructions(image_);
    vpc::Q7Counters registers = nic_->counters();
    std::vector<uint64_t> routines = ProfileCounts();
    call();
    const vpc::ExecutionCounts& c = machine_->last_call();
    Cost cost;
    cost.instructions = machine_->range_instructions(image_) - before;
    cost.rep_iterations = c.rep_iterations;
    cost.io = c.io_accesses;
    cost.pci_bios_calls = c.pci_bios_calls;
    cost.register_accesses = nic_->counters().register_reads + nic_->counters().register_writes -
                             registers.register_reads - registers.register_writes;
    // The iterations are those of the whole call, wherever they ran, so they can exceed the
    // longest run. With 378 iterations a run of 500 gives 122, and a run of 300 gives 0 where the
    // unsigned difference would wrap.
    cost.if_clear = c.longest_if_clear > c.rep_iterations ? c.longest_if_clear - c.rep_iterations : 0;
    if (options_.profile)
      AddProfile(scenario, routines);
    // Checked after every scenario, so a figure is returned only if the machine and the controller
    // reported nothing up to then.
    Check(scenario);
    return cost;
  }

  // A packet-interface call: AX, then the registers that SET fills in.
  vpc::Registers Call(uint16_t ax, const std::function<void(vpc::Registers&)>& set = {}) {
    // SET runs after AX is filled in and therefore sees, and could replace, the complete set of
    // registers.
    vpc::Registers in = machine_->client_registers();
    in.set_ax(ax);
    if (set)
      set(in);
    return machine_->call_interrupt(kPacketVector, in);
  }

  // Runs the controller's pending interrupt inside a client call, so that Measure() sees it;
  // exactly one must come.
  void TakeInterrupt(const std::string& scenario) {
    // The code is placed in the guest on first use and kept; a zero segment means that it is not
    // there yet.
    if (window_.segment == 0)
      window_ = machine_->place(kOpenWindow, sizeof kOpenWindow);
    machine_->clear_interrupt_log();
    vpc::Registers in = machine_->client_registers();
    // Only the reserved bit 1 is set, so IF is clear on entry. The pending interrupt waits for the
    // STI in kOpenWindow and so falls inside this one call.
    in.eflags = 0x0002;
    machine_->far_call(window_, in);
    size_t taken = 0;
    for (const vpc::InterruptRecord& r : machine_->interrupt_log())
      taken += r.line == kIrq && r.completed;
    // A line still asserted would mean a cause left unserviced, whose interrupt would be charged
    // to the next scenario.
    if (taken != 1 || nic_->interrupt_asserted())
      Fail(scenario + ": " + std::to_string(taken) + " controller interrupts, line " +
           (nic_->interrupt_asserted() ? "still asserted" : "clear"));
  }

  std::vector<Profile> profiles;

 private:
  void Check(const std::string& scenario) {
    if (!machine_->reports().empty())
      Fail(scenario + ": the machine reports:\n" + machine_->reports_text());
    if (!nic_->violations().empty())
      Fail(scenario + ": controller protocol violations:\n" + nic_->violations_text());
  }

  void AddProfileRanges() {
    uint32_t end = Symbol("__text_end");
    auto symbols = TextSymbols(options_.driver_dir + "/q7.elf");
    // A routine reaches to the next symbol, the last one to __text_end; symbols at or beyond that
    // end get no range. Names and ranges are appended together, so one index serves both vectors.
    for (size_t i = 0; i < symbols.size(); ++i) {
      uint32_t begin = symbols[i].first;
      uint32_t next = i + 1 < symbols.size() ? std::min(symbols[i + 1].first, end) : end;
      if (begin >= end || next <= begin)
        continue;
      routine_names_.push_back(symbols[i].second);
      routine_ranges_.push_back(machine_->count_range(Linear(begin), Linear(next)));
    }
  }

  std::vector<uint64_t> ProfileCounts() const {
    std::vector<uint64_t> counts;
    for (int range : routine_ranges_)
      counts.push_back(machine_->range_instructions(range));
    return counts;
  }

  void AddProfile(const std::string& scenario, const std::vector<uint64_t>& before) {
    // BEFORE must come from ProfileCounts() with the same ranges, since the two lists are matched
    // by index. Routines that did not run are left out, and the stable sort keeps equal counts in
    // address order.
    Profile p{scenario, {}};
    std::vector<uint64_t> after = ProfileCounts();
    for (size_t i = 0; i < after.size(); ++i)
      if (after[i] != before[i])
        p.routines.push_back({routine_names_[i], after[i] - before[i]});
    std::stable_sort(p.routines.begin(), p.routines.end(),
                     [](const ProfileEntry& a, const ProfileEntry& b) { return a.instructions > b.instructions; });
    profiles.push_back(std::move(p));
  }

  // A reference, so the options must outlive the session.
  const MeasureOptions& options_;
  std::unique_ptr<vpc::Machine> machine_;
  vpc::Q7Controller* nic_ = nullptr;
  vpc::MapFile map_;
  vpc::ProgramResult result_;
  uint16_t segment_ = 0;
  int image_ = -1;
  int stack_ = -1;
  vpc::FarAddress window_{};
  std::vector<std::string> routine_names_;
  std::vector<int> routine_ranges_;
};

// A receiver in the test client: gives every frame the same buffer, counts the frames, notes
// the stack it is given and, when asked, sends a frame from its second call.
class Receiver {
 public:
  explicit Receiver(Session& s) : s_(s) {
    buffer_ = s.machine().client_alloc(kEntryBytes);
    s.machine().allow_writes(buffer_, kEntryBytes);
    // The routine captures this object, so a Receiver must stay in place for as long as a handle
    // can still call its entry.
    entry_ = s.machine().host_routine([this](vpc::Registers& r) { Upcall(r); });
  }
  vpc::FarAddress entry() const { return entry_; }
  vpc::FarAddress buffer() const { return buffer_; }
  uint64_t frames = 0;
  uint16_t lowest_sp = 0xFFFF;
  // Sent by the second call when set: send_pkt of the frame just received.
  bool reply = false;

 private:
  void Upcall(vpc::Registers& r) {
    // Only a stack in the driver's own segment counts, since receiver_left is worked out from
    // offsets in that segment.
    if (r.ss == s_.segment())
      lowest_sp = std::min(lowest_sp, r.sp());
    // The driver calls twice per frame: with AX 0 it asks for a buffer, and afterwards it reports
    // the copied frame. Only the second call counts, so `frames` is the number delivered.
    if (r.ax() == 0) {
      r.es = buffer_.segment;
      r.set_di(buffer_.offset);
      return;
    }
    ++frames;
    if (reply) {
      // Starting from the upcall's registers keeps SS:SP on the stack the driver gave, which makes
      // this a nested entry, and leaves CX as the upcall passed it for the length.
      vpc::Registers send = r;
      send.set_ax(CallAx(Function::SEND_PKT));
      send.ds = buffer_.segment;
      send.set_si(buffer_.offset);
      if (s_.machine().call_interrupt(kPacketVector, send).carry())
        Fail("send_pkt from a receiver's upcall failed");
    }
  }

  Session& s_;
  vpc::FarAddress buffer_{}, entry_{};
};

// access_type class 1 with TYPE (empty: every frame); the handle.
uint16_t Open(Session& s, const std::vector<uint8_t>& type, const Receiver& r) {
  // One byte more than the type, so that an empty type still has an address to pass. Its length of
  // 0 in CX is what asks for every frame.
  vpc::FarAddress at = s.machine().client_alloc(type.size() + 1);
  s.machine().write_bytes(at, type);
  const uint16_t access_type = CallAx(Function::ACCESS_TYPE, api::CLASS_ETHERNET_II);
  vpc::Registers out = s.Call(access_type, [&](vpc::Registers& in) {
    in.set_bx(0xFFFF);
    in.set_dl(0);
    in.ds = at.segment;
    in.set_si(at.offset);
    in.set_cx(uint16_t(type.size()));
    in.es = r.entry().segment;
    in.set_di(r.entry().offset);
  });
  if (out.carry())
    Fail("access_type failed with DH=" + std::to_string(out.dh()));
  return out.ax();
}

vpc::MacAddress StationAddress(Session& s) {
  vpc::FarAddress at = s.machine().client_alloc(6);
  s.machine().allow_writes(at, 6);
  vpc::Registers out = s.Call(CallAx(Function::GET_ADDRESS), [&](vpc::Registers& in) {
    in.es = at.segment;
    in.set_di(at.offset);
    in.set_cx(6);
  });
  if (out.carry())
    Fail("get_address failed");
  vpc::MacAddress mac{};
  std::vector<uint8_t> bytes = s.machine().read_bytes(at, 6);
  std::copy(bytes.begin(), bytes.end(), mac.begin());
  return mac;
}

// An IPv4 frame of BYTES (no FCS) to the station, its payload counting up.
vpc::Frame Ipv4Frame(const vpc::MacAddress& to, unsigned bytes, uint16_t type = vpc::kEtherTypeIpv4) {
  // BYTES includes the header, so a 60-byte frame has 46 bytes of payload. A size below the header
  // would wrap around.
  std::vector<uint8_t> payload(bytes - vpc::kEthernetHeaderSize);
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = uint8_t(i);
  return vpc::MakeEthernetFrame(to, {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, type, payload);
}

// N frames into the ring at once, then their interrupt: the interrupt's cost.
Cost ReceiveBurst(Session& s, Receiver& r, const vpc::Frame& frame, unsigned n, const std::string& scenario) {
  // All N frames are queued before the guest runs again, so one interrupt finds them together;
  // TakeInterrupt() fails if there is more than one. The count must rise by exactly N, which also
  // catches a frame that went to another handle.
  uint64_t frames = r.frames;
  for (unsigned i = 0; i < n; ++i)
    s.nic().frame_from_wire(frame);
  Cost cost = s.Measure(scenario, [&] { s.TakeInterrupt(scenario); });
  if (r.frames - frames != n)
    Fail(scenario + ": " + std::to_string(r.frames - frames) + " frames delivered");
  return cost;
}

// Guest time is not advanced here. The caller decides with Machine::advance() whether the frame
// has been reported sent before the next call.
Cost Send(Session& s, vpc::FarAddress frame, unsigned bytes, const std::string& scenario) {
  return s.Measure(scenario, [&] {
    vpc::Registers out = s.Call(CallAx(Function::SEND_PKT), [&](vpc::Registers& in) {
      in.ds = frame.segment;
      in.set_si(frame.offset);
      in.set_cx(uint16_t(bytes));
    });
    if (out.carry())
      Fail(scenario + ": CANT_SEND");
  });
}

// The deepest use of the private stack by everything that the start-up wrote: crt0 zeroes
// it before the main routine runs on it.
uint32_t StartupStackDepth(Session& s) {
  // The stack grows down, so the first nonzero byte from the bottom marks the deepest write: in
  // 4096 bytes with 3000 zeros below it, the depth is 1096. Call this before any packet call,
  // whose own use of the stack would be counted too.
  uint32_t bottom = s.Symbol("__stack_bottom"), top = s.Symbol("__stack_top");
  std::vector<uint8_t> stack = s.machine().read_bytes({s.segment(), uint16_t(bottom)}, top - bottom);
  size_t untouched = 0;
  while (untouched < stack.size() && stack[untouched] == 0)
    ++untouched;
  return uint32_t(stack.size() - untouched);
}

Layout ResidentLayout(Session& s) {
  Layout l;
  l.psp = 0x100;
  l.code = s.Symbol("__text_end") - 0x100;
  l.dma = s.Symbol("__dma_region_end") - s.Symbol("DmaRegion");
  l.stack = s.Symbol("__stack_top") - s.Symbol("__stack_bottom");
  // The remainder, so alignment gaps land here and total() equals __resident_end. Comparing that
  // with dos_block, which comes from DOS, is therefore a real check.
  l.data = s.Symbol("__resident_end") - l.psp - l.code - l.dma - l.stack;
  l.transient = s.Symbol("__transient_end") - s.Symbol("__transient_start");
  // Only the block that starts at the PSP counts; a program can own others, such as its
  // environment. Without a match dos_block stays 0.
  for (const auto& [begin, end] : s.machine().blocks_of(s.segment()))
    if (begin == uint32_t(s.segment()) * 16)
      l.dos_block = end - begin;
  return l;
}

void NoteIfClear(Figures& f, const Cost& cost, const std::string& scenario) {
  // Strictly greater, so on a tie the scenario measured first keeps its name.
  if (cost.if_clear > f.if_clear_longest) {
    f.if_clear_longest = cost.if_clear;
    f.if_clear_where = scenario;
  }
}

std::string SizeName(unsigned bytes) {
  return std::to_string(bytes) + "-byte";
}

}  // namespace

double Figures::ReceivePerFrame(size_t size, size_t burst) const {
  // SIZE and BURST are indexes into kFrameSizes and kBursts, not bytes and frames. With a fixed
  // part of 108, an interrupt of 676 instructions for 4 frames gives (676 - 108) / 4 = 142;
  // ReceiveAmortised() gives 676 / 4 = 169.
  return double(receive[size].burst[burst].instructions - interrupt_fixed.instructions) / kBursts[burst];
}

double Figures::ReceiveAmortised(size_t size, size_t burst) const {
  return double(receive[size].burst[burst].instructions) / kBursts[burst];
}

Figures Measure(const MeasureOptions& options) {
  Figures f;

  {
    Session s(options, "0x60");
    f.layout = ResidentLayout(s);
    f.stacks.size = f.layout.stack;
    f.stacks.block = s.Symbol("__stack_block");
    // Read before StationAddress() makes the first packet call, while the stack still holds only
    // what the start-up wrote.
    f.stacks.startup = StartupStackDepth(s);
    vpc::Machine& m = s.machine();
    const vpc::MacAddress station = StationAddress(s);

    // The copy alone: a handle for every frame, so that no type comparison uses a string
    // instruction and the REP iterations are the dwords of the copy.
    {
      Receiver all(s);
      uint16_t handle = Open(s, {}, all);
      for (unsigned bytes : kFrameSizes) {
        CopyFigures copy{bytes, 0, 0};
        vpc::FarAddress frame = m.client_alloc(bytes);
        m.write_bytes(frame, Ipv4Frame(station, bytes));
        // For 60 bytes this should come to 15, and for 1514 bytes to 378, with the last 2 bytes
        // moved outside the dword copy.
        copy.send_dwords = Send(s, frame, bytes, "send_pkt, copy").rep_iterations;
        m.advance(vpc::kMillisecond);  // sent and reported
        copy.receive_dwords = ReceiveBurst(s, all, Ipv4Frame(station, bytes), 1, "receive, copy").rep_iterations;
        f.copy.push_back(copy);
      }
      // Released before `all` goes out of scope, because its entry refers to that object, and so
      // that the IPv4 frames that follow go to `ip` alone.
      if (s.Call(CallAx(Function::RELEASE_TYPE), [&](vpc::Registers& in) { in.set_bx(handle); }).carry())
        Fail("release_type failed");
    }

    // A TCP/IP stack's two handles, IPv4 (08 00) and ARP (08 06); the frames are IPv4.
    Receiver ip(s), arp(s);
    Open(s, {0x08, 0x00}, ip);
    Open(s, {0x08, 0x06}, arp);

    // Starts the depth afresh, so stacks.packet covers the calls from here on and not the
    // access_type and get_address calls above.
    m.reset_stack(s.stack());
    f.driver_info = s.Measure("driver_info", [&] { s.Call(CallAx(Function::DRIVER_INFO, 0xFF)); });
    f.get_statistics = s.Measure("get_statistics", [&] { s.Call(CallAx(Function::GET_STATISTICS)); });
    NoteIfClear(f, f.driver_info, "driver_info");
    NoteIfClear(f, f.get_statistics, "get_statistics");

    for (unsigned bytes : kFrameSizes) {
      SendFigures send{bytes, {}, {}};
      vpc::FarAddress frame = m.client_alloc(bytes);
      m.write_bytes(frame, Ipv4Frame(station, bytes));
      // This send only prepares the next two. After the pause it is the one finished frame that
      // the steady call reclaims; the idle call follows without a pause, so the steady frame is
      // still unreported and there is nothing to reclaim.
      Send(s, frame, bytes, "send_pkt");
      m.advance(vpc::kMillisecond);
      std::string name = "send_pkt of a " + SizeName(bytes) + " frame";
      send.steady = Send(s, frame, bytes, name + " (reclaims one)");
      send.idle = Send(s, frame, bytes, name + " (nothing to reclaim)");
      NoteIfClear(f, send.steady, name);
      NoteIfClear(f, send.idle, name);
      m.advance(vpc::kMillisecond);
      f.send.push_back(send);
    }
    // Has to be read before the reset below, which starts the interrupt's own measurement.
    f.stacks.packet = m.stack_depth(s.stack());

    m.reset_stack(s.stack());
    // The cause without a frame gives the fixed part that ReceivePerFrame() subtracts.
    s.nic().raise_causes(kCauseRxFrame);
    f.interrupt_fixed = s.Measure("interrupt, ring empty", [&] { s.TakeInterrupt("interrupt, ring empty"); });
    NoteIfClear(f, f.interrupt_fixed, "an interrupt");
    for (unsigned bytes : kFrameSizes) {
      ReceiveFigures receive;
      receive.frame_bytes = bytes;
      for (size_t b = 0; b < 3; ++b) {
        std::string name = "receive " + std::to_string(kBursts[b]) + " " + SizeName(bytes) + " frames";
        receive.burst[b] = ReceiveBurst(s, ip, Ipv4Frame(station, bytes), kBursts[b], name);
        NoteIfClear(f, receive.burst[b], "an interrupt that receives " + std::to_string(kBursts[b]) + " " + SizeName(bytes) + " frames");
      }
      f.receive.push_back(receive);
    }
    // The interrupt came while nothing else ran: it took the first block.
    f.stacks.interrupt = m.stack_depth(s.stack());
    // The first block ends at __stack_top less the block size. With a top of 3000h and a block of
    // 800h that is 2800h, so a lowest SP of 2D00h leaves 500h, or 1280 bytes.
    f.stacks.receiver_left = uint32_t(ip.lowest_sp - (s.Symbol("__stack_top") - f.stacks.block));
    // A receiver that answers from its upcall, with send_pkt on the stack the driver gave it:
    // that call runs in the next block.
    m.reset_stack(s.stack());
    ip.reply = true;
    ReceiveBurst(s, ip, Ipv4Frame(station, 60), 1, "receive, send_pkt from the upcall");
    ip.reply = false;
    // The depth is counted from the top of the stack and so includes the whole first block, taken
    // by the interrupt. With a block of 1536, a depth of 1900 means that the nested call used 364.
    f.stacks.packet = std::max(f.stacks.packet, m.stack_depth(s.stack()) - f.stacks.block);

    // What an as_send_pkt keeps of its block while its completion upcall runs on the caller's
    // stack (the free top then lies at its SP).
    {
      // Zero stands for an upcall that has not run. The test below reads it only after the call
      // has returned, as || evaluates its left side first.
      uint16_t free_top = 0;
      vpc::FarAddress upcall = m.host_routine([&](vpc::Registers&) {
        free_top = m.read16({s.segment(), uint16_t(s.Symbol("stack_free_top"))});
      });
      vpc::FarAddress frame = m.client_alloc(60);
      m.write_bytes(frame, Ipv4Frame(station, 60));
      if (s.Call(CallAx(Function::AS_SEND_PKT), [&](vpc::Registers& in) {
             in.ds = frame.segment;
             in.set_si(frame.offset);
             in.set_cx(60);
             in.es = upcall.segment;
             in.set_di(upcall.offset);
           }).carry() || free_top == 0)
        Fail("as_send_pkt with a completion upcall failed");
      f.stacks.upcall_level = s.Symbol("__stack_top") - free_top;
      m.advance(vpc::kMillisecond);
    }
    // Taken before the session ends with this scope; the speed run below adds none, as it does not
    // go through Session::Measure().
    f.profiles = std::move(s.profiles);

    // The virtual PC's own speed, on a stream of full bursts of large frames.
    if (options.speed) {
      vpc::ExecutionCounts start = m.counts();
      auto host_start = std::chrono::steady_clock::now();
      const vpc::Frame large = Ipv4Frame(station, kFrameSizes[1]);
      // 300 bursts of 16 make 4800 frames. The host time includes queueing them as well as running
      // the guest.
      for (int i = 0; i < kSpeedBursts; ++i) {
        for (int k = 0; k < 16; ++k)
          s.nic().frame_from_wire(large);
        s.TakeInterrupt("the virtual PC's speed");
      }
      vpc::ExecutionCounts work = m.counts() - start;
      f.guest_instructions = work.instructions + work.rep_iterations;
      f.host_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();
    }
  }

  {
    // A second machine, because the delayed bring-up happens once, on the first packet call. The
    // start-up depth is read before that call, and the reset then leaves the call's use on its
    // own; both figures keep the larger value of the two sessions.
    Session s(options, "-d 0x60");
    f.stacks.startup = std::max(f.stacks.startup, StartupStackDepth(s));
    s.machine().reset_stack(s.stack());
    f.bring_up = s.Measure("delayed bring-up (first call)",
                           [&] { s.Call(CallAx(Function::DRIVER_INFO, 0xFF)); });
    NoteIfClear(f, f.bring_up, "the delayed bring-up (outside its BIOS waits)");
    f.stacks.packet = std::max(f.stacks.packet, s.machine().stack_depth(s.stack()));
    for (Profile& p : s.profiles)
      f.profiles.push_back(std::move(p));
  }
  return f;
}

}  // namespace q7bench
