// DOS: loader, PSP, environment, memory arena, INT 21h, the command interpreter; map files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "fixture.h"
#include "tsr.h"

namespace vpc::testing {
namespace {

class DosTest : public MachineTest {
 protected:
  Registers dos(uint32_t eax, uint32_t ebx = 0, uint16_t es = 0) {
    Registers in = m.client_registers();
    in.eax = eax;
    in.ebx = ebx;
    if (es) in.es = es;
    return m.call_interrupt(0x21, in);
  }
  // The largest block DOS could give right now (paragraphs).
  uint16_t largest_free() {
    Registers r = dos(0x4800, 0xFFFF);
    EXPECT_TRUE(r.carry());
    return r.bx();
  }
};

TEST_F(DosTest, ProgramWritesItsStreamsAndEnds) {
  m.client_psp();
  uint16_t free_before = largest_free();
  ProgramResult r = m.run("hello");
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_FALSE(r.resident);
  EXPECT_EQ(r.stdout_text, "hello, world\r\n");
  EXPECT_EQ(r.stderr_text, "to stderr\r\n");
  EXPECT_EQ(r.output, "hello, world\r\nto stderr\r\n!");
  EXPECT_EQ(m.console().screen(), "hello, world\nto stderr\n!\n");
  EXPECT_TRUE(m.blocks_of(r.psp).empty()) << "every block of an ended program is free";
  EXPECT_EQ(largest_free(), free_before);
  ASSERT_EQ(m.console().transcript().size(), 3u);
  EXPECT_EQ(m.console().transcript()[1].source, ConsoleSource::DosStderr);
}

TEST_F(DosTest, ResidentProgramKeepsItsBlockPspAndEnvironment) {
  ProgramResult r = m.run("tsr 0x61  extra");
  ASSERT_EQ(r.exit_code, 0) << m.reports_text();
  EXPECT_TRUE(r.resident);
  EXPECT_EQ(r.stdout_text, "resident\r\n");
  const uint16_t psp = r.psp;
  const uint16_t keep = (guest::tsr_labels::resident_end + 15) >> 4;

  // Its memory: the PSP block shrunk to what it asked for, and the environment block.
  auto blocks = m.blocks_of(psp);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1], std::make_pair(uint32_t{psp} * 16, uint32_t{psp} * 16 + keep * 16u));
  FarAddress mcb{uint16_t(psp - 1), 0};
  EXPECT_EQ(m.read8(mcb), 'M');
  EXPECT_EQ(m.read16(mcb + 1), psp);
  EXPECT_EQ(m.read16(mcb + 3), keep);
  EXPECT_EQ(m.read_string(mcb + 8, 8), "TSR");

  // The PSP.
  EXPECT_EQ(m.read16({psp, 0x00}), 0x20CD);
  EXPECT_EQ(m.read16({psp, 0x02}), 0xA000) << "top of memory as loaded";
  EXPECT_EQ(m.read8({psp, 0x80}), 12);
  EXPECT_EQ(m.read_string({psp, 0x81}, 12), " 0x61  extra");
  EXPECT_EQ(m.read8({psp, 0x8D}), 0x0D);
  uint16_t env = m.read16({psp, 0x2C});
  EXPECT_EQ(blocks[0].first, uint32_t{env} * 16);
  EXPECT_EQ(m.read_string({env, 0}), "COMSPEC=C:\\COMMAND.COM");
  EXPECT_EQ(m.read_string({env, 23}), "PATH=C:\\");
  EXPECT_EQ(m.read8({env, 32}), 0);
  EXPECT_EQ(m.read16({env, 33}), 1);
  EXPECT_EQ(m.read_string({env, 35}), "C:\\TSR.COM");
  FarAddress saved22{m.read16({psp, 0x0C}), m.read16({psp, 0x0A})};
  EXPECT_EQ(saved22, m.vector(0x22)) << "INT 22h kept in the PSP and restored at the end";
  EXPECT_EQ(m.read8({psp, 0x5C + 1}), '0') << "first argument parsed into FCB 1";

  // It answers, and other programs still run beside it.
  EXPECT_EQ(m.vector(0x61), (FarAddress{psp, guest::tsr_labels::handler}));
  EXPECT_EQ(m.call_interrupt(0x61, m.client_registers()).ax(), 0x1234);
  auto results = m.run_all("hello ; hello");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].exit_code, 7);
  EXPECT_EQ(m.blocks_of(psp).size(), 2u);
}

TEST_F(DosTest, MemoryArenaFunctions) {
  uint16_t client = m.client_psp();
  uint16_t total = largest_free();
  Registers a = dos(0x4800, 0x0100);
  ASSERT_FALSE(a.carry());
  Registers b = dos(0x4800, 0x0100);
  ASSERT_FALSE(b.carry());
  EXPECT_EQ(b.ax(), a.ax() + 0x101) << "first fit, right behind the first block";
  EXPECT_EQ(m.read16({uint16_t(a.ax() - 1), 1}), client) << "owned by the caller";

  Registers grow = dos(0x4A00, 0x0200, a.ax());
  EXPECT_TRUE(grow.carry()) << "the next block is in use";
  EXPECT_EQ(grow.ax(), 8);
  EXPECT_EQ(grow.bx(), 0x100);
  EXPECT_FALSE(dos(0x4A00, 0x0080, a.ax()).carry());
  EXPECT_FALSE(dos(0x4900, 0, b.ax()).carry());
  Registers again = dos(0x4900, 0, b.ax());
  EXPECT_TRUE(again.carry());
  EXPECT_EQ(again.ax(), 9) << "invalid block";
  EXPECT_FALSE(dos(0x4A00, 0x0180, a.ax()).carry()) << "grows into the freed space";
  EXPECT_FALSE(dos(0x4900, 0, a.ax()).carry());
  EXPECT_EQ(largest_free(), total) << "free neighbours merge";
  Registers none = dos(0x4800, 0xFFFF);
  EXPECT_EQ(none.ax(), 8);
}

