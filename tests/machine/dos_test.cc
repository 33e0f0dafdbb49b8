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

// Drives the emulated DOS from the host side: a test loads registers, issues INT 21h through the
// machine and checks the registers, guest memory, console and host files that result. Each call
// starts from a fresh copy of the client's registers, so nothing carries over from one call to the
// next except what DOS itself keeps, such as memory blocks, open handles and the DTA address. The
// fixtures further down add a host folder and helpers for path and search calls on top of the same
// pattern.
class DosTest : public MachineTest {
 protected:
  // An es of 0 means "keep the client's ES", so segment 0 cannot be passed through this helper.
  // Functions that need DS, ECX or EDX fill a Registers themselves.
  Registers dos(uint32_t eax, uint32_t ebx = 0, uint16_t es = 0) {
    Registers in = m.client_registers();
    in.eax = eax;
    in.ebx = ebx;
    if (es) in.es = es;
    return m.call_interrupt(0x21, in);
  }
  // The largest block DOS could give right now (paragraphs).
  uint16_t largest_free() {
    // FFFFh paragraphs is nearly the whole 1 MB address space, so the request has to fail. The
    // failure returns the size of the largest free block in BX and allocates nothing, which lets
    // tests probe the arena without changing it.
    Registers r = dos(0x4800, 0xFFFF);
    EXPECT_TRUE(r.carry());
    return r.bx();
  }
};

TEST_F(DosTest, ProgramWritesItsStreamsAndEnds) {
  // The result is not used. The call stands before the first measurement so that any memory the
  // client needs is already counted in free_before.
  m.client_psp();
  uint16_t free_before = largest_free();
  ProgramResult r = m.run("hello");
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_FALSE(r.resident);
  EXPECT_EQ(r.stdout_text, "hello, world\r\n");
  EXPECT_EQ(r.stderr_text, "to stderr\r\n");
  // The "!" is in neither stream's text: output joins everything the program printed, in the order
  // written, whatever way it went out. That makes three transcript entries, with stderr at index
  // 1.
  EXPECT_EQ(r.output, "hello, world\r\nto stderr\r\n!");
  EXPECT_EQ(m.console().screen(), "hello, world\nto stderr\n!\n");
  EXPECT_TRUE(m.blocks_of(r.psp).empty()) << "every block of an ended program is free";
  // Together with the empty block list this also catches a free block left split or a changed
  // neighbour, which would lower the largest size.
  EXPECT_EQ(largest_free(), free_before);
  ASSERT_EQ(m.console().transcript().size(), 3u);
  EXPECT_EQ(m.console().transcript()[1].source, ConsoleSource::DosStderr);
}

