// Ordinary DOS programs in the machine: the timer tick as they use it, keys, the screen, and the functions the machine lacks.
#include <gtest/gtest.h>

#include "fixture.h"

namespace vpc::testing {
namespace {

using ProgramsTest = MachineTest;

TEST_F(ProgramsTest, TimerTickReachesHookedInt8AndInt1CAndTheTickCount) {
  VirtualTime start = m.now();
  // Kept to check that the program puts both vectors back before it ends.
  FarAddress int8 = m.vector(0x08), int1c = m.vector(0x1C);
  ProgramResult r = m.run("ticks");
  EXPECT_EQ(r.exit_code, 0x33) << "three ticks through the hooked INT 8 and INT 1Ch, INT 1Ah agreeing";
  EXPECT_EQ(m.vector(0x08), int8);
  EXPECT_EQ(m.vector(0x1C), int1c);
  // Three ticks of 54.9 ms, the first of them partly before the wait.
  EXPECT_GT(m.now() - start, 110 * kMillisecond);
  // Three whole periods would be 164.8 ms, so the bound leaves about 5 ms for the program itself.
  EXPECT_LT(m.now() - start, 170 * kMillisecond);
}

TEST_F(ProgramsTest, TimerSpedUpSixtyFourTimesKeepsTheBiosTickAndIsPutBack) {
  FarAddress int8 = m.vector(0x08);
  VirtualTime start = m.now();
  ProgramResult r = m.run("timer64");
  // The program's period of 1,024 clocks is a 64th of the BIOS's 65,536, and 1,165 / 64 = 18.2
  // gives 18 whole BIOS ticks.
  EXPECT_EQ(r.exit_code, 18) << "the BIOS saw every 64th of 1,165 ticks";
  // A second by the program's own count: 1,165 periods of 1,024 clocks.
  EXPECT_NEAR(double(m.now() - start) / kSecond, 1165.0 * 1024 / 1193182, 0.002);
  EXPECT_EQ(m.vector(0x08), int8);
  // Back at 18.2 Hz: the ticks of the next second go through the BIOS at 65,536 clocks apart.
  m.clear_interrupt_log();
  m.advance(kSecond);
  std::vector<VirtualTime> ticks;
  for (const InterruptRecord& i : m.interrupt_log())
    if (i.line == 0) ticks.push_back(i.time);
  // A second holds 1193182 / 65536 = 18.2 periods, so 18 or 19 ticks fall in it, depending on
  // where it starts. The assertion also guards the indexing of ticks[1].
  ASSERT_GE(ticks.size(), 18u);
  EXPECT_LE(ticks.size(), 19u);
  EXPECT_NEAR(double(ticks[1] - ticks[0]), 65536.0 * kSecond / 1193182, 100.0);
}

TEST(ProgramsLimitTest, AVirtualTimeLimitStopsALongRun) {
  MachineConfig config = MachineTest::Default();
  // The program needs about a second of virtual time, so a tenth cuts it off midway. The limit is
  // part of the configuration and has to be set before the machine is built.
  config.time_limit = 100 * kMillisecond;
  Machine m(config);
  ProgramResult r = m.run("timer64");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_LT(m.now(), 200 * kMillisecond);
  ASSERT_EQ(m.reports().size(), 1u);
  EXPECT_EQ(m.reports()[0].kind, ReportKind::Runaway);
  // rfind from position 0 compares only the start of the text, which leaves the place after "at "
  // open.
  EXPECT_EQ(m.reports()[0].text.rfind("more than 0.1 s of virtual time without finishing; at ", 0), 0u)
      << m.reports()[0].text;
  EXPECT_EQ(m.arena_problems(), "") << "its memory is given back";
}

TEST_F(ProgramsTest, KeysReachInt16hAndDirectVideoWritesShareTheScreen) {
  std::string error;
  auto keys = ParseKeys("ab{F1}{Esc}", &error);
  ASSERT_TRUE(keys) << error;
  // The keys are queued before the program starts, and it finds them waiting.
  for (uint16_t key : *keys) m.press_key(key);
  ProgramResult r = m.run("keys");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "keys:") << "the codes went to video memory, not through DOS or the BIOS";
  // Each code is the scan code, then the character: 1E61 is scan code 1E with 'a' (61h). F1 has no
  // character, hence 3B00.
  EXPECT_EQ(m.console().rows()[0], "keys: 1E61 3062 3B00 011B");
  // The low byte is the column and the high byte the row: the 25 characters of row 0 leave the
  // cursor at column 25.
  EXPECT_EQ(m.read16({0x40, 0x50}), 25) << "the BIOS cursor, moved by the program";