TEST_F(DosTest, VectorsVersionAndPsp) {
  Registers in = m.client_registers();
  in.eax = 0x2565;
  in.ds = 0x1234;
  in.edx = 0x5678;
  m.call_interrupt(0x21, in);
  Registers got = dos(0x3565);
  EXPECT_EQ(got.es, 0x1234);
  EXPECT_EQ(got.bx(), 0x5678);
  EXPECT_EQ(dos(0x3000).al(), 6);
  EXPECT_EQ(dos(0x6200).bx(), m.client_psp());
}

TEST_F(DosTest, MissingFunctionIsReportedAndFails) {
  Registers r = dos(0x5700);
  EXPECT_TRUE(r.carry());
  EXPECT_EQ(r.ax(), 1);
  auto reports = take_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, ReportKind::Unsupported);
  EXPECT_EQ(reports[0].text.rfind("INT 21h AH=57h not supported, called from F000:", 0), 0u) << reports[0].text;

  ProgramResult missing = m.run("nosuch 1");
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_EQ(missing.output, "Bad command or file name\r\n");
  take_reports();
}

TEST_F(DosTest, ExeProgramIsRelocatedAndRuns) {
  ProgramResult r = m.run("exe");
  EXPECT_EQ(r.exit_code, 5) << m.reports_text();
  EXPECT_EQ(r.stdout_text, "exe ok\r\n");
  EXPECT_TRUE(m.blocks_of(r.psp).empty());
}

// Files on drive C:, a host folder of the test's own; the programs come from drive D:.
class DosFilesTest : public MachineTest {
 protected:
  DosFilesTest() : MachineTest(Config()) {}
  static MachineConfig Config() {
    MachineConfig config = Default();
    folder = std::filesystem::temp_directory_path() / ("vpc_dos_files_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    config.program_path.insert(config.program_path.begin(), folder.string());
    return config;
  }
  ~DosFilesTest() override { std::filesystem::remove_all(folder); }
  static inline std::filesystem::path folder;
};

TEST_F(DosFilesTest, ProgramWritesReadsAndSeeksAHostFile) {
  ProgramResult r = m.run("files");
  EXPECT_EQ(r.exit_code, 5) << m.reports_text();
  EXPECT_EQ(r.stdout_text, "data\n");
  std::ifstream written(folder / "out.txt");
  std::string content((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "data\n");
}

TEST_F(DosFilesTest, PathsStayInsideTheMountedFolder) {
  std::ofstream(folder / "Mixed.Txt") << "x";
  struct Case {
    const char* path;
    bool opens;
    uint16_t error;
  } cases[] = {
      {"MIXED.TXT", true, 0},  // names match without regard to case
      {"c:\\mixed.txt", true, 0},
      {"..\\etc\\passwd", false, 3},
      {"/etc/passwd", false, 3},
      {"Z:\\X", false, 0x0F},
      {"NOSUCH.TXT", false, 2},
  };
  for (const Case& c : cases) {
    FarAddress name = m.client_alloc(64);
    std::vector<uint8_t> bytes(c.path, c.path + std::strlen(c.path) + 1);
    m.write_bytes(name, bytes);
    Registers in = m.client_registers();
    in.eax = 0x3D00;
    in.edx = name.offset;
    Registers out = m.call_interrupt(0x21, in);
    EXPECT_EQ(!out.carry(), c.opens) << c.path;
    if (!c.opens) {
      EXPECT_EQ(out.ax(), c.error) << c.path;
    } else {
      in.eax = 0x3E00;
      in.ebx = out.ax();
      EXPECT_FALSE(m.call_interrupt(0x21, in).carry());
    }
  }
}

TEST(MapFileTest, ReadsSymbolsOfGnuLdMaps) {
  MapFile map = MapFile::parse(
      " .text          0x0000000000000100      0x1a3 api/entry.S.o\n"
      "                0x0000000000000100                ApiEntry\n"
      "                0x0000000000000152                ApiDispatch(ApiFrame*)\n"
      " .bss           0x0000000000002000       0x40 state.o\n"
      "                0x0000000000002000                isr_busy\n"
      "                0x0000000000004a00                __resident_end = .\n"
      " *(.text*)\n");
  EXPECT_EQ(map.at("ApiEntry"), 0x100u);
  EXPECT_EQ(map.at("ApiDispatch"), 0x152u);
  EXPECT_EQ(map.at("isr_busy"), 0x2000u);
  EXPECT_EQ(map.at("__resident_end"), 0x4A00u);
  EXPECT_FALSE(map.find(".text"));
  EXPECT_THROW(map.at("nothing"), std::out_of_range);
}

}  // namespace
}  // namespace vpc::testing
