// The subcommands of vpc, each given the whole command line (argv[1] is its name).
#pragma once

namespace vpc::cli {

int RunCommand(int argc, char** argv);
int DemoCommand(int argc, char** argv);
int BenchCommand(int argc, char** argv);  // vpc/cli/bench.cc

}  // namespace vpc::cli
