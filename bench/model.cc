// The cycle model: the measured counts priced on three real processors.
//
// Every parameter is an assumption, stated with the output. The INT, IRET and I/O clock
// counts are those of the processor makers' published instruction timing tables for real
// mode; the average cycles per instruction and per copied dword are estimates for this code
// (compiled 32-bit operations in 16-bit code carry operand- and address-size prefixes, and a
// received frame comes from memory that bus-master DMA has just written, so not from the
// cache); the PCI BIOS's own work and the bus times are estimates of typical chipsets.
#include <algorithm>
#include <stdexcept>

#include "bench/bench.h"

namespace q7bench {

const Cpu kCpus[3] = {
    {"386DX-33", 33, 4.5, 5, 37, 22, 12},
    {"486DX2-66", 66, 2.2, 4, 30, 15, 15},
    {"Pentium-100", 100, 1.4, 3, 16, 8, 10},
};

const Platform kPlatform = {
    .pci_bios_instructions = 60,
    .isa_io_us = 1.0,
    .config_access_us = {0.2, 1.5},
};

double WireFramesPerSecond(double wire_bytes) {
  return 100e6 / ((wire_bytes + 20) * 8);
}

double Microseconds(const Cost& cost, double entries, const Cpu& cpu, double config_access_us) {
  double calls = double(cost.pci_bios_calls);
  double cycles = double(cost.instructions) * cpu.cycles_per_instruction +
                  double(cost.rep_iterations) * cpu.cycles_per_rep_iteration +
                  (entries + calls) * (cpu.int_cycles + cpu.iret_cycles) +
                  calls * kPlatform.pci_bios_instructions * cpu.cycles_per_instruction +
                  double(cost.io) * cpu.io_cycles;
  return cycles / cpu.mhz + calls * config_access_us + double(cost.io) * kPlatform.isa_io_us;
}

double FrameMicroseconds(const Figures& f, Direction direction, unsigned burst, double wire_bytes,
                         const Cpu& cpu, double config_access_us) {
  auto at = [&](size_t size) {
    if (direction == Direction::Send)
      return Microseconds(f.send.at(size).steady, 1, cpu, config_access_us);
    size_t b = size_t(std::find(std::begin(kBursts), std::end(kBursts), burst) - std::begin(kBursts));
    if (b == std::size(kBursts))
      throw std::invalid_argument("no measurement for that burst");
    return Microseconds(f.receive.at(size).burst[b], 1, cpu, config_access_us) / burst;
  };
  // Frames on the wire carry the 4-byte FCS, which the driver never copies.
  double bytes = wire_bytes - 4;
  double small = at(0), large = at(1);
  return small + (large - small) * (bytes - kFrameSizes[0]) / (kFrameSizes[1] - kFrameSizes[0]);
}

}  // namespace q7bench
