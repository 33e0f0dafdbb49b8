// The benchmark's output: the table, the JSON figures, the plot and the budgets.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <fstream>

#include "bench/bench.h"

namespace q7bench {
namespace {

// Index 0 is the small frame and index 1 the large one, in both arrays. Table and Json walk them
// with one index, and their headings and the keys frames_64 and frames_1518 depend on this order.
constexpr double kWireBytes[2] = {64, 1518};
constexpr double kWireRates[2] = {kWireFramesPerSecond64, kWireFramesPerSecond1518};
constexpr uint32_t kOutsideStack = 1024;  // the PCI BIOS asks for 1 KB, a receiver is left as much

// The attribute has the compiler check each call's arguments against its format. It sits on a
// separate declaration because GCC does not take it after the declarator of a definition.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // vsnprintf cuts whatever does not fit, so a result holds at most 511 characters. The long
  // explanatory passages of the report are appended as plain literals and do not pass through
  // here.
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

}  // namespace

// The maximum and not the sum: one block size has to hold whichever of the three goes deepest.
uint32_t DeepestUse(const Stacks& s) {
  return std::max({s.startup, s.packet, s.interrupt});
}

// Adding 15 before the division rounds up to a whole 16-byte paragraph. With a deepest use of 500
// bytes, 500 + 1024 = 1524 becomes 1536; a sum that is already a multiple of 16 stays as it is.
uint32_t BlockNeeded(const Stacks& s) {
  return (DeepestUse(s) + kOutsideStack + 15) / 16 * 16;
}

// Room for two blocks and two upcall levels, rounded up once more because upcall_level need not be
// a multiple of 16. With blocks of 1536 and an upcall level of 20, 3072 + 40 = 3112 becomes 3120.
uint32_t StackNeeded(const Stacks& s) {
  return (2 * BlockNeeded(s) + 2 * s.upcall_level + 15) / 16 * 16;
}

namespace {

// A figure per frame of the interrupts with frames, beyond the fixed part.
double PerFrame(uint64_t interrupt, uint64_t fixed, unsigned frames) {
  // Both counts become doubles before the subtraction, so an interrupt that counts less than the
  // fixed part gives a negative figure where unsigned arithmetic would wrap. With 1000 in all, 200
  // fixed and 4 frames the result is 200. The frame count must not be zero.
  return (double(interrupt) - double(fixed)) / frames;
}

// The modelled work of one row: send_pkt, or receiving with `burst` frames per interrupt.
struct Work {
  const char* name;
  Direction direction;
  unsigned burst;
};
// The order is the row order of the modelled table and of each CPU's "work" array. Table also
// recognises the first entry by its address, to print the CPU's name once per group.
constexpr Work kWork[] = {
    {"send_pkt", Direction::Send, 1},
    {"receive, 1 per interrupt", Direction::Receive, 1},
    {"receive, 4 per interrupt", Direction::Receive, 4},
    {"receive, 16 per interrupt", Direction::Receive, 16},
};

// sweep picks the end of the configuration access range: 0 for config_access_us[0], 1 for
// config_access_us[1]. No other value is valid.
double Us(const Figures& f, const Work& w, double wire_bytes, const Cpu& cpu, int sweep) {
  return FrameMicroseconds(f, w.direction, w.burst, wire_bytes, cpu, kPlatform.config_access_us[sweep]);
}

// The widths here repeat those of the heading lines in Table, so a column changed in one place
// must change in the other. A name longer than 40 characters is not cut; it pushes its row's
// figures to the right. The casts make the arguments match %llu whatever type uint64_t is on the
// host.
std::string CostRow(const char* name, const Cost& c) {
  return Format("  %-40s %7llu %8llu %7llu %8llu %5llu %9llu\n", name, (unsigned long long)c.instructions,
                (unsigned long long)c.rep_iterations, (unsigned long long)c.register_accesses,
                (unsigned long long)c.pci_bios_calls, (unsigned long long)c.io,
                (unsigned long long)c.if_clear);
}

// A small JSON writer: objects and arrays as the caller opens them, commas where they belong.
class JsonWriter {
 public:
  // A null key opens the root or an array element. Key runs first, while first_ still describes
  // the enclosing container; only then is the flag set for the new, empty one.
  void Open(const char* key, char bracket) {
    Key(key);
    text_ += bracket;
    first_ = true;
  }
  // The container just closed is itself a member of the one around it, so whatever follows there
  // needs a comma. That is why a single flag serves all nesting depths without a stack. Brackets
  // are not checked: the caller pairs each Open with the matching Close.
  void Close(char bracket) {
    text_ += bracket;
    first_ = false;
  }
  void Number(const char* key, double value) {
    Key(key);
    // Whole numbers are written out in full, since four significant digits would turn 148809 into
    // 1.488e+05. Other values are shortened, 12.3456 to 12.35. The 1e15 bound keeps whole numbers
    // within the range that a double holds exactly.
    if (value == std::floor(value) && std::fabs(value) < 1e15)
      text_ += Format("%.0f", value);
    else
      text_ += Format("%.4g", value);
  }
  void String(const char* key, const std::string& value) {
    Key(key);
    text_ += '"';
    for (char c : value) {
      // A quotation mark or backslash gets a backslash in front, as JSON requires; other
      // characters are copied unchanged.
      if (c == '"' || c == '\\')
        text_ += '\\';
      text_ += c;
    }
    text_ += '"';
  }
  void Bool(const char* key, bool value) {
    Key(key);
    text_ += value ? "true" : "false";
  }
  // The same six counts in the same order as a row from CostRow, so the JSON and the table can be
  // compared side by side.
  void CostObject(const char* key, const Cost& c) {
    Open(key, '{');
    Number("instructions", double(c.instructions));
    Number("rep_iterations", double(c.rep_iterations));
    Number("register_accesses", double(c.register_accesses));
    Number("pci_bios_calls", double(c.pci_bios_calls));
    Number("io_instructions", double(c.io));
    Number("longest_if_clear", double(c.if_clear));
    Close('}');
  }
  // Meaningful once each Open has had its Close; it returns a copy and leaves the writer as it
  // was.
  std::string text() const { return text_ + "\n"; }