TEST_F(DosTest, ResidentProgramKeepsItsBlockPspAndEnvironment) {
  // The two spaces are deliberate. The command tail must reach the program unchanged, which the
  // PSP checks below count out character by character.
  ProgramResult r = m.run("tsr 0x61  extra");
  ASSERT_EQ(r.exit_code, 0) << m.reports_text();
  EXPECT_TRUE(r.resident);
  EXPECT_EQ(r.stdout_text, "resident\r\n");
  const uint16_t psp = r.psp;
  // Rounds bytes up to 16-byte paragraphs, so 123h bytes give 132h >> 4 = 13h. The labels count
  // from the PSP segment, so the 256 bytes of the PSP are already included.
  const uint16_t keep = (guest::tsr_labels::resident_end + 15) >> 4;

  // Its memory: the PSP block shrunk to what it asked for, and the environment block.
  auto blocks = m.blocks_of(psp);
  ASSERT_EQ(blocks.size(), 2u);
  // Blocks are pairs of linear start and end addresses in ascending order. The environment was
  // allocated first and lies below the program, hence index 0 for it and index 1 for the PSP
  // block.
  EXPECT_EQ(blocks[1], std::make_pair(uint32_t{psp} * 16, uint32_t{psp} * 16 + keep * 16u));
  // The arena header sits in the paragraph just before its block: a type byte at 0, the owner's
  // PSP at 1, the size in paragraphs at 3 and the program name at 8. The type is 'M' and not 'Z'
  // because free memory follows the shrunken block.
  FarAddress mcb{uint16_t(psp - 1), 0};
  EXPECT_EQ(m.read8(mcb), 'M');
  EXPECT_EQ(m.read16(mcb + 1), psp);
  EXPECT_EQ(m.read16(mcb + 3), keep);
  EXPECT_EQ(m.read_string(mcb + 8, 8), "TSR");

  // The PSP.
  EXPECT_EQ(m.read16({psp, 0x00}), 0x20CD);
  EXPECT_EQ(m.read16({psp, 0x02}), 0xA000) << "top of memory as loaded";
  // One space, "0x61", two spaces and "extra" make 1 + 4 + 2 + 5 = 12. The length byte leaves out
  // the carriage return, which therefore stands at 81h + 12 = 8Dh.
  EXPECT_EQ(m.read8({psp, 0x80}), 12);
  EXPECT_EQ(m.read_string({psp, 0x81}, 12), " 0x61  extra");
  EXPECT_EQ(m.read8({psp, 0x8D}), 0x0D);
  uint16_t env = m.read16({psp, 0x2C});
  EXPECT_EQ(blocks[0].first, uint32_t{env} * 16);
  // The offsets below follow from the string lengths: 22 characters and a zero end at 23, then 8
  // and a zero end at 32. The extra zero at 32 closes the list, the word at 33 counts the strings
  // that follow, and the program's full path starts at 35.
  EXPECT_EQ(m.read_string({env, 0}), "COMSPEC=C:\\COMMAND.COM");
  EXPECT_EQ(m.read_string({env, 23}), "PATH=C:\\");
  EXPECT_EQ(m.read8({env, 32}), 0);
  EXPECT_EQ(m.read16({env, 33}), 1);
  EXPECT_EQ(m.read_string({env, 35}), "C:\\TSR.COM");
  FarAddress saved22{m.read16({psp, 0x0C}), m.read16({psp, 0x0A})};
  EXPECT_EQ(saved22, m.vector(0x22)) << "INT 22h kept in the PSP and restored at the end";
  // Byte 0 of the FCB is the drive, so the name begins one byte later with the first character of
  // "0x61".
  EXPECT_EQ(m.read8({psp, 0x5C + 1}), '0') << "first argument parsed into FCB 1";

  // It answers, and other programs still run beside it.
  EXPECT_EQ(m.vector(0x61), (FarAddress{psp, guest::tsr_labels::handler}));
  EXPECT_EQ(m.call_interrupt(0x61, m.client_registers()).ax(), 0x1234);
  // The semicolon separates two commands, each with its own result. Loading and ending them must
  // leave the resident program's two blocks alone.
  auto results = m.run_all("hello ; hello");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].exit_code, 7);
  EXPECT_EQ(m.blocks_of(psp).size(), 2u);
}

TEST_F(DosTest, MemoryArenaFunctions) {
  uint16_t client = m.client_psp();
  // Baseline for the end of the test: once both blocks are freed, the arena must offer this much
  // in one piece again.
  uint16_t total = largest_free();
  Registers a = dos(0x4800, 0x0100);
  ASSERT_FALSE(a.carry());
  Registers b = dos(0x4800, 0x0100);
  ASSERT_FALSE(b.carry());
  // 100h paragraphs for the first block plus one for the second block's header gives the distance
  // of 101h.
  EXPECT_EQ(b.ax(), a.ax() + 0x101) << "first fit, right behind the first block";
  EXPECT_EQ(m.read16({uint16_t(a.ax() - 1), 1}), client) << "owned by the caller";

  // 4Ah takes the block's segment in ES. When it cannot grow the block it fails with 8 and gives
  // in BX the largest size the block could have, here the 100h it already has.
  Registers grow = dos(0x4A00, 0x0200, a.ax());
  EXPECT_TRUE(grow.carry()) << "the next block is in use";
  EXPECT_EQ(grow.ax(), 8);
  EXPECT_EQ(grow.bx(), 0x100);
  // Shrinking leaves a free gap between the two blocks. Freeing the second one then puts free
  // space directly behind that gap.
  EXPECT_FALSE(dos(0x4A00, 0x0080, a.ax()).carry());
  EXPECT_FALSE(dos(0x4900, 0, b.ax()).carry());
  // A second free of the same segment must be recognised from the arena header and refused, not
  // merged again.
  Registers again = dos(0x4900, 0, b.ax());
  EXPECT_TRUE(again.carry());
  EXPECT_EQ(again.ax(), 9) << "invalid block";
  // The gap alone would only let the block return to 100h paragraphs. Reaching 180h needs the gap
  // and the freed second block to be joined.
  EXPECT_FALSE(dos(0x4A00, 0x0180, a.ax()).carry()) << "grows into the freed space";
  EXPECT_FALSE(dos(0x4900, 0, a.ax()).carry());
  EXPECT_EQ(largest_free(), total) << "free neighbours merge";
  Registers none = dos(0x4800, 0xFFFF);
  EXPECT_EQ(none.ax(), 8);
}

