// vpc: the virtual PC's command line; runs DOS programs on a Q7 controller and a wire, and the demo.
#include <cstdio>
#include <cstring>
#include <exception>

#include "vpc/cli/commands.h"

namespace {

// Picks a subcommand by the first argument and returns its result as the exit code. The whole
// command line is handed on, which is why the subcommands start reading options at index 2.
constexpr char kUsage[] =
    "usage: vpc COMMAND [options] ...\n"
    "  vpc demo [options]            q7 installs, pktstat and pktping use it, q7 -u removes it\n"
    "  vpc run [options] -- LINES    runs DOS command lines separated by ';'\n"
    "  vpc bench [options]           q7's instructions per frame, memory, stack, modelled load\n"
    "  vpc COMMAND --help            the options of COMMAND\n";

struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
};

// A new subcommand needs an entry here and a line in kUsage.
constexpr Command kCommands[] = {
    {"demo", vpc::cli::DemoCommand},
    {"run", vpc::cli::RunCommand},
    {"bench", vpc::cli::BenchCommand},
};

}  // namespace

int main(int argc, char** argv) {
  // The count is tested first, because argv[1] is null without arguments. Requested help goes to
  // stdout with 0, a missing command to stderr with 2.
  if (argc < 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  for (const Command& command : kCommands) {
    if (std::strcmp(argv[1], command.name) != 0) continue;
    try {
      return command.run(argc, argv);
    } catch (const std::exception& e) {
      // Last resort for exceptions a subcommand lets through.
      std::fprintf(stderr, "vpc: %s\n", e.what());
      return 2;
    }
  }
  std::fprintf(stderr, "vpc: unknown command %s\n%s", argv[1], kUsage);
  return 2;
}
