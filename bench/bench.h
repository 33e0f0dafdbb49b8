// The benchmark: q7.com's cost per frame, memory and stack, measured in the virtual PC, and a
// cycle model of three real machines built on the measured counts.
//
//   q7bench::Figures f = q7bench::Measure({.driver_dir = "build/driver"});
//   std::fputs(q7bench::Table(f).c_str(), stdout);
//   q7bench::WriteJson(f, "bench.json");
//
// Measured figures are exact counts of one deterministic run; modelled figures come from
// Model(), whose parameters are assumptions stated with the output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace q7bench {

// What a piece of work cost, from entry to return. `instructions` are the driver's own (inside
// its resident image); a REP string instruction counts once there and its further iterations
// in `rep_iterations`. The other counts are of everything the work executed (the driver, the
// PCI BIOS and the receiver it calls).
struct Cost {
  uint64_t instructions = 0;
  uint64_t rep_iterations = 0;
  uint64_t io = 0;                  // IN/OUT instructions
  uint64_t pci_bios_calls = 0;      // INT 1Ah AH=B1h
  uint64_t register_accesses = 0;   // controller registers read or written through the window
  uint64_t if_clear = 0;            // longest run with interrupts disabled, REP iterations apart
};

// One received frame size in bursts of 1, 4 and 16 frames per interrupt.
struct ReceiveFigures {
  unsigned frame_bytes = 0;         // as the receiver gets it (no FCS)
  Cost burst[3];                    // the whole interrupt, for kBursts[i] frames
};
constexpr unsigned kBursts[3] = {1, 4, 16};
constexpr unsigned kFrameSizes[2] = {60, 1514};

struct SendFigures {
  unsigned frame_bytes = 0;
  Cost steady;                      // the previous frame reported sent: reclaims one
  Cost idle;                        // nothing to reclaim
};

// The copy of one frame: REP MOVSD iterations turned into dwords, and the bytes of the tail.
struct CopyFigures {
  unsigned frame_bytes = 0;
  uint64_t send_dwords = 0;
  uint64_t receive_dwords = 0;
};

struct Layout {
  uint32_t psp = 0, code = 0, data = 0, dma = 0, stack = 0;
  uint32_t total() const { return psp + code + data + dma + stack; }
  uint32_t transient = 0;           // start-up only, given back to DOS
  uint32_t dos_block = 0;           // bytes of the memory block DOS keeps for the driver
};

struct Stacks {
  uint32_t size = 0;                // the private stack
  uint32_t block = 0;               // the part of it that each entry takes
  uint32_t startup = 0;             // deepest use while q7 starts and brings the board up
  uint32_t packet = 0;              // deepest use of a packet-interface call in its block
                                    // (the delayed bring-up)
  uint32_t interrupt = 0;           // deepest use of the hardware interrupt (frames to a
                                    // receiver)
  uint32_t receiver_left = 0;       // bytes of the interrupt's block below the receiver's SP
  uint32_t upcall_level = 0;        // what an as_send_pkt keeps while its completion upcall runs
};
// The stack's sizing rule: a block holds the deepest use with 1 KB beside it for outside code
// on the stack (the PCI BIOS's, a receiver's), to a paragraph; the stack holds two blocks (an
// entry and one nested in it) and two as_send_pkt calls held in their completion upcalls, to
// a paragraph.
uint32_t DeepestUse(const Stacks& s);
uint32_t BlockNeeded(const Stacks& s);
uint32_t StackNeeded(const Stacks& s);

// A routine's share of a scenario (--profile).
struct ProfileEntry {
  std::string routine;
  uint64_t instructions = 0;
};
struct Profile {
  std::string scenario;
  std::vector<ProfileEntry> routines;  // most first
};

struct Figures {
  std::vector<SendFigures> send;        // per kFrameSizes
  std::vector<ReceiveFigures> receive;  // per kFrameSizes
  Cost interrupt_fixed;                 // a serviced interrupt that finds the ring empty
  Cost driver_info, get_statistics;
  Cost bring_up;                        // the first call after "q7 -d": driver_info included
  std::vector<CopyFigures> copy;
  std::string if_clear_where;           // the scenario of the longest run with IF clear
  uint64_t if_clear_longest = 0;
  Layout layout;
  Stacks stacks;
  // The virtual PC itself: guest instructions (REP iterations included) per host second.
  uint64_t guest_instructions = 0;
  double host_seconds = 0;
  std::vector<Profile> profiles;

  // Per received frame: the interrupt's instructions less its fixed part, over the frames.
  double ReceivePerFrame(size_t size, size_t burst) const;
  // Per received frame with the fixed part shared by the frames of the interrupt.
  double ReceiveAmortised(size_t size, size_t burst) const;
};

struct MeasureOptions {
  std::string driver_dir;  // holds q7.com, q7.map and q7.elf
  bool profile = false;    // instructions per routine for each scenario (slower)
  bool speed = true;       // time the virtual PC on a stream of frames (host time)
};

// Runs every scenario; throws std::runtime_error when the driver does not behave (it did not
// install, a frame was not delivered, the machine or the controller reported a fault).
Figures Measure(const MeasureOptions& options);

// ---- The cycle model -----------------------------------------------------------------------

struct Cpu {
  const char* name;
  double mhz;
  double cycles_per_instruction;    // the driver's mix of compiled 16/32-bit code
  double cycles_per_rep_iteration;  // REP MOVSD per dword, memory included
  double int_cycles, iret_cycles;   // INT n and IRET in real mode
  double io_cycles;                 // IN/OUT, the instruction itself
};
struct Platform {
  double pci_bios_instructions;     // the PCI BIOS's own code per configuration call
  double isa_io_us;                 // bus time of an I/O access to an 8259
  double config_access_us[2];       // bus time of one PCI configuration access: swept low-high
};
extern const Cpu kCpus[3];
extern const Platform kPlatform;

constexpr double kWireFramesPerSecond64 = 148809;   // 100 Mbps, 64-byte frames
constexpr double kWireFramesPerSecond1518 = 8127;   // 100 Mbps, 1518-byte frames
// Frames per second at 100 Mbps for a frame of `bytes` on the wire (FCS included), with the
// 8-byte preamble and the 12-byte gap.
double WireFramesPerSecond(double wire_bytes);

// Microseconds of one piece of work on a CPU, with `entries` interrupt entries and returns of
// its own (the packet call's INT, or the hardware interrupt).
double Microseconds(const Cost& cost, double entries, const Cpu& cpu, double config_access_us);

enum class Direction { Send, Receive };
// Modelled microseconds per frame of `wire_bytes` (64-1518; FCS included) on a CPU: sending
// (one send_pkt per frame), or receiving `burst` frames per interrupt (fixed part shared),
// interpolated linearly between the two measured sizes.
double FrameMicroseconds(const Figures& f, Direction direction, unsigned burst, double wire_bytes,
                         const Cpu& cpu, double config_access_us);

// ---- Output ----------------------------------------------------------------------------------

std::string Table(const Figures& f);
std::string Json(const Figures& f);
// Writes the modelled load against frame size as a PNG through gnuplot; false (with a message)
// when gnuplot fails.
bool Plot(const Figures& f, const std::string& png_path, std::string* error);

// The budgets, each with its figure and whether it is met, as Table() and the tests see them.
struct Budget {
  std::string name;
  double figure;
  double limit;
  bool met() const { return figure <= limit; }
};
std::vector<Budget> Budgets(const Figures& f);

}  // namespace q7bench