TEST_F(DosTest, VectorsVersionAndPsp) {
  Registers in = m.client_registers();
  // 25h takes the new vector from DS:DX, registers that dos() cannot set. Vector 65h is only
  // stored and read back here; the address 1234:5678 is never called.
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

// What C run times ask DOS at start and what DOS 6.22 answers.
TEST_F(DosTest, AnswersToWhatRunTimesAsk) {
  // The rows run in order on one machine and some depend on the row before. 3301h switches
  // Ctrl-Break checking on, 3302h returns that 1 while storing 0, and 3300h then reads 0. Likewise
  // 5900h describes the failed open just above it, so new rows must not come between them.
  struct Case {
    uint32_t eax, ebx, ecx, edx;
    bool carry;
    uint16_t ax, bx, cx, dx;  // compared where not 0xFFFF
  } cases[] = {
      {0x3000, 0, 0, 0, false, 0x1606, 0xFF00, 0, 0xFFFF},      // 6.22, OEM Microsoft
      {0x3001, 0, 0, 0, false, 0x1606, 0x0000, 0, 0xFFFF},      // version flags: not in ROM or HMA
      {0x3306, 0, 0, 0, false, 0xFFFF, 0x1606, 0xFFFF, 0x0000},  // true version, revision 0
      {0x3305, 0, 0, 0, false, 0xFFFF, 0xFFFF, 0xFFFF, 0x0003},  // booted from C:
      {0x3301, 0, 0, 1, false, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},  // Ctrl-Break checking on
      {0x3302, 0, 0, 0, false, 0xFFFF, 0xFFFF, 0xFFFF, 0x0001},  // get and set: it was on
      {0x3300, 0, 0, 0, false, 0xFFFF, 0xFFFF, 0xFFFF, 0x0000},  // and is off now
      {0x3800, 0, 0, 0xFFFF, false, 0xFFFF, 0x0001, 0xFFFF, 0xFFFF},  // country 1
      {0x3802, 0, 0, 0xFFFF, true, 0x0002, 0xFFFF, 0xFFFF, 0xFFFF},   // no other country
      {0x6501, 0xFFFF, 4, 0xFFFF, true, 0x0001, 0xFFFF, 0xFFFF, 0xFFFF},  // a buffer of less than 5
      {0x6501, 850, 41, 0xFFFF, true, 0x0002, 0xFFFF, 0xFFFF, 0xFFFF},   // no other code page
      {0x440E, 0, 0, 0, false, 0x4400, 0xFFFF, 0xFFFF, 0xFFFF},  // one letter for the drive
      {0x440E, 1, 0, 0, true, 0x000F, 0xFFFF, 0xFFFF, 0xFFFF},   // A: is not there
      {0x6800, 99, 0, 0, true, 0x0006, 0xFFFF, 0xFFFF, 0xFFFF},  // commit: no such handle
      {0x6800, 1, 0, 0, false, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
      {0x3D00, 0, 0, 0, true, 0x0002, 0xFFFF, 0xFFFF, 0xFFFF},   // opening NOSUCH.TXT: file not found
      {0x5900, 0, 0, 0, false, 0x0002, 0x0803, 0x02FF, 0xFFFF},  // ... so 59h: not found, re-enter, disk
  };
  FarAddress buffer = m.client_alloc(64), nosuch = m.client_alloc(16);
  m.write_bytes(nosuch, {'N', 'O', 'S', 'U', 'C', 'H', '.', 'T', 'X', 'T', 0});
  for (const Case& c : cases) {
    Registers in = m.client_registers();
    in.eax = c.eax;
    in.ebx = c.ebx;
    in.ecx = c.ecx;
    // An EDX of FFFFh in the table stands for the offset of the scratch buffer. In the 3802h row
    // it is a real argument, DX = FFFFh asking DOS to set the country, and is passed on as it is.
    in.edx = c.edx == 0xFFFF && c.eax != 0x3802 ? buffer.offset : c.edx;
    if (c.eax == 0x3D00) in.edx = nosuch.offset;
    Registers r = m.call_interrupt(0x21, in);
    SCOPED_TRACE(::testing::Message() << std::hex << c.eax);
    EXPECT_EQ(r.carry(), c.carry);
    if (c.ax != 0xFFFF) {
      EXPECT_EQ(r.ax(), c.ax);
    }
    if (c.bx != 0xFFFF) {
      EXPECT_EQ(r.bx(), c.bx);
    }
    // A value above FFh compares CH alone, so 02FFh asks for CH = 2 and leaves CL open. Values up
    // to FFh compare the whole of CX, so a 0 row needs both halves clear.
    if (c.cx != 0xFFFF && c.cx > 0xFF) {
      EXPECT_EQ(r.ch(), c.cx >> 8);
    }
    if (c.cx != 0xFFFF && c.cx <= 0xFF) {
      EXPECT_EQ(r.cx(), c.cx);
    }
    if (c.dx != 0xFFFF) {
      // Only DL is compared; a row says nothing about what comes back in DH.
      EXPECT_EQ(r.dl(), c.dx);
    }
  }
  // The lead-byte table is empty; the country record is ID 1, its size, country 1, code page
  // 437, then the USA's formats (month-day-year, "$", ",", ".", "-", ":").
  Registers dbcs = dos(0x6300);
  EXPECT_EQ(dbcs.al(), 0);
  // The table is a list of lead-byte ranges closed by a zero word, so an empty one starts with
  // that word.
  EXPECT_EQ(m.read16({dbcs.ds, dbcs.si()}), 0);
  FarAddress record = m.client_alloc(64);
  Registers in = m.client_registers();
  in.eax = 0x6501;
  // FFFFh in BX and DX asks for the active code page and the current country.
  in.ebx = in.edx = 0xFFFF;
  in.ecx = 64;
  in.edi = record.offset;
  Registers r = m.call_interrupt(0x21, in);
  EXPECT_FALSE(r.carry());
  // One byte of ID, two of size and the 38 bytes which that size counts.
  EXPECT_EQ(r.cx(), 41);
  // B5h 01h is 437 with the low byte first. The currency sign has five bytes, padded with zeros,
  // and each separator is a character followed by a zero.
  EXPECT_EQ(m.read_bytes(record, 17), (std::vector<uint8_t>{1, 38, 0, 1, 0, 0xB5, 0x01, 0, 0, '$', 0, 0, 0, 0, ',', 0, '.'}));
  // The formats start at byte 7, after ID (1), size (2), country (2) and code page (2). The
  // offsets added to 7 are those inside the format block: 0Bh date separator, 0Dh time separator,
  // 12h the far pointer to the case-map routine.
  EXPECT_EQ(m.read8(record + 7 + 0x0B), '-');
  EXPECT_EQ(m.read8(record + 7 + 0x0D), ':');
  FarAddress case_map{m.read16(record + 7 + 0x14), m.read16(record + 7 + 0x12)};
  // CBh is RETF, so a program that calls the routine gets its character back unchanged.
  EXPECT_EQ(m.read8(case_map), 0xCB) << "a far routine";
}

TEST_F(DosTest, MissingFunctionIsReportedAndFails) {
  Registers r = dos(0x5C00);
  EXPECT_TRUE(r.carry());
  EXPECT_EQ(r.ax(), 1);
  auto reports = take_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, ReportKind::Unsupported);
  // rfind with position 0 tests for a prefix. The caller's segment is fixed at F000, while its
  // offset may move without breaking the test.
  EXPECT_EQ(reports[0].text.rfind("INT 21h AH=5Ch not supported, called from F000:", 0), 0u) << reports[0].text;

  ProgramResult missing = m.run("nosuch 1");
  // -1 marks a command that never started, which a program's own exit code of 0 to 255 cannot be
  // confused with.
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_EQ(missing.output, "Bad command or file name\r\n");
  // Empties the report list without checking it, so the number of reports for an unknown command
  // is not fixed here.
  take_reports();
}

TEST_F(DosTest, ExeProgramIsRelocatedAndRuns) {
  ProgramResult r = m.run("exe");
  EXPECT_EQ(r.exit_code, 5) << m.reports_text();
  // Both the data pointer and the jump target hold segments that depend on the load address.
  // Without the loader's fix-ups they would point into the wrong memory.
  EXPECT_EQ(r.stdout_text, "far call ok\r\nexe ok\r\n") << "through a relocated far pointer and far jump";
  EXPECT_TRUE(m.blocks_of(r.psp).empty());
}

using DosFilesTest = FolderTest;

TEST_F(DosFilesTest, ProgramWritesReadsAndSeeksAHostFile) {
  ProgramResult r = m.run("files");
  EXPECT_EQ(r.exit_code, 5) << m.reports_text();
  EXPECT_EQ(r.stdout_text, "data\n");
  // Read from the host only after the program has ended, so the check covers what reached the real
  // file. It holds a bare line feed, with no carriage return added.
  std::ifstream written(folder / "out.txt");
  std::string content((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "data\n");
}

TEST_F(DosFilesTest, PathsStayInsideTheMountedFolder) {
  // The temporary stream closes at the end of the statement, so the file is complete before DOS
  // looks at it.
  std::ofstream(folder / "Mixed.Txt") << "x";
  std::filesystem::create_directory_symlink("/etc", folder / "outside");
  std::filesystem::create_symlink("/etc/passwd", folder / "pw");
  std::filesystem::create_symlink("Mixed.Txt", folder / "same.txt");
  // A sibling of the mounted folder that does not exist. It shares the folder's path as a text
  // prefix, so comparing the strings alone would take it for something inside.
  const std::filesystem::path outside = folder.string() + "-outside.txt";
  std::filesystem::create_symlink(outside, folder / "gone.txt");
  // The errors are DOS codes: 2 file not found, 3 path not found, 5 access denied, 0Fh invalid
  // drive. Climbing above the root or using a file as a directory counts as a bad path, while a
  // link that leads out is found but denied.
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
      {"OUTSIDE\\PASSWD", false, 5},  // links that lead out of the folder
      {"PW", false, 5},
      {"SAME.TXT", true, 0},  // and one that stays inside it
      {"\\.\\.\\MIXED.TXT", true, 0},
      {"MIXED.TXT\\..\\MIXED.TXT", false, 3},
  };
  // Creating through a link that leads nowhere would make its target, outside the folder.
  FarAddress gone = m.client_alloc(16);
  m.write_bytes(gone, {'G', 'O', 'N', 'E', '.', 'T', 'X', 'T', 0});
  Registers create = m.client_registers();
  create.eax = 0x3C00;
  create.edx = gone.offset;
  Registers created = m.call_interrupt(0x21, create);
  EXPECT_TRUE(created.carry());
  EXPECT_EQ(created.ax(), 5);
  EXPECT_FALSE(std::filesystem::exists(outside));
  // Removes the target in case the create did go through, so that a failed run does not spoil the
  // next one. Removing a file that is not there is no error.
  std::filesystem::remove(outside);

  for (const Case& c : cases) {
    FarAddress name = m.client_alloc(64);
    // The + 1 copies the terminating zero, which DOS needs to find the end of the path.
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
      // Closes the handle returned in AX, so that the cases do not use up the client's handles.
      in.eax = 0x3E00;
      in.ebx = out.ax();
      EXPECT_FALSE(m.call_interrupt(0x21, in).carry());
    }
  }
}

