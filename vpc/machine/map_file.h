// Symbol addresses of a program from the map file that GNU ld wrote for it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vpc {

class MapFile {
 public:
  // Reads PATH; a missing or unreadable file gives an empty map (valid() false).
  static MapFile load(const std::string& path);
  bool valid() const { return valid_; }
  // The symbol's address as the linker placed it (for a .com: the offset in its segment).
  std::optional<uint32_t> find(const std::string& symbol) const;
  // As find(), but a missing symbol throws std::out_of_range naming it.
  uint32_t at(const std::string& symbol) const;
  const std::map<std::string, uint32_t>& symbols() const { return symbols_; }
  // Parses the text of a map file (for tests).
  static MapFile parse(const std::string& text);

 private:
  bool valid_ = false;
  std::map<std::string, uint32_t> symbols_;
};

}  // namespace vpc
