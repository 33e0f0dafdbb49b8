// The manual of the release against the driver it ships with: every message the driver can
// print is in it, its example screens are what the programs show, and its figures are the
// build's own.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/dist/dist.h"
#include "vpc/devices/ethernet.h"
#include "vpc/devices/q7_controller.h"
#include "vpc/devices/wire.h"
#include "vpc/machine/machine.h"

namespace {

using dist::Lines;
using dist::Manual;
using dist::ReadFile;

// ---- Messages, from the objects q7.com is linked from ----

bool IsText(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || c == '\r' || c == '\n' || c == '\t'; }

void SplitAtNul(std::string_view data, std::vector<std::string>* texts) {
  size_t start = 0;
  for (size_t i = 0; i < data.size(); i++)
    if (data[i] == '\0') {
      if (i > start) texts->emplace_back(data.substr(start, i - start));
      start = i + 1;
    }
}

// The texts of one relocatable object: string literals (the compiler's string sections), arrays
// that hold nothing but NUL-terminated text, and DOS "$"-terminated lines inside code.
std::vector<std::string> TextsOf(const std::string& path) {
  std::string file = ReadFile(path);
  std::vector<std::string> texts;
  Elf32_Ehdr header;
  EXPECT_GE(file.size(), sizeof header) << path;
  if (file.size() < sizeof header) return texts;
  std::memcpy(&header, file.data(), sizeof header);
  EXPECT_TRUE(std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS32) << path;
  for (unsigned i = 0; i < header.e_shnum; i++) {
    Elf32_Shdr section;
    size_t at = header.e_shoff + size_t(i) * header.e_shentsize;
    if (at + sizeof section > file.size()) break;
    std::memcpy(&section, file.data() + at, sizeof section);
    if (section.sh_type != SHT_PROGBITS || !(section.sh_flags & SHF_ALLOC) ||
        section.sh_offset + section.sh_size > file.size())
      continue;
    std::string_view data(file.data() + section.sh_offset, section.sh_size);
    if (section.sh_flags & SHF_EXECINSTR) {
      for (size_t end = data.find('$'); end != std::string_view::npos; end = data.find('$', end + 1)) {
        size_t start = end;
        while (start > 0 && IsText(data[start - 1])) start--;
        // The bytes of the code before the text may read as characters too.
        while (start < end && !std::isalnum(static_cast<unsigned char>(data[start])) && data[start] != '\r' &&
               data[start] != '\n')
          start++;
        if (end - start >= 8 && data.substr(end - 2, 2) == "\r\n")
          texts.emplace_back(data.substr(start, end - start));
      }
    } else if (section.sh_flags & SHF_STRINGS) {
      SplitAtNul(data, &texts);
    } else if (!data.empty() && data.back() == '\0' &&
               std::all_of(data.begin(), data.end(), [](char c) { return c == '\0' || IsText(c); })) {
      SplitAtNul(data, &texts);
    }
  }
  return texts;
}

// A message has a word in it and is a line or a phrase, which leaves out digit tables and
// lone conversions such as "%s".
bool IsMessage(const std::string& text) {
  static const std::regex word("[A-Za-z]{3}");
  return std::regex_search(text, word) && text.find_first_of(" \n") != std::string::npos;
}

// Everything q7.com can print: the texts of the objects it is linked from (the resident ones
// listed for the linker, and the transient part as one object). The console's debugging aids
// are left out: no path of the driver calls them.
std::vector<std::string> DriverMessages() {
  std::vector<std::string> objects;
  std::istringstream list(ReadFile(Q7_DRIVER_DIR "/q7.resident.rsp"));
  for (std::string line; std::getline(list, line);) {
    while (!line.empty() && (line.back() == ',' || line.back() == ' ')) line.pop_back();
    if (!line.empty() && line.find("console/console.cpp.o") == std::string::npos) objects.push_back(line);
  }
  objects.push_back(Q7_DRIVER_DIR "/q7_transient.o");
  std::set<std::string> messages;
  for (const std::string& object : objects)
    for (const std::string& text : TextsOf(object))
      if (IsMessage(text)) messages.insert(text);
  return {messages.begin(), messages.end()};
}

// A line of a message as a pattern over the manual with its white space made single blanks:
// printf's conversions and the driver's own "?" fields stand for a value of any form.
std::string PatternOf(const std::string& line) {
  std::string pattern;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
      pattern += '%';
      i++;
    } else if (c == '%') {
      while (i + 1 < line.size() && std::strchr("-+ #0123456789l", line[i + 1])) i++;
      i++;
      pattern += "\\S+";
    } else if (c == '?') {
      while (i + 1 < line.size() && line[i + 1] == '?') i++;
      pattern += "\\S+";
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      while (i + 1 < line.size() && std::isspace(static_cast<unsigned char>(line[i + 1]))) i++;
      pattern += ' ';
    } else {
      if (std::strchr("\\^$.|?*+()[]{}", c)) pattern += '\\';
      pattern += c;
    }
  }
  return pattern;
}