TEST_F(DosFilesTest, MalformedOrOversizedProgramsAreRefused) {
  // Builds a file of NOPs behind a 14-word MZ header. file_size must be at least the header's 28
  // bytes, or the copy would run past the vector. The image size DOS reads from it is the number
  // of 512-byte pages, with last_page bytes used in the last one.
  auto exe = [](uint16_t last_page, uint16_t pages, uint16_t header_paragraphs, size_t file_size) {
    std::vector<uint8_t> bytes(file_size, 0x90);
    const uint16_t words[] = {0x5A4D, last_page, pages, 0, header_paragraphs, 0, 0xFFFF, 0, 0x100, 0, 0, 0, 0x1C, 0};
    std::memcpy(bytes.data(), words, sizeof words);
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* output;
  } cases[] = {
      {"hdrlong.exe", exe(100, 1, 8, 64), "Error in EXE file\r\n"},  // header of 128 bytes in 64
      {"nopages.exe", exe(0, 0, 2, 64), "Error in EXE file\r\n"},
      {"hdrpages.exe", exe(32, 1, 4, 512), "Error in EXE file\r\n"},  // header beyond the 32 bytes of the image
      {"huge.com", std::vector<uint8_t>(0xFF00, 0x90), "Program too big to fit in memory\r\n"},
  };
  for (const Case& c : cases) {
    std::ofstream(folder / c.name, std::ios::binary).write(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
    ProgramResult r = m.run(c.name);
    EXPECT_EQ(r.exit_code, -1) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
    EXPECT_EQ(take_reports().size(), 1u) << c.name;
  }
  // A refusal can come after memory was already allocated for the program. A good program that
  // still loads after four of them shows it was given back.
  EXPECT_EQ(m.run("exe").exit_code, 5) << "no memory was lost";
}

// The DTA of the test client: 4Eh/4Fh results.
struct Found {
  std::string name;
  uint8_t attributes;
  uint32_t size;
};

class DosSearchTest : public DosFilesTest {
 protected:
  // Names found for PATTERN with ATTRIBUTES, through 4Eh and then 4Fh until it fails.
  std::vector<Found> find(const char* pattern, uint16_t attributes, uint16_t* error) {
    FarAddress dta = m.client_alloc(64), name = m.client_alloc(128);
    m.write_bytes(name, std::vector<uint8_t>(pattern, pattern + std::strlen(pattern) + 1));
    Registers in = m.client_registers();
    in.eax = 0x1A00;
    in.edx = dta.offset;
    m.call_interrupt(0x21, in);
    std::vector<Found> found;
    in.eax = 0x4E00;
    in.ecx = attributes;
    in.edx = name.offset;
    Registers out = m.call_interrupt(0x21, in);
    for (; !out.carry(); out = m.call_interrupt(0x21, in)) {
      // Fields of the DTA: attributes at 15h, size at 1Ah, name at 1Eh. 13 bytes hold the longest
      // name, 8 + 1 + 3 characters and a zero.
      found.push_back({m.read_string(dta + 0x1E, 13), m.read8(dta + 0x15), m.read32(dta + 0x1A)});
      in.eax = 0x4F00;
    }
    *error = out.ax();
    return found;
  }
  // Puts the path at DS:DX and the second name at ES:DI, both in one block, so the first must fit
  // in 128 bytes with its zero. Only offsets are set; the client's DS and ES have to name the
  // block's segment already.
  Registers call(uint16_t ax, const char* path, uint32_t ecx = 0, const char* second = nullptr) {
    FarAddress at = m.client_alloc(256);
    m.write_bytes(at, std::vector<uint8_t>(path, path + std::strlen(path) + 1));
    if (second) m.write_bytes(at + 128, std::vector<uint8_t>(second, second + std::strlen(second) + 1));
    Registers in = m.client_registers();
    in.eax = ax;
    in.ecx = ecx;
    in.edx = at.offset;
    in.edi = at.offset + 128;
    return m.call_interrupt(0x21, in);
  }
  // The folder exists before SetUp runs, as this override calls no base version. The files mix
  // upper and lower case and are created out of order, and one name does not fit DOS, so that
  // matching, sorting and filtering each have something to do.
  void SetUp() override {
    std::filesystem::create_directories(folder / "Sub");
    std::ofstream(folder / "b.txt") << "12345";
    std::ofstream(folder / "A.TXT") << "1";
    std::ofstream(folder / "c.dat") << "";
    std::ofstream(folder / "README") << "no extension";
    std::ofstream(folder / "a long name.txt") << "not a DOS name";
    std::ofstream(folder / "Sub" / "deep.txt") << "in Sub";
  }
};

TEST_F(DosSearchTest, FindFirstAndNextListDosNamesInOrder) {
  auto names = [](const std::vector<Found>& found) {
    std::string s;
    for (const Found& f : found) s += f.name + " ";
    return s;
  };
  // Attribute 10h adds directories to the ordinary files and does not select them alone. Error 12h
  // is "no more files", both after matches and when nothing matched; 3 means the directory part
  // itself was not found. "a long name.txt" must never show up.
  struct Case {
    const char* pattern;
    uint16_t attributes;
    const char* names;
    uint16_t error;
  } cases[] = {
      {"*.TXT", 0, "A.TXT B.TXT ", 0x12},
      {"c:\\*.*", 0, "A.TXT B.TXT C.DAT README ", 0x12},
      {"*.*", 0x10, "A.TXT B.TXT C.DAT README SUB ", 0x12},
      {"*", 0, "README ", 0x12},  // no extension, as DOS matches it
      {"?.*", 0, "A.TXT B.TXT C.DAT ", 0x12},
      {"sub\\*.txt", 0, "DEEP.TXT ", 0x12},
      {"*.EXE", 0, "", 0x12},
      {"NOSUCH\\*.*", 0, "", 0x03},
      {"..\\*.*", 0, "", 0x03},
  };
  for (const Case& c : cases) {
    uint16_t error = 0;
    auto found = find(c.pattern, c.attributes, &error);
    EXPECT_EQ(names(found), c.names) << c.pattern;
    EXPECT_EQ(error, c.error) << c.pattern;
  }
  uint16_t error;
  auto found = find("B.TXT", 0x10, &error);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].size, 5u);
  // 20h is the archive bit. Asking with 10h still returns plain files with their own attributes.
  EXPECT_EQ(found[0].attributes, 0x20);
  EXPECT_EQ(find("SUB", 0x10, &error)[0].attributes, 0x10);
}

