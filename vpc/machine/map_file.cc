// Symbol addresses from a GNU ld map file.
#include "vpc/machine/map_file.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vpc {

MapFile MapFile::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return MapFile();
  std::stringstream text;
  text << in.rdbuf();
  return parse(text.str());
}

// A symbol line is blanks, an address, blanks and the name (or "name = expression"); section
// and input lines start with a name instead.
MapFile MapFile::parse(const std::string& text) {
  MapFile map;
  map.valid_ = true;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t p = line.find_first_not_of(" \t");
    if (p == std::string::npos || p == 0 || line.compare(p, 2, "0x") != 0) continue;
    size_t end = line.find_first_of(" \t", p);
    if (end == std::string::npos) continue;
    uint32_t address = uint32_t(std::stoull(line.substr(p + 2, end - p - 2), nullptr, 16));
    size_t name_start = line.find_first_not_of(" \t", end);
    if (name_start == std::string::npos) continue;
    std::string name = line.substr(name_start);
    if (size_t eq = name.find(" = "); eq != std::string::npos) name.resize(eq);
    if (size_t eq = name.find('='); eq != std::string::npos) name.resize(eq);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\r')) name.pop_back();
    if (name.empty() || name[0] == '*' || name[0] == '(' || name == "." || name[0] == '0') continue;
    if (name.find(' ') != std::string::npos && name.find('(') == std::string::npos) continue;
    map.symbols_[name] = address;
    // A demangled function name is also found without its parameter list.
    if (size_t paren = name.find('('); paren != std::string::npos && paren > 0)
      map.symbols_.emplace(name.substr(0, paren), address);
  }
  return map;
}

std::optional<uint32_t> MapFile::find(const std::string& symbol) const {
  auto it = symbols_.find(symbol);
  if (it == symbols_.end()) return std::nullopt;
  return it->second;
}

uint32_t MapFile::at(const std::string& symbol) const {
  auto it = symbols_.find(symbol);
  if (it == symbols_.end()) throw std::out_of_range("symbol not in map file: " + symbol);
  return it->second;
}

}  // namespace vpc