std::string SingleBlanks(const std::string& text) {
  std::string out;
  for (char c : text) {
    bool blank = std::isspace(static_cast<unsigned char>(c));
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

std::string Trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \r\n\t"), end = text.find_last_not_of(" \r\n\t");
  return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

TEST(DistManual, ShowsEveryMessageTheDriverCanPrint) {
  std::vector<std::string> messages = DriverMessages();
  // The extraction itself: the start-up's printf texts and the bring-up's BIOS texts are found.
  auto found = [&](const std::string& part) {
    return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return e2e::Contains(m, part); });
  };
  ASSERT_TRUE(found("usage: %s")) << "no transient texts found";
  ASSERT_TRUE(found("Checking link status.")) << "no resident texts found";

  std::string manual = SingleBlanks(Manual());
  std::vector<std::string> missing;
  for (const std::string& message : messages)
    for (const std::string& raw : Lines(message)) {
      std::string line = Trimmed(raw);
      if (!IsMessage(line + "\n")) continue;
      if (!std::regex_search(manual, std::regex(PatternOf(line)))) missing.push_back(line);
    }
  std::string list;
  for (const std::string& line : missing) list += "  " + line + "\n";
  EXPECT_TRUE(missing.empty()) << "q7.com can print these, Q7.TXT does not show them:\n" << list;
}

// ---- Example screens ----

constexpr size_t kExampleIndent = 2;
constexpr size_t kExampleWidth = 79 - kExampleIndent;
const char kPrompt[] = "C:\\>";

struct Example {
  size_t source_line = 0;            // of the "%% example" line
  std::set<std::string> machine;     // no-pci-bios, no-nic, no-cable, int-60-taken
  int exit_code = 0;                 // of the last command
  std::vector<std::string> screen;   // as Q7.TXT shows it, without the indent
};

// The examples of the manual's source, with their screens taken from Q7.TXT: the source's
// lines are Q7.TXT's in the same order, less the "%%" lines and with the figures filled in.
std::vector<Example> Examples() {
  std::vector<std::string> source = Lines(ReadFile(Q7_MANUAL_SOURCE));
  std::vector<std::string> manual = Lines(Manual());
  std::vector<Example> examples;
  Example* open = nullptr;
  size_t rendered = 0;
  for (size_t i = 0; i < source.size(); i++) {
    const std::string& line = source[i];
    if (line.rfind("%%", 0) != 0) {
      if (open) {
        const std::string& shown = rendered < manual.size() ? manual[rendered] : "";
        EXPECT_TRUE(shown.empty() || shown.rfind(std::string(kExampleIndent, ' '), 0) == 0)
            << "manual.txt:" << i + 1 << ": an example's lines are indented by " << kExampleIndent;
        open->screen.push_back(shown.size() > kExampleIndent ? shown.substr(kExampleIndent) : "");
      }
      rendered++;
      continue;
    }
    std::istringstream words(line.substr(2));
    std::string word;
    words >> word;
    if (word == "example") {
      EXPECT_EQ(open, nullptr) << "manual.txt:" << i + 1 << ": example inside an example";
      examples.emplace_back();
      examples.back().source_line = i + 1;
      open = &examples.back();
      while (words >> word) {
        if (word == "exits")
          words >> open->exit_code;
        else
          open->machine.insert(word);
      }
    } else if (word == "end") {
      EXPECT_NE(open, nullptr) << "manual.txt:" << i + 1 << ": end without example";
      open = nullptr;
    }
  }
  EXPECT_EQ(open, nullptr) << "an example has no end";
  EXPECT_EQ(rendered, manual.size()) << "Q7.TXT is not manual.txt filled in";
  return examples;
}

// A PC as the manual's examples assume it: the card at PCI bus 1, device 1, IRQ 11, with the
// address its EEPROM holds, and a computer at 192.168.7.1 on the wire; the programs are the
// ones of the zip.
class ExamplePc {
 public:
  ExamplePc(const std::set<std::string>& settings, const std::string& folder) {
    for (const std::string& s : settings)
      EXPECT_TRUE(s == "no-pci-bios" || s == "no-nic" || s == "no-cable" || s == "int-60-taken")
          << "unknown machine setting " << s;
    vpc::MachineConfig config;
    config.program_path = {folder};
    config.pci_bios = !settings.count("no-pci-bios");
    config.guard_allows_caller_memory = true;  // the tools hand the driver buffers of their own
    config.instruction_limit = 200'000'000;
    machine_ = std::make_unique<vpc::Machine>(config);
    vpc::WireSettings wire_settings;
    wire_settings.keep_log = false;
    vpc::Wire& wire = machine_->keep(std::make_unique<vpc::Wire>(&machine_->clock(), wire_settings));
    if (!settings.count("no-nic")) {
      vpc::Q7Config q7;
      q7.interrupt_line = 11;
      q7.eeprom_address = vpc::MacAddress{0x02, 0x51, 0x37, 0x00, 0x10, 0x01};
      q7.phy.cable_plugged = !settings.count("no-cable");
      auto& nic = machine_->emplace_device<vpc::Q7Controller>(vpc::PciLocation{1, 1, 0}, 11, q7);
      nic.set_access_log(false);
      nic.connect(wire);
    }
    machine_->keep(std::make_unique<vpc::Peer>(wire, vpc::PeerSettings{}));
    // Some other program's handler, without the packet driver's signature.
    if (settings.count("int-60-taken")) machine_->set_vector(0x60, machine_->vector(0x1A));
  }