  // The first run consumed all four keys, so the second finds the queue empty.
  EXPECT_EQ(m.run("keys").exit_code, 1) << "no key left";
}

TEST_F(ProgramsTest, FunctionsTheMachineLacksAreNamedAndFail) {
  ProgramResult r = m.run("lacks");
  EXPECT_EQ(r.exit_code, 0) << "both calls came back with carry set";
  auto reports = take_reports();
  ASSERT_EQ(reports.size(), 2u);
  char exec[64], ems[96];
  // The segment is the program's PSP, known only after the run, so the expected texts are built
  // here.
  std::snprintf(exec, sizeof exec, "INT 21h AH=5Ch not supported, called from %04X:0106", r.psp);
  std::snprintf(ems, sizeof ems, "INT 67h AH=40h has no handler (its vector is 0000:0000), called from %04X:010C", r.psp);
  EXPECT_EQ(reports[0].text, exec);
  EXPECT_EQ(reports[1].text, ems);
  EXPECT_EQ(reports[1].kind, ReportKind::Unsupported);
}

TEST(ProgramsShellTest, ScreenShowsThePromptTheCommandsAndTheirOutput) {
  MachineConfig config = MachineTest::Default();
  config.shell_prompt = true;
  Machine m(config);
  ProgramResult hello = m.run("hello");
  // The output ends in "!" without a line break, yet on the screen below the next prompt starts on
  // a fresh row.
  EXPECT_EQ(hello.output, "hello, world\r\nto stderr\r\n!") << "the shell's lines are not the program's";
  m.run("exe");
  EXPECT_EQ(m.console().screen(),
            "C:\\>hello\n"
            "hello, world\n"
            "to stderr\n"
            "!\n"
            "C:\\>exe\n"
            "far call ok\n"
            "exe ok\n"
            "\n"
            "C:\\>\n");
  // Row 8, column 4: just behind the last "C:\>", with eight rows above it.
  EXPECT_EQ(m.read16({0x40, 0x50}), 8 << 8 | 4) << "the BIOS cursor follows DOS output";
  EXPECT_TRUE(m.reports().empty()) << m.reports_text();
}

// A key is the scan code in the high byte and the character in the low one, so '1' and '!' share
// 02h. Names ignore case, a newline is Enter, and a doubled opening brace stands for the brace
// itself.
TEST(KeysTest, NamesAndCharactersBecomeKeys) {
  struct Case {
    const char* text;
    std::vector<uint16_t> keys;
  } cases[] = {
      {"aZ1!", {0x1E61, 0x2C5A, 0x0231, 0x0221}},
      {"x\n", {0x2D78, 0x1C0D}},
      {"{Enter}{esc}{TAB}{Backspace}", {0x1C0D, 0x011B, 0x0F09, 0x0E08}},
      {"{F1}{F10}{F12}{Up}{Del}", {0x3B00, 0x4400, 0x8600, 0x4800, 0x5300}},
      {"{Ctrl-C}{ctrl-z}{Ctrl-Break}", {0x2E03, 0x2C1A, 0x0000}},
      {"{{}", {0x1A7B, 0x1B7D}},
  };
  for (const Case& c : cases) {
    std::string error;
    auto keys = ParseKeys(c.text, &error);
    ASSERT_TRUE(keys) << c.text << ": " << error;
    EXPECT_EQ(*keys, c.keys) << c.text;
  }
  // An unknown name, a missing closing brace, Ctrl with a digit, and a byte outside ASCII: each
  // must fail and leave a message.
  for (const char* bad : {"{F13}", "{Esc", "{Ctrl-1}", "\x80"}) {
    std::string error;
    EXPECT_FALSE(ParseKeys(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

}  // namespace
}  // namespace vpc::testing
