// DOS programs that use DOS as network tools do: configuration through the environment, data through redirected standard streams, children through EXEC.
#include <gtest/gtest.h>

#include "fixture.h"

namespace vpc::testing {
namespace {

class ApplicationsTest : public FolderTest {
 protected:
  // The test client's registers for EXEC (AX) of NAME with an empty command tail; *BLOCK is
  // the parameter block.
  Registers Exec(uint16_t ax, const std::string& name, FarAddress* block) {
    FarAddress text = m.client_alloc(name.size() + 1), tail = m.client_alloc(4);
    *block = m.client_alloc(22);
    m.write_bytes(text, std::vector<uint8_t>(name.begin(), name.end() + 1));
    m.write_bytes(tail, {0, 0x0D});
    m.write16(*block + 2, tail.offset);
    m.write16(*block + 4, tail.segment);
    Registers in = m.client_registers();
    in.eax = ax;
    in.set_dx(text.offset);
    in.set_bx(block->offset);
    return in;
  }
};

TEST_F(ApplicationsTest, ConfigurationFoundThroughAnEnvironmentVariable) {
  ProgramResult unset = m.run("netcfg");
  EXPECT_EQ(unset.exit_code, 1);
  EXPECT_EQ(unset.stdout_text, "netcfg: NETCFG is not set\r\n");

  Put("net.cfg", "my_ip = 10.0.0.2\r\nnameserver = 10.0.0.1\r\n");
  ProgramResult set = m.run("set netcfg=C:\\NET.CFG");
  EXPECT_TRUE(set.builtin);
  EXPECT_EQ(set.output, "") << "SET with a value shows nothing";
  ProgramResult r = m.run("netcfg");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.stdout_text, "configuration from C:\\NET.CFG:\r\nmy_ip = 10.0.0.2\r\nnameserver = 10.0.0.1\r\n");
  // The variable stays for the programs after it, beside the ones every program gets.
  EXPECT_EQ(m.run("SET").stdout_text, "COMSPEC=C:\\COMMAND.COM\r\nPATH=C:\\\r\nNETCFG=C:\\NET.CFG\r\n");
  EXPECT_EQ(m.run("set NETCFG=C:\\NONE.CFG").exit_code, 0);
  EXPECT_EQ(m.run("netcfg").stdout_text, "netcfg: cannot open C:\\NONE.CFG (error 2)\r\n");
  EXPECT_EQ(m.run("set NetCfg=").output, "");
  EXPECT_EQ(m.run("netcfg").exit_code, 1) << "an empty value removes it";
  EXPECT_EQ(m.run("set netcfg").output, "Syntax error\r\n");
}

TEST_F(ApplicationsTest, StandardInputToStandardOutputUnderRedirection) {
  std::string data;
  for (int i = 0; i < 3000; i++) data.push_back(char(i * 7));  // NUL, CR, LF, Ctrl-Z among them
  Put("in.bin", data);
  ProgramResult r = m.run("stdcopy <in.bin >OUT.BIN");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stderr_text, "stdcopy: 3000 bytes from a file to a file\r\n");
  EXPECT_EQ(r.stdout_text, "") << "standard output was the file";
  EXPECT_EQ(Contents("out.bin"), data);
  EXPECT_EQ(m.run("stdcopy < C:\\IN.BIN >> out.bin").exit_code, 0);
  EXPECT_EQ(Contents("out.bin"), data + data) << ">> appends";
  EXPECT_EQ(m.run("stdcopy <in.bin >out.bin").stderr_text, "stdcopy: 3000 bytes from a file to a file\r\n");
  EXPECT_EQ(Contents("out.bin"), data) << "> starts the file again";

  Put("short.txt", "line\r\n");
  ProgramResult to_screen = m.run("stdcopy <short.txt");
  EXPECT_EQ(to_screen.stdout_text, "line\r\n");
  EXPECT_EQ(to_screen.stderr_text, "stdcopy: 6 bytes from a file to a device\r\n");
  EXPECT_EQ(m.run("stdcopy <short.txt >NUL").stderr_text, "stdcopy: 6 bytes from a file to a device\r\n");
  // DOS's character output goes to the redirected standard output too; standard error stays.
  ProgramResult hello = m.run("hello >hello.txt");
  EXPECT_EQ(hello.exit_code, 7);
  EXPECT_EQ(Contents("hello.txt"), "hello, world\r\n");
  EXPECT_EQ(hello.output, "to stderr\r\n!");

  ProgramResult missing = m.run("stdcopy <nosuch.txt");
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_EQ(missing.output, "File not found\r\n");
  EXPECT_EQ(m.run("stdcopy >").output, "Syntax error\r\n");
  auto reports = take_reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].text, "no file nosuch.txt to redirect the input from");
  EXPECT_EQ(m.arena_problems(), "");
}