TEST_F(DosSearchTest, AttributesRenameAndFileTimes) {
  Registers got = call(0x4300, "A.TXT");
  EXPECT_FALSE(got.carry());
  EXPECT_EQ(got.cx(), 0x20);
  EXPECT_EQ(call(0x4300, "SUB").cx(), 0x10);
  EXPECT_EQ(call(0x4300, "NOSUCH").ax(), 2);
  EXPECT_FALSE(call(0x4301, "A.TXT", 0x01).carry());
  // Only 01h was set, yet 21h is read: a plain file is reported with the archive bit in any case.
  EXPECT_EQ(call(0x4300, "A.TXT").cx(), 0x21) << "read-only is kept";
  EXPECT_EQ(call(0x4301, "A.TXT", 0x10).ax(), 5) << "a file cannot become a directory";
  EXPECT_FALSE(call(0x4301, "A.TXT", 0x20).carry());
  EXPECT_EQ(call(0x4300, "A.TXT").cx(), 0x20);

  EXPECT_FALSE(call(0x5600, "a.txt", 0, "SUB\\MOVED.TXT").carry());
  // DOS was given upper case, but the host file gets a lower-case name.
  EXPECT_TRUE(std::filesystem::exists(folder / "Sub" / "moved.txt"));
  EXPECT_EQ(call(0x5600, "B.TXT", 0, "C.DAT").ax(), 5) << "the new name exists";
  EXPECT_EQ(call(0x5600, "B.TXT", 0, "D:\\B.TXT").ax(), 0x11) << "another drive";
  EXPECT_EQ(call(0x5600, "NOSUCH", 0, "X").ax(), 2);

  // 57h: set a time through a handle, read it back there and in a directory search.
  Registers open = call(0x3D02, "B.TXT");
  ASSERT_FALSE(open.carry());
  // DOS packs hours, minutes and seconds / 2 into one word, and years since 1980, month and day
  // into the other. 42 seconds become 21, which gives 6CB5h and 2A43h. An odd second could not be
  // read back exactly.
  const uint16_t time = 13 << 11 | 37 << 5 | 21, date = (2001 - 1980) << 9 | 2 << 5 | 3;  // 13:37:42, 3 Feb 2001
  Registers in = m.client_registers();
  in.eax = 0x5701;
  in.ebx = open.ax();
  in.ecx = time;
  in.edx = date;
  EXPECT_FALSE(m.call_interrupt(0x21, in).carry());
  in.eax = 0x5700;
  Registers read = m.call_interrupt(0x21, in);
  EXPECT_EQ(read.cx(), time);
  EXPECT_EQ(read.dx(), date);
  // The handle is closed before the search, so the search sees the time that the file itself has
  // kept.
  in.eax = 0x3E00;
  m.call_interrupt(0x21, in);
  FarAddress dta = m.client_alloc(64);
  in.eax = 0x1A00;
  in.edx = dta.offset;
  m.call_interrupt(0x21, in);
  ASSERT_FALSE(call(0x4E00, "B.TXT").carry());
  EXPECT_EQ(m.read16(dta + 0x16), time);
  EXPECT_EQ(m.read16(dta + 0x18), date);
}

