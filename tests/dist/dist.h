// What the release tests share: the files of build/dist and what is inside them.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

namespace dist {

// The files of the zip and of the floppy, in the order unzip and mdir list them.
inline const std::vector<std::string> kFiles = {"Q7.COM", "PKTSTAT.COM", "PKTPING.COM", "Q7.TXT"};

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A member of the zip as stored (unzip -p converts nothing without -a).
inline std::string FromZip(const std::string& name) {
  return e2e::Shell("unzip -p '" Q7_DIST_ZIP "' '" + name + "'", false).output;
}

// Q7.TXT of the zip with DOS line ends made LF ones.
inline std::string Manual() {
  std::string text;
  for (char c : FromZip("Q7.TXT"))
    if (c != '\r') text.push_back(c);
  return text;
}

}  // namespace dist