TEST_F(ApplicationsTest, ExecRunsChildrenAndReadsTheirExitCodes) {
  // EXEC takes a DOS path with its extension: the programs are on D:.
  ProgramResult r = m.run("spawn D:\\HELLO.COM");
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.stdout_text, "hello, world\r\nspawn: D:\\HELLO.COM ended with exit code 7\r\n");
  EXPECT_TRUE(m.blocks_of(r.psp).empty());
  Registers code = m.client_registers();
  code.eax = 0x4D00;
  EXPECT_EQ(m.call_interrupt(0x21, code).ax(), 7) << "the code of the program that ended last";
  EXPECT_EQ(m.call_interrupt(0x21, code).ax(), 0) << "given once";

  // A child that starts a child; the innermost one's output redirected as its parents' is.
  ProgramResult nested = m.run("spawn d:\\spawn.com d:\\hello.com >out.txt");
  EXPECT_EQ(nested.exit_code, 7);
  EXPECT_EQ(Contents("out.txt"), "hello, world\r\nspawn: d:\\hello.com ended with exit code 7\r\n"
                                 "spawn: d:\\spawn.com ended with exit code 7\r\n");
  EXPECT_EQ(nested.stderr_text, "to stderr\r\n");

  // A child that stays resident, with the command tail it was given.
  ProgramResult resident = m.run("spawn D:\\TSR.COM 0x61");
  EXPECT_EQ(resident.stdout_text, "resident\r\nspawn: D:\\TSR.COM ended resident with exit code 0\r\n");
  EXPECT_NE(m.vector(0x61), FarAddress{});
  EXPECT_EQ(m.call_interrupt(0x61, m.client_registers()).ax(), 0x1234);

  // DOS 3 and later keep the caller's registers but BX and DX, its stack included.
  FarAddress block;
  Registers in = Exec(0x4B00, "D:HELLO.COM", &block);
  in.esi = 0x11112222;
  in.edi = 0x33334444;
  in.ebp = 0x55556666;
  in.set_sp(0xFF00);
  Registers out = m.call_interrupt(0x21, in);
  EXPECT_FALSE(out.carry());
  EXPECT_EQ(out.sp(), 0xFF00);
  EXPECT_EQ(out.ss, in.ss);
  EXPECT_EQ(out.esi, in.esi);
  EXPECT_EQ(out.edi, in.edi);
  EXPECT_EQ(out.ebp, in.ebp);
  EXPECT_EQ(out.ds, in.ds);
  in.eax = 0x4D00;
  EXPECT_EQ(m.call_interrupt(0x21, in).ax(), 7);

  struct Failure {
    const char* command;
    int exit_code;
  } failures[] = {{"spawn nosuch.com", 102}, {"spawn hello.com", 102}, {"spawn D:\\HELLO", 102}, {"spawn E:\\HELLO.COM", 115}};
  for (const Failure& f : failures) EXPECT_EQ(m.run(f.command).exit_code, f.exit_code) << f.command;
  EXPECT_EQ(m.arena_problems(), "");
}

// EXEC's load-only form, as debuggers use it: the child's entry in the parameter block.
TEST_F(ApplicationsTest, LoadWithoutStartingFillsTheParameterBlock) {
  FarAddress block;
  Registers in = Exec(0x4B01, "D:\\HELLO.COM", &block);
  ASSERT_FALSE(m.call_interrupt(0x21, in).carry());
  FarAddress stack{m.read16(block + 0x10), m.read16(block + 0x0E)};
  FarAddress entry{m.read16(block + 0x14), m.read16(block + 0x12)};
  uint16_t child = entry.segment;
  EXPECT_EQ(entry.offset, 0x100);
  EXPECT_EQ(m.blocks_of(child).size(), 2u) << "its environment and its PSP";
  EXPECT_EQ(stack.segment, child);
  EXPECT_EQ(m.read16(stack), 0) << "the AX the child would start with";
  EXPECT_EQ(m.read16(stack + 2), 0) << "its return to INT 20h";
  EXPECT_EQ(m.read16(entry), 0x09B4) << "hello.com's first instruction";
  EXPECT_EQ(m.read16({child, 0x16}), m.client_psp()) << "the parent";
  // The debugger's business from here; this one drops it.
  for (const auto& [begin, end] : m.blocks_of(child)) {
    Registers free = m.client_registers();
    free.eax = 0x4900;
    free.es = uint16_t(begin / 16);
    EXPECT_FALSE(m.call_interrupt(0x21, free).carry());
  }
  EXPECT_EQ(m.arena_problems(), "");
}

}  // namespace
}  // namespace vpc::testing
