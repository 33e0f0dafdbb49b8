// The zip and the floppy image of a release: their names, the manual's DOS text form, and that
// both hold the programs just built.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/dist/dist.h"

namespace {

using dist::FromZip;
using dist::kFiles;
using dist::Lines;
using dist::ReadFile;

std::vector<std::string> ZipNames() {
  e2e::Run list = e2e::Shell("unzip -Z1 '" Q7_DIST_ZIP "'");
  EXPECT_EQ(list.exit_code, 0) << list.output;
  return Lines(list.output);
}

// mtools without a configuration file of its own, on the image file.
e2e::Run Mtools(const std::string& command, bool with_errors = true) {
  return e2e::Shell("MTOOLS_SKIP_CHECK=1 " + command, with_errors);
}

// Where the build left each program.
std::string BuiltProgram(const std::string& dos_name) {
  std::string name = dos_name;
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  return std::string(name == "q7.com" ? Q7_DRIVER_DIR : Q7_TOOLS_DIR) + "/" + name;
}

TEST(DistArchive, IsNamedAfterTheVersionAndHoldsTheFilesUnderDosNames) {
  ASSERT_TRUE(std::filesystem::is_regular_file(Q7_DIST_ZIP))
      << Q7_DIST_ZIP << " is missing: cmake --build build --target dist (needs zip and mtools)";
  EXPECT_EQ(std::filesystem::path(Q7_DIST_ZIP).filename(), "q7-" Q7_VERSION ".zip");
  EXPECT_EQ(ZipNames(), kFiles);
  for (const std::string& name : kFiles)
    if (name != "Q7.TXT") {
      std::string built = ReadFile(BuiltProgram(name));
      ASSERT_FALSE(built.empty()) << BuiltProgram(name);
      EXPECT_TRUE(FromZip(name) == built) << name << " differs from " << BuiltProgram(name);
    }
}

// A DOS text file: CR LF after every line and nowhere else, printable ASCII, 79 columns.
TEST(DistArchive, ManualIsDosText) {
  std::string text = FromZip("Q7.TXT");
  ASSERT_GT(text.size(), 1000u);
  ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
  size_t line = 1, column = 0;
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char c = text[i];
    if (c == '\r') {
      ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "line " << line << ": CR without LF";
      continue;
    }
    if (c == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "line " << line << ": LF without CR";
      line++;
      column = 0;
      continue;
    }
    ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << "line " << line << ": byte " << int(c);
    ASSERT_LE(++column, 79u) << "line " << line;
  }
}

TEST(DistFloppy, MountsAsA144MbDiskWithTheZipsFiles) {
  ASSERT_TRUE(std::filesystem::is_regular_file(Q7_DIST_IMAGE)) << Q7_DIST_IMAGE << " is missing";
  EXPECT_EQ(std::filesystem::path(Q7_DIST_IMAGE).filename(), "q7-" Q7_VERSION ".img");
  EXPECT_EQ(std::filesystem::file_size(Q7_DIST_IMAGE), 1474560u);

  e2e::Run dir = Mtools("mdir -i '" Q7_DIST_IMAGE "' ::");
  ASSERT_EQ(dir.exit_code, 0) << dir.output;
  EXPECT_TRUE(e2e::Contains(dir.output, "Volume in drive : is Q7")) << dir.output;
  e2e::Run names = Mtools("mdir -b -i '" Q7_DIST_IMAGE "' ::");
  std::vector<std::string> expected;
  for (const std::string& name : kFiles) expected.push_back("::/" + name);
  EXPECT_EQ(Lines(names.output), expected);
  for (const std::string& name : kFiles) {
    e2e::Run file = Mtools("mcopy -n -i '" Q7_DIST_IMAGE "' ::" + name + " -", false);
    EXPECT_EQ(file.exit_code, 0) << name;
    EXPECT_TRUE(file.output == FromZip(name)) << name << " differs between the image and the zip";
  }
}

}  // namespace
