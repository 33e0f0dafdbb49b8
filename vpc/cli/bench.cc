// vpc bench: runs the benchmark of q7.com and prints its table, with the figures as JSON and
// the modelled load as a plot when asked.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>

#include "bench/bench.h"
#include "vpc/cli/commands.h"
#include "vpc/cli/session.h"

namespace {

// Turns the command line into MeasureOptions, takes one set of measurements, and derives the
// table, the JSON and the plot from that same Figures object, so the three agree. The command
// returns 2 when the arguments are bad or q7.com is absent, and 1 when measuring or writing an
// output fails.
constexpr char kUsage[] =
    "usage: vpc bench [options]\n"
    "  Runs the real q7.com in the virtual PC with the Q7 controller and prints the driver's\n"
    "  instructions per call, per frame and per interrupt, its memory and stack, and a cycle\n"
    "  model of three processors built on them.\n"
    "options:\n"
    "  --json FILE     also write the figures as JSON (schema \"q7-bench/1\")\n"
    "  --plot FILE     write the modelled processor load against frame size (PNG, gnuplot)\n"
    "  --driver DIR    the folder of q7.com, q7.map and q7.elf (default: the build's driver/)\n"
    "  --profile       instructions per routine of every scenario, after the table\n";

}  // namespace

namespace vpc::cli {

int BenchCommand(int argc, char** argv) {
  q7bench::MeasureOptions options;
  std::string json, plot;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Steps i onto the option's value, or returns nullptr at the end of the line. The && below
    // calls it only after a name has matched, so an unknown option never swallows the next
    // argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--profile") {
      options.profile = true;
    } else if ((a == "--json" || a == "--plot" || a == "--driver") && (v = value())) {
      (a == "--json" ? json : a == "--plot" ? plot : options.driver_dir) = v;
    } else {
      // Reached by unknown options and by known ones that came last without a value; the name is
      // tested again to choose the wording.
      std::fprintf(stderr, "vpc bench: %s %s\n%s", a.c_str(),
                   a == "--json" || a == "--plot" || a == "--driver" ? "needs a value" : "is not an option", kUsage);
      return 2;
    }
  }
  if (options.driver_dir.empty())
    options.driver_dir = (std::filesystem::path(BuildDirectory()) / "driver").string();
  // Only q7.com is looked for here, before any measuring starts.
  if (!std::filesystem::exists(std::filesystem::path(options.driver_dir) / "q7.com")) {
    std::fprintf(stderr, "vpc bench: q7.com not found (build it, or give --driver DIR)\n");
    return 2;
  }

  q7bench::Figures figures;
  try {
    figures = q7bench::Measure(options);
  } catch (const std::exception& e) {
    // Caught here so that a failed measurement gives 1; main would turn the exception into 2.
    std::fprintf(stderr, "vpc bench: %s\n", e.what());
    return 1;
  }
  std::fputs(q7bench::Table(figures).c_str(), stdout);
  int status = 0;
  // A failure here only sets status, so a requested plot is still attempted.
  if (!json.empty()) {
    std::ofstream out(json);
    out << q7bench::Json(figures);
    if (!out) {
      std::fprintf(stderr, "vpc bench: cannot write %s\n", json.c_str());
      status = 1;
    } else {
      std::printf("\nfigures written to %s\n", json.c_str());
    }
  }
  if (!plot.empty()) {
    std::string error;
    if (!q7bench::Plot(figures, plot, &error)) {
      std::fprintf(stderr, "vpc bench: %s\n", error.c_str());
      status = 1;
    } else {
      std::printf("plot written to %s\n", plot.c_str());
    }
  }
  return status;
}

}  // namespace vpc::cli
