// What the machine's programs wrote: transcript, text screen, standard output and error.
#include "vpc/machine/console.h"

#include <algorithm>
#include <cstring>

namespace vpc {

namespace {
// Strips NULs as well as spaces because unwritten cells may hold 0. A blank line becomes empty,
// which lets screen() drop it at the end.
std::string RightTrimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}
}  // namespace

// Without attached video memory the cells live in fallback_, in the same layout of two bytes per
// cell.
uint8_t* Console::cells() { return video_ ? video_->cells() : fallback_.data(); }

void Console::write(ConsoleSource source, std::string_view text) {
  if (text.empty()) return;
  // Consecutive writes from one source grow the same chunk, so a chunk boundary marks a change of
  // source.
  if (transcript_.empty() || transcript_.back().source != source)
    transcript_.push_back(ConsoleChunk{source, std::string()});
  transcript_.back().text.append(text);
  if (source == ConsoleSource::DosStdout) stdout_.append(text);
  if (source == ConsoleSource::DosStderr) stderr_.append(text);
  for (char c : text) teletype(c);
}

void Console::teletype(char c, uint8_t attribute) {
  switch (c) {
    case '\r': column_ = 0; return;
    case '\n': line_feed(); return;
    case '\b': if (column_ > 0) column_--; return;
    case '\a': bells_++; return;
    case '\t':
      // Writes at least one space, so a tab at column 8 moves to 16. From column 77 the third
      // space wraps to column 0, which also ends the loop.
      do teletype(' ', attribute);
      while (column_ % 8);
      return;
    default:
      put_cell(row_, column_, c, attribute);
      // Wraps as soon as the last column is filled, keeping column_ within 0 to 79. CR LF after
      // exactly 80 characters therefore leaves an empty row.
      if (++column_ == kColumns) {
        column_ = 0;
        line_feed();
      }
  }
}

// Leaves the column alone; only CR returns it to 0.
void Console::line_feed() {
  if (row_ < kRows - 1) {
    row_++;
    return;
  }
  scroll_up(1, 0, 0, kRows - 1, kColumns - 1, 0x07);
}

void Console::set_cursor(int row, int column) {
  row_ = std::clamp(row, 0, kRows - 1);
  column_ = std::clamp(column, 0, kColumns - 1);
}

void Console::put_cell(int row, int column, char c, uint8_t attribute) {
  if (row < 0 || row >= kRows || column < 0 || column >= kColumns) return;
  uint8_t* cell = cells() + (row * kColumns + column) * 2;
  cell[0] = uint8_t(c);
  cell[1] = attribute;
}

// Unlike put_cell(), does no range check: the caller must pass a position on the screen.
uint16_t Console::cell(int row, int column) const {
  const uint8_t* base = video_ ? video_->cells() : fallback_.data();
  const uint8_t* cell = base + (row * kColumns + column) * 2;
  return uint16_t(cell[1] << 8 | cell[0]);
}

void Console::clear() {
  uint8_t* c = cells();
  for (int i = 0; i < kColumns * kRows; i++) {
    c[2 * i] = ' ';
    c[2 * i + 1] = 0x07;
  }
  row_ = column_ = 0;
}

void Console::scroll_up(int lines, int top, int left, int bottom, int right, uint8_t attribute) {
  uint8_t* c = cells();
  int height = bottom - top + 1;
  bool whole_width = left == 0 && right == kColumns - 1;
  if (lines <= 0 || lines > height) lines = height;  // 0 clears the window
  // Only full-width windows starting at row 0 feed the history, and the rows must be saved before
  // the move below overwrites them.
  for (int r = top; r < top + lines && whole_width && top == 0; r++) {
    std::string line;
    for (int col = 0; col < kColumns; col++) line.push_back(char(c[(r * kColumns + col) * 2]));
    scrolled_.push_back(RightTrimmed(line));
  }
  for (int r = top; r <= bottom; r++)
    for (int col = left; col <= right; col++) {
      uint8_t* to = c + (r * kColumns + col) * 2;
      if (r + lines <= bottom) {
        std::memcpy(to, c + ((r + lines) * kColumns + col) * 2, 2);
      } else {
        to[0] = ' ';
        to[1] = attribute;
      }
    }
}

void Console::scroll_down(int lines, int top, int left, int bottom, int right, uint8_t attribute) {
  uint8_t* c = cells();
  int height = bottom - top + 1;
  if (lines <= 0 || lines > height) lines = height;
  // Goes upwards for the same reason, as sources now lie above their targets. Rows pushed off the
  // bottom are not kept.
  for (int r = bottom; r >= top; r--)
    for (int col = left; col <= right; col++) {
      uint8_t* to = c + (r * kColumns + col) * 2;
      if (r - lines >= top) {
        std::memcpy(to, c + ((r - lines) * kColumns + col) * 2, 2);
      } else {
        to[0] = ' ';
        to[1] = attribute;
      }
    }
}

std::vector<std::string> Console::rows() const {
  std::vector<std::string> out;
  for (int r = 0; r < kRows; r++) {
    std::string line;
    for (int col = 0; col < kColumns; col++) {
      char ch = char(cell(r, col) & 0xFF);
      line.push_back(ch == '\0' ? ' ' : ch);
    }
    out.push_back(RightTrimmed(line));
  }
  return out;
}

std::string Console::screen() const {
  // Works on a copy, so the trimming below, which can reach into scrolled-off lines, leaves
  // scrolled_ intact.
  std::vector<std::string> lines = scrolled_;
  for (auto& row : rows()) lines.push_back(row);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string text;
  for (auto& line : lines) text += line + "\n";
  return text;
}

std::string Console::transcript_text() const {
  std::string text;
  for (auto& chunk : transcript_) text += chunk.text;
  return text;
}

// Cells, cursor and bell count stay, so screen() still returns the visible rows afterwards.
void Console::clear_capture() {
  transcript_.clear();
  stdout_.clear();
  stderr_.clear();
  scrolled_.clear();
}

}  // namespace vpc