TEST_F(DosSearchTest, RenameAndNamesFollowDosRules) {
  // The rows share one folder and run in order. Every rename of c.dat fails, so it is still there
  // for the next row, and the directory is renamed only after a file was moved into it.
  struct Case {
    const char* from;
    const char* to;
    uint16_t error;  // 0: renamed
    const char* now_there;
  } cases[] = {
      {"b.txt", "sub\\b2.txt", 0, "Sub/b2.txt"},       // to another directory
      {"sub", "subdir", 0, "subdir"},                   // a directory
      {"README", "LONGFILENAME.TEXT", 0, "longfile.tex"},  // names cut to 8.3, as DOS cuts them
      {"c.dat", "C.DAT", 5, "c.dat"},                   // the new name exists (it is itself)
      {"c.dat", "nosub\\c.dat", 3, "c.dat"},
      {"c.dat", "*.dat", 3, "c.dat"},                   // no wildcards
      {"c.dat", "a.b.c", 3, "c.dat"},                   // no DOS name
      {"nosuch.txt", "x.txt", 2, nullptr},
      {"nodir\\x.txt", "y.txt", 3, nullptr},
      {"c.dat", "D:C.DAT", 0x11, "c.dat"},
  };
  for (const Case& c : cases) {
    Registers r = call(0x5600, c.from, 0, c.to);
    // AX is an error code only when carry is set; after success it is ignored and counts as 0.
    EXPECT_EQ(r.carry() ? r.ax() : 0, c.error) << c.from << " -> " << c.to;
    if (c.now_there) {
      EXPECT_TRUE(std::filesystem::exists(folder / c.now_there)) << c.now_there;
    }
  }
  // Opening and creating cut the names the same way.
  Registers created = call(0x3C00, "VERYLONGNAME.TXT1");
  ASSERT_FALSE(created.carry());
  EXPECT_TRUE(std::filesystem::exists(folder / "verylong.txt"));
  // Cut to 8 and 3 characters this is verylong.txt as well, the file just created, so it opens.
  EXPECT_FALSE(call(0x3D00, "verylongXYZ.txtABC").carry());
}

