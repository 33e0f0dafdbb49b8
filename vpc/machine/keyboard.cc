// Keys as a US keyboard makes them: the scan code and character pair that INT 16h returns for each.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "vpc/machine/machine.h"

namespace vpc {

namespace {

// Scan codes of the printable characters from 0x20 to 0x7E, shifted or not.
constexpr uint8_t kPrintableScan[95] = {
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28,  //   ! " # $ % & '
    0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35,  // ( ) * + , - . /
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // 0 1 2 3 4 5 6 7
    0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35,  // 8 9 : ; < = > ?
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22,  // @ A B C D E F G
    0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // H I J K L M N O
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11,  // P Q R S T U V W
    0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C,  // X Y Z [ \ ] ^ _
    0x29, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22,  // ` a b c d e f g
    0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // h i j k l m n o
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11,  // p q r s t u v w
    0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x29,        // x y z { | } ~
};

struct NamedKey {
  const char* name;
  uint16_t key;
};

constexpr NamedKey kNamedKeys[] = {
    {"Esc", 0x011B},   {"Enter", 0x1C0D}, {"Tab", 0x0F09},   {"Backspace", 0x0E08},
    {"F1", 0x3B00},    {"F2", 0x3C00},    {"F3", 0x3D00},    {"F4", 0x3E00},
    {"F5", 0x3F00},    {"F6", 0x4000},    {"F7", 0x4100},    {"F8", 0x4200},
    {"F9", 0x4300},    {"F10", 0x4400},   {"F11", 0x8500},   {"F12", 0x8600},
    {"Up", 0x4800},    {"Down", 0x5000},  {"Left", 0x4B00},  {"Right", 0x4D00},
    {"Home", 0x4700},  {"End", 0x4F00},   {"PgUp", 0x4900},  {"PgDn", 0x5100},
    {"Ins", 0x5200},   {"Del", 0x5300},   {"Ctrl-Break", 0x0000},
};

bool SameName(std::string_view a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

uint16_t KeyFor(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u <= 0x7E) return uint16_t(kPrintableScan[u - 0x20] << 8 | u);
  switch (u) {
    case '\r': case '\n': return 0x1C0D;
    case '\t': return 0x0F09;
    case '\b': return 0x0E08;
    case 0x1B: return 0x011B;
    default: break;
  }
  if (u >= 0x01 && u <= 0x1A) return uint16_t(kPrintableScan['a' + u - 1 - 0x20] << 8 | u);  // Ctrl and a letter
  return 0;
}

std::optional<std::vector<uint16_t>> ParseKeys(std::string_view text, std::string* error) {
  std::vector<uint16_t> keys;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '{') {
      keys.push_back(KeyFor('{'));
      i++;
      continue;
    }
    if (text[i] == '{') {
      size_t end = text.find('}', i);
      if (end == std::string_view::npos) {
        *error = "no '}' after '{' in the keys";
        return std::nullopt;
      }
      std::string_view name = text.substr(i + 1, end - i - 1);
      bool found = false;
      for (const NamedKey& k : kNamedKeys)
        if (SameName(name, k.name)) {
          keys.push_back(k.key);
          found = true;
        }
      if (!found && name.size() == 6 && SameName(name.substr(0, 5), "Ctrl-") && std::isalpha(static_cast<unsigned char>(name[5]))) {
        keys.push_back(KeyFor(char(std::tolower(static_cast<unsigned char>(name[5])) - 'a' + 1)));
        found = true;
      }
      if (!found) {
        *error = "no key is called {" + std::string(name) + "}";
        return std::nullopt;
      }
      i = end;
      continue;
    }
    uint16_t key = KeyFor(text[i]);
    if (key == 0) {
      char code[8];
      std::snprintf(code, sizeof code, "%02Xh", static_cast<unsigned char>(text[i]));
      *error = std::string("no key makes the character ") + code;
      return std::nullopt;
    }
    keys.push_back(key);
  }
  return keys;
}

}  // namespace vpc
