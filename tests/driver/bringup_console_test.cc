// The BIOS console and the debugging aids, through q7probe.
#include "bringup_fixture.h"

namespace q7test {
namespace {

class BringupConsoleTest : public BringupTest {
 protected:
  void SetUp() override { InstallProbe(); }
  std::string Print(BringupProbePrint which, uint32_t value, const std::string& text = "") {
    ClearLogs();
    vpc::Registers in = machine().client_registers();
    in.ecx = value;
    vpc::FarAddress string = machine().client_alloc(text.size() + 1);
    machine().write_bytes(string, std::vector<uint8_t>(text.begin(), text.end()));
    in.ds = string.segment;
    in.set_si(string.offset);
    Probe(uint16_t(PROBE_PRINT << 8 | which), in);
    return machine().console().transcript_text();
  }
  // Runs DumpRegisters (0) or WaitForKey (1) with BLOCK's registers; BLOCK gets what they left.
  void RegisterCall(uint8_t which, ProbeRegisterBlock& block) {
    vpc::FarAddress at = machine().client_alloc(sizeof block);
    machine().allow_writes(at, sizeof block);
    machine().write(at.linear(), &block, sizeof block);
    vpc::Registers in = machine().client_registers();
    in.es = at.segment;
    in.set_di(at.offset);
    Probe(uint16_t(PROBE_REGISTER_CALL << 8 | which), in);
    machine().read(at.linear(), &block, sizeof block);
  }
};

TEST_F(BringupConsoleTest, Printers) {
  struct Case {
    BringupProbePrint which;
    uint32_t value;
    std::string text;
    std::string shown;
  } cases[] = {
      {PROBE_PRINT_STRING, 0, "", ""},
      {PROBE_PRINT_STRING, 0, "Checking link status.\r\n", "Checking link status.\r\n"},
      {PROBE_PRINT_CHAR, 'q', "", "q"},
      {PROBE_PRINT_SPACE, 0, "", " "},
      {PROBE_PRINT_CRLF, 0, "", "\r\n"},
      {PROBE_PRINT_HEX_DIGIT, 0x3C, "", "C"},
      {PROBE_PRINT_HEX_BYTE, 0x0A, "", "0A"},
      {PROBE_PRINT_HEX_WORD, 0x00FF, "", "00FF"},
      {PROBE_PRINT_HEX_DWORD, 0x12345678, "", "12345678"},
      {PROBE_PRINT_SEG_OFF, 0xB8000010, "", "B800:0010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(Print(c.which, c.value, c.text), c.shown);
    for (const vpc::ConsoleChunk& chunk : machine().console().transcript())
      EXPECT_EQ(chunk.source, vpc::ConsoleSource::BiosTeletype);
  }
}

// The dump shows the registers at the call, each under its label, and changes none of them.
TEST_F(BringupConsoleTest, DumpRegisters) {
  ProbeRegisterBlock block{};
  block.eax = 0xABCD1234;
  block.ebx = 0x55550000;
  block.ecx = 0x0000FFFF;
  block.edx = 0x000000AB;
  block.esi = 0x13579BDF;
  block.edi = 0x00020010;
  block.ebp = 0x2468ACE0;
  block.ds = 0x1000;
  block.es = 0x2000;
  ProbeRegisterBlock after = block;
  ClearLogs();
  RegisterCall(0, after);
  char sp[16];
  snprintf(sp, sizeof sp, "%04X:%04X", after.ss, uint16_t(after.sp - 4));
  EXPECT_EQ(machine().console().transcript_text(),
            std::string("\r\n-AX- -BX- -CX- -DX- -DS- -ES-:-DI- -SS-:-SP-\r\n") +
                "1234 0000 FFFF 00AB 1000 2000:0010 " + sp);
  EXPECT_EQ(after.eax, block.eax);
  EXPECT_EQ(after.ebx, block.ebx);
  EXPECT_EQ(after.ecx, block.ecx);
  EXPECT_EQ(after.edx, block.edx);
  EXPECT_EQ(after.esi, block.esi);
  EXPECT_EQ(after.edi, block.edi);
  EXPECT_EQ(after.ebp, block.ebp);
  EXPECT_EQ(after.ds, block.ds);
  EXPECT_EQ(after.es, block.es);
}

// Keys typed ahead do not count: the wait ends at the next key, an extended one as well; AX and
// the flags come back as they were. (The next key is pressed when the driver asks for it with
// an empty queue: the keyboard service is watched through its vector.)
TEST_F(BringupConsoleTest, WaitForKey) {
  constexpr uint8_t kBiosKeyboard = 0xF1;
  machine().set_vector(kBiosKeyboard, machine().vector(0x16));
  int reads = 0, peeks = 0;
  machine().set_vector(0x16, InterruptHandler([&](vpc::Registers& r) {
    if (r.ah() == 0 && ++reads == 4)
      machine().press_key(0x3B00);  // F1, no character code
    peeks += r.ah() == 1;
    vpc::Registers out = machine().call_interrupt(kBiosKeyboard, r);
    r.eax = out.eax;
    r.eflags = out.eflags;
  }));
  for (uint16_t key : {0x1E61, 0x3062, 0x2E63})
    machine().press_key(key);
  ProbeRegisterBlock block{};
  block.eax = 0x12345678;
  block.ds = block.es = 0x1000;
  ClearLogs();
  RegisterCall(1, block);
  EXPECT_EQ(machine().console().transcript_text(), "\r\nWaiting...");
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(peeks, 4);
  EXPECT_EQ(block.eax, 0x12345678u);
  EXPECT_EQ(Probe(PROBE_READ_KEY << 8 | 1).ax(), 0);  // nothing left
}

// A key with a character code reads as that code alone; one without as its scan code alone.
TEST_F(BringupConsoleTest, Keys) {
  machine().press_key(0x1E61);
  machine().press_key(0x3B00);
  EXPECT_EQ(Probe(PROBE_READ_KEY << 8 | 1).ax(), 0x0061);  // peeked, left waiting
  EXPECT_EQ(Probe(PROBE_READ_KEY << 8 | 0).ax(), 0x0061);
  EXPECT_EQ(Probe(PROBE_READ_KEY << 8 | 1).ax(), 0x3B00);
  EXPECT_EQ(Probe(PROBE_READ_KEY << 8 | 0).ax(), 0x3B00);
  EXPECT_EQ(Probe(PROBE_READ_KEY << 8 | 1).ax(), 0);
}

}  // namespace
}  // namespace q7test
