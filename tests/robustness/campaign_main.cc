// robustness_campaign: a long fuzzing campaign against q7.com in the virtual PC, from the command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "campaign.h"

namespace {

constexpr char kUsage[] =
    "usage: robustness_campaign [--seed N] [--calls N] [--frames N] [--driver PATH] [--max-failures N]\n"
    "                           [--no-foreign-stacks] [--quiet]\n"
    "  Installs q7.com again and again in fresh virtual PCs, makes N random packet-interface\n"
    "  calls and injects N random frames spread over them, and checks every answer and every\n"
    "  frame against a reference model and the machine's guards. PATH is a q7.com (its q7.map\n"
    "  beside it) or the folder that holds them, by default this build's; --no-foreign-stacks\n"
    "  leaves out the callers that call back from stacks of their own. Prints the figures;\n"
    "  exits 1 when anything was found.\n";

bool Number(const char* text, uint64_t* value) {
  char* end = nullptr;
  *value = std::strtoull(text, &end, 0);
  return end && *end == 0 && end != text;
}

}  // namespace

int main(int argc, char** argv) {
  robustness::CampaignOptions options;
  options.driver = Q7_DRIVER_DIR;
  bool quiet = false;
  uint64_t max_failures = options.max_failures;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    uint64_t* target = a == "--seed"           ? &options.seed
                       : a == "--calls"        ? &options.calls
                       : a == "--frames"       ? &options.frames
                       : a == "--max-failures" ? &max_failures
                                               : nullptr;
    if (target && i + 1 < argc && Number(argv[i + 1], target)) {
      ++i;
    } else if (a == "--driver" && i + 1 < argc) {
      options.driver = argv[++i];
    } else if (a == "--no-foreign-stacks") {
      options.foreign_stacks = false;
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  options.max_failures = max_failures ? size_t(max_failures) : 1;
  if (!quiet) options.progress = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  robustness::Figures figures = robustness::RunCampaign(options);
  std::fputs(robustness::FormatFigures(figures).c_str(), stdout);
  return figures.failures.empty() ? 0 : 1;
}
