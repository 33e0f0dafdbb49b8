// vpc: runs DOS programs in the virtual PC, with a Q7 controller on a wire to a built-in peer.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "vpc/devices/q7_controller.h"
#include "vpc/devices/wire.h"
#include "vpc/machine/machine.h"

namespace {

constexpr char kUsage[] =
    "usage: vpc run [options] -- PROGRAM ARGS... [';' PROGRAM ARGS...]\n"
    "  Runs DOS command lines one after another in one virtual PC (resident programs stay),\n"
    "  printing what each puts on the screen and its exit code.\n"
    "options:\n"
    "  --path DIR        look for programs in DIR (may be repeated; default: the build's\n"
    "                    driver/ and tools/ folders)\n"
    "  --pcap FILE       write every frame on the wire to FILE (libpcap)\n"
    "  --trace-regs      print every controller register access to standard error\n"
    "  --screen          print the 80x25 screen at the end\n"
    "  --vds MODE        Virtual DMA Services: absent (default), present, refuse\n"
    "  --irq N           the controller's interrupt line (default 11)\n"
    "  --no-nic          no controller on the PCI bus\n"
    "  --key TEXT        type TEXT on the keyboard before the first program runs\n"
    "  --stats           after each program: guest instructions, virtual and host time\n";

struct Options {
  std::vector<std::string> path;
  std::string pcap;
  bool trace_regs = false;
  bool screen = false;
  bool stats = false;
  bool nic = true;
  int irq = 11;
  vpc::VdsMode vds = vpc::VdsMode::Absent;
  std::string keys;
  std::vector<std::string> command_lines;
};

std::vector<std::string> DefaultPath() {
  // The build's output folders, found from where this executable lives (build/vpc/cli/vpc).
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::vector<std::string> path;
  if (!ec) {
    std::filesystem::path build = self.parent_path().parent_path().parent_path();
    for (const char* folder : {"driver", "tools"})
      if (std::filesystem::is_directory(build / folder)) path.push_back((build / folder).string());
  }
  if (path.empty()) path = {VPC_BUILD_DIR "/driver", VPC_BUILD_DIR "/tools"};
  return path;
}

bool Parse(int argc, char** argv, Options* o) {
  int i = 2;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; i++) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vpc: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "--path") {
      const char* v = value("--path");
      if (!v) return false;
      o->path.push_back(v);
    } else if (a == "--pcap") {
      const char* v = value("--pcap");
      if (!v) return false;
      o->pcap = v;
    } else if (a == "--trace-regs") {
      o->trace_regs = true;
    } else if (a == "--screen") {
      o->screen = true;
    } else if (a == "--stats") {
      o->stats = true;
    } else if (a == "--no-nic") {
      o->nic = false;
    } else if (a == "--irq") {
      const char* v = value("--irq");
      if (!v) return false;
      o->irq = std::atoi(v);
      if (o->irq < 0 || o->irq > 15) {
        std::fprintf(stderr, "vpc: --irq takes 0 to 15\n");
        return false;
      }
    } else if (a == "--vds") {
      const char* v = value("--vds");
      if (!v) return false;
      std::string mode = v;
      if (mode == "absent") o->vds = vpc::VdsMode::Absent;
      else if (mode == "present") o->vds = vpc::VdsMode::Present;
      else if (mode == "refuse") o->vds = vpc::VdsMode::RefuseLock;
      else {
        std::fprintf(stderr, "vpc: --vds takes absent, present or refuse\n");
        return false;
      }
    } else if (a == "--key") {
      const char* v = value("--key");
      if (!v) return false;
      o->keys += v;
    } else {
      std::fprintf(stderr, "vpc: unknown option %s\n", a.c_str());
      return false;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "vpc: no program given (put it after --)\n");
    return false;
  }
  // The rest, split at ';' words (or words ending in ';').
  std::string line;
  for (i++; i < argc; i++) {
    std::string word = argv[i];
    bool ends = !word.empty() && word.back() == ';';
    if (ends) word.pop_back();
    if (!word.empty()) line += (line.empty() ? "" : " ") + word;
    if (ends) {
      if (!line.empty()) o->command_lines.push_back(line);
      line.clear();
    }
  }
  if (!line.empty()) o->command_lines.push_back(line);
  if (o->command_lines.empty()) {
    std::fprintf(stderr, "vpc: no program given\n");
    return false;
  }
  if (o->path.empty()) o->path = DefaultPath();
  return true;
}

// The screen text with DOS line ends made Unix ones.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out.push_back(c);
  return out;
}

int Run(const Options& o) {
  vpc::MachineConfig config;
  config.program_path = o.path;
  config.vds = o.vds;
  config.guard_allows_caller_memory = true;  // buffers that programs hand the driver are theirs
  vpc::Machine machine(config);
  vpc::Wire wire(&machine.clock());
  vpc::Peer peer(wire);
  vpc::PcapWriter pcap;
  if (!o.pcap.empty()) {
    if (!pcap.open(o.pcap)) {
      std::fprintf(stderr, "vpc: cannot write %s: %s\n", o.pcap.c_str(), std::strerror(errno));
      return 2;
    }
    pcap.attach(wire);
  }
  if (o.nic) {
    vpc::Q7Config q7;
    q7.interrupt_line = uint8_t(o.irq);
    auto& nic = machine.emplace_device<vpc::Q7Controller>({1, 1, 0}, o.irq, q7);
    nic.set_access_log(false);
    nic.connect(wire);
    if (o.trace_regs) nic.set_trace(&std::cerr);
  }
  machine.type(o.keys);

  int last = 0;
  for (const std::string& line : o.command_lines) {
    vpc::VirtualTime start = machine.now();
    auto host_start = std::chrono::steady_clock::now();
    vpc::ProgramResult r = machine.run(line);
    double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();
    std::fputs(Printable(r.output).c_str(), stdout);
    if (!r.output.empty() && r.output.back() != '\n') std::fputc('\n', stdout);
    if (r.exit_code < 0)
      std::printf("[%s: did not end]\n", line.c_str());
    else
      std::printf("[%s: exit code %d%s]\n", line.c_str(), r.exit_code, r.resident ? ", resident" : "");
    if (o.stats) {
      uint64_t executed = r.counts.instructions + r.counts.rep_iterations;
      std::printf("[%llu instructions, %llu REP iterations, %llu PCI BIOS calls; %.6f s virtual, %.3f s host, %.1f M instructions/s]\n",
                  (unsigned long long)r.counts.instructions, (unsigned long long)r.counts.rep_iterations,
                  (unsigned long long)r.counts.pci_bios_calls, double(machine.now() - start) / vpc::kSecond, host,
                  host > 0 ? executed / host / 1e6 : 0.0);
    }
    std::fflush(stdout);
    last = r.exit_code < 0 ? 125 : r.exit_code;
  }
  if (o.screen) {
    std::printf("+%s+\n", std::string(vpc::Console::kColumns, '-').c_str());
    for (const std::string& row : machine.console().rows())
      std::printf("|%-*s|\n", vpc::Console::kColumns, row.c_str());
    std::printf("+%s+\n", std::string(vpc::Console::kColumns, '-').c_str());
  }
  if (!machine.reports().empty()) std::fprintf(stderr, "vpc: the machine reports:\n%s", machine.reports_text().c_str());
  pcap.close();
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  if (std::strcmp(argv[1], "run") != 0) {
    std::fprintf(stderr, "vpc: unknown command %s\n%s", argv[1], kUsage);
    return 2;
  }
  Options options;
  if (!Parse(argc, argv, &options)) return 2;
  try {
    return Run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vpc: %s\n", e.what());
    return 2;
  }
}
