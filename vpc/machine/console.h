// What the machine's programs wrote: the ordered transcript, the text screen, standard output and error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vpc {

enum class ConsoleSource : uint8_t {
  BiosTeletype,  // INT 10h (AH=0Eh and the other writing functions)
  DosStdout,     // INT 21h handle 1 (and 0), functions 02h, 06h, 09h
  DosStderr,     // INT 21h handle 2
  Shell,         // the command interpreter's prompt and the command lines it shows
};

struct ConsoleChunk {
  ConsoleSource source;
  std::string text;
};

// An 80x25 colour text screen whose character cells live in guest memory at B800:0000, with
// the lines that scrolled off the top kept in order.
class Console {
 public:
  static constexpr int kColumns = 80;
  static constexpr int kRows = 25;
  static constexpr uint32_t kVideoBase = 0xB8000;

  // Reads and writes the character cells (guest memory), so that programs that write video
  // memory directly appear on the same screen.
  struct VideoMemory {
    virtual ~VideoMemory() = default;
    virtual uint8_t* cells() = 0;  // kColumns * kRows * 2 bytes
  };
  explicit Console(VideoMemory* video = nullptr) : video_(video) {}
  void attach(VideoMemory* video) { video_ = video; }

  // Output paths. Every byte is rendered as a DOS screen shows it (CR, LF, BS, BEL, TAB).
  void write(ConsoleSource source, std::string_view text);
  void teletype(char c, uint8_t attribute = 0x07);

  // The BIOS cursor.
  int row() const { return row_; }
  int column() const { return column_; }
  void set_cursor(int row, int column);
  void clear();  // blank screen, cursor home (a mode set)
  void scroll_up(int lines, int top, int left, int bottom, int right, uint8_t attribute);
  void scroll_down(int lines, int top, int left, int bottom, int right, uint8_t attribute);
  void put_cell(int row, int column, char c, uint8_t attribute);
  uint16_t cell(int row, int column) const;  // attribute << 8 | character

  // Observation.
  const std::vector<ConsoleChunk>& transcript() const { return transcript_; }
  const std::string& stdout_text() const { return stdout_; }
  const std::string& stderr_text() const { return stderr_; }
  std::string transcript_text() const;  // every chunk's text, in order
  // Scrolled-off lines, then the 25 rows, right-trimmed, trailing blank rows dropped.
  std::string screen() const;
  std::vector<std::string> rows() const;  // the 25 visible rows, right-trimmed
  size_t scrolled_lines() const { return scrolled_.size(); }  // lines of screen() above the rows
  uint64_t bells() const { return bells_; }
  void clear_capture();  // forgets transcript, stdout, stderr and scrolled lines

 private:
  void line_feed();
  uint8_t* cells();

  VideoMemory* video_;
  std::vector<uint8_t> fallback_ = std::vector<uint8_t>(kColumns * kRows * 2, 0);
  int row_ = 0;
  int column_ = 0;
  std::vector<std::string> scrolled_;
  std::vector<ConsoleChunk> transcript_;
  std::string stdout_;
  std::string stderr_;
  uint64_t bells_ = 0;
};

}  // namespace vpc
