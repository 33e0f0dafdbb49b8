// vpc run: DOS command lines one after another in one virtual PC, with what each shows and its exit code.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vpc/cli/commands.h"
#include "vpc/cli/session.h"

namespace vpc::cli {

namespace {

// Splits the words after -- into DOS command lines and runs them in turn on the machine of a
// single Session, so what one program leaves behind is there for the next. Parse fills RunOptions,
// handing shared options to the session code, and RunCommand builds the machine and loops over the
// lines. Program output and exit codes go to standard output, what the machine noticed to standard
// error. The result is the last program's exit code, 125 if that program did not end, or 2 when
// the options or the setup fail.
constexpr char kUsage[] =
    "usage: vpc run [options] -- PROGRAM ARGS... [';' PROGRAM ARGS...]\n"
    "  Runs DOS command lines one after another in one virtual PC (resident programs stay),\n"
    "  printing what each puts on the screen and its exit code, and after it whatever the\n"
    "  machine noticed (a function it lacks, a write outside the program, ...).\n"
    "  As in COMMAND.COM, a line may redirect standard input and output (<FILE, >FILE,\n"
    "  >>FILE; quote them for the shell), and 'set NAME=VALUE' sets a variable for the\n"
    "  programs after it ('set' alone lists them).\n"
    "options:\n"
    "  --screen          print the 80x25 screen at the end\n"
    "  --stats           after each program: guest instructions, virtual and host time\n";

struct RunOptions {
  SessionOptions session;
  bool screen = false;
  bool stats = false;
  std::vector<std::string> command_lines;
};

bool Parse(int argc, char** argv, RunOptions* o) {
  int i = 2;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; i++) {
    // Moves i onto the option's value when there is one, so the loop's own i++ then steps past
    // both words.
    int taken = ParseSessionOption(argc, argv, &i, &o->session);
    if (taken < 0) return false;
    if (taken) continue;
    std::string a = argv[i];
    if (a == "--screen") {
      o->screen = true;
    } else if (a == "--stats") {
      o->stats = true;
    } else {
      std::fprintf(stderr, "vpc: unknown option %s\n%s%s", a.c_str(), kUsage, kSessionUsage);
      return false;
    }
  }
  // The loop stops on the -- itself; running off the end means there was none.
  if (i >= argc) {
    std::fprintf(stderr, "vpc: no program given (put it after --)\n");
    return false;
  }
  // The rest, split at ';' words (or words ending in ';').
  std::string line;
  // The words A, "1;" and B give the lines "A 1" and "B". A lone ';' becomes an empty word that
  // only ends the line, and empty lines are dropped, so ";;" adds nothing.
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
  // The last line needs no ';' after it.
  if (!line.empty()) o->command_lines.push_back(line);
  if (o->command_lines.empty()) {
    std::fprintf(stderr, "vpc: no program given\n");
    return false;
  }
  // Has to wait until the options are all read, since some defaults depend on others.
  return FinishSessionOptions(&o->session);
}

// The screen text with DOS line ends made Unix ones.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out.push_back(c);
  return out;
}

}  // namespace

int RunCommand(int argc, char** argv) {
  if (AsksForHelp(argc, argv, kUsage)) return 0;
  RunOptions o;
  if (!Parse(argc, argv, &o)) return 2;
  Session session(o.session);
  if (!session.ok()) {
    std::fprintf(stderr, "vpc: %s\n", session.error().c_str());
    return 2;
  }
  Machine& machine = session.machine();
  int last = 0;
  // Counts the reports already printed and lives outside the loop, so a report isn't repeated
  // after later programs.
  size_t reported = 0;
  for (const std::string& line : o.command_lines) {
    VirtualTime start = machine.now();
    auto host_start = std::chrono::steady_clock::now();
    ProgramResult r = machine.run(line);
    double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();
    std::string output = Printable(r.output);  // whole: NUL bytes are output too
    std::fwrite(output.data(), 1, output.size(), stdout);
    if (!output.empty() && output.back() != '\n') std::fputc('\n', stdout);
    // A builtin has no exit code to show: last keeps the code of the program before it, and new
    // reports wait for the next program.
    if (r.builtin)
      continue;
    if (r.exit_code < 0)
      std::printf("[%s: did not end]\n", line.c_str());
    else
      std::printf("[%s: exit code %d%s]\n", line.c_str(), r.exit_code, r.resident ? ", resident" : "");
    if (o.stats) {
      // A REP iteration counts as an instruction in the rate: 3 million instructions and 1 million
      // iterations in 0.5 s of host time show as 8.0 M/s.
      uint64_t executed = r.counts.instructions + r.counts.rep_iterations;
      std::printf("[%llu instructions, %llu REP iterations, %llu PCI BIOS calls; %.6f s virtual, %.3f s host, %.1f M instructions/s]\n",
                  (unsigned long long)r.counts.instructions, (unsigned long long)r.counts.rep_iterations,
                  (unsigned long long)r.counts.pci_bios_calls, double(machine.now() - start) / kSecond, host,
                  host > 0 ? executed / host / 1e6 : 0.0);
    }
    // Flushed before standard error is written, so that on a shared terminal the reports follow
    // the output they belong to.
    std::fflush(stdout);
    // What the machine noticed, right after the program that made it notice.
    for (; reported < machine.reports().size(); reported++) {
      const Report& report = machine.reports()[reported];
      std::fprintf(stderr, "vpc: %s: %s\n", ReportKindName(report.kind), report.text.c_str());
    }
    std::fflush(stderr);
    last = r.exit_code < 0 ? 125 : r.exit_code;
  }
  if (o.screen) {
    PrintScreenTop(stdout);
    for (const std::string& row : machine.console().rows()) PrintScreenRow(stdout, row);
    PrintScreenBottom(stdout);
  }
  return last;
}

}  // namespace vpc::cli