  vpc::Machine& machine() { return *machine_; }

 private:
  std::unique_ptr<vpc::Machine> machine_;
};

// The zip's files in a folder of their own, for the examples to run.
class DistExamples : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::filesystem::temp_directory_path() / ("q7-dist-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    e2e::Run unzip = e2e::Shell("unzip -q -o '" Q7_DIST_ZIP "' -d '" + folder_.string() + "'");
    ASSERT_EQ(unzip.exit_code, 0) << unzip.output;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }
  static std::filesystem::path folder_;
};
std::filesystem::path DistExamples::folder_;

// A screen line as the manual shows it: broken at blanks to fit beside the indent.
void AddShown(const std::string& line, std::vector<std::string>* shown) {
  std::string rest = line;
  while (!rest.empty() && (rest.back() == ' ')) rest.pop_back();
  while (rest.size() > kExampleWidth) {
    size_t cut = rest.rfind(' ', kExampleWidth);
    if (cut == std::string::npos || cut == 0) break;
    shown->push_back(rest.substr(0, cut));
    rest = rest.substr(cut + 1);
  }
  shown->push_back(rest);
}

void DropTrailingBlankLines(std::vector<std::string>* lines) {
  while (!lines->empty() && lines->back().empty()) lines->pop_back();
}

// Round-trip times follow the driver's instruction counts, which every change to the driver
// moves: an example shows their form (milliseconds with three decimals), not their value.
std::string WithoutRoundTripTimes(const std::string& line) {
  if (line.find(" ms") == std::string::npos) return line;
  static const std::regex kMilliseconds("[0-9]+\\.[0-9]{3}");
  return std::regex_replace(line, kMilliseconds, "#.###");
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "  " + WithoutRoundTripTimes(line) + "\n";
  return text;
}

TEST_F(DistExamples, ScreensAreWhatTheProgramsShow) {
  std::vector<Example> examples = Examples();
  ASSERT_GE(examples.size(), 1u);
  for (const Example& example : examples) {
    SCOPED_TRACE("the example at manual.txt:" + std::to_string(example.source_line));
    ExamplePc pc(example.machine, folder_.string());
    std::vector<std::string> expected = example.screen, shown;
    DropTrailingBlankLines(&expected);
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(expected[0].rfind(kPrompt, 0), 0u) << "an example begins with a command";
    int exit_code = -1;
    for (const std::string& line : expected) {
      if (line.rfind(kPrompt, 0) != 0) continue;
      std::string command = line.substr(std::strlen(kPrompt));
      vpc::ProgramResult r = pc.machine().run(command);
      exit_code = r.exit_code;
      // The command as typed, what the program wrote, and the line end that the command
      // interpreter writes before its next prompt.
      std::string screen = kPrompt + command + "\n";
      for (char c : r.output)
        if (c != '\r') screen += c;
      for (const std::string& row : Lines(screen + "\n")) AddShown(row, &shown);
      EXPECT_TRUE(pc.machine().reports().empty()) << command << ":\n" << pc.machine().reports_text();
    }
    DropTrailingBlankLines(&shown);
    EXPECT_EQ(Joined(shown), Joined(expected));
    EXPECT_EQ(exit_code, example.exit_code);
  }
}

// ---- Figures ----

std::string WithThousands(uint64_t value) {
  std::string digits = std::to_string(value), out;
  for (size_t i = 0; i < digits.size(); i++) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

TEST_F(DistExamples, FiguresAreWhatTheDriverDoes) {
  std::string manual = SingleBlanks(Manual());
  {
    ExamplePc pc({}, folder_.string());
    vpc::ProgramResult r = pc.machine().run("q7 60");
    ASSERT_TRUE(r.resident) << r.output;
    uint32_t kept = 0;
    for (const auto& [begin, end] : pc.machine().blocks_of(r.psp)) kept += end - begin;
    EXPECT_TRUE(e2e::Contains(manual, "Q7 keeps " + WithThousands(kept) + " bytes (about " +
                                          std::to_string((kept + 512) / 1024) + " KB)"))
        << "Q7 keeps " << kept << " bytes";
  }
  {
    ExamplePc pc({"no-cable"}, folder_.string());
    vpc::VirtualTime start = pc.machine().now();
    vpc::ProgramResult r = pc.machine().run("q7 60");
    ASSERT_TRUE(r.resident) << r.output;
    long seconds = std::lround(double(pc.machine().now() - start) / vpc::kSecond);
    static const std::regex claim("about ([0-9]+) seconds");
    int claims = 0;
    for (std::sregex_iterator it(manual.begin(), manual.end(), claim), end; it != end; ++it, ++claims)
      EXPECT_EQ((*it)[1].str(), std::to_string(seconds)) << "the link wait takes " << seconds << " s";
    EXPECT_GT(claims, 0);
  }
}

}  // namespace
