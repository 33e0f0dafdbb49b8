// What the end-to-end tests share: running vpc as a user does, and reading a capture with tshark.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

struct Run {
  int exit_code = -1;
  std::string output;  // standard output and error, as they came
};

// Runs a shell command line and collects what it writes (to standard error too, unless told not to).
inline Run Shell(const std::string& command, bool with_errors = true) {
  Run run;
  std::FILE* pipe = popen((command + (with_errors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
  int status = pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline Run Vpc(const std::string& arguments) { return Shell(std::string(VPC_EXECUTABLE) + " " + arguments); }

inline bool HaveTshark() { return Shell("command -v tshark").exit_code == 0; }

// What tshark finds wrong with the capture at PATH, one line per fault: every frame must be
// Ethernet carrying ARP (for IPv4 over Ethernet) or IPv4 carrying ICMP, with good checksums,
// nothing malformed and no expert note of warning level or above (which includes an echo
// request that no reply answers). *FRAMES is set to the number of frames.
inline std::vector<std::string> CaptureProblems(const std::string& path, size_t* frames) {
  constexpr long kExpertWarning = 0x600000;
  Run tshark = Shell("tshark -2 -r '" + path + "' -o ip.check_checksum:TRUE -T fields -E separator='|' "
                     "-E occurrence=a -E aggregator=';' -e frame.number -e frame.protocols -e _ws.malformed "
                     "-e _ws.expert.severity -e _ws.expert.message -e ip.checksum.status -e icmp.checksum.status "
                     "-e arp.hw.type -e arp.proto.type -e arp.hw.size -e arp.proto.size",
                     false);  // tshark warns on standard error when it runs as root
  std::vector<std::string> problems;
  if (tshark.exit_code != 0) return {"tshark failed: " + tshark.output};
  *frames = 0;
  std::istringstream lines(tshark.output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '|');) f.push_back(field);
    f.resize(11);
    ++*frames;
    const std::string frame = "frame " + f[0] + ": ";
    const std::string& protocols = f[1];
    bool arp = protocols == "eth:ethertype:arp";
    bool icmp = protocols == "eth:ethertype:ip:icmp" || protocols == "eth:ethertype:ip:icmp:data";
    if (!arp && !icmp) problems.push_back(frame + "protocols " + protocols);
    if (!f[2].empty()) problems.push_back(frame + "malformed: " + f[2]);
    std::istringstream severities(f[3]), messages(f[4]);
    for (std::string severity, message; std::getline(severities, severity, ';');) {
      std::getline(messages, message, ';');
      if (std::strtol(severity.c_str(), nullptr, 0) >= kExpertWarning) problems.push_back(frame + message);
    }
    if (icmp && (f[5] != "1" || f[6] != "1")) problems.push_back(frame + "IPv4 or ICMP checksum not good");
    if (arp && (f[7] != "1" || f[8] != "0x0800" || f[9] != "6" || f[10] != "4"))
      problems.push_back(frame + "ARP not for IPv4 over Ethernet");
  }
  return problems;
}

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace e2e