 private:
  // Each value and each opening bracket passes through here, which makes this the one place that
  // writes commas. With a null key just the comma is written, as array elements need.
  void Key(const char* key) {
    if (!first_)
      text_ += ',';
    first_ = false;
    if (key)
      text_ += Format("\"%s\":", key);
  }
  std::string text_;
  bool first_ = true;
};

}  // namespace

// Table and Json both call this, so the two outputs judge the same figures by the same limits.
// Where several frame sizes were measured, the worst one counts; with no measurements a maximum
// stays 0.
std::vector<Budget> Budgets(const Figures& f) {
  std::vector<Budget> budgets;
  double receive = 0, receive_4 = 0;
  for (size_t size = 0; size < f.receive.size(); ++size) {
    // Starts at 1 to leave out burst index 0, one frame per interrupt, which has no budget: there
    // a single frame bears the whole fixed part.
    for (size_t b = 1; b < 3; ++b)
      receive = std::max(receive, f.ReceiveAmortised(size, b));
    // Burst index 1, four frames per interrupt, is also held alone to a tighter limit. As it takes
    // part in the maximum above too, the first figure is never below this one.
    receive_4 = std::max(receive_4, f.ReceiveAmortised(size, 1));
  }
  budgets.push_back({"received frame, 4 or 16 per interrupt (fixed part shared)", receive, 200});
  budgets.push_back({"received frame, 4 per interrupt (fixed part shared)", receive_4, 150});
  budgets.push_back({"fixed part of an interrupt", double(f.interrupt_fixed.instructions), 120});
  // The call itself, and with the reclaim of a frame sent earlier, which the same call does
  // when the controller has reported one (every call of a steady stream).
  double send = 0, send_steady = 0;
  // The two maxima are independent and may come from different frame sizes.
  for (const SendFigures& s : f.send) {
    send = std::max(send, double(s.idle.instructions));
    send_steady = std::max(send_steady, double(s.steady.instructions));
  }
  budgets.push_back({"send_pkt (with nothing to reclaim)", send, 150});
  budgets.push_back({"send_pkt with the reclaim of the frame before", send_steady, 150});
  budgets.push_back({"driver_info", double(f.driver_info.instructions), 40});
  budgets.push_back({"get_statistics", double(f.get_statistics.instructions), 40});
  double copy_error = 0;
  // frame_bytes / 4 is an integer division and so gives the floor: 1518 bytes make 379 dwords. The
  // absolute value counts too few dwords as well as too many, and a second copy of that frame
  // would show as an error of 379.
  for (const CopyFigures& c : f.copy)
    copy_error = std::max({copy_error, std::fabs(double(c.send_dwords) - double(c.frame_bytes / 4)),
                           std::fabs(double(c.receive_dwords) - double(c.frame_bytes / 4))});
  budgets.push_back({"one copy per frame: dwords moved other than floor(n/4)", copy_error, 0});
  budgets.push_back({"resident size in all (bytes)", double(f.layout.total()), 46700});
  budgets.push_back({"resident code and data (bytes)", double(f.layout.code + f.layout.data), 9000});
  // This limit and the next are computed from the measured depths, so they move with the figures,
  // unlike the fixed limits above.
  budgets.push_back({"private stack's block (bytes)", double(f.stacks.block), double(BlockNeeded(f.stacks))});
  budgets.push_back({"private stack (bytes)", double(f.stacks.size), double(StackNeeded(f.stacks))});
  return budgets;
}

std::string Table(const Figures& f) {
  std::string t;
  t += "q7 benchmark: the real q7.com in the virtual PC, with the Q7 controller model on line 11\n\n";
  t += "MEASURED: exact counts of one deterministic run. \"instr\" are the driver's own instructions\n"
       "(its resident image; the PCI BIOS and the receiver are not in it), a REP string instruction\n"
       "counted once; its further iterations are \"REP it.\". Register accesses (controller registers\n"
       "through the configuration window), PCI BIOS calls and I/O instructions are all of the work's.\n"
       "\"IF clear\" is the longest run of instructions with interrupts disabled, REP iterations not\n"
       "counted (BIOS and receiver instructions inside the run are).\n\n";
  t += Format("  %-40s %7s %8s %7s %8s %5s %9s\n", "packet-interface calls", "instr", "REP it.", "reg.acc",
              "PCI BIOS", "I/O", "IF clear");
  // Steady comes before idle for each size; the sentence after these rows prints their difference.
  for (const SendFigures& s : f.send) {
    t += CostRow(Format("send_pkt, %u bytes, reclaims one", s.frame_bytes).c_str(), s.steady);
    t += CostRow(Format("send_pkt, %u bytes, nothing to reclaim", s.frame_bytes).c_str(), s.idle);
  }
  t += "  (reclaiming a sent frame, which the next send_pkt does:";
  // The comparison of addresses finds the last element, which ends the sentence with the bracket
  // and newline; it works because s is a reference into f.send and not a copy. The subtraction is
  // signed, so a steady call cheaper than an idle one would print as negative.
  for (const SendFigures& s : f.send)
    t += Format(" %lld instructions for %u bytes%s", (long long)s.steady.instructions - (long long)s.idle.instructions,
                s.frame_bytes, &s == &f.send.back() ? ")\n" : ",");
  t += CostRow("driver_info", f.driver_info);
  t += CostRow("get_statistics", f.get_statistics);
  t += CostRow("delayed bring-up (first call after -d)", f.bring_up);
  t += "\n";
  t += Format("  %-40s %7s %8s %7s %8s %5s %9s\n", "hardware interrupt", "instr", "REP it.", "reg.acc",
              "PCI BIOS", "I/O", "IF clear");
  t += CostRow("fixed part (serviced, ring empty)", f.interrupt_fixed);
  t += "\n";
  t += "  received frames, per frame: the interrupt less its fixed part, over its frames;\n"
       "  \"shared\": the whole interrupt over its frames\n";
  t += Format("  %-18s %9s %7s %8s %7s %8s %5s %9s\n", "frames x size", "per frame", "shared", "REP it.",
              "reg.acc", "PCI BIOS", "I/O", "IF clear");
  const Cost& fixed = f.interrupt_fixed;
  for (size_t size = 0; size < f.receive.size(); ++size)
    for (size_t b = 0; b < 3; ++b) {
      // b indexes burst[] and kBursts together, so the counts are divided by the frames that
      // produced them.
      const Cost& c = f.receive[size].burst[b];
      // With 1000 instructions in an interrupt of 4 frames and a fixed part of 200, the row shows
      // 200.0 per frame and 250.0 shared. The last column is not divided: a longest run is not a
      // sum over frames.
      t += Format("  %2u x %4u bytes     %9.1f %7.1f %8.1f %7.1f %8.1f %5.1f %9llu\n", kBursts[b],
                  f.receive[size].frame_bytes, f.ReceivePerFrame(size, b), f.ReceiveAmortised(size, b),
                  PerFrame(c.rep_iterations, fixed.rep_iterations, kBursts[b]),
                  PerFrame(c.register_accesses, fixed.register_accesses, kBursts[b]),
                  PerFrame(c.pci_bios_calls, fixed.pci_bios_calls, kBursts[b]),
                  PerFrame(c.io, fixed.io, kBursts[b]), (unsigned long long)c.if_clear);
    }
  t += "\n  the copy of a frame (REP MOVSD dwords, then the n mod 4 bytes left by one word and one byte move)\n";
  for (const CopyFigures& c : f.copy)
    t += Format("  %4u bytes: send %llu dwords, receive %llu dwords, then %u bytes\n", c.frame_bytes,
                (unsigned long long)c.send_dwords, (unsigned long long)c.receive_dwords, c.frame_bytes % 4);
  t += Format("\n  longest run with interrupts disabled: %llu instructions, in %s\n"
              "  (not counted: send_pkt's bounded wait for room, which pauses with interrupts disabled\n"
              "  while the controller reports nothing sent, up to 65,521 pauses)\n",
              (unsigned long long)f.if_clear_longest, f.if_clear_where.c_str());

  const Layout& l = f.layout;
  t += "\n  resident memory (from q7.map)                  bytes  paragraphs\n";
  // Dividing by 16.0 keeps the fraction, so a part that does not fill its last paragraph shows it:
  // 1000 bytes are 62.5 paragraphs.
  auto layout_row = [&](const char* name, uint32_t bytes) {
    t += Format("  %-44s %7u %8.1f\n", name, bytes, bytes / 16.0);
  };
  layout_row("PSP", l.psp);
  layout_row("code", l.code);
  layout_row("data (constants, variables, alignment)", l.data);
  layout_row("DMA region", l.dma);
  layout_row("private stack", l.stack);
  layout_row("total", l.total());
  t += Format("  DOS keeps a block of %u bytes (%u paragraphs); the transient part (%u bytes) is given back\n",
              l.dos_block, l.dos_block / 16, l.transient);

  const Stacks& s = f.stacks;
  t += "\n  the private stack (packet interface and hardware interrupt; start-up runs on it too)\n";
  t += Format("  %-44s %7u\n", "size", s.size);
  t += Format("  %-44s %7u\n", "the block each entry takes", s.block);
  t += Format("  %-44s %7u\n", "deepest use: start-up", s.startup);
  t += Format("  %-44s %7u\n", "  a packet-interface call (delayed bring-up)", s.packet);
  t += Format("  %-44s %7u\n", "  a hardware interrupt (frames to a receiver)", s.interrupt);
  t += Format("  %-44s %7u\n", "left to a receiver in the interrupt's block", s.receiver_left);
  t += Format("  %-44s %7u\n", "kept by as_send_pkt while its upcall runs", s.upcall_level);
  t += "  (the PCI BIOS's own stack use is not in these: the virtual PC's PCI BIOS uses none)\n";

  t += "\nMODELLED: the measured counts priced on three processors. Assumptions: clock counts of INT,\n"
       "IRET and IN/OUT from the makers' instruction timing tables (real mode); average cycles per\n"
       "instruction and per copied dword estimated for this code (size prefixes; received frames come\n"
       "from memory just written by DMA, not from the cache); the PCI BIOS's own code per call, the\n"
       "8259's I/O bus time and a PCI configuration access's bus time estimated, the last swept.\n";
  t += Format("  %-12s %5s %12s %12s %5s %5s %7s\n", "CPU", "MHz", "cycles/instr", "cycles/dword", "INT",
              "IRET", "IN/OUT");
  for (const Cpu& cpu : kCpus)
    t += Format("  %-12s %5.0f %12.1f %12.1f %5.0f %5.0f %7.0f\n", cpu.name, cpu.mhz, cpu.cycles_per_instruction,
                cpu.cycles_per_rep_iteration, cpu.int_cycles, cpu.iret_cycles, cpu.io_cycles);
  t += Format("  PCI BIOS: %.0f instructions of its own per call; 8259 access: %.1f us; PCI configuration\n"
              "  access: %.1f-%.1f us of bus time per PCI BIOS call (each figure below: at %.1f us - at %.1f us)\n\n",
              kPlatform.pci_bios_instructions, kPlatform.isa_io_us, kPlatform.config_access_us[0],
              kPlatform.config_access_us[1], kPlatform.config_access_us[0], kPlatform.config_access_us[1]);
  t += Format("  %-12s %-26s %-24s %-24s %-24s\n", "", "", "64-byte frames", "", "1518-byte frames");
  t += Format("  %-12s %-26s %-12s %-11s %-12s %-11s %-12s\n", "CPU", "work", "us/frame", "load at",
              "max frames/s", "us/frame", "load at");
  // The two wire rates are literal text here, while the loads below use kWireRates; a change to
  // one needs the other.
  t += Format("  %-12s %-26s %-12s %-11s %-12s %-11s %-12s\n", "", "", "", "148,809/s", "", "", "8,127/s");
  for (const Cpu& cpu : kCpus)
    for (const Work& w : kWork) {
      // One cell group per frame size; the second is shorter because the heading has no max
      // frames/s column for 1518 bytes.
      std::string cells[2];
      for (int i = 0; i < 2; ++i) {
        double lo = Us(f, w, kWireBytes[i], cpu, 0), hi = Us(f, w, kWireBytes[i], cpu, 1);
        // Microseconds per frame times frames per second is the busy time in each second; dividing
        // by 1e6 and multiplying by 100 gives the 1e4. At 5 us and 148,809 frames/s that is 74%;
        // above 100% the processor cannot keep up. The inner strings are temporaries that live
        // until the end of the full expression, so their c_str() pointers stay valid for the outer
        // call.
        cells[i] = Format("%-12s %-11s ", Format("%.1f-%.1f", lo, hi).c_str(),
                          Format("%.0f-%.0f%%", lo * kWireRates[i] / 1e4, hi * kWireRates[i] / 1e4).c_str());
        // 1e6 / us would be frames per second, so 1e3 / us gives thousands: 5 us makes 200k. The
        // range starts from lo, the shorter time, and therefore runs from the higher rate to the
        // lower.
        if (i == 0)
          cells[i] += Format("%-12s ", Format("%.0fk-%.0fk", 1e3 / lo, 1e3 / hi).c_str());
      }
      t += Format("  %-12s %-26s %s%s\n", &w == kWork ? cpu.name : "", w.name, cells[0].c_str(), cells[1].c_str());
    }

  t += "\nBUDGETS (the driver's own instructions; REP iterations and the PCI BIOS's code excluded)\n";
  for (const Budget& b : Budgets(f))
    t += Format("  %-58s %8.1f <= %-8.0f %s\n", b.name.c_str(), b.figure, b.limit, b.met() ? "met" : "NOT MET");

  // Without a measured host time the paragraph is left out altogether; Json keeps its object and
  // writes a rate of 0.
  if (f.host_seconds > 0)
    t += Format("\nthe virtual PC itself: %llu guest instructions (REP iterations included) of receive bursts\n"
              "in %.2f s of host time: %.1f million per second (host-dependent: not a figure of the driver)\n",
              (unsigned long long)f.guest_instructions, f.host_seconds,
              f.host_seconds > 0 ? f.guest_instructions / f.host_seconds / 1e6 : 0.0);

  for (const Profile& p : f.profiles) {
    t += "\nprofile: " + p.scenario + "\n";
    for (const ProfileEntry& e : p.routines)
      t += Format("  %7llu  %s\n", (unsigned long long)e.instructions, e.routine.c_str());
  }
  return t;
}

// Built from the same Figures and the same Budgets as Table, but loads are fractions here and
// percentages there. Pairs of modelled values are arrays with sweep 0 first.
std::string Json(const Figures& f) {
  JsonWriter j;
  j.Open(nullptr, '{');
  j.String("schema", "q7-bench/1");
  j.Open("measured", '{');
  j.Open("send_pkt", '[');
  for (const SendFigures& s : f.send) {
    j.Open(nullptr, '{');
    j.Number("frame_bytes", s.frame_bytes);
    j.CostObject("reclaims_one", s.steady);
    j.CostObject("nothing_to_reclaim", s.idle);
    j.Close('}');
  }
  j.Close(']');
  j.Open("receive", '[');
  for (size_t size = 0; size < f.receive.size(); ++size) {
    j.Open(nullptr, '{');
    j.Number("frame_bytes", f.receive[size].frame_bytes);
    j.Open("bursts", '[');
    for (size_t b = 0; b < 3; ++b) {
      j.Open(nullptr, '{');
      j.Number("frames", kBursts[b]);
      // The counts of the whole interrupt, undivided and with the fixed part included; the two
      // numbers after it are the per-frame values.
      j.CostObject("interrupt", f.receive[size].burst[b]);
      j.Number("instructions_per_frame", f.ReceivePerFrame(size, b));
      j.Number("instructions_per_frame_shared", f.ReceiveAmortised(size, b));
      j.Close('}');
    }
    j.Close(']');
    j.Close('}');
  }
  j.Close(']');
  j.CostObject("interrupt_fixed", f.interrupt_fixed);
  j.CostObject("driver_info", f.driver_info);
  j.CostObject("get_statistics", f.get_statistics);
  j.CostObject("delayed_bring_up", f.bring_up);
  j.Open("copy", '[');
  for (const CopyFigures& c : f.copy) {
    j.Open(nullptr, '{');
    j.Number("frame_bytes", c.frame_bytes);
    j.Number("send_dwords", double(c.send_dwords));
    j.Number("receive_dwords", double(c.receive_dwords));
    j.Number("tail_bytes", c.frame_bytes % 4);
    j.Close('}');
  }
  j.Close(']');
  j.Open("longest_if_clear", '{');
  j.Number("instructions", double(f.if_clear_longest));
  j.String("where", f.if_clear_where);
  j.Close('}');
  const Layout& l = f.layout;
  j.Open("resident", '{');
  j.Number("psp", l.psp);
  j.Number("code", l.code);
  j.Number("data", l.data);
  j.Number("dma_region", l.dma);
  j.Number("stack", l.stack);
  j.Number("total", l.total());
  j.Number("paragraphs", l.total() / 16.0);
  j.Number("dos_block", l.dos_block);
  j.Number("transient", l.transient);
  j.Close('}');
  j.Open("stacks", '{');
  j.Number("size", f.stacks.size);
  j.Number("block", f.stacks.block);
  j.Number("startup", f.stacks.startup);
  j.Number("packet_interface", f.stacks.packet);
  j.Number("hardware_interrupt", f.stacks.interrupt);
  j.Number("receiver_left", f.stacks.receiver_left);
  j.Number("upcall_level", f.stacks.upcall_level);
  j.Close('}');
  // Ends "measured"; the line before ended "stacks".
  j.Close('}');

  j.Open("modelled", '{');
  j.Open("platform", '{');
  j.Number("pci_bios_instructions", kPlatform.pci_bios_instructions);
  j.Number("isa_io_us", kPlatform.isa_io_us);
  j.Open("config_access_us", '[');
  for (double us : kPlatform.config_access_us)
    j.Number(nullptr, us);
  j.Close(']');
  j.Close('}');
  j.Open("cpus", '[');
  for (const Cpu& cpu : kCpus) {
    j.Open(nullptr, '{');
    j.String("name", cpu.name);
    j.Number("mhz", cpu.mhz);
    j.Number("cycles_per_instruction", cpu.cycles_per_instruction);
    j.Number("cycles_per_rep_iteration", cpu.cycles_per_rep_iteration);
    j.Number("int_cycles", cpu.int_cycles);
    j.Number("iret_cycles", cpu.iret_cycles);
    j.Number("io_cycles", cpu.io_cycles);
    j.Open("work", '[');
    for (const Work& w : kWork) {
      j.Open(nullptr, '{');
      j.String("name", w.name);
      for (int i = 0; i < 2; ++i) {
        // i selects the key here and the entries of kWireBytes and kWireRates below, so the three
        // must agree in order.
        j.Open(i == 0 ? "frames_64" : "frames_1518", '{');
        j.Open("us_per_frame", '[');
        for (int sweep = 0; sweep < 2; ++sweep)
          j.Number(nullptr, Us(f, w, kWireBytes[i], cpu, sweep));
        j.Close(']');
        j.Open("load_at_wire_speed", '[');
        // Divided by 1e6 for a fraction of the processor's time: 5 us at 148,809 frames/s gives
        // 0.744, which Table prints as 74%.
        for (int sweep = 0; sweep < 2; ++sweep)
          j.Number(nullptr, Us(f, w, kWireBytes[i], cpu, sweep) * kWireRates[i] / 1e6);
        j.Close(']');
        j.Open("max_frames_per_second", '[');
        // Rounded so that Number takes its whole-number path: at 7 us the rate is written as
        // 142857 and not as 1.429e+05.
        for (int sweep = 0; sweep < 2; ++sweep)
          j.Number(nullptr, std::round(1e6 / Us(f, w, kWireBytes[i], cpu, sweep)));
        j.Close(']');
        j.Close('}');
      }
      j.Close('}');
    }
    j.Close(']');
    j.Close('}');
  }
  j.Close(']');
  j.Close('}');

  j.Open("budgets", '[');
  for (const Budget& b : Budgets(f)) {
    j.Open(nullptr, '{');
    j.String("name", b.name);
    j.Number("figure", b.figure);
    j.Number("limit", b.limit);
    j.Bool("met", b.met());
    j.Close('}');
  }
  j.Close(']');
  j.Open("virtual_pc", '{');
  j.Number("guest_instructions", double(f.guest_instructions));
  j.Number("host_seconds", f.host_seconds);
  // The test avoids a division by zero when no host time was measured, and the rounding again
  // keeps all digits of the rate.
  j.Number("instructions_per_second", f.host_seconds > 0 ? std::round(f.guest_instructions / f.host_seconds) : 0);
  j.Close('}');
  j.Close('}');
  return j.text();
}

// Writes a complete gnuplot script with its data inline, so no temporary data file is needed, and
// pipes it to gnuplot. On failure it returns false with a message in *error, which must therefore
// point to a string; on success *error is left untouched.
bool Plot(const Figures& f, const std::string& png_path, std::string* error) {
  // The data inline: per CPU, frame size, then the receive and send loads at both ends of the
  // PCI configuration sweep, in percent.
  std::string script =
      "set terminal pngcairo size 960,600 font 'Sans,10' noenhanced\n"
      "set output '" + png_path + "'\n"
      "set title 'q7: modelled processor load at 100 Mbps wire speed (receive: 4 frames per interrupt)'\n"
      "set xlabel 'frame size on the wire (bytes, FCS included)'\n"
      "set ylabel 'processor load (%)'\n"
      "set xrange [64:1518]\n"
      "set logscale y\n"
      "set grid\n"
      "set key top right\n"
      "set style fill transparent solid 0.25 noborder\n";
  script += Format("set label 1 'receive: band from a PCI configuration access of %.1f us (below) to %.1f us (line) "
                   "per PCI BIOS call; send_pkt: at %.1f us' at graph 0.02, graph 0.04\n",
                   kPlatform.config_access_us[0], kPlatform.config_access_us[1], kPlatform.config_access_us[1]);
  // A dashed line at 100% load across the whole x range: where a curve lies above it, the
  // processor cannot keep up with the wire.
  script += "set arrow 1 from 64,100 to 1518,100 nohead dashtype 2 lc rgb 'black'\n";
  // Indexed like kCpus, as are the curves and data blocks below; all of them count on three
  // processors.
  const char* colours[3] = {"#c0392b", "#2471a3", "#1e8449"};
  std::string data;
  for (const Cpu& cpu : kCpus) {
    // Steps of 2 from 64 land exactly on 1518, so both ends of the x axis have a point: 728 rows
    // per CPU. These values are exact in a double, which makes the <= reliable.
    for (double bytes = 64; bytes <= 1518; bytes += 2) {
      double rate = WireFramesPerSecond(bytes);
      // Columns: 1 frame size, 2 and 3 the receive load at the low and high end of the sweep, 4
      // and 5 the same for send. The "using" clauses below refer to these numbers.
      data += Format("%.0f %.4f %.4f %.4f %.4f\n", bytes,
                     FrameMicroseconds(f, Direction::Receive, 4, bytes, cpu, kPlatform.config_access_us[0]) * rate / 1e4,
                     FrameMicroseconds(f, Direction::Receive, 4, bytes, cpu, kPlatform.config_access_us[1]) * rate / 1e4,
                     FrameMicroseconds(f, Direction::Send, 1, bytes, cpu, kPlatform.config_access_us[0]) * rate / 1e4,
                     FrameMicroseconds(f, Direction::Send, 1, bytes, cpu, kPlatform.config_access_us[1]) * rate / 1e4);
    }
    // A line with just "e" ends inline data in gnuplot; the loop that splits data by CPU searches
    // for it as well.
    data += "e\n";
  }
  std::string plot = "plot ";
  std::string blocks;
  for (int i = 0; i < 3; ++i) {
    const char* name = kCpus[i].name;
    // Three curves per CPU: the band between columns 2 and 3, its upper edge from column 3, and
    // the send line from column 5. Commas join them all into a single plot command, which the
    // newline after the last CPU ends.
    plot += Format("'-' using 1:2:3 with filledcurves lc rgb '%s' title '%s receive', "
                   "'-' using 1:3 with lines lw 2 lc rgb '%s' notitle, "
                   "'-' using 1:5 with lines lw 1.5 dt 3 lc rgb '%s' title '%s send_pkt'%s",
                   colours[i], name, colours[i], colours[i], name, i < 2 ? ", " : "\n");
  }
  // Each '-' reads its own copy of the data.
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    // The rows are in fixed notation without exponents, so the first "e\n" from start is this
    // CPU's terminator; the 2 keeps it in the block.
    size_t end = data.find("e\n", start) + 2;
    std::string block = data.substr(start, end - start);
    // Three copies for the three curves above, in the same CPU order, because gnuplot hands out
    // inline blocks in the order of the '-' entries.
    blocks += block + block + block;
    start = end;
  }
  // The plot command has to come first: gnuplot starts to read inline data straight after it.
  script += plot + blocks;

  // 2>&1 sends gnuplot's messages to this program's standard output.
  FILE* gnuplot = popen("gnuplot 2>&1", "w");
  // Null means that the pipe or its process could not be created. A missing gnuplot is found by
  // the shell instead and appears below as a non-zero status.
  if (!gnuplot) {
    *error = "cannot run gnuplot";
    return false;
  }
  std::fputs(script.c_str(), gnuplot);
  // Closing the pipe gives gnuplot its end of input, and pclose then waits for it to exit, so the
  // image has been written before true is returned.
  int status = pclose(gnuplot);
  if (status != 0) {
    *error = "gnuplot failed (is it installed? scripts/setup installs gnuplot-nox)";
    return false;
  }
  return true;
}

}  // namespace q7bench