TEST_F(DosSearchTest, ReadsAndWritesMixOnOneHandle) {
  Registers open = call(0x3D02, "B.TXT");
  ASSERT_FALSE(open.carry());
  FarAddress buffer = m.client_alloc(16);
  // The lambda keeps using the one handle, so the file position carries over from call to call. A
  // seek goes from the start of the file, and a count of 0 rewinds it.
  auto io = [&](uint16_t ax, uint16_t count) {  // 42h: CX:DX = count:0
    Registers in = m.client_registers();
    in.eax = ax;
    in.ebx = open.ax();
    in.ecx = count;
    in.edx = ax == 0x4200 ? 0 : buffer.offset;
    return m.call_interrupt(0x21, in);
  };
  EXPECT_EQ(io(0x3F00, 2).ax(), 2);  // "12", then "xy" over "34"
  m.write_bytes(buffer, {'x', 'y'});
  EXPECT_EQ(io(0x4000, 2).ax(), 2);
  // The position is 4 after two bytes read and two written, so of the five bytes only '5' is left,
  // although four were asked for.
  EXPECT_EQ(io(0x3F00, 4).ax(), 1) << "the read goes on after what was written";
  EXPECT_EQ(m.read8(buffer), '5');
  EXPECT_EQ(io(0x4200, 0).ax(), 0);
  // A read beyond the end returns what there is. The count of five also shows that the write
  // replaced bytes and did not lengthen the file.
  EXPECT_EQ(io(0x3F00, 16).ax(), 5);
  EXPECT_EQ(m.read_bytes(buffer, 5), (std::vector<uint8_t>{'1', '2', 'x', 'y', '5'}));
  io(0x3E00, 0);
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
  // Looked up by the bare name: the parser drops the parameter list, and likewise the "= ." after
  // a symbol assigned in the linker script.
  EXPECT_EQ(map.at("ApiDispatch"), 0x152u);
  EXPECT_EQ(map.at("isr_busy"), 0x2000u);
  EXPECT_EQ(map.at("__resident_end"), 0x4A00u);
  // Section lines carry an address too, but a size and an object file follow it, and they must not
  // become symbols. find() reports a missing name quietly, whereas at() throws.
  EXPECT_FALSE(map.find(".text"));
  EXPECT_THROW(map.at("nothing"), std::out_of_range);
}

}  // namespace
}  // namespace vpc::testing
